// The child message loop against a real agent program: the scriptable fake agent, spoken to
// through the ACP client's queues.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/acp/acp_child.h"
#include "agents/holder/holder_rig.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "support/base/temp_dir.h"
#include "support/base/patience.h"

namespace talvo::holder::child_test {

struct Agent {
  explicit Agent(const std::string& scenario) : fake(dir.path(), scenario) {
    auto spawned = acp::spawn(fake.program().string(), {}, fake.env(), dir.path());
    if (!spawned) ADD_FAILURE() << spawned.error().fmt();
    child.emplace(std::move(*spawned));
    rig.emplace(child->outgoing(), std::move(child->inbox()), std::move(child->replies()));
    // As a serving holder does: the child's reader takes the loop's work when no pass runs.
    rig->reader_child = &*child;
  }
  ~Agent() {
    child.reset();  // the child's output ends, so the loop does
    rig.reset();
  }

  testing::TempDir dir;
  testing::FakeAgent fake;
  std::optional<acp::AcpChild> child;
  std::optional<rig::Rig> rig;
};

Json prompt_params() {
  return {{"sessionId", "s1"}, {"prompt", Json::array({{{"type", "text"}, {"text", "go"}}})}};
}

TEST(HolderChild, ANeedRaisedMidTurnIsAnsweredAndTheTurnEnds) {
  Agent agent(R"({"on": {"session/prompt": [
      {"notify": "session/update", "params": {"sessionId": "s1",
        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "hi"}}}},
      {"request": "session/request_permission", "id": 50,
       "params": {"sessionId": "s1", "options": [{"optionId": "ok", "kind": "allow_once"}]}},
      {"result": {"stopReason": "end_turn"}}]}})");
  auto& rig = *agent.rig;
  rig.with_state([](HoldState& s) {
    s.turn = 7;
    s.status = "running";
    s.no_reply = true;
  });
  rig.start();
  rig.session->push(acp::Rpc::req(7, "session/prompt", prompt_params()));
  std::vector<std::string> tags;
  for (int i = 0; i < 3; ++i) {
    const auto line = rig.line();
    ASSERT_TRUE(line) << i;
    tags.push_back((*line)["t"]);
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"update", "status", "need"}));
  // The user's answer, as the client connection passes it on.
  rig.with_state([](HoldState& s) {
    s.needs.clear();
    s.status = "running";
  });
  rig.session->push(acp::Rpc::with_result(50, {{"outcome", {{"outcome", "selected"}, {"optionId", "ok"}}}}));
  EXPECT_EQ(rig.line(), (Json{{"t", "prompt_done"}, {"id", 7}, {"stop_reason", "end_turn"}}));
  EXPECT_EQ(rig.line(), (Json{{"t", "status"}, {"status", "idle"}}));
  const auto received = agent.fake.wait_received(2);
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(Json::parse(received[1])["id"], 50);
}

TEST(HolderChild, APromptAnsweredOnlyOnceItsCancelArrived) {
  Agent agent(R"({"on": {"session/prompt": [
      {"wait_for": "session/cancel"},
      {"reply_to": "session/prompt", "result": {"stopReason": "cancelled"}}]}})");
  auto& rig = *agent.rig;
  rig.with_state([](HoldState& s) {
    s.turn = 8;
    s.status = "running";
  });
  rig.start();
  rig.session->push(acp::Rpc::req(8, "session/prompt", prompt_params()));
  EXPECT_FALSE(rig.line(std::chrono::milliseconds(100)));
  rig.session->push(acp::Rpc::notify("session/cancel", {{"sessionId", "s1"}}));
  EXPECT_EQ(rig.line(), (Json{{"t", "prompt_done"}, {"id", 8}, {"stop_reason", "cancelled"}}));
}

// The loop's work is taken by the child's reader right after it queued it, or by the loop's own
// thread while the reader is busy reading: either way every message is handled once, in the
// order the agent wrote it, and the end of the output still ends the holder.
TEST(HolderChild, AFloodIsHandledOnceAndInOrderWhicheverThreadTakesIt) {
  testing::TempDir dir;
  std::string flood;
  constexpr int kUpdates = 3000;
  for (int i = 0; i < kUpdates; ++i) {
    flood += acp::Rpc::notify("session/update",
                              {{"sessionId", "s1"},
                               {"update",
                                {{"sessionUpdate", "agent_message_chunk"},
                                 {"content", {{"type", "text"}, {"text", "m" + std::to_string(i)}}}}}})
                 .to_line();
    flood += '\n';
  }
  std::ofstream(dir.path() / "flood.jsonl") << flood;
  auto child = acp::spawn("cat", {(dir.path() / "flood.jsonl").string()}, {}, dir.path());
  ASSERT_TRUE(child) << child.error().fmt();
  rig::Rig rig(child->outgoing(), std::move(child->inbox()), std::move(child->replies()));
  rig.reader_child = &*child;
  rig.with_state([](HoldState& s) { s.turn = 1; });
  rig.start();
  for (int i = 0; i < kUpdates; ++i) {
    const auto line = rig.line();
    ASSERT_TRUE(line) << i;
    ASSERT_EQ((*line)["update"]["update"]["content"]["text"], "m" + std::to_string(i));
  }
  EXPECT_TRUE(rig.session->stop->wait_until(sync::deadline_after(talvo::testing::kPatience)));
  EXPECT_FALSE(rig.pending_line());
}

// A fault in the child's stdin writer ends the child from that thread; the loop, which only
// wakes for what its reader leaves and for the end, still ends and stops the holder.
TEST(HolderChild, AFaultThatEndsTheChildFromAnotherThreadStopsTheHolder) {
  testing::TempDir dir;
  acp::detail::fault_next_child(acp::detail::ChildThread::stdin_writer,
                                std::make_exception_ptr(std::runtime_error("injected")));
  auto child = acp::spawn("cat", {}, {}, dir.path());
  ASSERT_TRUE(child) << child.error().fmt();
  rig::Rig rig(child->outgoing(), std::move(child->inbox()), std::move(child->replies()));
  rig.reader_child = &*child;
  rig.start();
  rig.session->push(acp::Rpc::notify("session/cancel", {{"sessionId", "s1"}}));
  EXPECT_TRUE(rig.session->stop->wait_until(sync::deadline_after(talvo::testing::kPatience)));
  EXPECT_TRUE(child->fault());
}

TEST(HolderChild, TheEndOfTheAgentsOutputStopsTheHolder) {
  Agent agent(R"({"startup": [{"exit": 0}]})");
  agent.rig->start();
  EXPECT_TRUE(agent.rig->session->stop->wait_until(sync::deadline_after(talvo::testing::kPatience)));
}

TEST(HolderChild, TheFakeAgentAnswersByProtocolVersion) {
  testing::TempDir dir;
  testing::FakeAgent fake(dir.path(), R"({"on": {"initialize": [
      {"result_for_version": {"2": {"protocolVersion": 2, "capabilities": {}}}}]}})");
  auto child = acp::spawn(fake.program().string(), {}, fake.env(), dir.path());
  ASSERT_TRUE(child) << child.error().fmt();
  const auto v2 = child->request("initialize", {{"protocolVersion", 2}});
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->result, (Json{{"protocolVersion", 2}, {"capabilities", Json::object()}}));
  const auto v1 = child->request("initialize", {{"protocolVersion", 1}});
  ASSERT_TRUE(v1);
  EXPECT_FALSE(v1->result);
  EXPECT_EQ((*v1->error)["message"], "unsupported protocol version");
}

}  // namespace talvo::holder::child_test
