// The run, flow and council words of `vesk` through the dispatcher on a scripted socket: argument
// errors end the command after the handshake with nothing else sent, and the words reach the
// command they name (`run output` is never a run called "output").
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/conn.h"
#include "cli/converse.h"
#include "cli/council_ops.h"
#include "cli/events.h"
#include "cli/flow_ops.h"
#include "cli/run.h"
#include "cli/task_ops.h"
#include "support/base/temp_dir.h"
#include "support/scripted_runtime.h"

namespace talvo::cli {
namespace vesk_words_test {
namespace {

using namespace scripted;
using testing::ScopedEnv;
using testing::TempDir;

// Each row checks two things on its own connection: the text the command fails with, and that
// nothing was read by the peer after the handshake. A word the command does not take gives two
// lines, the complaint and then the usage text, as for `run output impl extra`. A missing word, as
// in `flow cancel`, gives the usage text alone.
TEST(VeskFlowWords, ArgumentErrorsSendNothingButTheHandshake) {
  const std::string council_usage(kCouncilUsage);
  const std::string output_usage(kRunOutputUsage);
  // The rows also pin the limits of each value. A round of 0 is refused because it must be
  // positive, a run id of one space counts as missing, and a member of `0` gets a different
  // message from `x`, which is no number at all. The unreadable `--file` row shows that the file
  // is read before any request goes out.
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
      {{"flow", "rerun", "r", "n", "--x"}, "unexpected argument: --x\n" + std::string(kFlowRerunUsage)},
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
    // Starts as a text, not null, so a script that never reaches its second read fails the is_null
    // check below instead of passing it by accident.
    Json after = "unset";
    {
      // The script expects the handshake and then tries to read one request more. `conn` is
      // declared after `rt`, so it is destroyed first; the pending read then ends with the
      // connection, and null is the result the test expects from it. `after` is checked only once
      // this block has closed.
      ScriptedRuntime rt(sock, [&](Peer& p) {
        shake(p);
        after = p.read_request();
      });
      auto conn = Conn::open_at(sock);
      ASSERT_TRUE(conn) << conn.error().fmt();
      const Out out = run_on(*conn, c.words);
      // The "printed: " prefix keeps a command that succeeded from matching, even if its output
      // were the very usage text that the row expects as an error.
      EXPECT_EQ(out ? "printed: " + *out : out.error().fmt(), c.error) << ::testing::PrintToString(c.words);
    }
    EXPECT_TRUE(after.is_null()) << ::testing::PrintToString(c.words) << " sent " << after.dump();
  }
}

// Every command refuses a word it does not take, a word too many or a flag it does not know,
// before it sends anything: "unexpected argument: <word>", its usage line, exit status 2.
TEST(VeskWords, EveryCommandRefusesAWordItDoesNotTake) {
  // `word` is the first word that cannot be placed, which need not be the last one. In `task
  // delete t1 t2 --force` it is `t2`, although a known flag follows, and in `read a1 --last 3 b2`
  // the 3 belongs to `--last`, so `b2` is refused. A misspelt flag is named itself, not the value
  // after it.
  const struct {
    Args words;
    std::string word;
    std::string usage;
  } cases[] = {
      {{"projects", "add", "/tmp/p"}, "add", "usage: vesk projects"},
      {{"backends", "--all"}, "--all", "usage: vesk backends"},
      {{"ls", "--long"}, "--long", "usage: vesk ls [agent...]"},
      {{"read", "a1", "--last", "3", "b2"}, "b2", std::string(converse::kReadUsage)},
      {{"wait", "a1", "--timout", "5"}, "--timout", std::string(converse::kWaitUsage)},
      {{"emit", "t", "extra"}, "extra", std::string(kEmitUsage)},
      {{"run", "r1", "r2"}, "r2", "usage: vesk run [<run>]"},
      {{"run", "output", "n", "--rund", "2"}, "--rund", std::string(kRunOutputUsage)},
      {{"event", "show", "e1", "e2"}, "e2", std::string(kEventShowUsage)},
      {{"worktree", "new", "a", "b"}, "b", "usage: vesk worktree new <label> [--branch <b>] [--project <p>]"},
      {{"task", "list", "mine"}, "mine", "usage: vesk task list [--project <p>] [--all] [--stage <s>]"},
      {{"task", "show", "t1", "t2"}, "t2", "usage: vesk task show [<task>]"},
      {{"task", "done", "t1", "--force"}, "--force", std::string(kTaskDoneUsage)},
      {{"task", "delete", "t1", "t2", "--force"}, "t2", "usage: vesk task delete <task> [--force]"},
      {{"task", "plan", "--file", "p.json", "now"},
       "now",
       "usage: vesk task plan [--revise] [--task <t>] [--file <path>]"},
      {{"flow", "list", "all"}, "all", "usage: vesk flow list"},
      {{"flow", "approve", "r", "n", "--yes"}, "--yes", std::string(kFlowApproveUsage)},
      {{"flow", "cancel", "r", "now"}, "now", std::string(kFlowCancelUsage)},
      {{"term", "ls", "t1"}, "t1", "usage: vesk term ls"},
      {{"term", "read", "t1", "--lines", "5"}, "--lines", "usage: vesk term read <tab> [--tail N]"},
      {{"setup", "wait", "now"}, "now", "usage: vesk setup wait [--timeout N]"},
      {{"spawn", "--backend", "b", "fix the tests"},
       "fix the tests",
       "usage: vesk spawn [--backend <b>] [--worktree <wt>] [--prompt <text>] [--notify] [--model <m>] "
       "[--effort <e>] [--mode <m>] [--skip-permissions]"},
  };
  TempDir tmp;
  ScopedEnv env;
  int n = 0;
  for (const auto& c : cases) {
    const auto sock = tmp / std::to_string(n++);
    // main_entry is given no connection, unlike run_on in the other tests, so the socket of this
    // case has to reach it through the environment, set before the call.
    env.set("VESK_SOCK", sock.string());
    Json after = "unset";
    int code = -1;
    std::string err;
    {
      ScriptedRuntime rt(sock, [&](Peer& p) {
        shake(p);
        after = p.read_request();
      });
      // main_entry writes to C streams, so both are real temporary files. What lands in `out` is
      // not compared; only the error stream is read back.
      std::FILE* out = std::tmpfile();
      std::FILE* err_file = std::tmpfile();
      code = main_entry(c.words, out, err_file);
      // The stream stands at its end after the writes. Without going back to the start the loop
      // would read nothing, and C also demands a repositioning between writing and reading the
      // same stream.
      std::rewind(err_file);
      char chunk[4096];
      // Appends just the bytes each read returned and stops at the first read of 0, so a text
      // longer than the 4096-byte chunk still arrives whole.
      for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, err_file)) > 0;) err.append(chunk, got);
      std::fclose(out);
      std::fclose(err_file);
    }
    EXPECT_EQ(code, 2) << ::testing::PrintToString(c.words);
    // The whole stream is compared, so a second complaint, a missing final newline or stray output
    // on the error stream fails the case as well.
    EXPECT_EQ(err, "unexpected argument: " + c.word + "\n" + c.usage + "\n")
        << ::testing::PrintToString(c.words);
    EXPECT_TRUE(after.is_null()) << ::testing::PrintToString(c.words) << " sent " << after.dump();
  }
}

// `run output <node>` asks for the node's output, `run output` alone never names a run.
TEST(VeskFlowWords, RunAndRunOutputSendTheirRequests) {
  ScopedEnv env;
  // The params are compared whole below, so a run, worktree or agent id inherited from the
  // surrounding shell must not be able to find its way into them.
  for (const char* name : {"VESK_RUN", "VESK_WORKTREE", "VESK_AGENT_ID"}) env.unset(name);
  TempDir tmp;
  const struct {
    Args words;
    Json sent;  // method and params
  } cases[] = {
      {{"run", "r1"}, Json{{"method", "run_context"}, {"params", {{"run_id", "r1"}}}}},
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
        // Keeps only the method and params, since the request id is the client's own choice and is
        // needed just for the reply.
        got = Json{{"method", req["method"]}, {"params", req["params"]}};
        // An error reply is enough to end the command, so the script needs no valid result for
        // either method. It must carry the id of the request it answers.
        p.send(protocol::Frame::err(req["id"], "no_run", "No run r1.").to_line() + "\n");
      });
      auto conn = Conn::open_at(sock);
      ASSERT_TRUE(conn) << conn.error().fmt();
      const Out out = run_on(*conn, c.words);
      // Both commands show the message of the error reply alone; its code, `no_run`, is not part
      // of the text.
      EXPECT_EQ(out ? *out : out.error().fmt(), "No run r1.");
    }
    EXPECT_EQ(got, c.sent) << ::testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace vesk_words_test
}  // namespace talvo::cli
