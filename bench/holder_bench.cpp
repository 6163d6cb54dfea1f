// Agent output through a session holder: an agent floods `session/update` lines during one turn;
// the holder reads, parses and folds each into its transcript and sends it as an "update" line to
// an attached connection, which this thread reads and decodes until "prompt_done". The floor is a
// plain line read of the same update lines from a `cat` child through a pipe, run first in the
// same process; the holder's benchmark reports its time per line as a multiple ("x_floor").
//
// The agent is this program itself: started with TALVO_HOLDER_BENCH_AGENT set, it answers
// initialize and session/new, and floods the file's lines on session/prompt before ending the turn.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "agents/holder/holder.h"
#include "base/system/proc.h"
#include "support/acp_agent.h"
#include "support/flood.h"
#include "support/ratios.h"

namespace {

using namespace talvo;

constexpr std::size_t kLines = bench::kFloodLines;
constexpr const char* kAgentVar = "TALVO_HOLDER_BENCH_AGENT";

// The agent side, before main: floods the file's lines on every prompt.
[[noreturn]] void run_agent(const char* flood) {
  std::ifstream in(flood, std::ios::binary);
  const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bench::serve_acp([&] { std::cout.write(lines.data(), static_cast<std::streamsize>(lines.size())); });
}

[[maybe_unused]] const bool g_agent = [] {
  if (const char* flood = std::getenv(kAgentVar)) run_agent(flood);
  return false;
}();

const bench::FloodFile& flood() { return bench::flood(); }

double g_floor_seconds_per_line = 0;

void BM_Floor_PipeLineRead(benchmark::State& state) {
  bench::run_pipe_floor(state, g_floor_seconds_per_line);
}

// Reads holder lines from the supervisor's end of a connection.
class HolderLines {
 public:
  explicit HolderLines(holder::PipeEnd end) : end_(std::move(end)) {}
  // The next whole line, or nothing when the holder hung up.
  std::optional<std::string> next() {
    for (;;) {
      // A long line (a hello after a lag carries the whole transcript) arrives in many reads:
      // each read is searched once, not the whole line again.
      if (auto nl = buf_.find('\n', std::max(pos_, searched_)); nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        searched_ = pos_;
        return line;
      }
      searched_ = buf_.size();
      buf_.erase(0, pos_);
      searched_ -= pos_;
      pos_ = 0;
      char chunk[1 << 16];
      const ssize_t n = ::read(end_.fd(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void send(const holder::HoldMsg& m) {
    const std::string line = holder::encode(m) + "\n";
    (void)!::write(end_.fd(), line.data(), line.size());
  }

 private:
  holder::PipeEnd end_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t searched_ = 0;  // bytes from here on not yet searched for a line end
};

void BM_HolderUpdates(benchmark::State& state) {
  (void)flood();
  holder::HoldArgs args;
  args.agent_id = "bench-agent";
  args.cwd = flood().dir();
  args.program = std::filesystem::read_symlink("/proc/self/exe").string();
  args.backend = "bench";
  args.env = {{kAgentVar, flood().path().string()}};
  auto [handle, ready] = holder::start(std::move(args));
  if (ready.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    handle.kill();
    return state.SkipWithError("the holder never booted");
  }
  if (auto r = ready.get(); !std::holds_alternative<std::uint32_t>(r)) {
    return state.SkipWithError(std::get<std::string>(r).c_str());
  }
  auto conn = handle.connect_hello();
  if (!conn) {
    handle.kill();
    return state.SkipWithError(conn.error().fmt().c_str());
  }
  HolderLines lines(std::move(conn->second));

  std::size_t updates = 0, hellos = 0;
  std::uint64_t turn = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    lines.send(holder::msg::Prompt{++turn, {Json{{"type", "text"}, {"text", "go"}}}, false, {}});
    for (;;) {
      auto line = lines.next();
      if (!line) return state.SkipWithError("the holder hung up");
      auto m = holder::decode(*line);
      if (!m) continue;
      if (std::holds_alternative<holder::msg::Update>(*m)) ++updates;
      if (std::holds_alternative<holder::msg::Hello>(*m)) ++hellos;
      if (const auto* done = std::get_if<holder::msg::PromptDone>(&*m); done && done->id == turn) break;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  handle.kill();
  const auto agent_lines = static_cast<double>(kLines * state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(agent_lines));
  // Lines a slow reader missed are replaced by a fresh hello; both are reported.
  state.counters["updates_seen"] = static_cast<double>(updates) / static_cast<double>(state.iterations());
  state.counters["lag_hellos"] = static_cast<double>(hellos) / static_cast<double>(state.iterations());
  if (g_floor_seconds_per_line > 0) {
    state.counters["x_floor"] = took.count() / agent_lines / g_floor_seconds_per_line;
  }
}

BENCHMARK(BM_Floor_PipeLineRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HolderUpdates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The flood file is written before anything is timed.
  (void)talvo::bench::flood();
  return talvo::bench::run_with_ratios(argc, argv, "");
}
