// Task activity feed cost: `tasks::task_activity` of one task over an event log of 200,000 events
// (one in ten of the task) and its 5 worktrees, each with 20 commits of its own, against its
// floor BM_TaskActivity_Floor: a plain line scan of the same event file for the task's id plus
// `git log` of the same range in each worktree. Then the latency of one `emit` while feeds are
// built on another thread, BM_EmitDuringActivity, against BM_EmitDuringActivity_Floor: the same
// emit with nothing else running. The data is built once, before any clock starts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/system/proc.h"
#include "core/state/runtime_state.h"
#include "support/data_root.h"
#include "support/git_setup.h"
#include "support/ratios.h"
#include "tasks/worktrees/activity.h"
#include "wire/bus.h"

namespace {

namespace stdfs = std::filesystem;
using talvo::Json;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 200'000;
constexpr int kTrees = 5;
constexpr int kCommits = 20;
constexpr int kEmits = 200;

// The data root with the event log, the repository and its worktrees, and the runtime state over
// them; made once for the whole program.
struct World {
  talvo::bench::TempRoot root{"talvo-task-activity-bench"};
  std::shared_ptr<talvo::state::RuntimeState> shared;
  stdfs::path events;
  std::vector<stdfs::path> trees;

  World() {
    talvo::bench::private_git_config(root.dir);
    const stdfs::path repo = root.dir / "repo";
    talvo::bench::repo_with_one_commit(repo);
    talvo::registry::Registry reg;
    talvo::registry::ProjectRec project;
    project.id = "p1";
    project.path = repo;
    project.base_branch = "main";
    for (int t = 0; t < kTrees; ++t) {
      const stdfs::path tree = root.dir / ("tree" + std::to_string(t));
      talvo::bench::must(repo, {"worktree", "add", "-q", "-b", "feat" + std::to_string(t), tree.string()});
      for (int c = 0; c < kCommits; ++c) {
        talvo::bench::must(tree, {"commit", "-q", "--allow-empty", "-m", "step " + std::to_string(c)});
      }
      talvo::registry::WorktreeRec rec;
      rec.id = "w" + std::to_string(t);
      rec.path = tree;
      rec.name = rec.id;
      rec.task = "task-0";
      project.worktrees.push_back(rec);
      trees.push_back(tree);
    }
    reg.projects.push_back(project);
    talvo::registry::TaskRec task;
    task.id = "task-0";
    task.project_id = "p1";
    reg.tasks.push_back(task);

    shared = talvo::bench::shared_state_in(root.dir, std::move(reg));
    events = shared->paths.flows_dir() / "events.jsonl";
    stdfs::create_directories(events.parent_path());
    std::ofstream out(events);
    for (int i = 0; i < kEvents; ++i) {
      talvo::bus::BusEvent e;
      e.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      e.ts = 1765700000000 + static_cast<std::uint64_t>(i);
      e.topic = i % 3 == 0 ? "task.log" : "node.completed";
      e.source = talvo::bus::EventSource::user();
      e.subject.task_id = "task-" + std::to_string(i % 10);
      e.subject.node_id = "build";
      e.summary = "step " + std::to_string(i);
      e.data = Json{{"kind", "progress"}, {"text", "step " + std::to_string(i) + " went fine"}};
      out << e.to_line() << '\n';
    }
  }
};

// Never destroyed; its folder is removed at exit with every root still alive.
World& world() {
  static World* w = new World;
  return *w;
}

void BM_TaskActivity(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto rows = talvo::tasks::task_activity(*w.shared, "task-0", 100);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!rows || rows->size() != 100) state.SkipWithError("the feed came out short");
  }
}

void BM_TaskActivity_Floor(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::ifstream in(w.events);
    std::size_t held = 0;
    for (std::string line; std::getline(in, line);)
      held += line.find("\"task-0\"") != std::string::npos ? 1 : 0;
    for (const auto& tree : w.trees) {
      talvo::proc::Command cmd;
      cmd.program = "git";
      cmd.args = {"log", "--format=%H%x00%ct%x00%s", "main..HEAD"};
      cmd.cwd = tree;
      auto out = talvo::proc::run(cmd, {.timeout = std::chrono::seconds(60)});
      benchmark::DoNotOptimize(out);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(held);
  }
}

// The mean time of one emit of an event of another task, in seconds per emit.
double mean_emit(talvo::state::RuntimeState& shared, int n) {
  double total = 0;
  for (int i = 0; i < n; ++i) {
    talvo::bus::Draft d;
    d.topic = "message";
    d.source = talvo::bus::EventSource::user();
    d.subject.task_id = "task-9";
    d.data = Json{{"text", "hello"}};
    const auto t0 = Clock::now();
    auto stored = shared.publish(std::move(d));
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(stored);
  }
  return total / n;
}

void BM_EmitDuringActivity(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread feeds([&] {
      while (!stop.load()) benchmark::DoNotOptimize(talvo::tasks::task_activity(*w.shared, "task-0", 100));
    });
    state.SetIterationTime(mean_emit(*w.shared, kEmits));
    stop = true;
    feeds.join();
  }
}

void BM_EmitDuringActivity_Floor(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) state.SetIterationTime(mean_emit(*w.shared, kEmits));
}

BENCHMARK(BM_TaskActivity_Floor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TaskActivity)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EmitDuringActivity_Floor)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(BM_EmitDuringActivity)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
