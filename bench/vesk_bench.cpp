// The whole `vesk ls` process against a running runtime whose registry holds 50 worktrees (one
// repository, its main folder and 49 linked worktrees), next to its floor measured in the same run:
// a one-shot `socat` process that sends the same handshake and snapshot request on the runtime's
// socket and reads the answer. Both start a process, connect, ask for the same snapshot and end;
// the ratio line states what the client costs above that.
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

#include "base/proc.h"
#include "store/registry.h"
#include "support/git_setup.h"
#include "support/ratios.h"
#include "support/runtime_child.h"

namespace {

using namespace talvo;
namespace stdfs = std::filesystem;

constexpr int kLinked = 49;
const std::string kHandshake =
    R"({"kind":"req","v":12,"id":"h","method":"handshake","params":{"protocol":12,"client":"vesk"}})";
const std::string kSnapshot = R"({"kind":"req","v":12,"id":"s","method":"snapshot","params":{}})";

using bench::beside_me;

bool connectable(const stdfs::path& sock) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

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
    home_ = root_ / "data";
    if (auto saved = reg.save(home_ / "registry.json"); !saved) {
      std::fprintf(stderr, "registry: %s\n", saved.error().fmt().c_str());
      std::abort();
    }

    auto child = bench::spawn_runtime(home_);
    if (!child) {
      std::fprintf(stderr, "talvo: %s\n", child.error().fmt().c_str());
      std::abort();
    }
    runtime_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!connectable(sock())) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "the runtime never listened\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The first snapshot runs git in every worktree; what is measured is the snapshot a client
    // asks for on a workbench that is up.
    warm_up();
  }

  ~Rig() {
    if (runtime_) {
      runtime_->kill_group(SIGTERM);
      (void)runtime_->wait_for(std::chrono::seconds(10));
      runtime_->kill_group(SIGKILL);
    }
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  void warm_up() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock().c_str());
    const std::string lines = kHandshake + "\n" + kSnapshot + "\n";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(lines.size()) ||
        !read_until(fd, R"("id":"s")")) {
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

void BM_VeskLs_Floor(benchmark::State& state) {
  const auto sock = rig().sock();
  for (auto _ : state) {
    proc::Command cmd;
    cmd.program = "socat";
    cmd.args = {"-t", "5", "-", "UNIX-CONNECT:" + sock.string()};
    cmd.err = proc::Stdio::discard;
    auto child = proc::Child::spawn(cmd);
    if (!child) return state.SkipWithError(child.error().fmt().c_str());
    if (!child->write_all(kHandshake + "\n" + kSnapshot + "\n"))
      return state.SkipWithError("socat took no input");
    if (!read_until(child->stdout_fd(), R"("id":"s")")) return state.SkipWithError("no snapshot answer");
    child->close_stdin();
    (void)child->wait();
  }
}

void BM_VeskLs(benchmark::State& state) {
  const auto home = rig().home();
  for (auto _ : state) {
    proc::Command cmd;
    cmd.program = beside_me("talvo-cli");
    cmd.args = {"ls"};
    cmd.set_env("TALVO_HOME", home.string());
    cmd.unset_env("VESK_AGENT_ID");
    cmd.null_stdin = true;
    cmd.err = proc::Stdio::discard;
    auto child = proc::Child::spawn(cmd);
    if (!child) return state.SkipWithError(child.error().fmt().c_str());
    read_until(child->stdout_fd(), "");
    auto status = child->wait();
    if (!status || status->code != 0) return state.SkipWithError("vesk ls failed");
  }
}

BENCHMARK(BM_VeskLs_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeskLs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
