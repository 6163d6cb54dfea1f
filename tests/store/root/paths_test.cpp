/*
 * Checks how folder roots, program settings and login variables are derived from environment
 * variables, and what is created, rewritten or removed beneath a root. The environment tests
 * change variables through a ScopedEnv before the call, because the values are read when the call
 * is made. Tests that touch the disk build their files in a TempDir and then look at what is left.
 * Login shell output is parsed from a plain string first, then the whole route runs with small
 * scripts as SHELL.
 */
#include "store/root/paths.h"

#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::paths {
namespace {

using talvo::testing::ScopedEnv;
using talvo::testing::TempDir;
using talvo::testing::write_file;

// lstat looks at a link itself, not its target. If it fails, `st` stays zeroed and the result is
// 0.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Cleared before the defaults are checked, so that a variable set on the machine running the tests
// cannot replace one.
const char* kRootVars[] = {"TALVO_HOME",     "VESK_HOME",      "TALVO_WORKTREES", "VESK_WORKTREES",
                           "TALVO_PROJECTS", "VESK_PROJECTS",  "TALVO_TASKS",     "VESK_TASKS",
                           "VESK_SPACES",    "TALVO_ADAPTERS", "VESK_ADAPTERS"};

TEST(Paths, RootsFromEnvironmentCurrentPrefixFirst) {
  ScopedEnv env;
  for (const char* v : kRootVars) env.unset(v);
  env.set("HOME", "/home/u");
  env.unset("XDG_CONFIG_HOME");

  Paths d = Paths::default_user();
  EXPECT_EQ(d.root, "/home/u/.config/talvo");
  EXPECT_EQ(d.worktrees, "/home/u/worktrees");
  EXPECT_EQ(d.projects, "/home/u/TalvoProjects");
  EXPECT_EQ(d.tasks, "/home/u/TalvoTasks");

  // For the root both prefixes are set and TALVO_HOME wins. The tasks folder has neither
  // TALVO_TASKS nor VESK_TASKS yet, so VESK_SPACES supplies it.
  env.set("TALVO_HOME", "/a")
      .set("VESK_HOME", "/b")
      .set("VESK_SPACES", "/spaces")
      .set("VESK_PROJECTS", "rel");
  Paths p = Paths::default_user();
  EXPECT_EQ(p.root, "/a");
  EXPECT_EQ(p.tasks, "/spaces");
  EXPECT_EQ(p.projects, "rel");  // taken as it stands

  // VESK_SPACES is still /spaces at this point, so /tasks below shows that VESK_TASKS is preferred
  // to it.
  env.unset("TALVO_HOME").set("VESK_TASKS", "/tasks");
  Paths q = Paths::default_user();
  EXPECT_EQ(q.root, "/b");
  EXPECT_EQ(q.tasks, "/tasks");

  // A value that is not valid UTF-8 counts as unset.
  env.set("TALVO_HOME", "/bad\xff");
  EXPECT_EQ(Paths::default_user().root, "/b");
}

TEST(Paths, IdsMustBeOnePlainComponent) {
  Paths p;
  p.root = "/r";
  EXPECT_EQ(p.agent_handle("a1"), stdfs::path("/r/agents/a1.json"));
  EXPECT_EQ(p.agent_transcript("a1"), stdfs::path("/r/agents/a1.transcript.json"));
  EXPECT_EQ(p.agent_attachments_dir("a1"), stdfs::path("/r/attachments/a1"));
  // A probe name is rewritten where an id would be refused: both kinds of slash become a dash,
  // which leaves one folder name.
  EXPECT_EQ(p.probe_cwd("acme/x\\y"), stdfs::path("/r/probe/acme-x-y"));
  // The explicit length 3 keeps the NUL and the b; built from the bare literal, the string would
  // end at the NUL and be the valid id "a".
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(p.agent_handle(bad).has_value()) << bad;
    EXPECT_FALSE(p.agent_transcript(bad).has_value()) << bad;
    EXPECT_FALSE(p.agent_attachments_dir(bad).has_value()) << bad;
  }
  // These names hold no slash to replace, so they need a refusal of their own: ".." would lead out
  // of the probe folder.
  EXPECT_FALSE(p.probe_cwd("..").has_value());
  EXPECT_FALSE(p.probe_cwd("").has_value());
}

TEST(Paths, EnsureLaysOutTheRootAndRewritesTheShim) {
  TempDir tmp;
  Paths p;
  p.root = tmp / "nested/root";
  // An outdated shim with mode 0600 is put in place first, so that ensure() must replace both the
  // text and the mode of an existing file.
  write_file(p.open_shim(), "old");
  ::chmod(p.open_shim().c_str(), 0600);
  ASSERT_TRUE(p.ensure().has_value());
  EXPECT_TRUE(stdfs::is_directory(p.agents_dir()));
  EXPECT_EQ(mode_of(p.open_shim()), 0755u);
  EXPECT_EQ(fs::read_file(p.open_shim()).value(), std::string(kOpenShim));
  EXPECT_EQ(mode_of(p.root), 0700u);
  const std::string shim(kOpenShim);
  EXPECT_TRUE(shim.starts_with("#!/usr/bin/env node\n// Vesk's $BROWSER."));
  EXPECT_TRUE(shim.ends_with("  process.exit(e.status ?? 1);\n}\n"));
  EXPECT_EQ(std::count(shim.begin(), shim.end(), '\n'), 16);

  // A root that is a file cannot be laid out.
  Paths bad;
  bad.root = tmp / "file";
  write_file(bad.root, "x");
  auto r = bad.ensure();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "io");
}

TEST(Paths, CleanPreviewsRemovesOnlyPreviewPages) {
  TempDir tmp;
  Paths p;
  p.root = tmp.path();
  // A page goes when its name starts with preview- and ends with .html, even with nothing between.
  // Each kept name misses by one detail: the ending, the dash or the start.
  const char* removed[] = {"preview-1.html", "preview-.html"};
  const char* kept[] = {"preview-1.htm", "preview.html", "x-preview-1.html"};
  for (const char* n : removed) write_file(p.previews_dir() / n, "x");
  for (const char* n : kept) write_file(p.previews_dir() / n, "x");
  stdfs::create_directories(p.previews_dir() / "preview-dir.html");
  p.clean_previews();
  for (const char* n : removed) EXPECT_FALSE(stdfs::exists(p.previews_dir() / n)) << n;
  for (const char* n : kept) EXPECT_TRUE(stdfs::exists(p.previews_dir() / n)) << n;
  EXPECT_TRUE(stdfs::exists(p.previews_dir() / "preview-dir.html"));
  Paths missing;
  missing.root = tmp / "none";
  missing.clean_previews();  // no folder: nothing happens
}

TEST(Paths, BuildIdIsMtimeAndSize) {
  TempDir tmp;
  const auto f = tmp / "bin";
  write_file(f, std::string(1234, 'x'));
  // The time is set after the write, which would otherwise change it. With 1000 seconds and the
  // 1234 bytes above, the id is 1000:1234.
  struct utimbuf t {
    1000, 1000
  };
  ::utime(f.c_str(), &t);
  EXPECT_EQ(build_id(f), "1000:1234");
  EXPECT_EQ(build_id(tmp / "missing"), "");
  // Equal addresses show that both calls return the same stored string rather than a fresh one.
  EXPECT_EQ(&own_build_id(), &own_build_id());
  EXPECT_FALSE(own_build_id().empty());
}

TEST(Config, GrokOverridesAndCommand) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> args;
  };
  const std::vector<std::string> defaults = {"agent", "--no-leader", "stdio"};
  // Unset and empty both give the defaults, while a lone - or blanks alone give an empty list, so
  // three spaces are not the same as an empty value. Other values are split at runs of spaces or
  // tabs.
  const Case cases[] = {
      {std::nullopt, defaults},  {"", defaults},           {"-", {}}, {"   ", {}},
      {"  a   b  ", {"a", "b"}}, {"x\t--y", {"x", "--y"}},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.unset("GROK_BIN");
    if (c.value)
      env.set("GROK_STDIO_ARGS", *c.value);
    else
      env.unset("GROK_STDIO_ARGS");
    RuntimeConfig rc = RuntimeConfig::production();
    rc.apply_grok_overrides();
    EXPECT_EQ(rc.grok_args, c.args) << c.value.value_or("<unset>");
    EXPECT_EQ(rc.grok_bin, "grok");
  }
  ScopedEnv env;
  env.set("GROK_BIN", "/opt/grok").unset("GROK_STDIO_ARGS");
  RuntimeConfig rc = RuntimeConfig::production();
  auto [prog, args] = rc.grok_command("/my folder/x");
  EXPECT_EQ(prog, "/opt/grok");
  EXPECT_EQ(args, (std::vector<std::string>{"--cwd", "/my folder/x", "agent", "--no-leader", "stdio"}));
}

TEST(Config, EndpointsAndHomes) {
  ScopedEnv env;
  // The relay address loses its outer blanks and both trailing slashes; the account address keeps
  // its blanks and its slash.
  env.set("VESK_RELAY_URL", "  wss://r.example/x//  ").set("VESK_ACCOUNT_URL", " https://a/ ");
  env.set("TALVO_USAGE_HOME", "").unset("VESK_USAGE_HOME").unset("TALVO_CONFIG_WATCH_HOME");
  env.set("VESK_CONFIG_WATCH_HOME", "/w\xff");
  RuntimeConfig rc = RuntimeConfig::production();
  EXPECT_EQ(rc.relay_url, "wss://r.example/x");
  EXPECT_EQ(rc.account_url, " https://a/ ");
  ASSERT_TRUE(rc.usage_home.has_value());  // set, even empty
  EXPECT_EQ(*rc.usage_home, "");
  ASSERT_TRUE(rc.config_watch_home.has_value());  // any bytes count
  EXPECT_TRUE(rc.latest_lookups);
  EXPECT_EQ(rc.protocol, 12u);

  env.set("VESK_RELAY_URL", "   ");
  EXPECT_EQ(relay_url(), "wss://relay.talvo.app");
}

// The quota addresses have no built-in value: each comes from its own variable, or from the one
// loopback address that points every vendor at a test's stand-in.
TEST(Config, QuotaAddressesComeOnlyFromTheEnvironment) {
  ScopedEnv env;
  const char* vars[] = {"TALVO_QUOTA_ADDRESS",  "TALVO_QUOTA_URL_CLAUDE",   "TALVO_QUOTA_URL_CURSOR",
                        "TALVO_QUOTA_URL_KIMI", "TALVO_QUOTA_URL_GROK",     "TALVO_QUOTA_URL_GROK_SIGN_IN",
                        "TALVO_QUOTA_URL_AGY",  "TALVO_QUOTA_URL_AGY_DAILY"};
  for (const char* v : vars) env.unset(v);
  EXPECT_EQ(RuntimeConfig::production().quota_addresses, QuotaAddresses{});

  env.set("TALVO_QUOTA_URL_KIMI", " https://k.example/ ")
      .set("TALVO_QUOTA_URL_AGY_DAILY", "https://d.example");
  env.set("TALVO_QUOTA_URL_GROK", "   ");
  EXPECT_EQ(RuntimeConfig::production().quota_addresses,
            (QuotaAddresses{.kimi = "https://k.example", .agy_daily = "https://d.example"}));

  // The loopback address fills every quota address, but a vendor's own variable wins over it, so
  // kimi and agy_daily keep the values set above.
  env.set("TALVO_QUOTA_ADDRESS", "http://127.0.0.1:4000/");
  QuotaAddresses want = *loopback_quota_addresses("http://127.0.0.1:4000");
  want.kimi = "https://k.example";
  want.agy_daily = "https://d.example";
  EXPECT_EQ(RuntimeConfig::production().quota_addresses, want);
  env.set("TALVO_QUOTA_ADDRESS", "https://vendor.example");
  EXPECT_EQ(RuntimeConfig::production().quota_addresses,
            (QuotaAddresses{.kimi = "https://k.example", .agy_daily = "https://d.example"}));
}

TEST(LoginEnv, MergesPathAndFillsOnlyMissingVariables) {
  // The first list keeps its order and the second adds only what is new: /bin is appended, while
  // the empty entry and both repeats of /usr/bin are dropped.
  EXPECT_EQ(merge_path("/opt/a:/usr/bin", "/usr/bin:/bin::/usr/bin"), "/opt/a:/usr/bin:/bin");
  EXPECT_EQ(merge_path("", std::nullopt), "");

  // The lines up to the marker are start-up noise; NUL-ended entries follow it. The NULs are added
  // as chars, since a string literal appended here would stop at one.
  const std::string out = std::string("motd text\nmore\n__vesk_env__\n") + "HOME=/login/home" + '\0' +
                          "EDITOR=vim" + '\0' + "PATH=/opt/a:/usr/bin" + '\0' + "PWD=/x" + '\0' + "SHLVL=2" +
                          '\0' + "_=/usr/bin/env" + '\0' + "junk" + '\0' + "=noname" + '\0' + "EDITOR=nano" +
                          '\0';
  auto current = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return "/proc/home";
    if (name == "PATH") return "/usr/bin:/bin";
    return std::nullopt;
  };
  auto changes = login_env_changes(out, current);
  using P = std::pair<std::string, std::string>;
  // HOME already has a value and is kept, while PATH is merged. PWD, SHLVL and _ are left out
  // although `current` lacks them; junk has no = and =noname has no name. EDITOR comes twice
  // because `current` is asked each time, not the changes gathered so far.
  EXPECT_EQ(changes,
            (std::vector<P>{{"EDITOR", "vim"}, {"PATH", "/opt/a:/usr/bin:/bin"}, {"EDITOR", "nano"}}));

  EXPECT_TRUE(login_env_changes("HOME=/x", current).empty());  // no marker: nothing changes
}

// Started from a terminal the runtime already has the login environment: the shell, which would
// hand over a variable and leave a mark, is never run.
TEST(LoginEnv, LeftAloneWhenTermIsSet) {
  TempDir tmp;
  const auto shell = tmp / "shell";
  const auto ran = tmp / "ran";
  write_file(shell, "#!/bin/sh\ntouch '" + ran.string() +
                        "'\nexport TALVO_LOGIN_PROBE=from-login\nexec /bin/sh -c \"$2\"\n");
  ::chmod(shell.c_str(), 0755);
  ScopedEnv env;
  env.set("TERM", "xterm")
      .set("SHELL", shell.string())
      .unset("TALVO_LOGIN_PROBE")
      .set("PATH", std::getenv("PATH"));
  EXPECT_EQ(adopt_login_env(), std::nullopt);
  EXPECT_EQ(std::getenv("TALVO_LOGIN_PROBE"), nullptr);
  EXPECT_FALSE(stdfs::exists(ran));
}

TEST(LoginEnv, AdoptsFromAShellAndSurvivesAHangingOne) {
  TempDir tmp;
  const auto shell = tmp / "shell";
  // The greeting puts text ahead of the marker. The command to run is the script's second
  // argument, and exec passes the exported variable on to it.
  write_file(
      shell,
      "#!/bin/sh\nprintf 'hello from rc\\n'\nexport TALVO_LOGIN_PROBE=from-login\nexec /bin/sh -c \"$2\"\n");
  ::chmod(shell.c_str(), 0755);
  ScopedEnv env;
  env.unset("TERM").set("SHELL", shell.string()).unset("TALVO_LOGIN_PROBE").set("PATH", std::getenv("PATH"));
  EXPECT_EQ(adopt_login_env(), std::nullopt);
  ASSERT_NE(std::getenv("TALVO_LOGIN_PROBE"), nullptr);
  EXPECT_STREQ(std::getenv("TALVO_LOGIN_PROBE"), "from-login");
  EXPECT_EQ(std::getenv("TERM"), nullptr);  // the shell's TERM is never taken

  // A shell that never finishes: start-up goes on after the time-out with the environment as it was.
  const auto hanging = tmp / "hanging";
  // One process stays in the background and another holds the shell in the foreground, so the 300
  // ms limit has to end the wait. The export must not be taken over.
  write_file(hanging, "#!/bin/sh\nexport TALVO_LOGIN_HANG=1\n" + testing::while_test_runs() + " &\n" +
                          testing::while_test_runs() + "\n");
  ::chmod(hanging.c_str(), 0755);
  env.set("SHELL", hanging.string()).unset("TALVO_LOGIN_HANG");
  auto note = adopt_login_env(std::chrono::milliseconds(300));
  ASSERT_TRUE(note.has_value());
  EXPECT_NE(note->find("did not finish"), std::string::npos);
  EXPECT_EQ(std::getenv("TALVO_LOGIN_HANG"), nullptr);
}

TEST(Skills, LinksIntoExistingTargetsAndKeepsUserFolders) {
  TempDir tmp;
  const auto src = tmp / "skills";
  const auto home = tmp / "home";
  stdfs::create_directories(src / "alpha");
  stdfs::create_directories(src / "beta");
  write_file(src / "notes.txt", "not a skill");
  stdfs::create_directories(home / ".agents/skills/beta");                            // the user's own folder
  stdfs::create_directory_symlink(tmp / "elsewhere", home / ".agents/skills/alpha");  // stale link

  EXPECT_EQ(link_skills(src, home), 1u);  // only alpha, only into .agents (no .claude folder)
  EXPECT_EQ(stdfs::read_symlink(home / ".agents/skills/alpha"), src / "alpha");
  EXPECT_FALSE(stdfs::is_symlink(home / ".agents/skills/beta"));
  EXPECT_FALSE(stdfs::exists(home / ".claude"));

  stdfs::create_directories(home / ".claude/skills");
  // The count is 1 + 2: alpha in .agents is counted again although its link is already right, and
  // .claude gets both alpha and beta.
  EXPECT_EQ(link_skills(src, home), 3u);
  EXPECT_EQ(link_skills(tmp / "missing", home), 0u);
}

}  // namespace
}  // namespace talvo::paths
