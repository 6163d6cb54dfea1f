// Agentflow run starts as a table of runs grows: routing 1,000 run-starting events into a table
// that holds 5,000 runs already, against routing the same 1,000 into a table of 100 runs, both
// measured in the same iteration. Each event is routed under a lock of its own, as the drainer
// routes one that arrives alone, and starts a run of a one-gate definition in a fixed folder (no
// git, no agent): what is left is the engine's own work per start, its saves and what it publishes
// for readers. A start that costs the same whatever the table holds gives a ratio near 1.
//
// The benchmark reports the 100-run figure ("floor_ms") and its own time as a multiple of it
// ("x_floor").
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/state/runtime_state.h"
#include "flow/runs.h"
#include "support/data_root.h"
#include "support/ratios.h"

namespace {

namespace stdfs = std::filesystem;
using namespace talvo;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStarts = 1'000;

// One approval gate that every "storm.ping" event starts, with no limit that queues a start.
flow::FlowDef storm_def(const stdfs::path& folder) {
  flow::FlowDef def;
  def.id = "storm";
  def.name = "Storm";
  def.enabled = true;
  def.workdir = flow::Workdir::fixed(folder.string());
  def.max_concurrent_runs = 1'000'000;
  flow::NodeDef gate;
  gate.id = "gate";
  gate.kind = flow::NodeKind::approval;
  gate.event = "storm.ping";
  def.nodes.push_back(gate);
  return def;
}

// An ended run of the definition, as runs of earlier days fill the table.
flow::Run old_run(const flow::FlowDef& def, const stdfs::path& folder, std::size_t i) {
  flow::Run run;
  run.id = fmt::format("r{:08x}", 0x10000000u + i);
  run.flow_id = def.id;
  run.def = def;
  run.status = flow::RunStatus::done;
  run.created_ts = 1'717'000'000'000 + i;
  run.ended_ts = run.created_ts + 60'000;
  run.workdir = folder.string();
  run.worktree_id = fmt::format("wt-old-{}", i % 50);
  run.task_id = fmt::format("task-{}", i % 200);
  flow::Scope root;
  root.id = "root";
  root.workdir = run.workdir;
  run.scopes.push_back(root);
  flow::Execution e;
  e.scope = "root";
  e.node = "gate";
  e.status = flow::ExecStatus::done;
  e.last_outcome = "approved";
  e.started_ts = run.created_ts + 10;
  e.ended_ts = run.ended_ts.value_or(0);
  run.executions.push_back(e);
  return run;
}

bus::BusEvent ping(std::size_t i) {
  bus::BusEvent e;
  e.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
  e.ts = 1'718'000'000'000 + i;
  e.topic = "storm.ping";
  e.source.kind = "user";
  e.summary = fmt::format("ping {}", i);
  e.data = Json{{"text", "start a run"}};
  return e;
}

// The time to route `kStarts` run-starting events into a table holding `table` runs; none when the
// starts did not all begin their run.
std::optional<double> storm_ms(std::size_t table, std::string& failure) {
  bench::TempRoot dir("talvo-flow-storm-bench");
  const stdfs::path folder = dir.dir / "fixed";
  stdfs::create_directories(folder);
  auto shared = bench::shared_state_in(dir.dir);
  const flow::FlowDef def = storm_def(folder);
  {
    auto engine = shared->flows.lock();
    if (!engine->store.save(def)) {
      failure = "the definition did not save";
      return std::nullopt;
    }
    for (std::size_t i = 0; i < table; ++i) {
      auto run = old_run(def, folder, i);
      std::string id = run.id;
      engine->runs.insert_or_assign(std::move(id), std::move(run));
    }
  }
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < kStarts; ++i) {
    std::vector<std::function<void()>> after;
    {
      auto engine = shared->flows.lock();
      flow::route_published(*shared, *engine, ping(i), after);
    }
    for (auto& work : after) work();
  }
  const auto t1 = Clock::now();
  const std::size_t runs = shared->flows.view()->runs.size();
  if (runs != table + kStarts) {
    failure = fmt::format("{} runs in the table, {} expected", runs, table + kStarts);
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void BM_StartStorm(benchmark::State& state) {
  const auto small = static_cast<std::size_t>(state.range(0));
  const auto large = static_cast<std::size_t>(state.range(1));
  double own = 0, floor = 0;
  bool large_first = false;
  for (auto _ : state) {
    // The two storms take turns going first: a file system slows the later one down by what the
    // earlier one left behind.
    std::string failure;
    std::optional<double> few, many;
    if (large_first) {
      many = storm_ms(large, failure);
      if (many) few = storm_ms(small, failure);
    } else {
      few = storm_ms(small, failure);
      if (few) many = storm_ms(large, failure);
    }
    large_first = !large_first;
    if (!few || !many) return state.SkipWithError(failure.c_str());
    floor += *few;
    own += *many;
    state.SetIterationTime(*many / 1000.0);
  }
  state.counters["floor_ms"] = floor / static_cast<double>(state.iterations());
  state.counters["x_floor"] = own / floor;
}

BENCHMARK(BM_StartStorm)->Args({100, 5'000})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
