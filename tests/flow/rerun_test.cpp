/*
 * Checks `rerun`, which takes a node of an existing run back to its input event, sets aside the
 * work that followed and opens the run again, and `restore_scope_worktree`, which brings back a
 * chain's missing folder. Runs are written straight into the engine as graphs of approval gates,
 * so no agent program is needed: a gate that gets started just waits as pending. The usual order
 * is to store a finished run, add competing runs copied from it, call `rerun`, then read back the
 * record and the journal. A derived fixture adds a git repository with two commits, so a reset
 * from the later one to the earlier can be seen.
 */
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/makings/makings.h"

#include "flow/reruns/rerun.h"
#include "flow/runs.h"
#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace rerun_test {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// An approval node stops at pending until somebody decides, which keeps a rerun from moving on to
// the next node while a test looks at it. With `wait_all` the gate is a join that waits for all
// its incoming branches.
NodeDef gate(std::string id, std::optional<std::string> target = std::nullopt, bool wait_all = false) {
  NodeDef n;
  n.id = std::move(id);
  n.kind = NodeKind::approval;
  n.target = std::move(target);
  n.wait_all = wait_all;
  return n;
}

EdgeDef approved(std::string from, std::string to) {
  return EdgeDef{std::move(from), std::move(to), "approved", std::nullopt};
}

// The id tells events apart afterwards, for instance to show that a rerun kept the very event that
// had triggered the node.
bus::BusEvent replay_event(std::string id) {
  bus::BusEvent e;
  e.id = std::move(id);
  e.ts = 1;
  e.topic = "manual";
  return e;
}

// Each execution with its node, chain, status and start time; absent when the chain has none.
std::optional<Execution> exec_of(const flow::Run& run, std::string_view node,
                                 std::string_view scope = "root") {
  for (const auto& e : run.executions) {
    // Returns a copy, which stays usable whatever happens to the run record.
    if (e.scope == scope && e.node == node) return e;
  }
  return std::nullopt;
}

// Public: the case tables' set-up steps take the fixture.
class FlowRerunTest : public ::testing::Test {
 public:
  // Only the fixed folder is created; `elsewhere_` serves just as a path that differs from it.
  FlowRerunTest() {
    shared_ = testing::make_test_shared(dir_.path());
    stdfs::create_directories(fixed_);
  }

  // A run "r1000" of the gates with the edges, working in the fixed folder, whose named
  // executions of the root chain ended done in the order given (started 10, 20, ...); the run is
  // done. Stored in the engine; `shape` changes the record before it is.
  std::string finished_run(std::vector<NodeDef> nodes, std::vector<EdgeDef> edges,
                           const std::vector<std::string>& done,
                           const std::function<void(flow::Run&)>& shape = nullptr) {
    flow::Run run;
    run.id = "r1000";
    run.flow_id = "gates";
    run.def.id = "gates";
    run.def.workdir = Workdir::fixed(fixed_.string());
    run.def.nodes = std::move(nodes);
    run.def.edges = std::move(edges);
    run.status = RunStatus::done;
    run.created_ts = 5;
    run.ended_ts = 100;
    run.workdir = fixed_.string();
    Scope root;
    root.id = "root";
    root.workdir = run.workdir;
    // Both lists are indexed by edge, so they need one entry for each edge of the definition.
    root.traversals.assign(run.def.edges.size(), 0);
    root.exhausted.assign(run.def.edges.size(), false);
    run.scopes.push_back(root);
    // Start times follow the order of `done`, not of the definition: the first node starts at 10
    // and ends at 11, the third starts at 30 and ends at 31. Tests rely on these numbers to tell
    // earlier work from later.
    std::uint64_t ts = 10;
    for (const auto& node : done) {
      Execution& e = run.exec_or_new("root", node);
      e.status = ExecStatus::done;
      e.started_ts = ts;
      e.ended_ts = ts + 1;
      e.last_trigger = replay_event("ev-" + node);
      ts += 10;
    }
    // Runs after all the defaults are in place, so it can override any of them, and before the run
    // is stored, so the engine never holds a half-shaped record.
    if (shape) shape(run);
    shared_->flows.lock()->runs.insert_or_assign(run.id, run);
    return run.id;
  }
  // A running copy of the run under another id, working in `folder`.
  void add_other_run(const std::string& id, const stdfs::path& folder,
                     const std::function<void(flow::Run&)>& shape = nullptr) {
    // Copies r1000, so `finished_run` must have stored it before; `at` throws otherwise. The copy
    // also takes over mounts, executions and task, which a caller clears or changes in `shape`
    // when they would clash by themselves.
    auto engine = shared_->flows.lock();
    flow::Run other = engine->runs.at("r1000");
    other.id = id;
    other.status = RunStatus::running;
    other.ended_ts.reset();
    other.created_ts = 50;
    other.workdir = folder.string();
    // All chains move along with the run, so whether it occupies a folder depends on the `folder`
    // argument alone.
    for (auto& s : other.scopes) s.workdir = folder.string();
    if (shape) shape(other);
    engine->runs.insert_or_assign(id, other);
  }
  // Gives a copy taken under the lock, so tests can inspect it without holding the engine.
  flow::Run run(const std::string& id = "r1000") { return shared_->flows.lock()->runs.at(id); }
  // Reads the entries back from the run's folder on disk, so it shows what was really written.
  std::vector<Json> journal(const std::string& id = "r1000") {
    return read_journal(shared_->paths.flows_dir() / "runs" / id);
  }

  testing::TempDir dir_;
  const stdfs::path fixed_ = dir_.path() / "fixed";
  const stdfs::path elsewhere_ = dir_.path() / "elsewhere";
  std::shared_ptr<state::RuntimeState> shared_;
};

// Each row breaks one condition, and some break two to fix which refusal comes first. Whatever the
// refusal, the run record must stay equal to its earlier copy and the journal must stay empty.
TEST_F(FlowRerunTest, RefusalsComeInTheirOrderAndChangeNothing) {
  struct Case {
    std::string name;
    std::string run_id;
    std::string node;
    std::optional<std::string> scope;
    std::function<void(flow::Run&)> shape;
    std::function<void(FlowRerunTest&)> others;
    std::string want;
  };
  // Dereferences the lookup, so it may be used only for nodes that have an execution, here "a" and
  // "b".
  const auto exec = [](flow::Run& r, const char* node) -> Execution& { return *r.exec_mut("root", node); };
  // Two live runs of the task exist in the second row, and the one created later is named: r3000
  // at 60 against r2000 at 50. In the third row the folder is taken and the limit of 1 is reached
  // as well, and the folder is reported. "c" is defined but missing from the done list, so it
  // never ran.
  const std::vector<Case> cases = {
      {"unknown run", "r9999", "a", std::nullopt, nullptr, nullptr, "No run r9999."},
      {"task running elsewhere", "r1000", "a", std::nullopt, [](flow::Run& r) { r.task_id = "t-1"; },
       [](FlowRerunTest& t) {
         t.add_other_run("r2000", t.elsewhere_, [](flow::Run& o) { o.task_id = "t-1"; });
         t.add_other_run("r3000", t.elsewhere_, [](flow::Run& o) {
           o.task_id = "t-1";
           o.created_ts = 60;
         });
       },
       "This task is already running in r3000. Open that run to continue."},
      {"folder in use before the limit", "r1000", "a", std::nullopt,
       [](flow::Run& r) { r.def.max_concurrent_runs = 1; },
       [](FlowRerunTest& t) { t.add_other_run("r2000", t.fixed_); },
       "This folder is still in use by run r2000. Open that run to continue, or cancel it before reusing "
       "this folder."},
      {"run limit", "r1000", "a", std::nullopt, [](flow::Run& r) { r.def.max_concurrent_runs = 1; },
       [](FlowRerunTest& t) { t.add_other_run("r2000", t.elsewhere_); },
       "This agentflow is at its run limit. Wait for a run to finish, then try again."},
      {"unknown chain", "r1000", "a", "side", nullptr, nullptr, "This run has no chain side."},
      {"never ran", "r1000", "c", std::nullopt, nullptr, nullptr,
       "That node never ran on this chain, so there's nothing to redo."},
      {"node pending", "r1000", "a", std::nullopt,
       [&](flow::Run& r) { exec(r, "a").status = ExecStatus::pending; }, nullptr,
       "That node is still going. Cancel the chain first."},
      {"other node stuck", "r1000", "a", std::nullopt,
       [&](flow::Run& r) { exec(r, "b").status = ExecStatus::stuck; }, nullptr,
       "Something else on this chain is still going. Cancel the chain first."},
      {"nothing to replay", "r1000", "a", std::nullopt,
       [&](flow::Run& r) { exec(r, "a").last_trigger.reset(); }, nullptr,
       "That node has no input event to replay."},
      {"borrowed own folder", "r1000", "a", std::nullopt, [](flow::Run& r) { r.borrowed = true; }, nullptr,
       "This run is on a Worktree you opened. Run the flow again from its Task panel instead."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared_->flows.lock()->runs.clear();
    finished_run({gate("a"), gate("b"), gate("c")}, {approved("a", "b"), approved("b", "c")}, {"a", "b"},
                 c.shape);
    // Must follow `finished_run`, because the other runs are made from r1000, and precede the copy
    // below, so that the copy shows the state just before the call.
    if (c.others) c.others(*this);
    const flow::Run before = run();
    auto got = rerun(*shared_, c.run_id, c.node, c.scope);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fmt(), c.want);
    EXPECT_EQ(run(), before);
    EXPECT_TRUE(journal().empty());
  }
}

// A task's plan counts its runs against its own limit: a live run of another task's plan of the
// same id, or of the global definition of that id, leaves room for a rerun of this one.
TEST_F(FlowRerunTest, APlanAtOneRunIsRerunWhileOthersOfItsIdRun) {
  struct Case {
    std::string what;
    std::optional<std::string> other_task;  // the live run's task and plan; none: the global definition
  };
  const Case cases[] = {{"another task's plan", "t-1"}, {"the global definition", std::nullopt}};
  {
    // The block ends the registry lock before any rerun starts. The project is moved into the
    // registry last, because both tasks are built from it.
    auto reg = shared_->registry.lock();
    auto project = testing::one_tree_project(dir_.path() / "repo");
    for (const char* task : {"t-1", "t-2"}) {
      const stdfs::path folder = dir_.path() / task;
      stdfs::create_directories(folder);
      reg->tasks.push_back(
          testing::task_on_own_worktree(project, task, std::string("w-") + task, folder, task));
    }
    reg->projects.push_back(std::move(project));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shared_->flows.lock()->runs.clear();
    // Gives a function that turns a run into one of the plan "plan" with a limit of one. The task
    // goes on the definition as well as on the run; with none, the run belongs to the global
    // definition.
    const auto plan_of = [](std::optional<std::string> task) {
      return [task = std::move(task)](flow::Run& r) {
        r.flow_id = "plan";
        r.def.id = "plan";
        r.def.max_concurrent_runs = 1;
        r.def.task_id = task;
        r.task_id = task;
      };
    };
    finished_run({gate("a"), gate("b")}, {approved("a", "b")}, {"a", "b"}, plan_of("t-2"));
    // This run is live under the same definition id, so a count by id alone would reach the limit
    // of 1 and refuse the rerun below.
    add_other_run("r2000", elsewhere_, plan_of(c.other_task));
    auto got = rerun(*shared_, "r1000", "a", std::nullopt);
    ASSERT_TRUE(got) << got.error().fmt();
    const flow::Run after = run();
    EXPECT_EQ(after.status, RunStatus::running);
    EXPECT_EQ(exec_of(after, "a")->status, ExecStatus::pending);
    EXPECT_EQ(run("r2000").status, RunStatus::running);
  }
}

// In a run with its own folder, start times decide what is set aside. Here a, b and c started at
// 10, 20 and 30; rerunning b supersedes c, keeps a, and cancels what c had fanned out.
TEST_F(FlowRerunTest, OwnFolderRerunSupersedesLaterWorkCancelsItsFanOutAndReopensTheRun) {
  finished_run({gate("a"), gate("b"), gate("c"), gate("x")}, {approved("a", "b"), approved("b", "c")},
               {"a", "b", "c"}, [](flow::Run& r) {
                 // Two chains hang below the root, one fanned out by c and one by a, to show that
                 // only the chain of a superseded node is touched.
                 for (const char* chain : {"fan-c", "fan-a"}) {
                   Scope s;
                   s.id = chain;
                   s.parent = "root";
                   s.workdir = r.workdir;
                   r.scopes.push_back(s);
                 }
                 r.exec_or_new("fan-c", "x").status = ExecStatus::blocked;
                 r.exec_or_new("fan-a", "x").status = ExecStatus::done;
                 // The first braces name the execution that opened the batch, by chain, node and
                 // round. Both batches start out joined, so the checks below can see c's being
                 // reopened while a's stays as it was.
                 r.batches.push_back(Batch{{"root", "c", 1}, 0, {"fan-c"}, true});
                 r.batches.push_back(Batch{{"root", "a", 1}, 0, {"fan-a"}, true});
               });
  auto got = rerun(*shared_, "r1000", "b", std::nullopt);
  ASSERT_TRUE(got) << got.error().fmt();
  EXPECT_EQ(*got, "r1000");

  const flow::Run after = run();
  EXPECT_EQ(after.status, RunStatus::running);
  EXPECT_FALSE(after.ended_ts);
  EXPECT_TRUE(after.touched);
  EXPECT_EQ(exec_of(after, "a")->status, ExecStatus::done);
  EXPECT_EQ(exec_of(after, "b")->status, ExecStatus::pending);  // queued, then started: a gate waits
  EXPECT_EQ(exec_of(after, "b")->last_trigger->id, "ev-b");
  EXPECT_EQ(exec_of(after, "c")->status, ExecStatus::superseded);
  // The superseded execution keeps the end time it had, 30 + 1, and is not stamped with the time
  // of the rerun.
  EXPECT_EQ(exec_of(after, "c")->ended_ts, 31U);
  EXPECT_EQ(exec_of(after, "x", "fan-c")->status, ExecStatus::canceled);
  // The blocked execution in the fan-out had not ended, so canceling it has to give it an end
  // time.
  EXPECT_NE(exec_of(after, "x", "fan-c")->ended_ts, 0U);
  EXPECT_EQ(exec_of(after, "x", "fan-a")->status, ExecStatus::done);
  EXPECT_FALSE(after.batches[0].joined);
  EXPECT_TRUE(after.batches[1].joined);
  EXPECT_TRUE(after.worktree_id);  // the fixed folder is registered again

  // The checks inside the loop run only for matching entries, so these flags make sure that such
  // entries exist at all.
  bool journaled = false;
  bool announced = false;
  for (const auto& entry : journal()) {
    if (entry["kind"] == "rerun_in_place") {
      journaled = true;
      EXPECT_EQ(entry["node"], "b");
      EXPECT_EQ(entry["scope"], "root");
      // A rerun in the run's own folder leaves this key out, whereas one over shared folders
      // writes it even when it is null.
      EXPECT_FALSE(entry.contains("task_id"));
    }
    if (entry["kind"] == "event" && entry["event"]["topic"] == "run.started") {
      announced = true;
      EXPECT_EQ(entry["event"]["data"]["rerun"], true);
      EXPECT_EQ(entry["event"]["summary"], "Agentflow run r1000 reopened for rerun from b");
    }
  }
  EXPECT_TRUE(journaled);
  EXPECT_TRUE(announced);
}

// A rerun sets aside only what started after its target: nothing when the target never started
// (a gate approved before it stays done).
TEST_F(FlowRerunTest, ARerunSupersedesOnlyWhatStartedAfterItsTarget) {
  // `want` lists the status of every node after the rerun, so a node that is set aside by mistake
  // shows as clearly as one that is missed.
  struct Case {
    std::string what;
    std::string target;
    bool started;  // whether the target's execution had started
    std::map<std::string, ExecStatus> want;
  };
  const Case cases[] = {
      {"middle node that ran",
       "b",
       true,
       {{"a", ExecStatus::done}, {"b", ExecStatus::pending}, {"c", ExecStatus::superseded}}},
      {"middle node that never started",
       "b",
       false,
       {{"a", ExecStatus::done}, {"b", ExecStatus::pending}, {"c", ExecStatus::done}}},
      {"last node that never started",
       "c",
       false,
       {{"a", ExecStatus::done}, {"b", ExecStatus::done}, {"c", ExecStatus::pending}}},
      {"first node that ran",
       "a",
       true,
       {{"a", ExecStatus::pending}, {"b", ExecStatus::superseded}, {"c", ExecStatus::superseded}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shared_->flows.lock()->runs.clear();
    finished_run({gate("a"), gate("b"), gate("c")}, {approved("a", "b"), approved("b", "c")}, {"a", "b", "c"},
                 [&](flow::Run& r) {
                   if (c.started) return;
                   // A start time of 0 means the node never started. Compared as a plain number it
                   // would lie before 10, 20 and 30 and make all the other nodes look later, yet
                   // the rows expect them to stay done.
                   Execution& target = *r.exec_mut("root", c.target);
                   target.status = ExecStatus::blocked;
                   target.started_ts = 0;
                   target.ended_ts = 0;
                 });
    auto got = rerun(*shared_, "r1000", c.target, std::nullopt);
    ASSERT_TRUE(got) << got.error().fmt();
    std::map<std::string, ExecStatus> statuses;
    // The node id is enough as a key, because these runs have only the root chain.
    for (const auto& e : run().executions) statuses[e.node] = e.status;
    EXPECT_EQ(statuses, c.want);
  }
}

// The run is already live, so it must neither be announced as started again nor count against its
// own limit of 1. Since it is paused, the node stays queued instead of being started and becoming
// pending.
TEST_F(FlowRerunTest, ARunningRunIsNotAnnouncedAgainAndAPausedOneKeepsTheNodeQueued) {
  finished_run({gate("a"), gate("b")}, {approved("a", "b")}, {"a", "b"}, [](flow::Run& r) {
    r.status = RunStatus::running;
    r.ended_ts.reset();
    r.paused = true;
    r.def.max_concurrent_runs = 1;
  });
  auto got = rerun(*shared_, "r1000", "a", std::nullopt);
  ASSERT_TRUE(got) << got.error().fmt();
  const flow::Run after = run();
  EXPECT_TRUE(after.paused);
  EXPECT_EQ(exec_of(after, "a")->status, ExecStatus::queued);
  EXPECT_EQ(exec_of(after, "b")->status, ExecStatus::superseded);
  // The rerun itself may be journaled; what must be absent is an event entry such as a second
  // `run.started`.
  for (const auto& entry : journal()) EXPECT_NE(entry["kind"], "event");
}

// A run over shared folders: one mount "api" (not git, so nothing to reset) and the graph
// a -> b -> j, x -> j, b -> k, b -> c -> k where j and k wait for all their branches; b's council
// run is stopped when b is set aside.
TEST_F(FlowRerunTest, SharedRerunSupersedesDownstreamAndReopensWaitAllJoins) {
  // The numbers are positions in the edge list: 0 a to b, 1 b to j, 2 x to j, 3 b to k, 4 b to c,
  // 5 c to k.
  struct Case {
    std::string name;
    std::string node;
    std::vector<std::uint64_t> arrived_j;  // the chain's arrivals at j, by edge
    std::vector<std::uint64_t> fired_j;    // j's execution's inputs from its last firing
    std::vector<std::uint64_t> want_j;     // absent entry when empty
    std::vector<std::uint64_t> want_k;
    std::vector<std::string> superseded;
  };
  // Arrivals from nodes that will run again are dropped, and the others are kept. Rerunning a
  // drops edge 1 at j, which comes from b, and keeps edge 2, from x. If j had already fired with
  // {1, 2}, its inputs go back to the chain without edge 1, leaving {2}. Rerunning x drops edge 2
  // instead, keeps edge 1, and leaves edge 3 waiting at k.
  const std::vector<Case> cases = {
      {"arrivals of rerun nodes go", "a", {1, 2}, {}, {2}, {}, {"b", "c", "j", "k"}},
      {"a fired join regains the outside arrival", "a", {}, {1, 2}, {2}, {}, {"b", "c", "j", "k"}},
      {"a join fed only by rerun nodes starts over", "a", {1}, {}, {}, {}, {"b", "c", "j", "k"}},
      {"rerunning the outside branch keeps the others", "x", {1, 2}, {}, {1}, {3}, {"j"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared_->flows.lock()->runs.clear();
    // The done order is chosen so that start times would mislead: c started first, at 10, before a
    // at 20, and x at 30, after a. Rerunning a still supersedes c and spares x, so over shared
    // folders the edges decide, not the times.
    finished_run(
        {gate("a"), gate("b", "api"), gate("c"), gate("x"), gate("j", std::nullopt, true),
         gate("k", std::nullopt, true)},
        {approved("a", "b"), approved("b", "j"), approved("x", "j"), approved("b", "k"), approved("b", "c"),
         approved("c", "k")},
        {"c", "a", "x", "b", "j", "k"}, [&](flow::Run& r) {
          // Having a mount is what makes this a run over shared folders. The mount has no branch
          // and is not under git, so the rerun needs no reset and the row tests the graph alone.
          r.mounts.push_back(RunMount{"api", "p-api", "w-api", fixed_.string(), std::nullopt, false});
          auto& arrivals = r.scopes.front().join_arrivals;
          for (auto i : c.arrived_j) arrivals["j"].by_edge[i] = replay_event("in");
          // One branch has reached k in every row, so `want_k` shows whether b's arrival was kept
          // or dropped.
          arrivals["k"].by_edge[3] = replay_event("in");
          for (auto i : c.fired_j) r.exec_mut("root", "j")->join_inputs.by_edge[i] = replay_event("in");
          r.exec_mut("root", "b")->council_run_id = "council-1";
        });
    {
      // b's council run, still going: a rerun that sets b aside stops it.
      council::RunState council_run;
      // Stored afresh for each row, since a row that sets b aside leaves the council stopped. It
      // has one member, so there is something to see being stopped.
      council_run.run_id = "council-1";
      council_run.members.emplace_back();
      shared_->councils.lock()->runs.insert_or_assign("council-1", std::move(council_run));
    }
    auto got = rerun(*shared_, "r1000", c.node, std::nullopt);
    ASSERT_TRUE(got) << got.error().fmt();
    const flow::Run after = run();
    // Derived from the expected list, so a row needs no separate flag: the council belongs to b
    // and stops exactly when b is superseded.
    const bool stops_council = std::ranges::find(c.superseded, "b") != c.superseded.end();
    const auto council_reason = [&] {
      return shared_->councils.with([](council::Engine& e) { return e.runs["council-1"].reason; });
    };
    if (stops_council) {
      // Stopping the council may finish after `rerun` has returned, so the test waits for the
      // reason before it looks at the member.
      EXPECT_TRUE(testing::eventually([&] { return council_reason() == "canceled"; }));
      EXPECT_EQ(shared_->councils.lock()->member("council-1", 0)->state, council::MemberState::stopped);
    } else {
      EXPECT_FALSE(council_reason());
    }
    const auto edges_at = [&](const char* node) {
      std::vector<std::uint64_t> out;
      const auto found = after.scopes.front().join_arrivals.find(node);
      if (found == after.scopes.front().join_arrivals.end()) return out;
      // A join left without arrivals has to lose its whole entry, not keep an empty one. That is
      // why an empty `want_j` or `want_k` stands for an absent entry.
      EXPECT_FALSE(found->second.empty());
      for (const auto& [i, e] : found->second.by_edge) out.push_back(i);
      return out;
    };
    EXPECT_EQ(edges_at("j"), c.want_j);
    EXPECT_EQ(edges_at("k"), c.want_k);
    for (const auto& e : after.executions) {
      const bool set_aside = std::ranges::find(c.superseded, e.node) != c.superseded.end();
      if (e.node == c.node) {
        EXPECT_EQ(e.status, ExecStatus::pending) << e.node;
      } else {
        EXPECT_EQ(e.status, set_aside ? ExecStatus::superseded : ExecStatus::done) << e.node;
      }
      if (set_aside) {
        // A superseded execution lets go of its council and its join inputs, so neither can be
        // used again when the node next runs.
        EXPECT_FALSE(e.council_run_id) << e.node;
        EXPECT_TRUE(e.join_inputs.empty()) << e.node;
      }
    }
    bool journaled = false;
    for (const auto& entry : journal()) {
      if (entry["kind"] != "rerun_in_place") continue;
      journaled = true;
      EXPECT_TRUE(entry.contains("task_id"));
      EXPECT_TRUE(entry["task_id"].is_null());
    }
    EXPECT_TRUE(journaled);
  }
}

// Folders over git: a repository with a first commit (the node's base) and a later one.
class FlowRerunGitTest : public FlowRerunTest {
 protected:
  // The order matters: `base_` is read before the second commit and `tip_` after it, so going back
  // to the base removes `later.txt`. The clone is registered as worktree "w-repo", which lets a
  // rerun find it by its path.
  FlowRerunGitTest() {
    origin_ = gitfx::make_origin(dir_.path());
    base_ = gitfx::sh(origin_.clone, {"rev-parse", "HEAD"});
    gitfx::commit_file(origin_.clone, "later.txt", "later\n", "later");
    tip_ = head(origin_.clone);
    shared_->registry.lock()->projects.push_back(testing::one_tree_project(origin_.clone, "w-repo"));
  }
  bool has_later(const stdfs::path& folder) { return stdfs::exists(folder / "later.txt"); }
  std::string head(const stdfs::path& folder) { return gitfx::sh(folder, {"rev-parse", "HEAD"}); }

  // Puts the folder's branch back on the later commit, without stray files.
  void back_to_tip(const stdfs::path& folder) {
    // Both commands are needed: the hard reset restores tracked files and the branch, but leaves
    // untracked files, which the clean then removes.
    gitfx::sh(folder, {"reset", "-q", "--hard", tip_});
    gitfx::sh(folder, {"clean", "-qfd"});
  }

  gitfx::Origin origin_;
  std::string base_;
  std::string tip_;
};

// A branch that still exists decides where the folder comes back, and the checkpoint is only the
// starting point for a branch found neither locally nor on origin. Where restoring isn't possible,
// the answer is one and the same refusal and no folder is created.
TEST_F(FlowRerunGitTest, AChainFolderThatWentIsRestoredFromItsBranchOriginOrCheckpoint) {
  const std::string local_tip = gitfx::unpushed_branch(origin_.clone, "feat-local", "local.txt");
  const std::string remote_tip = gitfx::pushed_branch(origin_, "feat-remote", "remote.txt");
  struct Case {
    std::string name;
    Workdir::Mode mode;
    std::optional<std::string> branch;
    std::optional<std::string> checkpoint;
    bool borrowed_root;
    std::string want_head;  // empty: refused
    std::string want_branch;
  };
  // The checkpoint is the first commit in all rows that have one, so a head at `local_tip` or
  // `remote_tip` proves that the branch was preferred. "origin/other" exists nowhere, so a local
  // branch "other" is made at the checkpoint.
  const std::vector<Case> cases = {
      {"local branch", Workdir::Mode::worktree, "feat-local", base_, false, local_tip, "feat-local"},
      {"branch only on origin", Workdir::Mode::worktree, "feat-remote", base_, false, remote_tip,
       "feat-remote"},
      {"new branch at the checkpoint", Workdir::Mode::worktree, "vesk/fresh", base_, false, base_,
       "vesk/fresh"},
      {"origin prefix dropped", Workdir::Mode::worktree, "origin/other", base_, false, base_, "other"},
      {"fixed folder", Workdir::Mode::fixed, "vesk/f1", base_, false, "", ""},
      {"no branch", Workdir::Mode::worktree, std::nullopt, base_, false, "", ""},
      {"no checkpoint", Workdir::Mode::worktree, "vesk/f2", std::nullopt, false, "", ""},
      {"root of a borrowed run", Workdir::Mode::worktree, "vesk/f3", base_, true, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder gets a new name in each row and is never created by the test, so it counts as
    // gone.
    const stdfs::path folder = dir_.path() / ("gone-" + std::to_string(n++));
    const std::string chain = c.borrowed_root ? "root" : "side";
    flow::Run run;
    run.id = "rabc";
    run.def.workdir.mode = c.mode;
    run.workdir = (dir_.path() / "run-root").string();
    run.repo = origin_.clone.string();
    run.borrowed = c.borrowed_root;
    Scope root;
    root.id = "root";
    // For the borrowed run the missing folder belongs to the root chain itself; in the other rows
    // the root is intact and the chain "side" below it has lost its folder.
    root.workdir = c.borrowed_root ? folder.string() : run.workdir;
    root.branch = c.borrowed_root ? c.branch : std::nullopt;
    run.scopes.push_back(root);
    if (!c.borrowed_root) {
      Scope side;
      side.id = "side";
      side.parent = "root";
      side.workdir = folder.string();
      side.branch = c.branch;
      run.scopes.push_back(side);
    }
    auto got = restore_scope_worktree(*shared_, run, chain, c.checkpoint);
    if (c.want_head.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().fmt(), "The original folder is gone: " + folder.string());
      EXPECT_FALSE(stdfs::exists(folder));
      continue;
    }
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(head(folder), c.want_head);
    EXPECT_EQ(gitfx::head_branch(folder), c.want_branch);
    auto reg = shared_->registry.lock();
    auto wt = reg->worktree(*got);
    ASSERT_TRUE(wt);
    EXPECT_TRUE(git::same_path((*wt)->path, folder));
    EXPECT_TRUE((*wt)->hidden);
    // The name comes from the run id without its leading "r", then the chain: "rabc" and "side"
    // give "run-abc-side".
    EXPECT_EQ((*wt)->name, "run-abc-side");
  }
}

// A chain's folder put back in a request's batch stays when its run names it; the batch takes back
// one whose run is gone meanwhile (its branch, there before, stays), and the record of worktrees
// being made is empty once the batch is over.
TEST_F(FlowRerunGitTest, AFolderPutBackIsKeptOnlyByARunThatNamesIt) {
  const std::string tip = gitfx::unpushed_branch(origin_.clone, "feat-chain", "chain.txt");
  for (const bool run_known : {true, false}) {
    SCOPED_TRACE(run_known ? "its run names it" : "its run is gone");
    const stdfs::path folder = dir_.path() / (run_known ? "kept" : "taken");
    flow::Run run;
    run.id = run_known ? "rkept" : "rgone";
    run.def.workdir.mode = Workdir::Mode::worktree;
    run.workdir = (dir_.path() / "run-root").string();
    run.repo = origin_.clone.string();
    run.scopes.push_back(Scope{.id = "root", .workdir = run.workdir});
    run.scopes.push_back(
        Scope{.id = "side", .parent = "root", .workdir = folder.string(), .branch = "feat-chain"});
    // The only difference between the two passes: when the batch ends, the engine either knows a
    // run whose chain names the folder or it doesn't.
    if (run_known) shared_->flows.lock()->runs.emplace(run.id, run);
    {
      // The batch is settled when this block ends, so the folder's head has to be read inside it;
      // in the second pass the folder is gone afterwards.
      makings::Batch batch(shared_->makings, "the rerun of run " + run.id);
      auto got = restore_scope_worktree(*shared_, run, "side", base_);
      ASSERT_TRUE(got) << got.error().fmt();
      EXPECT_EQ(head(folder), tip);
    }
    EXPECT_EQ(stdfs::exists(folder), run_known);
    EXPECT_TRUE(git::local_branch_exists(origin_.clone, "feat-chain").value());
    // Disk and registry have to agree: a folder that is taken back must not stay listed as a
    // worktree, and one that is kept must be.
    const bool recorded = shared_->registry.with([&](const registry::Registry& reg) {
      return std::ranges::any_of(reg.projects, [&](const auto& p) {
        return std::ranges::any_of(p.worktrees,
                                   [&](const auto& w) { return git::same_path(w.path, folder); });
      });
    });
    EXPECT_EQ(recorded, run_known);
    EXPECT_EQ(*makings::read_record(shared_->paths.makings()), std::vector<makings::Entry>{});
    // Git lets a branch be checked out in only one worktree, so the kept folder has to go before
    // the next pass restores the same branch elsewhere.
    if (run_known) gitfx::sh(origin_.clone, {"worktree", "remove", "--force", folder.string()});
  }
}

// The reset would wipe uncommitted work, so the rerun has to establish that the folder is clean at
// that very moment. Dirty files, or a git status that gives no answer, must stop it with the
// folder unchanged.
TEST_F(FlowRerunGitTest, AWorktreeRunIsResetToTheNodesBaseUnlessItsFolderIsDirty) {
  // `tracked_after_a_look` first has the folder looked at while clean and then changes a tracked
  // file, so an answer remembered from that look would be out of date.
  enum class Edit { none, untracked, tracked_after_a_look };
  struct Case {
    std::string name;
    bool visible;
    Edit edit;
    std::string want;                 // empty: rerun goes ahead; else what the refusal holds
    std::string fails_with = {};      // how git's status of the folder ends without an answer
  };
  std::vector<Case> cases = {
      {"clean", true, Edit::none, ""},
      {"dirty hidden worktree", false, Edit::untracked, "Commit or stash your changes in run-1000 first."},
      {"dirty visible worktree", true, Edit::untracked, "Commit or stash your changes in run-1000 first."},
      // A view (a snapshot) looked at the folder while it was clean, a moment before the edit.
      {"edited just after a view looked", true, Edit::tracked_after_a_look,
       "Commit or stash your changes in run-1000 first."},
  };
  // Adds a row for each way in which git can end without a usable status. The file is edited in
  // these rows too, so taking no answer for clean would destroy the user's line.
  for (const auto& way : gitfx::no_answers()) {
    cases.push_back({"no status: " + way.how, true, Edit::tracked_after_a_look, "", way.ending});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    back_to_tip(origin_.clone);
    // Drops what an earlier row's look remembered about this folder, so each row starts without a
    // stored answer.
    git::forget_branch_dirty(origin_.clone);
    if (c.edit == Edit::untracked) testing::write_file(origin_.clone / "scratch.txt", "wip\n");
    if (c.edit == Edit::tracked_after_a_look) {
      ASSERT_FALSE(git::branch_and_dirty(origin_.clone).dirty);
      testing::write_file(origin_.clone / "later.txt", "the user's line\n");
    }
    shared_->registry.lock()->projects.front().worktrees.front().hidden = !c.visible;
    shared_->flows.lock()->runs.clear();
    finished_run({gate("a"), gate("b")}, {approved("a", "b")}, {"a", "b"}, [&](flow::Run& r) {
      // Replaces the fixed folder that `finished_run` had set, because here the run has to count
      // as one working in a git worktree.
      r.def.workdir = Workdir{};
      r.def.workdir.mode = Workdir::Mode::worktree;
      r.workdir = origin_.clone.string();
      r.scopes.front().workdir = r.workdir;
      r.repo = origin_.clone.string();
      // The commit the node started from, which is where the reset goes; it lies one commit before
      // the branch's tip.
      r.exec_mut("root", "a")->base_sha = base_;
    });
    const std::string before = head(origin_.clone);
    std::optional<gitfx::FakeGit> fake;
    if (!c.fails_with.empty()) {
      fake.emplace(dir_, "git-script")
          .script(gitfx::failing("--no-optional-locks status --porcelain",
                                 "echo 'fatal: index file corrupt' >&2; " + c.fails_with));
    }
    auto got = rerun(*shared_, "r1000", "a", std::nullopt);
    // Puts the real git back before the checks below, which call git themselves to read the head.
    fake.reset();
    if (!c.want.empty() || !c.fails_with.empty()) {
      ASSERT_FALSE(got);
      // The rows without a status have an empty `want`, so what counts for them is the refusal
      // itself, the unmoved head and the kept edit.
      EXPECT_NE(got.error().fmt().find(c.want), std::string::npos) << got.error().fmt();
      EXPECT_EQ(head(origin_.clone), before);
      if (c.edit == Edit::tracked_after_a_look) {
        EXPECT_EQ(gitfx::read_text(origin_.clone / "later.txt"), "the user's line\n") << "the edit is wiped";
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(head(origin_.clone), base_);
    EXPECT_FALSE(has_later(origin_.clone));
    // The folder was registered beforehand, so the run takes up that worktree's id and gets no new
    // one.
    EXPECT_EQ(run().worktree_id, "w-repo");
  }
}

// Resetting several shared worktrees is all or nothing: every folder is checked before any is
// moved, so one that is dirty, occupied or without a status leaves both heads at the tip.
TEST_F(FlowRerunGitTest, SharedWorktreesAreResetOnlyWhenNoneIsDirtyOrOccupied) {
  const stdfs::path web = gitfx::add_git_worktree(origin_.clone, dir_.path() / "web", "web");
  struct Case {
    std::string name;
    bool dirty_web;
    std::function<void(FlowRerunTest&)> others;
    bool recorded = true;
    std::string want;           // empty: both reset
    bool status_fails = false;  // git gives no status of a folder: nothing says it is clean
  };
  // Occupation is recognised in two ways: by the worktree id on another run's execution, though
  // that run works elsewhere, and by the path it works in. Both rows clear the copied mounts, so
  // only that one trace is left to find. With nothing recorded there is nothing to reset, so even
  // the dirty folder doesn't stop the rerun.
  const std::vector<Case> cases = {
      {"both reset", false, nullptr, true, ""},
      {"one dirty stops all", true, nullptr, true,
       "Mount worktree " + web.string() +
           " has unmanaged dirty changes. Commit or stash them before rerunning."},
      {"occupied by id", false,
       [](FlowRerunTest& t) {
         t.add_other_run("r2000", t.elsewhere_, [](flow::Run& o) {
           o.mounts.clear();
           o.executions.front().worktree_id = "w-api";
         });
       },
       true, "Target \"api\" is currently occupied by active run r2000."},
      {"occupied by path", false,
       [&](FlowRerunTest& t) { t.add_other_run("r2000", web, [](flow::Run& o) { o.mounts.clear(); }); }, true,
       "Target \"web\" is currently occupied by active run r2000."},
      {"nothing recorded", true, nullptr, false, ""},
      {"no status stops all", false, nullptr, true, "git: fatal: no status here", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    back_to_tip(origin_.clone);
    back_to_tip(web);
    if (c.dirty_web) testing::write_file(web / "scratch.txt", "wip\n");
    shared_->flows.lock()->runs.clear();
    finished_run({gate("a", "api"), gate("b", "web")}, {approved("a", "b")}, {"a", "b"}, [&](flow::Run& r) {
      r.mounts.push_back(RunMount{"api", "p1", "w-api", origin_.clone.string(), "main", true});
      r.mounts.push_back(RunMount{"web", "p1", "w-web", web.string(), "web", true});
      // The base commits are kept by worktree id, since one node's start covers all the mounted
      // folders.
      if (c.recorded) r.exec_mut("root", "a")->base_heads = {{"w-api", base_}, {"w-web", base_}};
    });
    if (c.others) c.others(*this);
    const std::string& tip = tip_;
    std::optional<gitfx::FakeGit> fake;
    if (c.status_fails) {
      fake.emplace(dir_, "git-script")
          .script(gitfx::failing("--no-optional-locks status --porcelain",
                                 "echo 'fatal: no status here' >&2; exit 128"));
    }
    auto got = rerun(*shared_, "r1000", "a", std::nullopt);
    fake.reset();
    if (!c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().fmt(), c.want);
      EXPECT_EQ(head(origin_.clone), tip);
      EXPECT_EQ(head(web), tip);
      // A refused rerun leaves the execution as it was too, not only the folders.
      EXPECT_EQ(exec_of(run(), "a")->status, ExecStatus::done);
      continue;
    }
    ASSERT_TRUE(got) << got.error().fmt();
    // Without recorded base commits the rerun still goes ahead, but both folders stay at the tip.
    const std::string want = c.recorded ? base_ : tip;
    EXPECT_EQ(head(origin_.clone), want);
    EXPECT_EQ(head(web), want);
    EXPECT_EQ(exec_of(run(), "b")->status, ExecStatus::superseded);
  }
}

}  // namespace
}  // namespace rerun_test
}  // namespace talvo::flow
