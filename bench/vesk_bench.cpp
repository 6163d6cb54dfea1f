// The whole `vesk ls` process against a running runtime whose registry holds 50 worktrees (one
// repository, its main folder and 49 linked worktrees), next to its floor measured in the same run:
// a one-shot `socat` process that sends the same handshake and snapshot request on the runtime's
// socket and reads the answer. Both start a process, connect, ask for the same snapshot and end;
// the ratio line states what the client costs above that.
//
// The same pair for `vesk task list --all` over the registry's 500 tasks and `vesk task show` of
// its hub task, whose floor sends the same handshake, snapshot, hub and activity requests.
//
// Next to them, `vesk read` of one 60 MiB reply from a stand-in runtime, against a client in this
// process that sends the same requests and parses the same answers.
//
// Next to them, `vesk run <run>` of an agentflow run with 200 steps and a 10,000-line journal (the
// events its steps emitted), against a one-shot `socat` that sends the same `run_context` request.
//
// The runtime is the `talvo` program built beside this benchmark, on a private data root; the
// client is the `talvo-cli` program beside it.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
#include "core/flows/flow_records.h"
#include "store/registry/registry.h"
#include "store/root/paths.h"
#include "support/git_setup.h"
#include "support/ratios.h"
#include "support/runtime_child.h"
#include "support/unix_socket.h"
#include "wire/protocol.h"

namespace {

using namespace talvo;
namespace stdfs = std::filesystem;

constexpr int kLinked = 49;
constexpr int kTasks = 500;
constexpr const char* kHubTask = "0f0f0f0f-0000-4000-8000-000000000000";
const std::string kHandshake =
    R"({"kind":"req","v":12,"id":"h","method":"handshake","params":{"protocol":12,"client":"vesk"}})";
const std::string kSnapshot = R"({"kind":"req","v":12,"id":"s","method":"snapshot","params":{}})";
const std::string kTranscript = R"({"kind":"req","v":12,"id":"t","method":"agent_transcript","params":{}})";

using bench::beside_me;

// Reads `fd` until a line holding `needle`, or to its end when `needle` is empty.
bool read_until(int fd, std::string_view needle) {
  std::string buf;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return needle.empty();
    buf.append(chunk, static_cast<std::size_t>(n));
    if (!needle.empty() && buf.find(needle) != std::string::npos) return true;
  }
}

// A runtime process on the data root `home`, started and listening on its socket.
proc::Child listening_runtime(const stdfs::path& home) {
  auto child = bench::spawn_runtime(home);
  if (!child) {
    std::fprintf(stderr, "talvo: %s\n", child.error().fmt().c_str());
    std::abort();
  }
  const int fd = bench::connect_when_listening(home / "runtime.sock",
                                               std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (fd < 0) {
    std::fprintf(stderr, "the runtime never listened\n");
    std::abort();
  }
  ::close(fd);
  return std::move(*child);
}

// Ends the runtime of a rig and removes the rig's folder.
void end_rig(std::optional<proc::Child>& runtime, const stdfs::path& root) {
  if (runtime) {
    runtime->kill_group(SIGTERM);
    (void)runtime->wait_for(std::chrono::seconds(10));
    runtime->kill_group(SIGKILL);
  }
  std::error_code ec;
  stdfs::remove_all(root, ec);
}

// A data root with 50 worktrees and the runtime running on it, for the whole program.
class Rig {
 public:
  Rig() {
    std::string tmpl = (stdfs::temp_directory_path() / "talvo-vesk-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    bench::private_git_config(root_);
    const stdfs::path repo = root_ / "repo";
    bench::repo_with_one_commit(repo);
    registry::ProjectRec project;
    project.id = "p1";
    project.path = repo;
    registry::WorktreeRec main_wt;
    main_wt.id = "w0";
    main_wt.path = repo;
    main_wt.name = "repo";
    main_wt.is_main = true;
    project.worktrees.push_back(main_wt);
    for (int i = 1; i <= kLinked; ++i) {
      const stdfs::path wt = root_ / fmt::format("wt{}", i);
      bench::must(repo, {"worktree", "add", "-q", "-b", fmt::format("b{}", i), wt.string()});
      registry::WorktreeRec rec;
      rec.id = fmt::format("w{}", i);
      rec.path = wt;
      rec.name = fmt::format("wt{}", i);
      project.worktrees.push_back(rec);
    }
    registry::Registry reg;
    reg.projects.push_back(project);
    for (int i = 0; i < kTasks; ++i) {
      registry::TaskRec task;
      task.id = fmt::format("{:08x}-0000-4000-8000-000000000000", i + 1);
      task.project_id = "p1";
      task.title = fmt::format("Task number {}", i);
      reg.tasks.push_back(std::move(task));
    }
    registry::TaskRec hub;
    hub.id = kHubTask;
    hub.title = "Hub";
    hub.stage = registry::Stage::in_progress;
    registry::WorktreeRec root;
    root.id = "w-hub";
    root.path = root_ / "hub";
    root.name = "Hub";
    root.is_main = true;
    root.hidden = true;
    root.task = kHubTask;
    hub.hub = registry::TaskHub{
        "hub", root_ / "hub", "w-hub", root, {{"a", "p1", "w1", true}, {"b", "p1", "w2", true}}};
    reg.tasks.push_back(std::move(hub));
    home_ = root_ / "data";
    if (auto saved = reg.save(home_ / "registry.json"); !saved) {
      std::fprintf(stderr, "registry: %s\n", saved.error().fmt().c_str());
      std::abort();
    }

    runtime_.emplace(listening_runtime(home_));
    // The first snapshot runs git in every worktree; what is measured is the snapshot a client
    // asks for on a workbench that is up.
    warm_up();
  }

  ~Rig() { end_rig(runtime_, root_); }

  void warm_up() const {
    const int fd = bench::connect_unix(sock(), kHandshake + "\n" + kSnapshot + "\n");
    if (fd < 0 || !read_until(fd, R"("id":"s")")) {
      std::fprintf(stderr, "the runtime did not answer the first snapshot\n");
      std::abort();
    }
    ::close(fd);
  }

  stdfs::path sock() const { return home_ / "runtime.sock"; }
  const stdfs::path& home() const { return home_; }

 private:
  stdfs::path root_;
  stdfs::path home_;
  std::optional<proc::Child> runtime_;
};

Rig& rig() {
  static Rig r;
  return r;
}

// One `socat` process that sends `lines` on the runtime's socket `sock` and reads until the answer
// to the request `last_id`, then the rest of what it writes until it ends (a long answer left
// unread would hold it writing into a full pipe).
void socat_floor(benchmark::State& state, const stdfs::path& sock, const std::string& lines,
                 const std::string& last_id) {
  const std::string needle = fmt::format(R"("id":"{}")", last_id);
  for (auto _ : state) {
    proc::Command cmd;
    cmd.program = "socat";
    cmd.args = {"-t", "0", "-", "UNIX-CONNECT:" + sock.string()};
    cmd.err = proc::Stdio::discard;
    auto child = proc::Child::spawn(cmd);
    if (!child) return state.SkipWithError(child.error().fmt().c_str());
    if (!child->write_all(lines)) return state.SkipWithError("socat took no input");
    if (!read_until(child->stdout_fd(), needle)) return state.SkipWithError("no answer");
    child->close_stdin();
    (void)read_until(child->stdout_fd(), "");
    (void)child->wait();
  }
}

void BM_VeskLs_Floor(benchmark::State& state) {
  socat_floor(state, rig().sock(), kHandshake + "\n" + kSnapshot + "\n", "s");
}

void BM_VeskTaskList_Floor(benchmark::State& state) {
  socat_floor(state, rig().sock(), kHandshake + "\n" + kSnapshot + "\n", "s");
}

void BM_VeskTaskShow_Floor(benchmark::State& state) {
  const std::string hub_info = fmt::format(
      R"({{"kind":"req","v":12,"id":"i","method":"task_hub_info","params":{{"task_id":"{}"}}}})", kHubTask);
  const std::string activity = fmt::format(
      R"({{"kind":"req","v":12,"id":"a","method":"task_activity","params":{{"task_id":"{}","limit":20}}}})",
      kHubTask);
  socat_floor(state, rig().sock(), kHandshake + "\n" + kSnapshot + "\n" + hub_info + "\n" + activity + "\n",
              "a");
}

// Runs `vesk` with `words` and one more variable outside any agent, reading its output to the end;
// the failure, or nothing.
std::optional<std::string> run_vesk(std::vector<std::string> words, const char* name,
                                    const std::string& value) {
  proc::Command cmd;
  cmd.program = beside_me("talvo-cli");
  cmd.args = std::move(words);
  cmd.set_env(name, value);
  cmd.unset_env("VESK_AGENT_ID");
  cmd.null_stdin = true;
  cmd.err = proc::Stdio::discard;
  auto child = proc::Child::spawn(cmd);
  if (!child) return child.error().fmt();
  read_until(child->stdout_fd(), "");
  auto status = child->wait();
  if (!status || status->code != 0) return "vesk " + cmd.args.front() + " failed";
  return std::nullopt;
}

void BM_VeskLs(benchmark::State& state) {
  const auto home = rig().home();
  for (auto _ : state) {
    if (auto failed = run_vesk({"ls"}, "TALVO_HOME", home.string()))
      return state.SkipWithError(failed->c_str());
  }
}

void BM_VeskTaskList(benchmark::State& state) {
  const auto home = rig().home();
  for (auto _ : state) {
    if (auto failed = run_vesk({"task", "list", "--all"}, "TALVO_HOME", home.string()))
      return state.SkipWithError(failed->c_str());
  }
}

void BM_VeskTaskShow(benchmark::State& state) {
  const auto home = rig().home();
  for (auto _ : state) {
    if (auto failed = run_vesk({"task", "show", kHubTask}, "TALVO_HOME", home.string()))
      return state.SkipWithError(failed->c_str());
  }
}

// A stand-in runtime for `vesk read` of one 60 MiB reply: on every connection it answers the
// handshake, a snapshot holding the one agent and the transcript request with that reply.
class LongReply {
 public:
  static constexpr std::size_t kReplyBytes = std::size_t{60} << 20;

  LongReply() {
    std::string tmpl = (stdfs::temp_directory_path() / "talvo-vesk-read-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    std::string text(kReplyBytes, 'x');
    for (std::size_t at = 100; at < text.size(); at += 100) text[at] = '\n';
    transcript_ = Json{
        {"blocks", Json::array({Json{{"kind", "assistant"}, {"text", std::move(text)}}})},
        {"total", 1}}.dump();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = bench::address_of(sock());
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0)
      std::abort();
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        serve(fd);
        ::close(fd);
      }
    });
  }
  ~LongReply() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  stdfs::path sock() const { return root_ / "s"; }
  // The transcript answer's line for the request `id`, as the runtime writes it.
  std::string answer_line(const std::string& id) const {
    std::string line = protocol::Frame::res(id, nullptr).to_line();
    line.resize(line.size() - std::string_view("null}").size());
    return line + transcript_ + "}\n";
  }

 private:
  void serve(int fd) const {
    std::string buf;
    char chunk[4096];
    std::size_t start = 0;
    for (;;) {
      const auto nl = buf.find('\n', start);
      if (nl == std::string::npos) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const Json req = Json::parse(buf.substr(start, nl - start), nullptr, false);
      start = nl + 1;
      if (!req.is_object()) return;
      const std::string id = req.value("id", "");
      const std::string method = req.value("method", "");
      std::string out;
      if (method == "agent_transcript") {
        out = answer_line(id);
      } else {
        const Json body = method == "snapshot"
                              ? Json{{"agents", Json::array({Json{{"id", "a1b2c3d4"}, {"alive", true}}})}}
                              : Json{{"protocol", 12}};
        out = protocol::Frame::res(id, body).to_line() + "\n";
      }
      for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    }
  }

  stdfs::path root_;
  std::string transcript_;
  int listener_ = -1;
  std::thread thread_;
};

LongReply& long_reply() {
  static LongReply r;
  return r;
}

// The floor: in this process, the same three requests on the same socket, the answers read a
// line at a time and parsed with the JSON library; what any client must do to have the reply.
void BM_VeskReadLong_Floor(benchmark::State& state) {
  const auto sock = long_reply().sock();
  for (auto _ : state) {
    const int fd = bench::connect_unix(sock, kHandshake + "\n" + kSnapshot + "\n" + kTranscript + "\n");
    if (fd < 0) return state.SkipWithError("the stand-in took no requests");
    std::string buf;
    std::size_t start = 0;
    std::size_t scanned = 0;
    int answers = 0;
    char chunk[1 << 16];
    while (answers < 3) {
      const auto nl = buf.find('\n', scanned);
      if (nl == std::string::npos) {
        scanned = buf.size();
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      benchmark::DoNotOptimize(protocol::Frame::parse(std::string_view(buf).substr(start, nl - start)));
      start = scanned = nl + 1;
      ++answers;
    }
    ::close(fd);
    if (answers < 3) return state.SkipWithError("the stand-in did not answer");
  }
}

// `vesk read` of the 60 MiB reply, its output read to the end.
void BM_VeskReadLong(benchmark::State& state) {
  const auto sock = long_reply().sock();
  for (auto _ : state) {
    if (auto failed = run_vesk({"read", "a1b2c3d4", "--last", "1"}, "VESK_SOCK", sock.string()))
      return state.SkipWithError(failed->c_str());
  }
}

// ---- the run ledger

constexpr int kLedgerSteps = 200;
constexpr int kLedgerJournalLines = 10000;
constexpr const char* kLedgerRun = "r10000000";

// A data root holding one finished agentflow run of 200 nodes in a line, each executed once, whose
// journal holds 10,000 events the nodes emitted, and the runtime running on it.
class LedgerRig {
 public:
  LedgerRig() {
    std::string tmpl = (stdfs::temp_directory_path() / "talvo-vesk-run-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    paths::Paths paths;
    paths.root = root_ / "data";
    const stdfs::path dir = paths.flows_dir() / "runs" / kLedgerRun;
    stdfs::create_directories(dir);
    stdfs::create_directories(root_ / "work");
    flow::Run run;
    run.id = kLedgerRun;
    run.flow_id = "long";
    run.trigger = flow::RunTrigger::manual;
    run.def.id = "long";
    run.def.name = "Long line";
    run.def.workdir = flow::Workdir::worktree("app");
    run.status = flow::RunStatus::done;
    run.created_ts = 1717000000000;
    run.ended_ts = run.created_ts + 600000;
    run.workdir = (root_ / "work").string();
    flow::Scope root;
    root.id = "root";
    root.workdir = run.workdir;
    for (int i = 0; i < kLedgerSteps; ++i) {
      flow::NodeDef n;
      n.id = fmt::format("n{}", i);
      n.prompt = "Do this step and report.";
      run.def.nodes.push_back(n);
      if (i > 0) {
        run.def.edges.push_back({fmt::format("n{}", i - 1), n.id, "completed", std::nullopt});
        root.traversals.push_back(0);
        root.exhausted.push_back(false);
      }
      flow::Execution e;
      e.scope = "root";
      e.node = n.id;
      e.status = flow::ExecStatus::done;
      e.rounds = 1 + static_cast<std::uint32_t>(i % 3);
      e.checkpoint = "0123456789abcdef0123456789abcdef01234567";
      e.last_text = "Done: the step's checks pass.\nNothing else to report.";
      e.started_ts = run.created_ts + static_cast<std::uint64_t>(i) * 1000;
      e.ended_ts = e.started_ts + 900;
      run.executions.push_back(e);
    }
    run.scopes.push_back(root);
    std::string journal;
    for (int i = 0; i < kLedgerJournalLines; ++i) {
      bus::BusEvent ev;
      ev.id = fmt::format("0a0b0c0d-{}-4000-8000-000000000000", 100000 + i);
      ev.ts = run.created_ts + static_cast<std::uint64_t>(i);
      ev.topic = "step.note";
      ev.source.kind = "flow";
      ev.subject.run_id = run.id;
      ev.subject.node_id = fmt::format("n{}", i % kLedgerSteps);
      ev.summary = fmt::format("note {} from the step, with enough words to look like a real summary", i);
      journal += json::dump(Json{{"event", ev.to_json()}, {"kind", "event"}, {"ts", ev.ts}});
      journal += '\n';
    }
    if (!fs::write_atomic(dir / "state.json", run.to_text()) ||
        !fs::write_atomic(dir / "journal.jsonl", journal)) {
      std::abort();
    }
    runtime_.emplace(listening_runtime(paths.root));
  }
  ~LedgerRig() { end_rig(runtime_, root_); }
  stdfs::path sock() const { return root_ / "data" / "runtime.sock"; }

 private:
  stdfs::path root_;
  std::optional<proc::Child> runtime_;
};

LedgerRig& ledger_rig() {
  static LedgerRig r;
  return r;
}

void BM_VeskRunLedger_Floor(benchmark::State& state) {
  const std::string request = fmt::format(
      R"({{"kind":"req","v":12,"id":"c","method":"run_context","params":{{"run_id":"{}"}}}})", kLedgerRun);
  socat_floor(state, ledger_rig().sock(), kHandshake + "\n" + request + "\n", "c");
}

void BM_VeskRunLedger(benchmark::State& state) {
  const auto sock = ledger_rig().sock();
  for (auto _ : state) {
    if (auto failed = run_vesk({"run", kLedgerRun}, "VESK_SOCK", sock.string()))
      return state.SkipWithError(failed->c_str());
  }
}

BENCHMARK(BM_VeskLs_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeskLs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeskTaskList_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeskTaskList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeskTaskShow_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeskTaskShow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeskReadLong_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VeskReadLong)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VeskRunLedger_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeskRunLedger)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
