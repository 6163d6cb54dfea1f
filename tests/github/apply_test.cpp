/*
 * Drives poll_project against a fake gh and checks what reaches the bus, the task events and the
 * registry. A test adds or edits items in the fake, saves them and polls; the first poll of a
 * project only seeds, so announcements need a second one. What counts as already known comes from
 * the folder's poll state and from keys recorded on the bus, and clearing the former shows that
 * the latter survive a restart. The last test calls event_text directly, without a poll.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "git/git_fixture.h"
#include "github/apply.h"
#include "github/gh.h"
#include "github/poll.h"
#include "github_fixture.h"
#include "store/registry/registry.h"
#include "support/records.h"

namespace talvo::github {
namespace {

using testing::gh_time;
using testing::GithubFixture;

// Numbers run on from the issues into the pull requests: 5 issues and 3 pull requests give issues
// 1 to 5 and pull requests 6 to 8. Counting restarts at 1 on each call, so a second call on the
// same fake would reuse numbers.
void add_items(testing::FakeGh& fake, int issues, int prs) {
  int n = 1;
  for (int i = 0; i < issues; ++i, ++n)
    fake.add(Json{{"number", n}, {"kind", "issue"}, {"updated_at", gh_time(n)}});
  for (int i = 0; i < prs; ++i, ++n) {
    // The branch name follows the item number, so after one issue the first pull request is 2 on
    // "feature-2". The task branch test below relies on that name.
    fake.add(Json{{"number", n},
                  {"kind", "pr"},
                  {"updated_at", gh_time(n)},
                  {"head_ref", "feature-" + std::to_string(n)}});
  }
  fake.save();
}

std::vector<std::string> topics(const std::vector<bus::BusEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.topic);
  return out;
}

// Forgets the folder's poll state, as a restarted runtime has none.
void forget_poll_state(const std::filesystem::path& folder) { states().put(key(folder), RepoState{}); }

TEST(Apply, FirstPollEnrolsIssuesAndRecordsKeysWithoutAnnouncing) {
  GithubFixture fx;
  add_items(fx.fake, 5, 3);
  auto list = poll_project(*fx.shared, "p1", 0, true);
  ASSERT_TRUE(list.has_value()) << list.error().fmt();
  // Five issues give five tasks; the three pull requests give none.
  EXPECT_EQ(fx.shared->registry.lock()->tasks.size(), 5U);
  EXPECT_TRUE(fx.bus_events().empty());
  EXPECT_TRUE(fx.task_events.empty());
  auto bus = fx.shared->bus.lock();
  // The opened keys cover 5 + 3 = 8 items, pull requests included, although nothing was announced.
  // They are what later keeps these items from being taken for new ones.
  for (int n = 1; n <= 8; ++n)
    EXPECT_TRUE(bus->seen("github:acme/app#" + std::to_string(n) + ":opened")) << n;
  EXPECT_TRUE(bus->seen("github:acme/app:seeded"));
  EXPECT_TRUE(bus->seen("github:acme/app:tasks-enrolled"));
  // Loading from disk shows that the enrolled tasks were saved and not only held in memory.
  auto saved = registry::Registry::load(fx.shared->paths.registry());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->tasks.size(), 5U);
}

TEST(Apply, MergesAndNewIssuesAreAnnouncedOnceAndARestartRepeatsNothing) {
  GithubFixture fx;
  add_items(fx.fake, 1, 2);
  ASSERT_TRUE(poll_project(*fx.shared, "p1", 0, true).has_value());
  // Pull request 2 belongs to a task through its references.
  const std::string pr_task = fx.shared->registry.lock()->add_task("p1", std::string("Review"), std::nullopt,
                                                                   {{"github", "pr", "2", ""}});

  // Both changes go into one poll: the merge of 2 and the new issue 9. Their update times, 100 and
  // 101, lie after the seeded 1 to 3.
  fx.fake.item(2)->update(Json{{"state", "closed"}, {"merged", true}, {"updated_at", gh_time(100)}});
  fx.fake.add(Json{{"number", 9}, {"kind", "issue"}, {"updated_at", gh_time(101)}});
  fx.fake.save();
  ASSERT_TRUE(poll_project(*fx.shared, "p1", 0, true).has_value());
  const auto events = fx.bus_events();
  // Only the merge becomes a bus event. Issue 9 shows up as a task event instead, checked further
  // down.
  ASSERT_EQ(topics(events), std::vector<std::string>{"pr.merged"});
  EXPECT_EQ(events[0].subject.task_id, pr_task);
  EXPECT_EQ(events[0].data["task_id"], pr_task);
  EXPECT_EQ(events[0].data["text"], "Pull request #2 merged: Item 2\n\nhttps://github.com/acme/app/pull/2");
  EXPECT_EQ(events[0].summary, "PR #2 merged: Item 2");
  EXPECT_EQ(events[0].source.provider, "github");
  EXPECT_EQ(events[0].source.ref, "acme/app#2");
  ASSERT_EQ(fx.handed_over.size(), 1U);
  EXPECT_EQ(fx.handed_over[0].id, events[0].id);
  // The new issue became a task, announced; the merged pull request's task closed.
  EXPECT_EQ(fx.task_topics(), (std::vector<std::string>{"task.created", "task.done"}));
  EXPECT_EQ(fx.task(pr_task).stage, registry::Stage::done);

  // With the poll state gone, only the recorded keys and the saved tasks can stop a second
  // announcement, so the bus must still hold the single merge event.
  forget_poll_state(fx.folder());
  fx.task_events.clear();
  ASSERT_TRUE(poll_project(*fx.shared, "p1", 0, true).has_value());
  EXPECT_EQ(fx.bus_events().size(), 1U);
  EXPECT_TRUE(fx.task_topics().empty());
  // Three tasks: the one for issue 1, the review task and the one for issue 9.
  EXPECT_EQ(fx.shared->registry.lock()->tasks.size(), 3U);
}

TEST(Apply, IssuesOpenedWhileDownBecomeTasksAfterARestart) {
  GithubFixture fx;
  add_items(fx.fake, 2, 0);
  ASSERT_TRUE(poll_project(*fx.shared, "p1", 0, true).has_value());
  // The user deleted the task of issue 1; its opened key is known, so it is not enrolled again.
  {
    // The braces release the registry lock before the next poll, which has to change the registry
    // itself.
    auto reg = fx.shared->registry.lock();
    reg->tasks.erase(reg->tasks.begin());
  }
  fx.fake.add(Json{{"number", 5}, {"kind", "issue"}, {"updated_at", gh_time(50)}});
  fx.fake.save();
  forget_poll_state(fx.folder());
  ASSERT_TRUE(poll_project(*fx.shared, "p1", 0, true).has_value());
  // This is a copy of the task list, so it stays valid after the temporary lock ends with the
  // statement. Index 0 is the task of issue 2, index 1 the new one for issue 5.
  const auto tasks = fx.shared->registry.lock()->tasks;
  ASSERT_EQ(tasks.size(), 2U);
  EXPECT_EQ(tasks[1].sources.at(0).id, "5");
  EXPECT_EQ(fx.task_topics(), std::vector<std::string>{"task.created"});
}

TEST(Apply, ClosingAsNotPlannedCancelsAndReopeningBringsTheTaskBack) {
  GithubFixture fx;
  add_items(fx.fake, 1, 0);
  ASSERT_TRUE(poll_project(*fx.shared, "p1", 0, true).has_value());
  const std::string task_id = fx.shared->registry.lock()->tasks.at(0).id;

  fx.fake.item(1)->update(
      Json{{"state", "closed"}, {"state_reason", "not_planned"}, {"updated_at", gh_time(10)}});
  fx.fake.save();
  ASSERT_TRUE(poll_project(*fx.shared, "p1", 0, true).has_value());
  EXPECT_EQ(fx.task(task_id).stage, registry::Stage::canceled);
  ASSERT_EQ(fx.task_topics(), std::vector<std::string>{"task.canceled"});
  EXPECT_EQ(fx.task_events[0].data["reason"], "issue closed as not planned");

  fx.fake.item(1)->update(
      Json{{"state", "open"}, {"state_reason", nullptr}, {"title", "Again"}, {"updated_at", gh_time(20)}});
  fx.fake.save();
  ASSERT_TRUE(poll_project(*fx.shared, "p1", 0, true).has_value());
  // Reopening revives the same task record, with its cancel and archive times cleared, rather than
  // creating a second task.
  const auto back = fx.task(task_id);
  EXPECT_EQ(back.stage, registry::Stage::new_);
  EXPECT_FALSE(back.canceled_ts.has_value());
  EXPECT_FALSE(back.archived_ts.has_value());
  ASSERT_EQ(fx.task_topics().back(), "task.updated");
  EXPECT_EQ(fx.task_events.back().data["changes"], Json({"title", "reopened", "stage"}));
  EXPECT_EQ(fx.task_events.back().data["prev_stage"], "canceled");
}

TEST(Apply, APullRequestOnATaskBranchTouchesThatTask) {
  testing::TempDir dir;
  const auto repo_dir = dir / "repo";
  testing::gitfx::make_repo(repo_dir);
  // The link under test is the branch name: the worktree stands on "feature-2", the head branch of
  // the pull request added later.
  testing::gitfx::sh(repo_dir, {"checkout", "-q", "-b", "feature-2"});
  registry::Registry reg;
  auto project = testing::one_tree_project(repo_dir);
  // The link between worktree and task is set on both sides, here and in the task's worktree_id.
  project.worktrees[0].task = "t-branch";
  registry::TaskRec task;
  task.id = "t-branch";
  task.project_id = "p1";
  task.worktree_id = "w1";
  reg.projects.push_back(project);
  reg.tasks.push_back(task);
  GithubFixture fx(reg);
  // Seeding while the repository is empty matters: were the items there already, this poll would
  // record them silently and no pr.opened would follow.
  ASSERT_TRUE(poll_project(*fx.shared, "p1", 0, true).has_value());  // an empty repository: seeded
  add_items(fx.fake, 1, 1);
  ASSERT_TRUE(poll_project(*fx.shared, "p1", 0, true).has_value());
  const auto events = fx.bus_events();
  ASSERT_EQ(topics(events), std::vector<std::string>{"pr.opened"});
  EXPECT_EQ(events[0].subject.task_id, "t-branch");
  ASSERT_EQ(fx.task_topics(), (std::vector<std::string>{"task.created", "task.updated"}));
  EXPECT_EQ(fx.task_events[1].data["changes"], Json({"pr_opened"}));
}

TEST(Apply, EventTextCutsLongBodies) {
  WorkItem item;
  item.kind = "pr";
  item.id = "7";
  item.title = "Fix";
  item.url = "https://github.com/acme/app/pull/7";
  // The expected text shows the order of the cuts: the outer spaces go first, then 5000 letters
  // shrink to 4000 followed by an ellipsis.
  item.body = "  " + std::string(5000, 'x') + "  ";
  const std::string text = event_text(item, ChangeKind::opened);
  EXPECT_EQ(text,
            "Pull request #7: Fix\n\n" + std::string(4000, 'x') + "…\n\nhttps://github.com/acme/app/pull/7");
  item.kind = "issue";
  // Without a body and with an empty url their paragraphs vanish, blank lines included, and only
  // the headline is left.
  item.body.reset();
  item.url.clear();
  EXPECT_EQ(event_text(item, ChangeKind::closed), "Issue #7 closed: Fix");
}

}  // namespace
}  // namespace talvo::github
