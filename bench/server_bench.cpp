// The connection loop's cost: a trivial request's round trip on one connection and on 16
// connections at once, and one event fanned out to 8 connections, each next to its floor measured
// in the same run (the same line sizes over raw Unix socket pairs with a plain echo thread).
// Each benchmark reports the median round trip as the counter p50_us. Each run opens its own
// connections and closes them at its end: a connection left open stays subscribed to the events and
// would fall behind on those of later benchmarks, which would measure it too.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/ratios.h"
#include "wire/server.h"

namespace {

using namespace talvo;
using Clock = std::chrono::steady_clock;

class TrivialHost : public server::Host {
 public:
  Result<protocol::HandshakeOk> handshake(const protocol::Handshake&) override {
    return protocol::HandshakeOk{};
  }
  Result<Json> dispatch(const server::MethodRef&, const std::string&, const Json& params) override {
    return params;
  }
  server::MethodRef find_method(std::string_view method) const override {
    return method == "handshake" ? server::MethodRef{server::MethodFlag::handshake} : server::MethodRef{};
  }
  protocol::Frame drive(const std::shared_ptr<server::DriveSlot>&, sync::Sender<protocol::Frame>,
                        const std::string& id, const std::string&, const Json&) override {
    return protocol::Frame::err(id, "error", "none");
  }
  server::EventChannel& events() override { return events_; }
  const sync::Latch& stopping() const override { return stopping_; }
  void workbench_joined() override {}
  void workbench_left() override {}

  server::EventChannel events_;
  sync::Latch stopping_;
};

const std::string kRequest = R"({"kind":"req","v":12,"id":"7d2c","method":"ping","params":{"n":1}})";
const std::string kReply = R"({"kind":"res","v":12,"id":"7d2c","body":{"n":1}})";
const std::string kEvent =
    R"({"kind":"event","v":12,"method":"agent.status","params":{"agent_id":"a-1","status":"running"}})";

bool write_line(int fd, const std::string& line) {
  std::string data = line + "\n";
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Reads one line (the benchmark's lines are short and arrive whole).
bool read_line(int fd, std::string& buf) {
  char chunk[4096];
  for (;;) {
    if (const auto nl = buf.find('\n'); nl != std::string::npos) {
      buf.erase(0, nl + 1);
      return true;
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// A served connection over a socket pair; the client end is returned.
int serve_pair(const std::shared_ptr<TrivialHost>& host) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread([host, fd = fds[0]] { server::serve_socket(host, fd); }).detach();
  return fds[1];
}

// The floor: a thread that answers every line with the reply line.
int echo_pair() {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread([fd = fds[0]] {
    std::string buf;
    while (read_line(fd, buf) && write_line(fd, kReply)) {
    }
    ::close(fd);
  }).detach();
  return fds[1];
}

void report_p50(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::nth_element(us.begin(), us.begin() + static_cast<long>(us.size() / 2), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
}

void round_trips(benchmark::State& state, int fd) {
  std::string buf;
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    write_line(fd, kRequest);
    read_line(fd, buf);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_p50(state, us);
}

std::shared_ptr<TrivialHost> g_host = std::make_shared<TrivialHost>();

void BM_RoundTrip(benchmark::State& state) {
  const int fd = serve_pair(g_host);
  round_trips(state, fd);
  ::close(fd);
}

void BM_RoundTrip_Floor(benchmark::State& state) {
  const int fd = echo_pair();
  round_trips(state, fd);
  ::close(fd);
}

BENCHMARK(BM_RoundTrip)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RoundTrip_Floor)->Threads(1)->Threads(16)->UseRealTime();

// One event to 8 readers; an iteration ends when all 8 have read it.
void fan_out(benchmark::State& state, const std::vector<int>& fds, const std::function<void()>& send_one) {
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int fd : fds) {
    readers.emplace_back([&, fd] {
      std::string buf;
      while (!stop && read_line(fd, buf)) done.fetch_add(1);
    });
  }
  std::vector<double> us;
  std::uint64_t expected = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    expected += fds.size();
    send_one();
    while (done.load() < expected) {
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  stop = true;
  send_one();  // wake the readers so they see `stop`
  for (auto& t : readers) t.join();
  report_p50(state, us);
}

void BM_FanOut8(benchmark::State& state) {
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) fds.push_back(serve_pair(g_host));
  // Each connection is subscribed once it has answered one request.
  for (int fd : fds) {
    std::string buf;
    write_line(fd, kRequest);
    read_line(fd, buf);
  }
  fan_out(state, fds, [] {
    g_host->events_.send(
        protocol::Frame::event("agent.status", Json{{"agent_id", "a-1"}, {"status", "running"}}));
  });
  for (int fd : fds) ::close(fd);
}

void BM_FanOut8_Floor(benchmark::State& state) {
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < 8; ++i) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    pairs.emplace_back(fds[0], fds[1]);
  }
  std::vector<int> readers;
  for (auto& p : pairs) readers.push_back(p.second);
  fan_out(state, readers, [&pairs] {
    for (auto& p : pairs) write_line(p.first, kEvent);
  });
  for (auto& [writer, reader] : pairs) {
    ::close(writer);
    ::close(reader);
  }
}

BENCHMARK(BM_FanOut8)->UseRealTime();
BENCHMARK(BM_FanOut8_Floor)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, "p50_us"); }
