// How long one streamed chunk takes from the agent child's stdout to a subscribed client's socket.
// The agent writes one `session/update` chunk every few milliseconds, each stamped with the
// monotonic clock when it was written; the client reads its "agent.update" events from the
// runtime's connection and takes the difference when the frame arrives. In the runtime a chunk
// makes two hops in the process: the agent's session holder reads it from the child and writes
// it as a holder line into the in-memory pipe to the supervisor, whose reader writes it to the
// client. The floor is the same chunk lines from a child through a pipe, relayed by a plain thread
// into a socket pair, relayed from there by another plain thread into a second socket pair, and
// read there the same way. Both report the median as p50_us, and the ratio line compares them.
//
// The agent is this program itself: started with TALVO_CHUNK_BENCH_AGENT set, it speaks just
// enough ACP for a holder to boot and run turns; with TALVO_CHUNK_BENCH_FLOOR set, it writes the
// chunk lines and ends.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "agents/backends/backend.h"
#include "agents/supervisor/read_loop.h"
#include "base/sync/pool.h"
#include "base/system/proc.h"
#include "core/state/agent_tables.h"
#include "core/state/runtime_state.h"
#include "runtime/reactor.h"
#include "runtime/runtime.h"
#include "support/acp_agent.h"
#include "support/ratios.h"
#include "support/runtime_child.h"
#include "wire/server.h"

namespace {

using namespace talvo;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

constexpr const char* kAgentVar = "TALVO_CHUNK_BENCH_AGENT";
constexpr const char* kFloorVar = "TALVO_CHUNK_BENCH_FLOOR";
constexpr int kChunksPerTurn = 50;
// Far apart enough that each chunk travels alone: this measures latency, not throughput.
constexpr auto kSpacing = std::chrono::milliseconds(2);

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One agent output line, about the size of a typical streamed chunk, carrying its send time.
std::string chunk_line() {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-0b44b978-6acb-4d5e",)"
         R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"chunk )" +
         std::to_string(now_ns()) + R"( of the answer, streamed as the model writes it"}}}})" + "\n";
}

void write_chunks() {
  for (int i = 0; i < kChunksPerTurn; ++i) {
    std::this_thread::sleep_for(kSpacing);
    const std::string line = chunk_line();
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
  }
}

[[maybe_unused]] const bool g_child = [] {
  if (std::getenv(kAgentVar) != nullptr) bench::serve_acp(write_chunks);
  if (std::getenv(kFloorVar) != nullptr) {
    write_chunks();
    std::_Exit(0);
  }
  return false;
}();

// Reads lines from a socket and turns the stamp of each chunk line into its latency.
class StampReader {
 public:
  explicit StampReader(int fd) : fd_(fd) {}

  // Reads until a line holding `end` (or the end of input); false on the end of input.
  bool read_until(std::string_view end, std::vector<double>& us) {
    for (;;) {
      for (auto nl = buf_.find('\n', pos_); nl != std::string::npos; nl = buf_.find('\n', pos_)) {
        const std::string_view line(buf_.data() + pos_, nl - pos_);
        pos_ = nl + 1;
        if (const auto at = line.find("\"text\":\"chunk "); at != std::string_view::npos) {
          const auto sent = std::strtoll(line.data() + at + 14, nullptr, 10);
          us.push_back(static_cast<double>(now_ns() - sent) / 1000.0);
        }
        if (line.find(end) != std::string_view::npos) return true;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[1 << 16];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
};

bool write_line(int fd, const std::string& line) {
  const std::string data = line + "\n";
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

void report_p50(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return state.SkipWithError("no chunk arrived");
  std::nth_element(us.begin(), us.begin() + static_cast<long>(us.size() / 2), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["chunks"] = static_cast<double>(us.size());
}

std::string self_exe() { return bench::self_exe().string(); }

// Copies what it reads from `from` to `to` as it comes, until either end is gone; then closes `to`.
void relay_bytes(int from, int to) {
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, chunk, sizeof chunk);
    if (n <= 0) break;
    if (::send(to, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::close(to);
}

// The floor: the chunk lines from a child's stdout, relayed as they come into a socket pair (the
// holder's hop) and from there into another (the supervisor's hop).
void BM_ChunkToClient_Floor(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    int link[2];
    int client[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0)
      return state.SkipWithError("socketpair");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client) != 0) {
      ::close(link[0]);
      ::close(link[1]);
      return state.SkipWithError("socketpair");
    }
    proc::Command cmd;
    cmd.program = self_exe();
    cmd.set_env(kFloorVar, "1");
    cmd.err = proc::Stdio::discard;
    cmd.null_stdin = true;
    auto child = proc::Child::spawn(cmd);
    if (!child) return state.SkipWithError(child.error().fmt().c_str());
    std::thread holder([from = child->stdout_fd(), to = link[0]] { relay_bytes(from, to); });
    std::thread supervisor([from = link[1], to = client[0]] { relay_bytes(from, to); });
    StampReader reader(client[1]);
    reader.read_until("\n", us);  // reads to the end of input: the relays close their ends
    holder.join();
    supervisor.join();
    ::close(link[1]);
    ::close(client[1]);
    (void)child->wait();
  }
  report_p50(state, us);
}

// A runtime on a private data root with one worktree, served on a socket pair, with one agent of
// a user-defined backend that runs this program as its agent.
class Rig {
 public:
  Rig() {
    std::string dir = (stdfs::temp_directory_path() / "chunk-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = dir;
    stdfs::create_directories(dir_ / "wt");
    paths::Paths layout;
    layout.root = dir_ / "data";
    layout.worktrees = dir_ / "worktrees";
    layout.projects = dir_ / "projects";
    layout.tasks = dir_ / "tasks";
    layout.adapters = dir_ / "adapters";
    paths::RuntimeConfig config;
    config.accounts = false;
    config.probe_at_start = false;
    config.latest_lookups = false;
    config.relay_url = "wss://relay.invalid/ws";

    backend::CustomBackend custom;
    custom.id = "chunkbench";
    custom.name = "Chunk bench";
    custom.command = self_exe();
    custom.env = {{kAgentVar, "1"}};
    backend::set_custom({custom});

    auto rt = runtime::Runtime::create(layout, config, nullptr);
    if (!rt) {
      error_ = rt.error().fmt();
      return;
    }
    rt_ = *rt;
    {
      registry::WorktreeRec wt;
      wt.id = "w1";
      wt.path = dir_ / "wt";
      wt.name = "wt";
      wt.is_main = true;
      registry::ProjectRec project;
      project.id = "p1";
      project.path = dir_ / "wt";
      project.worktrees = {wt};
      rt_->shared().registry.lock()->projects.push_back(project);
    }
    if (auto started = runtime::start_event_reactor(rt_->shared_ptr()); !started) {
      error_ = started.error().fmt();
      return;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      error_ = "socketpair failed";
      return;
    }
    client_ = fds[1];
    server_ = std::thread([rt = rt_, fd = fds[0]] { server::serve_socket(rt, fd); });
    reader_.emplace(client_);

    std::vector<double> none;
    write_line(
        client_,
        R"({"kind":"req","v":12,"id":"h","method":"handshake","params":{"protocol":12,"client":"vesk"}})");
    write_line(
        client_,
        R"({"kind":"req","v":12,"id":"c","method":"create_agent","params":{"backend":"chunkbench","worktree_id":"w1","auto_allow":true,"wait":true}})");
    // The created agent's id is the first "agent.update"-free answer: read the create answer whole.
    std::string answer;
    if (!read_answer("\"id\":\"c\"", answer)) return;
    const Json frame = Json::parse(answer, nullptr, false);
    if (!frame.is_object() || !frame.contains("body")) {
      error_ = "create_agent failed: " + answer;
      return;
    }
    agent_id_ = frame["body"]["agent"].value("id", "");
  }

  ~Rig() {
    if (rt_) {
      {
        auto sup = rt_->shared().supervisor.lock();
        if (!agent_id_.empty()) agent::kill_agent(rt_->shared(), *sup, agent_id_);
      }
      rt_->stop();
    }
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (client_ >= 0) ::close(client_);
    backend::set_custom({});
    // The runtime's threads wind down after the stop: the agent's read loop after the kill, the
    // event reactor at its next look at the stop, and what they handed to the pool (the last
    // transcript and registry saves, reserved on those threads) after them. The folder goes once all of that
    // is done, or a late save would write into it while it is removed. The wait is bounded only so that work
    // that never ends cannot hang the program.
    const auto settled = [] {
      return agent::read_loop_threads() == 0 && runtime::reactor_threads() == 0 && pool::shared().busy() == 0;
    };
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!settled() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::error_code ec;
    if (!dir_.empty()) stdfs::remove_all(dir_, ec);
  }

  const std::string& error() const { return error_; }

  // One turn: the prompt goes out and every chunk's latency is taken until the turn's end.
  bool turn(int n, std::vector<double>& us) {
    const Json req{{"kind", "req"},
                   {"v", 12},
                   {"id", "s" + std::to_string(n)},
                   {"method", "send"},
                   {"params", {{"agent_id", agent_id_}, {"text", "go"}}}};
    return write_line(client_, req.dump()) && reader_->read_until("\"agent.turn_done\"", us);
  }

 private:
  // Reads lines until one holding `needle`, which it gives back.
  bool read_answer(std::string_view needle, std::string& out) {
    std::string buf;
    char chunk[1 << 16];
    for (;;) {
      for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line.find(needle) != std::string::npos) {
          out = std::move(line);
          return true;
        }
      }
      const ssize_t n = ::read(client_, chunk, sizeof chunk);
      if (n <= 0) {
        error_ = "the runtime hung up";
        return false;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  stdfs::path dir_;
  std::shared_ptr<runtime::Runtime> rt_;
  std::thread server_;
  int client_ = -1;
  std::optional<StampReader> reader_;
  std::string agent_id_;
  std::string error_;
};

void BM_ChunkToClient(benchmark::State& state) {
  Rig rig;
  if (!rig.error().empty()) return state.SkipWithError(rig.error().c_str());
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    if (!rig.turn(++n, us)) return state.SkipWithError("the runtime hung up");
  }
  report_p50(state, us);
}

BENCHMARK(BM_ChunkToClient_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ChunkToClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, "p50_us"); }
