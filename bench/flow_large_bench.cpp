// Agentflow work on large inputs, each next to its floor measured in the same iterations, so a
// cost that grows faster than the input shows as a ratio that grows:
// - revising a running run of a 10,000-node chain by one node at its end (the definition checked,
//   every edge's record carried over, the definition and the run saved) against what the revision
//   writes in any case: the definition's file once and the run's state twice;
// - checking a 10,000-node definition with a hard edge back every ten nodes and a loop from the
//   last node to the first (the checks, its back edges and its entry nodes) against one copy of
//   the definition;
// - queueing 200 starts whose causes are events of 256 KiB each, saving the queue after each and
//   waiting for the file, against making the 200 events' texts once.
// Every benchmark reports its floor ("floor_ms") and the ratio of its time to it ("x_floor").
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json/json.h"
#include "core/flows/flow_engine.h"
#include "core/state/runtime_state.h"
#include "flow/reruns/revise.h"
#include "store/flows/flow_graph.h"
#include "store/flows/flow_validate.h"
#include "support/data_root.h"
#include "support/ratios.h"

namespace {

namespace stdfs = std::filesystem;
using namespace talvo;
using Clock = std::chrono::steady_clock;

using bench::ms;

constexpr std::size_t kNodes = 10'000;

flow::NodeDef gate(std::string id) {
  flow::NodeDef n;
  n.id = std::move(id);
  n.kind = flow::NodeKind::approval;
  return n;
}

// A chain n0 -> n1 -> ... of approval gates in a multi folder.
flow::FlowDef chain(std::size_t nodes) {
  flow::FlowDef def;
  def.id = "chain";
  def.name = "Chain";
  def.workdir.mode = flow::Workdir::Mode::multi;
  def.rev = 4;
  for (std::size_t i = 0; i < nodes; ++i) {
    def.nodes.push_back(gate("n" + std::to_string(i)));
    if (i > 0)
      def.edges.push_back(flow::EdgeDef{def.nodes[i - 1].id, def.nodes[i].id, "approved", std::nullopt});
  }
  return def;
}

// Runtime state on a private data root, with the run "r1" of `def` in which n0 is done and n1
// waits at its gate; the definition is stored.
std::shared_ptr<state::RuntimeState> shared_with_run(const stdfs::path& dir, const flow::FlowDef& def) {
  auto shared = bench::shared_state_in(dir);
  flow::Run run;
  run.id = "r1";
  run.flow_id = def.id;
  run.def = def;
  run.created_ts = 5;
  run.workdir = (dir / "hub").string();
  flow::Scope root;
  root.id = "root";
  root.workdir = run.workdir;
  root.traversals.assign(def.edges.size(), 0);
  root.exhausted.assign(def.edges.size(), false);
  run.scopes.push_back(root);
  flow::Execution& first = run.exec_or_new("root", "n0");
  first.status = flow::ExecStatus::done;
  first.started_ts = 10;
  first.ended_ts = 11;
  flow::Execution& second = run.exec_or_new("root", "n1");
  second.status = flow::ExecStatus::pending;
  second.started_ts = 20;
  auto engine = shared->flows.lock();
  if (!engine->store.save(def)) return nullptr;
  engine->runs.insert_or_assign(run.id, std::move(run));
  return shared;
}

void BM_ReviseLarge(benchmark::State& state) {
  const flow::FlowDef big = chain(kNodes);
  flow::FlowDef longer = big;
  longer.nodes.push_back(gate("last"));
  longer.edges.push_back(flow::EdgeDef{big.nodes.back().id, "last", "approved", std::nullopt});
  double floor_total = 0;
  double own_total = 0;
  for (auto _ : state) {
    const bench::TempRoot dir("talvo-flow-large-revise");
    auto shared = shared_with_run(dir.dir, big);
    if (!shared) return state.SkipWithError("the definition could not be saved");
    // The floor: what the revision writes in any case.
    const auto floor_start = Clock::now();
    {
      auto engine = shared->flows.lock();
      if (!engine->store.save(big) || !engine->save_run("r1") || !engine->save_run("r1")) {
        return state.SkipWithError("the floor's saves failed");
      }
    }
    const auto floor = Clock::now() - floor_start;
    const auto started = Clock::now();
    auto got = flow::revise_run(*shared, "r1", longer, std::nullopt);
    const auto took = Clock::now() - started;
    if (!got) return state.SkipWithError(got.error().fmt().c_str());
    if (shared->flows.lock()->runs.at("r1").def.nodes.size() != kNodes + 1) {
      return state.SkipWithError("the revision was not applied");
    }
    floor_total += ms(floor);
    own_total += ms(took);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  bench::report_own_floor(state, floor_total, own_total);
}

void BM_ValidateLarge(benchmark::State& state) {
  const bench::TempRoot dir("talvo-flow-large-validate");
  flow::FlowDef def;
  def.id = "big";
  def.workdir.mode = flow::Workdir::Mode::fixed;
  def.workdir.path = dir.dir.string();
  for (std::size_t i = 0; i < kNodes; ++i) {
    flow::NodeDef n;
    n.id = "n" + std::to_string(i);
    n.prompt = "go";
    def.nodes.push_back(std::move(n));
  }
  for (std::size_t i = 0; i + 1 < kNodes; ++i) {
    def.edges.push_back(flow::EdgeDef{def.nodes[i].id, def.nodes[i + 1].id, "completed", std::nullopt});
    if (i % 10 == 9)
      def.edges.push_back(flow::EdgeDef{def.nodes[i + 1].id, def.nodes[i].id, "failed", std::nullopt});
  }
  def.edges.push_back(flow::EdgeDef{def.nodes.back().id, def.nodes.front().id, "failed", 2});
  const registry::Registry reg;
  double floor_total = 0;
  double own_total = 0;
  for (auto _ : state) {
    const auto floor_start = Clock::now();
    const flow::FlowDef copy = def;
    const auto floor = Clock::now() - floor_start;
    benchmark::DoNotOptimize(copy.nodes.data());
    const auto started = Clock::now();
    const auto ok = flow::validate(def, reg);
    const auto back = flow::back_edges(def);
    const auto entries = flow::entry_nodes(def);
    const auto took = Clock::now() - started;
    if (!ok) return state.SkipWithError(ok.error().fmt().c_str());
    if (back.size() != kNodes / 10 || entries.size() != 1) return state.SkipWithError("a wrong graph");
    floor_total += ms(floor);
    own_total += ms(took);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  bench::report_own_floor(state, floor_total, own_total);
}

bus::BusEvent large_event(std::string id) {
  bus::BusEvent e;
  e.id = std::move(id);
  e.ts = 1;
  e.topic = "task.updated";
  e.source = bus::EventSource::flow();
  e.summary = std::string(256 * 1024, 'x');
  e.data = Json::object();
  return e;
}

void BM_QueueLargeCauses(benchmark::State& state) {
  constexpr int kStarts = 200;
  double floor_total = 0;
  double own_total = 0;
  for (auto _ : state) {
    const bench::TempRoot dir("talvo-flow-large-pending");
    paths::Paths paths;
    paths.root = dir.dir;
    flow::Engine engine = flow::Engine::load(paths);
    // The floor: making the events' texts once, which the queue must do at least.
    const auto floor_start = Clock::now();
    std::size_t made = 0;
    for (int i = 0; i < kStarts; ++i)
      made += json::dump(large_event("f" + std::to_string(i)).to_json()).size();
    const auto floor = Clock::now() - floor_start;
    benchmark::DoNotOptimize(made);
    const auto started = Clock::now();
    for (int i = 0; i < kStarts; ++i) {
      engine.queue_start("big", flow::StartCause{.kind = flow::StartCause::Kind::event,
                                                 .node = "n",
                                                 .event = large_event("e" + std::to_string(i))});
      engine.save_pending();
    }
    const bool saved = static_cast<bool>(engine.flush_pending());
    const auto took = Clock::now() - started;
    if (!saved) return state.SkipWithError("the queue was not saved");
    floor_total += ms(floor);
    own_total += ms(took);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  bench::report_own_floor(state, floor_total, own_total);
}

BENCHMARK(BM_ReviseLarge)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateLarge)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueLargeCauses)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
