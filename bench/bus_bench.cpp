// Event bus cost against the least work a program must do for the same answer, measured in the
// same run. Queries read the log each time, so they are reported for logs of 10k and 100k events
// with the counter `x_floor` = query time / floor time, each floor reading the same file and
// parsing with the vectorised JSON parser, building nothing, the lines the answer is made of: a
// query by task or run the lines holding its id (the others can be passed over unparsed), the
// whole list every line, the newest 20 the last 20 lines of one read of the log's last 64 KiB.
// `emit` appends two lines per event (open, append, close); its floor, BM_Emit_Floor, appends the
// same bytes the same way without the bus. A start's look-up of the events after the routed mark
// (the last event, as a rule) in a 100 MB log is measured next to one read of the log's last
// 64 KiB, the least that finds the last line, in the same iterations ("x_floor").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include <fcntl.h>
#include <unistd.h>

#include "base/system/fs.h"
#include "support/ratios.h"
#include "wire/bus.h"

namespace {

namespace stdfs = std::filesystem;
using talvo::Json;
using namespace talvo::bus;
using Clock = std::chrono::steady_clock;

// A data root in a private temporary folder, removed at exit.
struct Root {
  Root() {
    std::string tmpl = (stdfs::temp_directory_path() / "talvo-bus-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    paths.root = tmpl;
    stdfs::create_directories(paths.flows_dir());
  }
  ~Root() {
    std::error_code ec;
    stdfs::remove_all(paths.root, ec);
  }
  talvo::paths::Paths paths;
};

constexpr int kTasks = 500;
constexpr int kRuns = 200;

BusEvent sample(int i) {
  BusEvent e;
  e.id = fmt::format("{:08x}-1f2e-4d3c-8b4a-{:012x}", i * 2654435761u, static_cast<unsigned>(i));
  e.ts = 1765700000000 + static_cast<std::uint64_t>(i);
  e.topic = i % 3 == 0 ? "node.done" : (i % 3 == 1 ? "task.note" : "github.issue.opened");
  e.source = EventSource::flow(fmt::format("agent-{}", i % 37), fmt::format("org/repo#{}", i));
  e.subject.task_id = fmt::format("task-{:04}", i % kTasks);
  e.subject.run_id = fmt::format("r{:08x}", i % kRuns);
  e.subject.node_id = "review";
  e.subject.project_ids = {"proj-a", "proj-b"};
  e.summary = "The reviewer finished and asked for two small changes in the parser tests";
  e.data = Json{{"text",
                 "The reviewer finished and asked for two small changes in the parser tests. See the "
                 "comments on lines 40-62 and the failing case in parser_test.cpp."},
                {"attempt", i % 4},
                {"task_id", fmt::format("task-{:04}", i % kTasks)}};
  return e;
}

// One data root per log size, built once for the whole run. The log is sample data, written without
// a flush to disk: the queries read it from the file cache either way.
const Root& log_of(int events) {
  static std::map<int, std::unique_ptr<Root>> logs;
  auto& slot = logs[events];
  if (!slot) {
    slot = std::make_unique<Root>();
    std::string text;
    for (int i = 0; i < events; ++i) text += sample(i).to_line() + "\n";
    if (!talvo::fs::write_in_place(slot->paths.flows_dir() / "events.jsonl", text)) std::abort();
  }
  return *slot;
}

// Parses each of the lines of `text` that hold `needle` (every line for an empty one), or only
// its last `last` lines when that is not 0; how many parsed.
std::size_t parse_holding(simdjson::dom::parser& parser, std::string_view text, std::string_view needle,
                          std::size_t last) {
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.empty() && (needle.empty() || line.find(needle) != std::string_view::npos))
      lines.push_back(line);
  }
  const std::size_t from = last != 0 && lines.size() > last ? lines.size() - last : 0;
  std::size_t parsed = 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    simdjson::dom::element root;
    if (parser.parse(lines[i].data(), lines[i].size(), true).get(root) == simdjson::SUCCESS) ++parsed;
  }
  return parsed;
}

// The least a query's answer takes: the log read (whole, or its last 64 KiB for the newest
// `last`), the lines the answer is made of parsed. The best of five runs, in seconds.
double seconds_of_floor(const stdfs::path& file, std::string_view needle, std::size_t last) {
  simdjson::dom::parser parser;
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    std::string text;
    if (last == 0) {
      text = talvo::fs::read_file(file).value();
    } else {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      const off_t size = ::lseek(fd, 0, SEEK_END);
      const off_t from = size > 64 * 1024 ? size - 64 * 1024 : 0;
      text.resize(static_cast<std::size_t>(size - from));
      if (::pread(fd, text.data(), text.size(), from) != static_cast<ssize_t>(text.size())) std::abort();
      ::close(fd);
      // The first line of the tail may be cut.
      text.erase(0, from > 0 ? text.find('\n') + 1 : 0);
    }
    const std::size_t parsed = parse_holding(parser, text, needle, last);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    if (parsed == 0) std::abort();
  }
  return best;
}

// Runs `query` in the benchmark loop and reports its time as a multiple of its floor (the lines
// holding `needle` parsed, every line for an empty one, or the last `last` lines of the tail).
template <class Query>
void against_floor(benchmark::State& state, std::string_view needle, std::size_t last, Query query) {
  const Root& root = log_of(static_cast<int>(state.range(0)));
  const Bus bus = Bus::load(root.paths);
  const double floor = seconds_of_floor(bus.events_path(), needle, last);
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(query(bus));
  const double each = std::chrono::duration<double>(Clock::now() - start).count() /
                      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["x_floor"] = each / floor;
  state.counters["events"] = static_cast<double>(state.range(0));
}

void BM_ForTask(benchmark::State& state) {
  against_floor(state, "task-0042", 0, [](const Bus& bus) { return bus.for_task("task-0042"); });
}

void BM_ListEventsByRun(benchmark::State& state) {
  against_floor(state, "\"r0000002a\"", 0,
                [](const Bus& bus) { return bus.list_events("r0000002a", std::nullopt, std::nullopt, 0); });
}

// No filter and no count: every line is parsed, the worst case of a query.
void BM_ListEventsAll(benchmark::State& state) {
  against_floor(state, "", 0,
                [](const Bus& bus) { return bus.list_events(std::nullopt, std::nullopt, std::nullopt, 0); });
}

// No filter, newest 20: read from the end.
void BM_ListEventsNewest20(benchmark::State& state) {
  against_floor(state, "", 20,
                [](const Bus& bus) { return bus.list_events(std::nullopt, std::nullopt, std::nullopt, 20); });
}

BENCHMARK(BM_ForTask)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListEventsByRun)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListEventsAll)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListEventsNewest20)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

Draft emit_draft(std::uint64_t n) {
  const BusEvent e = sample(static_cast<int>(n));
  return Draft{e.topic, e.source, e.subject, fmt::format("key-{}", n), "", e.data};
}

void BM_Emit(benchmark::State& state) {
  Root root;
  Bus bus = Bus::load(root.paths);
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto stored = bus.emit(emit_draft(n++));
    if (!stored || !*stored) state.SkipWithError("emit failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The same two appends with an event built the same way, without the bus.
void BM_Emit_Floor(benchmark::State& state) {
  Root root;
  const auto events = root.paths.flows_dir() / "events.jsonl";
  const auto keys = root.paths.flows_dir() / "dedup-keys.txt";
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string key = fmt::format("key-{}", n);
    const std::string line = sample(static_cast<int>(n++)).to_line() + "\n";
    if (!talvo::fs::append(events, line, 0600) || !talvo::fs::append(keys, key + "\n", 0600)) {
      state.SkipWithError("append failed");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_Emit);
BENCHMARK(BM_Emit_Floor);

// Opens the file and reads its last 64 KiB.
Clock::duration read_tail(const stdfs::path& file) {
  static char buf[64 * 1024];
  const auto t0 = Clock::now();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  const off_t size = ::lseek(fd, 0, SEEK_END);
  const off_t from = size > static_cast<off_t>(sizeof buf) ? size - static_cast<off_t>(sizeof buf) : 0;
  benchmark::DoNotOptimize(::pread(fd, buf, sizeof buf, from));
  ::close(fd);
  return Clock::now() - t0;
}

// What a start does with the routed mark: opens the log and takes the events after the mark, here
// the last event of a log of about 100 MB.
void BM_StartLookup(benchmark::State& state) {
  constexpr int kEvents = 200'000;  // about 500 bytes each
  const Root& root = log_of(kEvents);
  const Bus bus = Bus::load(root.paths);
  const std::string mark = sample(kEvents - 1).id;
  double own = 0, floor = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto after = bus.open_log().after(mark);
    const auto t1 = Clock::now();
    if (!after || !after->empty()) state.SkipWithError("the mark was not found last");
    own += std::chrono::duration<double>(t1 - t0).count();
    floor += std::chrono::duration<double>(read_tail(bus.events_path())).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["log_mb"] = static_cast<double>(stdfs::file_size(bus.events_path())) / (1 << 20);
  state.counters["x_floor"] = own / floor;
}

BENCHMARK(BM_StartLookup)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
