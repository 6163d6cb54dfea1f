// The agent event intake: hand-made "agent.*" frames on a test runtime for each kind of event, and
// one whole round on a real holder whose backend child is the scriptable fake agent, driven by the
// event reactor.
#include "runtime/intake.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agents/backends/backend.h"
#include "agents/holder/holder.h"
#include "agents/supervisor/boot.h"
#include "agents/supervisor/prompt_entry.h"
#include "core/config/commands_cache.h"
#include "core/config/config_cache.h"
#include "core/councils/council_engine.h"
#include "core/state/agent_tables.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "runtime/reactor.h"
#include "support/agents.h"
#include "support/base/processes.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

using protocol::AgentStatus;
using testing::eventually;

// The limit for waits on other threads and child processes. Checks that follow a direct send need
// no wait, because the intake has done its work by the time send returns.
constexpr auto kIntakeWait = talvo::testing::kPatience;

using IntakeEvents = std::vector<std::pair<std::string, Json>>;

// Compares the method name only and ignores the params. count_if returns a signed difference, so
// the cast lets callers compare with unsigned counts.
std::size_t count_of(const IntakeEvents& ev, std::string_view method) {
  return static_cast<std::size_t>(
      std::ranges::count_if(ev, [&](const auto& e) { return e.first == method; }));
}

// The text goes in twice, as plain text and as the one text block of the prompt. The id is left
// unset here; running_turn hands it out when it queues the prompt.
queue::QueuedPrompt queued_prompt(std::string text, bool steering = false) {
  queue::QueuedPrompt p;
  p.text = text;
  p.blocks = {Json{{"type", "text"}, {"text", text}}};
  p.steering = steering;
  return p;
}

// Tests write agent records and queues directly into the shared state, pass one frame to the
// intake with send, and read the outcome back through record, queue_of and events. Each of these
// helpers takes the lock it needs and gives it back before returning, and the readers return
// copies, so a test can look at the state without holding anything while the intake runs.
class IntakeTest : public ::testing::Test {
 protected:
  IntakeTest() {
    std::filesystem::create_directories(wt_);
    rt_ = testing::make_test_runtime(dir_.path());
    shared_ = rt_->shared_ptr();
    {
      auto reg = shared_->registry.lock();
      reg->projects.push_back(testing::one_tree_project(wt_));
    }
    // Subscribed before a test body starts, so no event caused by a test can be missed.
    events_.emplace(shared_->events.subscribe());
  }

  // Members are destroyed after this body, so the intake and reactor threads have to be gone by
  // its end; a thread still running would work on state that is being torn down. The counts must
  // reach zero, which also keeps threads of one test out of the next one's count.
  ~IntakeTest() override {
    rt_->stop();
    EXPECT_TRUE(eventually([] { return intake_threads() == 0 && reactor_threads() == 0; }, kIntakeWait));
  }

  // Only the registry record is made. The supervisor gets no slot and no queue for the agent until
  // a test asks for one, and the "no queue yet" case depends on that. Ids are not checked for
  // duplicates, so callers pick distinct ones.
  std::string add_agent(std::string id, AgentStatus status = AgentStatus::idle,
                        std::vector<std::string> notify = {}, std::optional<std::string> spawned_by = {}) {
    registry::AgentRec rec;
    rec.id = id;
    rec.worktree_id = "w1";
    // No backend has this id, so a restart of such an agent fails to boot. The tests of failed
    // restarts rely on it, and the cache tests use it as their key.
    rec.backend = "nosuchbackend";
    rec.status = status;
    rec.notify = std::move(notify);
    rec.spawned_by = std::move(spawned_by);
    shared_->registry.lock()->agents.push_back(rec);
    return id;
  }

  // A queue with turn `turn` in flight and `waiting` behind it.
  void running_turn(const std::string& id, std::uint64_t turn,
                    std::vector<queue::QueuedPrompt> waiting = {}) {
    auto sup = shared_->supervisor.lock();
    auto& q = sup->queue_of(id);
    q.in_flight = turn;
    q.busy = true;
    // The counter never moves back, so the waiting prompts get ids above the running turn: turn 1
    // with two prompts behind it gives them ids 2 and 3. Tests that name a prompt by id 2 count on
    // this.
    q.counter = std::max(q.counter, turn);
    for (auto& p : waiting) {
      p.id = ++q.counter;
      q.waiting.push_back(std::move(p));
    }
  }

  // Calls the intake on the test's own thread without the reactor, so the outcome can be checked
  // on the next line. Only work that the intake moves to another thread, such as a restart, has to
  // be waited for.
  void send(const std::string& method, Json params) {
    ingest(shared_, protocol::Frame::event(method, std::move(params)));
  }

  // Returns a copy, so the registry lock is free again when the caller looks at it. An unknown id
  // fails the test but still yields an empty record, which lets the remaining checks run instead
  // of dereferencing nothing.
  registry::AgentRec record(const std::string& id) {
    auto reg = shared_->registry.lock();
    auto rec = reg->agent(id);
    EXPECT_TRUE(rec);
    return rec ? **rec : registry::AgentRec{};
  }

  // Looks the slot up with find, so reading creates nothing. An agent without a slot or queue
  // reads as a default queue, neither busy nor holding prompts; a test that must tell the two
  // apart has to ask the supervisor itself.
  queue::PromptQueue queue_of(const std::string& id) {
    auto sup = shared_->supervisor.lock();
    const auto* slot = sup->find(id);
    return slot != nullptr && slot->queue ? *slot->queue : queue::PromptQueue{};
  }

  // Drains what has arrived so far without waiting, so each event is returned once and a second
  // call sees only newer ones. Tests call it just before the step they examine to throw away
  // events of the setup. Results that are not frames, and frames that are not events, are skipped.
  IntakeEvents events() {
    IntakeEvents out;
    while (auto got = events_->try_recv()) {
      if (const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got)) {
        if (const auto* e = (*frame)->as_event()) out.emplace_back(e->method, e->params);
      }
    }
    return out;
  }

  // A message channel to the agent's holder that has already closed, as a dead holder leaves it.
  void dead_holder(const std::string& id) {
    auto channel = sync::Channel<std::string>::unbounded();
    // Only the receiving end is closed. The slot still has a sender, but the channel behind it is
    // shut, and that is what separates a dead holder from one whose channel is open, where a
    // report of its end is ignored.
    channel.receiver.close();
    shared_->supervisor.lock()->slot(id).sender = channel.sender;
  }

  // Declared first because wt_ is built from it. Members are destroyed in reverse order, so the
  // directory also outlives the runtime that works in it.
  testing::TempDir dir_;
  std::filesystem::path wt_ = dir_.path() / "wt";
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<state::RuntimeState> shared_;
  std::optional<sync::Subscriber<protocol::Frame>> events_;
};

// -------------------------------------------------------------------------------------------
// Turn ends

TEST_F(IntakeTest, TurnEndWithNothingLeftMarksUnreadTellsWaitersAndNotifies) {
  // The last three fields are the expected outcome. Focus suppresses both the unread mark and the
  // notification, while a parent agent or the switched-off setting suppresses the notification
  // alone and leaves the agent unread.
  struct Case {
    const char* name;
    bool has_queue;
    bool focused;
    bool child;
    bool done_switch;
    bool unread_done;
    std::uint32_t unread_count;
    std::size_t posted;
  };
  const Case cases[] = {
      {"no queue yet", false, false, false, true, true, 1, 1},
      {"running turn", true, false, false, true, true, 1, 1},
      {"focused agent", true, true, false, true, false, 0, 0},
      {"spawned child", true, false, true, true, true, 1, 0},
      {"done switch off", true, false, false, false, true, 1, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    std::optional<std::string> parent;
    if (c.child) parent = add_agent("parent" + std::to_string(n));
    const std::string id = add_agent("a" + std::to_string(n), AgentStatus::running, {"waiter"}, parent);
    if (c.has_queue) running_turn(id, 3);
    // Both settings are shared by all rounds, so each round writes them again, also when its case
    // does not use them; otherwise the focus of one case would carry over to the next.
    shared_->supervisor.lock()->focused = c.focused ? std::optional<std::string>(id) : std::nullopt;
    shared_->settings.lock()->notify.done = c.done_switch;
    (void)events();

    // With a queue, the turn number has to match the 3 that running_turn put in flight, or the
    // report would be dropped as one for another turn. Without a queue there is no turn to match
    // and 0 is sent.
    send("agent.turn_done", Json{{"agent_id", id}, {"turn", c.has_queue ? 3 : 0}});

    const auto rec = record(id);
    EXPECT_EQ(rec.status, AgentStatus::idle);
    EXPECT_EQ(rec.unread_done, c.unread_done);
    EXPECT_EQ(rec.unread_count, c.unread_count);
    EXPECT_TRUE(rec.notify.empty()) << "the waiters are taken when the turn ends";
    EXPECT_NE(rec.last_activity, 0u);
    const auto q = queue_of(id);
    EXPECT_FALSE(q.busy);
    EXPECT_FALSE(q.in_flight);
    const auto ev = events();
    EXPECT_EQ(count_of(ev, "notify.posted"), c.posted);
  }
}

// While a prompt goes out the turn is not over for anyone waiting on the agent: no unread mark, no
// notification, and the waiters stay until a turn end leaves nothing to send.
TEST_F(IntakeTest, TurnEndSendsTheNextUnmarkedPromptAndKeepsTheWaiters) {
  const auto id = add_agent("a1", AgentStatus::running, {"waiter"});
  // The test keeps the receiving end, so the slot looks like one with a live holder, and the line
  // the intake sends can be read here instead of by a process.
  auto channel = sync::Channel<std::string>::unbounded();
  shared_->supervisor.lock()->slot(id).sender = channel.sender;
  running_turn(id, 1, {queued_prompt("steer", true), queued_prompt("next")});
  (void)events();

  send("agent.turn_done", Json{{"agent_id", id}, {"turn", 1}});

  const auto line = channel.receiver.try_recv();
  ASSERT_TRUE(line) << "a prompt line went to the holder";
  const Json sent = Json::parse(*line, nullptr, false);
  // Searches the whole dumped line, so the test depends on which prompt went out and not on the
  // layout of the message.
  EXPECT_NE(sent.dump().find("next"), std::string::npos) << *line;
  EXPECT_EQ(sent.dump().find("steer"), std::string::npos) << *line;
  const auto q = queue_of(id);
  EXPECT_TRUE(q.busy);
  // The prompts were queued with ids 2 and 3. "next" held id 3 but goes out as turn 4, a fresh
  // number from the counter, so a turn end has to name 4 to settle it.
  EXPECT_EQ(q.in_flight, std::optional<std::uint64_t>(4));
  ASSERT_EQ(q.waiting.size(), 1u);
  EXPECT_EQ(q.waiting[0].text, "steer");

  const auto rec = record(id);
  EXPECT_EQ(rec.status, AgentStatus::running);
  EXPECT_EQ(rec.notify, std::vector<std::string>{"waiter"});
  EXPECT_FALSE(rec.unread_done);
  EXPECT_EQ(rec.unread_count, 0u);
  const auto ev = events();
  EXPECT_EQ(count_of(ev, "agent.prompt_sent"), 1u);
  EXPECT_EQ(count_of(ev, "notify.posted"), 0u);
}

// A late report for turn 4 arrives while turn 5 runs. Without the comparison of turn numbers the
// intake would settle turn 5 and send "next" into the middle of it, and the waiter would be told
// too early.
TEST_F(IntakeTest, TurnEndOfAnotherTurnChangesNothing) {
  const auto id = add_agent("a1", AgentStatus::running, {"waiter"});
  running_turn(id, 5, {queued_prompt("next")});
  (void)events();

  send("agent.turn_done", Json{{"agent_id", id}, {"turn", 4}});

  const auto rec = record(id);
  EXPECT_EQ(rec.status, AgentStatus::running);
  EXPECT_EQ(rec.unread_count, 0u);
  EXPECT_EQ(rec.notify, std::vector<std::string>{"waiter"});
  EXPECT_EQ(queue_of(id).in_flight, std::optional<std::uint64_t>(5));
  EXPECT_EQ(queue_of(id).waiting.size(), 1u);
  EXPECT_TRUE(events().empty());
}

// The next prompt cannot reach a holder that is not there: it goes back to the front of the queue
// with its id, and the agent rests idle instead of waiting for a turn that never started.
TEST_F(IntakeTest, NextPromptThatCannotBeSentStaysQueuedAndTheAgentIsIdle) {
  // running_turn below gives the agent a slot and a queue, but no sender is ever set, so the send
  // fails.
  const auto id = add_agent("a1", AgentStatus::running);
  running_turn(id, 1, {queued_prompt("second"), queued_prompt("third")});

  send("agent.turn_done", Json{{"agent_id", id}, {"turn", 1}});

  const auto q = queue_of(id);
  EXPECT_FALSE(q.busy);
  EXPECT_FALSE(q.in_flight);
  ASSERT_EQ(q.waiting.size(), 2u);
  // The order matters as much as the id: put back at the end, "second" would be overtaken by
  // "third".
  EXPECT_EQ(q.waiting[0].text, "second");
  EXPECT_EQ(q.waiting[0].id, 2u);
  EXPECT_EQ(q.waiting[1].text, "third");
  EXPECT_EQ(record(id).status, AgentStatus::idle);
}

// A steering prompt is meant for a turn that is running, so the end of a turn does not send it as
// the next one. For the agent's status and unread mark the queue then counts as having nothing
// left to send, although it is not empty.
TEST_F(IntakeTest, OnlySteeringPromptsLeftMeansIdleAndTheyStayQueued) {
  const auto id = add_agent("a1", AgentStatus::running);
  running_turn(id, 1, {queued_prompt("steer", true)});

  send("agent.turn_done", Json{{"agent_id", id}, {"turn", 1}});

  const auto q = queue_of(id);
  EXPECT_FALSE(q.busy);
  ASSERT_EQ(q.waiting.size(), 1u);
  EXPECT_TRUE(q.waiting[0].steering);
  EXPECT_EQ(record(id).status, AgentStatus::idle);
  EXPECT_TRUE(record(id).unread_done);
}

// -------------------------------------------------------------------------------------------
// Steering reports

TEST_F(IntakeTest, SteeringReports) {
  // Injected: the prompt leaves the queue and shows in the transcript.
  const auto a = add_agent("a1", AgentStatus::running);
  // The turn is 1, so the steering prompt gets id 2, the id that the report names. The same holds
  // for the other two agents below.
  running_turn(a, 1, {queued_prompt("steer me", true)});
  (void)events();
  send("agent.steered", Json{{"agent_id", a}, {"id", 2}, {"injected", true}});
  EXPECT_TRUE(queue_of(a).waiting.empty());
  auto ev = events();
  EXPECT_EQ(count_of(ev, "agent.prompt_sent"), 1u);
  // The transcript event alone is not enough: a change of the queue is also announced through the
  // registry, once for each report.
  EXPECT_EQ(count_of(ev, "registry.changed"), 1u);

  // Not injected while the turn runs: it stays, as an ordinary prompt.
  const auto b = add_agent("b1", AgentStatus::running);
  running_turn(b, 1, {queued_prompt("later", true)});
  send("agent.steered", Json{{"agent_id", b}, {"id", 2}, {"injected", false}});
  ASSERT_EQ(queue_of(b).waiting.size(), 1u);
  EXPECT_FALSE(queue_of(b).waiting[0].steering);
  EXPECT_TRUE(queue_of(b).busy);

  // Not injected and no turn running any more: it goes out now as an ordinary prompt.
  const auto c = add_agent("c1", AgentStatus::idle);
  auto channel = sync::Channel<std::string>::unbounded();
  shared_->supervisor.lock()->slot(c).sender = channel.sender;
  running_turn(c, 1, {queued_prompt("now", true)});
  shared_->supervisor.lock()->settle_turn(c);
  // Set again by hand after the turn was settled, so that the report certainly meets a steering
  // prompt with no turn running, whatever settling does to the flag.
  shared_->supervisor.lock()->queue_of(c).waiting[0].steering = true;
  (void)events();
  send("agent.steered", Json{{"agent_id", c}, {"id", 2}, {"injected", false}});
  const auto line = channel.receiver.try_recv();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("now"), std::string::npos);
  // The prompt has moved from waiting to in flight, so the queue is busy again and the record goes
  // from idle to running with it.
  EXPECT_TRUE(queue_of(c).busy);
  EXPECT_TRUE(queue_of(c).waiting.empty());
  EXPECT_EQ(record(c).status, AgentStatus::running);
  ev = events();
  EXPECT_EQ(count_of(ev, "agent.prompt_sent"), 1u);
  EXPECT_EQ(count_of(ev, "registry.changed"), 1u);

  // A report without a prompt id, or for an agent without a queue, is ignored.
  (void)events();
  // The prompt of this agent is still waiting from the second step, so a report wrongly taken as
  // injected would remove it and change the size checked below.
  send("agent.steered", Json{{"agent_id", b}, {"injected", true}});
  send("agent.steered", Json{{"agent_id", "nobody"}, {"id", 1}, {"injected", true}});
  EXPECT_EQ(queue_of(b).waiting.size(), 1u);
  EXPECT_TRUE(events().empty());
}

// -------------------------------------------------------------------------------------------
// Status reports

TEST_F(IntakeTest, StatusReports) {
  const auto id = add_agent("a1", AgentStatus::running, {"w1", "w2"});
  (void)events();

  // Waiting for the user: one unread mark however often it is said, a notification each time,
  // the waiters stay registered.
  send("agent.status", Json{{"agent_id", id}, {"status", "needs"}});
  send("agent.status", Json{{"agent_id", id}, {"status", "needs"}});
  auto rec = record(id);
  EXPECT_EQ(rec.status, AgentStatus::needs);
  EXPECT_EQ(rec.unread_count, 1u);
  EXPECT_FALSE(rec.unread_done);
  EXPECT_EQ(rec.notify, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(count_of(events(), "notify.posted"), 2u);

  // Texts that are no status keep the status but count as activity.
  for (const char* text : {"idle", "thinking", ""}) {
    SCOPED_TRACE(text);
    // Set to zero first, so the nonzero value checked below can only come from the report that
    // follows.
    shared_->registry.lock()->agent_mut(id).value()->last_activity = 0;
    send("agent.status", Json{{"agent_id", id}, {"status", text}});
    EXPECT_EQ(record(id).status, AgentStatus::needs);
    EXPECT_NE(record(id).last_activity, 0u);
  }

  send("agent.status", Json{{"agent_id", id}, {"status", "running"}});
  EXPECT_EQ(record(id).status, AgentStatus::running);

  // An error while a turn is in flight waits for that turn's own report.
  running_turn(id, 1);
  // Same report as the one after settling below; only the turn in flight differs. Taking it here
  // would end the wait of the waiters before the turn's own end or error has arrived.
  send("agent.status", Json{{"agent_id", id}, {"status", "error"}});
  EXPECT_EQ(record(id).status, AgentStatus::running);

  // Without a turn in flight it stands, and the waiters are taken.
  shared_->supervisor.lock()->settle_turn(id);
  send("agent.status", Json{{"agent_id", id}, {"status", "error"}});
  rec = record(id);
  EXPECT_EQ(rec.status, AgentStatus::error);
  EXPECT_TRUE(rec.notify.empty());
}

// -------------------------------------------------------------------------------------------
// Errors

TEST_F(IntakeTest, ErrorOfTheRunningTurnFailsItAndSignInProblemsAreSaid) {
  // The wording is all that marks this as a sign-in problem: the report carries no field of its
  // own for it, and "boom" in the same place raises no auth.failed.
  const std::string auth = "Unauthorized: please sign in again";
  // When busy is set, turn 7 is in flight. A report that names 7 or no turn fails it, while one
  // that names 6 is dropped whole, sign-in text included. Without a running turn nothing can fail,
  // so the status stays, but the sign-in problem is still announced.
  struct Case {
    const char* name;
    bool busy;
    std::optional<std::uint64_t> turn;  // in the report
    std::string message;
    bool failed;  // recorded as a failed turn
    bool auth_failed;
  };
  const Case cases[] = {
      {"running turn", true, 7, "boom", true, false},
      {"no turn named", true, std::nullopt, "boom", true, false},
      {"earlier turn", true, 6, auth, false, false},
      {"not busy", false, std::nullopt, auth, false, true},
      {"running turn, signed out", true, 7, auth, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add_agent("e" + std::to_string(++n), AgentStatus::running, {"waiter"});
    if (c.busy) running_turn(id, 7, {queued_prompt("queued")});
    (void)events();
    Json params{{"agent_id", id}, {"message", c.message}};
    // Left out of the frame altogether when the case names no turn, which is not the same as
    // sending a zero.
    if (c.turn) params["turn"] = *c.turn;

    send("agent.error", params);

    const auto rec = record(id);
    const auto ev = events();
    EXPECT_EQ(rec.status, c.failed ? AgentStatus::error : AgentStatus::running);
    EXPECT_EQ(rec.unread_count, c.failed ? 1u : 0u);
    EXPECT_EQ(rec.notify.empty(), c.failed);
    EXPECT_EQ(count_of(ev, "agent.turn_failed"), c.failed ? 1u : 0u);
    EXPECT_EQ(count_of(ev, "auth.failed"), c.auth_failed ? 1u : 0u);
    // True only for the "earlier turn" case: busy is set and failed is not, so the queue must
    // still be busy with turn 7. In the other cases it is settled or was never busy.
    const bool ignored = c.busy && !c.failed;
    EXPECT_EQ(queue_of(id).busy, ignored) << "settled unless the report was for another turn";
    if (c.busy) {
      EXPECT_EQ(queue_of(id).waiting.size(), 1u) << "the queued prompt stays";
    }
    for (const auto& [method, p] : ev) {
      if (method == "agent.turn_failed") {
        // Compared as a whole object, so the turn number of the report must not be passed on in
        // the event.
        EXPECT_EQ(p, (Json{{"agent_id", id}, {"message", c.message}}));
      }
      if (method == "auth.failed") {
        // The text is fixed and takes the place of the agent's own wording, and the event names no
        // agent.
        EXPECT_EQ(p, (Json{{"message", "Not signed in. Finish login in the agent CLI, then retry."}}));
      }
    }
  }
}

// -------------------------------------------------------------------------------------------
// Holder deaths

TEST_F(IntakeTest, HolderDeathMidTurnFailsTheTurnAndIsNotRestarted) {
  const auto id = add_agent("a1", AgentStatus::running, {"waiter"});
  running_turn(id, 1);
  dead_holder(id);
  (void)events();

  send("agent.holder_gone", Json{{"agent_id", id}});

  const auto rec = record(id);
  EXPECT_EQ(rec.status, AgentStatus::error);
  EXPECT_TRUE(rec.notify.empty());
  const auto ev = events();
  ASSERT_EQ(count_of(ev, "agent.turn_failed"), 1u);
  for (const auto& [method, p] : ev) {
    if (method == "agent.turn_failed") {
      // The exact comparison means that there is no message field: a holder's death brings no
      // error text to pass on.
      EXPECT_EQ(p, (Json{{"agent_id", id}}));
    }
  }
  auto sup = shared_->supervisor.lock();
  EXPECT_FALSE(sup->is_starting(id));
  EXPECT_FALSE(sup->has_holder(id));
  // The death is counted even though no restart follows it.
  EXPECT_EQ(sup->find(id)->keepalive, 1u);
}

// A restart whose resume fails leaves the agent in error, says why and tells the waiters; the
// agent does not stay "starting".
TEST_F(IntakeTest, HolderDeathBetweenTurnsRestartsAndAFailedRestartIsReported) {
  const auto id = add_agent("a1", AgentStatus::idle, {"waiter"});
  dead_holder(id);
  (void)events();

  send("agent.holder_gone", Json{{"agent_id", id}});
  {
    auto sup = shared_->supervisor.lock();
    // The restart waits on a thread of its own, so these checks see the state between the death
    // and the new boot. The agent has to be marked as starting during that time, while its record
    // stays idle until the boot has failed.
    EXPECT_TRUE(sup->is_starting(id)) << "starting for the whole wait";
    EXPECT_EQ(sup->find(id)->keepalive, 1u);
  }
  EXPECT_EQ(record(id).status, AgentStatus::idle);

  // events() hands out each event once, so the polls below collect them here. Counting only the
  // latest batch would forget what an earlier poll had taken, and the params are needed again
  // after the wait.
  IntakeEvents seen;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& e : events()) seen.push_back(std::move(e));
        return count_of(seen, "agent.boot_failed") == 1;
      },
      kIntakeWait));
  // Read right after the event was seen, without another wait. The intake therefore has to store
  // the error, take the waiters and end the start before it announces the failed boot.
  const auto rec = record(id);
  EXPECT_EQ(rec.status, AgentStatus::error);
  EXPECT_TRUE(rec.notify.empty());
  EXPECT_FALSE(shared_->supervisor.lock()->is_starting(id));
  for (const auto& [method, p] : seen) {
    if (method == "agent.boot_failed") {
      EXPECT_EQ(p["agent_id"], id);
      EXPECT_TRUE(p["message"].is_string());
    }
  }
}

// A restart whose thread cannot start ends as a failed boot at once; the agent does not stay
// "starting" with nothing left to end the start.
TEST_F(IntakeTest, RestartWhoseThreadCannotStartEndsInError) {
  const auto id = add_agent("a1", AgentStatus::idle, {"waiter"});
  dead_holder(id);
  (void)events();

  // Makes the next thread start fail, which here is the one for the restart. It is set back to 0
  // after the send, so that a failure nobody used up cannot hit a thread started later.
  sync::testing::fail_thread_starts(1);
  send("agent.holder_gone", Json{{"agent_id", id}});
  sync::testing::fail_thread_starts(0);

  const auto rec = record(id);
  EXPECT_EQ(rec.status, AgentStatus::error);
  EXPECT_TRUE(rec.notify.empty());
  EXPECT_FALSE(shared_->supervisor.lock()->is_starting(id));
  const auto ev = events();
  ASSERT_EQ(count_of(ev, "agent.boot_failed"), 1u);
  for (const auto& [method, p] : ev) {
    if (method == "agent.boot_failed") {
      EXPECT_EQ(p["agent_id"], id);
      // Only the start of the message is checked: it names the thread, and the reason that may
      // follow is left open.
      EXPECT_TRUE(p["message"].get<std::string>().starts_with("cannot start thread keepalive")) << p;
    }
  }
}

TEST_F(IntakeTest, HolderDeathPastTheRestartLimitGivesUp) {
  const auto id = add_agent("a1", AgentStatus::idle, {"waiter"});
  dead_holder(id);
  // Starts at the limit instead of going through that many deaths. Having reached the limit is
  // enough: the next death is final and no start is begun.
  shared_->supervisor.lock()->slot(id).keepalive = shared_->config.restart_limit;

  send("agent.holder_gone", Json{{"agent_id", id}});

  const auto rec = record(id);
  EXPECT_EQ(rec.status, AgentStatus::error);
  EXPECT_TRUE(rec.notify.empty());
  EXPECT_FALSE(shared_->supervisor.lock()->is_starting(id));
}

// Each agent has just one reason to be left alone. The lost one has a closed channel, so only its
// status holds the restart back; the running one has an open channel, as after a new holder has
// taken over. The counts of 0 show that neither report was treated as a death.
TEST_F(IntakeTest, HolderGoneIsIgnoredForLostAgentsAndOpenChannels) {
  const auto lost = add_agent("lost", AgentStatus::lost);
  dead_holder(lost);
  const auto alive = add_agent("alive", AgentStatus::running);
  auto channel = sync::Channel<std::string>::unbounded();
  shared_->supervisor.lock()->slot(alive).sender = channel.sender;
  (void)events();

  send("agent.holder_gone", Json{{"agent_id", lost}});
  send("agent.holder_gone", Json{{"agent_id", alive}});

  EXPECT_EQ(record(lost).status, AgentStatus::lost);
  EXPECT_EQ(record(alive).status, AgentStatus::running);
  auto sup = shared_->supervisor.lock();
  EXPECT_EQ(sup->find(lost)->keepalive, 0u);
  EXPECT_EQ(sup->find(alive)->keepalive, 0u);
  EXPECT_TRUE(sup->has_holder(alive));
}

// From 1 on, each further death multiplies the wait by four: 1, 4, 16, and then 64, which is cut
// to 60. A count of 0 waits one second like a count of 1. The huge count checks that the growth is
// bounded and does not overflow into a short wait.
TEST(KeepaliveBackoff, GrowsFourfoldUpToAMinute) {
  const std::pair<std::uint32_t, long> cases[] = {{0, 1},  {1, 1},  {2, 4},           {3, 16},
                                                  {4, 60}, {5, 60}, {4000000000u, 60}};
  for (const auto& [n, secs] : cases) EXPECT_EQ(keepalive_backoff(n).count(), secs) << n;
}

// A restart count is cleared only for a slot that has a holder and has kept it for at least the
// given time. The three slots differ in just these conditions, and all begin with a count of 2.
TEST_F(IntakeTest, SettledHoldersEarnTheirRestartsBack) {
  auto channel = sync::Channel<std::string>::unbounded();
  const std::uint64_t now = registry::now_ms();
  {
    auto sup = shared_->supervisor.lock();
    auto& settled = sup->slot("settled");
    settled.keepalive = 2;
    settled.sender = channel.sender;
    // Exactly the time asked for below, so reaching the limit is enough. The function reads the
    // clock later than `now` was taken, which can only add to the time.
    settled.attached_at = now - 60'000;
    auto& fresh = sup->slot("fresh");
    fresh.keepalive = 2;
    fresh.sender = channel.sender;
    // The times are unsigned, so a plain subtraction would wrap: 5 seconds ahead would look like
    // an enormous time up and clear the count.
    fresh.attached_at = now + 5'000;  // a clock that went back counts as no time up
    auto& gone = sup->slot("gone");
    gone.keepalive = 2;
    // Long past the limit but without a sender, so the age alone must not clear the count.
    gone.attached_at = now - 600'000;
  }
  clear_settled_keepalive(*shared_, 60'000);
  auto sup = shared_->supervisor.lock();
  EXPECT_EQ(sup->find("settled")->keepalive, 0u);
  EXPECT_EQ(sup->find("fresh")->keepalive, 2u);
  EXPECT_EQ(sup->find("gone")->keepalive, 2u);
}

// -------------------------------------------------------------------------------------------
// Options, commands and session updates

TEST_F(IntakeTest, ReportedOptionsAreStoredOnTheRecordAndCachedPerBackend) {
  const auto id = add_agent("a1");
  const Json state{{"options", Json::array({Json{{"id", "model"}, {"currentValue", "m1"}}})},
                   {"usage", Json{{"used", 5}}}};
  // The event itself carries no options. The intake takes them from this map under the agent's id,
  // so the state has to be stored before the event is sent.
  shared_->config_states.lock()->emplace(id, state);

  send("agent.config", Json{{"agent_id", id}, {"catalog_changed", false}});

  // The expected value comes from the cache's own cleaning, so the test requires the record and
  // the cache to hold the cleaned form without listing which fields survive.
  const auto cleaned = config::Cache::clean(state);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(record(id).config, cleaned);
  EXPECT_EQ(shared_->config_cache.lock()->get("nosuchbackend"), cleaned);

  // Without a reported state nothing happens.
  const auto other = add_agent("a2");
  // This agent has the same backend, whose options are cached by now. They must not be copied to
  // its record, because the agent itself has reported nothing.
  send("agent.config", Json{{"agent_id", other}});
  EXPECT_FALSE(record(other).config);
}

TEST_F(IntakeTest, SlashCommandsAndSessionTitles) {
  const auto id = add_agent("a1");
  const Json commands = Json::array({Json{{"name", "review"}, {"description", "Review"}}});

  send("agent.commands", Json{{"agent_id", id}, {"commands", commands}});
  // Stored under backend and project, not under the agent, so the intake has to get from the
  // agent's worktree to its project to find the key.
  EXPECT_EQ(shared_->commands_cache.lock()->get("nosuchbackend", "p1"),
            std::optional<config::Commands::List>(commands.get<config::Commands::List>()));

  // Not an array: ignored.
  send("agent.commands", Json{{"agent_id", id}, {"commands", "review"}});
  EXPECT_TRUE(shared_->commands_cache.lock()->get("nosuchbackend", "p1"));

  const Json update_commands = Json::array({Json{{"name", "plan"}, {"description", "Plan"}}});
  send("agent.update", Json{{"agent_id", id},
                            {"update", Json{{"sessionUpdate", "available_commands_update"},
                                            {"availableCommands", update_commands}}}});
  // A list that arrives as a session update is kept in two places, in the agent's slot and in the
  // cache, where "plan" replaces the "review" stored before.
  EXPECT_EQ(shared_->supervisor.lock()->find(id)->commands,
            std::optional<std::vector<Json>>(update_commands.get<std::vector<Json>>()));
  EXPECT_EQ(shared_->commands_cache.lock()->get("nosuchbackend", "p1"),
            std::optional<config::Commands::List>(update_commands.get<config::Commands::List>()));

  send("agent.update",
       Json{{"agent_id", id},
            {"update", Json{{"sessionUpdate", "session_info_update"}, {"title", "  Fix the build  "}}}});
  // The title is trimmed before it is stored, and the summary is locked along with it.
  EXPECT_EQ(record(id).summary, "Fix the build");
  EXPECT_TRUE(record(id).summary_locked);
}

TEST_F(IntakeTest, FramesThatAreNotAgentEventsAreIgnored) {
  const auto id = add_agent("a1", AgentStatus::running);
  running_turn(id, 1);
  (void)events();
  // A request with the name and params of a valid event: only the kind of frame is wrong, so
  // matching the method alone would not be enough. The turn number fits the one in flight here, so
  // taking this frame would settle the queue and show in the checks below.
  ingest(shared_, protocol::Frame::req("1", "agent.turn_done", Json{{"agent_id", id}, {"turn", 1}}));
  // The next frames each spoil one thing: an id that is a number, no id at all, and an unknown
  // method with an otherwise valid id.
  send("agent.turn_done", Json{{"agent_id", 42}, {"turn", 1}});
  send("agent.turn_done", Json{{"turn", 1}});
  send("agent.other", Json{{"agent_id", id}, {"turn", 1}});
  EXPECT_EQ(record(id).status, AgentStatus::running);
  EXPECT_TRUE(queue_of(id).busy);
  EXPECT_TRUE(events().empty());
}

// -------------------------------------------------------------------------------------------
// A whole round on a real holder

// Every prompt is answered at once with a short reply and the end of its turn.
constexpr const char* kAnswers = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "s-1"}}],
    "session/prompt": [
      {"notify": "session/update", "params": {"sessionId": "s-1", "update": {
        "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Done."}}}},
      {"result": {"stopReason": "end_turn"}}]}})";

// Every frame the intake acts on reaches it however far the reactor fell behind; a lost
// "agent.error" would leave its queue busy and every later prompt queued for ever.
TEST_F(IntakeTest, ReactorThatFellBehindStillTakesEveryFrameTheIntakeActsOn) {
  struct Case {
    const char* method;
    std::function<Json(const std::string& id)> prepare;  // the frame's params besides agent_id
    // Polled from the test's thread after the flood, so it reads through the locking helpers and
    // only looks for a lasting change in the state, never for an event.
    std::function<bool(const std::string& id)> took;
  };
  const Json commands = Json::array({Json{{"name", "review"}, {"description", "Review"}}});
  const Case cases[] = {
      {"agent.status",
       [](const std::string&) {
         return Json{{"status", "needs"}};
       },
       [&](const std::string& id) { return record(id).status == AgentStatus::needs; }},
      {"agent.turn_done",
       [&](const std::string& id) {
         running_turn(id, 1);
         return Json{{"turn", 1}};
       },
       [&](const std::string& id) { return record(id).status == AgentStatus::idle && !queue_of(id).busy; }},
      {"agent.error",
       [&](const std::string& id) {
         running_turn(id, 2, {queued_prompt("later")});
         return Json{{"message", "boom"}, {"turn", 2}};
       },
       [&](const std::string& id) { return record(id).status == AgentStatus::error && !queue_of(id).busy; }},
      {"agent.holder_gone",
       [&](const std::string& id) {
         // With a turn in flight the death ends in error at once. Between turns it would lead to a
         // restart, and the error would come only after that had failed.
         running_turn(id, 1);
         dead_holder(id);
         return Json::object();
       },
       [&](const std::string& id) { return record(id).status == AgentStatus::error; }},
      {"agent.steered",
       [&](const std::string& id) {
         running_turn(id, 1, {queued_prompt("steer", true)});
         return Json{{"id", 2}, {"injected", true}};
       },
       [&](const std::string& id) { return queue_of(id).waiting.empty(); }},
      {"agent.config",
       [&](const std::string& id) {
         shared_->config_states.lock()->emplace(
             id, Json{{"options", Json::array({Json{{"id", "model"}, {"currentValue", "m1"}}})}});
         return Json{{"catalog_changed", false}};
       },
       [&](const std::string& id) { return record(id).config.has_value(); }},
      {"agent.commands",
       [&](const std::string&) {
         return Json{{"commands", commands}};
       },
       [&](const std::string&) {
         return shared_->commands_cache.lock()->get("nosuchbackend", "p1").has_value();
       }},
      // The intake's own report of a failed turn ends a council member's work.
      {"agent.turn_failed",
       [&](const std::string& id) {
         council::RunState run;
         run.run_id = "c1";
         run.status = council::RunStatus::running;
         run.members.push_back(council::Member{});
         run.members.back().agent_id = id;
         auto engine = shared_->councils.lock();
         engine->runs.insert_or_assign("c1", std::move(run));
         // The report names only the agent. This entry leads from it to the run and the member's
         // position 0, and without it the failure could not be matched to a council.
         engine->members_by_agent[id] = council::CouncilTag{"c1", 0};
         return Json{{"message", "boom"}};
       },
       [&](const std::string&) {
         const auto* member = shared_->councils.lock()->member("c1", 0);
         return member != nullptr && member->state == council::MemberState::failed;
       }},
  };
  const auto blocker = add_agent("blocker", AgentStatus::running);
  std::vector<std::pair<std::string, Json>> frames;
  for (const auto& c : cases) {
    // The id is built from the method, and the final checks build it again the same way, so a
    // method may stand in the table only once.
    const auto id = add_agent(std::string("for ") + c.method, AgentStatus::running);
    Json params = c.prepare(id);
    params["agent_id"] = id;
    frames.emplace_back(c.method, std::move(params));
  }
  // Started after all agents are prepared, so the setup cannot race with the reactor.
  ASSERT_TRUE(start_event_reactor(shared_));
  {
    // The reactor blocks in the intake of the first report (the intake needs the registry) while
    // the channel overflows; the reports behind it are pushed out of the ring by the flood.
    auto reg = shared_->registry.lock();
    shared_->send_event("agent.status", Json{{"agent_id", blocker}, {"status", "needs"}});
    for (const auto& [method, params] : frames) shared_->send_event(method, params);
    // Twice the ring's capacity, so even with some frames already taken the reports sent before
    // are overwritten. The flood uses an event that none of the cases waits for. The registry
    // stays locked throughout, and the reactor can go on only when this block ends.
    for (std::size_t i = 0; i < 2 * sync::Broadcast<protocol::Frame>::kDefaultCapacity; ++i) {
      shared_->send_event("terminal.output", Json{{"worktree_id", "w1"}, {"data", "x"}});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_TRUE(eventually([&] { return c.took(std::string("for ") + c.method); }, kIntakeWait));
  }
  EXPECT_EQ(record(blocker).status, AgentStatus::needs);
}

// A boot stops the holder that opened another session than the one asked for; that holder's end
// is no death to restart on: the agent stays in error on the session it asked for.
TEST_F(IntakeTest, HolderStoppedByABootThatCouldNotLoadItsSessionIsNotRestarted) {
  // The agent says it can load sessions, then refuses the load and opens "fresh-1" as a new
  // session. The holder thus comes up, but on a session other than the "saved-7" that was asked
  // for.
  testing::FakeAgent fake(dir_.path(), R"({"on": {
      "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
      "session/load": [{"error": {"code": -32000, "message": "Session does not exist"}}],
      "session/new": [{"result": {"sessionId": "fresh-1"}}]}})");
  backend::CustomBackend custom;
  custom.id = "fakeintake";
  custom.name = "Fake intake";
  custom.command = fake.program().string();
  custom.args = {fake.scenario().string()};
  // The list of custom backends is not part of the runtime, so it is emptied again at the end of
  // the test to keep this entry out of later ones.
  backend::set_custom({custom});
  const auto id = add_agent("a1");
  std::uint64_t seq = 0;
  {
    auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
    auto* rec = reg->agent_mut(id).value();
    rec->backend = "fakeintake";
    rec->grok_session_id = "saved-7";
    // The number belongs to this one start and is handed to the boot below. It is taken under the
    // same locks as the changes to the record, so the boot begins from a consistent state.
    seq = sup->mark_starting(id);
  }
  (void)events();

  auto booted = agent::boot_agent_seq(shared_, id, std::string("saved-7"), seq);
  // get alone would block without limit if the boot hung; the bounded wait turns that into a
  // failed test.
  ASSERT_EQ(booted.wait_for(kIntakeWait), std::future_status::ready);
  EXPECT_EQ(booted.get(), std::optional<std::string>("couldn't load that session"));

  // The holder's end reaches the intake as it would through the reactor.
  IntakeEvents seen;
  // No reactor runs in this test, so the event stays with the subscriber and is passed on by hand
  // below. Waiting for it first ensures that the holder has really ended; sent earlier, the report
  // could meet a channel that is still open and be ignored for that reason.
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& e : events()) seen.push_back(std::move(e));
        return count_of(seen, "agent.holder_gone") == 1;
      },
      kIntakeWait));
  send("agent.holder_gone", Json{{"agent_id", id}});

  const auto rec = record(id);
  EXPECT_EQ(rec.status, AgentStatus::error);
  // Still the session asked for, not "fresh-1", so a later boot can try the same one again.
  EXPECT_EQ(rec.grok_session_id, std::optional<std::string>("saved-7"));
  {
    auto sup = shared_->supervisor.lock();
    EXPECT_FALSE(sup->is_starting(id)) << "no restart was decided";
    EXPECT_EQ(sup->find(id)->keepalive, 0u);
  }
  EXPECT_TRUE(eventually([] { return testing::live_children("fake-acp").empty(); }, kIntakeWait));
  backend::set_custom({});
}

// The full path: a boot starts the fake agent, the first prompt goes out, the end of its turn
// comes back through the reactor to the intake, and the intake sends the second one. The test
// itself never calls send.
TEST_F(IntakeTest, ReactorSendsTheNextQueuedPromptWhenAHoldersTurnEnds) {
  testing::FakeAgent fake(dir_.path(), kAnswers);
  backend::CustomBackend custom;
  custom.id = "fakeintake";
  custom.name = "Fake intake";
  custom.command = fake.program().string();
  custom.args = {fake.scenario().string()};
  // Tells the fake agent where to log what it receives; the prompts are read back from there.
  custom.env = {{"FAKE_ACP_LOG", fake.log().string()}};
  backend::set_custom({custom});
  ASSERT_TRUE(start_event_reactor(shared_));

  std::string id;
  std::uint64_t seq = 0;
  {
    auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
    auto rec = agent::register_agent(*reg, *sup, "w1", std::nullopt, "fakeintake", std::string("t"));
    ASSERT_TRUE(rec) << rec.error().fmt();
    id = rec->id;
    seq = sup->boot_seq_of(id);
  }
  auto booted = agent::boot_agent_seq(shared_, id, std::nullopt, seq);
  ASSERT_EQ(booted.wait_for(kIntakeWait), std::future_status::ready);
  ASSERT_EQ(booted.get(), std::nullopt);

  {
    // Both prompts entered at once: the first goes out, the second waits for its turn to end.
    agent::SaveAfterLocks save;
    // Declared after `save`, so the locks are released before `save` is destroyed. Both prompts
    // have to be entered under one hold of the locks: the fake agent ends a turn at once, and if
    // the intake could settle the first turn in between, the second prompt would be sent directly
    // instead of queued.
    auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
    auto first = testing::enter_text(*shared_, *sup, wt_, id, "first");
    ASSERT_TRUE(first) << first.error().fmt();
    ASSERT_TRUE(std::holds_alternative<queue::Send>(*first));
    ASSERT_TRUE(agent::apply_effect(*shared_, *sup, id, std::move(*first), save));
    auto second = testing::enter_text(*shared_, *sup, wt_, id, "second");
    ASSERT_TRUE(second) << second.error().fmt();
    EXPECT_TRUE(std::holds_alternative<queue::Nothing>(*second));
    // Written before the locks are released, so it cannot overwrite a status that the intake
    // stores at a turn's end, and the wait for idle below sees a real change.
    reg->agent_mut(id).value()->status = AgentStatus::running;
  }

  const auto prompts = [&] {
    std::vector<std::string> texts;
    for (const auto& line : fake.received()) {
      // Parsed without exceptions: a line that is not valid JSON, such as one still being written,
      // gives no object and is skipped until the next poll.
      const Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == "session/prompt") {
        texts.push_back(j["params"]["prompt"][0].value("text", ""));
      }
    }
    return texts;
  };
  // The streamed lambda runs only if the wait failed, and then lists the events seen so far to
  // show where the round stopped.
  EXPECT_TRUE(eventually([&] { return prompts().size() == 2; }, kIntakeWait)) << [&] {
    std::string seen;
    for (const auto& [method, params] : events()) seen += method + " " + params.dump() + "\n";
    return seen;
  }();
  // The arrival of the second prompt does not mean that its turn is over, so the end has to be
  // waited for separately before the record and queue are checked.
  EXPECT_TRUE(eventually([&] { return record(id).status == AgentStatus::idle; }, kIntakeWait));
  const auto texts = prompts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("first"), std::string::npos);
  EXPECT_NE(texts[1].find("second"), std::string::npos);

  const auto rec = record(id);
  EXPECT_TRUE(rec.unread_done);
  EXPECT_EQ(rec.unread_count, 1u) << "only the turn that left nothing to send is unread";
  {
    auto sup = shared_->supervisor.lock();
    EXPECT_FALSE(sup->queue_of(id).busy);
    EXPECT_EQ(sup->queue_len(id), 0u);
  }

  // The handles are copied out under the lock before the kill, while the slot still has them. The
  // wait for the processes to end comes after the lock is released, so that threads which need the
  // supervisor can finish meanwhile.
  std::vector<holder::Handle> handles;
  {
    auto sup = shared_->supervisor.lock();
    if (const auto* slot = sup->find(id); slot != nullptr && slot->handle) {
      if (const auto* h = holder::handle_of(*slot->handle)) handles.push_back(*h);
    }
    agent::kill_agent(*shared_, *sup, id);
  }
  for (const auto& h : handles) EXPECT_TRUE(eventually([&] { return !h.alive(); }, kIntakeWait));
  EXPECT_TRUE(eventually([] { return testing::live_children("fake-acp").empty(); }, kIntakeWait));
  backend::set_custom({});
}

}  // namespace
}  // namespace talvo::runtime
