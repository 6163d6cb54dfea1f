// Agent start-up through the real runtime, over the socket, with the scriptable fake ACP agent as a
// user-defined backend: a version-2 agent whose saved session is gone comes back at once on a new
// session without holding anyone else up, and a backend that ends during its start leaves the line
// it printed on stderr in the failure the client reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/fake-acp-agent/fake_agent.h"
#include "git/git_fixture.h"
#include "store/registry/registry.h"
#include "store/settings/settings.h"
#include "support/base/temp_dir.h"
#include "support/client.h"
#include "support/fake_program.h"
#include "support/records.h"
#include "support/runtime_process.h"

namespace talvo {
namespace agent_start_test {

using testing::FakeAgent;
using testing::FrameClient;
using testing::RuntimeProcess;
using testing::TempDir;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr auto kStart = 30s;

std::string answer_of(const std::optional<protocol::Frame>& f) {
  if (!f) return "no answer";
  return f->to_line();
}

backend::CustomBackend fake_backend(const std::string& id, const FakeAgent& agent) {
  backend::CustomBackend b;
  b.id = id;
  b.name = id;
  b.command = agent.program().string();
  b.args = {agent.scenario().string()};
  b.env = {{"FAKE_ACP_LOG", agent.log().string()}};
  return b;
}

// A runtime over one repository with two fake backends and version 2 on, and one sleeping agent
// of the first backend whose saved session the agent no longer has.
class AgentStart : public ::testing::Test {
 protected:
  void SetUp() override {
    const stdfs::path repo = testing::gitfx::make_repo(tmp_ / "repo");
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
    registry::AgentRec rec;
    rec.id = registry::new_id();
    rec.worktree_id = "w-main";
    rec.backend = "fakegone";
    rec.summary = "resumed";
    rec.grok_session_id = "saved-9";
    sleeping_ = rec.id;
    reg.agents.push_back(rec);
    ASSERT_TRUE(reg.save(home_ / "registry.json").has_value());

    settings::Settings set;
    set.acp_v2 = true;
    set.custom_backends = {fake_backend("fakegone", gone_), fake_backend("fakebad", bad_)};
    ASSERT_TRUE(set.save(home_ / "settings.json").has_value());

    rt_ = RuntimeProcess::start(home_);
    ASSERT_NE(rt_, nullptr);
  }

  void TearDown() override {
    if (!rt_) return;
    if (auto c = client()) (void)c->request("bye", "quit_runtime");
    EXPECT_TRUE(rt_->wait_exit(kStart));
  }

  std::optional<FrameClient> client() {
    auto c = rt_->connect();
    EXPECT_TRUE(c);
    if (!c) return std::nullopt;
    EXPECT_TRUE(c->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
    return c;
  }

  TempDir tmp_;
  stdfs::path home_ = tmp_ / "data";
  FakeAgent gone_{tmp_.path() / "gone", R"({"on": {
      "initialize": [{"result": {"protocolVersion": 2, "capabilities": {"session": {}}}}],
      "session/resume": [{"error": {"code": -32002, "message": "unknown session saved-9"}}],
      "session/new": [{"result": {"sessionId": "fresh-2"}}],
      "session/prompt": []}})"};
  FakeAgent bad_{tmp_.path() / "bad", R"({"startup": [{"stderr": "Error: bad option\n"}, {"exit": 2}]})"};
  std::string sleeping_;
  std::unique_ptr<RuntimeProcess> rt_;
};

TEST_F(AgentStart, AResumedAgentOnANewSessionAnswersAtOnceAndHoldsNobodyUp) {
  auto sender = client();
  auto watcher = client();
  ASSERT_TRUE(sender && watcher);
  ASSERT_TRUE(
      sender->send(protocol::Frame::req("s", "send", Json{{"agent_id", sleeping_}, {"text", "carry on"}})));
  // Once the agent has opened its new session the runtime attaches to its holder; a snapshot
  // asked meanwhile answers (the holder's hello of a new session waits for no replay: the holder's
  // own tests hold that).
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const auto& line : gone_.received()) {
          if (line.find("\"session/new\"") != std::string::npos) return true;
        }
        return false;
      },
      kStart));
  auto snap = watcher->request("w1", "snapshot", Json::object(), kStart);
  ASSERT_TRUE(snap && snap->as_res()) << answer_of(snap);

  std::optional<protocol::Frame> sent;
  while (!sent) {
    auto frame = sender->read_frame(kStart);
    ASSERT_TRUE(frame) << "no answer to the send";
    if (frame->as_event() == nullptr) sent = std::move(frame);
  }
  // Answered while the turn it started still runs: the agent never answers a prompt.
  ASSERT_TRUE(sent->as_res()) << answer_of(sent);
  // The prompt reached the agent on its new session.
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (const auto& line : gone_.received()) {
          if (line.find("\"session/prompt\"") != std::string::npos &&
              line.find("fresh-2") != std::string::npos)
            return true;
        }
        return false;
      },
      kStart));
}

TEST_F(AgentStart, ABackendThatEndsDuringItsStartLeavesItsReason) {
  auto c = client();
  ASSERT_TRUE(c);
  auto created = c->request("1", "create_agent",
                            Json{{"backend", "fakebad"}, {"worktree_id", "w-main"}, {"wait", true}}, kStart);
  ASSERT_TRUE(created) << "no answer";
  const auto* err = created->as_err();
  ASSERT_NE(err, nullptr) << answer_of(created);
  EXPECT_NE(err->message.find("agent exited during startup: acp closed: Error: bad option"),
            std::string::npos)
      << err->message;
}

}  // namespace agent_start_test
}  // namespace talvo
