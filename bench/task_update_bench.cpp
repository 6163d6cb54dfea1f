// Editing one task of a registry of 2,000 tasks (the request's whole path: the checks, the change,
// the registry save, the reply's view and snapshot, the "task.updated" event) against its floor:
// saving that same registry alone, timed in the same iteration beside it. The ratio is of the
// medians: one save that waits for a disk busy with other work would outweigh a whole run's sum.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json/params.h"
#include "core/state/runtime_state.h"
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
  const auto reg = sample();
  const stdfs::path floor_file = root.dir / "floor" / "registry.json";
  stdfs::create_directories(floor_file.parent_path());
  std::vector<double> own;
  std::vector<double> floor;
  int n = 0;
  for (auto _ : state) {
    const auto f0 = Clock::now();
    auto saved = reg.save(floor_file);
    floor.push_back(talvo::bench::ms(Clock::now() - f0));
    if (!saved) {
      state.SkipWithError(saved.error().fmt().c_str());
      return;
    }
    const Json params{{"task_id", "t-1000"}, {"brief", "Brief number " + std::to_string(++n)}};
    const auto t0 = Clock::now();
    auto edited = talvo::tasks::task_update(*shared, talvo::params::Params(params));
    own.push_back(talvo::bench::ms(Clock::now() - t0));
    state.SetIterationTime(own.back() / 1000.0);
    if (!edited) {
      state.SkipWithError(edited.error().fmt().c_str());
      return;
    }
  }
  const double floor_ms = talvo::bench::median(floor);
  state.counters["floor_ms"] = floor_ms;
  if (floor_ms > 0) state.counters["x_floor"] = talvo::bench::median(own) / floor_ms;
}

BENCHMARK(BM_TaskUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
