// Usage scan speed over a claude home of about 500 MB in 2,000 sessions (USAGE_BENCH_MB changes
// the size): the cold scan of an empty ledger next to a plain read of every log, and the scan after
// 1% of the sessions grew next to what any scan must do to find and read what they gained: list
// every folder that holds logs, examine every log, and read the bytes appended. Each floor is
// measured in the same iterations, in this process, with nothing done to the bytes. Each benchmark
// reports its floor ("floor_ms") and ratio ("x_floor"); the grown scan also reports the part of
// its floor spent listing and examining ("examine_ms"). The process's peak resident size is
// printed at the end.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "store/registry/registry_records.h"
#include "support/claude_tree.h"
#include "support/ratios.h"
#include "usage/scan.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talvo::usage::Store;

constexpr std::size_t kSessions = 2'000;

using talvo::bench::ms;

std::uint64_t bench_bytes() {
  const char* mb = std::getenv("USAGE_BENCH_MB");
  return (mb != nullptr ? std::strtoull(mb, nullptr, 10) : 500) << 20;
}

struct Fixture {
  stdfs::path dir;
  stdfs::path cwd_root;
  talvo::bench::ClaudeTree tree;
  std::vector<talvo::registry::ProjectRec> projects;
  std::vector<stdfs::path> roots;

  Fixture() {
    dir = stdfs::temp_directory_path() / ("talvo-usage-bench-" + std::to_string(::getpid()));
    cwd_root = dir / "code";
    tree = talvo::bench::write_claude_tree(dir / "home", cwd_root, kSessions, bench_bytes());
    roots = {cwd_root};
  }
  ~Fixture() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A file and the offset its bytes are read from.
struct Span {
  stdfs::path file;
  std::uint64_t from = 0;
};

// Reads each file from its offset to its end into one buffer, bytes thrown away; how long it took.
Clock::duration read_spans(const std::vector<Span>& spans) {
  static std::vector<char> buf(std::size_t{1} << 20);
  const auto t0 = Clock::now();
  for (const auto& span : spans) {
    const int fd = ::open(span.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    off_t at = static_cast<off_t>(span.from);
    for (ssize_t n; (n = ::pread(fd, buf.data(), buf.size(), at)) > 0;) at += n;
    ::close(fd);
  }
  return Clock::now() - t0;
}

std::uint64_t size_of(const stdfs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Lists every folder (names only) and examines every log, as any program must to find the logs
// that are new or grew; how long it took.
Clock::duration examine_all(const std::set<stdfs::path>& folders, const std::vector<stdfs::path>& logs) {
  const auto t0 = Clock::now();
  for (const auto& folder : folders) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (const dirent* e = ::readdir(dir)) benchmark::DoNotOptimize(e->d_name[0]);
    ::closedir(dir);
  }
  for (const auto& log : logs) benchmark::DoNotOptimize(size_of(log));
  return Clock::now() - t0;
}

std::vector<stdfs::path> every_log() {
  std::vector<stdfs::path> out;
  for (const auto& files : fixture().tree.session_files) out.insert(out.end(), files.begin(), files.end());
  return out;
}

void report(benchmark::State& state, double floor, double own) {
  const double iters = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor / iters;
  state.counters["x_floor"] = own / floor;
}

std::vector<Span> whole(const std::vector<stdfs::path>& files) {
  std::vector<Span> out;
  for (const auto& f : files) out.push_back({f, 0});
  return out;
}

void BM_UsageColdScan(benchmark::State& state) {
  auto& f = fixture();
  const auto logs = whole(every_log());
  double own = 0, floor = 0;
  for (auto _ : state) {
    Store store;
    const auto t0 = Clock::now();
    auto broken = talvo::usage::scan::scan(f.tree.home, store, f.projects, f.roots, std::nullopt);
    const auto t1 = Clock::now();
    if (!broken.empty() || store.sessions.size() != kSessions)
      state.SkipWithError("the scan missed sessions");
    floor += ms(read_spans(logs));
    own += ms(t1 - t0);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  report(state, floor, own);
}

void BM_UsageGrownScan(benchmark::State& state) {
  auto& f = fixture();
  Store store;
  (void)talvo::usage::scan::scan(f.tree.home, store, f.projects, f.roots, std::nullopt);
  const auto logs = every_log();
  std::set<stdfs::path> folders{f.tree.home / ".claude" / "projects"};
  for (const auto& log : logs) folders.insert(log.parent_path());
  double own = 0, floor = 0, examine = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    std::vector<Span> grown;
    for (std::size_t s = round % 100; s < kSessions; s += 100) {
      const auto& files = f.tree.session_files[s];
      for (const auto& file : files) grown.push_back({file, size_of(file)});
      talvo::bench::grow_claude_session(files, (f.cwd_root / fmt::format("project-{}", s % 20)).string());
    }
    ++round;
    const auto t0 = Clock::now();
    auto broken = talvo::usage::scan::scan(f.tree.home, store, f.projects, f.roots, std::nullopt);
    const auto t1 = Clock::now();
    if (!broken.empty()) state.SkipWithError("a unit broke");
    const double examine_ms = ms(examine_all(folders, logs));
    examine += examine_ms;
    floor += examine_ms + ms(read_spans(grown));
    own += ms(t1 - t0);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  report(state, floor, own);
  state.counters["examine_ms"] = examine / static_cast<double>(state.iterations());
}

BENCHMARK(BM_UsageColdScan)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageGrownScan)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int rc = talvo::bench::run_with_ratios(argc, argv, "");
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident size: %ld MiB\n", usage.ru_maxrss / 1024);
  return rc;
}
