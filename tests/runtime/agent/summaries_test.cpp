// Summaries an agent takes from its session titles, the task titles its lead agent lends, and the
// marks a failed turn leaves.
#include "runtime/agent/summaries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/transcript/transcript_user.h"
#include "support/base/temp_dir.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

using protocol::AgentStatus;

TEST(CleanAutoSummary, MakesOneShortLineOrNothing) {
  // 200 characters are cut to 120 and an ellipsis is added, so the result has 121.
  const std::string long_title(200, 'x');
  const std::string note = transcript::hint("a note");
  struct Case {
    std::string text;
    std::optional<std::string> summary;
  };
  // A sender prefix or a note that is never closed gives nothing at all, rather than a summary
  // made of its remains. A closed one is dropped and the text after it is used.
  const Case cases[] = {
      {"  Fix the build  ", "Fix the build"},
      {"first line\nsecond   line", "first line second line"},
      {long_title, std::string(120, 'x') + "\u2026"},
      {"[from agent_id=abc] Review the patch", "Review the patch"},
      {"[from Alice \u00b7 Lead \u00b7 agent_id=abc]\nPlan it", "Plan it"},
      {"[from agent_id=abc never closed", std::nullopt},
      {note, std::nullopt},
      {note + "\nTidy up", "Tidy up"},
      {"<vesk>unfinished note", std::nullopt},
      {"   \n\t ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_auto_summary(c.text), c.summary) << c.text;
}

// Four worktrees, three with a task: one open, one with a locked title and one with a source. Each
// task has its own lead, and "helper" sits in the open task's tree without leading it.
class SummaryTest : public ::testing::Test {
 protected:
  SummaryTest() {
    rt_ = testing::make_test_runtime(dir_.path());
    shared_ = rt_->shared_ptr();
    auto reg = shared_->registry.lock();
    registry::ProjectRec project;
    project.id = "p1";
    project.path = dir_.path();
    for (const char* id : {"w-plain", "w-task", "w-locked", "w-issue"}) {
      registry::WorktreeRec tree;
      tree.id = id;
      tree.path = dir_.path() / id;
      tree.name = id;
      // `id + 1` skips the first letter, so "w-task" gives "-task" and the task id becomes
      // "t-task". The lead agents' ids below are built the same way.
      if (std::string(id) != "w-plain") tree.task = std::string("t") + (id + 1);
      project.worktrees.push_back(tree);
    }
    reg->projects.push_back(project);
    for (const char* id : {"t-task", "t-locked", "t-issue"}) {
      registry::TaskRec task;
      task.id = id;
      task.title = "old";
      task.lead_agent_id = std::string("lead") + (id + 1);
      task.title_locked = std::string(id) == "t-locked";
      // One default source is enough to make this a task that came from a work item.
      if (std::string(id) == "t-issue") task.sources.emplace_back();
      reg->tasks.push_back(task);
    }
    for (const auto& [agent, tree] :
         std::vector<std::pair<std::string, std::string>>{{"plain", "w-plain"},
                                                          {"lead-task", "w-task"},
                                                          {"lead-locked", "w-locked"},
                                                          {"lead-issue", "w-issue"},
                                                          {"helper", "w-task"}}) {
      registry::AgentRec rec;
      rec.id = agent;
      rec.worktree_id = tree;
      rec.backend = "nosuchbackend";
      reg->agents.push_back(rec);
    }
  }

  // Returns a copy, so the lock is released before the caller looks at it. The agent must exist,
  // as the lookup is dereferenced unchecked.
  registry::AgentRec agent(const std::string& id) { return **shared_->registry.lock()->agent(id); }
  std::optional<std::string> task_title(const std::string& id) {
    auto reg = shared_->registry.lock();
    return (*reg->task_mut(id))->title;
  }

  testing::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<state::RuntimeState> shared_;
};

TEST_F(SummaryTest, FirstTitleBecomesTheSummaryOnce) {
  maybe_set_summary(*shared_, "plain", "  First title ");
  // The first title locked the summary, so this one has no effect.
  maybe_set_summary(*shared_, "plain", "Second title");
  EXPECT_EQ(agent("plain").summary, "First title");
  EXPECT_TRUE(agent("plain").summary_locked);

  // A title that cleans to nothing sets nothing and locks nothing.
  maybe_set_summary(*shared_, "helper", transcript::hint("only a note"));
  // Staying unlocked matters: a later, usable title can still become the summary.
  EXPECT_EQ(agent("helper").summary, "");
  EXPECT_FALSE(agent("helper").summary_locked);

  // Unknown agents are ignored.
  maybe_set_summary(*shared_, "nobody", "Title");
}

TEST_F(SummaryTest, TheLeadLendsItsSummaryToAnOpenTaskTitle) {
  maybe_set_summary(*shared_, "lead-task", "Ship it");
  maybe_set_summary(*shared_, "lead-locked", "Ship it");
  maybe_set_summary(*shared_, "lead-issue", "Ship it");
  EXPECT_EQ(task_title("t-task"), "Ship it");
  EXPECT_EQ(task_title("t-locked"), "old") << "a locked title stays";
  EXPECT_EQ(task_title("t-issue"), "old") << "a title from a work item stays";

  // An agent of the task that does not lead it leaves the title alone.
  { shared_->registry.lock()->task_mut("t-task").value()->title = "old"; }
  // The title was put back to "old" first, since otherwise a change made by the helper could not
  // be told from the lead's.
  maybe_set_summary(*shared_, "helper", "Other");
  EXPECT_EQ(task_title("t-task"), "old");
  EXPECT_EQ(agent("helper").summary, "Other");
}

TEST_F(SummaryTest, FailedTurnMarksTheAgentAndHandsBackItsWaiters) {
  struct Case {
    const char* name;
    bool focused;
    std::uint32_t unread_count;
  };
  // The first case passes no focused agent and counts one unread. The second passes the failing
  // agent itself, which the user is looking at, so nothing is unread.
  for (const Case& c : {Case{"other agent in focus", false, 1}, Case{"this agent in focus", true, 0}}) {
    SCOPED_TRACE(c.name);
    // record_failed_turn takes the registry by reference, so the caller holds the lock throughout,
    // and `rec` is used only while it does. It is released at the end of each pass.
    auto reg = shared_->registry.lock();
    auto* rec = *reg->agent_mut("plain");
    // Both passes use the same agent, so every field is reset. Otherwise the first pass's error
    // status and unread count would carry over into the second.
    rec->status = AgentStatus::running;
    rec->unread_count = 0;
    rec->unread_done = false;
    rec->last_activity = 0;
    rec->notify = {"w1", "w2"};
    const auto waiters = record_failed_turn(*shared_, *reg, "plain",
                                            c.focused ? std::optional<std::string>("plain") : std::nullopt);
    EXPECT_EQ(waiters, (std::vector<std::string>{"w1", "w2"}));
    EXPECT_EQ(rec->status, AgentStatus::error);
    EXPECT_NE(rec->last_activity, 0u);
    EXPECT_EQ(rec->unread_count, c.unread_count);
    // A failed turn raises the unread count but doesn't count as done.
    EXPECT_FALSE(rec->unread_done);
    // The waiters were handed to the caller and removed here, so a second failure can't report to
    // them again.
    EXPECT_TRUE(rec->notify.empty());
  }
  auto reg = shared_->registry.lock();
  // An unknown agent yields an empty list and no error.
  EXPECT_TRUE(record_failed_turn(*shared_, *reg, "nobody", std::nullopt).empty());
}

}  // namespace
}  // namespace talvo::runtime
