// Closing tasks through the socket of a real runtime over a real repository: completing frees the
// task's worktree and answers the undo record, which brings the task back on its branch from the
// table or from the client's copy; refusals of dirty work and of an agent's own worktree; a removal
// a kill cut short is finished at the next start.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/repo_runtime.h"
#include "support/fake_program.h"

namespace talvo::e2e {
namespace {

namespace gitfx = testing::gitfx;

// Task "t1" works on its own worktree "w-fix" of project "p-api", on branch fix/x, where agent
// "a-in" lives.
class TaskCloseE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = gitfx::make_repo(tmp_ / "src" / "api");
    fix_ = tmp_ / "wt" / "fix-x";
    gitfx::add_git_worktree(api_, fix_, "fix/x");
    registry::Registry reg;
    auto api = testing::kind_project("p-api", api_, protocol::ProjectKind::git, "w-api");
    auto task = testing::task_on_own_worktree(api, "t1", "w-fix", fix_, "fix-x");
    reg.projects.push_back(std::move(api));
    task.title = "Fix login";
    reg.tasks.push_back(task);
    registry::AgentRec agent;
    agent.id = "a-in";
    agent.worktree_id = "w-fix";
    agent.backend = "claude";
    agent.grok_session_id = "s-1";
    reg.agents.push_back(agent);
    ASSERT_NO_FATAL_FAILURE(s_.start_on(tmp_ / "data", reg));
  }
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  TempDir tmp_;
  stdfs::path api_, fix_;
  RuntimeSession s_;
};

TEST_F(TaskCloseE2E, CompletingAnswersAnUndoRecordThatBringsTheTaskBack) {
  testing::write_file(fix_ / "scratch.txt", "work\n");
  const Call dirty = s_.call("task_complete", {{"task_id", "t1"}});
  ASSERT_TRUE(dirty.err);
  EXPECT_EQ(dirty.refusal(),
            "dirty: Won't archive task \"Fix login\" until you deal with it: dirty worktrees: fix-x (0 "
            "uncommitted, "
            "1 untracked, 0 unmerged commits).");
  EXPECT_EQ(
      s_.refused("task_cancel", {{"task_id", "t1"}, {"from_agent", "a-in"}}),
      "error: Can't remove the worktree of the task you are running in. Re-run with keep_worktree: true (or "
      "--keep-worktree).");
  stdfs::remove(fix_ / "scratch.txt");

  const Json done = s_.changed("task_complete", {{"task_id", "t1"}});
  EXPECT_EQ(done["removed_worktree"], true);
  EXPECT_EQ(done["task"]["stage"], "done");
  const Json undo = done["undo"];
  ASSERT_TRUE(undo.is_object()) << done.dump();
  EXPECT_EQ(undo["single_branch"], "fix/x");
  EXPECT_EQ(undo["agents"][0]["session_id"], "s-1");
  EXPECT_FALSE(stdfs::exists(fix_));
  EXPECT_EQ(s_.bus_events("task.done", 1).size(), 1u);

  // From the runtime's table: the task comes back on its branch with a sleeping agent.
  const Json back = s_.changed("task_undo_archive", {{"task_id", "t1"}});
  ASSERT_TRUE(back["task"]["worktree_id"].is_string()) << back.dump();
  const Json snap = s_.snapshot();
  std::string path;
  for (const Json& p : snap["projects"]) {
    for (const Json& w : p["worktrees"]) {
      if (w["id"] == back["task"]["worktree_id"]) path = w.value("path", "");
    }
  }
  ASSERT_FALSE(path.empty()) << snap.dump();
  EXPECT_EQ(gitfx::head_branch(path), "fix/x");
  bool asleep = false;
  for (const Json& a : snap["agents"])
    asleep |= a.value("session_id", "") == "s-1" && a.value("alive", true) == false;
  EXPECT_TRUE(asleep) << snap.dump();

  // Completed again (nothing left to lose) and restored from the client's copy of the record.
  const Json again = s_.changed("task_complete", {{"task_id", "t1"}});
  ASSERT_TRUE(again["undo"].is_object());
  EXPECT_EQ(s_.changed("task_undo_archive", {{"undo", again["undo"]}})["task"]["stage"], "in_progress");
}

TEST_F(TaskCloseE2E, AFolderWhoseRemovalAKillCutShortIsFinishedAtTheNextStart) {
  testing::write_file(api_ / ".git" / "info" / "exclude", "node_modules/\n");
  for (int file = 0; file < 200; ++file) {
    testing::write_file(fix_ / "node_modules" / "pkg" / ("f" + std::to_string(file) + ".js"), "x\n");
  }
  const auto hidden = [&] {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(tmp_ / "wt")) {
      if (e.path().filename().string().starts_with(".fix-x.removing-")) out.push_back(e.path());
    }
    return out;
  };
  const stdfs::path record = tmp_ / "data" / "removals.json";
  // The record is written when the folder is moved aside, and again once it is deleted: the kill
  // comes between the deletion and that second write, so the next start always finds the folder
  // still recorded and has to finish the removal.
  s_.quit();
  s_.env = killed_before_rename("removals.json", 2);
  ASSERT_NO_FATAL_FAILURE(s_.restart());

  // Whether the answer gets out before the kill does not matter here.
  (void)s_.call("task_complete", {{"task_id", "t1"}});
  const auto ended = s_.rt->wait_exit();
  ASSERT_TRUE(ended) << "the runtime is still up";
  ASSERT_EQ(ended->signal, SIGKILL) << "the runtime was not killed; its standard error:\n"
                                    << s_.stderr_tail();
  const std::string left = gitfx::read_text(record);
  EXPECT_NE(left.find(".fix-x.removing-"), std::string::npos) << left;

  s_.env.clear();
  ASSERT_NO_FATAL_FAILURE(s_.restart());
  EXPECT_TRUE(testing::eventually([&] { return gitfx::read_text(record) == "{\"removals\":[]}\n"; }))
      << s_.stderr_tail();
  EXPECT_TRUE(hidden().empty());
  EXPECT_EQ(gitfx::sh(api_, {"worktree", "list", "--porcelain"}).find("fix-x"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(fix_));
  EXPECT_TRUE(stdfs::exists(api_ / "README"));
}

TEST_F(TaskCloseE2E, DeleteIsRefusedForWorkThenForcedAnnouncedOnce) {
  testing::write_file(fix_ / "scratch.txt", "work\n");
  EXPECT_EQ(s_.refused("task_delete", {{"task_id", "t1"}}),
            "dirty: Won't delete worktree " + fix_.string() +
                " until you deal with it. 0 uncommitted, 1 untracked, 0 commits not on any other ref.");
  EXPECT_TRUE(stdfs::exists(fix_ / "scratch.txt"));
  EXPECT_EQ(s_.changed("task_delete", {{"task_id", "t1"}, {"force", true}})["ok"], true);
  EXPECT_FALSE(stdfs::exists(fix_));
  EXPECT_EQ(s_.bus_events("task.deleted", 1).size(), 1u);
  EXPECT_EQ(s_.refused("task_delete", {{"task_id", "t1"}}), "unknown_task: unknown task");
  EXPECT_TRUE(s_.snapshot()["tasks"].empty());
}

}  // namespace
}  // namespace talvo::e2e
