// Speed of the usage readers that read the most: pi and gemini over about 200 MB of session files
// each (USAGE_READERS_BENCH_MB changes the size) next to `cat` of the same files, and the opencode
// reader over a database of 100,000 messages next to sqlite3 alone running the same query into
// /dev/null. Each floor is measured in the same iterations; each benchmark reports its floor
// ("floor_ms") and ratio ("x_floor").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/cat_files.h"
#include "support/ratios.h"
#include "usage/gemini.h"
#include "usage/opencode.h"
#include "usage/pi.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFiles = 200;
constexpr int kMessages = 100'000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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

Clock::duration cat_files(const std::vector<stdfs::path>& files) {
  return talvo::bench::cat_files(fixture().dir / "cat-list", files);
}

void report(benchmark::State& state, double floor, double own) {
  state.counters["floor_ms"] = floor / static_cast<double>(state.iterations());
  state.counters["x_floor"] = own / floor;
}

// One reader over the files next to `cat` of them.
template <class Parse>
void files_next_to_cat(benchmark::State& state, const std::vector<stdfs::path>& files, std::size_t sessions,
                       Parse parse) {
  double own = 0, floor = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto got = parse(files);
    const auto t1 = Clock::now();
    if (!got || got->size() != sessions) state.SkipWithError("the reader missed sessions");
    floor += ms(cat_files(files));
    own += ms(t1 - t0);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  report(state, floor, own);
}

void BM_PiRead(benchmark::State& state) {
  files_next_to_cat(state, fixture().pi_files, kFiles, talvo::usage::pi::parse);
}

void BM_GeminiRead(benchmark::State& state) {
  files_next_to_cat(state, fixture().gemini_files, kFiles, talvo::usage::gemini::parse);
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
BENCHMARK(BM_GeminiRead)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpencodeRead)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
