#include "agents/transcript/transcript_plan.h"

#include <gtest/gtest.h>

namespace talvo::transcript {
namespace {

TEST(TranscriptPlans, EntriesFromElements) {
  struct Case {
    const char* value;
    std::vector<PlanEntry> entries;
  };
  // A missing or non-string status becomes "pending", while a string is kept as written, even "In
  // Progress!". Elements that are not objects are skipped, and "entries" must be an array inside
  // an object.
  const Case cases[] = {
      // The first member that is a string wins, even when it trims to nothing.
      {R"({"entries":[{"content":"  ","text":"t"}]})", {}},
      {R"({"entries":[{"content":3,"text":" t ","title":"x"}]})", {{"t", "pending"}}},
      {R"({"entries":[{"title":"x","status":"In Progress!"}]})", {{"x", "In Progress!"}}},
      {R"({"entries":[{"content":"a","status":1},"b",null,{"text":"c","status":"done"}]})",
       {{"a", "pending"}, {"c", "done"}}},
      {R"({"entries":{"content":"a"}})", {}},
      {R"([{"content":"a"}])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_entries(Json::parse(c.value)), c.entries) << c.value;

  EXPECT_EQ(todo_entries(Json::parse(R"({"rawInput":{"todos":[{"content":"a"}]}})")),
            (std::vector<PlanEntry>{{"a", "pending"}}));
  EXPECT_TRUE(todo_entries(Json::parse(R"({"todos":[{"content":"a"}]})")).empty());
  EXPECT_TRUE(todo_entries(Json::parse(R"({"rawInput":{"todos":"a"}})")).empty());
}

TEST(TranscriptPlans, PushRefreshesThePlanWithoutId) {
  std::vector<Block> blocks;
  // Without entries and without an existing plan, no block is created.
  push_plan(blocks, {});
  EXPECT_TRUE(blocks.empty());

  blocks.emplace_back(Block::Plan{{{"old", "pending"}}, std::nullopt, "# md"});
  blocks.emplace_back(Block::Plan{{}, "p1", std::nullopt});
  // The plan without id is found although "p1" comes after it; its entries are replaced and its
  // markdown stays.
  push_plan(blocks, {{"new", "done"}});
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], Block(Block::Plan{{{"new", "done"}}, std::nullopt, "# md"}));

  // A plan with an id is never reused here, so a second block is appended.
  std::vector<Block> only_with_id{Block::Plan{{}, "p1", std::nullopt}};
  push_plan(only_with_id, {{"a", "pending"}});
  ASSERT_EQ(only_with_id.size(), 2u);
  EXPECT_EQ(only_with_id[1], Block(Block::Plan{{{"a", "pending"}}, std::nullopt, std::nullopt}));
}

TEST(TranscriptPlans, UpsertByIdAndMarkdown) {
  std::vector<Block> blocks;
  // The markdown type without any text stores an empty string, not an absent value.
  upsert_plan(blocks, Json::parse(R"({"planId":"p1","type":"markdown"})"));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], Block(Block::Plan{{}, "p1", ""}));

  // Unlike push_plan, this replaces the whole content: the entries come in and the markdown is
  // dropped.
  upsert_plan(blocks, Json::parse(R"({"planId":"p1","entries":[{"content":"a"}]})"));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], Block(Block::Plan{{{"a", "pending"}}, "p1", std::nullopt}));

  // No id, no entries: a plan without id is still added, and found by an absent id.
  upsert_plan(blocks, Json::parse(R"({"type":"list"})"));
  ASSERT_EQ(blocks.size(), 2u);
  // These compare addresses, so find_plan must return the block's own plan and not a copy. Such
  // pointers lead into the vector and may dangle once it grows.
  EXPECT_EQ(find_plan(blocks, std::nullopt), blocks[1].as<Block::Plan>());
  EXPECT_EQ(find_plan(blocks, "p1"), blocks[0].as<Block::Plan>());
  EXPECT_EQ(find_plan(blocks, "p2"), nullptr);
}

}  // namespace
}  // namespace talvo::transcript
