// Whole conversations through our client: launch a backend (handshake, with the fallback from
// version 2 to version 1), open a session, run a prompt whose agent streams updates and asks for
// permission, answer it, and see the turn end. Against the scriptable fake agent, whose log shows
// the exact lines we sent, and against an agent built on the official ACP SDK.
#include "agents/backends/acp_launch.h"

#include <gtest/gtest.h>

#include "agents/acp/acp_requests.h"
#include "agents/acp/acp_updates.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "support/base/patience.h"

namespace talvo::acp {
namespace {

using testing::FakeAgent;
using testing::ScopedEnv;
using testing::TempDir;

struct Turn {
  std::vector<std::string> chunks;  // the streamed message text, after normalising
  std::vector<holder::Need> needs;  // the requests that waited for the user
  Json stop;                        // the prompt's result
};

// Runs one prompt the way an owner of the child does: it numbers the request itself, answers the
// agent's permission requests from the incoming queue while the turn runs, and ends at the reply.
Result<Turn> run_turn(AcpChild& child, const std::string& session_id, const std::string& text) {
  // The id is kept because the reply is recognised by it alone.
  const std::uint64_t id = child.take_id();
  Json prompt{{"sessionId", session_id}, {"prompt", Json::array({Json{{"type", "text"}, {"text", text}}})}};
  if (auto sent = child.write(Rpc::req(id, "session/prompt", std::move(prompt))); !sent)
    return fail(sent.error());

  // Agent messages and replies arrive on separate queues. Both get the same signal, so a single
  // wait covers whichever has news first.
  auto wake = std::make_shared<sync::Signal>();
  child.inbox().set_waker(wake);
  child.replies().set_waker(wake);
  // One deadline covers the whole turn; it is not extended when a message arrives, so a chatty
  // agent cannot keep the loop alive.
  const auto deadline = sync::deadline_after(talvo::testing::kPatience);
  Turn turn;
  std::optional<Result<Turn>> done;
  // Takes at most one message and returns whether there was one. Updates are collected, permission
  // requests are allowed at once, and any other request gets a method-not-found answer so that the
  // agent is not left waiting.
  const auto from_agent = [&] {
    auto msg = child.inbox().try_recv();
    if (!msg) return false;
    // value_or returns a temporary, so the string is stored here to outlive the view into it.
    // Leading underscores are then stripped, which makes _session/update count as session/update.
    const std::string method_text = msg->method.value_or("");
    std::string_view method = method_text;
    while (method.starts_with('_')) method.remove_prefix(1);
    if (method == "session/update") {
      const auto params = map_update(*msg);
      const Json::json_pointer text_at("/update/content/text");
      // Updates without message text, or without params at all, are passed over and add no chunk.
      if (params && params->contains(text_at)) turn.chunks.push_back(params->at(text_at).get<std::string>());
    } else if (auto need = interactive_need(*msg)) {
      (void)child.write(Rpc::with_result(need->id, allow_result(need->params)));
      // Moved only after the answer is written, because building the answer reads the id and
      // params from need.
      turn.needs.push_back(std::move(*need));
    } else if (msg->is_request()) {
      (void)child.write(method_not_found(msg->id));
    }
    return true;
  };
  // Handles at most one reply. An empty queue reports no progress, but a closed one ends the turn
  // with an error, since no reply can follow.
  const auto replies = [&] {
    auto msg = child.replies().try_recv();
    if (!msg) {
      if (msg.error() == sync::RecvError::closed) done = fail(error::Error::io("acp closed"));
      return msg.error() == sync::RecvError::closed;
    }
    // Replies with another id are taken off the queue and dropped; only the one to this prompt
    // ends the turn.
    if (msg->id && same_id(*msg->id, Json(id))) {
      if (msg->error) {
        done = fail(error::Error::msg(err_text(*msg->error)));
      } else {
        // A success reply may lack a result, and a null one is parsed as absent, so an empty
        // object stands in.
        turn.stop = msg->result.value_or(Json::object());
        done = std::move(turn);
      }
    }
    return true;
  };
  while (!done) {
    if (!sync::wait_any(*wake, deadline, from_agent, replies))
      return fail(error::Error::msg("turn timed out"));
  }
  // The queues belong to the child and outlive this turn, so the turn's signal is detached from
  // them before returning.
  child.inbox().set_waker(nullptr);
  child.replies().set_waker(nullptr);
  return std::move(*done);
}

// The fake agent's side of the conversation: answers the handshake with `init`, opens session
// "s-1", and streams around one permission request.
std::string scenario(const std::string& init) {
  // init is pasted in as raw text and must be valid JSON by itself. The reject option comes first,
  // so an answer that simply took the first option would fail the tests. The second chunk uses the
  // underscore method name to exercise the prefix stripping in run_turn.
  return R"({"on": {
    "initialize": [{"result": )" +
         init + R"(}],
    "session/new": [{"result": {"sessionId": "s-1"}}],
    "session/prompt": [
      {"notify": "session/update", "params": {"sessionId": "s-1",
        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Hello "}}}},
      {"request": "session/request_permission", "id": 0, "params": {"sessionId": "s-1",
        "toolCall": {"toolCallId": "call-1", "title": "Write hello.txt", "kind": "edit", "status": "pending"},
        "options": [{"optionId": "reject", "name": "Reject", "kind": "reject_once"},
                    {"optionId": "allow", "name": "Allow once", "kind": "allow_once"}]}},
      {"notify": "_session/update", "params": {"sessionId": "s-1",
        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "world"}}}},
      {"result": {"stopReason": "end_turn"}}]}})";
}

// The expected lines are compared as text: the envelope runs jsonrpc, id, method, params, while
// keys inside params are sorted. A change to the handshake's capabilities or client details has to
// be repeated here.
constexpr std::string_view kInitV1 =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientCapabilities":{"_meta":{"jetbrains":)"
    R"({"air":{"capabilities":["sessionFailure"],"version":1}}},"elicitation":{"form":{}},)"
    R"("fs":{"readTextFile":false,"writeTextFile":false},"session":{"configOptions":{"boolean":{}}},)"
    R"("terminal":false},"clientInfo":{"name":"vesk","version":"0.1.0"},"protocolVersion":1}})";
// Version 2 names its members capabilities and info where version 1 has clientCapabilities and
// clientInfo. Both carry id 1, because the fallback starts a fresh child whose numbering begins
// again.
constexpr std::string_view kInitV2 =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"elicitation":{"form":{}}},)"
    R"("info":{"name":"vesk","title":"Vesk","version":"0.1.0"},"protocolVersion":2}})";
// Sent after a version 1 handshake only; the test that stays on version 2 expects no such line.
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"initialized","params":{}})";
// The id 0 is the agent's own, echoed back. It has nothing to do with the numbering of our
// requests.
constexpr std::string_view kAllow =
    R"({"jsonrpc":"2.0","id":0,"result":{"outcome":{"optionId":"allow","outcome":"selected"}}})";

// The path goes through json::quote so that any quotes or backslashes in it are escaped as they
// are on the wire. Doubled braces are literal braces to fmt.
std::string session_new_line(int id, const std::filesystem::path& cwd) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"session/new","params":{{"cwd":{},"mcpServers":[]}}}})", id,
      json::quote(cwd.string()));
}

// The session id is inserted without escaping, so it must be plain text. The prompt text must stay
// the same as the one converse sends.
std::string prompt_line(int id, std::string_view session) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"session/prompt","params":{{"prompt":[{{"text":"say hello","type":"text"}}],)"
      R"("sessionId":"{}"}}}})",
      id, session);
}

// Gives each test its own temporary directory for the working directory, the root and the
// adapters, and holds the conversation that the successful launches share.
class AcpLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.latest_lookups = false;
    paths_.root = dir_ / "root";
    paths_.adapters = dir_ / "adapters";
  }
  // Custom backends are registered outside the fixture, so they are cleared here to keep one
  // test's entries from reaching the next.
  void TearDown() override { backend::set_custom({}); }

  // Launches `spec`, opens a session and runs one turn; checks what our client saw.
  void converse(const backend::BackendSpec& spec, LaunchOptions options, ProtocolVersion expected,
                const std::string& expected_session, const std::string& last_chunk = "world") {
    // launched owns the child, so the child goes away when converse returns. A failed ASSERT
    // leaves only this helper, and the calling test carries on with its own checks.
    auto launched = launch(spec, cfg_, paths_, options);
    ASSERT_TRUE(launched) << launched.error().fmt();
    // Saved for the caller, which checks after converse that the whole process group has gone.
    // After a fallback this is the group of the child that was kept.
    pgid_ = launched->child.pgid();
    EXPECT_EQ(launched->version, expected);
    auto session = launched->child.session_new(options.cwd.string());
    ASSERT_TRUE(session) << session.error().fmt();
    EXPECT_EQ(session->session_id, expected_session);
    auto turn = run_turn(launched->child, session->session_id, "say hello");
    ASSERT_TRUE(turn) << turn.error().fmt();
    EXPECT_EQ(turn->stop, (Json{{"stopReason", "end_turn"}}));
    // Must be an ASSERT, because the next lines index the first element.
    ASSERT_EQ(turn->needs.size(), 1u);
    EXPECT_EQ(turn->needs[0].method, "session/request_permission");
    // Zero is a valid id and must not be mistaken for a missing one.
    EXPECT_EQ(turn->needs[0].id, Json(0));
    EXPECT_EQ(turn->chunks, (std::vector<std::string>{"Hello ", last_chunk}));
  }

  TempDir dir_;
  paths::RuntimeConfig cfg_;
  paths::Paths paths_;
  pid_t pgid_ = 0;
};

// Version 2 is allowed in the options, yet the log starts with the version 1 handshake: this
// built-in backend is not offered version 2. The agent's environment is passed through the launch
// options here, while the custom backends below carry it in their own definition.
TEST_F(AcpLaunchTest, FakeAgentAsABuiltinOverrideCompletesATurnWithVersion1) {
  FakeAgent agent(dir_.path(), scenario(R"({"protocolVersion": 1})"));
  ScopedEnv env;
  env.set("VESK_BACKEND_BIN_OPENCODE", agent.program().string());
  auto spec = backend::get("opencode");
  ASSERT_TRUE(spec);
  converse(**spec, LaunchOptions{.cwd = dir_.path(), .env = agent.env(), .acp_v2 = true}, ProtocolVersion::V1,
           "s-1");
  // The ids run 1, 2, 3 for the handshake, the session and the prompt; the notification uses none.
  EXPECT_EQ(agent.wait_received(5), (std::vector<std::string>{std::string(kInitV1), std::string(kInitialized),
                                                              session_new_line(2, dir_.path()),
                                                              prompt_line(3, "s-1"), std::string(kAllow)}));
  EXPECT_TRUE(testing::wait_group_gone(pgid_));
}

TEST_F(AcpLaunchTest, UserDefinedBackendTriesVersion2FirstAndFallsBackToVersion1) {
  FakeAgent agent(dir_.path(), scenario(R"({"protocolVersion": 1})"));
  backend::set_custom({backend::CustomBackend{"fake", "Fake", agent.program().string(), {}, agent.env()}});
  auto spec = backend::get("fake");
  ASSERT_TRUE(spec);
  // A precondition of the test: without it no version 2 handshake would be tried and there would
  // be no fallback to see.
  ASSERT_TRUE((*spec)->supports_v2);
  converse(**spec, LaunchOptions{.cwd = dir_.path(), .acp_v2 = true}, ProtocolVersion::V1, "s-1");
  // The first child heard the newer handshake; a fresh one the older handshake and the turn.
  EXPECT_EQ(agent.wait_received(6),
            (std::vector<std::string>{std::string(kInitV2), std::string(kInitV1), std::string(kInitialized),
                                      session_new_line(2, dir_.path()), prompt_line(3, "s-1"),
                                      std::string(kAllow)}));
}

TEST_F(AcpLaunchTest, Version2IsKeptWhenTheAgentAnswersIt) {
  FakeAgent agent(dir_.path(), scenario(R"({"protocolVersion": 2, "capabilities": {}})"));
  backend::set_custom({backend::CustomBackend{"fake", "Fake", agent.program().string(), {}, agent.env()}});
  converse(**backend::get("fake"), LaunchOptions{.cwd = dir_.path(), .acp_v2 = true}, ProtocolVersion::V2,
           "s-1");
  // One child serves the whole conversation, so the ids run on from the version 2 handshake: 2 for
  // the session, 3 for the prompt.
  EXPECT_EQ(agent.wait_received(4),
            (std::vector<std::string>{std::string(kInitV2), session_new_line(2, dir_.path()),
                                      prompt_line(3, "s-1"), std::string(kAllow)}));
}

// The agent exits on every initialize, so both attempts fail and launch returns an error. The two
// logged lines prove that version 1 was still tried after the first child died.
TEST_F(AcpLaunchTest, AFailedVersion2HandshakeAlsoFallsBack) {
  FakeAgent agent(dir_.path(), R"({"on": {"initialize": [{"exit": 1}]}})");
  backend::set_custom({backend::CustomBackend{"fake", "Fake", agent.program().string(), {}, agent.env()}});
  auto launched =
      launch(**backend::get("fake"), cfg_, paths_, LaunchOptions{.cwd = dir_.path(), .acp_v2 = true});
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().fmt(), "acp closed");
  const auto lines = agent.wait_received(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kInitV2);
  EXPECT_EQ(lines[1], kInitV1);
}

TEST_F(AcpLaunchTest, LaunchFailures) {
  // The program path does not exist, so the error text is the system's own for ENOENT.
  backend::set_custom({backend::CustomBackend{"gone", "", "/no/such/agent", {}, {}}});
  auto missing = launch(**backend::get("gone"), cfg_, paths_, LaunchOptions{.cwd = dir_.path()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fmt(), "No such file or directory (os error 2)");

  // The remaining two cases use built-in backends that cannot be launched here and must say why in
  // readable words.
  auto adapter = launch(**backend::get("claude"), cfg_, paths_, LaunchOptions{.cwd = dir_.path()});
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().fmt(), "the Claude adapter is missing from this build");

  auto pi = launch(**backend::get("pi"), cfg_, paths_, LaunchOptions{.cwd = dir_.path()});
  ASSERT_FALSE(pi);
  EXPECT_EQ(pi.error().fmt(), "Pi does not speak ACP");
}

// The agent on the official SDK: our framing, params and answers must satisfy a peer we did not
// write. Its packages come from tests/peers (installed by scripts/bootstrap).
TEST_F(AcpLaunchTest, AgentOnTheOfficialSdkCompletesATurn) {
  const std::filesystem::path peers = std::filesystem::path(TALVO_SOURCE_DIR) / "tests" / "peers";
  // Missing packages fail the test with a hint instead of skipping it, so the check cannot
  // silently drop out.
  ASSERT_TRUE(std::filesystem::exists(peers / "node_modules" / "@agentclientprotocol" / "sdk"))
      << "run scripts/bootstrap (npm ci --prefix tests/peers) first";
  const auto log = dir_ / "sdk.log";
  // Both rounds end on version 1, first directly and then through the fallback.
  for (const bool acp_v2 : {false, true}) {
    // Children add to the same log, so entries left from the first round would upset the count in
    // the second.
    std::filesystem::remove(log);
    backend::set_custom({backend::CustomBackend{
        "sdk", "SDK peer", "node", {(peers / "sdk-agent.mjs").string()}, {{"SDK_AGENT_LOG", log.string()}}}});
    converse(**backend::get("sdk"), LaunchOptions{.cwd = dir_.path(), .acp_v2 = acp_v2}, ProtocolVersion::V1,
             "sdk-session-1", "world (allow)");

    std::vector<Json> seen;
    // Read once without waiting, unlike wait_received, so the agent must have written its entries
    // by the time the turn is over. Each line is one JSON value.
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) seen.push_back(Json::parse(line));
    if (acp_v2) {
      // The first child heard the newer handshake, answered version 1 and was replaced.
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen[0]["value"]["protocolVersion"], 2);
      seen.erase(seen.begin());
    }
    // What remains is one entry each for the handshake, the session, the prompt and the permission
    // answer.
    ASSERT_EQ(seen.size(), 4u) << "acp_v2=" << acp_v2;
    EXPECT_EQ(seen[0]["what"], "initialize");
    EXPECT_EQ(seen[0]["value"]["clientInfo"], (Json{{"name", "vesk"}, {"version", "0.1.0"}}));
    EXPECT_EQ(seen[1]["value"], (Json{{"cwd", dir_.path().string()}, {"mcpServers", Json::array()}}));
    EXPECT_EQ(seen[2]["value"]["prompt"], Json::parse(R"([{"type":"text","text":"say hello"}])"));
    // Compared as parsed JSON, so key order does not matter here, unlike in the fake agent's log.
    EXPECT_EQ(seen[3],
              Json::parse(
                  R"({"what":"permission","value":{"outcome":{"outcome":"selected","optionId":"allow"}}})"));
    // Checked in each round, since the next launch overwrites pgid_.
    EXPECT_TRUE(testing::wait_group_gone(pgid_));
  }
}

}  // namespace
}  // namespace talvo::acp
