// Speed of the usage readers that read the most: pi and gemini over about 200 MB of session files
// each (USAGE_READERS_BENCH_MB changes the size), and the opencode reader over a database of
// 100,000 messages next to sqlite3 alone running the same query into /dev/null.
// - The pi and gemini reads from cold next to reading the same files and parsing each line once
//   with the vectorised JSON parser alone: a reader must parse every line, so `cat` is no floor.
//   Pi's cold read starts after its first file was touched, so that nothing kept is used.
// - Pi's kept read (nothing changed since the last read) next to opening each of the same files
//   and reading its first and last KiB, which is what telling a file unchanged takes.
// Each floor is measured in the same iterations; each benchmark reports its floor ("floor_ms") and
// ratio ("x_floor").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/parse_lines.h"
#include "support/ratios.h"
#include "usage/gemini.h"
#include "usage/opencode.h"
#include "usage/pi.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFiles = 200;
constexpr int kMessages = 100'000;

using talvo::bench::ms;

std::uint64_t bench_bytes() {
  const char* mb = std::getenv("USAGE_READERS_BENCH_MB");
  return (mb != nullptr ? std::strtoull(mb, nullptr, 10) : 200) << 20;
}

// Writes `files` files of about `bytes` in all, each line made by `line(file, n)`; a line of
// filler text every few lines stands for the tool output and prose that dominate real logs.
std::vector<stdfs::path> write_files(const stdfs::path& folder, const std::string& ext, std::uint64_t bytes,
                                     const auto& head, const auto& line) {
  stdfs::create_directories(folder);
  std::vector<stdfs::path> out;
  const std::uint64_t per_file = bytes / kFiles;
  for (std::size_t f = 0; f < kFiles; ++f) {
    const stdfs::path path = folder / fmt::format("s{:04}.{}", f, ext);
    std::FILE* out_file = std::fopen(path.c_str(), "w");
    std::uint64_t written = 0;
    const std::string first = head(f);
    written += std::fwrite(first.data(), 1, first.size(), out_file);
    for (std::size_t n = 0; written < per_file; ++n) {
      const std::string text = line(f, n);
      written += std::fwrite(text.data(), 1, text.size(), out_file);
    }
    std::fclose(out_file);
    out.push_back(path);
  }
  return out;
}

const std::string& filler() {
  static const std::string text(1500, 'x');
  return text;
}

struct Fixture {
  stdfs::path dir;
  std::vector<stdfs::path> pi_files;
  std::vector<stdfs::path> gemini_files;
  stdfs::path db;

  Fixture() {
    dir = stdfs::temp_directory_path() / ("talvo-usage-readers-bench-" + std::to_string(::getpid()));
    pi_files = write_files(
        dir / "home/.pi/agent/sessions/--w--", "jsonl", bench_bytes(),
        [](std::size_t f) {
          return fmt::format(
              R"({{"type":"session","id":"s{}","cwd":"/w/p{}","timestamp":"2026-01-05T12:00:00Z"}})"
              "\n",
              f, f % 20);
        },
        [](std::size_t f, std::size_t n) {
          if (n % 3 != 0) {
            return fmt::format(
                R"({{"type":"message","id":"t{}-{}","timestamp":"2026-01-05T12:00:01Z","message":{{"role":"toolResult","content":[{{"type":"text","text":"{}"}}]}}}})"
                "\n",
                f, n, filler());
          }
          return fmt::format(
              R"({{"type":"message","id":"r{}-{}","timestamp":"2026-01-05T12:00:{:02}Z","message":{{"role":"assistant","model":"claude-sonnet-4-5","content":[{{"type":"text","text":"done"}}],"usage":{{"input":{},"output":40,"cacheRead":900,"cacheWrite":30,"cost":{{"total":0.0123}}}}}}}})"
              "\n",
              f, n, n % 60, n % 1000);
        });
    gemini_files = write_files(
        dir / "home/.gemini/tmp/p/chats", "jsonl", bench_bytes(),
        [](std::size_t f) {
          return fmt::format(R"({{"sessionId":"g{}"}})"
                             "\n",
                             f);
        },
        [](std::size_t f, std::size_t n) {
          if (n % 3 != 0) {
            return fmt::format(
                R"({{"id":"u{}-{}","type":"user","timestamp":"2026-01-05T12:00:00Z","content":"{}"}})"
                "\n",
                f, n, filler());
          }
          return fmt::format(
              R"({{"id":"m{}-{}","type":"gemini","timestamp":"2026-01-05T12:00:{:02}Z","model":"gemini-2.5-pro","content":"done","tokens":{{"input":{},"cached":100,"output":40,"thoughts":10}}}})"
              "\n",
              f, n, n % 60, 100 + n % 1000);
        });
    db = dir / "opencode.db";
    const std::string sql = fmt::format(
        "CREATE TABLE message (id INTEGER PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);"
        "INSERT INTO message (session_id, time_created, data) WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL "
        "SELECT i + 1 FROM c WHERE i < {}) SELECT 's' || (i % 500), 1767614400000 + i, json_object('role', "
        "CASE WHEN i % 2 = 0 THEN 'assistant' ELSE 'user' END, 'path', json_object('cwd', '/w/p' || (i % "
        "20)), "
        "'modelID', 'claude-sonnet-4-5', 'tokens', json_object('input', i % 1000, 'output', 50, 'reasoning', "
        "5, "
        "'cache', json_object('read', 100, 'write', 10)), 'cost', 0.001) FROM c;",
        kMessages);
    const std::string cmd = fmt::format("/usr/bin/sqlite3 '{}' \"{}\"", db.string(), sql);
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not make the database\n");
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

Clock::duration run_shell(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return Clock::now() - t0;
}

// Opens each file and reads its first and last KiB.
Clock::duration ends_of(const std::vector<stdfs::path>& files) {
  char buf[1024];
  std::size_t read = 0;
  const auto t0 = Clock::now();
  for (const auto& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
    read += static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(fd, buf, sizeof buf, 0)));
    const off_t last = st.st_size > 1024 ? st.st_size - 1024 : 0;
    read += static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(fd, buf, sizeof buf, last)));
    ::close(fd);
  }
  const auto took = Clock::now() - t0;
  benchmark::DoNotOptimize(read);
  return took;
}

void report(benchmark::State& state, double floor, double own) {
  state.counters["floor_ms"] = floor / static_cast<double>(state.iterations());
  state.counters["x_floor"] = own / floor;
}

// One reader over the files next to the floor `floor_of(files)`; `before` runs untimed ahead of
// each read.
template <class Parse, class Floor, class Before>
void files_next_to(benchmark::State& state, const std::vector<stdfs::path>& files, std::size_t sessions,
                   Parse parse, Floor floor_of, Before before) {
  double own = 0, floor = 0;
  for (auto _ : state) {
    before();
    const auto t0 = Clock::now();
    auto got = parse(files);
    const auto t1 = Clock::now();
    if (!got || got->size() != sessions) state.SkipWithError("the reader missed sessions");
    floor += ms(floor_of(files));
    own += ms(t1 - t0);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  report(state, floor, own);
}

Clock::duration parse_every_line(const std::vector<stdfs::path>& files) {
  std::size_t lines = 0;
  const auto took = talvo::bench::parse_lines(files, lines);
  if (lines == 0) std::fprintf(stderr, "no line parsed\n");
  return took;
}

void BM_PiRead(benchmark::State& state) {
  const auto& files = fixture().pi_files;
  std::size_t touches = 0;
  files_next_to(state, files, kFiles, talvo::usage::pi::parse, parse_every_line, [&] {
    // A first file changed in place: the kept read no longer goes on, the whole unit is read.
    stdfs::last_write_time(files.front(),
                           stdfs::file_time_type::clock::now() + std::chrono::seconds(++touches));
  });
}

void BM_PiReadKept(benchmark::State& state) {
  const auto& files = fixture().pi_files;
  if (!talvo::usage::pi::parse(files)) state.SkipWithError("the first read failed");
  files_next_to(state, files, kFiles, talvo::usage::pi::parse, ends_of, [] {});
}

void BM_GeminiRead(benchmark::State& state) {
  files_next_to(state, fixture().gemini_files, kFiles, talvo::usage::gemini::parse, parse_every_line, [] {});
}

void BM_OpencodeRead(benchmark::State& state) {
  const auto& db = fixture().db;
  const std::string alone = fmt::format("/usr/bin/sqlite3 -readonly -json '{}' \"{}\" > /dev/null",
                                        db.string(), talvo::usage::opencode::kMessagesSql);
  double own = 0, floor = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto got = talvo::usage::opencode::parse("opencode", {db, stdfs::path(db.string() + "-wal")});
    const auto t1 = Clock::now();
    if (!got || got->size() != 250) state.SkipWithError("the reader missed sessions");
    floor += ms(run_shell(alone));
    own += ms(t1 - t0);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  report(state, floor, own);
}

BENCHMARK(BM_PiRead)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PiReadKept)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeminiRead)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpencodeRead)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
