// Editing one task of a registry of 2,000 tasks (the request's whole path: the checks, the change,
// the registry save, the reply's view and snapshot, the "task.updated" event) against its floor,
// BM_TaskUpdate_Floor: saving that same registry alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json/params.h"
#include "core/state/shared.h"
#include "store/registry/registry.h"
#include "support/data_root.h"
#include "support/ratios.h"
#include "tasks/lifecycle/task_create.h"

namespace {

namespace stdfs = std::filesystem;
using talvo::Json;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 2000;

// One project whose folder does not exist and `kTasks` tasks of it, none with a worktree.
talvo::registry::Registry sample() {
  talvo::registry::Registry reg;
  talvo::registry::ProjectRec project;
  project.id = "p1";
  project.path = "/nonexistent/bench/p1";
  reg.projects.push_back(project);
  for (int i = 0; i < kTasks; ++i) {
    talvo::registry::TaskRec task;
    task.id = "t-" + std::to_string(i);
    task.project_id = "p1";
    task.title = "Task number " + std::to_string(i);
    task.brief = "What task " + std::to_string(i) + " is about, in a sentence or two.";
    task.stage = talvo::registry::Stage::in_progress;
    reg.tasks.push_back(std::move(task));
  }
  return reg;
}

void BM_TaskUpdate(benchmark::State& state) {
  talvo::bench::TempRoot root("talvo-task-update-bench");
  auto shared = talvo::bench::shared_state_in(root.dir, sample());
  int n = 0;
  for (auto _ : state) {
    const Json params{{"task_id", "t-1000"}, {"brief", "Brief number " + std::to_string(++n)}};
    const auto t0 = Clock::now();
    auto edited = talvo::tasks::task_update(*shared, talvo::params::Params(params));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!edited) {
      state.SkipWithError(edited.error().fmt().c_str());
      return;
    }
  }
}

void BM_TaskUpdate_Floor(benchmark::State& state) {
  talvo::bench::TempRoot root("talvo-task-update-bench");
  const auto reg = sample();
  const stdfs::path file = root.dir / "registry.json";
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto saved = reg.save(file);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!saved) {
      state.SkipWithError(saved.error().fmt().c_str());
      return;
    }
  }
}

BENCHMARK(BM_TaskUpdate_Floor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_TaskUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
