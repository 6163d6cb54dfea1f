// Agentflow agent nodes through the socket of a real runtime, with the fake ACP agent as a
// user-defined backend in a real repository, the run in a worktree of its own: impl writes a file,
// review sends it back once ("redo", the back edge's one traversal) and then passes it ("ok"), and
// ship ends the run; every node closes with a checkpoint commit and its outcome events gain the
// reply and checkpoint. A review that never reports is reminded twice and fails the run. After a
// restart, a running node whose agent comes back idle is settled and its run's notify agent hears
// how the run ended; one whose agent is gone, or cannot come back, fails saying which.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "e2e/repo_runtime.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "git/git.h"
#include "store/registry.h"
#include "support/records.h"
#include "wire/protocol.h"

namespace talvo::e2e {
namespace {

// A streamed reply line of the agent.
Json say(const std::string& text) {
  Json update = Json::parse(R"({"sessionUpdate": "agent_message_chunk", "content": {"type": "text"}})");
  update["content"]["text"] = text;
  return Json{{"notify", "session/update"}, {"params", Json{{"sessionId", "s-1"}, {"update", update}}}};
}

// The agent reporting `topic` over the runtime socket.
Json emit(const std::string& topic) {
  return Json{{"emit", topic}, {"v", protocol::PROTOCOL}, {"data", Json{{"text", "verdict " + topic}}}};
}

// What each node's agent does with a prompt: impl writes a file, review reports `review_turns`
// one turn after the other, ship only answers.
std::string scenario(const Json& review_turns) {
  Json cases = Json::object();
  cases["impl"] = Json::array({Json{{"write_file", "impl.txt"}, {"text", "implemented\n"}}, say("done")});
  cases["review"] = Json::array({Json{{"turns", review_turns}}, say("reviewed")});
  cases["ship"] = Json::array({say("shipped")});
  Json on = Json::parse(R"({
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {}}}],
    "session/new": [{"result": {"sessionId": "s-1"}}]})");
  on["session/prompt"] = Json::array({Json{{"by_env", "VESK_FLOW_NODE"}, {"cases", cases}},
                                      Json::parse(R"({"result": {"stopReason": "end_turn"}})")});
  return Json{{"on", on}}.dump();
}

Json ship_def() {
  auto agent = [](const std::string& id, std::vector<std::string> outcomes = {}) {
    return Json{{"id", id},
                {"kind", "agent"},
                {"backend", "fake"},
                {"prompt", "Do the " + id + " part."},
                {"outcomes", outcomes}};
  };
  return Json{
      {"id", "ship"},
      {"name", "Ship it"},
      {"rev", 0},
      {"workdir", {{"mode", "worktree"}, {"project", "p1"}}},
      {"nodes", Json::array({agent("impl"), agent("review", {"ok", "redo"}), agent("ship")})},
      {"edges",
       Json::array({{{"from", "impl"}, {"to", "review"}, {"on", "completed"}},
                    {{"from", "review"}, {"to", "ship"}, {"on", "outcome:ok"}},
                    {{"from", "review"}, {"to", "impl"}, {"on", "outcome:redo"}, {"max_traversals", 1}}})}};
}

class FlowAgentsE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (s_.c) s_.quit();
  }
  std::string start_ship(const Json& review_turns) {
    fake_ = std::make_unique<testing::FakeAgent>(s_.tmp.path(), scenario(review_turns));
    s_.start({fake_backend(*fake_, "fake")});
    s_.ok("flow_put", {{"def", ship_def()}});
    const Json started = s_.ok("flow_run", {{"id", "ship"}});
    return started.value("run_id", "");
  }
  // The topics of the run's node events in the journal, with the node for each.
  std::vector<std::string> node_topics(const std::string& run_id) {
    std::vector<std::string> out;
    for (const auto& entry : flow_journal(run_id)) {
      if (entry.value("kind", "") != "event") continue;
      const Json& e = entry["event"];
      if (e["topic"].get<std::string>().starts_with("node."))
        out.push_back(e["subject"].value("node_id", "") + " " + e["topic"].get<std::string>());
    }
    return out;
  }
  std::vector<Json> flow_journal(const std::string& run_id) {
    std::vector<Json> out;
    const auto text = fs::read_file(s_.tmp / "data/flows/runs" / run_id / "journal.jsonl");
    if (!text) return out;
    std::size_t at = 0;
    while (at < text->size()) {
      const auto nl = text->find('\n', at);
      const Json j = Json::parse(text->substr(at, nl - at), nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return out;
  }

  RepoRuntime s_;
  std::unique_ptr<testing::FakeAgent> fake_;
};

TEST_F(FlowAgentsE2E, ImplReviewShipWithOneRedoEndsWithCheckpointsAndEnrichedOutcomes) {
  const std::string run_id =
      start_ship(Json::array({Json::array({emit("redo")}), Json::array({emit("ok")})}));
  ASSERT_FALSE(run_id.empty());
  ASSERT_EQ(s_.bus_events("run.done", 1, kTurn).size(), 1u) << s_.bus_events("run.failed", 1, 1s).size();

  EXPECT_EQ(node_topics(run_id),
            (std::vector<std::string>{"impl node.started", "impl node.completed", "review node.started",
                                      "review node.completed", "impl node.started", "impl node.completed",
                                      "review node.started", "review node.completed", "ship node.started",
                                      "ship node.completed"}));
  const Json state = s_.ok("flow_run_state", {{"run_id", run_id}});
  const stdfs::path folder = state["workdir"].get<std::string>();
  const auto log = git::git(folder, {"log", "--format=%s"});
  ASSERT_TRUE(log) << log.error().fmt();
  EXPECT_NE(log->find("[vesk] checkpoint after impl"), std::string::npos) << *log;

  bool checkpoint_line = false;
  std::vector<Json> verdicts;
  for (const auto& entry : flow_journal(run_id)) {
    if (entry.value("kind", "") == "checkpoint" && entry.value("node", "") == "impl") checkpoint_line = true;
    if (entry.value("kind", "") == "event" && entry["event"]["topic"] == "ok")
      verdicts.push_back(entry["event"]);
  }
  EXPECT_TRUE(checkpoint_line);
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0]["data"]["reply_summary"], "reviewed");
  EXPECT_TRUE(verdicts[0]["data"]["checkpoint"].is_string()) << verdicts[0];
  const auto bus_file = fs::read_file(s_.tmp / "data/flows/events.jsonl");
  ASSERT_TRUE(bus_file);
  const auto stored = bus_file->find(verdicts[0]["id"].get<std::string>());
  ASSERT_NE(stored, std::string::npos);
  const std::string line = bus_file->substr(stored, bus_file->find('\n', stored) - stored);
  EXPECT_NE(line.find("\"reply_summary\":\"reviewed\""), std::string::npos) << line;

  const Json output = s_.ok("flow_node_output", {{"run_id", run_id}, {"node_id", "impl"}});
  EXPECT_EQ(output["text"], "done") << output;
  EXPECT_EQ(output["round"], 2);
  ASSERT_TRUE(output["diff_stat"].is_string()) << output;
  EXPECT_NE(output["diff_stat"].get<std::string>().find("impl.txt"), std::string::npos);
  EXPECT_EQ(s_.refused("flow_node_output", {{"run_id", run_id}, {"node_id", "impl"}, {"round", 3}}),
            "error: Invalid round 3; node \"impl\" has 2 round(s).");

  const Json ledger = s_.ok("run_context", {{"worktree", folder.string()}});
  EXPECT_EQ(ledger["run_id"], run_id);
  std::vector<std::string> steps;
  for (const auto& step : ledger["steps"]) steps.push_back(step["node"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"impl", "review", "ship"}));
}

TEST_F(FlowAgentsE2E, AReviewThatNeverReportsIsRemindedTwiceAndFailsTheRun) {
  const std::string run_id = start_ship(Json::array({Json::array()}));
  ASSERT_EQ(s_.bus_events("run.failed", 1, kTurn).size(), 1u);
  EXPECT_EQ(node_topics(run_id),
            (std::vector<std::string>{"impl node.started", "impl node.completed", "review node.started",
                                      "review node.nudged", "review node.nudged", "review node.failed"}));
  const Json state = s_.ok("flow_run_state", {{"run_id", run_id}});
  EXPECT_EQ(state["status"], "failed");
}

// Rerunning impl after the run ended: the run reopens (announced as a rerun), what came after impl is
// set aside, and impl's new round starts from its folder as it was before impl first ran, so the
// round's checkpoint is the only one of impl left in the branch.
TEST_F(FlowAgentsE2E, RerunningImplReopensTheRunFromImplsFirstBase) {
  const std::string run_id =
      start_ship(Json::array({Json::array({emit("redo")}), Json::array({emit("ok")})}));
  ASSERT_EQ(s_.bus_events("run.done", 1, kTurn).size(), 1u);
  const stdfs::path folder = s_.ok("flow_run_state", {{"run_id", run_id}})["workdir"].get<std::string>();

  EXPECT_EQ(s_.ok("flow_rerun", {{"run_id", run_id}, {"node_id", "impl"}, {"reuse_worktree", true}}),
            (Json{{"ok", true}, {"run_id", run_id}}));
  const Json state = s_.ok("flow_run_state", {{"run_id", run_id}});
  EXPECT_EQ(state["status"], "running");
  for (const auto& e : state["executions"]) {
    if (e["node"] == "ship") {
      EXPECT_EQ(e["status"], "superseded");
    }
  }
  const auto started = s_.bus_events("run.started", 2, kTurn);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1]["data"]["rerun"], true);

  const auto impl_rounds_done = [&] {
    return std::ranges::count(node_topics(run_id), std::string("impl node.completed")) == 3;
  };
  ASSERT_TRUE(testing::eventually(impl_rounds_done, kTurn));
  const auto log = git::git(folder, {"log", "--format=%s"});
  ASSERT_TRUE(log) << log.error().fmt();
  std::size_t impl_checkpoints = 0;
  for (std::size_t at = log->find("checkpoint after impl"); at != std::string::npos;
       at = log->find("checkpoint after impl", at + 1))
    ++impl_checkpoints;
  EXPECT_EQ(impl_checkpoints, 1u) << *log;
}

// Agents that come back on their saved session and answer every prompt at once.
constexpr const char* kResumable = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/load": [{"result": {}}],
    "session/prompt": [{"result": {"stopReason": "end_turn"}}]}})";

// A node whose turn the stop cut short fails (its work never happened) and the node after it on
// the success edge never starts; a stuck node whose agent cannot come back fails with the reason.
TEST(FlowAgentsRestart, ANodeCutShortByTheStopFailsAndItsNotifyAgentHearsTheEnd) {
  struct Case {
    std::string what;
    bool agent_kept;
    std::string backend;      // the node agent's
    std::string exec_status;  // the node's, as the runtime left it
    std::string reason;       // in the run's state
  };
  const Case cases[] = {
      {"the node's agent comes back idle", true, "fake", "running",
       "Interrupted: the runtime stopped during this node's turn. Rerun the node to try again."},
      {"the node's agent is gone", false, "fake", "running", "The node's agent is gone."},
      {"the stuck node's agent cannot resume", true, "broken", "stuck",
       "Couldn't resume the node's agent: "}};
  for (const auto& c : cases) {
    RepoRuntime s;
    testing::FakeAgent fake(s.tmp.path(), kResumable);
    backend::CustomBackend broken = fake_backend(fake, "broken");
    broken.command = (s.tmp / "no-such-program").string();
    ASSERT_NO_FATAL_FAILURE(s.start({fake_backend(fake, "fake"), broken}));
    const stdfs::path folder = s.tmp / "fixed";
    stdfs::create_directories(folder);
    Json def = Json::parse(R"({"id": "solo", "name": "Solo", "rev": 0,
                        "nodes": [{"id": "impl", "kind": "approval"}, {"id": "ship", "kind": "approval"}],
                        "edges": [{"from": "impl", "to": "ship", "on": "approved"}]})");
    def["workdir"] = Json{{"mode", "fixed"}, {"path", folder.string()}};
    s.ok("flow_put", {{"def", def}});
    const std::string run_id = s.ok("flow_run", {{"id", "solo"}}).value("run_id", "");
    s.quit();

    // As the runtime left it when it went down while the node's agent worked: the node runs with
    // its agent, and a planner waits for the run.
    registry::AgentRec node = sleeping_agent(c.backend, "s-1");
    node.flow = protocol::FlowTag{"solo", run_id, "impl", "root"};
    const registry::AgentRec planner = sleeping_agent("fake", "s-2");
    const stdfs::path state_file = s.tmp / "data/flows/runs" / run_id / "state.json";
    Json state = Json::parse(*fs::read_file(state_file));
    state["def"]["nodes"][0]["kind"] = "agent";
    state["def"]["nodes"][0]["backend"] = "fake";
    state["def"]["edges"][0]["on"] = "completed";
    state["executions"][0]["status"] = c.exec_status;
    state["executions"][0]["agent_id"] = node.id;
    state["notify_agent"] = planner.id;
    ASSERT_TRUE(fs::write_atomic(state_file, state.dump()));
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(s.tmp / "repo", "w-main", "repo"));
    reg.agents = {planner};
    if (c.agent_kept) reg.agents.push_back(node);
    ASSERT_TRUE(reg.save(s.tmp / "data/registry.json"));
    ASSERT_NO_FATAL_FAILURE(s.restart());

    const auto status = [&] { return s.ok("flow_run_state", {{"run_id", run_id}}).value("status", ""); };
    EXPECT_TRUE(testing::eventually([&] { return status() != "running"; }, kTurn)) << c.what;
    EXPECT_EQ(status(), "failed") << c.what;
    const Json after = s.ok("flow_run_state", {{"run_id", run_id}});
    EXPECT_NE(after.dump().find(c.reason), std::string::npos) << c.what << ": " << after.dump();
    for (const auto& e : after["executions"]) EXPECT_NE(e["node"], "ship") << c.what << ": " << after.dump();
    const auto told = [&] {
      for (const auto& line : fake.received()) {
        if (line.find("[Task Plan Flow Settled] Run " + run_id) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(testing::eventually(told, kTurn)) << c.what;
    s.quit();
  }
}

}  // namespace
}  // namespace talvo::e2e
