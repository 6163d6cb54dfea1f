// Upgrading backends with fake programs on PATH: the Homebrew prefix, the update commands, what an
// update's failure says, install scripts that run only when fully downloaded, the latest-version
// cache after an upgrade, and two upgrades of one backend at once.
#include "agents/backends/backend_upgrade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/backends/backend_latest.h"
#include "agents/backends/local_sources.h"
#include "base/system/fs.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::backend {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_program;

// Runs real upgrades against shell scripts in bin_ that pose as the backend's program and as curl.
// A script's effect is passed on through files in dir_: the fake install script rewrites
// agy-version, and the fake agy reads it on its next `--version`, which is how an upgrade sees a
// new version.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(tmp_);
    // bin_ comes first so that the fakes win, but the rest of PATH stays because the scripts call
    // real tools such as cat, stat and dirname.
    env_.set("PATH", bin_.string() + ":" + std::getenv("PATH"));
    // Temporary files made by an update land in this folder, which otherwise stays empty, so
    // leftovers() can count what was not cleaned up.
    env_.set("TMPDIR", tmp_.string());
    // With no runtime folder set, downloads go below the data root's tmp/; tests that want the
    // other place set the variable themselves.
    env_.unset("XDG_RUNTIME_DIR");
    paths_.root = dir_ / "data";
    std::filesystem::create_directories(paths_.root);
    for (const auto& s : builtins()) {
      std::string var = "VESK_BACKEND_BIN_" + s->id;
      for (char& c : var) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      env_.unset(var);
    }
  }
  void TearDown() override { set_custom({}); }

  // agy answers `--version` from a file and fails its own `update`, so the install script runs.
  void fake_agy(const std::string& version) {
    // The version lives in a file of its own so that an install script can change it without
    // rewriting the program.
    write_file(dir_ / "agy-version", version + "\n");
    write_program(bin_ / "agy", "case \"$1\" in --version) cat '" + (dir_ / "agy-version").string() +
                                    "';; *) echo 'no self-update' >&2; exit 1;; esac");
  }

  // A curl that delivers `body` as a download (into the -o file, else to stdout) and ends with
  // `status`; the look-ups (which name themselves with -A) go to the real curl.
  void fake_curl(const std::string& body, int status) {
    // The body goes through a file and is copied with cat, so quotes and line breaks in it need no
    // escaping inside the script.
    write_file(dir_ / "download", body);
    // The loop remembers the previous argument: the one after -o becomes the output file, and an
    // -A hands the whole call to the real curl. The exit status comes after the body is written,
    // which lets a test deliver half a file and still report failure.
    write_program(bin_ / "curl",
                  "out=\nfor a in \"$@\"; do [ \"$prev\" = -A ] && exec /usr/bin/curl \"$@\"; "
                  "[ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                  "if [ -n \"$out\" ]; then cat '" +
                      (dir_ / "download").string() + "' > \"$out\"; else cat '" +
                      (dir_ / "download").string() + "'; fi\nexit " + std::to_string(status));
  }

  std::size_t leftovers() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tmp_), {}));
  }

  TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  std::filesystem::path tmp_ = dir_ / "tmp";
  ScopedEnv env_;
  // Serves the look-ups of published versions from files below dir_/web, so a test decides what
  // the latest version is. It has to come after dir_, which it is built from.
  testing::LocalSources web_{dir_ / "web"};
  paths::RuntimeConfig cfg_;
  paths::Paths paths_;
};

TEST_F(UpgradeTest, HomebrewPrefix) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/opt/homebrew/Caskroom/foo/1.0/bin/foo", "brew upgrade --cask foo || "},
      {"/opt/homebrew/Caskroom/bad name/1.0/foo", std::nullopt},
      {"/opt/homebrew/Caskroom/x/1/Cellar/gemini-cli/2/bin/g", "brew upgrade --cask x || "},
      {"/opt/homebrew/Caskroom//Cellar/gemini-cli/2/bin/g", "brew upgrade gemini-cli || "},
      {"/usr/local/Cellar/node/22.1.0/lib/node_modules/x/cli.js", std::nullopt},
      {"/usr/local/Cellar/uv/0.4/bin/kimi", std::nullopt},
      {"/usr/local/Cellar/python@3.12/3.12.1/bin/kimi", std::nullopt},
      {"/usr/local/Cellar/pytho/3/bin/x", "brew upgrade pytho || "},
      {"/usr/local/Cellar/codex/0.46.0/bin/codex", "brew upgrade codex || "},
      {"/usr/local/bin/codex", std::nullopt},
  };
  for (const auto& [path, prefix] : cases) EXPECT_EQ(brew_prefix(path), prefix) << path;
}

// A shell reading from a pipe runs lines while the transfer is still going, so a broken download
// would run in part. Commands that use curl must therefore save to a file, with -f turning an HTTP
// error into a failing exit status.
TEST_F(UpgradeTest, InstallScriptsAreNeverPipedIntoAShell) {
  for (const auto& s : builtins()) {
    const auto command = update_command(s->id);
    ASSERT_TRUE(command) << s->id;
    EXPECT_EQ(command->find("| bash"), std::string::npos) << *command;
    EXPECT_EQ(command->find("| CONFIGURE"), std::string::npos) << *command;
    if (command->find("curl") != std::string::npos) {
      EXPECT_NE(command->find("--proto '=https' --tlsv1.2 -fsSL -o"), std::string::npos) << *command;
    }
  }
  EXPECT_EQ(update_command("codex"), "npm i -g @openai/codex@latest");
  EXPECT_EQ(update_command("nope"), std::nullopt);
}

TEST_F(UpgradeTest, InstallScriptRunsOnlyWhenTheDownloadSucceeded) {
  const auto ran = dir_ / "script-ran";
  // The mark is made by the script's first line, so even a script that is cut short would leave it
  // behind if it ran.
  const std::string first_line = "echo ran >> '" + ran.string() + "'\n";
  const std::string script = first_line + "echo 1.1.0 > '" + (dir_ / "agy-version").string() + "'\n";
  struct Case {
    const char* what;
    std::string body;
    int status;
    bool runs;
  };
  // The first body ends ten bytes into the second line, after "echo 1.1.0": it is a valid script
  // that would run and leave the mark, so only the exit status can hold it back. 18 is curl's
  // status for a partial transfer and 22 the one for an HTTP error under -f.
  const Case cases[] = {
      {"cut off mid-transfer", script.substr(0, first_line.size() + 10), 18, false},
      {"refused by the server", "", 22, false},
      {"complete", script, 0, true},
  };
  for (const auto& c : cases) {
    // Takes away the mark of the case before, which would otherwise count as a run of this one.
    std::filesystem::remove(ran);
    fake_agy("1.0.0");
    fake_curl(c.body, c.status);
    const auto got = upgrade("agy", cfg_, paths_);
    EXPECT_EQ(std::filesystem::exists(ran), c.runs) << c.what;
    EXPECT_EQ(leftovers(), 0U) << c.what << ": the downloaded file stays behind";
    if (c.runs) {
      ASSERT_TRUE(got) << got.error().fmt();
      // The script wrote 1.1.0 over the 1.0.0 set by fake_agy, so this version must have been read
      // again after the update.
      EXPECT_EQ(got->version, "1.1.0");
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().fmt().rfind("Couldn't update Antigravity: ", 0), 0U) << got.error().fmt();
    }
  }
}

// The download lands in a private folder of the update's own, which goes when the update ends,
// also when the time limit killed the install script before its own clean-up could run.
TEST_F(UpgradeTest, InstallScriptsDownloadIntoAPrivateFolderThatIsRemovedAfterwards) {
  const auto runtime_dir = dir_ / "run";
  std::filesystem::create_directories(runtime_dir);
  // The XDG specification asks for a runtime folder that only its owner can use, hence mode 0700.
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  const auto where = dir_ / "where";
  struct Case {
    const char* what;
    bool runtime_dir_set;
    const char* tail;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"the script ends", true, "", kUpgradeTimeout},
      // The limit leaves a loaded machine time to start the script before it is killed.
      {"the time limit kills the script", true, "sleep 30\n", 4s},
      {"no runtime folder: the data root's tmp/", false, "", kUpgradeTimeout},
      {"no runtime folder, the time limit kills the script", false, "sleep 30\n", 4s},
  };
  for (const auto& c : cases) {
    if (c.runtime_dir_set) {
      env_.set("XDG_RUNTIME_DIR", runtime_dir.string());
    } else {
      env_.unset("XDG_RUNTIME_DIR");
    }
    const auto expected_parent = c.runtime_dir_set ? runtime_dir : paths_.root / "tmp";
    std::filesystem::remove(where);
    fake_agy("1.0.0");
    // The script reports its folder, that folder's mode and its own name, all taken from $0. It
    // does so before the tail, so the report is there even when the time limit ends the script
    // during the sleep.
    fake_curl("d=$(dirname \"$0\"); echo \"$d $(stat -c %a \"$d\") $(basename \"$0\")\" > '" +
                  where.string() + "'\n" + c.tail,
              0);
    (void)upgrade("agy", cfg_, paths_, c.limit);
    // Reading word by word relies on the temporary folder's path having no spaces.
    std::ifstream in(where);
    std::string folder, mode, name;
    ASSERT_TRUE(in >> folder >> mode >> name) << c.what << ": the script did not run";
    EXPECT_EQ(std::filesystem::path(folder).parent_path(), expected_parent) << c.what;
    EXPECT_EQ(std::filesystem::path(folder).filename().string().rfind("talvo-install.", 0), 0U) << folder;
    EXPECT_EQ(name.rfind("talvo-install.", 0), 0U) << name;
    EXPECT_EQ(mode, "700") << c.what;
    // Checked in the killed cases too, where only the upgrade itself is left to remove the folder.
    EXPECT_FALSE(std::filesystem::exists(folder)) << c.what << ": the private folder stays behind";
    EXPECT_EQ(leftovers(), 0U) << c.what;
  }
  // The data root's tmp/ did not exist before the test, so its mode of 0700 comes from the
  // upgrade.
  EXPECT_EQ(std::filesystem::status(paths_.root / "tmp").permissions(), std::filesystem::perms::owner_all);
}

TEST_F(UpgradeTest, CachedLatestVersionAfterAnUpgrade) {
  struct Case {
    const char* after;
    std::optional<std::string> offered;
    bool entry_kept;
  };
  const Case cases[] = {
      {"2.0.0", std::nullopt, false},  // reached the published version
      {"1.5.0", "2.0.0", true},        // still behind it
  };
  for (const auto& c : cases) {
    // The version looked up in the case before would otherwise still be cached.
    invalidate_latest_cache();
    write_file(dir_ / "web/agy/cli/install.sh", "VERSION=2.0.0\n");
    fake_curl("echo " + std::string(c.after) + " > '" + (dir_ / "agy-version").string() + "'\n", 0);
    // Fills the cache before the upgrade; the last check of the loop is about whether this entry
    // survives. The look-up names itself with -A, so the fake curl passes it on.
    ASSERT_EQ(latest_version("agy", "1.0.0"), "2.0.0");
    fake_agy("1.0.0");
    const auto got = upgrade("agy", cfg_, paths_);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(got->version, c.after);
    // At 2.0.0 nothing newer is left to offer and the entry goes; at 1.5.0 the cached 2.0.0 is
    // still offered and stays.
    EXPECT_EQ(got->latest_version, c.offered) << c.after;
    EXPECT_EQ(cached_latest("agy").has_value(), c.entry_kept) << c.after;
  }
}

TEST_F(UpgradeTest, OverrideProgramUpdatesAndItsFailures) {
  const auto stub = bin_ / "codex-stub";
  // With an override, the update runs this program with the argument "update" and no package
  // manager or install script.
  cfg_.bin_overrides["codex"] = stub.string();
  struct Case {
    const char* body;  // none: no stub at all
    std::optional<std::string> error;
  };
  // exec puts the endless program in the shell's place, so the process that the limit has to end
  // is that program itself.
  const std::string hangs = "exec " + testing::while_test_runs();
  // The message quotes the last line of the error output, trimmed: "first" is passed over for
  // "disk full". Silence gives "command failed", and a limit of 400 ms is reported as 1s. The last
  // stub exits with 9 unless CI and NONINTERACTIVE are both 1, so its success proves that the
  // update sets them.
  const Case cases[] = {
      {nullptr, "stub missing: " + stub.string()},
      {"echo progress; echo 'first' >&2; echo '  disk full  ' >&2; exit 3",
       "Couldn't update Codex: disk full"},
      {"exit 1", "Couldn't update Codex: command failed"},
      {hangs.c_str(), "Updating Codex timed out after 1s."},
      {"case \"$1\" in --version) echo 0.9.0;; update) [ \"$CI\" = 1 ] && [ \"$NONINTERACTIVE\" = 1 ] || "
       "exit 9;; "
       "esac",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The stub of the case before has to go, or a case without a body would find it.
    std::filesystem::remove(stub);
    if (c.body != nullptr) write_program(stub, c.body);
    // Only the update that never ends on its own meets a short limit.
    const bool never_ends = c.body != nullptr && c.body == hangs;
    const auto got = upgrade("codex", cfg_, paths_, never_ends ? 400ms : kUpgradeTimeout);
    if (c.error) {
      ASSERT_FALSE(got) << (c.body ? c.body : "no stub");
      EXPECT_EQ(got.error().fmt(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().fmt();
      EXPECT_TRUE(got->ok);  // an override program's probe
    }
  }
}

TEST_F(UpgradeTest, CustomAndUnknownBackendsAreRefused) {
  set_custom({CustomBackend{.id = "mine", .name = "Mine", .command = "mine"}});
  const auto custom = upgrade("mine", cfg_, paths_);
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().fmt(), "Mine is a custom agent — upgrade it directly.");
  const auto unknown = upgrade("nobody", cfg_, paths_);
  ASSERT_FALSE(unknown);
  // An unknown id must give the same text as a plain look-up, so the message is taken from get()
  // and not spelled out again.
  EXPECT_EQ(unknown.error().fmt(), get("nobody").error().fmt());
}

// The stub adds a line to update-runs for each update and then blocks until the release file
// exists. That keeps the first upgrade open while the second arrives, so the two certainly
// overlap, and the number of lines tells how many updates really ran.
TEST_F(UpgradeTest, TwoUpgradesOfOneBackendAtOnceRunOnce) {
  const auto release = dir_ / "release";
  const auto runs = dir_ / "update-runs";
  const auto stub = bin_ / "codex-stub";
  write_program(stub, "if [ \"$1\" = update ]; then echo run >> '" + runs.string() + "'; " +
                          testing::until_exists(release, "0.01") + "; fi; echo 0.9.0");
  cfg_.bin_overrides["codex"] = stub.string();
  auto count = [&] {
    // Before the first run the file is missing, which counts as zero lines.
    const std::string text = fs::read_file(runs).value_or("");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  std::optional<Result<BackendProbe>> first;
  std::optional<Result<BackendProbe>> second;
  std::thread a([&] { first = upgrade("codex", cfg_, paths_, 20s); });
  // EXPECT and not ASSERT while the threads run: an ASSERT would return from the test, and
  // destroying a thread that was not joined ends the whole process.
  EXPECT_TRUE(testing::eventually([&] { return count() == 1; }));
  std::thread b([&] { second = upgrade("codex", cfg_, paths_, 20s); });
  // The release may only come once the second call is known to be waiting. Released earlier, the
  // first upgrade could end before the second begins, and the second would rightly run an update
  // of its own.
  EXPECT_TRUE(testing::eventually([] { return detail::upgrade_waiters("codex") == 1; }));
  write_file(release, "");
  // first and second are written by the threads without a lock, so they may be read only after
  // both joins.
  a.join();
  b.join();
  ASSERT_TRUE(*first) << first->error().fmt();
  ASSERT_TRUE(*second) << second->error().fmt();
  EXPECT_EQ(**first, **second);
  EXPECT_EQ(count(), 1U);
  // Once it ended, the next upgrade runs again.
  ASSERT_TRUE(upgrade("codex", cfg_, paths_, 20s));
  // The release file still exists, so this update ends without waiting. A second line shows that
  // the shared result served only the call that was waiting and is not kept for later ones.
  EXPECT_EQ(count(), 2U);
}

}  // namespace
}  // namespace talvo::backend
