// Registry speed: saving and loading registries of 100, 1,000 and 5,000 tasks with as many agents,
// each next to its floor measured in the same iterations: the JSON library alone serialising the
// same document (and writing it the same way) or parsing the same text (after reading it the same
// way). Every benchmark reports its floor ("floor_ms") and the ratio of the registry's time to it
// ("x_floor").
//
// The registries are in the shape load keeps them (one task per worktree, leads in place), so a
// load runs its repairs and migrations over every record without saving or running git.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/system/fs.h"
#include "store/registry/registry.h"
#include "support/ratios.h"

namespace {

namespace stdfs = std::filesystem;
using talvo::Json;
using talvo::OJson;
using namespace talvo::registry;
using Clock = std::chrono::steady_clock;

// `n` tasks and `n` agents over n/50 projects: each task owns one worktree with one agent on it.
Registry sample(std::size_t n) {
  Registry r;
  const std::size_t projects = std::max<std::size_t>(1, n / 50);
  for (std::size_t p = 0; p < projects; ++p) {
    ProjectRec pr;
    pr.id = "project-" + std::to_string(p);
    pr.path = "/nonexistent/bench/code/project-" + std::to_string(p);
    pr.base_branch = "main";
    WorktreeRec main;
    main.id = pr.id + "-main";
    main.path = pr.path;
    main.name = "main";
    main.is_main = true;
    pr.worktrees.push_back(std::move(main));
    r.projects.push_back(std::move(pr));
  }
  for (std::size_t i = 0; i < n; ++i) {
    ProjectRec& pr = r.projects[i % projects];
    const std::string n_text = std::to_string(i);
    WorktreeRec w;
    w.id = "worktree-" + n_text;
    w.path = "/nonexistent/bench/worktrees/" + pr.id + "/feature-" + n_text;
    w.name = "feature-" + n_text;
    w.task = "task-" + n_text;
    w.setup = talvo::protocol::Setup::ok();
    pr.worktrees.push_back(w);

    TaskRec t;
    t.id = "task-" + n_text;
    t.project_id = pr.id;
    t.title = "Make feature " + n_text + " work with the new login flow";
    t.title_locked = true;
    t.brief =
        "The login flow changed; feature " + n_text + " still calls the old endpoint.\nFix and test it.";
    t.sources = {{"github", "issue", n_text, "https://example.invalid/o/r/issues/" + n_text}};
    t.created_ts = 1717000000000 + i;
    t.stage = Stage::in_progress;
    t.stage_ts = t.created_ts + 5;
    t.worktree_id = w.id;
    t.branch = w.name;
    t.lead_agent_id = "agent-" + n_text;
    t.last_update = TaskUpdateSummary{t.stage_ts, "progress", "Tests pass locally.", "agent-" + n_text};
    r.tasks.push_back(std::move(t));

    AgentRec a;
    a.id = "agent-" + n_text;
    a.worktree_id = w.id;
    a.summary = "Port feature " + n_text + " to the new login endpoint";
    a.backend = i % 2 ? "claude" : "codex";
    a.grok_session_id = "session-" + n_text;
    a.created_ts = 1717000000000 + i;
    a.last_activity = a.created_ts + 1000;
    a.config = Json{{"mode", "default"}, {"model", "large"}};
    r.agents.push_back(std::move(a));
  }
  r.recent_lineups = {{"project-0", "project-1"}};
  return r;
}

using talvo::bench::ms;

void report(benchmark::State& state, double floor_total_ms, double own_total_ms) {
  talvo::bench::report_own_floor(state, floor_total_ms, own_total_ms);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0) * 2));
}

// to_text against dumping the same ordered document.
void BM_SaveText(benchmark::State& state) {
  const Registry reg = sample(static_cast<std::size_t>(state.range(0)));
  const OJson doc = reg.to_ojson();
  double own = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string text = reg.to_text();
    auto t1 = Clock::now();
    std::string plain = talvo::json::dump_pretty(doc);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(plain);
    own += ms(t1 - t0);
    floor += ms(t2 - t1);
    state.SetIterationTime((t1 - t0).count() / 1e9);
  }
  report(state, floor, own);
}

// from_text (strict reading into records) against parsing the same text into a JSON value.
void BM_LoadText(benchmark::State& state) {
  const std::string text = sample(static_cast<std::size_t>(state.range(0))).to_text();
  double own = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reg = Registry::from_text(text);
    auto t1 = Clock::now();
    Json plain = Json::parse(text);
    auto t2 = Clock::now();
    if (!reg) state.SkipWithError("the sample did not read");
    benchmark::DoNotOptimize(reg);
    benchmark::DoNotOptimize(plain);
    own += ms(t1 - t0);
    floor += ms(t2 - t1);
    state.SetIterationTime((t1 - t0).count() / 1e9);
  }
  report(state, floor, own);
}

// save (document, text, private file through a rename) against dumping and writing the same way.
void BM_SaveFile(benchmark::State& state) {
  const Registry reg = sample(static_cast<std::size_t>(state.range(0)));
  const OJson doc = reg.to_ojson();
  const stdfs::path dir =
      stdfs::temp_directory_path() / ("talvo-registry-bench-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  double own = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto saved = reg.save(dir / "registry.json");
    auto t1 = Clock::now();
    auto plain = talvo::fs::write_atomic(dir / "plain.json", talvo::json::dump_pretty(doc), 0600);
    auto t2 = Clock::now();
    if (!saved || !plain) state.SkipWithError("a write failed");
    own += ms(t1 - t0);
    floor += ms(t2 - t1);
    state.SetIterationTime((t1 - t0).count() / 1e9);
  }
  stdfs::remove_all(dir);
  report(state, floor, own);
}

// load (read, strict reading, repairs, migrations) against reading and parsing the same file.
void BM_LoadFile(benchmark::State& state) {
  const Registry reg = sample(static_cast<std::size_t>(state.range(0)));
  const stdfs::path dir =
      stdfs::temp_directory_path() / ("talvo-registry-bench-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  const stdfs::path file = dir / "registry.json";
  if (!reg.save(file)) state.SkipWithError("the sample did not save");
  double own = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto loaded = Registry::load(file);
    auto t1 = Clock::now();
    Json plain = Json::parse(*talvo::fs::read_file(file));
    auto t2 = Clock::now();
    if (!loaded || *loaded != reg) state.SkipWithError("load changed the sample");
    benchmark::DoNotOptimize(plain);
    own += ms(t1 - t0);
    floor += ms(t2 - t1);
    state.SetIterationTime((t1 - t0).count() / 1e9);
  }
  stdfs::remove_all(dir);
  report(state, floor, own);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1'000)->Arg(5'000)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SaveText)->Apply(sizes);
BENCHMARK(BM_LoadText)->Apply(sizes);
BENCHMARK(BM_SaveFile)->Apply(sizes);
BENCHMARK(BM_LoadFile)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
