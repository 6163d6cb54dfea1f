// Task event cost: drafting and publishing 10,000 task events (`tasks::draft`, then
// `tasks::publish`, which stores each on the bus, broadcasts it and offers it to the publish
// hook) against its floor, BM_TaskEvents_Floor: appending the same 10,000 drafts, built before
// the clock starts, to the bus alone. Each iteration starts on an empty data root, so every run
// appends to a log of the same length; only the loop over the events is timed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/state/runtime_state.h"
#include "support/data_root.h"
#include "support/ratios.h"
#include "tasks/records/tasks.h"

namespace {

namespace stdfs = std::filesystem;
using talvo::Json;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 10'000;
constexpr int kTasks = 500;

// The state of a runtime on `dir`, with nothing started, and a publish hook that counts.
std::shared_ptr<talvo::state::RuntimeState> make_shared_state(const stdfs::path& dir) {
  auto shared = talvo::bench::shared_state_in(dir);
  shared->hooks.published.set([](talvo::state::RuntimeState&, const talvo::bus::BusEvent& event) {
    benchmark::DoNotOptimize(event.id);
  });
  return shared;
}

// What a task event carries: the payload of a task of a GitHub pull request, with the keys its
// publishers add, one in ten a close with its dedup key.
struct Input {
  std::string task_id;
  std::string topic;
  std::optional<std::string> key;
  Json data;
};

std::vector<Input> inputs() {
  std::vector<Input> out;
  out.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    talvo::registry::TaskRec task;
    task.id = "task-" + std::to_string(i % kTasks);
    task.project_id = "project-" + std::to_string(i % 7);
    task.title = "Make feature " + std::to_string(i % kTasks) + " work with the new login flow";
    task.brief = "Keep the old form behind the flag until the migration has run everywhere.";
    task.stage = talvo::registry::Stage::in_progress;
    task.sources = {{"github", "pr", std::to_string(100 + i % kTasks),
                     "https://github.test/acme/app/pull/" + std::to_string(100 + i % kTasks)}};
    Input in{task.id, "task.updated", std::nullopt,
             talvo::tasks::payload(task, nullptr, std::string("acme/app"))};
    if (i % 10 == 9) {
      in.topic = "task.done";
      in.key = talvo::tasks::done_key(task.id, 1765700000000 + static_cast<std::uint64_t>(i));
      in.data["by"] = "user";
    } else {
      in.data["changes"] = Json::array({"stage"});
      in.data["prev_stage"] = "ready";
    }
    out.push_back(std::move(in));
  }
  return out;
}

const std::vector<Input>& sample() {
  static const std::vector<Input> all = inputs();
  return all;
}

void BM_TaskEvents(benchmark::State& state) {
  const auto& events = sample();
  for (auto _ : state) {
    talvo::bench::TempRoot root("talvo-task-events-bench");
    auto shared = make_shared_state(root.dir);
    const auto t0 = Clock::now();
    for (const auto& in : events) {
      talvo::tasks::publish(*shared, talvo::tasks::draft("github", in.topic, in.task_id, in.key, in.data));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEvents);
}

void BM_TaskEvents_Floor(benchmark::State& state) {
  std::vector<talvo::bus::Draft> drafts;
  drafts.reserve(kEvents);
  for (const auto& in : sample())
    drafts.push_back(talvo::tasks::draft("github", in.topic, in.task_id, in.key, in.data));
  for (auto _ : state) {
    talvo::bench::TempRoot root("talvo-task-events-bench");
    auto shared = make_shared_state(root.dir);
    std::vector<talvo::bus::Draft> batch = drafts;
    const auto t0 = Clock::now();
    for (auto& draft : batch) benchmark::DoNotOptimize(shared->publish(std::move(draft)));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEvents);
}

BENCHMARK(BM_TaskEvents_Floor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TaskEvents)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
