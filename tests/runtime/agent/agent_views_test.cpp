// Transcript pages of an agent: the paging rule on a long conversation, cut tool details, the reply
// of the newest page, and the cache-file road of an agent that is asleep.
#include "runtime/agent/agent_views.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/transcript/transcript_cache.h"
#include "runtime/runtime.h"
#include "support/base/temp_dir.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

using transcript::Block;

// Two rows depend on this size: the second user block at 200 must exist, and the default page of
// 100 blocks then starts at 250 - 100 = 150.
constexpr std::size_t kLong = 250;

// 250 blocks whose texts are their indexes; users speak at 0 and 200, the rest are replies.
std::vector<Block> long_conversation() {
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < kLong; ++i) {
    if (i == 0 || i == 200) {
      // The "ask " prefix is what page_indexes takes off again, and the whole text comes back as
      // the preview of the turn.
      blocks.emplace_back(Block::User{.text = "ask " + std::to_string(i), .files = {}, .attachments = {}});
    } else {
      blocks.emplace_back(Block::Assistant{.text = std::to_string(i), .message_id = std::nullopt});
    }
  }
  return blocks;
}

// The index each block of a reply page stands for.
std::vector<std::size_t> page_indexes(const Json& page) {
  std::vector<std::size_t> out;
  for (const Json& b : page) {
    // Works only for pages cut from long_conversation: a block without a text gives an empty
    // string here, on which std::stoul throws.
    std::string text = b.value("text", "");
    if (text.starts_with("ask ")) text = text.substr(4);
    out.push_back(std::stoul(text));
  }
  return out;
}

// Half-open like the pages themselves: 70 to 120 gives the 50 indexes 70..119, and equal bounds
// give an empty list.
std::vector<std::size_t> index_range(std::size_t from, std::size_t to) {
  std::vector<std::size_t> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

class AgentViews : public ::testing::Test {
 protected:
  AgentViews() {
    rt_ = testing::make_test_runtime(dir_.path());
    shared_ = rt_->shared_ptr();
  }

  // A registered agent (asleep: nothing in the supervisor) of backend session `session`.
  void add_agent(const std::string& id, std::optional<std::string> session) {
    registry::AgentRec rec;
    rec.id = id;
    rec.worktree_id = "w1";
    rec.backend = "nosuchbackend";
    // The session decides whether a cache file is read: a file saved under "s1" serves an agent of
    // session "s1", one saved under "s0" does not.
    rec.grok_session_id = std::move(session);
    // Nothing checks for an id already in the list, so a test adds each agent once.
    shared_->registry.lock()->agents.push_back(rec);
  }

  void set_live(const std::string& id, std::vector<Block> blocks) {
    // Replaces whatever list the agent had. The lock ends with the function, so no test holds it
    // while a handler runs.
    auto live = shared_->live_transcripts.lock();
    live->insert_or_assign(id, std::make_shared<agent::Blocks>(std::move(blocks)));
  }

  std::shared_ptr<const agent::Blocks> live_of(const std::string& id) {
    // The lock lasts only for this statement; the returned shared pointer keeps the blocks alive
    // after it.
    return agent::blocks_of(*shared_->live_transcripts.lock(), id);
  }

  std::filesystem::path cache_of(const std::string& id) { return *shared_->paths.agent_transcript(id); }

  Json call(Handler handler, const Json& params) {
    auto reply = handler(*rt_, Params(params));
    // The message after the check is evaluated only when it fails, so error() is not asked of a
    // good reply. An ASSERT cannot stand here because the function returns a value.
    EXPECT_TRUE(reply) << reply.error().fmt();
    // A failed call yields a null value, so the caller goes on and its own checks run against
    // that.
    return reply ? reply->body : Json();
  }

  // Declared first, so it exists before the runtime that gets its path and is destroyed after both
  // pointers below are released.
  testing::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<state::RuntimeState> shared_;
};

// A page is the half-open range from start to end. The end is `before`, capped at the total, or
// the total when `before` is absent or the transcript is asked; the start is end minus limit, not
// below 0. With before 120 and limit 50 that is 70..120, with before 30 and limit 100 it is 0..30.
// The limit is 100 when absent, but a larger one is honoured: 400 returns all 250 blocks.
TEST_F(AgentViews, PagesFollowTheEndAndLimitOfEachRequest) {
  set_live("a1", long_conversation());
  struct Case {
    const char* name;
    Handler handler;
    Json params;
    std::size_t start;
    std::size_t end;
  };
  const std::vector<Case> cases = {
      {"newest page by default", agent_transcript, Json{{"agent_id", "a1"}}, 150, 250},
      {"history without before is the newest page", agent_history, Json{{"agent_id", "a1"}}, 150, 250},
      {"history before 120, limit 50", agent_history,
       Json{{"agent_id", "a1"}, {"before", 120U}, {"limit", 50U}}, 70, 120},
      {"history before 30 fills from the first block", agent_history,
       Json{{"agent_id", "a1"}, {"before", 30U}, {"limit", 100U}}, 0, 30},
      {"history before past the end", agent_history, Json{{"agent_id", "a1"}, {"before", 1000U}}, 150, 250},
      {"history before 0", agent_history, Json{{"agent_id", "a1"}, {"before", 0U}}, 0, 0},
      {"transcript limit 0", agent_transcript, Json{{"agent_id", "a1"}, {"limit", 0U}}, 250, 250},
      {"history limit 0", agent_history, Json{{"agent_id", "a1"}, {"before", 120U}, {"limit", 0U}}, 120, 120},
      {"limit beyond the list", agent_transcript, Json{{"agent_id", "a1"}, {"limit", 400U}}, 0, 250},
      {"transcript ignores before", agent_transcript,
       Json{{"agent_id", "a1"}, {"before", 10U}, {"limit", 5U}}, 245, 250},
      {"a limit that is not an unsigned integer counts as absent", agent_transcript,
       Json{{"agent_id", "a1"}, {"limit", "5"}}, 150, 250},
      {"a negative before counts as absent", agent_history,
       Json{{"agent_id", "a1"}, {"before", -5}, {"limit", 10U}}, 240, 250},
      {"a fractional before counts as absent", agent_history,
       Json{{"agent_id", "a1"}, {"before", 12.5}, {"limit", 10U}}, 240, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json body = call(c.handler, c.params);
    // The fallback 999 is the start of no case, so a reply without the field fails instead of
    // passing as 0.
    EXPECT_EQ(body.value("start", std::size_t{999}), c.start);
    // The total is that of the whole conversation even when the page is empty.
    EXPECT_EQ(body.value("total", std::size_t{0}), kLong);
    EXPECT_EQ(page_indexes(body["blocks"]), index_range(c.start, c.end));
  }
}

TEST_F(AgentViews, DetailMaxCutsTheCopyOnlyAndCountsCharacters) {
  const std::string ascii(40, 'x');
  std::string wide;
  // This letter takes two bytes in UTF-8, so a cut counted in bytes would keep 5 of them at a
  // limit of 10, not 10.
  for (int i = 0; i < 40; ++i) wide += "\u00e4";
  std::vector<Block> blocks;
  // The third detail is exactly as long as the limit and must come back whole, without the
  // ellipsis; only longer ones are cut.
  for (const auto& detail : {ascii, wide, std::string(10, 'y')}) {
    blocks.emplace_back(
        Block::Tool{.id = "t", .name = "run", .status = "done", .detail = detail, .vesk = {}});
  }
  set_live("a1", blocks);

  std::string wide10;
  for (int i = 0; i < 10; ++i) wide10 += "\u00e4";
  // A cut detail is its first 10 characters, then a line break and an ellipsis, so the result is
  // longer than the limit itself.
  const std::vector<std::string> want = {std::string(10, 'x') + "\n\u2026", wide10 + "\n\u2026",
                                         std::string(10, 'y')};
  for (auto handler : {agent_transcript, agent_history}) {
    const Json body = call(handler, Json{{"agent_id", "a1"}, {"detail_max", 10U}});
    ASSERT_EQ(body["blocks"].size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(body["blocks"][i]["detail"], want[i]) << i;
  }
  EXPECT_EQ(*live_of("a1"), blocks) << "the stored transcript keeps its whole details";

  // As with the paging numbers, a limit given as a string counts as absent and the detail stays
  // whole.
  const Json uncut = call(agent_transcript, Json{{"agent_id", "a1"}, {"detail_max", "10"}});
  EXPECT_EQ(uncut["blocks"][0]["detail"], ascii);
}

TEST_F(AgentViews, TranscriptCarriesCommandsSequenceAndEveryUserTurn) {
  set_live("a1", long_conversation());
  const Json command{{"name", "review"}, {"description", "look it over"}};
  // The commands come from the agent's supervisor slot, not from its blocks, so they have to be
  // put there apart from set_live.
  shared_->supervisor.lock()->slot("a1").commands = std::vector<Json>{command};

  // Taken right before the call: the reply must carry this same number, so nothing may move the
  // sequence on in between.
  const std::uint64_t before = transcript::next_seq();
  const Json body = call(agent_transcript, Json{{"agent_id", "a1"}, {"limit", 10U}});
  EXPECT_EQ(body["commands"], Json::array({command}));
  EXPECT_EQ(body["seq"].get<std::uint64_t>(), before);
  // The anchors cover the whole list, not just the page.
  ASSERT_EQ(body["users"].size(), 2U);
  // The page holds blocks 240..249, all replies, so both anchors lie outside it; their indexes
  // count from the start of the conversation.
  EXPECT_EQ(body["users"][0]["index"], 0);
  EXPECT_EQ(body["users"][1]["index"], 200);
  EXPECT_EQ(body["users"][1]["preview"], "ask 200");

  const Json history = call(agent_history, Json{{"agent_id", "a1"}});
  // These three fields belong to the newest page only; a history page carries just its blocks and
  // their position.
  EXPECT_FALSE(history.contains("users") || history.contains("commands") || history.contains("seq"));
}

// An id nobody knows is not an error but an empty page; an error comes only when the parameters
// hold no string id.
TEST_F(AgentViews, UnknownAgentsAndMissingIdsAnswerAsTheyShould) {
  for (auto handler : {agent_transcript, agent_history}) {
    const Json body = call(handler, Json{{"agent_id", "ghost"}});
    EXPECT_EQ(body["blocks"], Json::array());
    EXPECT_EQ(body["start"], 0);
    EXPECT_EQ(body["total"], 0);
    // The three ways to have no id: the key is absent, its value is a number, or the parameters
    // are not an object at all.
    for (const Json& params : {Json::object(), Json{{"agent_id", 7}}, Json(nullptr)}) {
      auto reply = handler(*rt_, Params(params));
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code(), "error");
      EXPECT_EQ(reply.error().fmt(), "missing agent_id");
    }
  }
  const Json body = call(agent_transcript, Json{{"agent_id", "ghost"}});
  // Empty lists rather than null, so a client can walk them without a special case.
  EXPECT_EQ(body["commands"], Json::array());
  EXPECT_EQ(body["users"], Json::array());
}

TEST_F(AgentViews, SleepingAgentReadsItsCacheOnceAndKeepsItLive) {
  const auto conversation = long_conversation();
  // Blocks 0, 1 and 2: one user turn and two replies, hence the single anchor expected below.
  const std::vector<Block> cached(conversation.begin(), conversation.begin() + 3);
  add_agent("a1", "s1");
  transcript::save_cached(cache_of("a1"), "s1", cached);

  // Has to come before the transcript call, which puts the cached blocks in memory and would make
  // this total 3.
  EXPECT_EQ(call(agent_history, Json{{"agent_id", "a1"}})["total"], 0)
      << "history pages only what is in memory";

  const Json body = call(agent_transcript, Json{{"agent_id", "a1"}});
  EXPECT_EQ(body["total"], 3);
  EXPECT_EQ(page_indexes(body["blocks"]), index_range(0, 3));
  EXPECT_EQ(body["users"].size(), 1U);

  // With the file gone, the blocks checked from here on can only come from memory.
  std::filesystem::remove(cache_of("a1"));
  ASSERT_NE(live_of("a1"), nullptr);
  EXPECT_EQ(*live_of("a1"), cached);
  // The same request road that found nothing before now pages the loaded blocks: before 2 gives
  // 0..2 of 3.
  const Json older = call(agent_history, Json{{"agent_id", "a1"}, {"before", 2U}});
  EXPECT_EQ(older["total"], 3);
  EXPECT_EQ(page_indexes(older["blocks"]), index_range(0, 2));
}

// Four agents, each with a cache file on disk, differ in one point: the session of the file, no
// session of their own, an empty live list, and a filled live list. Only the empty live list lets
// the file be read.
TEST_F(AgentViews, CacheIsReadOnlyForTheAgentsOwnSessionAndNeverOverLiveBlocks) {
  const auto conversation = long_conversation();
  const std::vector<Block> cached(conversation.begin(), conversation.begin() + 3);
  add_agent("foreign", "s1");
  transcript::save_cached(cache_of("foreign"), "s0", cached);
  add_agent("sessionless", std::nullopt);
  transcript::save_cached(cache_of("sessionless"), "s1", cached);
  add_agent("empty-live", "s1");
  set_live("empty-live", {});
  transcript::save_cached(cache_of("empty-live"), "s1", cached);
  add_agent("busy", "s1");
  // Block 7 is not among the cached blocks 0..2, so the page shows by its index which source
  // answered.
  set_live("busy", {conversation[7]});
  transcript::save_cached(cache_of("busy"), "s1", cached);

  EXPECT_EQ(call(agent_transcript, Json{{"agent_id", "foreign"}})["total"], 0);
  EXPECT_EQ(call(agent_transcript, Json{{"agent_id", "sessionless"}})["total"], 0);
  EXPECT_EQ(call(agent_transcript, Json{{"agent_id", "empty-live"}})["total"], 3)
      << "an empty live transcript counts as none";
  const Json busy = call(agent_transcript, Json{{"agent_id", "busy"}});
  EXPECT_EQ(page_indexes(busy["blocks"]), std::vector<std::size_t>{7});
}

}  // namespace
}  // namespace talvo::runtime
