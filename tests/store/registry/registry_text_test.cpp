/*
 * Checks the text and record rules of the registry without touching the disk. The label tests go
 * from raw message text to one trimmed line, and then to the order in which a record picks its
 * shown name. The task tests cover how ids are gathered from several places without repeats, and
 * how closing a task keeps its stage and times consistent. The MarkClosed steps build on one
 * another, so their order matters.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "store/registry/registry_records.h"

namespace talvo::registry {
namespace {

TEST(RegistryText, OneLineLabel) {
  struct Case {
    const char* text;
    std::size_t max;
    const char* label;
  };
  // A sender tag is dropped first, then white space runs become single blanks, then the text is
  // cut to max characters. The ellipsis comes on top of max: the 54-character text keeps 44
  // characters of whole words and blanks plus abcd, 48 in all, and then gains the mark. With max
  // 44 the cut ends on a blank, so 43 characters remain before the mark.
  const Case cases[] = {
      {"[from agent_id=a-1] fix the\n  login\ttest ", 48, "fix the login test"},
      {"[from Vesk \u00b7 CLI \u00b7 x] hello", 48, "hello"},
      {"[\u6765\u81ea Vesk \u00b7 \u7ec8\u7aef] \u4f60\u597d", 48, "\u4f60\u597d"},
      {"[from a friend] hello", 48, "[from a friend] hello"},  // not a sender tag
      {"[from agent_id=a-1 no close", 48, "[from agent_id=a-1 no close"},
      {"  \n ", 48, ""},
      {"word\u00a0word\u2028next", 48, "word word next"},  // Unicode white space splits too
      {"abcdefghij abcdefghij abcdefghij abcdefghij abcdefghij", 48,
       "abcdefghij abcdefghij abcdefghij abcdefghij abcd\u2026"},
      {"abcdefghij abcdefghij abcdefghij abcdefghij abcd efghij", 44,
       "abcdefghij abcdefghij abcdefghij abcdefghij\u2026"},        // trailing blank of the cut removed
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9\u2026"},  // counted in characters
  };
  for (const auto& c : cases) EXPECT_EQ(one_line_label(c.text, c.max), c.label) << c.text;
}

TEST(RegistryText, StripSourceKeepsTextThatIsNotATag) {
  // A tag counts only at the very start, with a known sender form and a closing bracket; the white
  // space after it goes too.
  EXPECT_EQ(strip_source("[from agent_id=x]   reply"), "reply");
  EXPECT_EQ(strip_source("[from Vesk \u00b7 a \u00b7 b]\n\nbody"), "body");
  EXPECT_EQ(strip_source("[from x] y"), "[from x] y");
  EXPECT_EQ(strip_source("hello [from agent_id=x] y"), "hello [from agent_id=x] y");
  EXPECT_EQ(strip_source("[fromagent_id=x] y"), "[fromagent_id=x] y");
}

TEST(RegistryText, LineupKey) {
  // Names are trimmed, empty ones dropped, repeats merged, and the rest sorted by byte value,
  // which puts the capital C before a. The same set in another order thus gives the same key.
  EXPECT_EQ(lineup_key({" b ", "", "a", "b", "C"}), "C+a+b");
  EXPECT_EQ(lineup_key({}), "");
}

TEST(RegistryText, DisplayLabelFallsBackInOrder) {
  AgentRec a;
  a.backend = "claude";
  const BackendNameFn catalogue = [](std::string_view id) -> std::optional<std::string> {
    if (id == "claude") return "Claude Code";
    return std::nullopt;
  };
  // Each step adds a source that outranks the one before: backend id, catalogue name, summary,
  // title override. A blank override counts as unset, so the summary still shows through.
  EXPECT_EQ(a.display_label(), "claude");
  EXPECT_EQ(a.display_label(catalogue), "Claude Code");
  a.summary = "  Summary\nline ";
  EXPECT_EQ(a.display_label(catalogue), "Summary line");
  a.title_override = " \n ";
  EXPECT_EQ(a.display_label(catalogue), "Summary line");
  a.title_override = "Title";
  EXPECT_EQ(a.display_label(catalogue), "Title");

  AgentRec blank;
  // A backend of blanks only is no usable id, which leaves the fixed word as the last resort.
  blank.backend = "   ";
  EXPECT_EQ(blank.display_label(), "Agent");
  blank.backend = " x ";
  EXPECT_EQ(blank.display_label(catalogue), " x ");  // the id itself, untrimmed
}

TEST(RegistryText, ProjectNames) {
  ProjectRec p;
  p.path = "/home/u/code/alpha/";
  // A trailing slash or dot is passed over to reach the last real folder name. A path ending in ..
  // has no such name and is shown whole, as is the root.
  EXPECT_EQ(p.dir_name(), "alpha");
  p.path = "/home/u/code/alpha/.";
  EXPECT_EQ(p.dir_name(), "alpha");
  p.path = "/";
  EXPECT_EQ(p.dir_name(), "/");
  p.path = "/home/u/..";
  EXPECT_EQ(p.dir_name(), "/home/u/..");
  // The byte 0xff is not valid UTF-8, so it is shown as the replacement character.
  p.path = std::string("/home/u/bad\xff");
  EXPECT_EQ(p.dir_name(), "bad\uFFFD");
  EXPECT_EQ(p.display_name(), "bad\uFFFD");
  p.alias = "  ";
  EXPECT_EQ(p.display_name(), "bad\uFFFD");
  p.alias = " Nice ";
  EXPECT_EQ(p.display_name(), "Nice");
}

TEST(TaskRecord, ProjectsAndOwnedWorktreesEachOnceInOrder) {
  TaskRec t;
  t.project_id = "p1";
  t.worktree_id = "w-own";
  // The hub repeats p1 and has one empty project id; neither adds an entry. Entry b is marked
  // false, so w-b is not among the owned worktrees.
  t.hub = TaskHub{"s",
                  "/h",
                  "w-root",
                  std::nullopt,
                  {{"a", "p2", "w-a", true}, {"b", "p1", "w-b", false}, {"c", "", "w-c", true}}};
  t.mount_history = {{"x", "p3", std::nullopt, true}, {"y", "p2", std::nullopt, false}};
  EXPECT_EQ(t.project_ids(), (std::vector<std::string>{"p1", "p2", "p3"}));
  // The hub's root worktree comes first, then its marked entries, and the task's own worktree
  // last.
  EXPECT_EQ(t.owned_worktree_ids(), (std::vector<std::string>{"w-root", "w-a", "w-c", "w-own"}));
}

TEST(TaskRecord, MarkClosed) {
  TaskRec t;
  t.stage = Stage::in_progress;
  t.stage_ts = 1000;

  // Closing never goes back before the last stage change.
  auto c = t.mark_closed(Stage::done, 500);
  // The close asked for at 500 lies before the stage change at 1000, so it is moved to 1000 + 1.
  EXPECT_TRUE(c.newly);
  EXPECT_EQ(c.at, 1001u);
  EXPECT_EQ(t.done_ts, 1001u);
  EXPECT_EQ(t.stage, Stage::done);
  EXPECT_EQ(t.stage_ts, 1001u);

  // A second close keeps the first time; a task moved back meanwhile takes the stage again at it.
  t.stage = Stage::in_review;
  t.stage_ts = 3000;
  c = t.mark_closed(Stage::done, 5000);
  EXPECT_FALSE(c.newly);
  EXPECT_EQ(c.at, 1001u);
  EXPECT_EQ(t.done_ts, 1001u);
  EXPECT_EQ(t.stage, Stage::done);
  EXPECT_EQ(t.stage_ts, 1001u);

  // Switching to the other closed stage counts as a new close and clears the earlier done time, so
  // the two times are never both set here.
  c = t.mark_closed(Stage::canceled, 6000);
  EXPECT_TRUE(c.newly);
  EXPECT_FALSE(t.done_ts);
  EXPECT_EQ(t.canceled_ts, 6000u);
  EXPECT_EQ(t.stage, Stage::canceled);

  // A stage that is not a closing one leaves the task as it was.
  c = t.mark_closed(Stage::ready, 7000);
  EXPECT_FALSE(c.newly);
  EXPECT_EQ(t.stage, Stage::canceled);

  TaskRec late;
  // One more than the largest value would wrap to 0 and put the close before the stage change.
  late.stage_ts = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(late.mark_closed(Stage::done, 1).at, std::numeric_limits<std::uint64_t>::max());  // saturates
}

}  // namespace
}  // namespace talvo::registry
