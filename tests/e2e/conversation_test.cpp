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

#include "base/system/fs.h"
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

// Every prompt is answered with `times` chunks written as fast as the pipe takes them ("0 ",
// "1 ", ...), then the end of its turn.
std::string streaming_answers(int times) {
  Json on = Json::parse(R"({
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "s-1"}}],
    "session/load": [{"result": {}}]})");
  const Json chunk =
      Json::parse(R"({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "s-1",
      "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "$n "}}}})");
  on["session/prompt"] = Json::array({Json{{"send_repeat", chunk}, {"times", times}},
                                      Json::parse(R"({"result": {"stopReason": "end_turn"}})")});
  return Json{{"on", on}}.dump();
}

// The agent's words in a transcript answer, one after the other.
std::string agent_text(const Json& body) {
  std::string out;
  for (const auto& block : body["blocks"]) {
    if (block.value("kind", "") == "assistant") out += block.value("text", "");
  }
  return out;
}

// An agent that streams faster than the runtime folds: its holder's connection falls behind and
// is sent what it missed. Each chunk is in the transcript once, live,
// in the saved copy and after a restart; and a client that fell behind the event channel puts
// each chunk together once from the transcript it reads again and the updates numbered after it.
TEST(Conversation, EveryChunkOfAFastAgentIsReadBackOnce) {
  constexpr int kChunks = 20'000;
  RepoRuntime s;
  testing::FakeAgent fake(s.tmp.path(), streaming_answers(kChunks));
  ASSERT_NO_FATAL_FAILURE(s.start({e2e::fake_backend(fake, "fakefast")}));
  auto created = s.c->request(
      "1", "create_agent", Json{{"backend", "fakefast"}, {"worktree_id", "w-main"}, {"wait", true}}, kTurn);
  ASSERT_TRUE(created && created->as_res()) << answer_of(created);
  const std::string id = created->as_res()->body["agent"]["id"];
  std::string want;
  for (int i = 0; i < kChunks; ++i) want += std::to_string(i) + " ";

  // A second client reads nothing until half the turn has streamed by, so it falls behind the
  // event channel; it then does what a client that lagged, or was told to resync, does: reads the
  // transcript again and adds to it the updates numbered above the transcript's number.
  auto watcher = FrameClient::connect(s.tmp / "data" / "runtime.sock");
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));

  ASSERT_TRUE(s.c->send(protocol::Frame::req("2", "send", Json{{"agent_id", id}, {"text", "talk"}})));
  bool done = false;
  int updates = 0;
  const auto deadline = std::chrono::steady_clock::now() + 4 * kTurn;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    auto frame = s.c->read_frame(4 * kTurn);
    ASSERT_TRUE(frame) << "no turn end";
    if (frame->as_err() != nullptr) FAIL() << answer_of(frame);
    const auto* ev = frame->as_event();
    if (ev == nullptr || ev->params.value("agent_id", "") != id) continue;
    if (ev->method == "agent.update" && ++updates == kChunks / 2) break;
    done = ev->method == "agent.turn_done";
  }

  bool lagged = false;
  std::optional<std::pair<std::string, std::uint64_t>> read;  // the latest transcript and its number
  std::size_t asked = 0, answered = 0;
  std::vector<std::pair<std::uint64_t, std::string>> streamed;  // every update taken: (seq, text)
  bool watcher_done = false;
  while (!(watcher_done && answered == asked)) {
    auto frame = watcher->read_frame(4 * kTurn);
    ASSERT_TRUE(frame) << "the watcher saw no turn end";
    if (const auto* res = frame->as_res()) {
      ++answered;
      read = std::pair{agent_text(res->body), res->body["seq"].get<std::uint64_t>()};
      continue;
    }
    const auto* ev = frame->as_event();
    if (ev == nullptr) continue;
    // A resync (the holder greeted again) also means: read the transcript again.
    const bool resync = ev->method == "agent.resync" && ev->params.value("agent_id", "") == id;
    if (ev->method == "events.lagged" || resync) {
      lagged = lagged || !resync;
      ASSERT_TRUE(watcher->send(protocol::Frame::req("t" + std::to_string(++asked), "agent_transcript",
                                                     Json{{"agent_id", id}, {"limit", 100'000}})));
      continue;
    }
    if (ev->params.value("agent_id", "") != id) continue;
    if (ev->method == "agent.update") {
      const Json& update =
          ev->params["update"].contains("update") ? ev->params["update"]["update"] : ev->params["update"];
      streamed.emplace_back(ev->params["seq"].get<std::uint64_t>(), update["content"].value("text", ""));
    }
    watcher_done = watcher_done || ev->method == "agent.turn_done";
  }
  EXPECT_TRUE(lagged) << "the watcher never fell behind";
  ASSERT_TRUE(read);
  std::string watched = read->first;
  for (const auto& [seq, text] : streamed) {
    if (seq > read->second) watched += text;
  }
  EXPECT_EQ(watched.size(), want.size());
  EXPECT_TRUE(watched == want) << "the lagged client shows chunks twice or lost";

  while (!done && std::chrono::steady_clock::now() < deadline) {
    auto frame = s.c->read_frame(4 * kTurn);
    ASSERT_TRUE(frame) << "no turn end";
    const auto* ev = frame->as_event();
    done = ev != nullptr && ev->method == "agent.turn_done" && ev->params.value("agent_id", "") == id;
  }
  ASSERT_TRUE(done) << "no turn end";

  const auto shown = [&](const char* rid) {
    auto answer = s.c->request(rid, "agent_transcript", Json{{"agent_id", id}, {"limit", 100'000}}, kTurn);
    EXPECT_TRUE(answer && answer->as_res()) << answer_of(answer);
    return answer && answer->as_res() ? agent_text(answer->as_res()->body) : std::string();
  };
  const std::string live = shown("3");
  EXPECT_EQ(live.size(), want.size());
  EXPECT_TRUE(live == want) << "chunks shown twice or lost";
  const stdfs::path cache = s.tmp / "data" / "agents" / (id + ".transcript.json");
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto text = fs::read_file(cache);
        if (!text) return false;
        const Json saved = Json::parse(*text, nullptr, false);
        return saved.is_object() && agent_text(saved) == want;
      },
      kTurn))
      << "the saved transcript differs";

  ASSERT_NO_FATAL_FAILURE(s.crash_and_restart());
  const std::string after = shown("4");
  EXPECT_EQ(after.size(), want.size());
  EXPECT_TRUE(after == want) << "chunks shown twice or lost after the restart";
  s.quit();
}

}  // namespace conversation_test
}  // namespace talvo
