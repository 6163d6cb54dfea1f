// The start cause of an agentflow run started by hand for a task: the made-up "task.picked" event
// and its data, and the refusals of an item that names no task, another event or a worktree that
// is not the task's.
#include "tasks/records/item_cause.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;

// Project "p1" (main worktree "w-main", worktree "w-feat" of task "t1", worktree "w-free" bound to
// no task) and project "p2" (worktree "w-p2" bound to "t1"). Task "t1" ("Fix login", in progress,
// one GitHub source) belongs to p1; task "t-loose" has no project, no title and no source.
class ItemCause : public ::testing::Test {
 protected:
  void SetUp() override {
    registry::Registry reg;
    registry::ProjectRec p1 = testing::kind_project("p1", dir_ / "p1", protocol::ProjectKind::git, "w-main");
    registry::TaskRec t1 = testing::task_on_own_worktree(p1, "t1", "w-feat", dir_ / "feat", "feat");
    t1.title = "Fix login";
    t1.sources.push_back({"github", "issue", "12", "https://example.invalid/12"});
    p1.worktrees.push_back(testing::named_worktree("w-free", dir_ / "free", "free"));
    registry::ProjectRec p2 =
        testing::kind_project("p2", dir_ / "p2", protocol::ProjectKind::git, "w-p2-main");
    auto other = testing::named_worktree("w-p2", dir_ / "p2wt", "p2wt");
    other.task = "t1";
    p2.worktrees.push_back(other);
    registry::TaskRec loose;
    loose.id = "t-loose";
    reg.projects = {p1, p2};
    reg.tasks = {t1, loose};
    shared_ = testing::make_test_shared(dir_.path(), std::move(reg));
  }

  testing::TempDir dir_;
  std::shared_ptr<state::RuntimeState> shared_;
};

TEST_F(ItemCause, RefusesWhatIsNotThisTasksPick) {
  const struct {
    Json item;
    std::string want;
  } cases[] = {
      {{{"task_id", "t1"}}, "Unknown task event: "},
      {{{"event", 5}, {"task_id", "t1"}}, "Unknown task event: "},
      {{{"event", "task.created"}, {"task_id", "t1"}}, "Unknown task event: task.created"},
      {{{"event", "task.picked"}}, "missing task_id"},
      {{{"event", "task.picked"}, {"task_id", "nope"}}, "unknown task"},
      {{{"event", "task.picked"}, {"task_id", "t1"}, {"worktree_id", "nope"}}, "unknown worktree"},
      {{{"event", "task.picked"}, {"task_id", "t1"}, {"worktree_id", "w-free"}},
       "That worktree isn't on this task."},
      {{{"event", "task.picked"}, {"task_id", "t1"}, {"worktree_id", "w-main"}},
       "That worktree isn't on this task."},
      {{{"event", "task.picked"}, {"task_id", "t1"}, {"worktree_id", "w-p2"}},
       "That worktree belongs to another Project."},
  };
  for (const auto& c : cases) {
    auto cause = item_cause(*shared_, c.item);
    ASSERT_FALSE(cause.has_value()) << c.item;
    EXPECT_EQ(cause.error().fmt(), c.want) << c.item;
  }
}

TEST_F(ItemCause, MakesThePickedEventOfTheTask) {
  auto cause = item_cause(*shared_, {{"event", "task.picked"},
                                     {"task_id", "t1"},
                                     {"worktree_id", "w-feat"},
                                     {"text", "  \n look at the form\nmore"}});
  ASSERT_TRUE(cause.has_value()) << cause.error().fmt();
  EXPECT_EQ(cause->kind, flow::StartCause::Kind::item);
  EXPECT_EQ(cause->task_id, "t1");
  EXPECT_EQ(cause->worktree_id, "w-feat");
  ASSERT_TRUE(cause->event);
  const bus::BusEvent& e = *cause->event;
  EXPECT_EQ(e.topic, "task.picked");
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_GT(e.ts, 0u);
  EXPECT_EQ(e.source, (bus::EventSource{"user", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(e.subject, (bus::EventSubject{{"p1"}, "t1", std::nullopt, std::nullopt}));
  EXPECT_FALSE(e.dedup_key);
  EXPECT_EQ(e.summary, "look at the form");
  EXPECT_EQ(
      e.data,
      (Json{
          {"text", "  \n look at the form\nmore"},
          {"task_id", "t1"},
          {"project_id", "p1"},
          {"project_ids", {"p1"}},
          {"stage", "in_progress"},
          {"work_item",
           {{"source", "github"}, {"kind", "issue"}, {"id", "12"}, {"url", "https://example.invalid/12"}}}}));

  // A blank text takes the summary from the title; an empty worktree id is none.
  cause =
      item_cause(*shared_, {{"event", "task.picked"}, {"task_id", "t1"}, {"worktree_id", ""}, {"text", " "}});
  ASSERT_TRUE(cause.has_value()) << cause.error().fmt();
  EXPECT_EQ(cause->event->summary, "Fix login");
  EXPECT_EQ(cause->event->data["text"], " ");
  EXPECT_FALSE(cause->worktree_id);

  cause = item_cause(*shared_, {{"event", "task.picked"}, {"task_id", "t-loose"}});
  ASSERT_TRUE(cause.has_value()) << cause.error().fmt();
  EXPECT_EQ(cause->event->summary, "");
  EXPECT_EQ(cause->event->data, (Json{{"text", ""},
                                      {"task_id", "t-loose"},
                                      {"project_id", nullptr},
                                      {"project_ids", Json::array()},
                                      {"stage", "new"}}));
}

}  // namespace
}  // namespace talvo::tasks
