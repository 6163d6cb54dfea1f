// One conversation through the real runtime, as a client has it: over the socket, create an agent
// of a user-defined backend that runs the official-SDK agent (tests/peers) in a real repository,
// send it a prompt, and see the turn through to its end: the agent's permission request is
// answered without the user (auto-allow) and its streamed reply arrives before "agent.turn_done".
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "git/git_fixture.h"
#include "store/registry.h"
#include "store/settings.h"
#include "support/base/temp_dir.h"
#include "support/client.h"
#include "support/fake_program.h"
#include "support/records.h"
#include "support/runtime_process.h"

namespace talvo {
namespace conversation_test {

using testing::FrameClient;
using testing::RuntimeProcess;
using testing::TempDir;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr auto kTurn = 60s;

Json answer_of(const std::optional<protocol::Frame>& f) {
  if (!f) return "no answer";
  if (const auto* res = f->as_res()) return res->body;
  return f->to_line();
}

TEST(Conversation, AnAutoAllowedAgentAnswersAPromptOverTheSocket) {
  const auto peers = stdfs::path(TALVO_SOURCE_DIR) / "tests" / "peers";
  ASSERT_TRUE(stdfs::exists(peers / "node_modules" / "@agentclientprotocol" / "sdk"))
      << "run scripts/bootstrap (npm ci --prefix tests/peers) first";
  TempDir tmp;
  const stdfs::path repo = testing::gitfx::make_repo(tmp / "repo");
  const stdfs::path home = tmp / "data";
  const stdfs::path sdk_log = tmp / "sdk-agent.log";

  registry::Registry reg;
  reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
  ASSERT_TRUE(reg.save(home / "registry.json").has_value());

  settings::Settings set;
  backend::CustomBackend peer;
  peer.id = "sdkpeer";
  peer.name = "SDK peer";
  peer.command = "node";
  peer.args = {(peers / "sdk-agent.mjs").string()};
  peer.env = {{"SDK_AGENT_LOG", sdk_log.string()}};
  set.custom_backends = {peer};
  ASSERT_TRUE(set.save(home / "settings.json").has_value());

  auto rt = RuntimeProcess::start(home);
  ASSERT_NE(rt, nullptr);
  auto c = FrameClient::connect(home / "runtime.sock");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));

  auto created = c->request(
      "1", "create_agent",
      Json{{"backend", "sdkpeer"}, {"worktree_id", "w-main"}, {"auto_allow", true}, {"wait", true}}, kTurn);
  ASSERT_TRUE(created && created->as_res()) << answer_of(created);
  const Json agent = created->as_res()->body["agent"];
  const std::string id = agent["id"];
  EXPECT_EQ(agent["status"], "idle");
  EXPECT_EQ(agent["auto_allow"], true);
  ASSERT_TRUE(agent["grok_pid"].is_number()) << agent;
  const pid_t child = agent["grok_pid"].get<pid_t>();

  auto sent = c->request("2", "send", Json{{"agent_id", id}, {"text", "write hello.txt"}}, kTurn);
  ASSERT_TRUE(sent && sent->as_res()) << answer_of(sent);

  // The turn, as the client sees it: streamed text, then its end; nobody is asked anything.
  std::string reply;
  bool asked = false;
  std::optional<Json> done;
  const auto deadline = std::chrono::steady_clock::now() + kTurn;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    auto frame = c->read_frame(kTurn);
    ASSERT_TRUE(frame) << "no turn end; so far: " << reply;
    const auto* ev = frame->as_event();
    if (ev == nullptr || !ev->params.is_object() || ev->params.value("agent_id", "") != id) continue;
    if (ev->method == "agent.need") asked = true;
    if (ev->method == "agent.turn_done") done = ev->params;
    if (ev->method == "agent.update") {
      // The notification's params, whose "update" member holds the update itself.
      const Json& params = ev->params["update"];
      const Json& u = params.contains("update") ? params["update"] : params;
      if (u.value("sessionUpdate", "") == "agent_message_chunk") reply += u["content"].value("text", "");
    }
  }
  ASSERT_TRUE(done) << "no turn end; so far: " << reply;
  EXPECT_EQ((*done)["stop_reason"], "end_turn");
  EXPECT_FALSE(asked) << "the permission request reached the user";
  EXPECT_EQ(reply, "Hello world (allow)");

  // The SDK agent saw its permission granted with the allowing option.
  bool granted = false;
  std::ifstream log(sdk_log);
  for (std::string line; std::getline(log, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j["what"] == "permission") {
      granted = j["value"]["outcome"] == Json{{"outcome", "selected"}, {"optionId", "allow"}};
    }
  }
  EXPECT_TRUE(granted);

  auto bye = c->request("3", "quit_runtime");
  EXPECT_TRUE(bye && bye->as_res());
  EXPECT_TRUE(rt->wait_exit());
  EXPECT_TRUE(testing::eventually([&] { return ::kill(child, 0) != 0; }, 10s))
      << "the agent outlived the runtime";
}

}  // namespace conversation_test
}  // namespace talvo
