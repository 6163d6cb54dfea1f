// A file of agent `session/update` lines (typical streamed chunks of about 230 bytes each) in a
// private temporary folder, written on first use (which a benchmark makes before it times
// anything) and removed with the folder at exit. The agent
// output benchmarks replay it through a child.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "base/common/error.h"
#include "base/system/proc.h"

namespace talvo::bench {

inline constexpr std::size_t kFloodLines = 100000;

class FloodFile {
 public:
  FloodFile() {
    std::string dir = (std::filesystem::temp_directory_path() / "flood-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      std::perror("flood file: mkdtemp");
      std::exit(1);
    }
    dir_ = dir;
    file_ = dir_ / "flood.jsonl";
    std::ofstream out(file_);
    for (std::size_t i = 0; i < kFloodLines; ++i) {
      out << R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-0b44b978-6acb-4d5e",)"
          << R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"chunk )" << i
          << R"( of the answer, streamed as the model writes it"}}}})" << '\n';
    }
  }
  ~FloodFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FloodFile(const FloodFile&) = delete;
  FloodFile& operator=(const FloodFile&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

inline const FloodFile& flood() {
  static const FloodFile file;
  return file;
}

// The floor of the agent-output benchmarks: the flood file read line by line from a `cat` child
// through a pipe. The number of lines, or the child's start failure.
inline Result<std::size_t> pipe_line_read() {
  proc::Command cmd;
  cmd.program = "cat";
  cmd.args = {flood().path().string()};
  auto child = proc::Child::spawn(cmd);
  if (!child) return fail(std::move(child.error()));
  std::size_t lines = 0;
  proc::LineReader reader(child->stdout_fd());
  for (;;) {
    auto line = reader.next();
    if (!line || !*line) break;
    benchmark::DoNotOptimize((*line)->text.data());
    ++lines;
  }
  (void)child->wait();
  return lines;
}

// The floor benchmark itself: `pipe_line_read` over and over; stores its time per line in
// `seconds_per_line` for the benchmarks that state theirs as a multiple of it.
inline void run_pipe_floor(benchmark::State& state, double& seconds_per_line) {
  (void)flood();  // written before anything is timed
  std::size_t lines = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto read = pipe_line_read();
    if (!read) return state.SkipWithError(read.error().fmt().c_str());
    lines += *read;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(flood().path())));
  if (lines > 0) seconds_per_line = took.count() / static_cast<double>(lines);
}

}  // namespace talvo::bench
