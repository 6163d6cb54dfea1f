// Agentflow persistence speed, each next to its floor measured in the same iterations:
// - loading the engine from a data root of 5,000 runs (state files read, parsed into records and
//   migrated, the pending file read) against reading and parsing the same state files with the
//   JSON library alone;
// - a start on a data root of 5,000 runs (the engine loaded and its first view published, as the
//   runtime does before it listens) against reading the same 5,000 state files three times over
//   plus the same start on a root of 20 runs;
// - looking up an event id that no journal holds over 1,000 run journals of 2,000 lines (every
//   journal read whole, no early end) against a plain substring search of the same bytes.
// - the plan runs of all 500 tasks over a table of 10,000 runs (20 plan runs each, all shown), read
//   from the published view and written into the answer's text as a snapshot does, against one
//   plain pass over the same table grouping the runs by task and joining the JSON texts, each
//   written once beforehand, of the runs each shows.
// - the agentflow list's summaries of 50 definitions over a table of 10,000 runs (each with its 20
//   newest runs, their folders checked), against one plain pass over the same table grouping the
//   runs by definition.
// Every benchmark reports its floor ("floor_ms") and the ratio of its time to it ("x_floor").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/system/fs.h"
#include "core/flows/flow_engine.h"
#include "core/flows/flow_gate.h"
#include "core/flows/flow_view.h"
#include "flow/routing/engine.h"
#include "support/ratios.h"

namespace {

namespace stdfs = std::filesystem;
using namespace talvo;
using Clock = std::chrono::steady_clock;

using bench::ms;

// A folder of its own for one benchmark, removed when it ends.
struct BenchDir {
  stdfs::path path;
  explicit BenchDir(const std::string& name)
      : path(stdfs::temp_directory_path() / ("talvo-flow-bench-" + name + "-" + std::to_string(::getpid()))) {
    stdfs::create_directories(path);
  }
  ~BenchDir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

bus::BusEvent sample_event(std::size_t i, const std::string& run_id) {
  bus::BusEvent e;
  e.id = "0a0b0c0d-" + std::to_string(100000 + i) + "-4000-8000-" + run_id;
  e.ts = 1717000000000 + i;
  e.topic = "node.done";
  e.source.kind = "flow";
  e.subject.run_id = run_id;
  e.subject.node_id = "review";
  e.summary = "review finished round " + std::to_string(i);
  e.data = Json{{"text", "Looks good; two nits left in the parser."}};
  return e;
}

// A run of a three-node review loop with its root chain and three executions.
flow::Run sample_run(std::size_t i) {
  flow::Run run;
  run.id = "r" + std::to_string(10000000 + i);
  run.flow_id = "review-loop";
  run.trigger = flow::RunTrigger::manual;
  run.def.id = "review-loop";
  run.def.name = "Review loop";
  run.def.rev = 4;
  run.def.workdir = flow::Workdir::worktree("app");
  for (const char* id : {"write", "review", "merge"}) {
    flow::NodeDef n;
    n.id = id;
    n.prompt = std::string("Do the ") + id + " step carefully and report the outcome.";
    n.outcomes = {"ok", "changes"};
    run.def.nodes.push_back(n);
  }
  run.def.edges = {{"write", "review", "completed", std::nullopt},
                   {"review", "write", "outcome:changes", 3},
                   {"review", "merge", "outcome:ok", std::nullopt}};
  run.status = i % 3 == 0 ? flow::RunStatus::running : flow::RunStatus::done;
  run.created_ts = 1717000000000 + i;
  if (run.status != flow::RunStatus::running) run.ended_ts = run.created_ts + 60000;
  run.workdir = "/nonexistent/bench/worktrees/app/run-" + std::to_string(i);
  run.worktree_id = "worktree-" + std::to_string(i);
  run.branch = "flow/run-" + std::to_string(i);
  flow::Scope root;
  root.id = "root";
  root.workdir = run.workdir;
  root.worktree_id = run.worktree_id;
  root.traversals = {1, 1, 0};
  root.exhausted = {false, false, false};
  run.scopes.push_back(root);
  for (const auto& n : run.def.nodes) {
    flow::Execution e;
    e.scope = "root";
    e.node = n.id;
    e.agent_id = "agent-" + n.id + "-" + std::to_string(i);
    e.status = flow::ExecStatus::done;
    e.rounds = 2;
    e.checkpoint = "0123456789abcdef0123456789abcdef01234567";
    e.last_trigger = sample_event(i, run.id);
    e.last_text = "Done: all checks pass.";
    e.started_ts = run.created_ts + 1000;
    e.ended_ts = run.created_ts + 50000;
    run.executions.push_back(e);
  }
  return run;
}

// Writes `count` sample runs' state files under `paths`; false when one could not be written.
// Sample data, so nothing is flushed to disk: the reads measured find it in the file cache either
// way.
bool write_runs(const paths::Paths& paths, std::size_t count) {
  const auto runs = paths.flows_dir() / "runs";
  for (std::size_t i = 0; i < count; ++i) {
    const auto run = sample_run(i);
    stdfs::create_directories(runs / run.id);
    if (!fs::write_in_place(runs / run.id / "state.json", run.to_text())) return false;
  }
  return true;
}

// A data root of `count` sample runs named `name`, written on the first call and kept for the
// run (Google Benchmark calls a benchmark function again as it settles on an iteration count);
// null when it could not be written.
const paths::Paths* root_of_runs(const std::string& name, std::size_t count) {
  struct Root {
    BenchDir dir;
    paths::Paths paths;
    bool ok = false;
    explicit Root(const std::string& name) : dir(name) { paths.root = dir.path; }
  };
  static std::map<std::pair<std::string, std::size_t>, std::unique_ptr<Root>> roots;
  auto& slot = roots[{name, count}];
  if (!slot) {
    slot = std::make_unique<Root>(name);
    slot->ok = write_runs(slot->paths, count);
  }
  return slot->ok ? &slot->paths : nullptr;
}

void BM_EngineLoad(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const paths::Paths* root = root_of_runs("load", count);
  if (root == nullptr) return state.SkipWithError("write failed");
  const paths::Paths& paths = *root;
  const auto runs = paths.flows_dir() / "runs";
  double own = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto engine = flow::Engine::load(paths);
    auto t1 = Clock::now();
    std::size_t parsed = 0;
    for (const auto& entry : stdfs::directory_iterator(runs)) {
      auto text = fs::read_file(entry.path() / "state.json");
      Json plain = Json::parse(*text);
      benchmark::DoNotOptimize(plain);
      ++parsed;
    }
    auto t2 = Clock::now();
    if (engine.runs.size() != count || parsed != count) state.SkipWithError("runs were lost");
    own += ms(t1 - t0);
    floor += ms(t2 - t1);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  bench::report_own_floor(state, floor, own);
}

// The engine loaded and its first view published; the number of runs the view holds.
std::size_t start_flows(const paths::Paths& paths) {
  flow::Gate gate(flow::Engine::load(paths));
  return gate.view()->runs.size();
}

void BM_Restart(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kSmall = 20;
  // The floor reads the big root's state files this many times over.
  constexpr int kReads = 3;
  const paths::Paths* big_root = root_of_runs("restart", count);
  const paths::Paths* small_root = root_of_runs("restart-small", kSmall);
  if (big_root == nullptr || small_root == nullptr) return state.SkipWithError("write failed");
  const paths::Paths& big = *big_root;
  const paths::Paths& small = *small_root;
  double own = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::size_t started = start_flows(big);
    auto t1 = Clock::now();
    std::size_t bytes = 0;
    for (int pass = 0; pass < kReads; ++pass) {
      for (const auto& entry : stdfs::directory_iterator(big.flows_dir() / "runs"))
        bytes += fs::read_file(entry.path() / "state.json")->size();
    }
    benchmark::DoNotOptimize(bytes);
    auto t2 = Clock::now();
    const std::size_t small_started = start_flows(small);
    auto t3 = Clock::now();
    if (started != count || small_started != kSmall) state.SkipWithError("runs were lost");
    own += ms(t1 - t0);
    floor += ms(t3 - t1);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  bench::report_own_floor(state, floor, own);
}

// The journal of run `run_id`: `lines` lines, every fourth a checkpoint, the others events.
std::string journal_text(const std::string& run_id, std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    const Json entry =
        i % 4 == 3 ? Json{{"kind", "checkpoint"},
                          {"node", "write"},
                          {"scope", "root"},
                          {"sha", "0123456789abcdef0123456789abcdef01234567"},
                          {"ts", i}}
                   : Json{{"event", sample_event(i, run_id).to_json()}, {"kind", "event"}, {"ts", i}};
    text += json::dump(entry);
    text += '\n';
  }
  return text;
}

// A folder of `journals` run journals of `lines` lines each, written on the first call and kept
// for the run, as the data roots of runs are; empty when one could not be written. The run ids
// are all of one length and the run's id is the only thing that differs between two journals, so
// each journal is the first one with its id put in place of the first run's: the same bytes
// `journal_text` writes (checked on the second journal) in a fraction of the time.
stdfs::path journals_of(std::size_t journals, std::size_t lines) {
  struct Journals {
    BenchDir dir{"journals"};
    bool ok = true;
  };
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<Journals>> made;
  auto& slot = made[{journals, lines}];
  if (!slot) {
    slot = std::make_unique<Journals>();
    const stdfs::path& folder = slot->dir.path;
    const auto run_id_of = [](std::size_t j) { return "r" + std::to_string(10000000 + j); };
    const std::string first_id = run_id_of(0);
    const std::string first = journal_text(first_id, lines);
    for (std::size_t j = 0; j < journals && slot->ok; ++j) {
      const std::string run_id = run_id_of(j);
      std::string text = first;
      for (auto at = text.find(first_id); at != std::string::npos; at = text.find(first_id, at + run_id.size()))
        text.replace(at, first_id.size(), run_id);
      if (j == 1 && text != journal_text(run_id, lines)) slot->ok = false;
      stdfs::create_directories(folder / run_id);
      slot->ok = slot->ok && static_cast<bool>(fs::write_in_place(folder / run_id / "journal.jsonl", text));
    }
  }
  return slot->ok ? slot->dir.path : stdfs::path();
}

void BM_JournalLookupMiss(benchmark::State& state) {
  const auto journals = static_cast<std::size_t>(state.range(0));
  const auto lines = static_cast<std::size_t>(state.range(1));
  const stdfs::path folder = journals_of(journals, lines);
  if (folder.empty()) return state.SkipWithError("write failed");
  const std::string missing = "ffffffff-no-such-event";
  double own = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto found = flow::find_event_in_run_journals(folder, missing);
    auto t1 = Clock::now();
    std::size_t hits = 0;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
      auto text = fs::read_file(entry.path() / "journal.jsonl");
      hits += text->find(missing) != std::string::npos;
    }
    auto t2 = Clock::now();
    if (found || hits != 0) state.SkipWithError("a missing id was found");
    own += ms(t1 - t0);
    floor += ms(t2 - t1);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  bench::report_own_floor(state, floor, own);
}

// The JSON of one plan run, written straight from its record: what a program answering for a
// task's plan runs must write for each run it shows.
Json plain_plan_run(const flow::Run& run) {
  Json out = Json::object();
  out["flow_id"] = run.flow_id;
  out["flow_name"] = run.def.name.empty() ? run.flow_id : run.def.name;
  out["run_id"] = run.id;
  out["status"] = name(run.status);
  out["paused"] = run.paused;
  out["pip"] = flow::run_word(run);
  out["started_ts"] = run.created_ts;
  if (run.ended_ts) out["finished_ts"] = *run.ended_ts;
  const auto stuck = std::ranges::find_if(run.executions, [](const flow::Execution& e) {
    return e.status == flow::ExecStatus::stuck || e.status == flow::ExecStatus::pending;
  });
  if (stuck != run.executions.end()) out["stuck_node"] = stuck->node;
  if (run.replan) out["replan"] = run.replan->to_json();
  Json& nodes = out["nodes"] = Json::array();
  for (const auto& node : run.def.nodes) {
    Json& n = nodes.emplace_back(Json::object());
    n["id"] = node.id;
    n["name"] = node.label();
    n["kind"] = name(node.kind);
    n["wait_all"] = node.wait_all;
    if (node.target) n["target"] = *node.target;
    const auto e = std::ranges::find_if(
        run.executions, [&](const flow::Execution& x) { return x.scope == "root" && x.node == node.id; });
    if (e == run.executions.end()) {
      n["status"] = "idle";
      n["rounds"] = 0;
      continue;
    }
    n["status"] = name(e->status);
    n["rounds"] = e->rounds;
    const auto put = [&](const char* key, const std::optional<std::string>& value) {
      if (value) n[key] = *value;
    };
    put("outcome", e->last_outcome);
    put("agent_id", e->agent_id);
    put("council_run_id", e->council_run_id);
    put("worktree_id", e->worktree_id);
    put("checkpoint", e->checkpoint);
  }
  return out;
}

// The plan runs of every task that has some, by task id, as the answer's text holds them (one
// array of run objects each, the tasks in ascending order of their ids as every JSON object the
// runtime writes), made the least way: each run's JSON text was written once, when the run was
// last changed (`texts`, by run id), and the answer joins those texts. One pass over the table
// groups the runs by task, the 20 each shows are picked (running first, then newest, then by id)
// and their kept texts are copied into the answer. Nothing less gives the same answer: every run
// must be looked at to know the task it belongs to and its place among the task's runs, and every
// byte of the answer must be written; what a run's text holds changes only with the run, so
// writing it again for every answer is no part of the least work.
std::string plain_plan_runs(const flow::Engine& engine,
                            const std::unordered_map<std::string_view, std::string>& texts) {
  std::unordered_map<std::string_view, std::vector<const flow::Run*>> by_task;
  for (const auto& [run_id, run] : engine.runs) {
    if (run.def.task_id) by_task[*run.def.task_id].push_back(&run);
  }
  const auto shown_first = [](const flow::Run* a, const flow::Run* b) {
    if (a->live() != b->live()) return a->live();
    if (a->created_ts != b->created_ts) return a->created_ts > b->created_ts;
    return a->id < b->id;
  };
  std::vector<std::string_view> task_ids;
  task_ids.reserve(by_task.size());
  for (const auto& [task_id, plan] : by_task) task_ids.push_back(task_id);
  std::ranges::sort(task_ids);
  std::string answer = "{";
  for (const auto task_id : task_ids) {
    auto& plan = by_task[task_id];
    const auto shown = std::min<std::size_t>(plan.size(), 20);
    std::partial_sort(plan.begin(), plan.begin() + static_cast<std::ptrdiff_t>(shown), plan.end(),
                      shown_first);
    if (answer.size() > 1) answer += ',';
    answer += json::quote(task_id);
    answer += ":[";
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) answer += ',';
      answer += texts.at(plan[i]->id);
    }
    answer += ']';
  }
  answer += '}';
  return answer;
}

// The table of `count` runs over `tasks` tasks that the plan runs are read from, the view it
// publishes and each run's kept text; made on the first call and kept for the run (Google
// Benchmark calls a benchmark function again as it settles on an iteration count).
struct PlanRunsTable {
  BenchDir dir{"plan-runs"};
  paths::Paths paths;
  flow::Engine engine;
  std::vector<std::string> task_ids;
  std::shared_ptr<const flow::View> view;
  std::unordered_map<std::string_view, std::string> texts;

  PlanRunsTable(std::size_t tasks, std::size_t count) : paths(paths_in(dir)), engine(flow::Engine::load(paths)) {
    for (std::size_t t = 0; t < tasks; ++t) task_ids.push_back("task-" + std::to_string(t));
    for (std::size_t i = 0; i < count; ++i) {
      auto run = sample_run(i);
      run.def.task_id = task_ids[i % tasks];
      engine.runs.emplace(run.id, std::move(run));
    }
    // The view the engine publishes as its lock is let go after the runs changed: a snapshot reads
    // it.
    view = flow::ViewBuilder().build(engine, true);
    // Each run's text, written once as a program keeping it would when the run changed.
    for (const auto& [run_id, run] : engine.runs) texts.emplace(run_id, json::dump(plain_plan_run(run)));
  }

  static paths::Paths paths_in(const BenchDir& dir) {
    paths::Paths p;
    p.root = dir.path;
    return p;
  }
};

const PlanRunsTable& plan_runs_table(std::size_t tasks, std::size_t count) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<PlanRunsTable>> tables;
  auto& slot = tables[{tasks, count}];
  if (!slot) slot = std::make_unique<PlanRunsTable>(tasks, count);
  return *slot;
}

void BM_TaskPlanRuns(benchmark::State& state) {
  const auto& table =
      plan_runs_table(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto& engine = table.engine;
  const auto& task_ids = table.task_ids;
  const auto& view = table.view;
  const auto& texts = table.texts;
  // What a snapshot does for every task row: the plan runs the published view keeps for the task
  // go into the answer (which holds every row's until it is sent) when there are some, as the
  // text the view keeps for them (`TaskPlanRuns::to_json`, as a task row's writer takes them); the
  // answer is sent as its text, written by the writer a frame is written with, which copies the
  // kept texts.
  const auto runtime_answer = [&] {
    Json answer = Json::object();
    for (const auto& task_id : task_ids) {
      if (const auto runs = view->task_plan_runs(task_id); !runs.empty()) answer[task_id] = runs.to_json();
    }
    return json::dump(answer);
  };
  const std::string expected = runtime_answer();
  if (expected != plain_plan_runs(engine, texts))
    return state.SkipWithError("the plain answer differs from the runtime's");
  double own = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::string shown = runtime_answer();
    auto t1 = Clock::now();
    const std::string matched = plain_plan_runs(engine, texts);
    auto t2 = Clock::now();
    if (shown.size() != expected.size() || matched.size() != expected.size())
      state.SkipWithError("plan runs were lost");
    own += ms(t1 - t0);
    floor += ms(t2 - t1);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  bench::report_own_floor(state, floor, own);
}

void BM_FlowList(benchmark::State& state) {
  BenchDir dir("flow-list");
  paths::Paths paths;
  paths.root = dir.path;
  auto engine = flow::Engine::load(paths);
  const auto defs = static_cast<std::size_t>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  for (std::size_t d = 0; d < defs; ++d) {
    flow::FlowDef def = sample_run(0).def;
    def.id = "flow-" + std::to_string(d);
    if (!engine.store.save(def)) return state.SkipWithError("write failed");
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto run = sample_run(i);
    run.flow_id = "flow-" + std::to_string(i % defs);
    run.task_id = "task-" + std::to_string(i % 500);
    engine.runs.emplace(run.id, std::move(run));
  }
  double own = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::size_t shown = 0;
    for (const auto& summary : engine.summaries()) shown += summary.runs.size();
    auto t1 = Clock::now();
    std::unordered_map<std::string_view, std::vector<const flow::Run*>> by_flow;
    for (const auto& [run_id, run] : engine.runs) by_flow[run.flow_id].push_back(&run);
    std::size_t matched = 0;
    for (const auto& [flow_id, runs] : by_flow) matched += std::min<std::size_t>(runs.size(), 20);
    benchmark::DoNotOptimize(matched);
    auto t2 = Clock::now();
    if (shown != matched) state.SkipWithError("runs were lost");
    own += ms(t1 - t0);
    floor += ms(t2 - t1);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  bench::report_own_floor(state, floor, own);
}

BENCHMARK(BM_EngineLoad)->Arg(5'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restart)->Arg(5'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalLookupMiss)->Args({1'000, 2'000})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskPlanRuns)->Args({500, 10'000})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlowList)->Args({50, 10'000})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
