// The turn and queue control requests. On real holders with the fake ACP agent: interrupting a
// turn cancels it and starts the next waiting prompt once the cancelled turn ended, answers reach
// the agent under the id it asked with, a waiting prompt is steered into the running turn, and the
// last prompt goes out again. On a plugged message channel (the test reads the holder lines): the refusals,
// the lines each request sends or holds back, and what a failed send leaves behind.
#include "runtime/agent/agent_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/holder/holder_msg.h"
#include "agents/transcript/transcript_need.h"
#include "runtime/agent/agent_send.h"
#include "runtime/intake.h"
#include "runtime/live_agents.h"
#include "runtime/reactor.h"

namespace talvo::runtime {
namespace {

using protocol::AgentStatus;
using testing::eventually;

// Builds a prompt whose file name and single text block both derive from the text, so a test can
// tell which prompt came back: "second" carries the file "second.txt". The id is left unset;
// whoever queues the prompt assigns it.
queue::QueuedPrompt prompt_of(const std::string& text) {
  queue::QueuedPrompt p;
  p.text = text;
  p.files = {text + ".txt"};
  p.blocks = {Json{{"type", "text"}, {"text", text}}};
  return p;
}

// Two ways of working share this fixture. With plug(), the test plays the holder and reads the raw
// lines; with a booted agent, the fake ACP agent records what it received. The helpers take the
// supervisor lock themselves, so tests keep their own locks inside inner blocks that end before a
// helper or a request runs.
class ControlTest : public testing::LiveAgents {
 protected:
  Result<Reply> send(const Json& params) { return send_agent(*rt_, Params(params)); }

  // Gives the agent a message channel the test reads in place of a holder's read loop.
  sync::Receiver<std::string> plug(const std::string& id) {
    // The channel is unbounded, so a request under test can queue its lines without waiting for
    // the test to read them.
    auto [tx, rx] = sync::Channel<std::string>::unbounded();
    shared_->supervisor.lock()->slot(id).sender = tx;
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
  }

  // Every holder line queued so far, each as "tag" or "tag:id".
  static std::vector<std::string> lines(sync::Receiver<std::string>& rx) {
    std::vector<std::string> out;
    // Draining empties the channel without waiting for more, so a second call sees just the lines
    // sent since the first one.
    while (auto line = rx.try_recv()) {
      const Json j = Json::parse(*line);
      // The id is dumped as JSON: a numeric id gives "prompt:8", while a string id would keep its
      // quotes.
      out.push_back(j["t"].get<std::string>() + (j.contains("id") ? ":" + j["id"].dump() : ""));
    }
    return out;
  }

  // A turn `turn` in flight with `texts` waiting behind it (queue ids from turn + 1); the queue
  // ids of the waiting prompts.
  std::vector<std::uint64_t> running_turn(const std::string& id, std::uint64_t turn,
                                          const std::vector<std::string>& texts) {
    auto sup = shared_->supervisor.lock();
    auto& q = sup->queue_of(id);
    // These fields are set together so that the queue looks as it does in mid-turn. The counter
    // starts at the turn's own id, which keeps later ids above it: turn 4 with three texts gives
    // the ids 5, 6 and 7, and the next id handed out is 8.
    q.in_flight = turn;
    q.busy = true;
    q.counter = turn;
    std::vector<std::uint64_t> ids;
    for (const auto& t : texts) {
      auto p = prompt_of(t);
      p.id = ++q.counter;
      ids.push_back(p.id);
      q.waiting.push_back(std::move(p));
    }
    return ids;
  }

  // Returns a copy, and the lock ends with the statement, so a test can look at the queue at
  // leisure while reactor or request code goes on changing the real one.
  queue::PromptQueue queue_copy(const std::string& id) { return shared_->supervisor.lock()->queue_of(id); }

  std::vector<std::string> waiting_texts(const std::string& id) {
    std::vector<std::string> out;
    // The loop binds to a member of the returned copy, which keeps the whole copy alive until the
    // loop ends. A steered prompt shows as its text with a star, for example "b*".
    for (const auto& p : queue_copy(id).waiting) out.push_back(p.text + (p.steering ? "*" : ""));
    return out;
  }

  // The need blocks of the agent's live transcript: id -> status.
  std::map<std::string, std::string> needs(const std::string& id) {
    std::map<std::string, std::string> out;
    auto blocks = shared_->live_transcripts.with(
        [&](const agent::LiveTranscripts& live) { return agent::blocks_of(live, id); });
    // No transcript yet reads as no needs, so a test can poll this from the moment the agent
    // boots.
    if (!blocks) return out;
    for (const auto& b : *blocks) {
      if (const auto* n = b.as<transcript::Block::Need>()) out[n->id] = n->status;
    }
    return out;
  }

  // The texts of the agent's replies in its live transcript, in order.
  std::vector<std::string> replies(const std::string& id) {
    // One entry stands for one assistant block, so chunks streamed into the same reply come out
    // joined, as in "Hello late words".
    std::vector<std::string> out;
    auto blocks = shared_->live_transcripts.with(
        [&](const agent::LiveTranscripts& live) { return agent::blocks_of(live, id); });
    if (!blocks) return out;
    for (const auto& b : *blocks) {
      if (const auto* a = b.as<transcript::Block::Assistant>()) out.push_back(a->text);
    }
    return out;
  }

  // The JSON lines the fake agents received, parsed.
  std::vector<Json> received() const {
    std::vector<Json> out;
    // Parsing runs with exceptions off: a malformed line becomes a discarded value instead of
    // throwing, which is why the callers test is_object() before they look at keys.
    for (const auto& line : fake_.received()) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }

  // The session/prompt requests and session/cancel notifications received, in order, each as
  // "cancel" or the prompt's text.
  std::vector<std::string> turn_traffic() const {
    std::vector<std::string> out;
    for (const auto& j : received()) {
      // A line that is no object, or has no method, such as a response, yields an empty name here
      // and matches neither branch below.
      const std::string method = j.is_object() ? j.value("method", "") : "";
      if (method == "session/cancel") out.push_back("cancel");
      if (method != "session/prompt") continue;
      std::string text;
      for (const auto& block : j["params"]["prompt"]) {
        if (block.value("type", "") == "text") text += block.value("text", "");
      }
      // The first prompt of a session opens with the workbench note.
      if (const auto note = text.find("</vesk>\n\n"); note != std::string::npos) text.erase(0, note + 9);
      // The erase above removes everything up to the end of the marker: 9 is the 7 characters of
      // the closing tag plus two newlines. Prompts without the marker keep their whole text.
      out.push_back(text);
    }
    return out;
  }

  // The temporary stream closes at the end of the statement, so the file is complete on return.
  // Tests call this before boot_agent, because the scenario also scripts the handshake and the
  // opening of the session.
  void use_scenario(const std::string& scenario) {
    std::ofstream(fake_.scenario(), std::ios::trunc) << scenario;
  }
};

TEST_F(ControlTest, RefusedParams) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping();
  // Rows that use the real agent get past the agent_id check and so reach the later ones. A queue
  // id counts only as an unsigned integer: the text "1", -1 and 1.5 are all reported as missing. A
  // well-formed id that is not waiting gives already_sent, for a known agent and an unknown one
  // alike.
  const testing::Refusal cases[] = {
      {"interrupt", interrupt_agent, Json::object(), error::Kind::error, "missing agent_id"},
      {"interrupt", interrupt_agent, {{"agent_id", 5}}, error::Kind::error, "missing agent_id"},
      {"answer_need", answer_need, {{"request_id", "1"}}, error::Kind::error, "missing agent_id"},
      {"answer_need", answer_need, {{"agent_id", id}}, error::Kind::error, "missing request_id"},
      {"answer_need",
       answer_need,
       {{"agent_id", id}, {"request_id", 7}},
       error::Kind::error,
       "missing request_id"},
      {"unqueue", unqueue, {{"id", 1u}}, error::Kind::error, "missing agent_id"},
      {"unqueue", unqueue, {{"agent_id", id}}, error::Kind::error, "missing id"},
      {"unqueue", unqueue, {{"agent_id", id}, {"id", "1"}}, error::Kind::error, "missing id"},
      {"unqueue", unqueue, {{"agent_id", id}, {"id", -1}}, error::Kind::error, "missing id"},
      {"unqueue", unqueue, {{"agent_id", id}, {"id", 1.5}}, error::Kind::error, "missing id"},
      {"unqueue", unqueue, {{"agent_id", id}, {"id", 1u}}, error::Kind::already_sent, "already sent"},
      {"unqueue", unqueue, {{"agent_id", "nobody"}, {"id", 1u}}, error::Kind::already_sent, "already sent"},
      {"clear_queue", clear_queue, {{"agent_id", Json::array()}}, error::Kind::error, "missing agent_id"},
      {"retry", retry_agent, Json::object(), error::Kind::error, "missing agent_id"},
      {"retry", retry_agent, {{"agent_id", id}}, error::Kind::empty_prompt, "empty prompt"},
      {"steer", steer_agent, {{"id", 1u}}, error::Kind::error, "missing agent_id"},
      {"steer", steer_agent, {{"agent_id", id}}, error::Kind::error, "missing id"},
      {"steer", steer_agent, {{"agent_id", id}, {"id", "2"}}, error::Kind::error, "missing id"},
  };
  testing::expect_refusals(*rt_, cases);
  EXPECT_TRUE(shared_->supervisor.lock()->find("nobody") == nullptr) << "an unknown id leaves no entry";
}

// A text turns into a number only if that number prints back as the same text. "7" does; "007" and
// "+7" would come back as "7", so they stay strings. 9223372036854775808 is one above the largest
// signed 64-bit value and stays a string too. The agent must see the id exactly as it sent it, or
// it cannot match the answer.
TEST(NeedRequestId, OnlyTheCanonicalSpellingOfANumberBecomesOne) {
  const std::pair<std::string, Json> cases[] = {
      {"7", 7},
      {"0", 0},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", "9223372036854775808"},
      {"007", "007"},
      {"+7", "+7"},
      {"-0", "-0"},
      {"-", "-"},
      {"", ""},
      {" 7", " 7"},
      {"7a", "7a"},
      {"tool-3", "tool-3"},
  };
  for (const auto& [text, want] : cases) {
    const Json got = need_request_id(text);
    EXPECT_EQ(got, want) << "'" << text << "'";
    // The JSON library compares numbers by value across signed, unsigned and floating types, so
    // equality alone would let a wrong number type pass.
    EXPECT_EQ(got.type(), want.type()) << "'" << text << "'";
  }
}

// -------------------------------------------------------------------------------------------
// Interrupt

// A prompt is answered with "Hello " and left running; a cancel brings the running prompt's last
// words and then its end.
constexpr const char* kCancelScenario = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "fresh-1"}}],
    "session/prompt": [
      {"notify": "session/update", "params": {"sessionId": "fresh-1", "update": {
        "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Hello "}}}}],
    "session/cancel": [
      {"notify": "session/update", "params": {"sessionId": "fresh-1", "update": {
        "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "late words"}}}},
      {"reply_to": "session/prompt", "result": {"stopReason": "cancelled"}}]}})";

TEST_F(ControlTest, InterruptCancelsTheTurnAndMovesOnToTheNextPromptWhenItEnds) {
  ASSERT_TRUE(rt_);
  use_scenario(kCancelScenario);
  // Without the reactor the holder's turn-end events would not reach the queue, and the prompt
  // after a cancel would never be sent.
  ASSERT_TRUE(start_event_reactor(shared_));
  const auto id = boot_agent();
  for (const char* text : {"slow work", "then this", "and finally"}) {
    auto r = send({{"agent_id", id}, {"text", text}});
    ASSERT_TRUE(r) << r.error().fmt();
  }
  // The first prompt must have arrived before the interrupt, so that the cancel meets a turn the
  // agent knows. The other two texts wait in the queue meanwhile.
  ASSERT_TRUE(eventually([&] { return turn_traffic().size() == 1; }, kWait));

  auto first = interrupt_agent(*rt_, Params(Json{{"agent_id", id}}));
  ASSERT_TRUE(first) << first.error().fmt();
  // The answer is "running" although the turn was just cancelled, because two prompts are still
  // waiting and the next of them will follow.
  EXPECT_EQ(first->body["status"], "running");
  EXPECT_TRUE(first->snapshot.has_value());
  // The next prompt goes out once the cancelled turn reported its end.
  ASSERT_TRUE(eventually([&] { return turn_traffic().size() == 3; }, kWait));
  // Three entries make up the first round: the prompt, its cancel and the prompt that followed.
  // Each later interrupt adds a cancel, plus one more prompt while any is waiting, which gives the
  // counts 5 and 6 below.
  EXPECT_EQ(turn_traffic(), (std::vector<std::string>{"slow work", "cancel", "then this"}));
  EXPECT_EQ(waiting_texts(id), std::vector<std::string>{"and finally"});
  EXPECT_EQ(record(id).status, AgentStatus::running);

  // The cancelled turn's last words stay in its own reply; the next reply starts afresh.
  ASSERT_TRUE(eventually([&] { return replies(id).size() == 2; }, kWait));
  EXPECT_EQ(replies(id), (std::vector<std::string>{"Hello late words", "Hello "}));

  // The last waiting prompt follows the next interrupt; the one after that only cancels.
  ASSERT_TRUE(interrupt_agent(*rt_, Params(Json{{"agent_id", id}})));
  ASSERT_TRUE(eventually([&] { return turn_traffic().size() == 5; }, kWait));
  {
    // Unread marks are planted by hand so that the last interrupt has something to clear. The
    // block releases the registry before the request needs it.
    auto reg = shared_->registry.lock();
    auto* rec = reg->agent_mut(id).value();
    rec->unread_done = true;
    rec->unread_count = 4;
  }
  auto last = interrupt_agent(*rt_, Params(Json{{"agent_id", id}}));
  ASSERT_TRUE(last) << last.error().fmt();
  // Nothing waits any more, so this time the agent is reported idle at once, before its cancelled
  // turn has ended.
  EXPECT_EQ(last->body["status"], "idle");
  ASSERT_TRUE(eventually([&] { return turn_traffic().size() == 6; }, kWait));
  EXPECT_EQ(turn_traffic(), (std::vector<std::string>{"slow work", "cancel", "then this", "cancel",
                                                      "and finally", "cancel"}));
  // The cancelled turn's late end marks nothing unread and posts nothing.
  ASSERT_TRUE(eventually([&] { return !queue_copy(id).busy; }, kWait));
  // The record is read after the queue stopped being busy, that is, after the late end was
  // handled. Read earlier, the checks below could pass simply because the event had not arrived
  // yet.
  const auto rec = record(id);
  EXPECT_EQ(rec.status, AgentStatus::idle);
  EXPECT_FALSE(rec.unread_done);
  EXPECT_EQ(rec.unread_count, 0u);
  EXPECT_EQ(count_events("notify.posted"), 0u);
}

TEST_F(ControlTest, InterruptSkipsSteeredPromptsAndSendsNothingToAnIdleAgent) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping();
  auto rx = plug(id);
  // The waiting prompts get the ids 5, 6 and 7, and the first of them is then marked as steered.
  running_turn(id, 4, {"steered", "next", "later"});
  shared_->supervisor.lock()->queue_of(id).waiting[0].steering = true;

  auto busy = interrupt_agent(*rt_, Params(Json{{"agent_id", id}}));
  ASSERT_TRUE(busy) << busy.error().fmt();
  EXPECT_EQ(busy->body["status"], "running");
  // The next prompt waits for the cancelled turn's end, then runs under a turn id of its own.
  EXPECT_EQ(lines(rx), std::vector<std::string>{"cancel"});
  EXPECT_EQ(queue_copy(id).in_flight, std::optional<std::uint64_t>(4));
  // No reactor runs in this test, so the turn's end is fed in by hand. Its turn number matches the
  // one in flight.
  ingest(shared_, protocol::Frame::event("agent.turn_done", Json{{"agent_id", id}, {"turn", 4}}));
  // "next" waited under id 6 but goes out as 8, the next value of the counter. The steered prompt
  // ahead of it is passed over and stays in the queue.
  EXPECT_EQ(lines(rx), std::vector<std::string>{"prompt:8"});
  EXPECT_EQ(queue_copy(id).in_flight, std::optional<std::uint64_t>(8));
  EXPECT_EQ(waiting_texts(id), (std::vector<std::string>{"steered*", "later"}));

  // An idle agent with nothing waiting: no line at all, but the record is settled and saved.
  const auto idle = add_sleeping();
  auto idle_rx = plug(idle);
  {
    auto reg = shared_->registry.lock();
    auto* rec = reg->agent_mut(idle).value();
    // The record starts out as needs with unread marks, so the idle and cleared values checked
    // below can only come from the interrupt.
    rec->status = AgentStatus::needs;
    rec->unread_done = true;
    rec->unread_count = 2;
  }
  auto r = interrupt_agent(*rt_, Params(Json{{"agent_id", idle}}));
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->body["status"], "idle");
  EXPECT_TRUE(lines(idle_rx).empty());
  // The registry is loaded from disk again, because the record in memory would not show whether
  // the request saved it.
  auto saved = registry::Registry::load(shared_->paths.registry());
  ASSERT_TRUE(saved) << saved.error().fmt();
  const auto* on_disk = saved->agent(idle).value();
  EXPECT_EQ(on_disk->status, AgentStatus::idle);
  EXPECT_FALSE(on_disk->unread_done);
  EXPECT_EQ(on_disk->unread_count, 0u);
  EXPECT_NE(on_disk->last_activity, 0u);
}

TEST_F(ControlTest, InterruptOfAStartingAgentDropsItsPromptsWithoutAHolder) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping();
  {
    auto sup = shared_->supervisor.lock();
    // A starting agent has prompts queued but no turn in flight, so an interrupt has nothing to
    // cancel and just empties the queue.
    sup->mark_starting(id);
    auto& q = sup->queue_of(id);
    for (const char* text : {"a", "b", "c"}) {
      auto p = prompt_of(text);
      p.id = ++q.counter;
      // Ids run from 1, so the second text, "b", is the steered one and the only one that survives
      // the interrupt.
      p.steering = q.counter == 2;
      q.waiting.push_back(std::move(p));
    }
  }
  shared_->registry.lock()->agent_mut(id).value()->status = AgentStatus::running;
  // No message channel: a line sent here would fail the request with unknown_agent.
  auto r = interrupt_agent(*rt_, Params(Json{{"agent_id", id}}));
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->body["status"], "idle");
  EXPECT_EQ(waiting_texts(id), std::vector<std::string>{"b*"});
  EXPECT_EQ(record(id).status, AgentStatus::idle);
  // The interrupt drops the prompts but leaves the start itself going.
  EXPECT_TRUE(shared_->supervisor.lock()->is_starting(id));
}

// The interrupt went to the agent whatever the disk does: its record is kept in memory for the
// tick to save, and the answer says what was done.
TEST_F(ControlTest, AnInterruptWhoseSaveFailsKeepsItsRecordForTheTick) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping();
  std::filesystem::remove(shared_->paths.registry());
  // The registry path becomes a directory with something in it, so a save can neither write to
  // that path nor replace it with a file.
  std::filesystem::create_directories(shared_->paths.registry() / "blocker");
  auto r = interrupt_agent(*rt_, Params(Json{{"agent_id", id}}));
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(record(id).status, AgentStatus::idle);
  EXPECT_TRUE(shared_->registry_unsaved.pending());
}

// -------------------------------------------------------------------------------------------
// Holder lines that cannot go out

TEST_F(ControlTest, FailedHolderLinesLeaveNeedsQueuesAndMarksAsTheyWere) {
  ASSERT_TRUE(rt_);
  // Each row breaks the way to the holder at a different point: with no sender in the slot the
  // agent is unknown, and with a sender whose receiver is closed the send itself fails.
  struct Case {
    const char* name;
    bool channel;  // a channel at all (else unknown_agent)
    error::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"no channel", false, error::Kind::unknown_agent, "unknown agent"},
      {"closed channel", true, error::Kind::holder, "holder: disconnected"},
  };
  for (const auto& c : cases) {
    const auto id = add_sleeping();
    std::optional<sync::Receiver<std::string>> rx;
    if (c.channel) {
      rx = plug(id);
      // The slot keeps its sender while the receiving end is closed, as when a holder has gone
      // away but its slot is still there.
      rx->close();
    }
    // An open question with the id "5" is put into the live transcript, so that the failed answer
    // has something it could wrongly mark as answered.
    shared_->live_transcripts.with([&](agent::LiveTranscripts& live) {
      transcript::apply_need(*agent::blocks_for_write(live, id, true), "5", "session/request_permission",
                             Json{{"toolCall", {{"toolCallId", "t1"}}}});
    });
    const auto ids = running_turn(id, 1, {"waiting"});
    // The slot has to claim steering. Otherwise steer_agent would answer ok false before trying to
    // send, and the failed send would not be tested.
    shared_->supervisor.lock()->slot(id).steering = true;

    // An ASSERT inside a lambda leaves only the lambda, so a failure here ends this one check and
    // the remaining requests still run. It also keeps error() from being called on a result that
    // succeeded.
    const auto check = [&](const char* method, const Result<Reply>& r) {
      ASSERT_FALSE(r) << c.name << " " << method;
      EXPECT_EQ(r.error().kind(), c.kind) << c.name << " " << method;
      EXPECT_EQ(r.error().fmt(), c.message) << c.name << " " << method;
    };
    check("answer_need", answer_need(*rt_, Params(Json{{"agent_id", id}, {"request_id", "5"}})));
    EXPECT_EQ(needs(id), (std::map<std::string, std::string>{{"5", "pending"}}))
        << c.name << ": an answer that never left leaves the question open";

    check("steer", steer_agent(*rt_, Params(Json{{"agent_id", id}, {"id", ids[0]}})));
    check("interrupt", interrupt_agent(*rt_, Params(Json{{"agent_id", id}})));
    const auto q = queue_copy(id);
    // The failed interrupt must leave turn 1 in flight: the agent was never told to stop, so its
    // turn end is still to come.
    EXPECT_EQ(q.in_flight, std::optional<std::uint64_t>(1)) << c.name;
    ASSERT_EQ(q.waiting.size(), 1u) << c.name;
    EXPECT_FALSE(q.waiting[0].steering) << c.name << ": the steering mark is cleared again";
  }
}

// -------------------------------------------------------------------------------------------
// Answers

constexpr const char* kAskingScenario = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "fresh-1"}}],
    "session/prompt": [
      {"request": "session/request_permission", "id": "007",
       "params": {"sessionId": "fresh-1", "toolCall": {"toolCallId": "call-1", "title": "Run tests"},
                  "options": [{"optionId": "allow", "name": "Allow", "kind": "allow_once"}]}},
      {"request": "session/request_permission", "id": 12,
       "params": {"sessionId": "fresh-1", "toolCall": {"toolCallId": "call-2", "title": "Push"},
                  "options": [{"optionId": "allow", "name": "Allow", "kind": "allow_once"}]}}]}})";

TEST_F(ControlTest, AnswersReachTheAgentUnderTheIdItAskedWith) {
  ASSERT_TRUE(rt_);
  use_scenario(kAskingScenario);
  const auto id = boot_agent();
  ASSERT_TRUE(send({{"agent_id", id}, {"text", "go"}}));
  ASSERT_TRUE(eventually([&] { return needs(id).contains("007"); }, kWait));
  // The status is set by hand, since this test starts no reactor to derive it from events. The
  // return to running below is then a visible effect of the answer.
  shared_->registry.lock()->agent_mut(id).value()->status = AgentStatus::needs;

  const Json allow{{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}};
  auto r = answer_need(*rt_, Params(Json{{"agent_id", id}, {"request_id", "007"}, {"result", allow}}));
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->body["ok"], true);
  EXPECT_TRUE(r->snapshot.has_value());
  EXPECT_EQ(needs(id).at("007"), "answered");
  EXPECT_EQ(record(id).status, AgentStatus::running);

  // The agent asks again only once its first request has its answer.
  ASSERT_TRUE(eventually([&] { return needs(id).contains("12"); }, kWait));
  // This answer gives no result, and the agent receives an empty object in its place. The request
  // id is text here, though the agent asked with the number 12.
  ASSERT_TRUE(answer_need(*rt_, Params(Json{{"agent_id", id}, {"request_id", "12"}})));

  std::vector<Json> replies;
  ASSERT_TRUE(eventually(
      [&] {
        // received() returns the whole history on every poll, so the list is rebuilt each time;
        // otherwise the same reply would be counted twice.
        replies.clear();
        for (const auto& j : received()) {
          // A JSON-RPC response is told apart by having a result and no method, which leaves out
          // the agent's incoming requests and notifications.
          if (j.is_object() && !j.contains("method") && j.contains("result")) replies.push_back(j);
        }
        return replies.size() >= 2;
      },
      kWait));
  ASSERT_EQ(replies.size(), 2u);
  // The id goes back in its original type: "007" stays a string, while 12 further down is a number
  // again.
  EXPECT_EQ(replies[0]["id"], Json("007"));
  EXPECT_EQ(replies[0]["result"], allow);
  EXPECT_EQ(replies[1]["id"], Json(12));
  EXPECT_EQ(replies[1]["result"], Json::object());
}

// -------------------------------------------------------------------------------------------
// Taking prompts back

TEST_F(ControlTest, UnqueueGivesThePromptBackOnce) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping();
  // The ids are 2, 3 and 4 in the order of the texts, so ids[1] names "second", the middle prompt.
  const auto ids = running_turn(id, 1, {"first", "second", "steered"});
  {
    auto sup = shared_->supervisor.lock();
    auto& q = sup->queue_of(id);
    // Images and attachments are added to the prompt that will be taken back, to show that it
    // returns whole and not just as text.
    q.waiting[1].images = {Json{{"mime", "image/png"}, {"name", "a.png"}, {"data", "AAAA"}}};
    q.waiting[1].attachments = {
        transcript::UserAttachment{.kind = "file", .path = "/tmp/notes.md", .name = "notes.md"}};
    q.waiting[2].steering = true;
  }
  auto r = unqueue(*rt_, Params(Json{{"agent_id", id}, {"id", ids[1]}}));
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_TRUE(r->snapshot.has_value());
  const Json& p = r->body["prompt"];
  EXPECT_EQ(p["text"], "second");
  EXPECT_EQ(p["files"], Json::array({"second.txt"}));
  EXPECT_EQ(p["images"][0]["name"], "a.png");
  EXPECT_EQ(p["attachments"], transcript::to_json(std::vector<transcript::UserAttachment>{
                                  {.kind = "file", .path = "/tmp/notes.md", .name = "notes.md"}}));
  EXPECT_EQ(waiting_texts(id), (std::vector<std::string>{"first", "steered*"}));

  // Three reasons for a prompt being out of reach get the same refusal: it was already taken back,
  // it was steered into the turn, or its id was never given out.
  for (const auto gone : {ids[1], ids[2], std::uint64_t{99}}) {
    auto again = unqueue(*rt_, Params(Json{{"agent_id", id}, {"id", gone}}));
    ASSERT_FALSE(again) << gone;
    EXPECT_EQ(again.error().kind(), error::Kind::already_sent) << gone;
  }
  EXPECT_EQ(waiting_texts(id), (std::vector<std::string>{"first", "steered*"}));
}

TEST_F(ControlTest, ClearQueueKeepsSteeredPrompts) {
  ASSERT_TRUE(rt_);
  const auto running = add_sleeping();
  running_turn(running, 1, {"a", "steered", "b"});
  shared_->supervisor.lock()->queue_of(running).waiting[1].steering = true;
  auto r = clear_queue(*rt_, Params(Json{{"agent_id", running}}));
  ASSERT_TRUE(r) << r.error().fmt();
  // The steered prompt still counts towards the queue length. It belongs to the running turn now,
  // so clearing must not take it away.
  EXPECT_EQ(r->body["queue_len"], 1);
  EXPECT_EQ(r->body["running"], true);
  EXPECT_TRUE(r->snapshot.has_value());
  EXPECT_EQ(waiting_texts(running), std::vector<std::string>{"steered*"});

  // An agent with no turn and no waiting prompts is no error; the request succeeds and reports an
  // empty queue.
  const auto bare = add_sleeping();
  auto none = clear_queue(*rt_, Params(Json{{"agent_id", bare}}));
  ASSERT_TRUE(none) << none.error().fmt();
  EXPECT_EQ(none->body["queue_len"], 0);
  EXPECT_EQ(none->body["running"], false);
}

TEST_F(ControlTest, EmptyingTheQueueOfAStartingAgentMakesItIdle) {
  ASSERT_TRUE(rt_);
  struct Case {
    const char* name;
    // The second argument is the id of the first queued prompt, which unqueue needs and
    // clear_queue ignores.
    std::function<Result<Reply>(const std::string& id, std::uint64_t first)> request;
    std::size_t left;
    AgentStatus status;
  };
  const Case cases[] = {
      {"clear_queue",
       [&](const std::string& id, std::uint64_t) {
         return clear_queue(*rt_, Params(Json{{"agent_id", id}}));
       },
       0, AgentStatus::idle},
      {"unqueue of one of two",
       [&](const std::string& id, std::uint64_t first) {
         return unqueue(*rt_, Params(Json{{"agent_id", id}, {"id", first}}));
       },
       1, AgentStatus::running},
  };
  for (const auto& c : cases) {
    const auto id = add_sleeping();
    std::uint64_t first = 0;
    {
      auto sup = shared_->supervisor.lock();
      sup->mark_starting(id);
      auto& q = sup->queue_of(id);
      for (const char* text : {"a", "b"}) {
        auto p = prompt_of(text);
        p.id = ++q.counter;
        // Zero can stand for "not set yet" because the counter is raised before use and the first
        // id is therefore 1.
        if (first == 0) first = p.id;
        q.waiting.push_back(std::move(p));
      }
    }
    shared_->registry.lock()->agent_mut(id).value()->status = AgentStatus::running;
    auto r = c.request(id, first);
    ASSERT_TRUE(r) << c.name << ": " << r.error().fmt();
    // The two requests answer with different bodies, so this field is checked only where it is
    // present. It is false because a starting agent has no turn in flight, even though its record
    // says running.
    if (r->body.contains("running")) {
      EXPECT_EQ(r->body["running"], false) << c.name;
    }
    EXPECT_EQ(queue_copy(id).waiting.size(), c.left) << c.name;
    // The status follows what is left: with one prompt still waiting the agent stays running, and
    // with none it becomes idle.
    EXPECT_EQ(record(id).status, c.status) << c.name;
  }
  // Taking the last one empties it too.
  const auto id = add_sleeping();
  {
    auto sup = shared_->supervisor.lock();
    sup->mark_starting(id);
    auto p = prompt_of("only");
    p.id = 1;
    sup->queue_of(id).waiting.push_back(std::move(p));
  }
  shared_->registry.lock()->agent_mut(id).value()->status = AgentStatus::running;
  auto last = unqueue(*rt_, Params(Json{{"agent_id", id}, {"id", 1u}}));
  ASSERT_TRUE(last) << last.error().fmt();
  EXPECT_EQ(record(id).status, AgentStatus::idle);
}

// -------------------------------------------------------------------------------------------
// Steer

TEST_F(ControlTest, SteerRefusesWhatTheRunningTurnCannotTake) {
  ASSERT_TRUE(rt_);
  // The defaults describe an agent that can be steered. Each row changes a single condition, so a
  // refusal can be put down to that condition alone.
  struct Case {
    const char* name;
    bool steering = true;
    bool starting = false;
    bool queue = true;
    bool busy = true;
    bool marked = false;
    std::uint64_t offset = 0;  // added to the waiting prompt's id
  };
  const Case cases[] = {
      {.name = "holder without steering", .steering = false},
      {.name = "starting", .starting = true},
      {.name = "no queue", .queue = false},
      {.name = "no turn running", .busy = false},
      {.name = "no such prompt", .offset = 5},
      {.name = "already steered", .marked = true},
  };
  for (const auto& c : cases) {
    const auto id = add_sleeping();
    auto rx = plug(id);
    std::uint64_t n = 1;
    // Without a queue, n stays 1: the request is still well formed, so the refusal comes from the
    // missing prompt and not from the parameters.
    if (c.queue) n = running_turn(id, 1, {"please also"})[0];
    {
      auto sup = shared_->supervisor.lock();
      sup->slot(id).steering = c.steering;
      if (c.starting) sup->slot(id).starting = true;
      if (c.queue) {
        sup->queue_of(id).busy = c.busy;
        sup->queue_of(id).waiting[0].steering = c.marked;
      }
    }
    // The waiting prompt has id 2, so the offset of 5 asks for 7, which nobody queued.
    auto r = steer_agent(*rt_, Params(Json{{"agent_id", id}, {"id", n + c.offset}}));
    // Being unable to steer is an ordinary answer with ok false, not an error, unlike the failed
    // sends tested further up.
    ASSERT_TRUE(r) << c.name << ": " << r.error().fmt();
    EXPECT_EQ(r->body, (Json{{"ok", false}})) << c.name;
    EXPECT_TRUE(lines(rx).empty()) << c.name;
    if (c.queue) {
      // A refusal leaves the mark as it found it: the prompt that was already steered keeps its
      // star and the others gain none.
      EXPECT_EQ(waiting_texts(id), std::vector<std::string>{c.marked ? "please also*" : "please also"})
          << c.name;
    }
  }

  // Steerable: the line carries the prompt's id and content, and the prompt stays, marked.
  const auto id = add_sleeping();
  auto rx = plug(id);
  const auto n = running_turn(id, 1, {"please also"})[0];
  shared_->supervisor.lock()->slot(id).steering = true;
  auto r = steer_agent(*rt_, Params(Json{{"agent_id", id}, {"id", n}}));
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->body, (Json{{"ok", true}}));
  // One non-blocking read is enough, because the line must already be in the channel when the
  // request returns.
  auto line = rx.try_recv();
  ASSERT_TRUE(line);
  auto msg = holder::decode(*line);
  ASSERT_TRUE(msg) << msg.error().fmt();
  // get_if gives null when the line decoded to another kind of message, and the failure then
  // prints the raw line.
  const auto* steer = std::get_if<holder::msg::Steer>(&*msg);
  ASSERT_NE(steer, nullptr) << *line;
  EXPECT_EQ(steer->id, n);
  EXPECT_EQ(steer->blocks, prompt_of("please also").blocks);
  EXPECT_EQ(waiting_texts(id), std::vector<std::string>{"please also*"});
}

// A holder that speaks steering: the steered prompt reaches the agent as a further prompt request
// while the first turn still runs.
constexpr const char* kSteeringScenario = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 2, "capabilities": {"session": {}}}}],
    "session/new": [{"result": {"sessionId": "fresh-2"}}],
    "session/prompt": []}})";

TEST_F(ControlTest, SteeredPromptReachesTheRunningTurn) {
  ASSERT_TRUE(rt_);
  use_scenario(kSteeringScenario);
  // Set before the boot, because the protocol version is settled in the handshake there, and
  // steering is checked as soon as the boot returns.
  shared_->settings.lock()->acp_v2 = true;
  const auto id = boot_agent();
  ASSERT_TRUE(shared_->supervisor.lock()->can_steer(id)) << "the holder announced steering";
  // The scenario gives no response to a prompt, so this turn stays open and the text sent after it
  // has to wait.
  ASSERT_TRUE(send({{"agent_id", id}, {"text", "long task"}}));
  ASSERT_TRUE(send({{"agent_id", id}, {"text", "mind the tests too"}}));
  ASSERT_TRUE(eventually([&] { return turn_traffic().size() == 1; }, kWait));
  // at() throws on an empty queue, so a prompt that failed to wait would show up as a test failure
  // and not as undefined behaviour.
  const auto n = queue_copy(id).waiting.at(0).id;

  auto r = steer_agent(*rt_, Params(Json{{"agent_id", id}, {"id", n}}));
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->body, (Json{{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return turn_traffic().size() == 2; }, kWait));
  // A substring search is used so that the check does not depend on any text that may surround the
  // steered prompt.
  EXPECT_NE(turn_traffic()[1].find("mind the tests too"), std::string::npos) << turn_traffic()[1];
  EXPECT_EQ(waiting_texts(id), std::vector<std::string>{"mind the tests too*"})
      << "the prompt waits, marked, for the holder's report";
}

// -------------------------------------------------------------------------------------------
// Retry

TEST_F(ControlTest, RetrySendsTheLastPromptAgainWithWholeFiles) {
  ASSERT_TRUE(rt_);
  {
    std::ofstream(wt_ / "a.txt") << "one\ntwo\nthree\n";
    // A name whose tail reads like a line number.
    std::ofstream(wt_ / "log:2") << "whole log\n";
  }
  const auto id = boot_agent("worker");
  const auto boss = boot_agent("boss");
  // The two file forms differ in how the name is read: the string "a.txt:L2-L3" is split into a
  // path and a range, while the object's path is taken literally, so "log:2" is the whole name.
  auto first = send({{"agent_id", id},
                     {"text", "look at these"},
                     {"files", Json::array({"a.txt:L2-L3", Json{{"path", "log:2"}}})},
                     {"from_agent", boss},
                     {"notify", true}});
  ASSERT_TRUE(first) << first.error().fmt();
  ASSERT_TRUE(eventually([&] { return turn_traffic().size() == 1; }, kWait));
  // The turn ends without the event intake: the queue is released by hand.
  shared_->supervisor.lock()->settle_turn(id);
  // The first send asked for a notification, so its waiter is removed here. One found at the end
  // could then only come from the retry.
  shared_->registry.lock()->agent_mut(id).value()->notify.clear();

  auto r = retry_agent(*rt_, Params(Json{{"agent_id", id}}));
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->body["status"], "running");
  // With the queue released above, the repeat starts at once; a turn still in flight would have
  // made it wait.
  EXPECT_EQ(r->body["queued"], false);
  ASSERT_TRUE(eventually([&] { return turn_traffic().size() == 2; }, kWait));

  std::vector<Json> prompts;
  // The raw requests are needed here, since turn_traffic() keeps the text blocks and drops the
  // file links.
  for (const auto& j : received()) {
    if (j.is_object() && j.value("method", "") == "session/prompt") prompts.push_back(j["params"]["prompt"]);
  }
  ASSERT_EQ(prompts.size(), 2u);
  // File name -> the range a link names ("" for the whole file).
  const auto links = [](const Json& prompt) {
    std::map<std::string, std::string> out;
    for (const auto& block : prompt) {
      if (block.value("type", "") == "resource_link") out[block["name"]] = block.value("description", "");
    }
    return out;
  };
  EXPECT_EQ(links(prompts[0]), (std::map<std::string, std::string>{{"a.txt", "lines 2-3"}, {"log:2", ""}}));
  EXPECT_EQ(links(prompts[1]), (std::map<std::string, std::string>{{"a.txt", ""}, {"log:2", ""}}));
  const auto text = turn_traffic()[1];
  // The sender's heading has to be on the repeat as well. The search stops before a closing
  // bracket because the heading may go on after the name.
  EXPECT_NE(text.find("[from boss"), std::string::npos) << text;
  EXPECT_NE(text.find("look at these"), std::string::npos) << text;
  EXPECT_TRUE(record(id).notify.empty()) << "the repeat registers no waiter";
  EXPECT_EQ(messages().size(), 1u) << "the repeat is not recorded as a new message";
}

}  // namespace
}  // namespace talvo::runtime
