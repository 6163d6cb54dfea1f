// The agentflow and council commands of the `vesk` program against a real runtime over a real
// repository, the fake ACP agent working as a run's node and as a council's member: what a node
// agent reads about its run, what a shell prints when it saves definitions and decides a gate, and
// a council run from a terminal that waits for its result.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/system/proc.h"
#include "cli/council_ops.h"
#include "cli/flow_ops.h"
#include "cli/run.h"
#include "e2e/repo_runtime.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "support/base/temp_dir.h"
#include "support/runtime_process.h"

namespace talvo::cli {
namespace vesk_flow_test {
namespace {

namespace stdfs = std::filesystem;
using e2e::kTurn;

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// An agent that meets every prompt with `actions`.
std::string answering(const Json& actions) {
  Json on = Json::parse(R"({
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {}}}],
    "session/new": [{"result": {"sessionId": "s-1"}}]})");
  on["session/prompt"] = actions;
  return Json{{"on", on}}.dump();
}

const Json kEndTurn = Json::parse(R"({"result": {"stopReason": "end_turn"}})");

// "Ship it": the agent node impl in a worktree of the run's own, then the approval gate g.
Json ship_def() {
  return Json{{"id", "f1"},
              {"name", "Ship it"},
              {"rev", 0},
              {"workdir", {{"mode", "worktree"}, {"project", "p1"}}},
              {"nodes", Json::array({Json{{"id", "impl"},
                                          {"kind", "agent"},
                                          {"backend", "fake"},
                                          {"prompt", "Do the work."},
                                          {"outcomes", Json::array()}},
                                     Json{{"id", "g"}, {"kind", "approval"}}})},
              {"edges", Json::array({Json{{"from", "impl"}, {"to", "g"}, {"on", "completed"}}})}};
}

// A runtime on the repository "repo" (project p1) with the fake agent as backend "fake" (writes
// impl.txt and answers "done") and as "fmember" (answers "Looks right."), and the council
// "Code review" of one fmember member.
class VeskFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(s_.tmp / "node");
    stdfs::create_directories(s_.tmp / "member");
    node_ = std::make_unique<testing::FakeAgent>(
        s_.tmp / "node", answering(Json::array({Json{{"write_file", "impl.txt"}, {"text", "implemented\n"}},
                                                e2e::fake_agent_says("done"), kEndTurn})));
    member_ = std::make_unique<testing::FakeAgent>(
        s_.tmp / "member", answering(Json::array({e2e::fake_agent_says("Looks right."), kEndTurn})));
    ASSERT_NO_FATAL_FAILURE(
        s_.start({e2e::fake_backend(*node_, "fake"), e2e::fake_backend(*member_, "fmember")}));
    s_.ok("council_create", {{"name", "Code review"}, {"members", Json::array({{{"backend", "fmember"}}})}});
  }
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  // Runs the program with `words` from `cwd`, with the given variables and no other VESK_ one.
  Ran vesk(const Args& words, const std::vector<std::pair<std::string, std::string>>& env = {},
           const stdfs::path& cwd = stdfs::temp_directory_path()) {
    proc::Command cmd;
    cmd.program = testing::talvo_cli_program();
    cmd.args = words;
    cmd.cwd = cwd;
    for (const char* name : {"VESK_AGENT_ID", "VESK_WORKTREE", "VESK_RUN"}) cmd.unset_env(name);
    cmd.set_env("VESK_SOCK", (s_.home / "runtime.sock").string());
    for (const auto& [k, v] : env) cmd.set_env(k, v);
    auto r = proc::run(cmd, {.timeout = kTurn});
    if (!r) return {-1, "", r.error().fmt()};
    return {r->code.value_or(-1), r->out, r->err};
  }
  std::string ok(const Args& words, const std::vector<std::pair<std::string, std::string>>& env = {},
                 const stdfs::path& cwd = stdfs::temp_directory_path()) {
    const Ran r = vesk(words, env, cwd);
    EXPECT_EQ(r.code, 0) << ::testing::PrintToString(words) << ": " << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  std::string refused(const Args& words) {
    const Ran r = vesk(words);
    EXPECT_EQ(r.code, 1) << ::testing::PrintToString(words) << ": " << r.out;
    EXPECT_EQ(r.out, "");
    return r.err;
  }

  e2e::RepoRuntime s_;
  std::unique_ptr<testing::FakeAgent> node_, member_;
};

TEST_F(VeskFlow, DefinitionsAreSavedFromFilesRevisionByRevision) {
  const stdfs::path def = s_.tmp / "d.json";
  testing::write_file(def, ship_def().dump());
  EXPECT_EQ(ok({"flow", "put", "f1", "--file", def.string()}), "saved \u00b7 f1 \u00b7 rev 1\n");
  const std::string stale = refused({"flow", "put", "f1", "--file", def.string()});
  EXPECT_NE(stale.find("rev"), std::string::npos) << stale;
  const stdfs::path again = s_.tmp / "d2.json";
  testing::write_file(again, ok({"flow", "get", "f1"}));
  EXPECT_EQ(ok({"flow", "put", "f1", "--file", again.string()}), "saved \u00b7 f1 \u00b7 rev 2\n");
  EXPECT_EQ(ok({"flow", "list"}), "flow  f1  Ship it  rev 2\n");
  // The definition is read before anything is sent; what is no object is refused.
  testing::write_file(s_.tmp / "list.json", "[1]");
  EXPECT_EQ(refused({"flow", "put", "f1", "--file", (s_.tmp / "list.json").string()}),
            "the Agentflow definition must be a JSON object\n");
  EXPECT_EQ(
      refused({"flow", "put", "f1", "--file", (s_.tmp / "none.json").string()}),
      "failed to read " + (s_.tmp / "none.json").string() + ": No such file or directory (os error 2)\n");
}

TEST_F(VeskFlow, ANodeAgentReadsItsRunAndAShellDecidesTheGate) {
  s_.ok("flow_put", {{"def", ship_def()}});
  const std::string run_id = s_.ok("flow_run", {{"id", "f1"}}).value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  ASSERT_EQ(s_.bus_events("node.completed", 1, kTurn).size(), 1u);
  const Json run = s_.ok("flow_run_state", {{"run_id", run_id}});
  const std::string folder = run["workdir"].get<std::string>();
  const std::string agent_id = run["executions"][0].value("agent_id", "");
  ASSERT_FALSE(agent_id.empty());
  const std::vector<std::pair<std::string, std::string>> as_node = {{"VESK_WORKTREE", folder},
                                                                    {"VESK_AGENT_ID", agent_id}};

  const std::string ledger = ok({"run"}, as_node, folder);
  EXPECT_TRUE(ledger.starts_with("run " + run_id + "  \u00b7  agentflow \"Ship it\"  \u00b7  running\ndir " +
                                 folder + "\n"))
      << ledger;
  EXPECT_NE(ledger.find("\n\nsteps:\n  done  impl"), std::string::npos) << ledger;
  EXPECT_NE(ledger.find("    | done\n"), std::string::npos) << ledger;

  const std::string output = ok({"run", "output", "impl"}, as_node, folder);
  EXPECT_TRUE(output.starts_with("run " + run_id +
                                 "  \u00b7  node impl  \u00b7  round 1  \u00b7  done\ncheckpoint: "))
      << output;
  EXPECT_NE(output.find("\ndiff:\n"), std::string::npos) << output;
  EXPECT_NE(output.find("impl.txt"), std::string::npos) << output;
  EXPECT_TRUE(output.ends_with("\n\ndone\n")) << output;

  const std::string state = ok({"flow", "state", run_id}, as_node, folder);
  EXPECT_TRUE(state.starts_with("run " + run_id + "  \u00b7  agentflow \"Ship it\" (f1)  \u00b7  running\n"))
      << state;

  // The shell decides the gate; the node's own agent may not.
  const Ran guarded = vesk({"flow", "approve", run_id, "g"}, as_node, folder);
  EXPECT_EQ(guarded.code, 1) << guarded.out;
  EXPECT_EQ(ok({"flow", "approve", run_id, "g", "--reject"}), "rejected \u00b7 " + run_id + " \u00b7 g\n");
  EXPECT_EQ(refused({"run", "output", "nope", "--run", run_id}),
            "Node nope has not executed in run " + run_id + ".\n");
  EXPECT_EQ(refused({"run", "output", "impl"}), std::string(kNoRunId) + "\n");
}

TEST_F(VeskFlow, ACouncilRunFromATerminalWaitsForItsResult) {
  EXPECT_EQ(
      ok({"council", "list"}),
      "@council:code-review \u00b7 Code review \u00b7 1 members \u00b7 1 vendors\n  1. Quick \u00b7 fmember\n"
      "Instruction:\n(empty)\n");
  const std::string result = ok({"council", "run", "code-review", "--prompt", "p"}, {}, s_.tmp / "repo");
  EXPECT_TRUE(result.starts_with("run_id=")) << result;
  EXPECT_NE(result.find(" \u00b7 done \u00b7 1/1 replied"), std::string::npos) << result;
  EXPECT_NE(result.find("Looks right."), std::string::npos) << result;
  EXPECT_EQ(refused({"council", "run", "code-review", "--prompt", "p"}),
            "no worktree: pass --worktree, or run this inside a Vesk agent\n");
  EXPECT_EQ(refused({"council", "read", "c1", "0"}), "member numbers start at 1\n");
  EXPECT_EQ(refused({"council", "foo"}), std::string(kCouncilUsage) + "\n");
}

}  // namespace
}  // namespace vesk_flow_test
}  // namespace talvo::cli
