// Agentflow engine cost per node transition: deciding a waiting approval gate closes its
// execution, routes the decision along the run's edges and starts the next gate (its "gate.pending"
// event and the run's saves included), in a run of 50 nodes, 100 edges and 1,000 executions. The
// floor is one save of that run's state.json, measured in the same iterations; the benchmark
// reports the floor ("floor_ms") and its own time as a multiple of it ("x_floor").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/state/runtime_state.h"
#include "flow/runs.h"
#include "support/ratios.h"

namespace {

namespace stdfs = std::filesystem;
using namespace talvo;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNodes = 50;
constexpr std::size_t kEdges = 100;
constexpr std::size_t kExecutions = 1'000;

std::string gate_id(std::size_t i) { return fmt::format("gate-{:02}", i % kNodes); }

// A loop of gates, each approved gate starting the next; the other edges never match.
flow::FlowDef loop_def(const std::string& folder) {
  flow::FlowDef def;
  def.id = "gates";
  def.name = "Gate loop";
  def.workdir = flow::Workdir::fixed(folder);
  def.max_concurrent_runs = 1;
  def.max_executions = 1'000'000'000;
  for (std::size_t i = 0; i < kNodes; ++i) {
    flow::NodeDef n;
    n.id = gate_id(i);
    n.kind = flow::NodeKind::approval;
    def.nodes.push_back(n);
  }
  for (std::size_t i = 0; i < kNodes; ++i)
    def.edges.push_back({gate_id(i), gate_id(i + 1), "approved", std::nullopt});
  def.edges.back().max_traversals = 1'000'000'000u;  // the loop back to the first gate
  for (std::size_t i = 0; def.edges.size() < kEdges; ++i) {
    const std::size_t from = i % (kNodes - 3);
    def.edges.push_back({gate_id(from), gate_id(from + 3), fmt::format("outcome:never-{}", i), std::nullopt});
  }
  return def;
}

void BM_GateTransition(benchmark::State& state) {
  const stdfs::path root = stdfs::temp_directory_path() / fmt::format("talvo-flow-run-bench-{}", ::getpid());
  stdfs::create_directories(root / "data");
  stdfs::create_directories(root / "fixed");
  paths::Paths layout;
  layout.root = root / "data";
  layout.worktrees = root / "worktrees";
  layout.projects = root / "projects";
  layout.tasks = root / "tasks";
  paths::RuntimeConfig config;
  config.accounts = false;
  config.probe_at_start = false;
  config.latest_lookups = false;
  auto shared = std::make_shared<state::RuntimeState>(layout, config, nullptr, registry::Registry{},
                                                      settings::Settings{});
  const flow::FlowDef def = loop_def((root / "fixed").string());
  if (!shared->flows.lock()->store.save(def)) return state.SkipWithError("the definition did not save");
  auto started = flow::start_run(*shared, "gates", flow::StartCause{});
  if (!started) return state.SkipWithError(started.error().fmt().c_str());
  const std::string run_id = (*started)["run_id"].get<std::string>();
  {
    // Earlier work: finished executions in further chains, up to the execution count.
    auto engine = shared->flows.lock();
    flow::Run& run = engine->runs.at(run_id);
    for (std::size_t chain = 1; run.executions.size() < kExecutions; ++chain) {
      const std::string id = fmt::format("c{}", chain);
      run.scopes.push_back(flow::Scope{.id = id, .parent = "root", .workdir = run.workdir});
      for (std::size_t i = 0; i < kNodes && run.executions.size() < kExecutions; ++i) {
        flow::Execution& e = run.exec_or_new(id, gate_id(i));
        e.status = flow::ExecStatus::done;
        e.last_text = "Approved after a look at the diff.";
        e.ended_ts = 1717000000000 + i;
      }
    }
    if (!engine->save_run(run_id)) return state.SkipWithError("the run did not save");
  }

  double floor_total = 0;
  double own_total = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!shared->flows.lock()->save_run(run_id)) return state.SkipWithError("the run did not save");
    const auto t1 = Clock::now();
    auto decided = flow::approve(*shared, run_id, gate_id(next), std::nullopt, true, std::nullopt);
    const auto t2 = Clock::now();
    if (!decided) return state.SkipWithError(decided.error().fmt().c_str());
    next += 1;
    floor_total += std::chrono::duration<double, std::milli>(t1 - t0).count();
    own_total += std::chrono::duration<double, std::milli>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["floor_ms"] = floor_total / static_cast<double>(state.iterations());
  state.counters["x_floor"] = own_total / floor_total;
  std::error_code ec;
  stdfs::remove_all(root, ec);
}

BENCHMARK(BM_GateTransition)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
