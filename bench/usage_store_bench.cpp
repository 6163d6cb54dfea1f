// Usage ledger speed: saving and loading ledgers of 1,000, 10,000 and 50,000 sessions (each with a
// log's stamp), each next to its floor measured in the same iterations: the JSON library alone
// writing the same document to a file the same way (a private file and a rename), or reading the
// same file and parsing it. Every benchmark reports its floor ("floor_ms") and the ratio of the
// ledger's time to it ("x_floor").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/system/fs.h"
#include "store/usage/usage_store.h"
#include "support/ratios.h"

namespace {

namespace stdfs = std::filesystem;
using talvo::Json;
using talvo::OJson;
using talvo::usage::Store;
using Clock = std::chrono::steady_clock;

// `n` claude sessions over n/50 projects, each with two days of two models and its log's stamp.
Store sample(std::size_t n) {
  Store store;
  store.prices = "2026-11-02";
  const std::size_t projects = std::max<std::size_t>(1, n / 50);
  for (std::size_t p = 0; p < projects; ++p) {
    store.dirs.emplace("/home/bench/code/project-" + std::to_string(p), "project-" + std::to_string(p));
  }
  store.roots.insert("/home/bench/worktrees");
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "5f0c2a8e-1b7d-4c3e-9a61-" + std::to_string(100'000'000'000 + i);
    talvo::usage::SessionUsage session{
        "claude", id, "/home/bench/code/project-" + std::to_string(i % projects), 12'000 + i, {}};
    for (const char* day : {"2026-11-01", "2026-11-02"}) {
      for (const char* model : {"claude-opus-4-5", "claude-haiku-4-5"}) {
        talvo::usage::Totals t;
        t.input = 1'000 + i;
        t.output = 20'000 + i;
        t.cache_read = 3'000'000 + i;
        t.cache_write = 40'000;
        t.usd = 1.25 + static_cast<double>(i) / 1e4;
        t.usd_in = 0.005;
        t.usd_out = 0.5;
        t.usd_cache_read = 0.7;
        t.usd_cache_write = 0.045;
        t.usd_saved = 13.5;
        session.days.push_back({day, model, t});
      }
    }
    store.sessions.emplace("claude:" + id, std::move(session));
    store.sources.emplace("/home/bench/.claude/projects/-home-bench-code-project-" +
                              std::to_string(i % projects) + "/" + id + ".jsonl",
                          talvo::usage::Stamp{1'790'000'000 + i, 250'000 + i});
  }
  return store;
}

using talvo::bench::ms;

void report(benchmark::State& state, double floor_total_ms, double own_total_ms) {
  talvo::bench::report_own_floor(state, floor_total_ms, own_total_ms);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

stdfs::path bench_dir() {
  const stdfs::path dir =
      stdfs::temp_directory_path() / ("talvo-usage-store-bench-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  return dir;
}

// save (document, text, file through a rename) against writing the same document the same way.
void BM_UsageSave(benchmark::State& state) {
  const Store store = sample(static_cast<std::size_t>(state.range(0)));
  const OJson doc = store.to_ojson();
  const stdfs::path dir = bench_dir();
  double own = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto saved = store.save(dir / "usage.json");
    auto t1 = Clock::now();
    auto plain = talvo::fs::write_atomic(dir / "plain.json", talvo::json::dump(doc));
    auto t2 = Clock::now();
    if (!saved || !plain) state.SkipWithError("a write failed");
    own += ms(t1 - t0);
    floor += ms(t2 - t1);
    state.SetIterationTime((t1 - t0).count() / 1e9);
  }
  stdfs::remove_all(dir);
  report(state, floor, own);
}

// load (read, strict reading of every record) against reading and parsing the same file.
void BM_UsageLoad(benchmark::State& state) {
  const Store store = sample(static_cast<std::size_t>(state.range(0)));
  const stdfs::path dir = bench_dir();
  const stdfs::path file = dir / "usage.json";
  if (!store.save(file)) state.SkipWithError("the sample did not save");
  double own = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const Store loaded = Store::load(file);
    auto t1 = Clock::now();
    Json plain = Json::parse(*talvo::fs::read_file(file));
    auto t2 = Clock::now();
    if (loaded != store) state.SkipWithError("load changed the sample");
    benchmark::DoNotOptimize(plain);
    own += ms(t1 - t0);
    floor += ms(t2 - t1);
    state.SetIterationTime((t1 - t0).count() / 1e9);
  }
  stdfs::remove_all(dir);
  report(state, floor, own);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1'000)->Arg(10'000)->Arg(50'000)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_UsageSave)->Apply(sizes);
BENCHMARK(BM_UsageLoad)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
