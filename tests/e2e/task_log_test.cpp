// Closing worktrees, logging on tasks and marking them done through the socket of a real runtime
// over a real repository: the refusals as the client reads them (codes, texts and the dirty
// counts), the forced close, the two calls that drop a vanished worktree, a log entry that finds
// its task through the writing agent's worktree, and a done task announced once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/repo_runtime.h"

namespace talvo::e2e {
namespace {

namespace gitfx = testing::gitfx;

// Project "p1" (base main, main worktree "w-main") with the worktrees "w-dirty" (an untracked
// file), "w-gone" and "w-log" of the tasks "t-dirty", "t-gone" and "t-log". Agent "a-log" lives in
// w-log.
class TaskLogE2E : public ::testing::Test {
 protected:
  // Builds the disk state first and starts the runtime last, so the runtime loads records whose
  // folders already exist. For "dirty" the loop makes folder dirty on branch feat/dirty, worktree
  // "w-dirty" and task "t-dirty".
  void SetUp() override {
    const stdfs::path repo = gitfx::make_repo(tmp_ / "repo");
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
    reg.projects[0].base_branch = "main";
    for (const char* name : {"dirty", "gone", "log"}) {
      const stdfs::path folder = gitfx::add_git_worktree(repo, tmp_ / name, std::string("feat/") + name);
      auto tree = testing::named_worktree(std::string("w-") + name, folder, name);
      // The link is kept on both sides: the worktree names its task here, and the task names its
      // worktree below.
      tree.task = std::string("t-") + name;
      reg.projects[0].worktrees.push_back(tree);
      registry::TaskRec task;
      task.id = std::string("t-") + name;
      task.project_id = "p1";
      task.title = std::string("Task ") + name;
      task.worktree_id = tree.id;
      reg.tasks.push_back(task);
    }
    // Written but never added to git, which is the 1 untracked in the refusal of the close.
    testing::write_file(tmp_ / "dirty" / "scratch.txt", "work\n");
    reg.agents.push_back(agent("a-log"));
    ASSERT_NO_FATAL_FAILURE(s_.start_on(tmp_ / "data", reg));
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that failed, when there may be no session to quit.
    if (s_.c) s_.quit();
  }

  // The worktree is the agent's only tie to a task: "a-log" leads to "w-log", and that to "t-log".
  static registry::AgentRec agent(std::string id) {
    registry::AgentRec a;
    a.id = std::move(id);
    a.worktree_id = "w-log";
    a.backend = "none";
    return a;
  }
  // Searches the worktrees of every project, and works on a snapshot carried in an answer as well
  // as on one fetched afresh.
  static bool lists(const Json& snapshot, const std::string& worktree_id) {
    for (const Json& project : snapshot["projects"]) {
      for (const Json& tree : project["worktrees"]) {
        if (tree["id"] == worktree_id) return true;
      }
    }
    return false;
  }
  // Counts what has been received so far and does not wait, so a caller must first wait for some
  // later event to make the count final. An event without a topic reads as an empty string and is
  // not counted.
  std::size_t seen_of(const std::string& topic) {
    return static_cast<std::size_t>(std::ranges::count_if(s_.seen, [&](const auto& e) {
      return e.first == "bus.event" && e.second.value("topic", "") == topic;
    }));
  }

  TempDir tmp_;
  RuntimeSession s_;
};

TEST_F(TaskLogE2E, CloseWorktreeRefusesDirtyWorkThenForcesAndDropsAVanishedOneInTwoCalls) {
  EXPECT_EQ(s_.refused("close_worktree", Json::object()), "error: missing worktree_id");
  // Force does not lift this refusal; it only overrides the one for unsaved work.
  EXPECT_EQ(s_.refused("close_worktree", Json{{"worktree_id", "w-main"}, {"force", true}}),
            "cannot_remove_main: the main worktree cannot be removed");

  // Uses call instead of refused because the structured data of the error is checked as well as
  // its text.
  const Call dirty = s_.call("close_worktree", Json{{"worktree_id", "w-dirty"}});
  ASSERT_TRUE(dirty.err) << dirty.refusal();
  EXPECT_EQ(dirty.refusal(),
            "dirty: Won't remove this worktree until you deal with it. 0 uncommitted, 1 untracked, 0 commits "
            "not on any other ref.");
  // The same counts as in the text, as numbers a client can use; "unreferenced" is the text's
  // commits not on any other ref.
  EXPECT_EQ(dirty.err->data, (Json{{"uncommitted", 0}, {"untracked", 1}, {"unreferenced", 0}}));
  EXPECT_TRUE(stdfs::exists(tmp_ / "dirty" / "scratch.txt"));

  const Json forced = s_.changed("close_worktree", Json{{"worktree_id", "w-dirty"}, {"force", true}});
  EXPECT_EQ(forced["removed"], true);
  EXPECT_FALSE(forced.contains("lost")) << forced.dump();
  EXPECT_FALSE(lists(forced["snapshot"], "w-dirty"));
  EXPECT_FALSE(stdfs::exists(tmp_ / "dirty"));

  // Deleted behind the runtime's back: the records still list the worktree while its folder is
  // gone.
  stdfs::remove_all(tmp_ / "gone");
  // The first call only reports the loss and keeps the record; the same request sent again drops
  // it, without force.
  EXPECT_EQ(s_.refused("close_worktree", Json{{"worktree_id", "w-gone"}}), "lost: worktree path is gone");
  EXPECT_TRUE(lists(s_.snapshot(), "w-gone"));
  const Json dropped = s_.changed("close_worktree", Json{{"worktree_id", "w-gone"}});
  EXPECT_EQ(dropped["removed"], true);
  EXPECT_EQ(dropped["lost"], true);
  EXPECT_FALSE(lists(dropped["snapshot"], "w-gone"));
  // A fresh snapshot shows that the runtime's own state changed, not just the answer to the close.
  EXPECT_FALSE(lists(s_.snapshot(), "w-gone"));
}

TEST_F(TaskLogE2E, AnAgentsLogEntryFindsItsTaskThroughItsWorktree) {
  // No task_id is sent, so the task must come from the agent's worktree. The text is trimmed, "
  // shipped " to "shipped", and the kind is accepted in any case shown here and stored in lower
  // case, while the event summary capitalises it.
  const Json logged =
      s_.changed("task_log", Json{{"from_agent", "a-log"}, {"text", " shipped "}, {"kind", "Milestone"}});
  EXPECT_EQ(logged["ok"], true);
  EXPECT_EQ(logged["task"]["id"], "t-log");
  EXPECT_EQ(logged["update"]["by"], "a-log");
  EXPECT_EQ(logged["update"]["kind"], "milestone");
  EXPECT_EQ(logged["update"]["text"], "shipped");
  const auto events = s_.bus_events("task.log", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["summary"], "Milestone: shipped");
  EXPECT_EQ(events[0]["data"]["task_id"], "t-log");
  EXPECT_EQ(events[0]["source"]["agent_id"], "a-log");
}

TEST_F(TaskLogE2E, TaskLogRefusalTexts) {
  // Absent text and blank text get different refusals. "w-main" is a known worktree without a
  // task, and the row with text alone gives no task, worktree or agent to find one by.
  const struct {
    Json params;
    std::string refusal;
  } cases[] = {
      {{{"task_id", "t-log"}}, "error: missing text"},
      {{{"task_id", "t-log"}, {"text", "  "}}, "error: log text is required"},
      {{{"task_id", "t-log"}, {"text", "x"}, {"kind", "note"}},
       "error: Unknown log kind: note. Pick from progress, decision, blocker, milestone."},
      {{{"worktree_id", "w-main"}, {"text", "x"}}, "error: this worktree is not bound to a task"},
      {{{"text", "x"}}, "error: missing task_id"},
      {{{"from_agent", "ghost"}, {"text", "x"}}, "unknown_agent: unknown agent"},
      {{{"task_id", "nothing"}, {"text", "x"}}, "unknown_task: unknown task"},
  };
  // A failed row does not stop the loop, and the printed params tell which row it was.
  for (const auto& c : cases) EXPECT_EQ(s_.refused("task_log", c.params), c.refusal) << c.params.dump();
}

TEST_F(TaskLogE2E, TaskDoneTwicePublishesOneEvent) {
  // Task ids are matched exactly: the leading space makes this one unknown, although task_log
  // trims its text.
  EXPECT_EQ(s_.refused("task_done", Json{{"task_id", " t-log"}}), "unknown_task: unknown task");
  for (int i = 0; i < 2; ++i) {
    // The repeated call succeeds with the same stage, so a client may safely send it again; only
    // the event must not repeat.
    const Json done = s_.changed("task_done", Json{{"task_id", "t-log"}});
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(done["task"]["stage"], "done");
  }
  ASSERT_EQ(s_.bus_events("task.done", 1).size(), 1u);
  // An event published after both calls: any second "task.done" would have come before it.
  s_.changed("task_log", Json{{"task_id", "t-log"}, {"text", "after"}});
  // Waiting for this later event comes before the count, since seen_of would otherwise miss a
  // second "task.done" still on its way.
  ASSERT_EQ(s_.bus_events("task.log", 1).size(), 1u);
  EXPECT_EQ(seen_of("task.done"), 1u);
}

}  // namespace
}  // namespace talvo::e2e
