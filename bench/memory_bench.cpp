// Whether the runtime's memory stays flat under a steady load: the `talvo` program built beside
// this benchmark, on a private data root, runs 12 agents that stream text for the whole run while
// 4 clients stay connected and read every event. As soon as an agent's turn ends the first client
// sends it the next prompt, so every agent streams from the warm-up to the end.
//
// The resident size (VmRSS) of the runtime is sampled once every agent streams and a warm-up has
// passed, and again at the end. The agents' own sizes (the processes below the runtime; session
// holders are threads of the runtime) are reported beside it.
//
// Transcript growth is data, not a leak: every word an agent streams stays in its transcript for
// as long as the agent lives, and the runtime holds each transcript twice on purpose. The session
// holder keeps its own copy (it hands the whole transcript to a runtime that attaches to it again
// after a restart), and the runtime keeps the live copy it serves pages from. So the runtime must
// grow by at least
//
//     retained = 2 x the agent text streamed between the two samples
//
// and only what it grows beyond that is waste (allocator retention, copies nobody frees):
//
//     beyond = end - start - retained
//
// The floor is start + retained + a slack of 2 MiB (block and container overhead of the
// transcripts, and an allocator that has not reached its steady state yet), and the ratio line is
// end / floor: under 1.10 reads as flat once the data the runtime must keep is counted.
//
// The run lasts TALVO_MEMORY_SECONDS seconds (10 minutes when unset) and is one iteration.
//
// A second benchmark, BM_LargeUpdates, asks whether memory that one large input made the runtime
// take is given back: three agents one after another answer a prompt with one update of 60 MiB
// of text and are closed. The runtime's resident size must come back to within 50 MiB of what it
// was before the first agent started (the tick hands free memory back, so this may take a tick).
//
// The agent is this program itself: started with TALVO_MEMORY_BENCH_AGENT set, it speaks just
// enough ACP for a holder to boot and, for each prompt, streams one chunk every few milliseconds
// ("stream") or writes one large update ("large").
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json/json.h"
#include "base/system/proc.h"
#include "store/registry/registry.h"
#include "store/settings/settings.h"
#include "support/acp_agent.h"
#include "support/git_setup.h"
#include "support/ratios.h"
#include "support/runtime_child.h"
#include "support/unix_socket.h"

namespace {

using namespace talvo;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

constexpr const char* kAgentVar = "TALVO_MEMORY_BENCH_AGENT";
constexpr const char* kSecondsVar = "TALVO_MEMORY_SECONDS";
constexpr int kAgents = 12;
constexpr int kClients = 4;
// A turn of 2 seconds: one chunk of a few words every 25 ms, about as fast as a quick model
// writes. Turns are short so that the turn's end, the transcript save and the next prompt are
// part of the load too.
constexpr int kChunksPerTurn = 80;
constexpr auto kSpacing = std::chrono::milliseconds(25);
constexpr auto kDefaultRun = std::chrono::seconds(600);
constexpr auto kLongestWarmUp = std::chrono::seconds(30);
constexpr double kSlackMiB = 2.0;
// The holder's transcript and the runtime's live one.
constexpr int kTranscriptCopies = 2;

std::string chunk_text(int i) { return fmt::format("word {:05d} of the answer. ", i); }

void stream_turn() {
  for (int i = 0; i < kChunksPerTurn; ++i) {
    std::this_thread::sleep_for(kSpacing);
    const Json line{{"jsonrpc", "2.0"},
                    {"method", "session/update"},
                    {"params",
                     {{"sessionId", "sess-0b44b978-6acb-4d5e"},
                      {"update",
                       {{"sessionUpdate", "agent_message_chunk"},
                        {"content", {{"type", "text"}, {"text", chunk_text(i)}}}}}}}};
    std::cout << line.dump() << '\n' << std::flush;
    if (!std::cout) std::_Exit(0);  // the holder is gone
  }
}

constexpr std::size_t kLargeUpdateBytes = std::size_t{60} << 20;
constexpr int kLargeAgents = 3;
constexpr double kGivenBackWithinMiB = 50e6 / (1024.0 * 1024.0);  // 50 MB
constexpr auto kGiveBackWait = std::chrono::seconds(90);

void large_turn() {
  std::string line =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-0b44b978-6acb-4d5e",)"
      R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
  line.append(kLargeUpdateBytes, 'x');
  line += "\"}}}}\n";
  std::cout << line << std::flush;
  if (!std::cout) std::_Exit(0);
}

[[maybe_unused]] const bool g_child = [] {
  if (const char* mode = std::getenv(kAgentVar); mode != nullptr) {
    if (std::string_view(mode) == "large") bench::serve_acp(large_turn);
    bench::serve_acp(stream_turn);
  }
  return false;
}();

// The runtime runs in a process group of its own, so an interrupt at the terminal would not reach
// it: the benchmark ends it (and through it the agents) before ending itself.
std::atomic<pid_t> g_runtime{0};

void end_runtime(int sig) {
  if (const pid_t pid = g_runtime.load(); pid > 0) ::kill(-pid, SIGTERM);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

using bench::self_exe;

std::chrono::seconds run_length() {
  const char* value = std::getenv(kSecondsVar);
  if (value == nullptr || *value == '\0')
    return std::chrono::duration_cast<std::chrono::seconds>(kDefaultRun);
  char* end = nullptr;
  const long seconds = std::strtol(value, &end, 10);
  if (*end != '\0' || seconds <= 0) {
    std::fprintf(stderr, "%s must be a whole number of seconds above 0, not \"%s\"\n", kSecondsVar, value);
    std::exit(2);
  }
  return std::chrono::seconds(seconds);
}

// The "VmRSS" of one process in KiB; 0 once it is gone.
long rss_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

// Every process below `pid`, through the children lists of its threads.
void descendants(pid_t pid, std::vector<pid_t>& out) {
  std::error_code ec;
  for (const auto& task : stdfs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child) {
      out.push_back(child);
      descendants(child, out);
    }
  }
}

struct Sample {
  double runtime_mib = 0;
  double agents_mib = 0;  // all of them together
  std::size_t agents = 0;
};

Sample sample(pid_t runtime) {
  Sample s;
  s.runtime_mib = static_cast<double>(rss_kib(runtime)) / 1024.0;
  std::vector<pid_t> below;
  descendants(runtime, below);
  const stdfs::path me = self_exe();
  for (const pid_t pid : below) {
    // The agents only: the runtime's short-lived helpers (git) come and go between samples.
    std::error_code ec;
    if (stdfs::read_symlink(fmt::format("/proc/{}/exe", pid), ec) != me) continue;
    if (const long kib = rss_kib(pid); kib > 0) {
      s.agents_mib += static_cast<double>(kib) / 1024.0;
      ++s.agents;
    }
  }
  return s;
}

// One connection to the runtime: requests go out whole under a lock (the reading thread of the
// first client sends prompts too), lines come in through `next_line`.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool request(const std::string& id, const std::string& method, Json params) {
    const std::string line =
        Json{{"kind", "req"}, {"v", 12}, {"id", id}, {"method", method}, {"params", std::move(params)}}
            .dump() +
        "\n";
    std::lock_guard lock(write_);
    return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }

  // The next line, or nothing at the end of input.
  std::optional<std::string> next_line() {
    for (;;) {
      // A long line arrives in many reads; what was searched before is not searched again.
      if (const auto nl = buf_.find('\n', std::max(pos_, scanned_)); nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        return line;
      }
      scanned_ = buf_.size() - pos_;
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[1 << 16];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
      bytes_ += static_cast<std::size_t>(n);
    }
  }

  // The answer to request `id`, skipping the events before it.
  std::optional<Json> answer(const std::string& id) {
    const std::string needle = fmt::format(R"("id":"{}")", id);
    while (auto line = next_line()) {
      if (line->find(needle) == std::string::npos) continue;
      Json frame = Json::parse(*line, nullptr, false);
      if (frame.is_object() && frame.value("id", "") == id) return frame;
    }
    return std::nullopt;
  }

  void shut() { ::shutdown(fd_, SHUT_RDWR); }
  std::size_t bytes() const { return bytes_; }

 private:
  int fd_;
  std::mutex write_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;  // buf_ before this holds no line feed at or after pos_
  std::size_t bytes_ = 0;    // read by the owner only after its reading thread has ended
};

// A new private folder for one run; empty when it could not be made.
stdfs::path make_root() {
  std::string tmpl = (stdfs::temp_directory_path() / "talvo-memory-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// Under `root`: a repository and the data root `root`/data with one project ("w1") and this
// program as the backend "membench" in agent mode `mode`. An error text, empty when all is ready.
std::string prepare_data_root(const stdfs::path& root, const char* mode) {
  bench::private_git_config(root);
  const stdfs::path repo = root / "repo";
  bench::repo_with_one_commit(repo);
  const stdfs::path home = root / "data";
  registry::WorktreeRec wt;
  wt.id = "w1";
  wt.path = repo;
  wt.name = "repo";
  wt.is_main = true;
  registry::ProjectRec project;
  project.id = "p1";
  project.path = repo;
  project.worktrees = {wt};
  registry::Registry reg;
  reg.projects.push_back(project);
  settings::Settings set;
  backend::CustomBackend custom;
  custom.id = "membench";
  custom.name = "Memory bench";
  custom.command = self_exe().string();
  custom.env = {{kAgentVar, mode}};
  set.custom_backends = {custom};
  if (auto saved = reg.save(home / "registry.json"); !saved) return "registry: " + saved.error().fmt();
  if (auto saved = set.save(home / "settings.json"); !saved) return "settings: " + saved.error().fmt();
  return {};
}

// A client of the runtime at `sock` that has shaken hands, once the runtime listens; none when it
// never listened by `deadline` or refused.
std::unique_ptr<Client> connect_client(const stdfs::path& sock, const std::string& id,
                                       Clock::time_point deadline) {
  const int fd = bench::connect_when_listening(sock, deadline);
  if (fd < 0) return nullptr;
  auto client = std::make_unique<Client>(fd);
  if (!client->request(id, "handshake", {{"protocol", 12}, {"client", "vesk"}}) || !client->answer(id))
    return nullptr;
  return client;
}

// The id of an agent of backend "membench" created and up, or empty.
std::string create_agent(Client& client, const std::string& id) {
  client.request(id, "create_agent",
                 {{"backend", "membench"}, {"worktree_id", "w1"}, {"auto_allow", true}, {"wait", true}});
  const auto answer = client.answer(id);
  return answer && answer->contains("body") ? (*answer)["body"]["agent"].value("id", "") : "";
}

// A private data root and the runtime on it, its agents in mode `mode`; both go with it.
class Started {
 public:
  explicit Started(const char* mode) {
    root_ = make_root();
    if (root_.empty()) {
      error_ = "mkdtemp failed";
      return;
    }
    home_ = root_ / "data";
    if (error_ = prepare_data_root(root_, mode); !error_.empty()) return;
    auto child = bench::spawn_runtime(home_);
    if (!child) {
      error_ = "talvo: " + child.error().fmt();
      return;
    }
    runtime_.emplace(std::move(*child));
    g_runtime = runtime_->pid();
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, end_runtime);
  }

  ~Started() {
    stop();
    std::error_code ec;
    if (!root_.empty()) stdfs::remove_all(root_, ec);
  }

  // Ends the runtime and with it its agents.
  void stop() {
    if (!runtime_) return;
    g_runtime = 0;
    runtime_->kill_group(SIGTERM);
    (void)runtime_->wait_for(std::chrono::seconds(10));
    runtime_->kill_group(SIGKILL);
    runtime_.reset();
  }

  const std::string& error() const { return error_; }
  pid_t pid() const { return runtime_ ? runtime_->pid() : 0; }
  stdfs::path sock() const { return home_ / "runtime.sock"; }

 private:
  stdfs::path root_;
  stdfs::path home_;
  std::optional<proc::Child> runtime_;
  std::string error_;
};

// The data root, the runtime and its agents, the clients and their reading threads.
class Rig {
 public:
  Rig() : started_("stream") {
    if (error_ = started_.error(); !error_.empty()) return;
    const stdfs::path sock = started_.sock();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < kClients; ++i) {
      clients_.push_back(connect_client(sock, fmt::format("h{}", i), deadline));
      if (!clients_.back()) {
        error_ = "the runtime never listened or refused a handshake";
        return;
      }
    }
    Client& driver = *clients_.front();
    for (int i = 0; i < kAgents; ++i) {
      const std::string agent = create_agent(driver, fmt::format("c{}", i));
      if (agent.empty()) {
        error_ = "create_agent failed";
        return;
      }
      agents_.push_back(agent);
    }
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      readers_.emplace_back([this, i] { read_events(i); });
    }
    for (const auto& agent : agents_) prompt(agent);
  }

  ~Rig() {
    stopping_ = true;
    started_.stop();
    for (auto& client : clients_) client->shut();
    for (auto& reader : readers_) reader.join();
  }

  const std::string& error() const { return error_; }
  pid_t runtime_pid() const { return started_.pid(); }

  // Whether every agent has streamed a chunk by `deadline`.
  bool all_streaming(Clock::time_point deadline) const {
    while (streaming_.load() < kAgents) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Lets the turns under way end without starting new ones.
  void wind_down() { stopping_ = true; }

  std::size_t turns() const { return turns_.load(); }
  std::size_t events() const { return events_.load(); }
  std::size_t failures() const { return failures_.load(); }

 private:
  void prompt(const std::string& agent) {
    const std::string id = fmt::format("s{}", sent_.fetch_add(1));
    if (!clients_.front()->request(id, "send", {{"agent_id", agent}, {"text", "go on"}})) ++failures_;
  }

  void read_events(std::size_t index) {
    Client& client = *clients_[index];
    std::set<std::string> seen;  // the agents whose chunks this client has read
    while (auto line = client.next_line()) {
      ++events_;
      if (index != 0) continue;
      if (line->find("\"kind\":\"err\"") != std::string::npos) ++failures_;
      const bool update = line->find("\"agent.update\"") != std::string::npos;
      const bool done = !update && line->find("\"agent.turn_done\"") != std::string::npos;
      if (!update && !done) continue;
      const Json frame = Json::parse(*line, nullptr, false);
      if (!frame.is_object() || !frame.contains("params")) continue;
      const std::string agent = frame["params"].value("agent_id", "");
      if (update) {
        if (seen.insert(agent).second) ++streaming_;
        continue;
      }
      ++turns_;
      if (!stopping_) prompt(agent);
    }
  }

  Started started_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::string> agents_;
  std::vector<std::thread> readers_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> streaming_{0};
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> turns_{0};
  std::atomic<std::size_t> events_{0};
  std::atomic<std::size_t> failures_{0};
  std::string error_;
};

void BM_Memory(benchmark::State& state) {
  const auto length = run_length();
  const auto warm_up = std::min<std::chrono::seconds>(
      kLongestWarmUp, std::max<std::chrono::seconds>(std::chrono::seconds(2), length / 4));
  for (auto _ : state) {
    Rig rig;
    if (!rig.error().empty()) return state.SkipWithError(rig.error().c_str());
    if (!rig.all_streaming(Clock::now() + std::chrono::seconds(60)))
      return state.SkipWithError("not every agent streamed within a minute");
    std::this_thread::sleep_for(warm_up);
    const Sample start = sample(rig.runtime_pid());
    const std::size_t turns_before = rig.turns();

    // Ten samples along the way tell a steady climb from a step at the start.
    for (int slice = 1; slice <= 10; ++slice) {
      std::this_thread::sleep_for(std::chrono::milliseconds(length) / 10);
      const Sample now = sample(rig.runtime_pid());
      std::printf("after %3lld s: runtime rss %.1f MiB, agents %.1f MiB\n",
                  static_cast<long long>((length * slice / 10).count()), now.runtime_mib, now.agents_mib);
      std::fflush(stdout);
    }

    const Sample end = sample(rig.runtime_pid());
    const std::size_t turns = rig.turns() - turns_before;
    rig.wind_down();
    if (rig.failures() > 0) return state.SkipWithError("the runtime refused a request or a prompt was lost");
    if (start.runtime_mib <= 0 || end.runtime_mib <= 0) return state.SkipWithError("the runtime ended");
    // Each turn's agent text: what the transcripts must keep, once in the holder and once in the
    // runtime's live table.
    int text = 0;
    for (int i = 0; i < kChunksPerTurn; ++i) text += static_cast<int>(chunk_text(i).size());
    const double streamed_mib = static_cast<double>(turns) * text / (1024.0 * 1024.0);
    const double retained_mib = kTranscriptCopies * streamed_mib;
    const double beyond_mib = end.runtime_mib - start.runtime_mib - retained_mib;
    std::printf("runtime rss start %.1f MiB, end %.1f MiB, growth %.1f MiB (%.1f%%)\n", start.runtime_mib,
                end.runtime_mib, end.runtime_mib - start.runtime_mib,
                (end.runtime_mib / start.runtime_mib - 1.0) * 100.0);
    std::printf("agents  rss start %.1f MiB (%zu), end %.1f MiB (%zu), growth %.1f%%\n", start.agents_mib,
                start.agents, end.agents_mib, end.agents, (end.agents_mib / start.agents_mib - 1.0) * 100.0);
    std::printf("%zu turns over %lld s, %.2f MiB of agent text streamed to %d clients\n", turns,
                static_cast<long long>(length.count()), streamed_mib, kClients);
    std::printf(
        "retained by design %.2f MiB (%d copies of the text), growth beyond it %.2f MiB "
        "(end - start - retained)\n",
        retained_mib, kTranscriptCopies, beyond_mib);
    std::fflush(stdout);
    state.counters["rss_start_mib"] = start.runtime_mib;
    state.counters["rss_end_mib"] = end.runtime_mib;
    state.counters["agents_start_mib"] = start.agents_mib;
    state.counters["agents_end_mib"] = end.agents_mib;
    state.counters["text_mib"] = streamed_mib;
    state.counters["turns"] = static_cast<double>(turns);
    state.counters["retained_mib"] = retained_mib;
    state.counters["beyond_mib"] = beyond_mib;
    state.counters["x_floor"] = end.runtime_mib / (start.runtime_mib + retained_mib + kSlackMiB);
  }
}

BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Reads until the agent's turn ends; false at the end of input.
bool await_turn_done(Client& client, const std::string& agent) {
  while (auto line = client.next_line()) {
    if (line->find("\"agent.turn_done\"") != std::string::npos && line->find(agent) != std::string::npos)
      return true;
  }
  return false;
}

void BM_LargeUpdates(benchmark::State& state) {
  for (auto _ : state) {
    Started started("large");
    if (!started.error().empty()) return state.SkipWithError(started.error().c_str());
    auto client = connect_client(started.sock(), "h", Clock::now() + std::chrono::seconds(30));
    if (!client) return state.SkipWithError("the runtime never listened or refused a handshake");
    const double start_mib = sample(started.pid()).runtime_mib;
    double peak_mib = start_mib;
    for (int i = 0; i < kLargeAgents; ++i) {
      const std::string agent = create_agent(*client, fmt::format("c{}", i));
      if (agent.empty()) return state.SkipWithError("create_agent failed");
      const std::string sent = fmt::format("s{}", i);
      if (!client->request(sent, "send", {{"agent_id", agent}, {"text", "one large answer"}}) ||
          !client->answer(sent) || !await_turn_done(*client, agent))
        return state.SkipWithError("the turn did not end");
      peak_mib = std::max(peak_mib, sample(started.pid()).runtime_mib);
      const std::string closed = fmt::format("x{}", i);
      if (!client->request(closed, "close_agent", {{"agent_id", agent}}) || !client->answer(closed))
        return state.SkipWithError("close_agent failed");
    }
    const auto closed_at = Clock::now();
    double end_mib = sample(started.pid()).runtime_mib;
    while (end_mib > start_mib + kGivenBackWithinMiB && Clock::now() - closed_at < kGiveBackWait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      end_mib = sample(started.pid()).runtime_mib;
    }
    const double waited = std::chrono::duration<double>(Clock::now() - closed_at).count();
    std::printf(
        "runtime rss start %.1f MiB, peak %.1f MiB, after the agents closed %.1f MiB (%.1f s later)\n",
        start_mib, peak_mib, end_mib, waited);
    std::fflush(stdout);
    state.counters["rss_start_mib"] = start_mib;
    state.counters["rss_peak_mib"] = peak_mib;
    state.counters["rss_end_mib"] = end_mib;
    state.counters["given_back_s"] = waited;
    if (end_mib > start_mib + kGivenBackWithinMiB)
      return state.SkipWithError("the runtime kept the memory of the large updates");
  }
}

BENCHMARK(BM_LargeUpdates)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
