/*
 * Pins the rules for naming and finding councils: turning a name into an id, recognising draft and
 * untitled ids, choosing a member's vendor, and looking a council up by id or alias. The first
 * three are tables of independent cases. The lookup test instead works through one list in order,
 * because `claim_id` edits the aliases in place and later checks build on what earlier calls
 * removed.
 */
#include "store/councils/council_records.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::council {
namespace {

struct SlugCase {
  std::string name;
  std::vector<std::string> taken;
  std::string want;
};

TEST(CouncilSlug, MakesShortLowerCaseIdsAndNumbersTakenOnes) {
  const std::string forty(40, 'a');
  const std::string thirty_two(32, 'a');
  // The 32nd character is a separator: the cut leaves a trailing "-" that goes.
  const std::string sep_at_32 = std::string(31, 'b') + " tail";
  // Runs of other characters become one "-", and none is left at either end; a name with nothing
  // usable becomes "council". Ids are cut to 32 characters, and the number has to fit inside that
  // limit: when 32 letters are taken, the base shrinks to 30 so that "-2" still fits. Numbering
  // starts at 2 and takes the first free one.
  const std::vector<SlugCase> cases = {
      {"Code Review", {}, "code-review"},
      {"  Code Review  ", {}, "code-review"},
      {"Code Review", {"code-review"}, "code-review-2"},
      {"Code Review", {"code-review", "code-review-2"}, "code-review-3"},
      {"\xC3\x9C"
       "ber-Team!!",
       {},
       "ber-team"},
      {"!!! ???", {}, "council"},
      {"", {}, "council"},
      {"!!!", {"council"}, "council-2"},
      {"a  --  b", {}, "a-b"},
      {forty, {}, thirty_two},
      {forty, {thirty_two}, std::string(30, 'a') + "-2"},
      {sep_at_32, {}, std::string(31, 'b')},
      // KELVIN SIGN lower-cases to an ASCII "k"; a dotted capital I to "i" and a combining dot.
      {"\xE2\x84\xAA"
       "ey",
       {},
       "key"},
      {"\xC4\xB0"
       "x",
       {},
       "i-x"},
      {"Untitled", {"untitled"}, "untitled-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.name, c.taken), c.want) << c.name;
}

TEST(CouncilIds, DraftAndUntitledShapes) {
  struct Case {
    std::string id;
    bool draft;
    bool untitled;
  };
  // A draft id is "draft:" and 1 to 64 letters, digits, "-" or "_", so 64 pass and 65 do not. An
  // untitled id is the bare word or the word with "-" and digits, the shape `slug` gives
  // "Untitled" when that id is taken. Both prefixes are case-sensitive.
  const std::vector<Case> cases = {
      {"draft:" + std::string(64, 'x'), true, false},
      {"draft:" + std::string(65, 'x'), false, false},
      {"draft:a-B_9", true, false},
      {"draft:", false, false},
      {"draft:.", false, false},
      {"draft:a b", false, false},
      {"Draft:a", false, false},
      {"untitled", false, true},
      {"untitled-12", false, true},
      {"untitled-", false, false},
      {"untitled-2a", false, false},
      {"Untitled", false, false},
      {"untitled2", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_draft_id(c.id), c.draft) << c.id;
    EXPECT_EQ(is_untitled_id(c.id), c.untitled) << c.id;
  }
}

TEST(CouncilVendor, ExplicitThenModelThenBackend) {
  struct Case {
    std::string backend;
    std::optional<std::string> model;
    std::optional<std::string> vendor;
    std::string want;
  };
  // An explicit vendor wins after trimming and lower-casing, so " XAI " gives "xai"; a blank one
  // counts as absent. The model comes next, matched without regard to case. A blank or unknown
  // model falls through to the backend, which is matched exactly: "Claude" is not "claude" and
  // comes back unchanged.
  const std::vector<Case> cases = {
      {"codex", "openai/gpt-5", std::nullopt, "openai"},
      {"gemini", "Claude-Opus-4", std::nullopt, "anthropic"},
      {"claude", "o3-mini", std::nullopt, "openai"},
      {"claude", "  ", std::nullopt, "anthropic"},
      {"claude", "", std::nullopt, "anthropic"},
      {"gemini", std::nullopt, std::nullopt, "google"},
      {"goose", std::nullopt, std::nullopt, "goose"},
      {"Claude", std::nullopt, std::nullopt, "Claude"},
      {"goose", "gpt-4", " XAI ", "xai"},
      {"goose", "gpt-4", "  ", "openai"},
      {"goose", "mystery-model", std::nullopt, "goose"},
      {"kimi", "x/y/deepseek-r1", std::nullopt, "deepseek"},
      {"qwen", std::nullopt, std::nullopt, "alibaba"},
      {"grok", std::nullopt, std::nullopt, "xai"},
      // The last path segment decides, not an earlier one.
      {"goose", "gpt-x/llama", std::nullopt, "goose"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vendor_of(c.backend, c.model, c.vendor), c.want)
        << c.backend << " " << c.model.value_or("-") << " " << c.vendor.value_or("-");
  }
}

// Lookup and claiming are tested through the id and the aliases alone; the other fields are
// filler.
CouncilDef def(std::string id, std::vector<std::string> aliases) {
  return CouncilDef{
      .id = std::move(id), .aliases = std::move(aliases), .name = "n", .members = {}, .instruction = ""};
}

TEST(CouncilLookup, IdBeatsAliasAndClaimMovesAnId) {
  // Two clashes are built in: "b" is an alias of the first council and the id of the second, and
  // "shared" is an alias of the first and the third.
  std::vector<CouncilDef> councils = {def("a", {"shared", "b"}), def("b", {}), def("c", {"shared"})};
  EXPECT_EQ(find_def(councils, "b"), 1U);  // one council's id, another's alias
  // Among aliases the earliest council in the list wins.
  EXPECT_EQ(find_def(councils, "shared"), 0U);
  EXPECT_EQ(find_def(councils, "nope"), std::nullopt);
  EXPECT_EQ(taken_ids(councils), (std::vector<std::string>{"a", "b", "c"}));
  // The second argument is the index of a council to leave out, here "b". Aliases do not count as
  // taken ids, so "shared" appears in neither list.
  EXPECT_EQ(taken_ids(councils, 1), (std::vector<std::string>{"a", "c"}));

  // No council has "shared" as its id, so both holders of the alias lose it, while the first keeps
  // its other alias.
  claim_id(councils, "shared");
  EXPECT_EQ(councils[0].aliases, (std::vector<std::string>{"b"}));
  EXPECT_TRUE(councils[2].aliases.empty());

  // A council keeps its own id among its aliases untouched only when that is its id.
  councils[1].aliases = {"b"};
  claim_id(councils, "b");
  EXPECT_TRUE(councils[0].aliases.empty());
  EXPECT_EQ(councils[1].aliases, (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace talvo::council
