// Closing tasks through the socket of a real runtime over a real repository: completing frees the
// task's worktree and answers the undo record, which brings the task back on its branch from the
// table or from the client's copy; refusals of dirty work and of an agent's own worktree; a removal
// a kill cut short is finished at the next start, and so is the request it served.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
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
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(seed(tmp_.path())); }
  // Makes the repository, the worktree and the records under `base` and starts the runtime there;
  // `done_long_ago`: the task was completed long before and is archived after a day.
  void seed(const stdfs::path& base, bool done_long_ago = false) {
    api_ = gitfx::make_repo(base / "src" / "api");
    fix_ = base / "wt" / "fix-x";
    data_ = base / "data";
    gitfx::add_git_worktree(api_, fix_, "fix/x");
    registry::Registry reg;
    auto api = testing::kind_project("p-api", api_, protocol::ProjectKind::git, "w-api");
    auto task = testing::task_on_own_worktree(api, "t1", "w-fix", fix_, "fix-x");
    reg.projects.push_back(std::move(api));
    task.title = "Fix login";
    std::optional<settings::Settings> set;
    if (done_long_ago) {
      task.stage = registry::Stage::done;
      task.done_ts = 1'000;
      set.emplace().auto_archive_days = 1;
    }
    reg.tasks.push_back(task);
    registry::AgentRec agent;
    agent.id = "a-in";
    agent.worktree_id = "w-fix";
    agent.backend = "claude";
    agent.grok_session_id = "s-1";
    reg.agents.push_back(agent);
    ASSERT_NO_FATAL_FAILURE(s_.start_on(data_, reg, set));
  }
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  TempDir tmp_;
  stdfs::path api_, fix_, data_;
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

// Every request that hides a task's worktree and then saves the registry, killed at that save, is
// finished at the next start as it was asked: the task done, canceled with its reason, shelved,
// deleted or archived, or the worktree closed, the task keeping the branch its worktree was on; its
// worktree, agent and folder gone; its event stored once; and the request sent again answers as
// after it was done.
TEST_F(TaskCloseE2E, ARequestKilledAtItsRegistrySaveIsFinishedAtTheNextStart) {
  struct Request {
    std::string method;
    Json params;
  };
  struct Case {
    const char* name;
    std::optional<Request> request;  // none: the auto-archive sweep of a task done long ago
    const char* topic;               // the event it stores; none: no event of its own
    // The task as the finished request leaves it (none: deleted).
    std::optional<registry::Stage> stage;
    bool archived;
    std::optional<std::string> update;
    const char* again;  // the refusal of the request sent again; none: it answers ok
  };
  const Json task{{"task_id", "t1"}};
  const std::vector<Case> cases{
      {"complete", Request{"task_complete", task}, "task.done", registry::Stage::done, true, std::nullopt,
       nullptr},
      {"cancel", Request{"task_cancel", {{"task_id", "t1"}, {"reason", "Not needed"}}}, "task.canceled",
       registry::Stage::canceled, true, "Canceled: Not needed", nullptr},
      {"delete", Request{"task_delete", task}, "task.deleted", std::nullopt, false, std::nullopt,
       "unknown_task: unknown task"},
      {"shelve", Request{"task_shelve", task}, "task.updated", registry::Stage::on_hold, false, std::nullopt,
       nullptr},
      {"close", Request{"close_worktree", {{"worktree_id", "w-fix"}}}, nullptr, registry::Stage::in_progress,
       false, std::nullopt, "unknown_worktree: unknown worktree"},
      {"archive", std::nullopt, nullptr, registry::Stage::done, true, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the task as the fixture makes it, in a folder of its own.
    s_.quit();
    ASSERT_NO_FATAL_FAILURE(seed(tmp_ / c.name, !c.request));
    // The worktree is on another branch than the task recorded: the task keeps the one the request
    // read before it hid the folder.
    gitfx::sh(fix_, {"switch", "-q", "-c", "fix/y"});
    // Every start saves the registry once; the request's own save is the second.
    s_.quit();
    s_.env = killed_before_rename((data_ / "registry.json").string(), 2);
    // The sweep comes with the runtime's first tick, which comes quickly.
    if (!c.request) s_.env.push_back(testing::quick_tick());
    ASSERT_NO_FATAL_FAILURE(s_.restart());
    if (c.request) (void)s_.call(c.request->method, c.request->params);
    const auto ended = s_.rt->wait_exit();
    ASSERT_TRUE(ended) << "the runtime is still up";
    ASSERT_EQ(ended->signal, SIGKILL) << s_.stderr_tail();
    ASSERT_NE(gitfx::read_text(data_ / "removals.json").find(".fix-x.removing-"), std::string::npos)
        << "the kill came before the worktree was hidden";

    s_.env.clear();
    ASSERT_NO_FATAL_FAILURE(s_.restart());
    auto reg = registry::Registry::load(data_ / "registry.json");
    ASSERT_TRUE(reg) << reg.error().fmt();
    EXPECT_FALSE(reg->worktree("w-fix").has_value());
    EXPECT_TRUE(reg->agents.empty());
    auto found = reg->task("t1");
    if (c.stage) {
      ASSERT_TRUE(found) << s_.stderr_tail();
      const registry::TaskRec& t = **found;
      EXPECT_EQ(t.stage, *c.stage) << s_.stderr_tail();
      EXPECT_EQ(t.archived_ts.has_value(), c.archived);
      EXPECT_FALSE(t.worktree_id.has_value());
      EXPECT_EQ(t.branch, "fix/y");
      if (c.update) {
        ASSERT_TRUE(t.last_update.has_value());
        EXPECT_EQ(t.last_update->text, *c.update);
      }
    } else {
      EXPECT_FALSE(found.has_value()) << s_.stderr_tail();
    }
    if (c.topic) {
      EXPECT_EQ(s_.ok("flow_events", {{"topic", c.topic}})["events"].size(), 1u);
    }
    EXPECT_TRUE(testing::eventually([&] {
      return gitfx::read_text(data_ / "removals.json") == "{\"removals\":[]}\n";
    })) << s_.stderr_tail();
    EXPECT_FALSE(stdfs::exists(fix_));
    EXPECT_EQ(gitfx::sh(api_, {"worktree", "list", "--porcelain"}).find("fix-x"), std::string::npos);

    if (c.request) {
      const Call again = s_.call(c.request->method, c.request->params);
      if (c.again) {
        EXPECT_EQ(again.refusal(), c.again);
      } else {
        EXPECT_TRUE(again.answered && !again.err) << again.refusal();
      }
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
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
