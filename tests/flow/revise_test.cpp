/*
 * Exercises revising a live flow run and starting or revising a task's plan, against a private
 * state in a temporary folder. The first fixture stores a small definition and puts a
 * half-finished run of it straight into the engine's map. A test then calls `revise_run` and
 * compares copies of the run taken before and after, the stored definition and the journal. The
 * second fixture adds a registered project and task, so that `task_plan` can bind a plan to the
 * task, number its revisions and queue its starts. Refused calls are checked for leaving that
 * state as it was.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "flow/defs/task_plan.h"
#include "flow/nodes/finish.h"
#include "flow/reruns/revise.h"
#include "flow/routing/run_events.h"
#include "flow/runs.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace revise_test {
namespace {

namespace stdfs = std::filesystem;

// Nodes are approval nodes by default, so edges out of them route on "approved" and "rejected". A
// test that needs an agent node changes the kind afterwards.
NodeDef step(std::string id, std::optional<std::string> target = std::nullopt, bool wait_all = false) {
  NodeDef n;
  n.id = std::move(id);
  n.kind = NodeKind::approval;
  n.target = std::move(target);
  n.wait_all = wait_all;
  return n;
}

EdgeDef link(std::string from, std::string to, std::string on,
             std::optional<std::uint32_t> max = std::nullopt) {
  return EdgeDef{std::move(from), std::move(to), std::move(on), max};
}

// The caller picks the id, so a test can tell by it which of several events became a trigger or a
// join arrival. The timestamp decides whether an event falls before or after the start of its
// node's execution.
bus::BusEvent node_event(std::string id, std::string node, std::string topic, std::uint64_t ts) {
  bus::BusEvent e;
  e.id = std::move(id);
  e.ts = ts;
  e.topic = std::move(topic);
  e.source = bus::EventSource::flow();
  e.subject.run_id = "r1000";
  e.subject.node_id = std::move(node);
  return e;
}

// The pointer leads into `run.executions`, so the run passed in must be a named copy that outlives
// it; the result of `run()` used as a temporary would leave it dangling. It is null when the node
// has no execution in that scope.
const Execution* find_exec(const flow::Run& run, std::string_view node, std::string_view scope = "root") {
  for (const auto& e : run.executions) {
    if (e.scope == scope && e.node == node) return &e;
  }
  return nullptr;
}

class FlowReviseTest : public ::testing::Test {
 protected:
  FlowReviseTest() { shared_ = testing::make_test_shared(dir_.path()); }

  // The definition "gates" a -> b -> c, c -> a back on rejection (twice at most), in a multi
  // folder without projects (so nodes may target aliases), stored at rev 4.
  FlowDef gates() const {
    FlowDef def;
    def.id = "gates";
    def.name = "Gates";
    def.workdir.mode = Workdir::Mode::multi;
    def.nodes = {step("a"), step("b"), step("c")};
    def.edges = {link("a", "b", "approved"), link("b", "c", "approved"), link("c", "a", "rejected", 2)};
    def.rev = 4;
    return def;
  }
  // A running run "r1000" of `gates()` in which a and b are done (started 10 and 20), c waits for
  // its gate; `shape` changes the record before it is stored.
  void running_run(const std::function<void(flow::Run&)>& shape = nullptr) {
    const FlowDef def = gates();
    // A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_TRUE(shared_->flows.lock()->store.save(def));
    flow::Run run;
    run.id = "r1000";
    run.flow_id = def.id;
    run.def = def;
    run.created_ts = 5;
    run.workdir = (dir_.path() / "hub").string();
    run.notify_agent = "planner-1";
    Scope root;
    root.id = "root";
    root.workdir = run.workdir;
    // One entry for each edge, in the order of `def.edges`: a -> b 1, b -> c 2, c -> a 3, the last
    // one exhausted. The values differ so that a record which lands on the wrong edge after a
    // revision shows.
    root.traversals = {1, 2, 3};
    root.exhausted = {false, false, true};
    run.scopes.push_back(root);
    std::uint64_t ts = 10;
    for (const char* node : {"a", "b", "c"}) {
      Execution& e = run.exec_or_new("root", node);
      e.status = ExecStatus::done;
      e.started_ts = ts;
      e.ended_ts = ts + 1;
      ts += 10;
    }
    // The loop left c done like the others. Setting it back to pending and clearing its end makes
    // it the one unfinished node; it keeps its start of 30.
    run.exec_mut("root", "c")->status = ExecStatus::pending;
    run.exec_mut("root", "c")->ended_ts = 0;
    // This runs last, so a test can override what was set above, the definition included. The
    // stored definition is already saved by then and stays as `gates()` unless the test saves
    // another.
    if (shape) shape(run);
    // The record goes into the map directly and writes no journal, so a journal line found later
    // comes from the test or from the call it makes. A second call replaces the earlier r1000.
    shared_->flows.lock()->runs.insert_or_assign(run.id, run);
  }
  // Returns a copy made under the lock. A test can therefore hold one as its "before" and compare
  // it with another taken after the call.
  flow::Run run() { return shared_->flows.lock()->runs.at("r1000"); }
  // With a task the plan kept for that task is read, without one the global definition. The result
  // is copied while the engine's lock is still held and is empty when nothing is stored.
  std::optional<FlowDef> stored(std::optional<std::string> task = std::nullopt, std::string id = "gates") {
    auto engine = shared_->flows.lock();
    auto def = task ? engine->store.get_in_task(*task, id) : engine->store.get_global(id);
    return def ? std::optional(*def) : std::nullopt;
  }
  std::vector<Json> journal() { return read_journal(shared_->paths.flows_dir() / "runs" / "r1000"); }

  // Declared before `shared_`, so it is destroyed after it: the folder is still there while this
  // fixture lets go of its state.
  testing::TempDir dir_;
  std::shared_ptr<state::RuntimeState> shared_;
};

TEST_F(FlowReviseTest, RefusalsLeaveTheRunAndTheStoredDefinitionAlone) {
  // `shape` alters the stored run, `change` the definition that is sent; a null one leaves its
  // side as the fixture made it. `want` is the whole formatted message.
  struct Case {
    std::string name;
    std::string run_id;
    std::function<void(flow::Run&)> shape;
    std::function<void(FlowDef&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown run", "r9", nullptr, nullptr, "No run r9."},
      {"ended run", "r1000", [](flow::Run& r) { r.status = RunStatus::done; }, nullptr,
       "Cannot revise a run that has already ended."},
      {"another definition", "r1000", nullptr, [](FlowDef& d) { d.id = "other"; },
       "Flow id mismatch: run \"r1000\" belongs to \"gates\", definition has \"other\"."},
      {"done node dropped", "r1000", nullptr,
       [](FlowDef& d) {
         // b is done in the fixture, so leaving it out is refused even though the new edge a -> c
         // keeps the graph connected.
         d.nodes = {step("a"), step("c")};
         d.edges = {link("a", "c", "approved")};
       },
       "Cannot remove already completed node \"b\" during revision."},
      {"done node moved", "r1000", nullptr, [](FlowDef& d) { d.nodes[1].target = "api"; },
       "Cannot change target of completed node \"b\" (\"root\" -> \"api\") during revision."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh r1000 and a definition saved again at rev 4, so nothing
    // carries over from the case before.
    shared_->flows.lock()->runs.clear();
    running_run(c.shape);
    const flow::Run before = run();
    FlowDef def = gates();
    if (c.change) c.change(def);
    auto got = revise_run(*shared_, c.run_id, def, "planner-2");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fmt(), c.want);
    // The unknown-run case asks for r9, yet r1000 is compared there too: a refusal may not touch a
    // run that happens to exist.
    EXPECT_EQ(run(), before);
    EXPECT_EQ(stored()->rev, 4u);
    EXPECT_TRUE(journal().empty());
  }
}

TEST_F(FlowReviseTest, ADefinitionThatCannotBeSavedStopsNothing) {
  running_run([](flow::Run& r) {
    // The node "gone" is not part of `gates()`, so the revision would drop this running execution.
    // That gives it an agent to stop, which must not happen before the definition is saved.
    Execution& dropped = r.exec_or_new("root", "gone");
    dropped.status = ExecStatus::running;
    dropped.agent_id = "agent-gone";
  });
  // The execution's agent has to be in the registry, or its survival at the end would prove
  // nothing.
  shared_->registry.lock()->agents.push_back(registry::AgentRec{.id = "agent-gone", .worktree_id = "w1"});
  // The definition's file cannot be replaced: its ".tmp" sibling is a folder.
  stdfs::create_directories(shared_->paths.flows_dir() / "gates.json.tmp" / "blocker");
  const flow::Run before = run();
  auto got = revise_run(*shared_, "r1000", gates(), std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(run(), before);
  EXPECT_TRUE(shared_->registry.lock()->agent("agent-gone"));
}

TEST_F(FlowReviseTest, EdgeRecordsFollowTheirEdgesAndNewNodesStartWhereFinishedWorkLeads) {
  running_run([](flow::Run& r) {
    r.paused = true;
    r.replan = protocol::ReplanInfo{"c", "ev-replan", "needs a review"};
    r.project_ids = {"p1"};
    // An execution of a node that the new definition lacks. Having failed, it does not count as
    // completed work, so the removal is accepted; it ends up canceled and keeps its end time of
    // 33.
    Execution& failed = r.exec_or_new("root", "old");
    failed.status = ExecStatus::failed;
    failed.ended_ts = 33;
    // The arrival is keyed by edge index, here 1 for b -> c. The revision moves that edge to index
    // 3, and the arrival has to move with it.
    r.scopes.front().join_arrivals["c"].by_edge[1] = node_event("in", "b", "gate.approved", 25);
  });
  {
    // The inner block gives the engine's lock back before `revise_run` is called on the shared
    // state.
    auto engine = shared_->flows.lock();
    // b's events: one before its execution started (not replayed), then two it published.
    for (const auto& e :
         {node_event("e0", "b", "gate.approved", 5), node_event("e1", "b", "gate.approved", 21),
          node_event("e2", "b", "gate.approved", 22), node_event("e3", "b", "gate.rejected", 23)})
      EXPECT_TRUE(engine->journal("r1000", Json{{"kind", "event"}, {"event", e.to_json()}}));
  }
  FlowDef def = gates();
  // A blank id is taken as the run's own flow, as the "gates" in the answer shows. The rev sent is
  // ignored: the stored 4 becomes 5, not 100.
  def.id = " ";
  def.rev = 99;
  // c turns into a wait-all join, fresh has no incoming edge and is thus an entry node, and review
  // is reached by a new edge from the finished b.
  def.nodes = {step("a"), step("b"), step("c", std::nullopt, true), step("fresh"), step("review")};
  // Old 2 -> new 0, old 1 -> new 3, old 0 -> new 2; new edges at 1, 4 and 5 (nothing of a's to
  // replay there, so the join at c still waits).
  def.edges = {link("c", "a", "rejected", 2), link("b", "review", "approved"), link("a", "b", "approved"),
               link("b", "c", "approved"),    link("b", "c", "rejected"),      link("a", "c", "rejected")};
  auto got = revise_run(*shared_, "r1000", def, std::nullopt);
  ASSERT_TRUE(got) << got.error().fmt();
  EXPECT_EQ(*got, (Json{{"ok", true},
                        {"revised", true},
                        {"run_id", "r1000"},
                        {"flow_id", "gates"},
                        {"rev", 5},
                        {"task_id", nullptr}}));
  EXPECT_EQ(stored()->rev, 5u);

  const flow::Run after = run();
  EXPECT_EQ(after.def.rev, 5u);
  EXPECT_FALSE(after.paused);
  EXPECT_FALSE(after.replan);
  EXPECT_EQ(after.notify_agent, "planner-1");  // none given: the run keeps its own
  const Scope& root = after.scopes.front();
  // Position by position: c -> a takes the old 3, the new b -> review starts at 0, a -> b takes 1,
  // b -> c on approval takes 2, and the last two are new. The exhausted flag follows c -> a to the
  // front in the same way.
  EXPECT_EQ(root.traversals, (std::vector<std::uint32_t>{3, 0, 1, 2, 0, 0}));
  EXPECT_EQ(root.exhausted, (std::vector<bool>{true, false, false, false, false, false}));
  // c's arrival over b -> c (old 1) moves to 3; the replayed b -> c on rejection adds 4.
  ASSERT_TRUE(root.join_arrivals.contains("c"));
  EXPECT_EQ(root.join_arrivals.at("c").by_edge.at(3).id, "in");
  EXPECT_EQ(root.join_arrivals.at("c").by_edge.at(4).id, "e3");
  EXPECT_EQ(find_exec(after, "old")->status, ExecStatus::canceled);
  EXPECT_EQ(find_exec(after, "old")->ended_ts, 33u);
  // The new entry node starts from the revision; review from b's newest approval since it started.
  const Execution* fresh = find_exec(after, "fresh");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->status, ExecStatus::pending);
  EXPECT_EQ(fresh->last_trigger->topic, "run.started");
  EXPECT_EQ(fresh->last_trigger->summary, "Agentflow revised — starting newly added entry node");
  EXPECT_EQ(fresh->last_trigger->data, (Json{{"revised", true}}));
  EXPECT_EQ(fresh->last_trigger->subject.project_ids, std::vector<std::string>{"p1"});
  const Execution* review = find_exec(after, "review");
  ASSERT_NE(review, nullptr);
  // b started at 20, which rules out e0 at 5. Of its approvals at 21 and 22 the later one, e2, is
  // the trigger; e3 at 23 is a rejection and does not match this edge.
  EXPECT_EQ(review->last_trigger->id, "e2");
  const auto lines = journal();
  const auto revised =
      std::ranges::find_if(lines, [](const Json& line) { return line["kind"] == "flow_revised"; });
  ASSERT_NE(revised, lines.end());
  EXPECT_EQ((*revised)["rev"], 5);
}

// The journal holds a node's reply bounded: a new edge out of the node hands on the whole reply,
// from the node's execution.
TEST_F(FlowReviseTest, ANewEdgeOutOfAFinishedNodeHandsOnItsWholeReply) {
  // 200 KiB, long enough for `bounded_reply` to cut it, so the journaled text and the execution's
  // text differ.
  const std::string reply(200 * 1024, 'r');
  // `gates()` with a as an agent node whose end leads to b.
  const auto agent_a = [](FlowDef def) {
    def.nodes[0].kind = NodeKind::agent;
    def.nodes[0].prompt = "Look.";
    def.edges[0].on = "completed";
    return def;
  };
  running_run([&](flow::Run& r) {
    r.def = agent_a(r.def);
    // The execution keeps the uncut reply, while the journal line written below holds the bounded
    // form. The revision has to bring the two together.
    r.exec_mut("root", "a")->last_text = reply;
  });
  {
    auto engine = shared_->flows.lock();
    bus::BusEvent end = node_event("a-end", "a", "node.completed", 11);
    end.data = Json{{"text", bounded_reply(reply)}};
    EXPECT_TRUE(engine->journal("r1000", Json{{"kind", "event"}, {"event", end.to_json()}}));
  }
  // The same change to a is made here, so the new node and its edge are what differs from the
  // run's definition.
  FlowDef def = agent_a(gates());
  def.nodes.push_back(step("after"));
  def.edges.push_back(link("a", "after", "completed"));
  auto got = revise_run(*shared_, "r1000", def, std::nullopt);
  ASSERT_TRUE(got) << got.error().fmt();
  const flow::Run revised = run();
  const Execution* after = find_exec(revised, "after");
  ASSERT_NE(after, nullptr);
  ASSERT_TRUE(after->last_trigger);
  // The id shows that the trigger is the journaled event, and the text shows that its cut reply
  // was replaced by the execution's `last_text`.
  EXPECT_EQ(after->last_trigger->id, "a-end");
  EXPECT_EQ(after->last_trigger->data["text"], reply);
}

TEST_F(FlowReviseTest, TheSameDefinitionAgainStartsNothingAndSettlesARunWithNothingLive) {
  // With c done as well, no node is left to work or wait, although the run itself is still marked
  // as running.
  running_run([](flow::Run& r) { r.exec_mut("root", "c")->status = ExecStatus::done; });
  const flow::Run before = run();
  auto got = revise_run(*shared_, "r1000", gates(), "planner-2");
  ASSERT_TRUE(got) << got.error().fmt();
  const flow::Run after = run();
  EXPECT_EQ(after.executions, before.executions);
  EXPECT_EQ(after.status, RunStatus::done);  // nothing live is left: the revision settles it
  // The revision number rises even when the definition sent is the same as before.
  EXPECT_EQ((*got)["rev"], 5);
}

// A revision of a run over 10,000 nodes in a chain, adding one at the end, keeps every edge's
// record and the progress of the run (what it costs is held by bench/flow_large_bench).
TEST_F(FlowReviseTest, ALargeRevisionKeepsTheRunsProgress) {
  constexpr std::size_t kNodes = 10'000;
  FlowDef big = gates();
  big.nodes.clear();
  big.edges.clear();
  for (std::size_t i = 0; i < kNodes; ++i) {
    big.nodes.push_back(step("n" + std::to_string(i)));
    if (i > 0) big.edges.push_back(link(big.nodes[i - 1].id, big.nodes[i].id, "approved"));
  }
  ASSERT_TRUE(shared_->flows.lock()->store.save(big));
  running_run([&](flow::Run& r) {
    r.def = big;
    // The fixture's a, b and c are not nodes of the long chain. Left in, the done ones would count
    // as completed nodes being removed, which is refused.
    r.executions.clear();
    Execution& first = r.exec_or_new("root", "n0");
    first.status = ExecStatus::done;
    first.started_ts = 10;
    first.ended_ts = 11;
    Execution& second = r.exec_or_new("root", "n1");
    second.status = ExecStatus::pending;
    second.started_ts = 20;
    for (auto& chain : r.scopes) {
      // The records run parallel to the edges, so they are resized from the fixture's 3 entries to
      // the chain's 9,999.
      chain.traversals.assign(big.edges.size(), 0);
      chain.exhausted.assign(big.edges.size(), false);
    }
  });
  FlowDef longer = big;
  longer.nodes.push_back(step("last"));
  longer.edges.push_back(link(big.nodes.back().id, "last", "approved"));

  auto got = revise_run(*shared_, "r1000", longer, std::nullopt);
  ASSERT_TRUE(got) << got.error().fmt();
  EXPECT_EQ((*got)["rev"], 5);
  const flow::Run after = run();
  EXPECT_EQ(after.def.nodes.size(), kNodes + 1);
  // The chain of 10,000 nodes has 9,999 edges and the revision adds one, which makes 10,000
  // records.
  EXPECT_EQ(after.scopes.front().traversals.size(), kNodes);
  ASSERT_NE(find_exec(after, "n1"), nullptr);
  EXPECT_EQ(find_exec(after, "n1")->status, ExecStatus::pending);
  // The new last node hangs on n9999, which has not run, so the revision starts nothing and the
  // two executions stay as they were.
  EXPECT_EQ(after.executions.size(), 2u);
}

// ---- task plans

TEST_F(FlowReviseTest, ATopLevelKeyLeftOutKeepsItsStoredValue) {
  FlowDef kept = gates();
  kept.max_concurrent_runs = 1;
  kept.max_executions = 7;
  kept.enabled = true;
  for (const char* key : {"name", "enabled", "max_concurrent_runs", "max_executions", "workdir"}) {
    SCOPED_TRACE(key);
    running_run([&](flow::Run& r) { r.def = kept; });
    // Has to come after `running_run`, which saves `gates()` under the same id. Each round thereby
    // starts again from `kept` at rev 4.
    ASSERT_TRUE(shared_->flows.lock()->store.save(kept));
    Json sent = kept.to_json();
    sent.erase(key);
    auto def = FlowDef::from_value(sent);
    ASSERT_TRUE(def) << def.error().fmt();
    // Once parsed, a key that was left out can no longer be told from one sent with its default
    // value. `sent_keys` passes on which keys the JSON really held.
    auto got = revise_run(*shared_, "r1000", *def, std::nullopt, sent_keys(sent));
    ASSERT_TRUE(got) << got.error().fmt();
    FlowDef now = run().def;
    EXPECT_EQ(now.rev, 5u);
    // The rev is the one difference expected, so it is set back before the rest is compared as a
    // whole.
    now.rev = kept.rev;
    EXPECT_EQ(now.to_json(), kept.to_json());
    FlowDef saved = *stored();
    saved.rev = kept.rev;
    EXPECT_EQ(saved.to_json(), kept.to_json());
  }
}

TEST_F(FlowReviseTest, RaisingTheBudgetQueuesAgainWhatTheOldBudgetBlocked) {
  running_run([](flow::Run& r) {
    r.def.max_executions = 2;
    Execution* c = r.exec_mut("root", "c");
    // c is blocked by the budget before it ever started: no start time, but the trigger that
    // queued it is kept, so it can be queued again.
    c->status = ExecStatus::blocked;
    c->started_ts = 0;
    c->last_trigger = node_event("e-b", "b", "gate.approved", 25);
    c->blocked_reason = "This run hit its execution budget (2). Raise max_executions to let it continue.";
  });
  FlowDef raised = gates();
  raised.max_executions = 50;
  auto got = revise_run(*shared_, "r1000", raised, std::nullopt);
  ASSERT_TRUE(got) << got.error().fmt();
  const flow::Run now = run();
  EXPECT_TRUE(now.live());
  const Execution* c = find_exec(now, "c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->status, ExecStatus::pending) << c->last_text;
  EXPECT_FALSE(c->blocked_reason);
}

class TaskPlanTest : public FlowReviseTest {
 protected:
  TaskPlanTest() {
    stdfs::create_directories(task_dir_);
    auto reg = shared_->registry.lock();
    auto project = testing::one_tree_project(dir_.path() / "repo");
    // The task is built from `project` first, because the next line moves `project` into the
    // registry.
    reg->tasks.push_back(testing::task_on_own_worktree(project, kTask, "w-task", task_dir_, "task"));
    reg->projects.push_back(std::move(project));
  }
  FlowDef plan(std::optional<std::string> task = std::nullopt) const {
    FlowDef def;
    def.id = "plan1";
    def.name = "Plan";
    def.task_id = std::move(task);
    def.nodes = {step("a"), step("b")};
    def.edges = {link("a", "b", "approved")};
    // A number far from what the store would give, so the answers 1, 2 and 3 below prove that the
    // rev sent is not used.
    def.rev = 42;
    return def;
  }
  stdfs::path plan_file() const { return shared_->paths.root / "tasks" / kTask / "plans" / "plan1.json"; }

  static constexpr const char* kTask = "t-1abcdef0";
  // Built from the base class's `dir_`, which exists by then, and ready before the constructor's
  // body creates the folder.
  const stdfs::path task_dir_ = dir_.path() / "task-folder";
};

TEST_F(TaskPlanTest, BindingRefusalsWriteNothing) {
  {
    // A stored global definition whose id one of the cases picks for its plan.
    FlowDef global = plan();
    global.id = "review";
    ASSERT_TRUE(shared_->flows.lock()->store.save(global));
  }
  struct Case {
    std::string name;
    std::function<void(FlowDef&)> change;
    std::optional<std::string> flag;
    bool revise;
    std::string want;
  };
  // The flag is trimmed before it is compared, so "  t-2 " is reported as "t-2", and one of blanks
  // counts as not given. The last case passes the prefix t-1ab and gets the full task id back in
  // the message.
  const std::vector<Case> cases = {
      {"flag and definition differ", [](FlowDef& d) { d.task_id = "t-1"; }, "  t-2 ", false,
       "task_id mismatch: flag specifies \"t-2\", definition has \"t-1\"."},
      {"no task anywhere", nullptr, "  ", false,
       "Task agentflow definition must specify task_id (or pass --task)."},
      {"unknown task", nullptr, "t-9", false, "unknown_task"},
      {"id that is no file name", [](FlowDef& d) { d.id = "../x"; }, "t-1ab", false,
       "No agentflow named ../x."},
      {"a global of that id", [](FlowDef& d) { d.id = "review"; }, "t-1ab", false,
       "A global agentflow named \"review\" already exists; pick another plan id."},
      {"nothing to revise", nullptr, "t-1ab", true, "No active Plan Flow run in task t-1abcdef0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowDef def = plan();
    if (c.change) c.change(def);
    auto got = task_plan(*shared_, def, c.revise, std::nullopt, c.flag);
    ASSERT_FALSE(got);
    // For the unknown task the error's code is compared in place of its wording.
    if (c.want == "unknown_task") {
      EXPECT_EQ(got.error().code(), "unknown_task");
    } else {
      EXPECT_EQ(got.error().fmt(), c.want);
    }
    // No plan folder may appear for any refusal, and the id "../x" may not have written an x.json
    // in the data root.
    EXPECT_FALSE(stdfs::exists(shared_->paths.root / "tasks"));
    EXPECT_FALSE(stdfs::exists(shared_->paths.root / "x.json"));
    EXPECT_TRUE(shared_->flows.lock()->runs.empty());
  }
}

TEST_F(TaskPlanTest, APrefixNamesTheTaskAndEachStartOrRevisionRaisesTheStoredRevision) {
  auto first = task_plan(*shared_, plan("t-1ab"), false, "planner-1", std::nullopt);
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_EQ((*first)["task_id"], kTask);
  EXPECT_EQ((*first)["rev"], 1);
  EXPECT_EQ((*first)["queued"], false);
  EXPECT_EQ((*first)["revised"], false);
  ASSERT_TRUE((*first)["run_id"].is_string());
  EXPECT_TRUE(stdfs::exists(plan_file()));
  const std::string run_id = (*first)["run_id"].get<std::string>();
  {
    auto engine = shared_->flows.lock();
    EXPECT_EQ(engine->runs.at(run_id).notify_agent, "planner-1");
    const auto views = engine->task_plan_runs(kTask);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].run_id, run_id);
  }

  // The client sends the definition's task_id trimmed as the flag and the definition as written:
  // blanks around the id in the definition name the same task.
  auto second = task_plan(*shared_, plan(" t-1ab\t"), false, std::nullopt, "t-1ab");
  ASSERT_TRUE(second) << second.error().fmt();
  EXPECT_EQ((*second)["rev"], 2);
  EXPECT_EQ((*second)["task_id"], kTask);

  FlowDef revised = plan(kTask);
  revised.id = "";
  revised.nodes.push_back(step("extra"));
  auto third = task_plan(*shared_, revised, true, "planner-9", std::nullopt);
  ASSERT_TRUE(third) << third.error().fmt();
  EXPECT_EQ((*third)["revised"], true);
  EXPECT_EQ((*third)["rev"], 3);
  EXPECT_EQ((*third)["task_id"], kTask);
  EXPECT_EQ(stored(kTask, "plan1")->rev, 3u);
  // The task has been started twice by now, so the run that was revised is read from the answer
  // instead of being assumed.
  const std::string revised_run = (*third)["run_id"].get<std::string>();
  EXPECT_EQ(shared_->flows.lock()->runs.at(revised_run).notify_agent, "planner-9");
  const auto lines = read_journal(shared_->paths.flows_dir() / "runs" / revised_run);
  // A plan's revision is journaled as "plan_revised", while the revision of a global flow above
  // leaves a "flow_revised" line.
  EXPECT_TRUE(std::ranges::any_of(lines, [](const Json& line) { return line["kind"] == "plan_revised"; }));
}

TEST_F(TaskPlanTest, TasksWhosePlansShareAnIdEachRunReviseAndQueueTheirOwn) {
  constexpr const char* kBeta = "t-2bcdef01";
  const stdfs::path beta_dir = dir_.path() / "beta-folder";
  stdfs::create_directories(beta_dir);
  {
    auto reg = shared_->registry.lock();
    // Beta belongs to the same project as the first task but has its own worktree and folder, so
    // the two can be told apart by their workdir.
    reg->tasks.push_back(
        testing::task_on_own_worktree(reg->projects.front(), kBeta, "w-beta", beta_dir, "beta"));
  }
  FlowDef alpha = plan(kTask);
  // Both plans are called plan1 and allow one run at a time. If runs were counted by plan id
  // alone, beta's start would be queued behind alpha's.
  alpha.max_concurrent_runs = 1;
  FlowDef beta = plan(kBeta);
  beta.max_concurrent_runs = 1;
  beta.nodes = {step("x")};
  beta.edges = {};
  auto a = task_plan(*shared_, alpha, false, "planner-a", std::nullopt);
  ASSERT_TRUE(a) << a.error().fmt();
  auto b = task_plan(*shared_, beta, false, "planner-b", std::nullopt);
  ASSERT_TRUE(b) << b.error().fmt();
  ASSERT_EQ((*b)["queued"], false);
  const std::string a_run = (*a)["run_id"].get<std::string>();
  const std::string b_run = (*b)["run_id"].get<std::string>();
  {
    auto engine = shared_->flows.lock();
    const flow::Run& theirs = engine->runs.at(b_run);
    EXPECT_EQ(theirs.def.task_id, kBeta);
    EXPECT_EQ(theirs.task_id, kBeta);
    EXPECT_EQ(theirs.workdir, beta_dir.string());
    ASSERT_EQ(theirs.def.nodes.size(), 1u);
    EXPECT_EQ(theirs.def.nodes[0].id, "x");
    EXPECT_EQ(engine->runs.at(a_run).workdir, task_dir_.string());
  }

  FlowDef more = plan(kBeta);
  more.nodes = {step("x"), step("y")};
  more.edges = {link("x", "y", "approved")};
  auto revised = task_plan(*shared_, more, true, std::nullopt, std::nullopt);
  ASSERT_TRUE(revised) << revised.error().fmt();
  EXPECT_EQ((*revised)["run_id"], b_run);
  EXPECT_EQ(stored(kBeta, "plan1")->nodes.size(), 2u);
  // Beta's revision wrote beta's file; alpha's plan of the same id still begins with a.
  EXPECT_EQ(stored(kTask, "plan1")->nodes[0].id, "a");

  // A second start of alpha's plan waits for alpha's run, not for beta's.
  auto again = task_plan(*shared_, alpha, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_EQ((*again)["queued"], true);
  {
    auto engine = shared_->flows.lock();
    finish_run(*shared_, *engine, b_run, RunStatus::canceled);
    // The queue is keyed by the plan id that both tasks share. Ending beta's run frees no place
    // for alpha's waiting start, so the entry remains; ending alpha's run below takes it out and
    // starts it.
    EXPECT_EQ(engine->queued["plan1"].size(), 1u);
    finish_run(*shared_, *engine, a_run, RunStatus::canceled);
    EXPECT_TRUE(engine->queued["plan1"].empty());
    const auto live = engine->live_runs();
    // The two earlier runs are canceled, so the one live run is the start that was waiting, and it
    // carries alpha's task and folder.
    ASSERT_EQ(live.size(), 1u);
    const flow::Run& next = engine->runs.at(live[0].id);
    EXPECT_EQ(next.def.task_id, kTask);
    EXPECT_EQ(next.workdir, task_dir_.string());
  }
}

// A plan whose start cannot be saved, its run's first save or the start queue's file that would
// hold it, is refused and leaves the task's plan as it was: no file for a first plan, the revision
// it had for a later one.
TEST_F(TaskPlanTest, APlanWhoseStartCannotBeSavedLeavesThePlanAsItWas) {
  const stdfs::path runs = shared_->paths.flows_dir() / "runs";
  stdfs::create_directories(runs.parent_path());
  // A plain file where the folder of runs belongs makes the run's first save fail.
  testing::write_file(runs, "not a folder\n");
  FlowDef first = plan(kTask);
  // With one run allowed, the later start of the same plan has to go through the queue, which is
  // the second save under test.
  first.max_concurrent_runs = 1;
  auto refused = task_plan(*shared_, first, false, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused) << "answered " << refused->dump();
  EXPECT_EQ(refused.error().code(), "io") << refused.error().fmt();
  EXPECT_FALSE(stdfs::exists(plan_file()));
  EXPECT_TRUE(shared_->flows.lock()->runs.empty());

  stdfs::remove(runs);
  auto started = task_plan(*shared_, first, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error().fmt();
  ASSERT_EQ(stored(kTask, "plan1")->rev, 1u);
  const stdfs::path pending = shared_->paths.flows_dir() / "pending.json";
  // A folder in the place of the temporary file keeps pending.json from being replaced, the same
  // trick as with gates.json.tmp above.
  stdfs::create_directories(fs::tmp_sibling(pending));
  auto queued = task_plan(*shared_, first, false, std::nullopt, std::nullopt);
  ASSERT_FALSE(queued) << "answered " << queued->dump();
  EXPECT_EQ(queued.error().code(), "io") << queued.error().fmt();
  // The refused start would have made this 2. The start is also gone from the queue in memory, so
  // it cannot run later after the caller was told it failed.
  EXPECT_EQ(stored(kTask, "plan1")->rev, 1u);
  EXPECT_TRUE(shared_->flows.lock()->queued["plan1"].empty());
}

}  // namespace
}  // namespace revise_test
}  // namespace talvo::flow
