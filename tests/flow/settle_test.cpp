/*
 * Checks how a flow node's execution moves on when its agent or council finishes: it completes, is
 * reminded, waits on background work, gets stuck or fails. Most tests share a fixture that puts
 * one running execution straight into the flow state, feeds it events through ingest, then reads
 * back the execution, the run's journal and the lines sent on the holder channel. The edge rule is
 * tested on bare definitions instead, and a death test builds a council result under a lock. Since
 * ingested events and the reading helpers work on the same locked state, tests that edit it
 * directly do so in a short inner block that frees the lock first.
 */
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/holder/holder.h"
#include "base/sync/channel.h"
#include "base/sync/locks.h"
#include "council/answers.h"
#include "flow/nodes/prompts.h"
#include "flow/nodes/settle.h"
#include "flow/runs.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kAgent = "a-review";

NodeDef settle_node(std::string id, std::vector<std::string> outcomes = {}) {
  NodeDef n;
  n.id = std::move(id);
  n.kind = NodeKind::agent;
  n.outcomes = std::move(outcomes);
  return n;
}

// A run whose node "review" (outcomes ok / redo; "ship" on ok, back to "impl" on redo) runs with
// its agent, a recorded agent whose holder is a channel the test reads the prompts from.
class SettleTest : public ::testing::Test {
 protected:
  SettleTest() {
    stdfs::create_directories(folder_);
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(folder_));
    shared_ = testing::make_test_shared(dir_.path(), std::move(reg));
    bring_back_agent();

    flow::Run run;
    run.id = "r1";
    run.flow_id = "ship-it";
    run.def.id = "ship-it";
    run.def.name = "Ship it";
    run.def.nodes = {settle_node("impl"), settle_node("review", {"ok", "redo"}), settle_node("ship")};
    // "review" has an outcome edge going forward and no "completed" edge, so its agent has to
    // report an outcome; the reminder tests depend on this. The back edge to "impl" is the only
    // one given a number.
    run.def.edges = {{"impl", "review", "completed", std::nullopt},
                     {"review", "ship", "outcome:ok", std::nullopt},
                     {"review", "impl", "outcome:redo", 1}};
    run.workdir = folder_.string();
    Scope root;
    root.id = "root";
    root.workdir = folder_.string();
    run.scopes.push_back(root);
    // The execution is put into the running state by hand, so no test has to start the flow to
    // reach the point where a turn can end.
    Execution& e = run.exec_or_new("root", "review");
    e.status = ExecStatus::running;
    e.agent_id = std::string(kAgent);
    e.rounds = 1;
    // `e` refers into `run`, so every change made through it has to come before this move.
    shared_->flows.lock()->runs.emplace("r1", std::move(run));
  }
  // Off-turn state is recorded by agent id alone, outside `shared_`, so it would outlive the
  // fixture and show one test's background tasks to the next.
  ~SettleTest() override { holder::forget_offturn(kAgent); }

  // The node's agent, recorded with its tag and attached to the test's holder channel, its queue
  // idle; again after a run's end took it away.
  void bring_back_agent() {
    auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
    // Adding the agent only when it is missing lets this be called repeatedly without leaving
    // duplicate records.
    if (!reg->agent(kAgent)) {
      registry::AgentRec agent;
      agent.id = std::string(kAgent);
      agent.worktree_id = "w1";
      // The run, node and scope ids here match the execution made in the constructor, which ties
      // the agent to it.
      agent.flow = protocol::FlowTag{"ship-it", "r1", "review", "root"};
      reg->agents.push_back(agent);
    }
    sup->slot(kAgent).sender = holder_.sender;
    sup->queue_of(kAgent).settle();
  }

  void frame(std::string method, Json params) {
    // Overwrites any agent_id in the params, so these events always concern the fixture's agent.
    params["agent_id"] = std::string(kAgent);
    ingest(*shared_, protocol::Frame::event(std::move(method), std::move(params)));
  }
  // The agent's turn ends: its queue is released, as the agent-event intake does first.
  void turn_done() {
    // A turn end that arrives while the queue is busy settles nothing, so the queue has to be
    // released before the event goes in.
    shared_->supervisor.lock()->queue_of(kAgent).settle();
    frame("agent.turn_done", Json{{"stop_reason", "end_turn"}});
  }
  void background(std::vector<std::string> tasks) {
    // The list replaces the earlier tasks, so an empty one means that all background work has
    // ended. No run is passed in, so an event has to follow before the execution reflects the
    // change.
    holder::HoldState state;
    state.tasks = std::move(tasks);
    holder::recompute_offturn(state, kAgent, holder::BusyMode::clear);
  }
  // Returns a copy taken under the lock, so a saved result doesn't follow later events; call it
  // again after each step.
  Execution exec() { return *shared_->flows.lock()->runs.at("r1").exec_mut("root", "review"); }
  // The node events of the run so far, as "topic: summary".
  std::vector<std::string> node_events() {
    std::vector<std::string> out;
    for (const auto& entry : read_journal(shared_->paths.flows_dir() / "runs" / "r1")) {
      if (entry["kind"] != "event") continue;
      const std::string topic = entry["event"]["topic"].get<std::string>();
      if (topic.starts_with("node."))
        out.push_back(topic + ": " + entry["event"]["summary"].get<std::string>());
    }
    return out;
  }
  // The lines sent to the agent's holder since last read.
  std::vector<std::string> prompts() {
    // Reading stops as soon as the channel is empty rather than blocking, so a test where nothing
    // was sent gets an empty list instead of hanging.
    std::vector<std::string> out;
    while (auto line = holder_.receiver.try_recv()) out.push_back(std::move(*line));
    return out;
  }

  // Declared first because `folder_` is initialised from it, and because members are destroyed in
  // reverse order, so the directory outlasts the state that uses it.
  testing::TempDir dir_;
  const stdfs::path folder_ = dir_.path() / "repo";
  std::shared_ptr<state::RuntimeState> shared_;
  sync::Channel<std::string> holder_ = sync::Channel<std::string>::unbounded();
};

TEST(SettleRules, ANodeMustReportOnlyOnForwardOutcomeEdgesWithoutACompletedEdge) {
  struct Case {
    std::string what;
    std::vector<EdgeDef> edges;
    bool want;
  };
  const Case cases[] = {
      {"a forward outcome edge", {{"a", "b", "outcome:ok", std::nullopt}}, true},
      {"a completed edge beside it",
       {{"a", "b", "outcome:ok", std::nullopt}, {"a", "c", "completed", std::nullopt}},
       false},
      {"only a back edge on an outcome",
       {{"b", "a", "completed", std::nullopt}, {"a", "b", "outcome:redo", 1}},
       false},
      {"no edges", {}, false},
      {"another node's outcome edge", {{"b", "a", "outcome:ok", std::nullopt}}, false},
  };
  for (const auto& c : cases) {
    FlowDef def;
    // The nodes declare no outcomes, so each answer comes from the edges alone.
    def.nodes = {settle_node("a"), settle_node("b"), settle_node("c")};
    def.edges = c.edges;
    EXPECT_EQ(must_report(def, "a"), c.want) << c.what;
  }
}

// The count goes from 0 to 1 to 2 over the first two turn ends, each sending a prompt while the
// execution keeps running. The third fails it and sends nothing, which leaves two prompts.
TEST_F(SettleTest, AnUnreportedEndIsRemindedTwiceThenFails) {
  turn_done();
  EXPECT_EQ(exec().nudges, 1u);
  turn_done();
  EXPECT_EQ(exec().status, ExecStatus::running);
  turn_done();
  const Execution e = exec();
  EXPECT_EQ(e.status, ExecStatus::failed);
  EXPECT_EQ(e.last_text, "Ended without reporting an outcome (ok / redo).");
  EXPECT_EQ(node_events(),
            (std::vector<std::string>{
                "node.nudged: No outcome reported yet.", "node.nudged: No outcome reported yet.",
                "node.failed: review failed: Ended without reporting an outcome (ok / redo)."}));
  const auto sent = prompts();
  // Stops the test here on a wrong count, since the next check indexes into the list.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("hasn't reported an outcome"), std::string::npos) << sent[0];
}

TEST_F(SettleTest, BackgroundWorkIsWaitedOnAndTheAgentWokenWhenItEnds) {
  // With a task running, the first turn end spends the one reminder, the second arms the wait and
  // journals it, and the third changes nothing.
  background({"npm test"});
  turn_done();
  turn_done();
  turn_done();  // the same wait again says nothing new
  EXPECT_TRUE(exec().armed);
  EXPECT_EQ(exec().blocked_reason, "Waiting on 1 background task: npm test");
  // A changed task list is journaled as a new wait, but the agent gets no further prompt for it.
  background({"npm test", "lint"});
  turn_done();
  EXPECT_EQ(exec().blocked_reason, "Waiting on 2 background tasks: npm test; lint");
  background({});
  frame("agent.settled", Json{{"finished", true}});
  const Execution woken = exec();
  EXPECT_FALSE(woken.armed);
  EXPECT_EQ(woken.nudges, 1u) << "a wake-up is no reminder";
  EXPECT_TRUE(woken.waiting_on.empty());
  {
    // Stands in for the agent reporting its outcome, so the next turn end completes the node
    // instead of reminding again.
    auto engine = shared_->flows.lock();
    engine->runs.at("r1").exec_mut("root", "review")->reported = true;
  }
  turn_done();
  EXPECT_EQ(exec().status, ExecStatus::done);
  EXPECT_EQ(node_events(),
            (std::vector<std::string>{"node.nudged: Still running in the background: npm test.",
                                      "node.waiting: Waiting on 1 background task: npm test",
                                      "node.waiting: Waiting on 2 background tasks: npm test; lint",
                                      "node.nudged: Background finished: npm test; lint.",
                                      "node.completed: review completed"}));
  // One prompt is the reminder about the running task and the other is the wake-up; the waits only
  // reach the journal.
  EXPECT_EQ(prompts().size(), 2u);
}

TEST_F(SettleTest, ReactorStepsCloseStickAndFreeTheExecution) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, Json>> frames;
    bool busy_queue;
    ExecStatus want;
    std::string want_text;
  };
  const Case cases[] = {
      {"a cancelled turn closes without settling",
       {{"agent.turn_done", Json{{"stop_reason", "cancelled"}}}},
       false,
       ExecStatus::done,
       ""},
      {"a failed turn without a message",
       {{"agent.turn_failed", Json::object()}},
       false,
       ExecStatus::failed,
       "The turn didn't finish."},
      {"a failed boot while stuck",
       {{"agent.status", Json{{"status", "needs"}}}, {"agent.boot_failed", Json{{"message", "no binary"}}}},
       false,
       ExecStatus::failed,
       "no binary"},
      {"waiting for the user, then freed by the next prompt",
       {{"agent.status", Json{{"status", "needs"}}}, {"agent.prompt_sent", Json::object()}},
       false,
       ExecStatus::running,
       ""},
      {"waiting for the user", {{"agent.status", Json{{"status", "needs"}}}}, false, ExecStatus::stuck, ""},
      {"a turn end while prompts wait settles nothing",
       {{"agent.turn_done", Json{{"stop_reason", "cancelled"}}}},
       true,
       ExecStatus::running,
       ""},
  };
  for (const auto& c : cases) {
    {
      // The cases share one fixture, so whatever an earlier case ended has to be set running
      // again, with its old text cleared.
      auto engine = shared_->flows.lock();
      flow::Run& run = engine->runs.at("r1");
      run.status = RunStatus::running;
      Execution& e = *run.exec_mut("root", "review");
      e.status = ExecStatus::running;
      e.last_text.clear();
    }
    bring_back_agent();
    // Has to follow bring_back_agent, which settles the queue and would undo a busy flag set
    // earlier.
    shared_->supervisor.lock()->queue_of(kAgent).busy = c.busy_queue;
    // Sends the frames directly, because turn_done would release the queue and defeat the busy
    // case.
    for (const auto& [method, params] : c.frames) frame(method, params);
    const Execution e = exec();
    EXPECT_EQ(e.status, c.want) << c.what;
    EXPECT_EQ(e.last_text, c.want_text) << c.what;
  }
}

// A council node's result holds every member's reply: it is built after the council engine's lock
// is let go, so a large reply keeps no council request waiting while its text is put together. The
// checked build aborts where the text is built under any lock, and the node takes the result.
TEST_F(SettleTest, ACouncilResultIsBuiltWithNoCouncilLockHeld) {
  council::RunState council_run;
  council_run.run_id = "c-big";
  council_run.council_name = "Review";
  council_run.status = council::RunStatus::done;
  council::Member member;
  member.backend = "claude";
  member.state = council::MemberState::done;
  member.settled = true;
  member.reply = std::string(4'000'000, 'x');
  council_run.members.push_back(member);
  shared_->councils.lock()->runs.emplace("c-big", std::move(council_run));
  {
    auto engine = shared_->flows.lock();
    Execution& e = *engine->runs.at("r1").exec_mut("root", "review");
    // Without an agent, the execution is tied to its work only by the council run id, which the
    // event below also carries.
    e.agent_id.reset();
    e.council_run_id = "c-big";
  }
  // The event holds just the id and status, so the large reply has to be read from the stored
  // council run.
  ingest(*shared_,
         protocol::Frame::event("council.run", Json{{"run", {{"run_id", "c-big"}, {"status", "done"}}}}));
  // Leaving the running state shows that the result was taken; the lock rule itself is enforced by
  // the abort in the checked build.
  EXPECT_NE(exec().status, ExecStatus::running);
}

TEST(SettleDeathTest, ACouncilResultBuiltUnderALockAborts) {
  if (!sync::kCheckedLocks) GTEST_SKIP() << "the check is made only in the checked build";
  // This style runs the test again in a fresh child process instead of continuing from a bare
  // fork, which is the dependable choice when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  auto shared = testing::make_test_shared(dir.path(), registry::Registry{});
  council::RunState run;
  run.status = council::RunStatus::done;
  // The run is a local one with no members, so it is holding the councils lock that causes the
  // abort, not the size of the text or whose run it is.
  EXPECT_DEATH(shared->councils.with([&](const council::Engine&) { (void)council::node_result(run); }),
               "long work under a lock: building a council's result while holding councils \\(rank 130\\)");
}

TEST_F(SettleTest, AReminderThatCannotBeDeliveredFailsTheExecution) {
  // With the agent gone from the registry, the very first reminder has nowhere to go, and the
  // execution fails at once instead of using up its reminders.
  shared_->registry.lock()->agents.clear();
  {
    auto engine = shared_->flows.lock();
    // Called directly with the flows lock already held, as it works on the engine passed in.
    settle(*shared_, *engine, "r1", "root", "review", kAgent, false);
  }
  EXPECT_EQ(exec().status, ExecStatus::failed);
  EXPECT_EQ(exec().last_text, "Couldn't remind the agent to finish: unknown agent");
}

}  // namespace
}  // namespace talvo::flow
