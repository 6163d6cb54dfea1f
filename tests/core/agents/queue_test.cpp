// An agent's prompt queue: the numbers it hands out, when a prompt goes out at once and when it
// waits, steering marks, the held state of a starting agent, and prompts put back after a failed
// send.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/agents/queue.h"
#include "core/agents/supervisor.h"

namespace talvo::queue::queue_test {
namespace {

QueuedPrompt prompt(std::string text) {
  QueuedPrompt p;
  p.text = text;
  p.blocks.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
  return p;
}

// Enters a prompt that must be accepted.
Effect enter(PromptQueue& q, std::string text) {
  auto effect = q.on_enter(prompt(std::move(text)));
  EXPECT_TRUE(effect.has_value());
  return effect ? std::move(*effect) : Effect(Nothing{});
}

// The (text, turn) of a Send, or nothing for any other effect.
std::optional<std::pair<std::string, std::uint64_t>> sent(const Effect& e) {
  const auto* s = std::get_if<Send>(&e);
  if (s == nullptr) return std::nullopt;
  return std::pair(s->prompt.text, s->turn);
}

using Sent = std::optional<std::pair<std::string, std::uint64_t>>;

std::vector<std::uint64_t> ids(const PromptQueue& q) {
  std::vector<std::uint64_t> out;
  for (const auto& p : q.waiting) out.push_back(p.id);
  return out;
}

TEST(PromptQueue, TurnsAndWaitingPromptsShareOneRisingCounter) {
  PromptQueue q;
  EXPECT_EQ(sent(enter(q, "first")), Sent(std::pair("first", 1)));
  EXPECT_TRUE(q.busy);
  EXPECT_EQ(q.in_flight, 1u);

  EXPECT_TRUE(std::holds_alternative<Nothing>(enter(q, "second")));
  EXPECT_TRUE(std::holds_alternative<Nothing>(enter(q, "third")));
  EXPECT_EQ(ids(q), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(q.counter, 3u);

  // The waiting prompt runs under a new turn number, not its queue id, and keeps its queue id.
  const Effect next = q.on_turn_done(1);
  ASSERT_EQ(sent(next), Sent(std::pair("second", 4)));
  EXPECT_EQ(std::get<Send>(next).prompt.id, 2u);
  EXPECT_EQ(q.in_flight, 4u);
  EXPECT_EQ(ids(q), (std::vector<std::uint64_t>{3}));

  EXPECT_EQ(sent(q.on_turn_done(4)), Sent(std::pair("third", 5)));
  EXPECT_TRUE(std::holds_alternative<Nothing>(q.on_turn_done(5)));
  EXPECT_FALSE(q.busy);
  EXPECT_FALSE(q.in_flight.has_value());
}

TEST(PromptQueue, ALateTurnEndChangesNothing) {
  PromptQueue q;
  enter(q, "one");  // turn 1
  enter(q, "two");  // waits as 2
  EXPECT_EQ(sent(q.settle_and_next()), Sent(std::pair("two", 3)));
  // Turn 1 was settled meanwhile; its end arrives late.
  EXPECT_TRUE(std::holds_alternative<Nothing>(q.on_turn_done(1)));
  EXPECT_TRUE(q.busy);
  EXPECT_EQ(q.in_flight, 3u);
  enter(q, "three");
  EXPECT_EQ(ids(q), (std::vector<std::uint64_t>{4}));
}

TEST(PromptQueue, EmptyPromptsAreRefusedWithoutUsingANumber) {
  struct Case {
    const char* name;
    QueuedPrompt prompt;
    bool empty;
  };
  const auto with_blocks = [](std::string text, Json blocks) {
    QueuedPrompt p;
    p.text = std::move(text);
    for (auto& b : blocks) p.blocks.push_back(b);
    return p;
  };
  QueuedPrompt file_only;
  file_only.files = {"a.txt"};
  QueuedPrompt image_only;
  image_only.images = {Json{{"data", "AA=="}, {"mime", "image/png"}, {"name", "x.png"}}};
  QueuedPrompt attachment_only;
  attachment_only.attachments = {transcript::UserAttachment{.kind = "file", .path = "/a", .name = "a"}};
  const Case cases[] = {
      {"nothing at all", QueuedPrompt{}, true},
      {"white space text and block", with_blocks(" \n\t", Json::parse(R"([{"type":"text","text":"  \n"}])")),
       true},
      {"blocks without a type text",
       with_blocks("", Json::parse(R"([{"text":"hi"},{"type":7,"data":"x"},"text",null])")), true},
      {"a text block whose text is not a text", with_blocks("", Json::parse(R"([{"type":"text","text":5}])")),
       true},
      {"text outside any block", with_blocks(" hi ", Json::array()), false},
      {"a text block", with_blocks("", Json::parse(R"([{"type":"text","text":" x"}])")), false},
      {"a non-text block", with_blocks("", Json::parse(R"([{"type":"image","data":""}])")), false},
      {"a file only", file_only, false},
      {"an image only", image_only, false},
      {"an attachment only", attachment_only, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptQueue q;
    const auto effect = q.on_enter(c.prompt);
    if (c.empty) {
      ASSERT_FALSE(effect.has_value());
      EXPECT_EQ(effect.error().kind(), error::Kind::empty_prompt);
      EXPECT_EQ(q.counter, 0u);
      EXPECT_FALSE(q.busy);
    } else {
      ASSERT_TRUE(effect.has_value());
      EXPECT_TRUE(std::holds_alternative<Send>(*effect));
    }
  }
  // Refused while busy too: no queue id is spent on it.
  PromptQueue q;
  enter(q, "run");
  EXPECT_FALSE(q.on_enter(QueuedPrompt{}).has_value());
  enter(q, "wait");
  EXPECT_EQ(ids(q), (std::vector<std::uint64_t>{2}));
}

TEST(PromptQueue, SteeredPromptsStayUntilTakenOrUnmarked) {
  PromptQueue q;
  enter(q, "run");  // turn 1
  enter(q, "a");    // 2
  enter(q, "b");    // 3
  ASSERT_NE(q.mark_steering(2), nullptr);
  EXPECT_EQ(q.mark_steering(2), nullptr) << "already marked";
  EXPECT_EQ(q.mark_steering(9), nullptr) << "not waiting";
  EXPECT_FALSE(q.take(2).has_value()) << "a steered prompt cannot be unqueued";

  // A clear drops only the unmarked ones.
  q.on_clear();
  EXPECT_EQ(ids(q), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(q.busy);

  // Nothing unmarked is left: the turn end leaves the queue idle with the steered prompt waiting.
  EXPECT_TRUE(std::holds_alternative<Nothing>(q.on_turn_done(1)));
  EXPECT_FALSE(q.busy);
  EXPECT_EQ(ids(q), (std::vector<std::uint64_t>{2}));

  EXPECT_TRUE(q.unmark_steering(2));
  EXPECT_FALSE(q.unmark_steering(2)) << "no longer marked";
  EXPECT_FALSE(q.unmark_steering(7)) << "no such prompt";
  const Effect next = q.settle_and_next();
  EXPECT_EQ(sent(next), Sent(std::pair("a", 4)));

  // take_steered removes marked and unmarked prompts alike.
  enter(q, "c");  // 5
  enter(q, "d");  // 6
  ASSERT_NE(q.mark_steering(5), nullptr);
  ASSERT_TRUE(q.take_steered(5).has_value());
  EXPECT_EQ(q.take_steered(6)->text, "d");
  EXPECT_FALSE(q.take_steered(6).has_value());
  EXPECT_TRUE(q.waiting.empty());
}

TEST(PromptQueue, SettleReleasesTheQueueAndClearsMarks) {
  PromptQueue q;
  enter(q, "run");  // 1
  enter(q, "old");  // 2
  ASSERT_NE(q.mark_steering(2), nullptr);
  q.settle();
  EXPECT_FALSE(q.busy);
  EXPECT_FALSE(q.in_flight.has_value());
  ASSERT_EQ(q.waiting.size(), 1u);
  EXPECT_FALSE(q.waiting.front().steering);
  // A prompt entered now goes out at once, ahead of the one still waiting.
  EXPECT_EQ(sent(enter(q, "new")), Sent(std::pair("new", 3)));
  EXPECT_EQ(sent(q.on_turn_done(3)), Sent(std::pair("old", 4)));
  EXPECT_TRUE(q.waiting.empty());
}

TEST(PromptQueue, PromptsEnteredWhileHeldWaitForTheRelease) {
  PromptQueue q;
  q.hold();
  EXPECT_TRUE(std::holds_alternative<Nothing>(enter(q, "early")));
  EXPECT_EQ(ids(q), (std::vector<std::uint64_t>{1}));
  // No turn runs, so no turn end releases it.
  EXPECT_TRUE(std::holds_alternative<Nothing>(q.on_turn_done(1)));
  EXPECT_TRUE(q.busy);
  EXPECT_EQ(sent(q.settle_and_next()), Sent(std::pair("early", 2)));
  // Holding again (a restart) drops the turn in flight but keeps what waits.
  enter(q, "later");  // 3
  q.hold();
  EXPECT_FALSE(q.in_flight.has_value());
  EXPECT_TRUE(std::holds_alternative<Nothing>(q.on_turn_done(2)));
  EXPECT_EQ(sent(q.settle_and_next()), Sent(std::pair("later", 4)));
}

TEST(PromptQueue, APromptThatCouldNotBeSentGoesBackFirstWithItsId) {
  PromptQueue q;
  enter(q, "run");     // 1
  enter(q, "queued");  // 2
  enter(q, "after");   // 3
  Effect next = q.on_turn_done(1);
  ASSERT_EQ(sent(next), Sent(std::pair("queued", 4)));
  // The holder is gone: the line is not sent and the prompt goes back.
  q.put_back(std::move(std::get<Send>(next).prompt));
  EXPECT_EQ(ids(q), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(q.in_flight, 4u) << "the failed turn stays in flight until the queue is settled";
  // It can still be unqueued under the id the user saw.
  ASSERT_TRUE(q.mark_steering(2) != nullptr);
  EXPECT_TRUE(q.unmark_steering(2));
  // The resume releases the queue and the put-back prompt goes first.
  next = q.settle_and_next();
  ASSERT_EQ(sent(next), Sent(std::pair("queued", 5)));
  EXPECT_EQ(std::get<Send>(next).prompt.id, 2u);

  // A prompt that never waited gets a queue id of its own when it goes back.
  PromptQueue fresh;
  Effect first = enter(fresh, "direct");
  fresh.put_back(std::move(std::get<Send>(first).prompt));
  EXPECT_EQ(ids(fresh), (std::vector<std::uint64_t>{2}));
}

TEST(SupervisorQueues, ReadersSeeWaitingPromptsAndSettleReportsBusy) {
  agent::Supervisor sup;
  EXPECT_EQ(sup.queue_len("a"), 0u);
  EXPECT_FALSE(sup.settle_turn("a"));
  EXPECT_TRUE(sup.queued_ids("a").empty());

  PromptQueue& q = sup.queue_of("a");
  enter(q, "run");
  enter(q, "x");
  enter(q, "y");
  ASSERT_NE(q.mark_steering(3), nullptr);
  EXPECT_EQ(sup.queue_len("a"), 2u) << "steered prompts count";
  EXPECT_EQ(sup.queued_ids("a"), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(sup.queued_texts("a"), (std::vector<std::string>{"x", "y"}));

  EXPECT_TRUE(sup.settle_turn("a"));
  EXPECT_FALSE(sup.settle_turn("a"));
  EXPECT_FALSE(sup.slots.at("a").queue->waiting.back().steering);
  EXPECT_EQ(sup.queue_len("a"), 2u);
}

}  // namespace
}  // namespace talvo::queue::queue_test
