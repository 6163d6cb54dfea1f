// The published view made run by run, and the run table's lookups, against the engine's whole
// views and plain passes over the table, through random changes of every kind the engine makes.
#include "core/flows/flow_view.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/flows/flow_gate.h"
#include "support/base/temp_dir.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

paths::Paths view_paths_at(const stdfs::path& root) {
  paths::Paths p;
  p.root = root;
  return p;
}

// Everything a reader can ask a view, compared.
void expect_same(const View& got, const View& whole, const std::string& when) {
  ASSERT_EQ(got.runs.size(), whole.runs.size()) << when;
  for (const auto& [id, run] : whole.runs) {
    const auto mine = got.run(id);
    ASSERT_TRUE(mine) << when << ": run " << id;
    EXPECT_EQ(*mine, *run) << when << ": run " << id;
    EXPECT_EQ(got.context(id, "root", "n1"), whole.context(id, "root", "n1")) << when;
  }
  EXPECT_EQ(got.summaries(), whole.summaries()) << when;
  EXPECT_EQ(got.live_runs(), whole.live_runs()) << when;
  ASSERT_EQ(got.wt_runs.size(), whole.wt_runs.size()) << when;
  for (const auto& [worktree, run] : whole.wt_runs) EXPECT_EQ(got.wt_run(worktree), *run) << when;
  ASSERT_EQ(got.plan_runs.size(), whole.plan_runs.size()) << when;
  for (const auto& [task, runs] : whole.plan_runs) {
    const auto mine = got.task_plan_runs(task);
    EXPECT_EQ(mine, runs->runs) << when;
    // The text kept for the list, joined from texts kept per run, says what the list says now.
    EXPECT_EQ(mine.text(), runs->text) << when;
  }
}

// Makes random changes to a gate's engine, one lock at a time, the way the engine's operations
// make them: whole runs put in or taken out, runs changed through `find`, `at` and `[]`, a run
// changed through a reference taken before a view published mid-way, the table emptied.
struct Storm {
  testing::TempDir dir;
  Gate gate{Engine::load(view_paths_at(dir.path()))};
  std::mt19937 rng{11};
  int made = 0;
  // One new run in this many is a run of a task's plan (of "t1", "t2" or of none).
  std::size_t plan_odds = 4;

  std::size_t pick(std::size_t n) { return rng() % n; }
  template <class T>
  const T& one_of(const std::vector<T>& items) {
    return items[pick(items.size())];
  }

  Run fresh_run() {
    static const std::vector<std::string> flows{"a", "b", "c"};
    static const std::vector<std::optional<std::string>> tasks{std::nullopt, "t1", "t2"};
    static const std::vector<std::optional<std::string>> worktrees{std::nullopt, "w1", "w2", "w3"};
    Run run;
    run.id = fmt::format("r{:04}", made++);
    run.flow_id = one_of(flows);
    run.def.id = run.flow_id;
    run.def.name = pick(2) == 0 ? "" : "Named " + run.flow_id;
    run.def.task_id = pick(plan_odds) == 0 ? one_of(tasks) : std::nullopt;
    NodeDef node;
    node.id = "n1";
    run.def.nodes.push_back(node);
    run.task_id = one_of(tasks);
    run.worktree_id = one_of(worktrees);
    if (pick(2) == 0) run.repo = "/repo";
    run.created_ts = 100 + pick(40);  // ties, to check the orders that break them
    run.status = pick(2) == 0 ? RunStatus::running : RunStatus::done;
    run.cause_id = pick(2) == 0 ? std::optional<std::string>(fmt::format("cause-{}", pick(5))) : std::nullopt;
    run.workdir = (dir.path() / run.id).string();
    run.scopes.push_back(Scope{.id = "root", .workdir = run.workdir});
    return run;
  }

  // One change to the run: what the engine's operations change.
  void change(Run& run) {
    switch (pick(6)) {
      case 0: run.status = run.live() ? RunStatus::failed : RunStatus::running; break;
      case 1: run.worktree_id = pick(2) == 0 ? std::nullopt : std::optional<std::string>("w2"); break;
      case 2:
        run.executions.push_back(
            Execution{.scope = "root", .node = "n1", .status = static_cast<ExecStatus>(pick(9))});
        break;
      case 3: run.created_ts = 100 + pick(40); break;
      case 4: run.task_id = pick(2) == 0 ? std::nullopt : std::optional<std::string>("t2"); break;
      default: run.paused = !run.paused; break;
    }
  }

  std::optional<std::string> some_id(const Engine& engine) {
    if (engine.runs.empty()) return std::nullopt;
    auto it = engine.runs.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick(engine.runs.size())));
    return it->first;
  }

  // A few changes under one lock.
  void step() {
    auto engine = gate.lock();
    for (std::size_t n = 1 + pick(4); n > 0; --n) {
      const auto id = some_id(*engine);
      switch (id ? pick(8) : 0) {
        case 0:
        case 1: {
          Run run = fresh_run();
          const std::string key = run.id;
          engine->runs.insert_or_assign(key, std::move(run));
          break;
        }
        case 2: engine->runs.erase(*id); break;
        case 3: change(engine->runs.at(*id)); break;
        case 4: change(engine->runs.find(*id)->second); break;
        case 5: change(engine->runs[*id]); break;
        case 6: {
          // A reference taken before a view is published mid-way, used after it.
          Run& run = engine->runs.at(*id);
          gate.publish(*engine);
          change(run);
          break;
        }
        default:
          if (pick(40) == 0) engine->runs.clear();
          break;
      }
    }
  }
};

TEST(FlowView, AViewMadeRunByRunIsTheViewOfTheWholeTable) {
  Storm storm;
  for (int round = 0; round < 600; ++round) {
    storm.step();
    const auto got = storm.gate.view();
    const auto whole =
        storm.gate.with([](const Engine& engine) { return ViewBuilder().build(engine, true); });
    ASSERT_NO_FATAL_FAILURE(expect_same(*got, *whole, fmt::format("after round {}", round)));
  }
}

// What every reader of a task's plan runs is answered with (a snapshot's task rows, the task's hub
// answer): the list the view keeps, which is what the engine builds from the whole table, also
// once a task has more plan runs than it shows; and every read of one view shares that list
// instead of copying each run and node of it.
TEST(FlowView, ATasksPlanRunsAreThoseOfTheWholeTableAndReadsShareThem) {
  Storm storm;
  storm.plan_odds = 1;
  bool cut = false;
  for (int round = 0; round < 600 && !::testing::Test::HasFailure(); ++round) {
    // A run more each round: the tasks come to have more plan runs than they show.
    storm.gate.with([&](Engine& engine) {
      flow::Run run = storm.fresh_run();
      const std::string id = run.id;
      engine.runs.insert_or_assign(id, std::move(run));
    });
    storm.step();
    const auto view = storm.gate.view();
    storm.gate.with([&](const Engine& engine) {
      for (const std::string task : {"t1", "t2", "t3"}) {
        const auto got = view->task_plan_runs(task);
        EXPECT_EQ(got, engine.task_plan_runs(task)) << "task " << task << " after round " << round;
        EXPECT_EQ(got.text(), protocol::TaskPlanRuns(engine.task_plan_runs(task)).text())
            << "task " << task << " after round " << round;
        const auto plan = std::ranges::count_if(
            engine.runs, [&](const auto& entry) { return entry.second.def.task_id == task; });
        cut = cut || plan > static_cast<std::ptrdiff_t>(kPlanRunsShown);
        if (got.empty()) continue;
        const auto again = view->task_plan_runs(task);
        EXPECT_EQ(&*got.begin(), &*again.begin()) << "a read copied the plan runs of " << task;
        EXPECT_EQ(&got.text(), &again.text()) << "a read copied the text of the plan runs of " << task;
      }
    });
  }
  if (!::testing::Test::HasFailure()) {
    EXPECT_TRUE(cut) << "no task had more plan runs than it shows";
  }
}

TEST(FlowView, TheTableLookupsAnswerWhatAPassOverTheTableDoes) {
  Storm storm;
  const std::vector<std::string> flows{"a", "b", "c", "none"};
  const std::vector<std::optional<std::string>> tasks{std::nullopt, "t1", "t2"};
  for (int round = 0; round < 400; ++round) {
    // The lookups are asked both while the changes are held (then the runs named under the lock
    // are looked at anew) and after the lock was let go (then the index answers).
    {
      auto engine = storm.gate.lock();
      // A run reached before the first lookups and changed through that reference after them.
      const auto early = storm.some_id(*engine);
      flow::Run* reached = early ? &engine->runs.at(*early) : nullptr;
      for (int held = 0; held < 2; ++held) {
        for (const auto& flow : flows) {
          std::size_t live = 0;
          for (const auto& [id, run] : engine->runs) live += run.live() && run.flow_id == flow ? 1 : 0;
          EXPECT_EQ(engine->runs.live_count(flow), live) << round;
          for (const auto& task : tasks) {
            std::size_t of_def = 0;
            std::optional<std::string> first;
            for (const auto& [id, run] : engine->runs) {
              if (!run.live() || run.flow_id != flow) continue;
              of_def += run.def.task_id == task ? 1 : 0;
              if (task && !first && run.task_id == *task) first = id;
            }
            EXPECT_EQ(engine->runs.live_count(flow, task), of_def) << round;
            if (task) {
              EXPECT_EQ(engine->runs.first_live(flow, *task), first) << round;
            }
          }
          for (int cause = 0; cause < 6; ++cause) {
            const std::string id = fmt::format("cause-{}", cause);
            bool known = false;
            for (const auto& [run_id, run] : engine->runs)
              known = known || (run.flow_id == flow && run.cause_id == id);
            EXPECT_EQ(engine->runs.has_cause(flow, id), known) << round;
          }
        }
        if (held == 0) {
          // Changes under this lock, asked about before it is let go.
          for (int i = 0; i < 3; ++i) {
            if (const auto id = storm.some_id(*engine)) storm.change(engine->runs.at(*id));
          }
          if (reached != nullptr) reached->status = reached->live() ? RunStatus::done : RunStatus::running;
        }
      }
    }
    storm.step();
  }
}

#ifndef NDEBUG
// A change that does not pass through the table's door (here a const run changed in place) is
// found by the checked build's comparison when the lock is let go.
TEST(FlowViewDeathTest, AChangeThatBypassesTheTableAbortsACheckedBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Storm storm;
  for (int i = 0; i < 5; ++i) storm.step();
  storm.gate.with([&](Engine& engine) {
    flow::Run run = storm.fresh_run();
    const std::string id = run.id;
    engine.runs.insert_or_assign(id, std::move(run));
  });
  EXPECT_DEATH(
      {
        auto engine = storm.gate.lock();
        const RunTable& table = engine->runs;
        flow::Run& run = const_cast<flow::Run&>(table.begin()->second);
        run.status = run.live() ? RunStatus::done : RunStatus::running;
      },
      "differs from the run table");
}
#endif

}  // namespace
}  // namespace talvo::flow
