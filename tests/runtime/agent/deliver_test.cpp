// Prompts the runtime puts in front of agents itself: delivery enters the text unchanged (no
// prefix, no notes, nothing on the bus), waking a sleeping agent and queueing behind a running
// turn; the reports to waiting agents say how a turn ended and what the agent last said, one bus
// event and one prompt per waiter in order.
#include "runtime/agent/deliver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/state/hooks.h"
#include "runtime/live_agents.h"

namespace talvo::runtime {
namespace {

using testing::eventually;

// Runs deliver, the deliver hook and notify_waiters against live test agents and reads the effects
// from three sides: the prompts the agents received, the messages on the bus, and the agents'
// records and queues in the shared state. Prompts and reports can arrive after the call has
// returned, so the tests poll for them with eventually before looking at their content. For the
// reports, set_live plants the transcript the last reply is taken from, and report builds the
// exact text expected from it.
class DeliverTest : public testing::LiveAgents {
 protected:
  // Replaces the agent's whole block list. The lock is held until the assignment is done, and an
  // agent without an entry gets one, which ReportTexts relies on after erasing it.
  void set_live(const std::string& id, std::vector<transcript::Block> blocks) {
    auto live = shared_->live_transcripts.lock();
    *agent::blocks_for_write(*live, id, true) = std::move(blocks);
  }

  // The worktree name is fixed to "wt", so this fits only agents in the fixture's own worktree.
  // The header carries the full id, the read command just its first eight characters.
  std::string report(const std::string& id, const std::string& label, const std::string& outcome,
                     const std::string& sentence, const std::string& reply) {
    return "[from " + label + " \u00b7 wt \u00b7 agent_id=" + id + "] stopped: " + outcome + " \u00b7 " +
           sentence + " Last reply:\n" + reply + "\n(Full text: \"$VESK_BIN\" read " + id.substr(0, 8) +
           " --last 30)";
  }
};

TEST_F(DeliverTest, EntersTheTextUnchangedAndQueuesBehindARunningTurn) {
  ASSERT_TRUE(rt_);
  const auto id = boot_agent();
  const std::string text = "Run 42 finished. Look at @agent:abc and https://example.com";
  ASSERT_TRUE(deliver(*shared_, id, text));
  ASSERT_TRUE(eventually([&] { return prompts().size() == 1; }, kWait));
  EXPECT_EQ(prompts()[0], text) << "no prefix and no note block";
  // The turn has to be still running here, since that is what makes the next delivery queue
  // instead of being entered.
  EXPECT_EQ(record(id).status, protocol::AgentStatus::running);
  EXPECT_TRUE(std::filesystem::exists(shared_->paths.registry()));

  ASSERT_TRUE(deliver(*shared_, id, "second"));
  EXPECT_EQ(shared_->supervisor.lock()->queued_texts(id), std::vector<std::string>{"second"});
  EXPECT_EQ(prompts().size(), 1u);
  EXPECT_TRUE(messages().empty()) << "delivery publishes nothing";
}

// The agentflow and council engines sit below the runtime and deliver through the hook the
// runtime sets when it is made.
TEST_F(DeliverTest, TheDeliverHookReachesTheRuntime) {
  ASSERT_TRUE(rt_);
  const auto id = boot_agent();
  ASSERT_TRUE(hooks::deliver(*shared_, id, "from a council"));
  ASSERT_TRUE(eventually([&] { return prompts().size() == 1; }, kWait));
  EXPECT_EQ(prompts()[0], "from a council");
  // A refusal comes back through the hook with its error kind intact.
  auto refused = hooks::deliver(*shared_, "nobody", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::unknown_agent);
}

TEST_F(DeliverTest, WakesASleepingAgent) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping();
  ASSERT_TRUE(deliver(*shared_, id, "you were asleep"));
  // The wake-up is over once deliver returns, so this needs no polling; only the prompt's arrival
  // does.
  EXPECT_FALSE(shared_->supervisor.lock()->is_starting(id));
  ASSERT_TRUE(eventually([&] { return prompts().size() == 1; }, kWait));
  EXPECT_EQ(prompts()[0], "you were asleep");
}

TEST_F(DeliverTest, Refusals) {
  ASSERT_TRUE(rt_);
  const auto id = boot_agent();
  const auto away = add_sleeping();
  {
    // Moves the sleeping agent to a worktree whose folder is never created, which is what makes it
    // lost. The scope gives the registry lock back before deliver has to look agents up.
    auto reg = shared_->registry.lock();
    registry::WorktreeRec gone;
    gone.id = "w-gone";
    gone.path = dir_.path() / "gone";
    gone.name = "gone";
    reg->projects[0].worktrees.push_back(gone);
    reg->agent_mut(away).value()->worktree_id = "w-gone";
  }
  struct Case {
    std::string id;
    std::string text;
    error::Kind kind;
  };
  const Case cases[] = {
      {id, " \n ", error::Kind::empty_prompt},
      {"nobody", "x", error::Kind::unknown_agent},
      {away, "x", error::Kind::lost},
  };
  for (const auto& c : cases) {
    auto r = deliver(*shared_, c.id, c.text);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().kind(), c.kind) << c.id;
  }
  // Refusing a lost agent also records it as lost.
  EXPECT_EQ(record(away).status, protocol::AgentStatus::lost);
  EXPECT_EQ(record(id).status, protocol::AgentStatus::idle) << "a blank text changes nothing";
  EXPECT_EQ(shared_->supervisor.lock()->queue_len(id), 0u);
}

TEST_F(DeliverTest, WaitersHearTheOutcomeInOrder) {
  ASSERT_TRUE(rt_);
  const auto done = boot_agent("finisher");
  const auto awake = boot_agent("waiter one");
  const auto asleep = add_sleeping("waiter two");
  // The report must pick "All good": the last assistant block, past the thought that follows it
  // and not the reply from before the user's message.
  set_live(done,
           {transcript::Block::Assistant{"earlier", std::nullopt}, transcript::Block::User{"more?", {}, {}},
            transcript::Block::Assistant{"All good", std::nullopt},
            transcript::Block::Thought{"thinking after", std::nullopt}});
  // "ghost" is no agent: it gets its bus event but no prompt, and the waiter after it is still
  // served. Hence three messages and two prompts.
  notify_waiters(shared_, done, "done", {awake, "ghost", asleep});

  const auto text = report(done, "finisher", "done", "It finished this turn.", "All good");
  ASSERT_TRUE(eventually([&] { return messages().size() == 3 && prompts().size() == 2; }, kWait));
  const auto events = messages();
  const std::vector<std::string> order{awake, "ghost", asleep};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].source.kind, "cli");
    // The event's source is the agent that stopped; the waiter appears only as "to".
    EXPECT_EQ(events[i].source.agent_id, std::optional<std::string>(done));
    EXPECT_EQ(events[i].data, (Json{{"to", order[i]}, {"text", text}, {"notify", "done"}}));
  }
  // Both waiters get the same text, so this checks content and number; the order is shown by the
  // events above.
  EXPECT_EQ(prompts(), (std::vector<std::string>{text, text}));
  EXPECT_TRUE(shared_->supervisor.lock()->has_holder(asleep)) << "a sleeping waiter is resumed";
}

TEST_F(DeliverTest, ReportTexts) {
  ASSERT_TRUE(rt_);
  registry::AgentRec short_rec;
  short_rec.id = "abc";
  short_rec.worktree_id = "w-none";
  short_rec.summary = "tiny";
  shared_->registry.lock()->agents.push_back(short_rec);
  const auto id = add_sleeping("finisher");
  // 4001 two-byte characters: the reply keeps 4000 characters, not 4000 bytes.
  std::string long_reply;
  for (int i = 0; i < 4001; ++i) long_reply += "\u00e9";
  // Each character takes two bytes in UTF-8, so the 4001 make 8002 bytes and the first 8000 bytes
  // are exactly 4000 whole characters.
  const std::string cut = long_reply.substr(0, 8000);
  struct Case {
    std::string agent;
    std::string outcome;
    std::optional<std::string> reply;  // none: no live transcript
    std::string expected;
  };
  const Case cases[] = {
      {id, "needs", std::string("Which one?"),
       report(
           id, "finisher", "needs",
           "It is blocked waiting for the user. You can't unblock it; tell the user to look at that agent.",
           "Which one?")},
      {id, "error", long_reply, report(id, "finisher", "error", "That turn did not complete.", cut)},
      // A worktree the registry does not know shows its id; a short agent id is used whole.
      {"abc", "done", std::nullopt,
       "[from tiny \u00b7 w-none \u00b7 agent_id=abc] stopped: done \u00b7 It finished this turn. Last "
       "reply:\n\n"
       "(Full text: \"$VESK_BIN\" read abc --last 30)"},
  };
  // Messages pile up over the cases, so each case waits for one more than before and reads the
  // last.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    {
      // Clears what the previous case planted, so that a case without a reply really has no
      // transcript. The scope matters: set_live takes the same lock right after.
      auto live = shared_->live_transcripts.lock();
      live->erase(c.agent);
    }
    if (c.reply) set_live(c.agent, {transcript::Block::Assistant{*c.reply, std::nullopt}});
    notify_waiters(shared_, c.agent, c.outcome, {"ghost"});
    ASSERT_TRUE(eventually([&] { return messages().size() == seen + 1; }, kWait)) << c.outcome;
    ++seen;
    const auto event = messages().back();
    EXPECT_EQ(event.data["text"], c.expected) << c.outcome;
    EXPECT_EQ(event.data["notify"], c.outcome);
  }
  notify_waiters(shared_, id, "done", {});
  EXPECT_EQ(messages().size(), seen) << "no waiters, no report";
}

}  // namespace
}  // namespace talvo::runtime
