// Agentflow agent nodes through the socket of a real runtime, with the fake ACP agent as a
// user-defined backend in a real repository, the run in a worktree of its own: impl writes a file,
// review sends it back once ("redo", the back edge's one traversal) and then passes it ("ok"), and
// ship ends the run; every node closes with a checkpoint commit and its outcome events gain the
// reply and checkpoint. A review that never reports is reminded twice and fails the run. After a
// restart, a running node whose agent comes back idle is settled and its run's notify agent hears
// how the run ended; one whose agent is gone, or cannot come back, fails saying which. A runtime
// killed between two saves of a start or of an approval brings the run forward when it starts
// again, and the run ends as it would have. A long reply is bounded in events and whole in the
// node's output and for the nodes after it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "git/git.h"
#include "store/registry/registry.h"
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

// The fake agent's scenario when each node's agent does with a prompt what `cases` gives for it.
std::string scenario_of(const Json& cases) {
  Json on = Json::parse(R"({
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {}}}],
    "session/new": [{"result": {"sessionId": "s-1"}}]})");
  on["session/prompt"] = Json::array({Json{{"by_env", "VESK_FLOW_NODE"}, {"cases", cases}},
                                      Json::parse(R"({"result": {"stopReason": "end_turn"}})")});
  return Json{{"on", on}}.dump();
}

// What each node's agent does with a prompt: impl writes a file, review reports `review_turns`
// one turn after the other, ship only answers.
std::string scenario(const Json& review_turns) {
  Json cases = Json::object();
  cases["impl"] = Json::array({Json{{"write_file", "impl.txt"}, {"text", "implemented\n"}}, say("done")});
  cases["review"] = Json::array({Json{{"turns", review_turns}}, say("reviewed")});
  cases["ship"] = Json::array({say("shipped")});
  return scenario_of(cases);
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

// A node's reply of several hundred KiB: the events about it (its end, the gate after it) carry
// its start and the sentence that says where the rest is, in the journal, in the bus file and to
// clients; its output and the nodes after it (an agent node and a gate) get it whole, also when a
// restart routes its end again from the journal.
TEST_F(FlowAgentsE2E, ALongReplyIsBoundedInEventsAndWholeInItsOutputAndForTheNextNodes) {
  std::string reply = "Findings\n";
  for (int i = 0; reply.size() < 300 * 1024; ++i)
    reply += "caf\xC3\xA9 \xE2\x82\xAC " + std::to_string(i) + "\n";
  const std::string sentence = "\xE2\x80\xA6 (" + std::to_string(reply.size()) +
                               " bytes in all; the whole reply is in the node's output)";
  // The text an event carries of the reply: its start, of at most 64 KiB cut at a character, and
  // the sentence.
  const auto bounded = [&](const Json& text) {
    if (!text.is_string()) return false;
    const std::string& t = text.get_ref<const std::string&>();
    if (!t.ends_with(sentence)) return false;
    const std::size_t kept = t.size() - sentence.size();
    return kept <= 64 * 1024 && kept + 3 >= 64 * 1024 && reply.starts_with(t.substr(0, kept)) &&
           text::is_utf8(t);
  };

  Json cases = Json::object();
  cases["impl"] = Json::array({say(reply)});
  cases["review"] = Json::array({say("reviewed")});
  fake_ = std::make_unique<testing::FakeAgent>(s_.tmp.path(), scenario_of(cases));
  s_.start({fake_backend(*fake_, "fake")});
  const Json def = Json::parse(R"({"id": "long", "name": "Long", "rev": 0,
      "workdir": {"mode": "worktree", "project": "p1"},
      "nodes": [{"id": "impl", "kind": "agent", "backend": "fake", "prompt": "Look."},
                {"id": "review", "kind": "agent", "backend": "fake", "prompt": "Review."},
                {"id": "g", "kind": "approval"}],
      "edges": [{"from": "impl", "to": "review", "on": "completed"},
                {"from": "impl", "to": "g", "on": "completed"}]})");
  s_.ok("flow_put", {{"def", def}});
  const std::string run_id = s_.ok("flow_run", {{"id", "long"}}).value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  ASSERT_EQ(s_.bus_events("node.completed", 2, kTurn).size(), 2u);
  ASSERT_EQ(s_.bus_events("gate.pending", 1, kTurn).size(), 1u);

  const Json sent_end = s_.bus_events("node.completed", 1)[0];
  EXPECT_EQ(sent_end["subject"]["node_id"], "impl");
  EXPECT_TRUE(bounded(sent_end["data"]["text"])) << sent_end["data"]["text"].dump().substr(0, 200);
  EXPECT_TRUE(bounded(s_.bus_events("gate.pending", 1)[0]["data"]["text"]));
  const std::string end_id = sent_end["id"];
  const stdfs::path run_dir = s_.tmp / "data/flows/runs" / run_id;
  // Every line stays short, and the end and the gate's announcement hold the reply bounded.
  const auto lines_of = [](const stdfs::path& file) {
    std::vector<std::string> out;
    text::for_each_line(fs::read_file(file).value_or(""),
                        [&](std::string_view line) { out.emplace_back(line); });
    return out;
  };
  std::map<std::string, Json> texts;  // by topic
  for (const std::string& line : lines_of(run_dir / "journal.jsonl")) {
    EXPECT_LT(line.size(), 80u * 1024) << line.substr(0, 200);
    const Json entry = Json::parse(line);
    if (entry.value("kind", "") == "event" && entry["event"]["subject"].value("node_id", "") != "review")
      texts[entry["event"]["topic"]] = entry["event"]["data"].value("text", Json());
  }
  EXPECT_TRUE(bounded(texts["node.completed"]));
  EXPECT_TRUE(bounded(texts["gate.pending"]));
  bool stored = false;
  for (const std::string& line : lines_of(s_.tmp / "data/flows/events.jsonl")) {
    EXPECT_LT(line.size(), 80u * 1024) << line.substr(0, 200);
    const Json event = Json::parse(line);
    if (event["id"] == end_id) stored = bounded(event["data"]["text"]);
  }
  EXPECT_TRUE(stored);

  EXPECT_EQ(s_.ok("flow_node_output", {{"run_id", run_id}, {"node_id", "impl"}})["text"], reply);
  // What each next node was started by, in the run's state.
  const auto triggers = [&] {
    std::map<std::string, Json> out;
    const Json now = s_.ok("flow_run_state", {{"run_id", run_id}});
    for (const auto& e : now["executions"]) {
      if (e["node"] == "impl") {
        EXPECT_EQ(e["last_text"], reply);
      } else if (e["last_trigger"].is_object()) {
        out[e["node"]] =
            Json{{"id", e["last_trigger"]["id"]}, {"whole", e["last_trigger"]["data"]["text"] == reply}};
      }
    }
    return out;
  };
  const std::map<std::string, Json> routed{{"g", Json{{"id", end_id}, {"whole", true}}},
                                           {"review", Json{{"id", end_id}, {"whole", true}}}};
  EXPECT_EQ(triggers(), routed);

  // As a stop right after impl ended would leave the run: impl's end is routed again at the next
  // start, from the journal, with the reply whole.
  s_.quit();
  const stdfs::path state_file = run_dir / "state.json";
  Json state = Json::parse(*fs::read_file(state_file));
  Json kept = Json::array();
  for (const auto& e : state["executions"]) {
    if (e["node"] == "impl") kept.push_back(e);
  }
  state["executions"] = kept;
  testing::write_file(state_file, state.dump());
  ASSERT_NO_FATAL_FAILURE(s_.restart());
  EXPECT_TRUE(testing::eventually([&] { return triggers().size() == 2; }, kTurn));
  EXPECT_EQ(triggers(), routed);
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

// ---- a kill between two saves

// The identity of the file's inode: a save renames a new file over the old one.
std::uint64_t inode_of(const stdfs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Sees the next save of a file the runtime writes by renaming a new file onto it. Taken while no
// runtime runs (after a quit), when the runtime's saves are all done: the file then stays linked
// until that next save, so the new file cannot have its inode's number. Taken earlier, a save
// still to come frees that number, and the file system may give it to the new file.
struct NextSave {
  stdfs::path file;
  std::uint64_t before = 0;
  void take() { before = inode_of(file); }
  bool seen() const { return inode_of(file) != before; }
};

// Starts the runtime again with `armed` (`awaited` taken once it quit), waits until `ready` holds,
// sends the request and waits until the shim's kill ends the runtime; then starts it again as it
// always starts. The request
// is not answered before the kill, unless `may_answer`: with the kill after what it answers is on
// disk, the answer may have gone out first or not, as the connection's thread and the one saving
// go on side by side.
void kill_during(RepoRuntime& s, std::vector<std::string> armed, const std::function<bool()>& ready,
                 const std::string& method, const Json& params, bool may_answer = false,
                 NextSave* awaited = nullptr) {
  s.quit();
  if (awaited != nullptr) awaited->take();
  s.env = std::move(armed);
  ASSERT_NO_FATAL_FAILURE(s.restart());
  ASSERT_TRUE(testing::eventually(ready, kTurn)) << "the runtime never got ready for " << method;
  const Call call = s.call(method, params);
  if (!may_answer) {
    EXPECT_FALSE(call.answered) << method << ": answered before what it answers was on disk";
  }
  const auto ended = s.rt->wait_exit();
  ASSERT_TRUE(ended) << "the runtime is still up";
  ASSERT_EQ(ended->signal, SIGKILL) << "the runtime was not killed; its standard error:\n" << s.stderr_tail();
  s.env.clear();
  ASSERT_NO_FATAL_FAILURE(s.restart());
}

// Each node of the run with the status of its execution; none while the run, whose folder is made
// as its start begins, is still being started (the engine knows it once the start is done).
std::map<std::string, std::string> node_statuses(RepoRuntime& s, const std::string& run_id) {
  std::map<std::string, std::string> out;
  const Call got = s.call("flow_run_state", {{"run_id", run_id}});
  if (!got.answered || got.err) return out;
  for (const auto& e : got.body["executions"])
    out[e["node"].get<std::string>()] = e["status"].get<std::string>();
  return out;
}

// The runtime is killed by a real SIGKILL between two saves of a request and started again on the
// same data root: the run is brought forward from what the saves before the kill left, and ends
// as it would have. The saves counted are the renames onto the run's state file: `flow_run` saves
// the run with its first node queued, then again as the node starts (a gate waits, an agent node
// has its agent registered and prompted), then once more; `flow_approve` saves the closed gate and
// records its decision, then saves what the routing started. A run in a worktree of its own is
// answered once its first save is on disk: its agent node starts after that, on a step that reads
// the worktree's head with git (one more save of the run before the node's start is saved).
TEST(FlowAgentsRestart, ARunKilledBetweenItsSavesIsBroughtForwardAndEnds) {
  struct Case {
    std::string what;
    std::string flow;    // "gates": gate g, then gate h; "solo": agent node impl, then gate ship
    std::string killed;  // the request the kill interrupts
    int nth;             // the save of the run before which the runtime dies
    std::map<std::string, std::string> after_restart;  // node: status, once the run is brought forward
    std::vector<std::string> then_approved;            // the gates then approved in turn
    std::string ends;                                  // the run's status at the end
    bool may_answer = false;                           // what the request answers is on disk before the kill
  };
  const Case cases[] = {
      {"flow_run, the run saved with its first gate queued",
       "gates",
       "flow_run",
       2,
       {{"g", "pending"}},
       {"g", "h"},
       "done"},
      {"flow_run, the first gate saved waiting",
       "gates",
       "flow_run",
       3,
       {{"g", "pending"}},
       {"g", "h"},
       "done"},
      {"flow_approve, the gate closed and its approval recorded, nothing routed",
       "gates",
       "flow_approve",
       2,
       {{"g", "done"}, {"h", "pending"}},
       {"h"},
       "done"},
      {"flow_run, the run saved with its first node queued",
       "solo",
       "flow_run",
       2,
       {{"impl", "done"}, {"ship", "pending"}},
       {"ship"},
       "done"},
      {"flow_run, the agent registered for the first node, which is saved queued",
       "solo",
       "flow_run",
       3,
       {{"impl", "done"}, {"ship", "pending"}},
       {"ship"},
       "done",
       true},
      {"flow_run, the first node saved running with its agent",
       "solo",
       "flow_run",
       4,
       {{"impl", "failed"}},
       {},
       "failed",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RepoRuntime s;
    Json on = Json::parse(R"({
      "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
      "session/new": [{"result": {"sessionId": "s-1"}}],
      "session/load": [{"result": {}}]})");
    on["session/prompt"] =
        Json::array({say("done"), Json::parse(R"({"result": {"stopReason": "end_turn"}})")});
    testing::FakeAgent fake(s.tmp.path(), Json{{"on", on}}.dump());
    ASSERT_NO_FATAL_FAILURE(s.start({fake_backend(fake, "fake")}));
    const stdfs::path folder = s.tmp / "fixed";
    stdfs::create_directories(folder);
    Json gates = Json::parse(R"({"id": "gates", "name": "Gates", "rev": 0,
        "nodes": [{"id": "g", "kind": "approval"}, {"id": "h", "kind": "approval"}],
        "edges": [{"from": "g", "to": "h", "on": "approved"}]})");
    gates["workdir"] = Json{{"mode", "fixed"}, {"path", folder.string()}};
    const Json solo = Json::parse(R"({"id": "solo", "name": "Solo", "rev": 0,
        "workdir": {"mode": "worktree", "project": "p1"},
        "nodes": [{"id": "impl", "kind": "agent", "backend": "fake", "prompt": "Do it."},
                  {"id": "ship", "kind": "approval"}],
        "edges": [{"from": "impl", "to": "ship", "on": "completed"}]})");
    s.ok("flow_put", {{"def", c.flow == "gates" ? gates : solo}});

    std::string run_id;
    const stdfs::path runs = s.tmp / "data/flows/runs";
    if (c.killed == "flow_run") {
      ASSERT_NO_FATAL_FAILURE(kill_during(
          s, killed_before_rename("flows/runs/", c.nth), [] { return true; }, "flow_run", {{"id", c.flow}},
          c.may_answer));
      for (const auto& entry : stdfs::directory_iterator(runs)) run_id = entry.path().filename().string();
    } else {
      run_id = s.ok("flow_run", {{"id", c.flow}}).value("run_id", "");
      ASSERT_TRUE(testing::eventually([&] { return node_statuses(s, run_id)["g"] == "pending"; }, kTurn));
      // The start-up pass saves each running run once: the request's saves come after that one.
      NextSave startup{runs / run_id / "state.json"};
      ASSERT_NO_FATAL_FAILURE(kill_during(
          s, killed_before_rename("flows/runs/" + run_id + "/state.json", c.nth + 1),
          [&] { return startup.seen(); }, c.killed, {{"run_id", run_id}, {"node_id", "g"}}, false, &startup));
    }
    ASSERT_FALSE(run_id.empty());

    EXPECT_TRUE(testing::eventually([&] { return node_statuses(s, run_id) == c.after_restart; }, kTurn))
        << Json(node_statuses(s, run_id)).dump();
    for (const auto& gate : c.then_approved) s.ok("flow_approve", {{"run_id", run_id}, {"node_id", gate}});
    const auto status = [&] { return s.ok("flow_run_state", {{"run_id", run_id}}).value("status", ""); };
    EXPECT_TRUE(testing::eventually([&] { return status() == c.ends; }, kTurn)) << status();
    // Each decision and each node's end is recorded once, however the run got there.
    std::map<std::string, int> ends;
    const auto journal = fs::read_file(runs / run_id / "journal.jsonl");
    ASSERT_TRUE(journal);
    for (std::size_t at = 0; at < journal->size();) {
      const auto nl = journal->find('\n', at);
      const Json line = Json::parse(journal->substr(at, nl - at), nullptr, false);
      at = nl == std::string::npos ? journal->size() : nl + 1;
      if (line.is_discarded() || line.value("kind", "") != "event") continue;
      const std::string topic = line["event"].value("topic", "");
      if (topic == "gate.approved" || topic == "node.completed" || topic == "node.failed")
        ++ends[line["event"]["subject"].value("node_id", "") + " " + topic];
    }
    for (const auto& [what, count] : ends) EXPECT_EQ(count, 1) << what;
    // The run's agents go with it, the one registered before the kill included.
    const auto agents_left = [&] {
      std::vector<std::string> out;
      const Json reg = Json::parse(*fs::read_file(s.tmp / "data/registry.json"));
      for (const auto& a : reg["agents"]) {
        if (a.contains("flow") && a["flow"].is_object() && a["flow"].value("run_id", "") == run_id)
          out.push_back(a.value("id", ""));
      }
      return out;
    };
    EXPECT_TRUE(testing::eventually([&] { return agents_left().empty(); }, kTurn))
        << Json(agents_left()).dump();
    s.quit();
  }
}

// What the runtime answered as a start exists once after a SIGKILL at the write in between and a
// restart: a `flow_run` queued behind the definition's limit is answered only once the file that
// keeps it is on disk.
TEST(FlowAgentsRestart, AnAnsweredStartOutlivesAKillAtTheWriteOfTheStartQueue) {
  RepoRuntime s;
  ASSERT_NO_FATAL_FAILURE(s.start({}));
  const stdfs::path folder = s.tmp / "fixed";
  stdfs::create_directories(folder);
  Json gates = Json::parse(R"({"id": "gates", "name": "Gates", "rev": 0, "max_concurrent_runs": 1,
      "nodes": [{"id": "g", "kind": "approval"}], "edges": []})");
  gates["workdir"] = Json{{"mode", "fixed"}, {"path", folder.string()}};
  s.ok("flow_put", {{"def", gates}});
  const std::string first = s.ok("flow_run", {{"id", "gates"}}).value("run_id", "");
  ASSERT_FALSE(first.empty());
  // The first write at start keeps the last event stored as the last one routed.
  ASSERT_NO_FATAL_FAILURE(kill_during(s, killed_before_rename("flows/pending.json", 2), [] { return true; },
                                      "flow_run", {{"id", "gates"}}));
  // The start killed before its answer may be gone; one answered after the restart waits once.
  EXPECT_EQ(s.ok("flow_run", {{"id", "gates"}}).value("queued", false), true);
  s.quit();
  ASSERT_NO_FATAL_FAILURE(s.restart());
  s.ok("flow_approve", {{"run_id", first}, {"node_id", "g"}});
  const auto runs = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(s.tmp / "data/flows/runs")) ++n;
    return n;
  };
  EXPECT_TRUE(testing::eventually([&] { return runs() == 2; }, kTurn)) << runs();
}

// What a stop can leave of answered starts, put on disk by hand between two runtimes: the start
// queue's file written before an emitted event was routed (the event's start is made after the
// restart, once), and written before it dropped a cause whose run was already saved (the cause
// does not start a second run). Starts are then counted by the runs made, once the first run ends.
TEST(FlowAgentsRestart, EveryAnsweredStartExistsOnceAfterAStopBetweenItsWrites) {
  struct Case {
    std::string what;
    std::string rewind;  // "emit": the file as before the emitted event; "taken": as before the take
    std::size_t runs;    // runs made in all, once nothing waits
  };
  const Case cases[] = {
      {"an emitted event's start not yet in the file", "emit", 2},
      {"a cause started but still in the file", "taken", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RepoRuntime s;
    ASSERT_NO_FATAL_FAILURE(s.start({}));
    const stdfs::path folder = s.tmp / "fixed";
    stdfs::create_directories(folder);
    Json ev = Json::parse(R"({"id": "ev", "name": "Ev", "rev": 0, "max_concurrent_runs": 1, "enabled": true,
        "nodes": [{"id": "g", "kind": "approval", "event": "load.test"}], "edges": []})");
    ev["workdir"] = Json{{"mode", "fixed"}, {"path", folder.string()}};
    s.ok("flow_put", {{"def", ev}});
    const std::string first = s.ok("flow_run", {{"id", "ev"}}).value("run_id", "");
    ASSERT_FALSE(first.empty());
    const stdfs::path pending = s.tmp / "data/flows/pending.json";
    // The file once the first run holds the definition's one slot and nothing waits.
    ASSERT_FALSE(s.ok("emit", {{"topic", "warm.up"}}).value("event_id", "").empty());
    ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(pending); }, kTurn));
    const std::string before = *fs::read_file(pending);
    const std::string event_id = s.ok("emit", {{"topic", "load.test"}}).value("event_id", "");
    ASSERT_FALSE(event_id.empty());
    // The event's start as the file lists it (the file also names the last event routed).
    const std::string cause = "\"id\":\"" + event_id + "/g\"";
    const auto waiting = [&] { return fs::read_file(pending).value_or("").find(cause) != std::string::npos; };
    ASSERT_TRUE(testing::eventually(waiting, kTurn));
    std::string file = before;
    if (c.rewind == "taken") {
      // The queued start is taken when the first run ends: its run is saved, the file still lists it.
      file = *fs::read_file(pending);
      s.ok("flow_approve", {{"run_id", first}, {"node_id", "g"}});
      ASSERT_TRUE(testing::eventually([&] { return !waiting(); }, kTurn));
    }
    s.quit();
    testing::write_file(pending, file);
    ASSERT_NO_FATAL_FAILURE(s.restart());
    if (c.rewind == "emit") s.ok("flow_approve", {{"run_id", first}, {"node_id", "g"}});
    const auto runs = [&] {
      std::vector<std::string> out;
      for (const auto& entry : stdfs::directory_iterator(s.tmp / "data/flows/runs"))
        out.push_back(entry.path().filename().string());
      return out;
    };
    EXPECT_TRUE(testing::eventually([&] { return runs().size() == c.runs; }, kTurn)) << runs().size();
    // Whatever the second run is, it is the event's, and nothing else waits to start.
    for (const auto& id : runs()) {
      if (id != first) s.ok("flow_approve", {{"run_id", id}, {"node_id", "g"}});
    }
    // A start the approval frees is made inside the request: once answered, nothing more follows.
    EXPECT_EQ(runs().size(), c.runs);
    // The queue's file is rewritten by its writer after the answer: the cause leaves it, and no
    // other start is made meanwhile.
    EXPECT_TRUE(testing::eventually([&] { return !waiting(); }, kTurn)) << fs::read_file(pending).value_or("");
    EXPECT_EQ(runs().size(), c.runs);
    s.quit();
  }
}

// The lines of a file; none when it does not read.
std::vector<std::string> lines_of(const stdfs::path& file) {
  std::vector<std::string> out;
  text::for_each_line(fs::read_file(file).value_or(""),
                      [&](std::string_view line) { out.emplace_back(line); });
  return out;
}

// The run folders of the data root, by id.
std::vector<std::string> run_ids(RepoRuntime& s) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(s.tmp / "data/flows/runs", ec))
    out.push_back(entry.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// Approves every gate that waits in a run, over and over, until no run is left running and
// nothing waits to start (or the deadline passes); the runs then on disk.
std::vector<std::string> settle_by_approving(RepoRuntime& s) {
  const auto pending = s.tmp / "data/flows/pending.json";
  const auto waits = [&] {
    const Json file = Json::parse(fs::read_file(pending).value_or("{}"), nullptr, false);
    if (!file.is_object() || !file.contains("starts")) return false;
    for (const auto& [flow, causes] : file["starts"].items()) {
      if (!causes.empty()) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + kTurn;
  while (std::chrono::steady_clock::now() < deadline) {
    bool running = false;
    for (const auto& id : run_ids(s)) {
      // A run's folder is made before the run is published: until then it is still starting.
      const Call got = s.call("flow_run_state", {{"run_id", id}});
      if (!got.answered || got.err) {
        running = true;
        continue;
      }
      const Json& state = got.body;
      if (state.value("status", "") != "running") continue;
      running = true;
      for (const auto& e : state["executions"]) {
        if (e.value("status", "") == "pending")
          (void)s.call("flow_approve", {{"run_id", id}, {"node_id", e.value("node", "")}});
      }
    }
    if (!running && !waits()) break;
    std::this_thread::sleep_for(20ms);
  }
  return run_ids(s);
}

// A SIGKILL before any save of a run while an approval ends the run that holds the definition's
// one slot and the waiting start takes it: after the restart the start exists once, whether it was
// a queued `flow_run` or an event stored more than 10 s before the last event routed, in a fixed
// folder or in a worktree of its own.
TEST(FlowAgentsRestart, AStartTakenFromTheQueueOutlivesAKillAtAnySaveOfTheApproval) {
  struct Case {
    std::string what;
    std::string start;    // "flow_run" or "emit"
    std::string workdir;  // "fixed" or "worktree"
  };
  const Case cases[] = {
      {"a queued flow_run, fixed folder", "flow_run", "fixed"},
      {"an event stored long before the mark, fixed folder", "emit", "fixed"},
      {"a queued flow_run, worktree", "flow_run", "worktree"},
  };
  for (const auto& c : cases) {
    // The first save counted is the start-up pass's save of the waiting run; the approval's come
    // after it, the new run's first save among them.
    for (int nth = 2;; ++nth) {
      SCOPED_TRACE(c.what + ", killed before save " + std::to_string(nth));
      RepoRuntime s;
      ASSERT_NO_FATAL_FAILURE(s.start({}));
      Json gates = Json::parse(R"({"id": "gates", "name": "Gates", "rev": 0, "max_concurrent_runs": 1,
          "enabled": true, "nodes": [{"id": "g", "kind": "approval", "event": "load.test"}], "edges": []})");
      if (c.workdir == "fixed") {
        stdfs::create_directories(s.tmp / "fixed");
        gates["workdir"] = Json{{"mode", "fixed"}, {"path", (s.tmp / "fixed").string()}};
      } else {
        gates["workdir"] = Json{{"mode", "worktree"}, {"project", "p1"}};
      }
      s.ok("flow_put", {{"def", gates}});
      const std::string first = s.ok("flow_run", {{"id", "gates"}}).value("run_id", "");
      ASSERT_FALSE(first.empty());
      if (c.start == "flow_run") {
        ASSERT_EQ(s.ok("flow_run", {{"id", "gates"}}).value("queued", false), true);
      } else {
        const std::string waiting = s.ok("emit", {{"topic", "load.test"}}).value("event_id", "");
        ASSERT_FALSE(s.ok("emit", {{"topic", "unheard.topic"}}).value("event_id", "").empty());
        s.quit();
        // The waiting event as if it had been stored 20 s before the one routed last.
        const stdfs::path log = s.tmp / "data/flows/events.jsonl";
        std::string text;
        for (const auto& line : lines_of(log)) {
          Json event = Json::parse(line, nullptr, false);
          if (!event.is_discarded() && event.value("id", "") == waiting)
            event["ts"] = event["ts"].get<std::uint64_t>() - 20'000;
          text += (event.is_discarded() ? line : event.dump()) + "\n";
        }
        testing::write_file(log, text);
        ASSERT_NO_FATAL_FAILURE(s.restart());
      }
      NextSave startup{s.tmp / "data/flows/runs" / first / "state.json"};
      s.quit();
      startup.take();
      s.env = killed_before_rename("flows/runs/", nth);
      ASSERT_NO_FATAL_FAILURE(s.restart());
      ASSERT_TRUE(testing::eventually([&] { return startup.seen(); }, kTurn));
      const Call approved = s.call("flow_approve", {{"run_id", first}, {"node_id", "g"}});
      if (approved.answered) {
        // Past the approval's last save: every save it makes was tried.
        EXPECT_GT(nth, 4) << "the approval saves the gate, the run's end and the new run";
        s.quit();
        break;
      }
      const auto ended = s.rt->wait_exit();
      ASSERT_TRUE(ended);
      ASSERT_EQ(ended->signal, SIGKILL) << s.stderr_tail();
      s.env.clear();
      ASSERT_NO_FATAL_FAILURE(s.restart());
      const auto runs = settle_by_approving(s);
      EXPECT_EQ(runs.size(), 2u) << "the first run and the waiting start's, once: " << Json(runs).dump();
      s.quit();
    }
  }
}

// Stores the enabled definition `id`: one gate "g" that an event `topic` starts, working in the
// folder "fixed", with at most `limit` runs at once.
void put_listening_gate(RepoRuntime& s, const std::string& id, int limit,
                        const std::string& topic = "load.test") {
  stdfs::create_directories(s.tmp / "fixed");
  Json def = Json::parse(R"({"name": "Listen", "rev": 0, "enabled": true,
      "nodes": [{"id": "g", "kind": "approval"}], "edges": []})");
  def["nodes"][0]["event"] = topic;
  def["id"] = id;
  def["max_concurrent_runs"] = limit;
  def["workdir"] = Json{{"mode", "fixed"}, {"path", (s.tmp / "fixed").string()}};
  s.ok("flow_put", {{"def", def}});
}

// Routes every event offered before it: an agentflow write waits for them, and enabling a
// definition that is enabled changes nothing. (A read answers from what was published and waits
// for nothing.)
void route_offered(RepoRuntime& s, const std::string& id) { s.ok("flow_enable", {{"id", id}}); }

// The folders under `dir` named like a run's worktrees or mounts ("run-..."), a repository's own
// folder not entered.
std::vector<stdfs::path> run_worktree_folders(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == ".git") it.disable_recursion_pending();
    if (name.starts_with("run-") && it->is_directory()) out.push_back(it->path());
  }
  return out;
}

// A run's end is saved before its worktrees, branches and records are taken out. A SIGKILL at any
// save of that recycle (the removal record's, the registry's) leaves the next start to finish it,
// for a run in a worktree of its own and for one whose repository is mounted in a hub folder: no
// record, branch or folder of the run's worktrees is left, and no lost worktree is listed.
TEST(FlowAgentsRestart, ARecycleCutShortByAKillIsFinishedAtTheNextStart) {
  const Json workdirs[] = {Json{{"mode", "worktree"}, {"project", "p1"}},
                           Json{{"mode", "multi"}, {"projects", Json::array({"p1"})}}};
  // Every start saves the registry once before it listens: the recycle's saves come after it.
  const std::pair<std::string, int> saves[] = {{"registry.json", 2}, {"removals.json", 1}};
  for (const Json& workdir : workdirs) {
    for (const auto& [file, first] : saves) {
      for (int nth = first;; ++nth) {
        SCOPED_TRACE(workdir.dump() + ", " + file + ", killed before save " + std::to_string(nth));
        RepoRuntime s;
        ASSERT_NO_FATAL_FAILURE(s.start({}));
        Json def = Json::parse(R"({"id": "wt", "name": "Wt", "rev": 0,
            "nodes": [{"id": "g", "kind": "approval"}], "edges": []})");
        def["workdir"] = workdir;
        s.ok("flow_put", {{"def", def}});
        const std::string run_id = s.ok("flow_run", {{"id", "wt"}}).value("run_id", "");
        ASSERT_TRUE(testing::eventually([&] { return node_statuses(s, run_id)["g"] == "pending"; }, kTurn));
        const stdfs::path repo = s.tmp / "repo";
        const stdfs::path data = s.tmp / "data";
        const std::string short_id = run_id.substr(1);
        ASSERT_FALSE(run_worktree_folders(s.tmp.path()).empty());
        const auto recorded = [&] {
          return fs::read_file(data / "registry.json").value_or("").find(short_id) != std::string::npos;
        };
        const auto branches = [&] { return testing::gitfx::sh(repo, {"for-each-ref", "refs/heads/vesk/"}); };
        const auto removal_waits = [&] {
          return fs::read_file(data / "removals.json").value_or("").find("\"folder\"") != std::string::npos;
        };
        const auto all_gone = [&] {
          return !recorded() && branches().empty() && run_worktree_folders(s.tmp.path()).empty() &&
                 !removal_waits() &&
                 testing::gitfx::sh(repo, {"worktree", "list", "--porcelain"}).find("run-") ==
                     std::string::npos;
        };
        s.quit();
        s.env = killed_before_rename(file, nth);
        ASSERT_NO_FATAL_FAILURE(s.restart());
        (void)s.call("flow_approve", {{"run_id", run_id}, {"node_id", "g"}});
        // The recycle ends, its folders deleted in the background, or the kill comes first.
        std::optional<proc::ExitStatus> ended;
        ASSERT_TRUE(testing::eventually(
            [&] {
              ended = s.rt->wait_exit(std::chrono::milliseconds(1));
              return ended.has_value() || all_gone();
            },
            kTurn));
        if (!ended) {
          // Past the recycle's last save: the kill never came.
          EXPECT_GT(nth, first) << "the recycle saves " << file;
          s.quit();
          break;
        }
        ASSERT_EQ(ended->signal, SIGKILL) << s.stderr_tail();
        s.env.clear();
        ASSERT_NO_FATAL_FAILURE(s.restart());
        EXPECT_TRUE(testing::eventually(
            [&] {
              return s.ok("flow_run_state", {{"run_id", run_id}}).value("status", "") == "done";
            },
            kTurn));
        EXPECT_TRUE(testing::eventually(all_gone, kTurn))
            << "recorded " << recorded() << ", branches " << branches() << ", folders "
            << run_worktree_folders(s.tmp.path()).size() << ", removal waits " << removal_waits();
        for (const auto& p : s.snapshot()["projects"]) {
          for (const auto& w : p["worktrees"]) EXPECT_FALSE(w.value("lost", false)) << w.dump();
        }
        s.quit();
      }
    }
  }
}

// A fresh data root's answered events are not lost to a SIGKILL that comes before anything was
// routed: after the restart each has its run, once.
TEST(FlowAgentsRestart, AFreshRootsAnsweredEventsOutliveAKill) {
  RepoRuntime s;
  ASSERT_NO_FATAL_FAILURE(s.start({}));
  put_listening_gate(s, "listen", 10);
  std::set<std::string> answered;
  for (int i = 0; i < 4; ++i) answered.insert(s.ok("emit", {{"topic", "load.test"}}).value("event_id", ""));
  ASSERT_NO_FATAL_FAILURE(s.crash_and_restart());
  const auto causes = [&] {
    std::multiset<std::string> out;
    for (const auto& id : run_ids(s)) {
      const Json state =
          Json::parse(fs::read_file(s.tmp / "data/flows/runs" / id / "state.json").value_or("{}"));
      out.insert(state.value("cause_id", ""));
    }
    return out;
  };
  std::multiset<std::string> expected;
  for (const auto& id : answered) expected.insert(id + "/g");
  EXPECT_TRUE(testing::eventually([&] { return causes() == expected; }, kTurn)) << Json(causes()).dump();
  s.quit();
}

// Agent nodes of runs that the start-up routing begins (their events stored before a stop and never
// routed) do their turns, also when the agents answer at once, before anything else ran: each run
// goes on to its gate, and none is taken for an interrupted one by the pass that closes the turns a
// stop cut short.
TEST(FlowAgentsRestart, RunsBegunByTheStartUpRoutingHaveTheirTurnsEndHeard) {
  for (const int stored : {1, 10}) {
    SCOPED_TRACE(std::to_string(stored) + " events stored before the stop");
    RepoRuntime s;
    testing::FakeAgent fake(s.tmp.path(), scenario_of(Json{{"impl", Json::array({say("done")})}}));
    ASSERT_NO_FATAL_FAILURE(s.start({fake_backend(fake, "fake")}));
    const Json solo = Json::parse(R"({"id": "solo", "name": "Solo", "rev": 0, "enabled": true,
        "max_concurrent_runs": 10, "workdir": {"mode": "worktree", "project": "p1"},
        "nodes": [{"id": "impl", "kind": "agent", "backend": "fake", "prompt": "Do it.", "event": "load.test"},
                  {"id": "ship", "kind": "approval"}],
        "edges": [{"from": "impl", "to": "ship", "on": "completed"}]})");
    s.ok("flow_put", {{"def", solo}});
    ASSERT_FALSE(s.ok("emit", {{"topic", "unheard.topic"}}).value("event_id", "").empty());
    s.quit();
    // Events stored and answered just before the stop, which the engine never saw.
    const stdfs::path log = s.tmp / "data/flows/events.jsonl";
    const auto lines = lines_of(log);
    ASSERT_FALSE(lines.empty());
    std::string text = *fs::read_file(log);
    for (int i = 0; i < stored; ++i) {
      Json missed = Json::parse(lines.back());
      missed["id"] = fmt::format("7f1c2d3e-0000-4000-8000-{:012}", 0xe001 + i);
      missed["topic"] = "load.test";
      text += missed.dump() + "\n";
    }
    testing::write_file(log, text);
    ASSERT_NO_FATAL_FAILURE(s.restart());

    ASSERT_TRUE(
        testing::eventually([&] { return run_ids(s).size() == static_cast<std::size_t>(stored); }, kTurn))
        << run_ids(s).size();
    for (const auto& run_id : run_ids(s)) {
      EXPECT_TRUE(testing::eventually([&] { return node_statuses(s, run_id)["ship"] == "pending"; }, kTurn))
          << Json(node_statuses(s, run_id)).dump() << "\n"
          << s.ok("flow_run_state", {{"run_id", run_id}}).dump();
      EXPECT_EQ(node_statuses(s, run_id)["impl"], "done");
    }
    s.quit();
  }
}

// What a delete drops from the start queue is gone from the queue's file when the delete is
// answered: a kill right after the answer leaves none of it. Every save of the file is slowed, so an
// answer given before the save would show.
TEST(FlowAgentsRestart, WhatADeleteDropsIsOffDiskByItsAnswer) {
  RepoRuntime s;
  s.env = slowed_renames("flows/pending.json", 500ms);
  ASSERT_NO_FATAL_FAILURE(s.start({}));
  put_listening_gate(s, "gates", 1);
  const std::string first = s.ok("flow_run", {{"id", "gates"}}).value("run_id", "");
  ASSERT_FALSE(s.ok("emit", {{"topic", "load.test"}}).value("event_id", "").empty());
  // The event's start waits for the definition to be enabled again once the first run is gone.
  s.ok("flow_enable", {{"id", "gates"}, {"enabled", false}});
  s.ok("flow_cancel_run", {{"run_id", first}});
  const stdfs::path pending = s.tmp / "data/flows/pending.json";
  const auto waits = [&] {
    return fs::read_file(pending).value_or("").find("\"gates\"") != std::string::npos;
  };
  ASSERT_TRUE(testing::eventually(waits, kTurn));
  s.ok("flow_delete", {{"id", "gates"}});
  EXPECT_FALSE(waits()) << fs::read_file(pending).value_or("");
  ASSERT_NO_FATAL_FAILURE(s.crash_and_restart());
  EXPECT_FALSE(waits()) << fs::read_file(pending).value_or("");
  EXPECT_EQ(run_ids(s), std::vector<std::string>{first});
  s.quit();
}

// ---- messages and the reports of turn waiters

// A definition that listens for "message" starts one run per message sent from outside it. The
// reports that tell a waiting agent how a turn ended are stored and broadcast but start nothing,
// also at the next start: neither when a node's agent asks an agent outside the run and waits for
// its turn, nor when an outside agent asks the node's agent and the node's own report comes back.
TEST(FlowAgentsMessages, AReportOfAnEndedTurnStartsNoRunAtOnceOrAfterARestart) {
  struct Case {
    std::string what;
    bool node_asks;    // the node's agent asks the outside agent; else the outside agent asks the node's
    std::size_t runs;  // one per message sent from outside the runs
  };
  const Case cases[] = {
      {"a node asks an outside agent and waits for its turn", true, 1},
      {"an outside agent asks a node and waits for its turn", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RepoRuntime s;
    const stdfs::path gate = s.tmp / "node-gate";
    // The node's agent works until the test opens the gate; any other agent answers at once.
    Json on = Json::parse(R"({
      "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {}}}],
      "session/new": [{"result": {"sessionId": "s-1"}}]})");
    on["session/prompt"] = Json::array(
        {Json{{"by_env", "VESK_FLOW_NODE"},
              {"cases", {{"ask", Json::array({Json{{"wait_file", gate.string()}}, say("asked")})}}},
              {"else", Json::array({say("looked")})}},
         Json::parse(R"({"result": {"stopReason": "end_turn"}})")});
    testing::FakeAgent fake(s.tmp.path(), Json{{"on", on}}.dump());
    ASSERT_NO_FATAL_FAILURE(s.start({fake_backend(fake, "fake")}));
    const std::string outside = s.ok("create_agent", {{"backend", "fake"},
                                                      {"worktree_id", "w-main"},
                                                      {"auto_allow", true},
                                                      {"wait", true}})["agent"]["id"]
                                    .get<std::string>();
    Json def = Json::parse(R"({"id": "on-msg", "name": "On message", "rev": 0, "enabled": true,
        "max_concurrent_runs": 10,
        "nodes": [{"id": "ask", "kind": "agent", "backend": "fake", "prompt": "Ask.", "event": "message"}],
        "edges": []})");
    def["workdir"] = Json{{"mode", "fixed"}, {"path", (s.tmp / "repo").string()}};
    s.ok("flow_put", {{"def", def}});

    // The message from outside: the user's.
    s.ok("send", {{"agent_id", outside}, {"text", "Please start."}, {"from", "tester"}});
    std::string first_run;
    ASSERT_TRUE(testing::eventually(
        [&] {
          const auto runs = run_ids(s);
          if (runs.size() == 1) first_run = runs.front();
          return !first_run.empty();
        },
        kTurn));
    std::string node;
    // The run's folder is made before the run is published: until then it is unknown.
    ASSERT_TRUE(testing::eventually(
        [&] {
          const Call got = s.call("flow_run_state", {{"run_id", first_run}});
          if (!got.answered || got.err) return false;
          const Json& state = got.body;
          for (const auto& e : state["executions"])
            if (e.value("node", "") == "ask" && e["agent_id"].is_string())
              node = e["agent_id"].get<std::string>();
          return !node.empty();
        },
        kTurn));
    const std::string asker = c.node_asks ? node : outside;
    const std::string asked = c.node_asks ? outside : node;
    s.ok("send", {{"agent_id", asked}, {"text", "Have a look."}, {"from_agent", asker}, {"notify", true}});
    // The nodes' turns end; the report of the asked agent's turn is stored for the asker.
    ASSERT_TRUE(fs::write_atomic(gate, ""));
    const stdfs::path log = s.tmp / "data/flows/events.jsonl";
    const auto reported = [&] {
      for (const auto& line : lines_of(log)) {
        const Json e = Json::parse(line, nullptr, false);
        if (e.is_object() && e.value("topic", "") == "message" && e["data"].is_object() &&
            e["data"].contains("notify") && e["data"].value("to", "") == asker)
          return true;
      }
      return false;
    };
    ASSERT_TRUE(testing::eventually(reported, kTurn));
    route_offered(s, "on-msg");
    EXPECT_EQ(run_ids(s).size(), c.runs) << Json(run_ids(s)).dump();
    const auto runs_ended = [&] {
      for (const auto& id : run_ids(s))
        if (s.ok("flow_run_state", {{"run_id", id}}).value("status", "") == "running") return false;
      return true;
    };
    EXPECT_TRUE(testing::eventually(runs_ended, kTurn));

    // The start-up routing passes over the report too.
    s.quit();
    ASSERT_NO_FATAL_FAILURE(s.restart());
    route_offered(s, "on-msg");
    EXPECT_EQ(run_ids(s).size(), c.runs) << "after the restart: " << Json(run_ids(s)).dump();
    s.quit();
  }
}

// A message shaped like a turn's report (topic "message", data {to, text, notify}) emitted under
// the id of an agent that is gone, as a stale VESK_AGENT_ID does, is routed like any message: at
// once, and after a restart for a copy of its stored line that a kill left unrouted, once. What
// tells the runtime's own reports apart is kept in the log only: clients see the event as before.
TEST(FlowAgentsMessages, AMessageShapedLikeAReportIsRoutedAtOnceAndAfterAKill) {
  RepoRuntime s;
  ASSERT_NO_FATAL_FAILURE(s.start({}));
  put_listening_gate(s, "on-msg", 10, "message");
  const Json answer =
      s.ok("emit", {{"topic", "message"},
                    {"agent_id", "a-gone"},
                    {"data", {{"to", "a-waiter"}, {"text", "Shaped like a report."}, {"notify", "done"}}}});
  const std::string id = answer.value("event_id", "");
  ASSERT_FALSE(id.empty()) << answer.dump();
  const Json shown = s.ok("event_get", {{"event_id", id}});
  EXPECT_EQ(shown, answer["event"]);
  EXPECT_FALSE(shown.contains("turn_report")) << shown.dump();
  route_offered(s, "on-msg");
  EXPECT_EQ(run_ids(s).size(), 1u) << "routed at once";

  // The same message stored again and answered, then a kill before its routing.
  const stdfs::path log = s.tmp / "data/flows/events.jsonl";
  std::string again;
  for (const auto& line : lines_of(log)) {
    Json e = Json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("id", "") != id) continue;
    e["id"] = "7f1c2d3e-0000-4000-8000-00000000b001";
    again = e.dump();
  }
  ASSERT_FALSE(again.empty());
  ASSERT_EQ(::kill(s.rt->pid(), SIGKILL), 0);
  ASSERT_TRUE(s.rt->wait_exit());
  testing::write_file(log, *fs::read_file(log) + again + "\n");
  ASSERT_NO_FATAL_FAILURE(s.restart());
  route_offered(s, "on-msg");
  EXPECT_EQ(run_ids(s).size(), 2u) << "after the kill: " << Json(run_ids(s)).dump();
  ASSERT_NO_FATAL_FAILURE(s.crash_and_restart());
  route_offered(s, "on-msg");
  EXPECT_EQ(run_ids(s).size(), 2u) << "routed once: " << Json(run_ids(s)).dump();
  s.quit();
}

}  // namespace
}  // namespace talvo::e2e
