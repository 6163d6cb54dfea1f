/*
 * Checks how closed work items close the tasks that refer to them. closing_of makes the decision
 * from a task's references and a list of items, prune_done_tasks carries it out on the registry
 * and announces it, and prune_cached does the same from the poll state stored for the project's
 * folder. The first test covers the decision alone; the others need a fixture, whose registry and
 * task events they inspect.
 */
#include <gtest/gtest.h>

#include "github/close.h"
#include "github/gh.h"
#include "github_fixture.h"
#include "store/registry/registry.h"

namespace talvo::github {
namespace {

using testing::GithubFixture;

WorkItem closed_item(std::string kind, std::string id, std::string state,
                     std::optional<std::string> reason = {}) {
  WorkItem item;
  item.kind = std::move(kind);
  item.id = std::move(id);
  item.state = std::move(state);
  item.state_reason = std::move(reason);
  return item;
}

// The first field marks the reference as a GitHub one; the table below has a jira reference with
// the same kind and id to show that it does not match.
registry::WorkItemRef gh_ref(std::string kind, std::string id) {
  return {"github", std::move(kind), std::move(id), ""};
}

// The closing table: which items finish a task, which drop it, and which reason a cancel keeps.
TEST(Closing, DecisionFollowsEveryReferencedItem) {
  // Each item has its own number so that a case can pick a state by id. Number 99 is left out on
  // purpose, for the reference that is not held.
  WorkItems list;
  list.items = {closed_item("issue", "1", "closed"),
                closed_item("issue", "2", "closed", "not_planned"),
                closed_item("issue", "3", "closed", "duplicate"),
                closed_item("pr", "4", "closed"),
                closed_item("pr", "5", "merged"),
                closed_item("issue", "6", "open"),
                closed_item("issue", "8", "closed", "completed")};
  struct Case {
    const char* name;
    std::vector<registry::WorkItemRef> refs;
    std::optional<bool> canceled;  // none: the task is left alone
    std::optional<std::string> reason;
  };
  // A task closes only if each reference is found and closed. One finished item is enough to
  // finish it: issue 2 as not planned with pull request 5 merged gives done. When the references
  // were all dropped, the first one gives the reason, so 3 before 2 yields "duplicate". An empty
  // reference list closes nothing.
  const std::vector<Case> cases = {
      {"issue completed", {gh_ref("issue", "1")}, false, std::nullopt},
      {"pr closed unmerged", {gh_ref("pr", "4")}, true, "pull request closed without merging"},
      {"not planned and merged",
       {gh_ref("issue", "2"), gh_ref("pr", "5")},
       false,
       "issue closed as not planned"},
      {"duplicate first", {gh_ref("issue", "3"), gh_ref("issue", "2")}, true, "issue closed as duplicate"},
      {"other reason finishes", {gh_ref("issue", "8")}, false, std::nullopt},
      {"one still open", {gh_ref("issue", "1"), gh_ref("issue", "6")}, std::nullopt, std::nullopt},
      {"item outside GitHub", {gh_ref("issue", "1"), {"jira", "issue", "1", ""}}, std::nullopt, std::nullopt},
      {"item not held", {gh_ref("issue", "99")}, std::nullopt, std::nullopt},
      {"no items", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    registry::TaskRec task;
    task.id = "t";
    task.sources = c.refs;
    const auto d = closing_of(task, list);
    // This has to be an ASSERT: the lines below dereference both optionals, and the early continue
    // relies on them agreeing.
    ASSERT_EQ(d.has_value(), c.canceled.has_value()) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->canceled, *c.canceled) << c.name;
    if (d->canceled) {
      EXPECT_EQ(d->reason, c.reason) << c.name;
    }
  }
}

TEST(Closing, ClosesArchivesAndAnnouncesOnce) {
  registry::Registry reg;
  registry::ProjectRec p;
  p.id = "p1";
  registry::TaskRec done_task;
  done_task.id = "t-done";
  done_task.project_id = "p1";
  done_task.sources = {gh_ref("issue", "1")};
  // A stage time ahead of the clock forces the case where "now" would lie before the last stage
  // change. The close must then take the earlier time plus one, here future + 1.
  const std::uint64_t future = registry::now_ms() + 5000;
  done_task.stage_ts = future;
  // The other tasks start as copies, so whatever should differ, such as the future stage time, has
  // to be reset.
  registry::TaskRec dropped = done_task;
  dropped.id = "t-dropped";
  dropped.stage_ts = 0;
  dropped.sources = {gh_ref("pr", "4")};
  // Already done by the user at time 5: the prune archives it but keeps that time and sends no
  // event.
  registry::TaskRec user_done = done_task;
  user_done.id = "t-user";
  user_done.stage = registry::Stage::done;
  user_done.done_ts = 5;
  user_done.stage_ts = 5;
  registry::TaskRec with_tree = done_task;
  with_tree.id = "t-tree";
  with_tree.stage_ts = 0;
  // A task that still has a worktree is finished but not archived.
  with_tree.worktree_id = "w2";
  registry::WorktreeRec tree;
  tree.id = "w2";
  tree.task = "t-tree";
  p.worktrees.push_back(tree);
  reg.projects.push_back(p);
  reg.tasks = {done_task, dropped, user_done, with_tree};
  GithubFixture fx(reg);

  WorkItems list;
  list.items = {closed_item("issue", "1", "closed"), closed_item("pr", "4", "closed")};
  prune_done_tasks(*fx.shared, "p1", list);

  const auto d = fx.task("t-done");
  EXPECT_EQ(d.stage, registry::Stage::done);
  EXPECT_EQ(d.done_ts, future + 1);
  EXPECT_TRUE(d.archived_ts.has_value());
  EXPECT_EQ(fx.task("t-dropped").stage, registry::Stage::canceled);
  EXPECT_TRUE(fx.task("t-user").archived_ts.has_value());
  EXPECT_EQ(fx.task("t-user").done_ts, 5U);
  EXPECT_EQ(fx.task("t-tree").stage, registry::Stage::done);
  EXPECT_FALSE(fx.task("t-tree").archived_ts.has_value());

  // Four tasks give three events, since t-user was done before. The cancel comes last although
  // t-dropped stands second in the registry.
  ASSERT_EQ(fx.task_events.size(), 3U);
  EXPECT_EQ(fx.task_events[0].topic, "task.done");
  // The key ends in the time of the close, so a later close of the same task gets a different key.
  EXPECT_EQ(fx.task_events[0].dedup_key, "task:t-done:done:" + std::to_string(future + 1));
  EXPECT_EQ(fx.task_events[0].data["by"], "source");
  EXPECT_EQ(fx.task_events[2].topic, "task.canceled");
  EXPECT_EQ(fx.task_events[2].data["reason"], "pull request closed without merging");
  EXPECT_EQ(fx.task_events[2].summary, "Task canceled: pull request closed without merging");

  // The same list again changes nothing more to announce: the count stays at 3.
  prune_done_tasks(*fx.shared, "p1", list);
  EXPECT_EQ(fx.task_events.size(), 3U);
  auto reloaded = registry::Registry::load(fx.shared->paths.registry());
  ASSERT_TRUE(reloaded.has_value());
}

TEST(Closing, CachedPruneUsesTheStoredPollState) {
  GithubFixture fx;
  registry::TaskRec task;
  task.id = "t1";
  task.project_id = "p1";
  task.sources = {gh_ref("issue", "1")};
  fx.shared->registry.lock()->tasks.push_back(task);
  // No poll state is stored yet, so the task must stay as it is; an unknown project id must pass
  // without effect too.
  prune_cached(*fx.shared, "p1");
  prune_cached(*fx.shared, "unknown");
  EXPECT_EQ(fx.task("t1").stage, registry::Stage::new_);
  RepoState state;
  // Items in the poll state are keyed by kind and id together.
  state.items[{"issue", "1"}] = closed_item("issue", "1", "closed");
  states().put(key(fx.folder()), state);
  prune_cached(*fx.shared, "p1");
  EXPECT_EQ(fx.task("t1").stage, registry::Stage::done);
}

}  // namespace
}  // namespace talvo::github
