// A real runtime on a fresh data root whose one project is a real repository, for the tests that
// talk to it over the socket as a client would.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/fake-acp-agent/fake_agent.h"
#include "git/git_fixture.h"
#include "store/registry.h"
#include "store/settings.h"
#include "support/base/temp_dir.h"
#include "support/client.h"
#include "support/records.h"
#include "support/runtime_process.h"

namespace talvo::e2e {

using testing::FrameClient;
using testing::RuntimeProcess;
using testing::TempDir;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

inline constexpr auto kTurn = 60s;

inline Json answer_of(const std::optional<protocol::Frame>& f) {
  if (!f) return "no answer";
  if (const auto* res = f->as_res()) return res->body;
  return f->to_line();
}

// A runtime on a fresh data root whose one project (worktree "w-main") is a real repository, with
// the given backends and agents, and a client that has shaken hands.
struct RepoRuntime {
  TempDir tmp;
  std::unique_ptr<RuntimeProcess> rt;
  std::optional<FrameClient> c;

  void start(std::vector<backend::CustomBackend> backends, std::vector<registry::AgentRec> agents = {}) {
    const stdfs::path repo = testing::gitfx::make_repo(tmp / "repo");
    const stdfs::path home = tmp / "data";
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
    reg.agents = std::move(agents);
    ASSERT_TRUE(reg.save(home / "registry.json").has_value());
    settings::Settings set;
    set.custom_backends = std::move(backends);
    ASSERT_TRUE(set.save(home / "settings.json").has_value());
    rt = RuntimeProcess::start(home);
    ASSERT_NE(rt, nullptr);
    c = FrameClient::connect(home / "runtime.sock");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
  }

  // Reads events until the agent asks for something; false when it does not within the deadline.
  bool await_need(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + kTurn;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = c->read_frame(kTurn);
      if (!frame) return false;
      const auto* ev = frame->as_event();
      if (ev != nullptr && ev->method == "agent.need" && ev->params.is_object() &&
          ev->params.value("agent_id", "") == id) {
        return true;
      }
    }
    return false;
  }

  // Kills the runtime at once, as a crash would, and starts it again on the same data root.
  void crash_and_restart() {
    ASSERT_EQ(::kill(rt->pid(), SIGKILL), 0);
    ASSERT_TRUE(rt->wait_exit());
    c.reset();
    rt = RuntimeProcess::start(tmp / "data");
    ASSERT_NE(rt, nullptr);
    c = FrameClient::connect(tmp / "data" / "runtime.sock");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
  }

  void quit() {
    auto bye = c->request("bye", "quit_runtime");
    EXPECT_TRUE(bye && bye->as_res());
    EXPECT_TRUE(rt->wait_exit());
  }
};

// The fake ACP agent `fake` as the user-defined backend `id`.
inline backend::CustomBackend fake_backend(const testing::FakeAgent& fake, std::string id) {
  backend::CustomBackend b;
  b.id = std::move(id);
  b.name = "Quick";
  b.command = fake.program().string();
  b.args = {fake.scenario().string()};
  b.env = {{"FAKE_ACP_LOG", fake.log().string()}};
  return b;
}

// An agent of `backend` in worktree "w-main" whose saved session is `session_id`. Every agent of
// the registry sleeps when the runtime starts; a send wakes it.
inline registry::AgentRec sleeping_agent(std::string backend, std::string session_id) {
  registry::AgentRec a;
  a.id = registry::new_id();
  a.worktree_id = "w-main";
  a.backend = std::move(backend);
  a.grok_session_id = std::move(session_id);
  return a;
}

}  // namespace talvo::e2e
