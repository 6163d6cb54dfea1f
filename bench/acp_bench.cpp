// ACP message throughput: a child floods `session/update` lines on its stdout and the ACP channel
// reads, parses and routes each into the incoming queue, from which they are taken as the session
// holder takes them: on the reading thread, by the hook it runs after queueing, with this thread
// taking only what a running pass missed and the end. The floor is a plain line read of the same
// bytes from the same kind of child through a pipe, run first in the same process; the channel's
// benchmark reports its time per line as a multiple of the floor's ("x_floor"). The flood file is
// written before anything is timed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "agents/acp/acp_child.h"
#include "base/sync/basics.h"
#include "base/sync/channel.h"
#include "base/sync/signal.h"
#include "base/system/proc.h"
#include "support/flood.h"
#include "support/ratios.h"

namespace {

using namespace talvo;

constexpr std::size_t kLines = bench::kFloodLines;

const std::filesystem::path& flood_file() { return bench::flood().path(); }

// Time per line of the floor's last run; the channel's benchmark states its own as a multiple.
double g_floor_seconds_per_line = 0;

void BM_Floor_PipeLineRead(benchmark::State& state) {
  bench::run_pipe_floor(state, g_floor_seconds_per_line);
}

// What one child's messages meet: the pass that takes them and the wake-up of this thread, shared
// with the hook, which may still run once the child's queues have closed.
struct Taker {
  explicit Taker(sync::Receiver<acp::Rpc> q) : inbox(std::move(q)) {}
  sync::Receiver<acp::Rpc> inbox;
  std::mutex running;
  sync::Signal wake;
  std::vector<acp::Rpc> batch;  // what the pass at work took
  std::size_t taken = 0;
  bool ended = false;

  // Takes everything queued, as the holder's pass does: all that waits at once. Under `running`.
  void pass() {
    for (;;) {
      auto got = inbox.recv_all_until(batch, sync::Deadline::min());
      if (!got) {
        if (got.error() == sync::RecvError::closed) ended = true;
        return;
      }
      for (acp::Rpc& msg : batch) {
        // What a consumer reads, as the holder does: a text chunk in the typed form the reader
        // gave it, any other update's params built here if the reader left them as text.
        if (msg.chunk) {
          benchmark::DoNotOptimize(msg.chunk->text.data());
        } else {
          benchmark::DoNotOptimize(*msg.params);
        }
        ++taken;
      }
      batch.clear();
    }
  }
};

void BM_AcpReadLoop(benchmark::State& state) {
  (void)flood_file();
  std::size_t messages = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto child = acp::spawn("cat", {flood_file().string()}, {}, std::filesystem::current_path());
    if (!child) return state.SkipWithError(child.error().fmt().c_str());
    auto taker = std::make_shared<Taker>(std::move(child->inbox()));
    const bool hooked = child->on_queued([weak = std::weak_ptr<Taker>(taker)] {
      const auto t = weak.lock();
      if (!t) return;
      std::unique_lock running(t->running, std::try_to_lock);
      if (!running) {
        t->wake.notify();
        return;
      }
      t->pass();
      if (t->ended) t->wake.notify();
    });
    if (!hooked) return state.SkipWithError("the child runs no queue hook");
    for (;;) {
      {
        std::lock_guard running(taker->running);
        taker->pass();
        if (taker->ended) break;
      }
      taker->wake.wait();
    }
    child->on_queued(nullptr);
    messages += taker->taken;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(flood_file())));
  if (messages != kLines * state.iterations()) return state.SkipWithError("messages were lost");
  if (g_floor_seconds_per_line > 0) {
    state.counters["x_floor"] = took.count() / static_cast<double>(messages) / g_floor_seconds_per_line;
  }
}

// The floor runs first, so its time is known when the channel's benchmark reports.
BENCHMARK(BM_Floor_PipeLineRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcpReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The flood file is written before anything is timed.
  (void)talvo::bench::flood();
  return talvo::bench::run_with_ratios(argc, argv, "");
}
