// A `flow list` tool call through a running `talvo-cli mcp` against a running runtime, next to its
// floor measured in the same run: the same `flow_list` request on a socket that is already open and
// has shaken hands. The tool call takes the connection the call before it left (the first call
// opens it and shakes hands), sends the request and renders its answer as the tool's text; the
// ratio line states what that costs above the request.
//
// The runtime is the `talvo` program built beside this benchmark, on a private data root holding a
// folder project and a few agentflow definitions; the server is the `talvo-cli` program beside it.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/json/json.h"
#include "base/system/proc.h"
#include "store/registry/registry.h"
#include "support/ratios.h"
#include "support/runtime_child.h"
#include "support/unix_socket.h"

namespace {

using namespace talvo;
namespace stdfs = std::filesystem;

constexpr int kFlows = 20;
const std::string kHandshake =
    R"({"kind":"req","v":12,"id":"h","method":"handshake","params":{"protocol":12,"client":"vesk"}})";

// Reads lines from `fd` into `buf` until one holds `needle`; that line, or none at the end.
std::optional<std::string> line_with(int fd, std::string& buf, std::string_view needle) {
  char chunk[1 << 16];
  for (;;) {
    for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line.find(needle) != std::string::npos) return line;
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// A data root with one folder project and a few agentflow definitions on it, the runtime running
// on it, and a socket to it that has shaken hands, for the whole program.
class Rig {
 public:
  Rig() {
    std::string tmpl = (stdfs::temp_directory_path() / "talvo-mcp-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    home_ = root_ / "data";
    // One plain folder project for the definitions to work in.
    registry::ProjectRec project;
    project.id = "p1";
    project.path = root_ / "proj";
    project.kind = protocol::ProjectKind::folder;
    registry::WorktreeRec tree;
    tree.id = "w1";
    tree.path = project.path;
    tree.name = "proj";
    tree.is_main = true;
    project.worktrees.push_back(tree);
    stdfs::create_directories(project.path);
    registry::Registry reg;
    reg.projects.push_back(project);
    if (auto saved = reg.save(home_ / "registry.json"); !saved) std::abort();
    auto child = bench::spawn_runtime(home_);
    if (!child) {
      std::fprintf(stderr, "talvo: %s\n", child.error().fmt().c_str());
      std::abort();
    }
    runtime_.emplace(std::move(*child));
    fd_ = bench::connect_when_listening(sock(), std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (fd_ < 0) {
      std::fprintf(stderr, "the runtime never listened\n");
      std::abort();
    }
    if (!bench::send_all(fd_, kHandshake + "\n") || !line_with(fd_, buf_, R"("id":"h")")) std::abort();
    for (int i = 0; i < kFlows; ++i) {
      const auto node = [](const char* id) {
        return Json{{"id", id}, {"kind", "agent"}, {"prompt", fmt::format("Do the {} part.", id)}};
      };
      const Json def{{"id", fmt::format("flow-{}", i)},
                     {"name", fmt::format("Flow {}", i)},
                     {"rev", 0},
                     {"workdir", Json{{"mode", "worktree"}, {"project", "p1"}}},
                     {"nodes", Json::array({node("impl"), node("review")})},
                     {"edges", Json::array({Json{{"from", "impl"}, {"to", "review"}, {"on", "completed"}}})}};
      if (!request("flow_put", Json{{"def", def}})) {
        std::fprintf(stderr, "flow_put was refused\n");
        std::abort();
      }
    }
  }

  ~Rig() {
    if (fd_ >= 0) ::close(fd_);
    if (runtime_) {
      runtime_->kill_group(SIGTERM);
      (void)runtime_->wait_for(std::chrono::seconds(10));
      runtime_->kill_group(SIGKILL);
    }
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  // One request on the open socket; its answer line, none when it failed (the refusal goes to
  // standard error).
  std::optional<std::string> request(const std::string& method, const Json& params) {
    const std::string id = fmt::format("r{}", ++seq_);
    const std::string line =
        json::dump(Json{{"kind", "req"}, {"v", 12}, {"id", id}, {"method", method}, {"params", params}});
    if (!bench::send_all(fd_, line + "\n")) return std::nullopt;
    auto answer = line_with(fd_, buf_, fmt::format(R"("id":"{}")", id));
    if (answer && answer->find(R"("kind":"res")") == std::string::npos) {
      std::fprintf(stderr, "%s: %s\n", method.c_str(), answer->c_str());
      return std::nullopt;
    }
    return answer;
  }

  stdfs::path sock() const { return home_ / "runtime.sock"; }

 private:
  stdfs::path root_;
  stdfs::path home_;
  std::optional<proc::Child> runtime_;
  int fd_ = -1;
  std::string buf_;
  int seq_ = 0;
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_McpFlowList_Floor(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    if (!r.request("flow_list", Json::object())) return state.SkipWithError("flow_list failed");
  }
}

void BM_McpFlowList(benchmark::State& state) {
  const stdfs::path sock = rig().sock();
  proc::Command cmd;
  cmd.program = bench::beside_me("talvo-cli");
  cmd.args = {"mcp"};
  cmd.set_env("VESK_SOCK", sock.string());
  cmd.unset_env("VESK_AGENT_ID");
  cmd.unset_env("VESK_RUN");
  cmd.err = proc::Stdio::discard;
  auto server = proc::Child::spawn(cmd);
  if (!server) return state.SkipWithError(server.error().fmt().c_str());
  std::string buf;
  int id = 0;
  for (auto _ : state) {
    const std::string call =
        json::dump(Json{{"jsonrpc", "2.0"},
                        {"id", ++id},
                        {"method", "tools/call"},
                        {"params", Json{{"name", "flow"}, {"arguments", Json{{"action", "list"}}}}}});
    if (!server->write_all(call + "\n")) return state.SkipWithError("the server took no input");
    auto reply = line_with(server->stdout_fd(), buf, fmt::format(R"({{"id":{},)", id));
    if (!reply) return state.SkipWithError("no reply");
    if (reply->find(R"("isError":true)") != std::string::npos) return state.SkipWithError(reply->c_str());
  }
  server->close_stdin();
  (void)server->wait();
}

BENCHMARK(BM_McpFlowList_Floor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_McpFlowList)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
