// Closing agentflow node executions, each next to its floor measured in the same iterations:
// - a close that takes a checkpoint commit in a repository of 10,000 files (the reply looked up,
//   the close saved, the commit made on a step of its own, the execution closed with it and
//   saved, the node event published and routed), timed until the step has ended and the node is
//   closed with its new checkpoint, against the same git commands run by hand in a twin
//   repository with the same change;
// - backfilling one outcome event near the end of an events.jsonl of 1,000,000 lines (the log
//   read, the event changed and the log rewritten through a temporary file) against copying that
//   file once.
// Every benchmark reports its floor ("floor_ms") and the ratio of its time to it ("x_floor").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/system/fs.h"
#include "core/flows/flow_engine.h"
#include "flow/runs.h"
#include "flow/starts/steps.h"
#include "git/git.h"
#include "support/git_setup.h"
#include "support/ratios.h"
#include "wire/bus.h"
#include "wire/bus_backfill.h"

namespace {

namespace stdfs = std::filesystem;
using namespace talvo;
using Clock = std::chrono::steady_clock;

double close_ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void close_report(benchmark::State& state, double floor_total_ms, double own_total_ms) {
  state.counters["floor_ms"] = floor_total_ms / static_cast<double>(state.iterations());
  state.counters["x_floor"] = own_total_ms / floor_total_ms;
}

struct CloseBenchDir {
  stdfs::path path;
  explicit CloseBenchDir(const std::string& name)
      : path(stdfs::temp_directory_path() /
             ("talvo-close-bench-" + name + "-" + std::to_string(::getpid()))) {
    stdfs::create_directories(path);
  }
  ~CloseBenchDir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

// A run working in `repo` whose agent node "impl" is running; a gate waiting beside it keeps the
// run live across closes.
flow::Run running_run(const stdfs::path& repo) {
  flow::Run run;
  run.id = "r10000001";
  run.flow_id = "bench";
  run.def.id = "bench";
  run.def.name = "Bench";
  run.def.workdir = flow::Workdir::worktree("p1");
  run.def.nodes.resize(2);
  run.def.nodes[0].id = "impl";
  run.def.nodes[1].id = "gate";
  run.def.nodes[1].kind = flow::NodeKind::approval;
  run.workdir = repo.string();
  flow::Scope root;
  root.id = "root";
  root.workdir = run.workdir;
  run.scopes.push_back(root);
  run.exec_or_new("root", "gate").status = flow::ExecStatus::pending;
  return run;
}

void BM_CloseWithCheckpoint(benchmark::State& state) {
  CloseBenchDir dir("checkpoint");
  bench::private_git_config(dir.path);
  const auto files = static_cast<int>(state.range(0));
  const stdfs::path repo = dir.path / "repo";
  const stdfs::path twin = dir.path / "twin";
  bench::repo_with_files(repo, files);
  stdfs::copy(repo, twin, stdfs::copy_options::recursive);
  paths::Paths paths;
  paths.root = dir.path / "data";
  stdfs::create_directories(paths.root);
  auto shared = std::make_shared<state::RuntimeState>(paths, paths::RuntimeConfig{}, nullptr,
                                                      registry::Registry{}, settings::Settings{});
  shared->flows.lock()->runs.emplace("r10000001", running_run(repo));
  double own = 0, floor = 0;
  std::size_t round = 0;
  std::optional<std::string> last_checkpoint;
  for (auto _ : state) {
    ++round;
    const std::string line = "round " + std::to_string(round) + "\n";
    std::ofstream(repo / "src" / "f0.txt") << line;
    std::ofstream(twin / "src" / "f0.txt") << line;
    {
      auto engine = shared->flows.lock();
      engine->runs.at("r10000001").exec_or_new("root", "impl").status = flow::ExecStatus::running;
    }
    auto t0 = Clock::now();
    {
      auto engine = shared->flows.lock();
      flow::close_execution(*shared, *engine, "r10000001", "root", "impl", std::nullopt);
    }
    // The commit runs on a step, and the close goes on there once it is made.
    flow::wait_for_steps(sync::deadline_after(std::chrono::minutes(2)));
    auto t1 = Clock::now();
    {
      auto engine = shared->flows.lock();
      const auto& exec = engine->runs.at("r10000001").exec_or_new("root", "impl");
      if (exec.status != flow::ExecStatus::done || !exec.checkpoint || exec.checkpoint == last_checkpoint)
        state.SkipWithError("the node was not closed with a new checkpoint");
      last_checkpoint = exec.checkpoint;
    }
    auto status = git::git(twin, {"status", "--porcelain"});
    auto added = git::git(twin, {"add", "-A"});
    auto committed = git::git(twin, {"commit", "-q", "-m", "[vesk] checkpoint after impl"});
    auto head = git::git(twin, {"rev-parse", "--short", "HEAD"});
    auto t2 = Clock::now();
    if (!status || !added || !committed || !head) state.SkipWithError("the twin's git failed");
    own += close_ms(t1 - t0);
    floor += close_ms(t2 - t1);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const auto journal = fs::read_file(paths.flows_dir() / "runs" / "r10000001" / "journal.jsonl");
  if (!journal || journal->find("\"checkpoint\"") == std::string::npos)
    state.SkipWithError("no checkpoint taken");
  close_report(state, floor, own);
}

void BM_OutcomeBackfill(benchmark::State& state) {
  CloseBenchDir dir("backfill");
  paths::Paths paths;
  paths.root = dir.path / "data";
  stdfs::create_directories(paths.flows_dir());
  const auto lines = static_cast<std::size_t>(state.range(0));
  const std::string target = "0a0b0c0d-target-4000-8000-000000000000";
  {
    std::ofstream out(paths.flows_dir() / "events.jsonl");
    for (std::size_t i = 0; i < lines; ++i) {
      bus::BusEvent e;
      e.id = i + 10 == lines ? target : "0a0b0c0d-" + std::to_string(1000000 + i) + "-4000-8000-000000000000";
      e.ts = 1717000000000 + i;
      e.topic = i + 10 == lines ? "outcome:ok" : "task.updated";
      e.source.kind = "flow";
      e.summary = "event " + std::to_string(i);
      e.data = Json{{"text", "Looks good; two nits left in the parser."}};
      out << e.to_line() << '\n';
    }
  }
  auto bus = bus::Bus::load(paths);
  const stdfs::path copy = dir.path / "copy.jsonl";
  double own = 0, floor = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    const std::string reply = "reply " + std::to_string(++round);
    auto t0 = Clock::now();
    bus.patch_event(target, [&](bus::BusEvent& e) {
      e.data = Json::object();
      flow::apply_outcome_backfill(e, reply, "abc1234");
    });
    auto t1 = Clock::now();
    auto text = fs::read_file(bus.events_path());
    const bool copied = text && fs::write_atomic(copy, *text).has_value();
    auto t2 = Clock::now();
    if (!copied || text->find(reply) == std::string::npos)
      state.SkipWithError("the event was not backfilled");
    own += close_ms(t1 - t0);
    floor += close_ms(t2 - t1);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  close_report(state, floor, own);
}

BENCHMARK(BM_CloseWithCheckpoint)
    ->Arg(10'000)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutcomeBackfill)->Arg(1'000'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
