// Naming a task's lead and forgetting a worktree record, in process on a real runtime state: which
// agents may lead a task, and what a forgotten worktree takes with it (its agents, the hub mounts
// that named it) and leaves (its folder).
#include "tasks/lifecycle/task_lead.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"
#include "tasks/records/task_hub.h"
#include "tasks/task_host.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

registry::AgentRec agent_on(std::string id, std::string worktree_id) {
  registry::AgentRec a;
  a.id = std::move(id);
  a.worktree_id = std::move(worktree_id);
  a.backend = "claude";
  return a;
}

// Project "p1" with its main worktree "w-main", task "t1"'s own worktree "w-own" and "w-linked"
// linked to t1 by its record alone; one agent on each. Task "t-hub" mounts w-linked as "lnk".
class TaskLeadTest : public ::testing::Test {
 protected:
  TaskLeadTest() {
    gitfx::make_repo(repo_);
    for (const auto& folder : {own_, linked_}) stdfs::create_directories(folder);
    registry::Registry reg;
    auto project = testing::one_tree_project(repo_, "w-main", "main");
    project.worktrees.push_back(testing::named_worktree("w-own", own_, "own"));
    auto linked = testing::named_worktree("w-linked", linked_, "linked");
    linked.task = "t1";
    project.worktrees.push_back(linked);
    reg.projects.push_back(std::move(project));
    registry::TaskRec task;
    task.id = "t1";
    task.worktree_id = "w-own";
    reg.tasks.push_back(task);
    reg.tasks.push_back(testing::hub_task(hub_dir_, "p1", "w-linked", "lnk"));
    for (const char* w : {"w-main", "w-own", "w-linked"})
      reg.agents.push_back(agent_on(std::string("a-") + w, w));
    EXPECT_TRUE(task_hub::ensure_synthetic_root(reg.tasks.back(), reg));
    shared_ = testing::make_test_shared(base_, std::move(reg));
    host_.emplace(shared_);
  }

  registry::Registry memory() { return *shared_->registry.lock(); }

  testing::TempDir dir_;
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path repo_ = base_ / "repo";
  const stdfs::path own_ = base_ / "wt/own";
  const stdfs::path linked_ = base_ / "wt/linked";
  const stdfs::path hub_dir_ = base_ / "tasks/hub";
  std::shared_ptr<state::RuntimeState> shared_;
  std::optional<testing::TaskHost> host_;
};

TEST_F(TaskLeadTest, OnlyAnAgentOnTheTasksWorktreesMayLeadIt) {
  const struct {
    Json params;
    std::optional<std::string> error;  // none: the agent leads afterwards
  } cases[] = {
      {{{"task_id", "t1"}, {"agent_id", "a-w-own"}}, std::nullopt},
      {{{"task_id", "t1"}, {"agent_id", "a-w-linked"}}, std::nullopt},
      {{{"task_id", "t1"}, {"agent_id", "a-w-main"}}, "That agent does not belong to this task."},
      {{{"agent_id", "a-w-own"}}, "missing task_id"},
      {{{"task_id", "t1"}}, "missing agent_id"},
      {{{"task_id", "t9"}, {"agent_id", "a-w-own"}}, "unknown task"},
      {{{"task_id", "t1"}, {"agent_id", "a-9"}}, "unknown agent"},
  };
  for (const auto& c : cases) {
    const auto before = (*memory().task("t1"))->lead_agent_id;
    auto led = task_set_lead(*shared_, params::Params(c.params));
    if (c.error) {
      ASSERT_FALSE(led) << c.params.dump();
      EXPECT_EQ(led.error().fmt(), *c.error);
      EXPECT_EQ((*memory().task("t1"))->lead_agent_id, before);
    } else {
      ASSERT_TRUE(led) << c.params.dump() << ": " << led.error().fmt();
      EXPECT_EQ(led->task.lead_agent_id, c.params["agent_id"].get<std::string>());
    }
  }
}

TEST_F(TaskLeadTest, ForgettingAWorktreeTakesItsAgentsAndMountsButNotItsFolder) {
  const auto forget = [&](const Json& params) {
    return remove_lost(*shared_, *host_, params::Params(params));
  };
  EXPECT_EQ(forget({{"worktree_id", "w-hub-root"}}).error().fmt(),
            "Archive a multi-repo task with task_complete.");
  EXPECT_EQ(forget({{"worktree_id", "w-9"}}).error().kind(), error::Kind::unknown_worktree);
  EXPECT_EQ(forget(Json::object()).error().fmt(), "missing worktree_id");
  ASSERT_TRUE(stdfs::is_symlink(hub_dir_ / "lnk"));

  ASSERT_TRUE(forget({{"worktree_id", "w-linked"}}));
  EXPECT_EQ(host_->killed, std::vector<std::string>{"w-linked"});
  EXPECT_TRUE(stdfs::exists(linked_));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(hub_dir_ / "lnk")));
  const registry::Registry after = memory();
  EXPECT_FALSE(after.worktree("w-linked"));
  EXPECT_FALSE(after.agent("a-w-linked"));
  EXPECT_TRUE((*after.task("t-hub"))->hub->mounts.empty());

  // A project's main worktree is forgotten too when asked; its folder stays.
  ASSERT_TRUE(forget({{"worktree_id", "w-main"}}));
  EXPECT_FALSE(memory().worktree("w-main"));
  EXPECT_TRUE(stdfs::exists(repo_ / "README"));
}

}  // namespace
}  // namespace talvo::tasks
