// Probing backends with fake programs on PATH: version lines, the messages of each launch kind,
// grok's own check, the require check with its cache, the probe of every backend, and versions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agents/backends/backend.h"
#include "agents/backends/grok.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::backend {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_program;

// How long a probe waits for a program that answers (as the runtime does: a loaded machine may take
// a while to start one), and for one that never does.
constexpr auto kAnswer = kVersionTimeout;
// Shorter than a second to keep the tests quick; the messages still say "1s", so the expected
// texts below depend on that rounding.
constexpr auto kHang = 300ms;

// Runs every probe against a PATH, adapter folder and grok path inside a temporary folder, so the
// programs installed on the machine play no part. A test writes small shell scripts into bin_ and
// then probes; replacing a script between two probes stands for installing, upgrading or breaking
// a CLI.
class BackendProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the probes off the network; only the version of the local program matters here.
    cfg_.latest_lookups = false;
    cfg_.grok_bin = (bin_ / "grok").string();
    paths_.adapters = dir_ / "adapters";
    std::filesystem::create_directories(bin_);
    // Of the system's programs only what the fake programs use is found on PATH.
    std::filesystem::create_symlink("/bin/sh", bin_ / "sh");
    std::filesystem::create_symlink("/bin/sleep", bin_ / "sleep");
    // PATH is replaced, not extended. A real CLI would otherwise be found where a test expects
    // "not found", and the messages that quote PATH could not be compared.
    env_.set("PATH", bin_.string());
    for (const auto& s : builtins()) {
      std::string var = "VESK_BACKEND_BIN_" + s->id;
      // Turns the id into the variable's spelling, e.g. "gemini" into VESK_BACKEND_BIN_GEMINI. The
      // cast is needed because std::toupper is undefined for negative char values.
      for (char& c : var) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      env_.unset(var);
    }
    // The require cache is not part of the fixture, so a success from an earlier test would still
    // be there.
    invalidate_require_cache();
  }
  // The user's backends and the require cache outlive the fixture, so both are emptied for
  // whichever test runs next.
  void TearDown() override {
    set_custom({});
    invalidate_require_cache();
  }

  // The id must be a known one, built in or installed through set_custom, because the look-up is
  // dereferenced unchecked.
  BackendProbe probe(std::string_view id, std::chrono::milliseconds timeout = kAnswer) {
    return (*get(id))->probe(cfg_, paths_, timeout);
  }

  // Counts how often a fake program was started: those that take part append one line to counter_
  // per run. Before the first run the file does not exist, the read fails at once and the count is
  // 0.
  std::size_t runs() const {
    std::ifstream in(counter_);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // bin_ and counter_ are built from this member, so it has to be declared before them.
  TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  std::filesystem::path counter_ = dir_ / "runs";
  ScopedEnv env_;
  paths::RuntimeConfig cfg_;
  paths::Paths paths_;
};

TEST_F(BackendProbeTest, VersionLines) {
  struct Case {
    std::string body;
    std::expected<std::string, VersionFailure> line;
  };
  // Only the first line counts, trimmed at both ends and freed of a carriage return. An empty
  // first line is not skipped in favour of the second, and output is ignored when the program
  // exits with an error. Both cases count as NotFound, like a program that does not exist.
  const Case cases[] = {
      {"echo '  gemini 0.9.1  '; echo second", "gemini 0.9.1"},
      {"printf 'v2\\r\\n'", "v2"},
      {"echo 1.2.3; exit 1", std::unexpected(VersionFailure::NotFound)},
      {"echo; echo 1.2.3", std::unexpected(VersionFailure::NotFound)},
      {"exec " + testing::while_test_runs(), std::unexpected(VersionFailure::TimedOut)},
  };
  for (const auto& c : cases) {
    write_program(bin_ / "tool", c.body);
    // Only the case that is meant to time out gets the short limit; the others keep the long one,
    // so a slow machine does not turn them into timeouts.
    const bool hangs = c.line == std::unexpected(VersionFailure::TimedOut);
    EXPECT_EQ(version_line("tool", hangs ? kHang : kAnswer), c.line) << c.body;
  }
  EXPECT_EQ(version_line("absent", kAnswer), std::unexpected(VersionFailure::NotFound));
}

TEST_F(BackendProbeTest, ProbeMessagesByLaunchKind) {
  EXPECT_EQ(probe("gemini").message, "gemini not found. Install the Gemini CLI.");
  // `exec` replaces the shell with the waiting command, so no separate child is left behind when
  // the probe gives up on it.
  write_program(bin_ / "gemini", "exec " + testing::while_test_runs());
  EXPECT_EQ(probe("gemini", kHang).message, "gemini didn't answer --version in 1s. Check the CLI.");
  write_program(bin_ / "gemini", "echo 'gemini 0.9.1'");
  // Fields not named here have to keep their defaults, so the comparison also proves that there is
  // no message and no latest version.
  EXPECT_EQ(probe("gemini"),
            (BackendProbe{.id = "gemini", .name = "Gemini", .ok = true, .version = "gemini 0.9.1"}));

  // An override is only checked for existence.
  env_.set("VESK_BACKEND_BIN_GEMINI", "/no/stub");
  EXPECT_EQ(probe("gemini").message, "stub missing: /no/stub");
  env_.set("VESK_BACKEND_BIN_GEMINI", (bin_ / "gemini").string());
  // There is no version this time, although the program would print one: an override is not run.
  EXPECT_EQ(probe("gemini"), (BackendProbe{.id = "gemini", .name = "Gemini", .ok = true}));

  // An adapter needs the vendor's program, its entry script and node.
  EXPECT_EQ(probe("claude").message, "claude not found. Install the Claude CLI.");
  // The missing pieces are added one at a time, in the order in which they are checked: program,
  // entry script, node. Each message therefore names the first piece still absent.
  write_program(bin_ / "claude", "echo '2.0.14 (Claude Code)'");
  EXPECT_EQ(probe("claude"), (BackendProbe{.id = "claude",
                                           .name = "Claude",
                                           .message = "the Claude adapter is missing from this build",
                                           .resume_list = true}));
  // An empty file is enough, because the probe only needs the entry script to exist.
  testing::write_file(*(*get("claude"))->adapter_entry(paths_.adapters), "");
  EXPECT_EQ(probe("claude").message, "Node.js not found; the Claude adapter needs it.");
  // A failed probe carries no version, even with the vendor's program in place.
  EXPECT_FALSE(probe("claude").version);
  write_program(bin_ / "node", "echo v20.0.0");
  EXPECT_EQ(probe("claude"), (BackendProbe{.id = "claude",
                                           .name = "Claude",
                                           .ok = true,
                                           .version = "2.0.14 (Claude Code)",
                                           .resume_list = true}));
}

TEST_F(BackendProbeTest, UserDefinedCommandsAreCheckedWithoutRunningThem) {
  std::filesystem::create_directories(dir_ / "folder");
  // Mode 0644 leaves out the execute bits, which separates "isn't executable" from "not found".
  write_program(dir_ / "plain", "exit 1", 0644);
  // The script would fail if it were started, so the successful probe below shows that only the
  // file was looked at.
  write_program(dir_ / "agent", "exit 1");
  write_program(bin_ / "onpath", "exit 1");
  set_custom({
      CustomBackend{"folder", "", (dir_ / "folder").string(), {}, {}},
      CustomBackend{"plain", "", (dir_ / "plain").string(), {}, {}},
      CustomBackend{"agent", "", (dir_ / "agent").string(), {}, {}},
      CustomBackend{"bare", "", "onpath", {}, {}},
      CustomBackend{"gone", "", "absent", {}, {}},
  });
  EXPECT_EQ(probe("folder").message, (dir_ / "folder").string() +
                                        " not found. Check the command in Settings. No program is at that "
                                        "path on this machine.");
  EXPECT_EQ(probe("plain").message,
            (dir_ / "plain").string() +
                " isn't executable. chmod +x it, or start the command with its runtime, e.g. node.");
  EXPECT_TRUE(probe("agent").ok);
  EXPECT_FALSE(probe("agent").version);
  EXPECT_TRUE(probe("bare").ok);
  // A bare name gets a different hint from a path: it quotes the PATH that was searched, which
  // SetUp reduced to bin_.
  EXPECT_EQ(probe("gone").message, "absent not found. Check the command in Settings. The runtime looks for it in "
                                   "the folders of the PATH it was started with: " + bin_.string() + ".");
}

TEST_F(BackendProbeTest, GrokChecksItsAgentMode) {
  const std::string not_found =
      "Can't find grok. Install the CLI and make sure agent stdio is on this version. Then retry.";
  // A path with a folder in it is taken as it stands, while the bare "grok" below is searched for
  // on PATH. Both failures give the same message.
  cfg_.grok_bin = (dir_ / "nowhere" / "grok").string();
  EXPECT_EQ(grok::probe(cfg_, kAnswer).error, not_found);
  cfg_.grok_bin = "grok";
  EXPECT_EQ(grok::probe(cfg_, kAnswer).error, not_found);  // "grok" is looked up, and absent

  cfg_.grok_bin = (bin_ / "grok").string();
  // Answers --version but exits with 2 for any other arguments, as a build without the agent mode
  // would. A good version line alone is not enough to pass.
  write_program(bin_ / "grok", R"(if [ "$1" = --version ]; then echo ' grok 1.2.3 '; else exit 2; fi)");
  EXPECT_EQ(grok::probe(cfg_, kAnswer).error,
            "This grok build does not support agent stdio. Upgrade the official CLI.");
  // require reports the same text as the probe, wrapped as a backend_missing error.
  EXPECT_EQ(grok::require(cfg_, kAnswer).error(),
            error::Error::backend_missing(
                "This grok build does not support agent stdio. Upgrade the official CLI."));

  // --version answers at once and only the other call hangs, so the timeout has to come from the
  // agent mode check.
  write_program(bin_ / "grok", R"(if [ "$1" = --version ]; then echo 1; else exec )" + testing::while_test_runs() + "; fi");
  EXPECT_EQ(grok::probe(cfg_, kHang).error, "grok didn't answer in 1s. Check the CLI, then retry.");

  // With no else branch the script exits with 0 for other arguments, which is enough for the agent
  // mode check to pass.
  write_program(bin_ / "grok", R"(if [ "$1" = --version ]; then echo ' grok 1.2.3 '; fi)");
  const auto ok = grok::probe(cfg_, kAnswer);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.version, "grok 1.2.3");
  EXPECT_EQ(
      probe("grok"),
      (BackendProbe{.id = "grok", .name = "Grok", .ok = true, .version = "grok 1.2.3", .resume_list = true}));
  // On success require hands back the version line, already trimmed.
  EXPECT_EQ(grok::require(cfg_, kAnswer), "grok 1.2.3");
}

TEST_F(BackendProbeTest, GrokRequireRunsGrokOwnCheckOnAnOverrideProgram) {
  // The configured grok does not exist: whatever passes, passes through the override.
  cfg_.grok_bin = (dir_ / "nowhere" / "grok").string();
  // Lies outside bin_, so it can only be reached through the override variable.
  const auto stub = dir_ / "stub-grok";
  env_.set("VESK_BACKEND_BIN_GROK", stub.string());
  const std::string not_found =
      "Can't find grok. Install the CLI and make sure agent stdio is on this version. Then retry.";
  struct Case {
    const char* body;  // the override program; none for a path where nothing exists
    std::optional<std::string> error;
  };
  // Has to be a named string that outlives `cases`, since Case keeps only the pointer from
  // c_str().
  const std::string hangs = R"(if [ "$1" = --version ]; then echo 1; else exec )" + testing::while_test_runs() + "; fi";
  // Unlike gemini's override, which is only checked for existence, this one must pass both the
  // version and the agent mode check. A program that fails on --version gets the same message as
  // one that is missing.
  const Case cases[] = {
      {R"(if [ "$1" = --version ]; then echo 'grok 1.2.3'; else exit 2; fi)",
       "This grok build does not support agent stdio. Upgrade the official CLI."},
      {hangs.c_str(), "grok didn't answer in 1s. Check the CLI, then retry."},
      {"exit 1", not_found},
      {nullptr, not_found},
      {R"(if [ "$1" = --version ]; then echo 'grok 1.2.3'; fi)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body ? c.body : "(missing)");
    invalidate_require_cache();
    // The case without a body needs the path to be empty, so the previous stub must go first.
    std::filesystem::remove(stub);
    if (c.body) write_program(stub, c.body);
    const bool hangs = c.error && c.error->find("didn't answer") != std::string::npos;
    const auto result = (*get("grok"))->require(cfg_, paths_, hangs ? kHang : kAnswer);
    if (c.error) {
      // Stops here on an unexpected success, because reading error() from a result that holds a
      // value is undefined.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), error::Error::backend_missing(*c.error));
    } else {
      EXPECT_TRUE(result) << result.error().fmt();
    }
  }
}

TEST_F(BackendProbeTest, RequireRemembersASuccessForAMinute) {
  const auto spec = *get("cursor");
  const auto require = [&] { return spec->require(cfg_, paths_, kAnswer); };
  auto missing = require();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            error::Error::backend_missing("cursor-agent not found. Install the Cursor CLI."));

  // Each start adds a line to counter_ before the version is printed, so runs() tells a real check
  // from a remembered one.
  write_program(bin_ / "cursor-agent", "echo run >> '" + counter_.string() + "'; echo 2025.09.17");
  ASSERT_TRUE(require());
  ASSERT_TRUE(require());
  // The asynchronous variant uses the same cache as the plain one: three calls, one run.
  ASSERT_TRUE(spec->require_async(cfg_, paths_, kAnswer));
  EXPECT_EQ(runs(), 1u);

  // Moves the entry just past the minute, so the next call has to start the program again.
  detail::age_require_cache(61s);
  ASSERT_TRUE(require());
  EXPECT_EQ(runs(), 2u);

  // Another build at the same path is checked again although the entry is fresh.
  write_program(bin_ / "cursor-agent", "echo run >> '" + counter_.string() + "'; echo 2025.09.18-next");
  ASSERT_TRUE(spec->require_async(cfg_, paths_, kAnswer));
  EXPECT_EQ(runs(), 3u);

  invalidate_require_cache();
  ASSERT_TRUE(require());
  EXPECT_EQ(runs(), 4u);
  set_custom({});  // installing the user's list empties the cache too
  ASSERT_TRUE(require());
  EXPECT_EQ(runs(), 5u);

  // A failure is never remembered.
  write_program(bin_ / "cursor-agent", "echo run >> '" + counter_.string() + "'; exit 1");
  EXPECT_FALSE(require());
  EXPECT_FALSE(require());
  EXPECT_EQ(runs(), 7u);
}

TEST_F(BackendProbeTest, ProbeAllKeepsCatalogueThenUserOrder) {
  write_program(bin_ / "kimi", "echo 'kimi, version 1.2.0'");
  // The names are deliberately not in alphabetical order; "zz" has to stay ahead of "aa" as
  // installed.
  set_custom({CustomBackend{"zz", "Zed", "absent", {}, {}}, CustomBackend{"aa", "", "/bin/true", {}, {}}});
  const auto probes = probe_all(cfg_, paths_, kAnswer);
  std::vector<std::string> ids;
  for (const auto& p : probes) ids.push_back(p.id);
  // The sixteen built-in backends take indexes 0 to 15, so kimi is at 11 and the user's two are at
  // 16 and 17. The checks below rely on these positions.
  EXPECT_EQ(ids, (std::vector<std::string>{"grok", "claude", "codex", "cursor", "opencode", "cline",
                                           "copilot", "gemini", "goose", "hermes", "kilo", "kimi", "qwen",
                                           "dsh", "pi", "agy", "zz", "aa"}));
  EXPECT_EQ(probes[11], (BackendProbe{.id = "kimi",
                                      .name = "Kimi Code",
                                      .ok = true,
                                      .version = "kimi, version 1.2.0",
                                      .resume_list = true}));
  const std::string absent = "absent not found. Check the command in Settings. The runtime looks for it in the "
                             "folders of the PATH it was started with: " + bin_.string() + ".";
  EXPECT_EQ(probes[16].message, absent);
  EXPECT_TRUE(probes[17].ok);
  // An absent version or message is written as null, whereas latest_version is left out entirely
  // unless it is set. The comparison is on text, so the alphabetical order of the keys matters
  // too.
  EXPECT_EQ(json::dump(probes[16].to_json()),
            R"({"id":"zz","message":")" + absent + R"(","name":"Zed","ok":false,)"
            R"("resume_list":false,"version":null})");
  BackendProbe newer = probes[11];
  newer.latest_version = "1.3.0";
  EXPECT_EQ(json::dump(newer.to_json()),
            R"({"id":"kimi","latest_version":"1.3.0","message":null,"name":"Kimi Code","ok":true,)"
            R"("resume_list":true,"version":"kimi, version 1.2.0"})");
}

TEST(BackendVersions, Extraction) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"codex-cli 0.46.0", "0.46.0"},
      {"V1.2.3-beta.2+exp", "1.2.3-beta.2"},
      {"1.2.3-build.7", "1.2.3"},
      {"abc1.2", std::nullopt},
      {"2025.09.17-a1b2", "2025.09.17"},
      {"v1.2.3.4", "1.2.3"},
      {"1.2.3-rc.1.-", "1.2.3-rc.1"},
      {"1.2.3-beta-", "1.2.3-beta"},
      {"1.2.3-RC1", "1.2.3-RC1"},
      {"1.2.3-", "1.2.3"},
      {"x 7. 8.9", "8.9"},
      {"none", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_version(c.text), c.version) << c.text;

  // A missing third number counts as 0.
  EXPECT_EQ(parse_version("tool v2.10"), (Version{2, 10, 0, std::nullopt}));
  EXPECT_EQ(parse_version("1.2.3-beta.2"), (Version{1, 2, 3, "beta.2"}));
  // The first number does not fit into 64 bits, so the parse has to fail instead of wrapping to a
  // small value.
  EXPECT_FALSE(parse_version("99999999999999999999.1"));
}

TEST(BackendVersions, Ordering) {
  // Numeric parts compare as numbers: 2 is below 10, although "10" sorts before "2" as text.
  EXPECT_EQ(cmp_prerelease("beta.2", "beta.10"), std::strong_ordering::less);
  // A numeric part ranks below a word, and when one side runs out of parts, as in the next check,
  // the shorter one is lower.
  EXPECT_EQ(cmp_prerelease("alpha.1", "alpha.beta"), std::strong_ordering::less);
  EXPECT_EQ(cmp_prerelease("rc.1", "rc.1.1"), std::strong_ordering::less);
  EXPECT_EQ(cmp_prerelease("beta", "alpha"), std::strong_ordering::greater);
  // Leading zeros do not count, since 01 and 1 are the same number.
  EXPECT_EQ(cmp_prerelease("rc.01", "rc.1"), std::strong_ordering::equal);

  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  };
  // A stable version is never moved to a pre-release, but a pre-release may move to a later one or
  // to its final release. 0.9.0 against 2025.1.1 is not an update although the number is larger,
  // while two date-like versions compare normally. Text without a version gives false, so nothing
  // is offered.
  const Case cases[] = {
      {"1.2.3", "1.2.4-beta.1", false},
      {"1.2.4-beta.1", "1.2.4", true},
      {"1.2.4-beta.2", "1.2.4-beta.10", true},
      {"0.9.0", "2025.1.1", false},
      {"2.0.14 (Claude Code)", "2.0.15", true},
      {"1.2.3", "1.2.3", false},
      {"1.3.0", "1.2.9", false},
      {"garbage", "1.0.0", false},
      {"2025.09.17", "2025.10.01", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(c.current, c.latest), c.newer) << c.current << " " << c.latest;
}

}  // namespace
}  // namespace talvo::backend
