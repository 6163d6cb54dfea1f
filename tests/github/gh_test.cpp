#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/system/fs.h"
#include "base/system/proc.h"
#include "github/gh.h"
#include "support/base/temp_dir.h"
#include "support/fake_gh.h"
#include "support/fake_program.h"

namespace talvo::github {
namespace {

using namespace std::chrono_literals;
using testing::FakeGh;
using testing::TempDir;

// Short limits for one test, the defaults again afterwards.
struct ShortLimits {
  explicit ShortLimits(Limits l) { set_limits(l); }
  ~ShortLimits() { set_limits(Limits{}); }
};

// A script standing in for gh that runs `body` with sh.
std::filesystem::path script(const TempDir& dir, const std::string& body) {
  const auto path = dir / "gh-script";
  testing::write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(GhRunner, ProgramAndCacheKeyFollowTheVariable) {
  ::unsetenv("VESK_GH_BIN");
  EXPECT_EQ(gh_bin(), "gh");
  EXPECT_EQ(key("/repo"), std::string("gh\x01/repo"));
  ::setenv("VESK_GH_BIN", "/opt/other gh", 1);
  EXPECT_EQ(gh_bin(), "/opt/other gh");
  EXPECT_EQ(key("/repo"), std::string("/opt/other gh\x01/repo"));
  ::unsetenv("VESK_GH_BIN");
}

// What a failed or odd run turns into, by the shape of the failure.
TEST(GhRunner, FailuresGetTheirKindsAndTexts) {
  TempDir dir;
  const testing::UnhurriedGh unhurried;
  struct Case {
    const char* body;
    std::vector<std::string> args;
    error::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"echo 'You are not logged into any GitHub hosts.' >&2; exit 1",
       {"api"},
       error::Kind::gh_signed_out,
       "GitHub CLI isn't signed in."},
      {"echo '  rate limited  ' >&2; exit 4", {"api"}, error::Kind::error, "rate limited"},
      {"exit 1", {"api", "x"}, error::Kind::error, "gh api failed"},
      {"exit 1", {}, error::Kind::error, "gh  failed"},
      {"echo 'Not logged' >&2; exit 1", {"api"}, error::Kind::error, "Not logged"},
  };
  for (const auto& c : cases) {
    ::setenv("VESK_GH_BIN", script(dir, c.body).c_str(), 1);
    auto out = gh(dir.path(), c.args);
    ASSERT_FALSE(out.has_value()) << c.body;
    EXPECT_EQ(out.error().kind(), c.kind) << c.body;
    EXPECT_EQ(out.error().fmt(), c.text) << c.body;
  }
  ::setenv("VESK_GH_BIN", (dir / "nowhere" / "gh").c_str(), 1);
  auto missing = gh(dir.path(), {"api"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "gh_missing");
  EXPECT_EQ(missing.error().fmt(), "GitHub CLI isn't installed.");
  // A folder that is gone is told apart from a program that is missing.
  ::setenv("VESK_GH_BIN", script(dir, "exit 0").c_str(), 1);
  auto gone = gh(dir / "gone", {"api"});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().fmt(), "project folder not found: " + (dir / "gone").string());
  ::unsetenv("VESK_GH_BIN");
}

TEST(GhRunner, SuccessGivesStdoutUntrimmedAndIgnoresStderr) {
  TempDir dir;
  const testing::UnhurriedGh unhurried;
  ::setenv("VESK_GH_BIN", script(dir, "printf ' a\\377b\\n'; echo 'not logged' >&2; exit 0").c_str(), 1);
  auto out = gh(dir.path(), {"api"});
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(*out,
            " a\xEF\xBF\xBD"
            "b\n");
  ::setenv("VESK_GH_BIN", script(dir, "printf '{nope'").c_str(), 1);
  auto bad = json(dir.path(), {"api"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().fmt().starts_with("gh returned bad JSON: ")) << bad.error().fmt();
  ::unsetenv("VESK_GH_BIN");
}

// A hang is cut at the deadline with its whole group; a child that leaves something holding its
// output is cut after the graces. The fake gh shows both; what it starts runs until the test
// program ends, so each outcome came while the hang (or the held output) still held.
TEST(GhRunner, HangsAndHeldOutputEndWithTheirGroupKilled) {
  FakeGh fake;
  fake.use();
  const ShortLimits limits(Limits{1000ms, 300ms, 300ms});
  ::setenv("FAKE_GH_TEST_PID", std::to_string(::getpid()).c_str(), 1);

  fake.set_mode("sleep");
  auto start = std::chrono::steady_clock::now();
  auto hung = gh("/", {"api", "x"});
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().fmt(), "gh timed out after 1s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);

  // Held output is cut after the graces, not at the deadline (which a slow start of the fake on
  // a busy machine must not reach: it is far longer than the test waits).
  set_limits(Limits{600000ms, 300ms, 300ms});
  fake.set_mode("background");
  auto held = gh("/", {"api", "x"});
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().fmt(), "gh left a process holding its output");
  ::unsetenv("FAKE_GH_TEST_PID");
  ::unsetenv("VESK_GH_BIN");
}

// Each stream keeps at most 16 MiB: a run that writes more fails at once, whichever stream and
// whether the child or something it left behind writes it.
TEST(GhRunner, OutputPastTheCapFailsTheRun) {
  TempDir dir;
  // A deadline and an exit grace far past any wait here: the run ends at the cap, or with
  // everything when uncapped.
  const ShortLimits limits(Limits{600000ms, 600000ms, 1000ms});
  // 64 MiB each, so that a runner without the cap still ends (with all of it).
  for (const char* body : {"exec head -c 67108864 /dev/zero", "exec head -c 67108864 /dev/zero >&2",
                           "head -c 67108864 /dev/zero & exit 0"}) {
    ::setenv("VESK_GH_BIN", script(dir, body).c_str(), 1);
    auto flood = gh(dir.path(), {"api"});
    ASSERT_FALSE(flood.has_value()) << body;
    EXPECT_EQ(flood.error().fmt(), "gh output too large") << body;
  }
  ::setenv("VESK_GH_BIN", script(dir, "head -c 16777216 /dev/zero").c_str(), 1);
  auto full = gh(dir.path(), {"api"});
  ASSERT_TRUE(full.has_value()) << full.error().fmt();
  EXPECT_EQ(full->size(), std::size_t{16} << 20);
  ::unsetenv("VESK_GH_BIN");
}

// Whatever a run leaves behind is ended with it: a helper in its group, one that left the group
// and session but holds the output, and one that left while the run hung past its deadline.
TEST(GhRunner, NothingARunStartedOutlivesIt) {
  TempDir dir;
  const auto pid_file = dir / "helper.pid";
  struct Case {
    std::string body;
    Limits limits;  // the deadline only where the run hangs, past any wait where the child exits
    std::string error;
  };
  const std::string hang = testing::while_test_runs();
  const std::vector<Case> cases = {
      {hang + " & echo $! > '" + pid_file.string() + "'; exit 0", Limits{600000ms, 300ms, 300ms},
       "gh left a process holding its output"},
      {"setsid " + hang + " & echo $! > '" + pid_file.string() + "'; exit 0", Limits{600000ms, 300ms, 300ms},
       "gh left a process holding its output"},
      {"setsid " + hang + " & echo $! > '" + pid_file.string() + "'; " + hang, Limits{5000ms, 300ms, 300ms},
       "gh timed out after 5s"},
  };
  for (const auto& c : cases) {
    const ShortLimits limits(c.limits);
    std::filesystem::remove(pid_file);
    ::setenv("VESK_GH_BIN", script(dir, c.body).c_str(), 1);
    auto run = gh(dir.path(), {"api"});
    ASSERT_FALSE(run.has_value()) << c.body;
    EXPECT_EQ(run.error().fmt(), c.error) << c.body;
    const std::string text = fs::read_file(pid_file).value_or("");
    ASSERT_FALSE(text.empty()) << c.body;
    const pid_t helper = static_cast<pid_t>(std::stoi(text));
    EXPECT_TRUE(testing::eventually([&] {
      for (const auto& e : proc::process_table()) {
        if (e.pid == helper) return e.ended();
      }
      return true;
    })) << c.body;
  }
  ::unsetenv("VESK_GH_BIN");
}

// A helper that keeps starting new processes that hold the run's output (in a session of its own)
// is ended with all it started, however many it starts while the run ends.
TEST(GhRunner, AHelperThatKeepsForkingIsEndedWithAllItStarted) {
  TempDir dir;
  // The script exits on its own: only the held output, never the deadline, ends the run.
  const ShortLimits limits(Limits{600000ms, 300ms, 300ms});
  const auto pid_file = dir / "helper.pid";
  ::setenv("VESK_GH_BIN",
           script(dir, "setsid sh -c 'while kill -0 " + std::to_string(::getpid()) +
                           " 2>/dev/null; do " + testing::while_test_runs("1") +
                           " & sleep 0.002; done' & echo $! > '" + pid_file.string() + "'; exit 0")
               .c_str(),
           1);
  const auto in_session = [](pid_t sid) {
    std::vector<pid_t> out;
    for (const auto& e : proc::process_table()) {
      if (e.session == sid && !e.ended()) out.push_back(e.pid);
    }
    return out;
  };
  for (int round = 0; round < 3; ++round) {
    auto run = gh(dir.path(), {"api"});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().fmt(), "gh left a process holding its output");
    const pid_t helper = static_cast<pid_t>(std::stoi(fs::read_file(pid_file).value_or("0")));
    ASSERT_GT(helper, 1);
    EXPECT_TRUE(testing::eventually([&] { return in_session(helper).empty(); }))
        << in_session(helper).size() << " processes of the helper outlived the run";
    for (const pid_t pid : in_session(helper)) ::kill(pid, SIGKILL);
  }
  ::unsetenv("VESK_GH_BIN");
}

// The run hangs until the test program ends: its time-out came while it still hung.
TEST(GhRunner, TheDefaultDeadlineIsTwentySeconds) {
  EXPECT_EQ(limits().deadline, 20000ms);
  TempDir dir;
  ::setenv("VESK_GH_BIN", script(dir, testing::while_test_runs()).c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  auto hung = gh(dir.path(), {"api"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().fmt(), "gh timed out after 20s");
  EXPECT_GE(took, 20000ms);
  ::unsetenv("VESK_GH_BIN");
}

}  // namespace
}  // namespace talvo::github
