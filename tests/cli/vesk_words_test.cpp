// The run, flow and council words of `vesk` through the dispatcher on a scripted socket: argument
// errors end the command after the handshake with nothing else sent, and the words reach the
// command they name (`run output` is never a run called "output").
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/conn.h"
#include "cli/council_ops.h"
#include "cli/flow_ops.h"
#include "cli/run.h"
#include "support/base/temp_dir.h"
#include "support/scripted_runtime.h"

namespace talvo::cli {
namespace vesk_words_test {
namespace {

using namespace scripted;
using testing::ScopedEnv;
using testing::TempDir;

TEST(VeskFlowWords, ArgumentErrorsSendNothingButTheHandshake) {
  const std::string council_usage(kCouncilUsage);
  const std::string output_usage(kRunOutputUsage);
  const struct {
    Args words;
    std::string error;
  } cases[] = {
      {{"run", "output"}, output_usage},
      {{"run", "output", "impl", "extra"}, "unexpected argument: extra\n" + output_usage},
      {{"run", "output", "impl", "--round", "0"}, "--round takes a positive integer"},
      {{"flow"},
       "usage: vesk flow get <id> | put <id> [--file <path>] | list | state <run_id> | pause <run_id> | "
       "resume <run_id> | approve <run_id> <node_id> [--approve|--reject] [--note <N>] | rerun <run_id> "
       "<node_id> | cancel <run_id> | revise <run_id> [--file <path>]"},
      {{"flow", "state"}, "usage: vesk flow state <run_id>"},
      {{"flow", "pause"}, "usage: vesk flow pause <run_id>"},
      {{"flow", "resume", " "}, "usage: vesk flow resume <run_id>"},
      {{"flow", "approve", "r", "g", "--approve", "--reject"}, "cannot pass both --approve and --reject"},
      {{"flow", "rerun", "r", "n", "--x"}, std::string(kFlowRerunUsage)},
      {{"flow", "cancel"}, std::string(kFlowCancelUsage)},
      {{"flow", "get"}, std::string(kFlowGetUsage)},
      {{"flow", "put"}, std::string(kFlowPutUsage)},
      {{"flow", "revise", "r", "--file", "/nonexistent/d.json"},
       "failed to read /nonexistent/d.json: No such file or directory (os error 2)"},
      {{"council"}, council_usage},
      {{"council", "foo"}, council_usage},
      {{"council", "read", "R", "0"}, "member numbers start at 1"},
      {{"council", "read", "R", "x"}, "<member> is a number from status"},
      {{"council", "run", "c"}, "run needs --prompt"},
      {{"council", "run", "c", "--prompt", "p", "--limit", "-1"}, "--limit takes a number"},
      {{"council", "submit"}, "submit needs --json"},
      {{"council", "edit", "c"}, "edit needs --instruction"},
  };
  TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    const auto sock = tmp / std::to_string(n++);
    Json after = "unset";
    {
      ScriptedRuntime rt(sock, [&](Peer& p) {
        shake(p);
        after = p.read_request();
      });
      auto conn = Conn::open_at(sock);
      ASSERT_TRUE(conn) << conn.error().fmt();
      const Out out = run_on(*conn, c.words);
      EXPECT_EQ(out ? "printed: " + *out : out.error().fmt(), c.error) << ::testing::PrintToString(c.words);
    }
    EXPECT_TRUE(after.is_null()) << ::testing::PrintToString(c.words) << " sent " << after.dump();
  }
}

// `run output <node>` asks for the node's output, `run output` alone never names a run.
TEST(VeskFlowWords, RunAndRunOutputSendTheirRequests) {
  ScopedEnv env;
  for (const char* name : {"VESK_RUN", "VESK_WORKTREE", "VESK_AGENT_ID"}) env.unset(name);
  TempDir tmp;
  const struct {
    Args words;
    Json sent;  // method and params
  } cases[] = {
      {{"run", "r1", "extra"}, Json{{"method", "run_context"}, {"params", {{"run_id", "r1"}}}}},
      {{"run", "output", "impl", "--run", "r1"},
       Json{{"method", "flow_node_output"}, {"params", {{"node_id", "impl"}, {"run_id", "r1"}}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto sock = tmp / std::to_string(n++);
    Json got;
    {
      ScriptedRuntime rt(sock, [&](Peer& p) {
        shake(p);
        const Json req = p.read_request();
        got = Json{{"method", req["method"]}, {"params", req["params"]}};
        p.send(protocol::Frame::err(req["id"], "no_run", "No run r1.").to_line() + "\n");
      });
      auto conn = Conn::open_at(sock);
      ASSERT_TRUE(conn) << conn.error().fmt();
      const Out out = run_on(*conn, c.words);
      EXPECT_EQ(out ? *out : out.error().fmt(), "No run r1.");
    }
    EXPECT_EQ(got, c.sent) << ::testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace vesk_words_test
}  // namespace talvo::cli
