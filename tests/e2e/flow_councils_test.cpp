// Council nodes of agentflows through the socket of a real runtime, the fake ACP agent answering as
// the council's member: the node ends with the council's formatted result as its text and keeps it
// as a history round, a council whose members all fail fails the node, and cancelling the run
// stops the council run.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "fixtures/fake-acp-agent/fake_agent.h"

namespace talvo::e2e {
namespace {

// An agent that meets every prompt with `prompt_actions`.
std::string node_member_scenario(const Json& prompt_actions) {
  Json on = Json::parse(R"({
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {}}}],
    "session/new": [{"result": {"sessionId": "s-1"}}]})");
  on["session/prompt"] = prompt_actions;
  return Json{{"on", on}}.dump();
}

Json council_node(const std::string& id) {
  return Json{{"id", id}, {"kind", "council"}, {"council", "review"}, {"prompt", "Judge the work."}};
}
// A definition `id` of `nodes` in a line, in a worktree of its own.
Json line_def(const std::string& id, const Json& nodes) {
  Json edges = Json::array();
  for (std::size_t i = 1; i < nodes.size(); ++i)
    edges.push_back({{"from", nodes[i - 1]["id"]}, {"to", nodes[i]["id"]}, {"on", "completed"}});
  return Json{{"id", id},       {"name", "Line"},
              {"rev", 0},       {"workdir", {{"mode", "worktree"}, {"project", "p1"}}},
              {"nodes", nodes}, {"edges", edges}};
}

class FlowCouncilsE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (s_.c) s_.quit();
  }
  // A runtime whose council "review" has one member answering with `member_actions`.
  void start(const Json& member_actions) {
    stdfs::create_directories(s_.tmp / "fm");
    member_ = std::make_unique<testing::FakeAgent>(s_.tmp / "fm", node_member_scenario(member_actions));
    ASSERT_NO_FATAL_FAILURE(s_.start({fake_backend(*member_, "fmember")}));
    s_.ok("council_create", {{"name", "Review"}, {"members", Json::array({{{"backend", "fmember"}}})}});
  }
  std::string run(const Json& nodes, const std::string& id = "line") {
    s_.ok("flow_put", {{"def", line_def(id, nodes)}});
    return s_.ok("flow_run", {{"id", id}}).value("run_id", "");
  }
  Json state(const std::string& run_id) { return s_.ok("flow_run_state", {{"run_id", run_id}}); }
  Json execution(const std::string& run_id, const std::string& node) {
    const Json run_state = state(run_id);
    for (const Json& e : run_state["executions"]) {
      if (e.value("node", "") == node) return e;
    }
    return Json();
  }
  // The node's council run once it is running with its member's agent; null when it never is.
  Json council_running(const std::string& run_id, const std::string& node) {
    Json found;
    testing::eventually(
        [&] {
          const Json e = execution(run_id, node);
          // The execution is queued, with no council run yet, while the council's snapshot is taken.
          if (!e.is_object() || !e.contains("council_run_id") || !e["council_run_id"].is_string())
            return false;
          found = s_.ok("council_status", {{"run_id", e["council_run_id"]}})["run"];
          return found["members"][0]["state"] == "running";
        },
        kTurn);
    return found;
  }
  Json council_ended(const std::string& council_run_id) {
    Json run;
    testing::eventually(
        [&] {
          run = s_.ok("council_status", {{"run_id", council_run_id}})["run"];
          return run["status"] != "running";
        },
        kTurn);
    return run;
  }

  RepoRuntime s_;
  std::unique_ptr<testing::FakeAgent> member_;
};

TEST_F(FlowCouncilsE2E, ACouncilNodeEndsWithTheCouncilsResult) {
  ASSERT_NO_FATAL_FAILURE(start(Json::array(
      {fake_agent_says("Looks right."), Json::parse(R"({"result": {"stopReason": "end_turn"}})")})));
  const std::string run_id = run(Json::array({council_node("review")}));
  ASSERT_TRUE(testing::eventually([&] { return state(run_id).value("status", "") != "running"; }, kTurn));
  ASSERT_EQ(state(run_id)["status"], "done") << state(run_id).dump();
  const Json e = execution(run_id, "review");
  const std::string text = e.value("last_text", "");
  EXPECT_TRUE(text.starts_with("run_id=c")) << text;
  EXPECT_NE(text.find(" \u00b7 done \u00b7 1/1 replied"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\nLooks right."), std::string::npos) << text;
  const Json council = s_.ok("council_result", {{"run_id", e["council_run_id"]}})["run"];
  EXPECT_TRUE(council["caller_agent_id"].is_null());
  EXPECT_EQ(council["instruction"], "Judge the work.");
  EXPECT_EQ(council["prompt"], "Work on the current working tree.");
  const auto round =
      fs::read_file(s_.tmp / "data/flows/runs" / run_id / "transcripts/history/root/review/round-0001.json");
  ASSERT_TRUE(round);
  EXPECT_NE(round->find("Council round 1"), std::string::npos);
  EXPECT_NE(round->find("Looks right."), std::string::npos);
}

TEST_F(FlowCouncilsE2E, ACouncilWhoseMembersAllFailFailsTheNode) {
  ASSERT_NO_FATAL_FAILURE(
      start(Json::array({Json::parse(R"({"error": {"code": -32000, "message": "nope"}})")})));
  const std::string run_id = run(Json::array({council_node("review")}));
  ASSERT_TRUE(testing::eventually([&] { return state(run_id).value("status", "") != "running"; }, kTurn));
  EXPECT_EQ(state(run_id)["status"], "failed");
  const Json e = execution(run_id, "review");
  EXPECT_EQ(e["status"], "failed");
  const Json council = s_.ok("council_status", {{"run_id", e["council_run_id"]}})["run"];
  EXPECT_EQ(council["status"], "failed");
  EXPECT_EQ(council["members"][0]["state"], "failed");
}

// Cancelling the run stops the council run: its member ends stopped and the council run's reason
// is "canceled".
TEST_F(FlowCouncilsE2E, CancellingTheRunStopsItsCouncilRun) {
  ASSERT_NO_FATAL_FAILURE(start(Json::array()));  // the member never answers
  const std::string run_id = run(Json::array({council_node("review")}));
  const Json running = council_running(run_id, "review");
  ASSERT_EQ(running["members"][0]["state"], "running") << running.dump();
  s_.ok("flow_cancel_run", {{"run_id", run_id}});
  const Json ended = council_ended(running["run_id"]);
  EXPECT_EQ(ended["status"], "failed");
  EXPECT_EQ(ended["reason"], "canceled");
  EXPECT_EQ(ended["members"][0]["state"], "stopped");
  EXPECT_EQ(execution(run_id, "review")["status"], "canceled");
}

}  // namespace
}  // namespace talvo::e2e
