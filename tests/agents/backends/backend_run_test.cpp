#include "agents/backends/backend_run.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/fake-acp-agent/fake_agent.h"
#include "support/fake_program.h"

namespace talvo::backend {
namespace {

using namespace std::chrono_literals;

proc::Command sh(std::string script) {
  proc::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", std::move(script)};
  return cmd;
}

TEST(OutputWithin, CollectsBothStreamsAndTheStatus) {
  auto r = output_within(
      sh("printf 'out\\n'; printf 'err\\n' >&2; read x; echo \"[$x]\"; readlink /proc/self/fd/0; exit 4"),
      10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, (proc::ExitStatus{.code = 4}));
  EXPECT_EQ(r->out, "out\n[]\n/dev/null\n");  // standard input is the null device
  EXPECT_EQ(r->err, "err\n");

  // Much output on both streams at once never stalls the program.
  auto big = output_within(sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"), 10s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 300000u);
  EXPECT_EQ(big->err.size(), 300000u);

  proc::Command missing;
  missing.program = "/no/such/program";
  EXPECT_EQ(output_within(missing, 10s).error(), RunFailure::CouldNotRun);
}

TEST(OutputWithin, AProgramPastItsLimitIsKilledWithItsGroup) {
  testing::TempDir dir;
  const auto pids = dir / "pids";
  // The shell leads the group; a background process in it outlives the shell unless the group dies
  // (it runs until it is killed): the time-out came while it still ran.
  auto r = output_within(
      sh(testing::while_test_runs() + " & echo $$ > '" + pids.string() + "'; echo started; wait"), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RunFailure::TimedOut);

  pid_t group = 0;
  std::ifstream(pids) >> group;
  ASSERT_GT(group, 0);
  EXPECT_TRUE(testing::wait_group_gone(group));
}

TEST(OutputWithin, OutputHeldOpenByADescendantIsTakenSoonAfterTheProgramEnds) {
  // The descendant holds the output until it is killed; the limit is far past the grace.
  const auto start = std::chrono::steady_clock::now();
  auto r = output_within(sh("echo 1.2.3; " + testing::while_test_runs() + " &"), testing::kPatience);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "1.2.3\n");
  EXPECT_GE(took, 1900ms);
}

TEST(OutputWithin, LastOutputLine) {
  struct Case {
    std::string out;
    std::string err;
    std::string line;
  };
  const Case cases[] = {
      {"", "", "command failed"},
      {"", "npm ERR! first\r\n  npm ERR! code E404  \r\n\n  \n", "npm ERR! code E404"},
      {"done\nlast out\n", " \n", "last out"},
      {"x", "bad \xff byte", "bad \uFFFD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_output_line(RunOutput{{}, c.out, c.err}), c.line);
}

}  // namespace
}  // namespace talvo::backend
