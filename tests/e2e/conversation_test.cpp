// Conversations through the real runtime, as a client has them over the socket, with agents of
// user-defined backends in a real repository. The official-SDK agent (tests/peers): a prompt's
// turn seen through to its end, its permission request answered without the user (auto-allow) and
// its streamed reply arriving before "agent.turn_done"; an interrupt while the agent asks for
// permission, after which the next prompt's reply is its own. The fake ACP agent: a sleeping
// agent receives two quick sends in the order they were sent, and a prompt the user sent is still
// in the agent's transcript after the runtime was killed during its turn.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "e2e/repo_runtime.h"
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
namespace conversation_test {

using testing::FrameClient;
using testing::RuntimeProcess;
using testing::TempDir;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

using e2e::answer_of;
using e2e::kTurn;
using e2e::RepoRuntime;

// The SDK agent as backend "sdkpeer", noting what it saw in `log`.
backend::CustomBackend sdk_peer(const stdfs::path& log) {
  const auto peers = stdfs::path(TALVO_SOURCE_DIR) / "tests" / "peers";
  EXPECT_TRUE(stdfs::exists(peers / "node_modules" / "@agentclientprotocol" / "sdk"))
      << "run scripts/bootstrap (npm ci --prefix tests/peers) first";
  backend::CustomBackend peer;
  peer.id = "sdkpeer";
  peer.name = "SDK peer";
  peer.command = "node";
  peer.args = {(peers / "sdk-agent.mjs").string()};
  peer.env = {{"SDK_AGENT_LOG", log.string()}};
  return peer;
}

TEST(Conversation, AnAutoAllowedAgentAnswersAPromptOverTheSocket) {
  RepoRuntime s;
  const stdfs::path sdk_log = s.tmp / "sdk-agent.log";
  ASSERT_NO_FATAL_FAILURE(s.start({sdk_peer(sdk_log)}));
  auto& c = s.c;
  auto& rt = s.rt;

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

  ASSERT_TRUE(
      c->send(protocol::Frame::req("2", "send", Json{{"agent_id", id}, {"text", "write hello.txt"}})));

  // The turn, as the client sees it: streamed text, then its end; nobody is asked anything. The
  // first chunks may come before the send's answer.
  std::string reply;
  bool asked = false;
  bool answered = false;
  std::optional<Json> done;
  const auto deadline = std::chrono::steady_clock::now() + kTurn;
  while (!(done && answered) && std::chrono::steady_clock::now() < deadline) {
    auto frame = c->read_frame(kTurn);
    ASSERT_TRUE(frame) << "no turn end; so far: " << reply;
    if (frame->as_err() != nullptr && frame->as_err()->id == "2") FAIL() << answer_of(frame);
    if (frame->as_res() != nullptr && frame->as_res()->id == "2") answered = true;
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
  EXPECT_TRUE(testing::eventually([&] { return ::kill(child, 0) != 0; }, talvo::testing::kPatience))
      << "the agent outlived the runtime";
}

TEST(Conversation, AfterAnInterruptTheNextPromptsReplyIsItsOwn) {
  RepoRuntime s;
  ASSERT_NO_FATAL_FAILURE(s.start({sdk_peer(s.tmp / "sdk-agent.log")}));
  auto created = s.c->request("1", "create_agent",
                              Json{{"backend", "sdkpeer"}, {"worktree_id", "w-main"}, {"wait", true}}, kTurn);
  ASSERT_TRUE(created && created->as_res()) << answer_of(created);
  const std::string id = created->as_res()->body["agent"]["id"];

  // The first turn says "Hello " and asks for permission; the second prompt waits behind it.
  // The request for permission may come before the send's answer: the events are read from the send on.
  ASSERT_TRUE(s.c->send(protocol::Frame::req("2", "send", Json{{"agent_id", id}, {"text", "first"}})));
  ASSERT_TRUE(s.await_need(id));
  auto second = s.c->request("3", "send", Json{{"agent_id", id}, {"text", "second"}}, kTurn);
  ASSERT_TRUE(second && second->as_res()) << answer_of(second);
  EXPECT_EQ(second->as_res()->body["queued"], true);

  // The cancelled turn still says "world (cancelled)"; then the second turn asks in its turn.
  auto stopped = s.c->request("4", "interrupt", Json{{"agent_id", id}}, kTurn);
  ASSERT_TRUE(stopped && stopped->as_res()) << answer_of(stopped);
  ASSERT_TRUE(s.await_need(id));

  auto shown = s.c->request("5", "agent_transcript", Json{{"agent_id", id}}, kTurn);
  ASSERT_TRUE(shown && shown->as_res()) << answer_of(shown);
  // The cancelled turn's last words come before the second prompt, whose reply is its own.
  std::vector<std::string> talk;
  for (const auto& block : shown->as_res()->body["blocks"]) {
    const std::string kind = block.value("kind", "");
    if (kind == "user" || kind == "assistant") talk.push_back(kind + ": " + block.value("text", ""));
  }
  EXPECT_EQ(talk,
            (std::vector<std::string>{"user: first", "assistant: Hello ", "assistant: world (cancelled)",
                                      "user: second", "assistant: Hello "}))
      << shown->as_res()->body["blocks"];

  s.quit();
}

// Every prompt is answered at once with a short reply and the end of its turn; reopening the
// session waits until the test opens the gate file, so a wake is under way while the test looks.
std::string quick_answers(const std::filesystem::path& gate) {
  return R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "s-1"}}],
    "session/load": [{"wait_file": )" +
         Json(gate.string()).dump() + R"(}, {"result": {}}],
    "session/prompt": [
      {"notify": "session/update", "params": {"sessionId": "s-1", "update": {
        "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Done."}}}},
      {"result": {"stopReason": "end_turn"}}]}})";
}

TEST(Conversation, ASleepingAgentReceivesTwoQuickSendsInOrder) {
  RepoRuntime s;
  const auto gate = s.tmp / "session-loads";
  testing::FakeAgent fake(s.tmp.path(), quick_answers(gate));
  const registry::AgentRec sleeper = e2e::sleeping_agent("fakequick", "s-1");
  ASSERT_NO_FATAL_FAILURE(s.start({e2e::fake_backend(fake, "fakequick")}, {sleeper}));
  auto& c = s.c;

  // The second send leaves while the first one's wake is under way, before either is answered.
  ASSERT_TRUE(c->send(protocol::Frame::req("1", "send", Json{{"agent_id", sleeper.id}, {"text", "ONE"}})));
  auto watcher = FrameClient::connect(s.tmp / "data" / "runtime.sock");
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
  // True when the agent is starting with `waiting` prompts in its queue.
  const auto starting_with = [&](std::size_t waiting) {
    auto snap = watcher->request("s", "snapshot", Json::object());
    if (!snap || snap->as_res() == nullptr) return false;
    const Json& body = snap->as_res()->body;
    const Json& agents = body.contains("snapshot") ? body["snapshot"]["agents"] : body["agents"];
    for (const auto& a : agents) {
      if (a.value("id", "") == sleeper.id) {
        return a.value("starting", false) && a.value("queue_len", std::size_t{0}) == waiting;
      }
    }
    return false;
  };
  ASSERT_TRUE(testing::eventually([&] { return starting_with(1); }, kTurn));
  ASSERT_TRUE(c->send(protocol::Frame::req("2", "send", Json{{"agent_id", sleeper.id}, {"text", "TWO"}})));
  ASSERT_TRUE(testing::eventually([&] { return starting_with(2); }, kTurn));
  testing::write_file(gate, "");
  std::size_t answered = 0;
  while (answered < 2) {
    auto frame = c->read_frame(kTurn);
    ASSERT_TRUE(frame) << "a send was not answered";
    if (frame->as_res() != nullptr) ++answered;
    if (frame->as_err() != nullptr) {
      ADD_FAILURE() << frame->to_line();
      ++answered;
    }
  }

  const auto prompts = [&] {
    std::vector<std::string> texts;
    for (const auto& line : fake.received()) {
      const Json j = Json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("method", "") != "session/prompt") continue;
      std::string text;
      for (const auto& block : j["params"]["prompt"]) text += block.value("text", "");
      texts.push_back(text);
    }
    return texts;
  };
  ASSERT_TRUE(testing::eventually([&] { return prompts().size() == 2; }, kTurn)) << [&] {
    std::string seen;
    for (const auto& line : fake.received()) seen += line + "\n";
    return seen;
  }();
  const auto texts = prompts();
  EXPECT_NE(texts[0].find("ONE"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("TWO"), std::string::npos) << texts[1];
  s.quit();
}

// A prompt's turn that never ends: the agent reads on until its input closes.
constexpr const char* kEndlessTurn = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "s-1"}}],
    "session/load": [{"result": {}}],
    "session/prompt": [{"wait_for": "session/never"}]}})";

TEST(Conversation, WhatTheUserWroteOutlivesACrashRightAfterTheSend) {
  RepoRuntime s;
  testing::FakeAgent fake(s.tmp.path(), kEndlessTurn);
  ASSERT_NO_FATAL_FAILURE(s.start({e2e::fake_backend(fake, "fakeendless")}));
  auto created =
      s.c->request("1", "create_agent",
                   Json{{"backend", "fakeendless"}, {"worktree_id", "w-main"}, {"wait", true}}, kTurn);
  ASSERT_TRUE(created && created->as_res()) << answer_of(created);
  const std::string id = created->as_res()->body["agent"]["id"];

  auto sent = s.c->request("2", "send", Json{{"agent_id", id}, {"text", "my words to keep"}}, kTurn);
  ASSERT_TRUE(sent && sent->as_res()) << answer_of(sent);
  // The turn is under way, and the prompt reached the disk long before any throttled save.
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const auto& line : fake.received()) {
          if (line.find("session/prompt") != std::string::npos) return true;
        }
        return false;
      },
      kTurn));
  const stdfs::path cache = s.tmp / "data" / "agents" / (id + ".transcript.json");
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::ifstream in(cache);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return bytes.find("my words to keep") != std::string::npos;
      },
      2s));

  ASSERT_NO_FATAL_FAILURE(s.crash_and_restart());
  auto shown = s.c->request("3", "agent_transcript", Json{{"agent_id", id}}, kTurn);
  ASSERT_TRUE(shown && shown->as_res()) << answer_of(shown);
  std::vector<std::string> said;
  for (const auto& block : shown->as_res()->body["blocks"]) {
    if (block.value("kind", "") == "user") said.push_back(block.value("text", ""));
  }
  EXPECT_EQ(said, std::vector<std::string>{"my words to keep"}) << shown->as_res()->body;
  s.quit();
}

}  // namespace conversation_test
}  // namespace talvo
