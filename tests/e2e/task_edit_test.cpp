// Creating and editing tasks through the socket of a real runtime over a real repository: a new
// task has nothing on disk, so closing it archives it at once; a new title gives a task's
// automatic branch, never pushed, the name that title derives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/repo_runtime.h"

namespace talvo::e2e {
namespace {

namespace gitfx = testing::gitfx;

// Project "p-api" with task "t-auto" on its worktree "w-auto", checked out on the automatic branch
// task-1a2b3c that was never pushed.
class TaskEditE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = gitfx::make_repo(tmp_ / "src" / "api");
    auto_ = tmp_ / "wt" / "task-1a2b3c";
    gitfx::add_git_worktree(api_, auto_, "task-1a2b3c");
    registry::Registry reg;
    auto api = testing::kind_project("p-api", api_, protocol::ProjectKind::git, "w-api");
    auto task = testing::task_on_own_worktree(api, "t-auto", "w-auto", auto_, "task-1a2b3c");
    reg.projects.push_back(std::move(api));
    task.branch = "task-1a2b3c";
    reg.tasks.push_back(task);
    ASSERT_NO_FATAL_FAILURE(s_.start_on(tmp_ / "data", reg));
  }
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  TempDir tmp_;
  stdfs::path api_, auto_;
  RuntimeSession s_;
};

TEST_F(TaskEditE2E, ANewTaskClosesStraightIntoTheArchive) {
  EXPECT_EQ(s_.refused("task_create", {{"project_id", "p-api"}, {"title", "  "}}),
            "error: a task needs a title");
  const Json made = s_.changed("task_create", {{"project_id", "p-api"}, {"title", "Fix login"}});
  const Json task = made["task"];
  ASSERT_TRUE(task["id"].is_string()) << made.dump();
  EXPECT_EQ(task["title"], "Fix login");
  EXPECT_EQ(task["stage"], "new");
  EXPECT_FALSE(task.contains("worktree_id")) << made.dump();
  const auto created = s_.bus_events("task.created", 1);
  ASSERT_EQ(created.size(), 1u);

  const Json done = s_.changed("task_complete", {{"task_id", task["id"]}, {"keep_worktree", true}});
  EXPECT_EQ(done["task"]["stage"], "done");
  EXPECT_TRUE(done["task"]["archived_ts"].is_number()) << done.dump();
  EXPECT_EQ(s_.bus_events("task.done", 1).size(), 1u);
}

TEST_F(TaskEditE2E, RetitlingRenamesTheUnpushedAutomaticBranch) {
  const Json renamed = s_.changed("task_update", {{"task_id", "t-auto"}, {"title", "Fix the login"}});
  EXPECT_EQ(renamed["task"]["title"], "Fix the login");
  EXPECT_EQ(renamed["task"]["branch"], "task/fix-the-login") << renamed.dump();
  EXPECT_EQ(gitfx::head_branch(auto_), "task/fix-the-login");
  bool named = false;
  const Json snap = s_.snapshot();
  for (const Json& p : snap["projects"]) {
    for (const Json& w : p["worktrees"]) named |= w["id"] == "w-auto" && w["name"] == "task/fix-the-login";
  }
  EXPECT_TRUE(named) << "the worktree named after its branch follows it: " << snap.dump();
  const auto updated = s_.bus_events("task.updated", 1);
  ASSERT_EQ(updated.size(), 1u);

  // A second title no longer finds an automatic name: the branch stays.
  s_.changed("task_update", {{"task_id", "t-auto"}, {"title", "Fix it all"}});
  EXPECT_EQ(gitfx::head_branch(auto_), "task/fix-the-login");
}

}  // namespace
}  // namespace talvo::e2e
