/*
 * Checks the engine's read-only questions about its runs: which run is live in a folder, which
 * tasks are busy, and what a worktree or a task's plan shows. The tests fill `engine.runs` and
 * `engine.queued` directly in memory, edit the stored runs through the references `add` returns,
 * then compare the answers. Two views are also built for the whole engine in one pass, and those
 * results must equal the answers asked for one at a time.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/flows/flow_engine.h"
#include "support/base/temp_dir.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

paths::Paths paths_at(const stdfs::path& root) {
  paths::Paths p;
  p.root = root;
  return p;
}

// `dir` must stay declared before `engine`, whose initializer reads its path. The folder is new
// and empty, so the engine starts without runs. Tests keep the references from `add` while adding
// more runs, so `engine.runs` must be a container whose insertions leave existing elements in
// place.
struct LookupFixture {
  testing::TempDir dir;
  Engine engine = Engine::load(paths_at(dir.path()));

  // A run of the definition with a root chain in `workdir`.
  Run& add(std::string id, std::string flow_id, std::uint64_t created,
           RunStatus status = RunStatus::running) {
    Run run;
    run.id = id;
    run.flow_id = std::move(flow_id);
    // Read from `run.flow_id` because the parameter was moved from on the line before.
    run.def.id = run.flow_id;
    run.created_ts = created;
    run.status = status;
    // Each run gets its own path, which is not created on disk, so two runs share a folder only
    // when a test says so. The root scope copies this value: a test that later sets `workdir` on
    // the run leaves the root scope at the old path.
    run.workdir = (dir.path() / ("w-" + id)).string();
    run.scopes.push_back(Scope{.id = "root", .workdir = run.workdir});
    return engine.runs.insert_or_assign(id, std::move(run)).first->second;
  }
  stdfs::path folder(std::string_view name) const {
    auto p = dir.path() / name;
    stdfs::create_directories(p);
    return p;
  }
};

// The scope matches the root chain that `add` creates; a test that needs another chain overwrites
// it.
Execution exec(std::string node, ExecStatus status) {
  Execution e;
  e.scope = "root";
  e.node = std::move(node);
  e.status = status;
  return e;
}

TEST(FlowLookups, LiveRunAtFindsTheNewestRunningRunInItsOwnOrAChainFolder) {
  LookupFixture f;
  const auto shared = f.folder("shared");
  f.add("r1", "a", 10).workdir = shared.string();
  // r2's own folder stays w-r2, so only chain c1 can lead to it. The chain's path is spelled with
  // an extra "." and a trailing separator, so the lookup must match folders and not raw strings.
  f.add("r2", "a", 30).scopes.push_back(Scope{.id = "c1", .workdir = (shared / "." / "").string()});
  f.add("r3", "a", 50, RunStatus::done).workdir = shared.string();
  auto& paused = f.add("r4", "a", 20);
  paused.paused = true;
  paused.workdir = shared.string();

  const auto at = [&](std::string_view except) {
    const flow::Run* r = f.engine.live_run_at(shared, except);
    return r ? r->id : std::string("none");
  };
  EXPECT_EQ(at(""), "r2");    // through its chain's folder; the newer done run does not count
  EXPECT_EQ(at("r2"), "r4");  // paused runs are live
  // With r4 erased and r2 excepted, r1 from 10 is the only live run left in the folder; r3 is
  // newer at 50 but done.
  f.engine.runs.erase("r4");
  EXPECT_EQ(at("r2"), "r1");
  EXPECT_EQ(f.engine.live_run_at(f.folder("elsewhere"), ""), nullptr);
}

TEST(FlowLookups, BusyTasksCountLiveRunsAndQueuedStarts) {
  LookupFixture f;
  f.add("r1", "a", 1).task_id = "t1";
  f.add("r2", "a", 2, RunStatus::failed).task_id = "t2";
  f.add("r3", "b", 3).paused = true;
  bus::BusEvent picked;
  picked.subject.task_id = "t4";
  // The first start names t3 itself, the second names a task only through its event's subject, t4,
  // and the third names none. All wait under flow "a", so they make no task busy for "b".
  f.engine.queued["a"] = {StartCause{.kind = StartCause::Kind::item, .event = picked, .task_id = "t3"},
                          StartCause{.kind = StartCause::Kind::event, .node = "n", .event = picked},
                          StartCause{.kind = StartCause::Kind::manual}};

  EXPECT_EQ(f.engine.live_run_of("a", "t1"), "r1");
  EXPECT_EQ(f.engine.live_run_of("a", "t2"), std::nullopt);
  // Only r1 counts: r2 has failed, and the three queued starts are not runs yet. For "b" the
  // paused r3 still counts.
  EXPECT_EQ(f.engine.active_count("a"), 1u);
  EXPECT_EQ(f.engine.active_count("b"), 1u);
  const struct {
    std::string flow, task;
    bool busy;
  } cases[] = {{"a", "t1", true}, {"a", "t2", false}, {"a", "t3", true},
               {"a", "t4", true}, {"b", "t1", false}, {"b", "t3", false}};
  for (const auto& c : cases)
    EXPECT_EQ(f.engine.task_busy(c.flow, c.task), c.busy) << c.flow << " " << c.task;
}

TEST(FlowLookups, SmallWordsAndCauses) {
  EXPECT_EQ(worse("needs", "needs"), "needs");
  EXPECT_EQ(worse("done", "idle"), "done");
  EXPECT_EQ(worse("running", "error"), "error");
  EXPECT_EQ(worse("error", "needs"), "error");
  // The dot belongs to the prefix: "run." matches while "run" and "nodes.x" do not.
  for (std::string_view t : {"run.", "node.completed", "gate.pending", "replan_needed"})
    EXPECT_TRUE(lifecycle(t)) << t;
  for (std::string_view t : {"run", "nodes.x", "task.created", ""}) EXPECT_FALSE(lifecycle(t)) << t;

  bus::BusEvent ev;
  ev.subject.task_id = "t-subject";
  EXPECT_EQ(cause_task({.kind = StartCause::Kind::event, .event = ev}), "t-subject");
  // A task id on the cause itself wins over the one in its event's subject.
  EXPECT_EQ(cause_task({.kind = StartCause::Kind::event, .event = ev, .task_id = "t-own"}), "t-own");
  EXPECT_EQ(cause_task({.kind = StartCause::Kind::plan, .task_id = "t-plan"}), "t-plan");
  EXPECT_EQ(cause_task({.kind = StartCause::Kind::cron, .node = "n"}), std::nullopt);
}

TEST(FlowLookups, WorktreeViewPrefersTheRunningRunAndFoldsItsExecutions) {
  LookupFixture f;
  // A finished run without its own repository shows nothing.
  f.add("r1", "a", 5, RunStatus::done).worktree_id = "w1";
  EXPECT_EQ(f.engine.wt_run("w1"), std::nullopt);

  // r2 is newer than r3, 9 against 7, and has a repository, yet the running r3 must be chosen.
  auto& newer = f.add("r2", "a", 9, RunStatus::done);
  newer.worktree_id = "w1";
  newer.repo = "/repo";
  auto& live = f.add("r3", "a", 7);
  live.worktree_id = "w1";
  live.def.name = "Review";
  live.repo = "/repo";
  live.executions = {exec("a", ExecStatus::done), exec("b", ExecStatus::failed), exec("c", ExecStatus::stuck),
                     exec("d", ExecStatus::pending)};
  // A copy, unlike the references around it: the edits below reach the engine only through
  // `insert_or_assign`.
  auto plan = f.add("r4", "a", 99);  // a task plan run never shows on a worktree
  plan.worktree_id = "w1";
  plan.def.task_id = "t";
  f.engine.runs.insert_or_assign("r4", plan);

  auto& other = f.add("r5", "a", 3, RunStatus::done);  // over, no repository: w2 shows nothing
  other.worktree_id = "w2";

  auto view = f.engine.wt_run("w1");
  ASSERT_TRUE(view);
  // The four executions fold to one pip, "error", while the node named is c, neither the failed b
  // nor the later pending d.
  EXPECT_EQ(*view, (protocol::WorktreeRun{"a", "Review", "r3", "running", "error", "c"}));
  // The snapshot's one pass over the runs chooses the same run for every worktree.
  const auto all = f.engine.all_wt_runs();
  // w2 has a run but nothing to show, so it gets no entry at all.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("w1"), *view);

  const struct {
    std::vector<Execution> execs;
    RunStatus status;
    std::string pip;
  } pips[] = {
      {{exec("a", ExecStatus::canceled), exec("b", ExecStatus::superseded)}, RunStatus::running, "done"},
      {{exec("a", ExecStatus::blocked), exec("b", ExecStatus::queued)}, RunStatus::running, "needs"},
      {{exec("a", ExecStatus::queued)}, RunStatus::running, "running"},
      {{exec("a", ExecStatus::done)}, RunStatus::failed, "error"},
  };
  // `live` refers to the stored run, so each case changes what the engine sees. In the last case
  // the only execution is done and the run's own failed status makes the pip "error".
  for (const auto& c : pips) {
    live.executions = c.execs;
    live.status = c.status;
    live.created_ts = 100;  // newest, so it is chosen even once over
    EXPECT_EQ(f.engine.wt_run("w1")->pip, c.pip);
  }
}

TEST(FlowLookups, LiveRunsListEveryWorktreeOfTheRunningRunsInStartOrder) {
  LookupFixture f;
  auto& later = f.add("r1", "a", 20);
  later.worktree_id = "w-main";
  later.task_id = "t";
  later.scopes.push_back(Scope{.id = "c1", .worktree_id = "w-chain"});
  later.executions = {exec("a", ExecStatus::done)};
  later.executions[0].worktree_id = "w-exec";
  f.add("r2", "a", 10);
  f.add("r3", "a", 5, RunStatus::canceled);

  const auto runs = f.engine.live_runs();
  ASSERT_EQ(runs.size(), 2u);
  // Start order, not id order: r2 began at 10 and r1 at 20. The canceled r3 is left out though it
  // is the oldest.
  EXPECT_EQ(runs[0].id, "r2");
  // Worktrees of chains and of executions come in separate lists. The root scope has no worktree
  // and adds nothing, while a finished execution's worktree is still listed.
  EXPECT_EQ(runs[1],
            (Engine::LiveRun{"r1", "running", "t", "w-main", {"w-chain"}, {"w-exec"}, later.workdir}));
}

TEST(FlowLookups, CurrentRunIsTheNewestRunningRunOfTheDefinitionThatPassesTheFilter) {
  LookupFixture f;
  f.add("r1", "a", 10).task_id = "t1";
  f.add("r2", "a", 30).task_id = "t2";
  f.add("r3", "a", 50, RunStatus::done).task_id = "t1";
  f.add("r4", "b", 70).task_id = "t1";
  f.add("r5", "a", 20).task_id = "t1";
  EXPECT_EQ(f.engine.current_run("a")->id, "r2");
  const auto of_t1 = [](const flow::Run& r) { return r.task_id == "t1"; };
  EXPECT_EQ(f.engine.current_run("a", of_t1)->id, "r5");
  // The filter only narrows the running runs, so naming the finished r3 finds nothing.
  EXPECT_EQ(f.engine.current_run("a", [](const flow::Run& r) { return r.id == "r3"; }), nullptr);
  EXPECT_EQ(f.engine.current_run("c"), nullptr);
}

TEST(FlowLookups, TaskPlanRunsShowTwentyRunningFirstThenNewest) {
  LookupFixture f;
  // 25 plan runs of task t: every fifth one running; two runs that are not t's plan runs.
  for (int i = 0; i < 25; ++i) {
    // Ids are zero-padded so that they sort as numbers, and `i % 7` makes timestamps repeat so
    // that ties occur: r06 and r13 are both done at 106 and come in id order.
    auto& run = f.add(fmt::format("r{:02}", i), "plan", static_cast<std::uint64_t>(100 + (i % 7)),
                      i % 5 == 0 ? RunStatus::running : RunStatus::done);
    run.def.task_id = "t";
  }
  f.add("rx", "plan", 999).task_id = "t";  // its own task is t, its definition names none
  f.add("ry", "plan", 999).def.task_id = "t-other";

  const auto views = f.engine.task_plan_runs("t");
  std::vector<std::string> ids;
  for (const auto& v : views) ids.push_back(v.run_id);
  // Running (r00, r05, r10, r15, r20 at 100, 105, 103, 101, 106), then done runs by created_ts
  // (newest first) and id.
  const std::vector<std::string> want = {"r20", "r05", "r10", "r15", "r00", "r06", "r13",
                                         "r12", "r19", "r04", "r11", "r18", "r03", "r17",
                                         "r24", "r02", "r09", "r16", "r23", "r01"};
  EXPECT_EQ(ids, want);
  EXPECT_TRUE(f.engine.task_plan_runs("nobody").empty());
  // The snapshot's one pass over the runs gives every task the same views.
  const auto all = f.engine.all_task_plan_runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("t"), views);
  EXPECT_EQ(all.at("t-other"), f.engine.task_plan_runs("t-other"));
}

TEST(FlowLookups, TaskPlanRunViewShowsTheRootChainPerNodeAndEveryChainInItsPip) {
  LookupFixture f;
  auto& run = f.add("r1", "plan", 10);
  run.def.task_id = "t";
  // An empty definition name falls back to the flow id, "plan", and the blank node name below
  // falls back to the node id, "gate".
  run.def.name = "";
  NodeDef gate;
  gate.id = "gate";
  gate.name = "  ";
  gate.kind = NodeKind::approval;
  NodeDef side;
  side.id = "side";
  side.name = "Side work";
  side.target = "api";
  side.wait_all = true;
  run.def.nodes = {gate, side};
  run.executions = {exec("gate", ExecStatus::done), exec("side", ExecStatus::pending)};
  run.executions[0].rounds = 2;
  run.executions[0].last_outcome = "ok";
  run.executions[0].checkpoint = "abc";
  // Moving this execution out of the root chain splits the view: the node "side" reads "idle" with
  // no results, yet the same pending execution sets the run's pip to "needs" and is named as the
  // stuck node.
  run.executions[1].scope = "c1";
  run.replan = protocol::ReplanInfo{"gate", "ev1", "scope grew"};

  auto views = f.engine.task_plan_runs("t");
  ASSERT_EQ(views.size(), 1u);
  const auto& v = views[0];
  EXPECT_EQ(v.flow_name, "plan");
  EXPECT_EQ(v.status, "running");
  EXPECT_EQ(v.pip, "needs");
  EXPECT_EQ(v.stuck_node, "side");
  EXPECT_EQ(v.started_ts, 10u);
  EXPECT_FALSE(v.finished_ts);
  EXPECT_EQ(v.replan, run.replan);
  ASSERT_EQ(v.nodes.size(), 2u);
  EXPECT_EQ(v.nodes[0],
            (protocol::TaskPlanNodeView{"gate", "gate", "approval", std::nullopt, false, "done", "ok",
                                        std::nullopt, std::nullopt, std::nullopt, "abc", 2}));
  EXPECT_EQ(v.nodes[1],
            (protocol::TaskPlanNodeView{"side", "Side work", "agent", "api", true, "idle", std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0}));

  struct Pip {
    std::vector<Execution> execs;
    RunStatus status;
    std::string pip;
  };
  // `run.replan` stays set during these cases and the first still gives "done", so a replan alone
  // does not raise the pip. A failed execution outranks a blocked one, and a failed run gives
  // "error" even when its executions are done.
  const std::vector<Pip> pips = {
      {{exec("gate", ExecStatus::done), exec("side", ExecStatus::canceled)}, RunStatus::running, "done"},
      {{exec("gate", ExecStatus::superseded), exec("side", ExecStatus::queued)},
       RunStatus::running,
       "running"},
      {{exec("gate", ExecStatus::failed), exec("side", ExecStatus::blocked)}, RunStatus::running, "error"},
      {{exec("gate", ExecStatus::done)}, RunStatus::failed, "error"},
  };
  for (const auto& c : pips) {
    run.executions = c.execs;
    run.status = c.status;
    EXPECT_EQ(f.engine.task_plan_runs("t").front().pip, c.pip);
  }
}

}  // namespace
}  // namespace talvo::flow
