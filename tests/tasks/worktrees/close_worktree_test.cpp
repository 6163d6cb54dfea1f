// Closing worktrees by hand, in process on a real runtime state over a real repository: the
// refusals that leave disk, records and agents alone, the forced and the clean removals with what
// they leave on the task, and the two calls that drop a worktree whose folder vanished.
#include "tasks/worktrees/close_worktree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/git_fixture.h"
#include "support/agents.h"
#include "support/base/patience.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"
#include "tasks/records/task_hub.h"
#include "tasks/task_host.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// Project "p1" (base main) with its main worktree "w-main" and worktree "w-feat" on feat/x, the
// worktree of task "t1" (branch "old") where agent "a-feat" lives. Task "t-hub" mounts w-feat as
// "feat" (a reference mount). Project "p-dir" is a plain folder with its worktree "w-dir".
class CloseWorktreeTest : public ::testing::Test {
 protected:
  CloseWorktreeTest() {
    gitfx::make_repo(repo_);
    gitfx::add_git_worktree(repo_, feature_, "feat/x");
    stdfs::create_directories(base_ / "dir");
    registry::Registry reg;
    auto project = testing::kind_project("p1", repo_, protocol::ProjectKind::git, "w-main");
    project.base_branch = "main";
    reg.projects.push_back(std::move(project));
    reg.projects.push_back(
        testing::kind_project("p-dir", base_ / "dir", protocol::ProjectKind::folder, "w-dir"));
    registry::TaskRec task;
    task.id = "t1";
    task.title = "Fix x";
    task.stage = registry::Stage::in_progress;
    task.branch = "old";
    reg.tasks.push_back(task);
    reg.tasks.push_back(testing::hub_task(hub_dir_, "p1", "w-feat", "feat"));
    add_tree(reg, "w-feat", feature_, "t1");
    registry::AgentRec agent;
    agent.id = "a-feat";
    agent.worktree_id = "w-feat";
    reg.agents.push_back(agent);
    EXPECT_TRUE(task_hub::ensure_synthetic_root(reg.tasks.back(), reg));
    EXPECT_TRUE(reg.save(testing::test_layout(base_).root / "registry.json"));
    shared_ = testing::make_test_shared(base_, std::move(reg));
    events_.emplace(shared_->events.subscribe());
    host_.emplace(shared_);
  }

  // Registers worktree `id` of p1 at `folder`, owned by `task_id` (which uses it as its worktree).
  static void add_tree(registry::Registry& reg, const std::string& id, const stdfs::path& folder,
                       const std::string& task_id) {
    auto tree = testing::named_worktree(id, folder, folder.filename().string());
    tree.task = task_id;
    (*reg.project_mut("p1"))->worktrees.push_back(tree);
    (*reg.task_mut(task_id))->worktree_id = id;
  }

  Result<ClosedWorktree> close_with(const Json& params) {
    return close_worktree(*shared_, *host_, params::Params(params));
  }
  registry::Registry memory() { return *shared_->registry.lock(); }
  registry::Registry saved() {
    auto reg = registry::Registry::from_text(gitfx::read_text(shared_->paths.registry()));
    EXPECT_TRUE(reg);
    return reg ? *reg : registry::Registry{};
  }
  static bool holds_worktree(const protocol::Snapshot& snapshot, std::string_view id) {
    return snapshot.to_json().dump().find(std::string(id)) != std::string::npos;
  }

  testing::TempDir dir_;
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path repo_ = base_ / "src/api";
  const stdfs::path feature_ = base_ / "wt/feat-x";
  const stdfs::path hub_dir_ = base_ / "tasks" / "hub";
  std::shared_ptr<state::RuntimeState> shared_;
  std::optional<sync::Subscriber<protocol::Frame>> events_;
  std::optional<testing::TaskHost> host_;
};

TEST_F(CloseWorktreeTest, RefusalsLeaveDiskRecordsAndAgentsAlone) {
  testing::write_file(feature_ / "scratch.txt", "work\n");
  const struct {
    Json params;
    std::string error;
  } cases[] = {
      {Json::object(), "missing worktree_id"},
      {{{"worktree_id", 7}}, "missing worktree_id"},
      {{{"worktree_id", "w-hub-root"}, {"force", true}}, "Archive a multi-repo task with task_complete."},
      {{{"worktree_id", "nope"}}, "unknown worktree"},
      {{{"worktree_id", "w-dir"}, {"force", true}}, "close a folder Worktree by unloading the Project"},
      {{{"worktree_id", "w-main"}, {"force", true}}, "the main worktree cannot be removed"},
      {{{"worktree_id", "w-feat"}, {"force", "yes"}},
       "Won't remove this worktree until you deal with it. 0 uncommitted, 1 untracked, 0 commits not on any "
       "other ref."},
  };
  const std::string before = memory().to_text();
  for (const auto& c : cases) {
    auto closed = close_with(c.params);
    ASSERT_FALSE(closed) << c.params.dump();
    EXPECT_EQ(closed.error().fmt(), c.error) << c.params.dump();
  }
  auto dirty = close_with({{"worktree_id", "w-feat"}});
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error().kind(), error::Kind::dirty);
  EXPECT_EQ(dirty.error().data(), (Json{{"uncommitted", 0}, {"untracked", 1}, {"unreferenced", 0}}));

  EXPECT_EQ(memory().to_text(), before);
  EXPECT_TRUE(host_->killed.empty()) << "the worktree's agents keep running";
  EXPECT_TRUE(stdfs::exists(feature_ / "scratch.txt"));
  EXPECT_EQ(stdfs::read_symlink(hub_dir_ / "feat"), feature_);
  EXPECT_EQ(testing::count_events(*events_, "registry.changed"), 0u);
}

TEST_F(CloseWorktreeTest, ForceRemovesWorkAgentsRecordAndOtherHubsLinks) {
  testing::write_file(feature_ / "scratch.txt", "work\n");
  gitfx::commit_file(feature_, "unmerged.txt", "x\n", "not on main");
  auto closed = close_with({{"worktree_id", "w-feat"}, {"force", true}});
  ASSERT_TRUE(closed) << gitfx::error_of(closed);
  EXPECT_FALSE(closed->lost);

  EXPECT_FALSE(stdfs::exists(feature_));
  EXPECT_EQ(host_->killed, std::vector<std::string>{"w-feat"});
  EXPECT_TRUE(host_->doomed.empty());
  for (const registry::Registry& reg : {memory(), saved()}) {
    EXPECT_FALSE(reg.worktree("w-feat"));
    EXPECT_FALSE(reg.agent("a-feat"));
    const registry::TaskRec& task = **reg.task("t1");
    EXPECT_EQ(task.branch, "feat/x") << "the branch the worktree was on";
    EXPECT_EQ(task.worktree_id, std::nullopt);
    EXPECT_EQ(task.archived_ts, std::nullopt) << "an open task is not archived";
    EXPECT_TRUE((*reg.task("t-hub"))->hub->mounts.empty());
  }
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(hub_dir_ / "feat")));
  EXPECT_EQ(gitfx::read_text(hub_dir_ / "BRIEF.md").find("| `feat` |"), std::string::npos);
  EXPECT_FALSE(holds_worktree(closed->snapshot, "w-feat"));
  EXPECT_EQ(testing::count_events(*events_, "registry.changed"), 1u);
}

// The run working in the closed worktree is failed after the records go, but only while it runs.
TEST_F(CloseWorktreeTest, ARunningRunInTheWorktreeIsFailedOnlyWhileItRuns) {
  for (const auto& [id, status] :
       {std::pair{"r-done", flow::RunStatus::done}, {"r-live", flow::RunStatus::running}}) {
    flow::Run run{
        .id = id, .flow_id = "f", .status = status, .worktree_id = "w-feat", .repo = repo_.string()};
    run.created_ts = status == flow::RunStatus::done ? 2 : 1;  // the finished one is the newer
    shared_->flows.lock()->runs.insert_or_assign(run.id, std::move(run));
  }
  ASSERT_TRUE(close_with({{"worktree_id", "w-feat"}, {"force", true}}));
  EXPECT_EQ(host_->doomed, std::vector<std::string>{"r-live"});
}

// Commits on no other ref do not hold a worktree whose branch main has taken in (here by a squash
// commit), and closing a closed task's worktree archives the task unless it was archived already.
// A detached head is no branch: the task keeps the one it had.
TEST_F(CloseWorktreeTest, CleanCloseArchivesAClosedTaskAndRecordsItsBranch) {
  struct Case {
    std::string name;
    registry::Stage stage;
    std::optional<std::uint64_t> done_ts, canceled_ts, archived_ts;
    bool detached;
    bool archived;  // archived_ts set now
    std::string branch;
  };
  const Case cases[] = {
      {"done", registry::Stage::done, 10, std::nullopt, std::nullopt, false, true, "feat/done"},
      {"canceled-time", registry::Stage::in_progress, std::nullopt, 10, std::nullopt, false, true,
       "feat/canceled-time"},
      {"open", registry::Stage::in_progress, std::nullopt, std::nullopt, std::nullopt, false, false,
       "feat/open"},
      {"archived", registry::Stage::canceled, std::nullopt, 10, 5, false, false, "feat/archived"},
      {"detached", registry::Stage::done, 10, std::nullopt, std::nullopt, true, true, "kept"},
  };
  for (const Case& c : cases) {
    const stdfs::path folder = base_ / "wt" / c.name;
    // The previous case's folder is deleted in the background, and a prune follows it there: the
    // worktree added here for this case waits for that.
    ASSERT_TRUE(shared_->remover.wait_idle(sync::deadline_after(testing::kPatience)));
    if (c.detached) {
      gitfx::add_git_worktree(repo_, folder);
    } else {
      gitfx::squash_merged_worktree(repo_, folder, "feat/" + c.name, c.name + ".txt");
    }
    {
      auto reg = shared_->registry.lock();
      registry::TaskRec task;
      task.id = "t-" + c.name;
      task.stage = c.stage;
      task.done_ts = c.done_ts;
      task.canceled_ts = c.canceled_ts;
      task.archived_ts = c.archived_ts;
      task.branch = "kept";
      reg->tasks.push_back(task);
      add_tree(*reg, "w-" + c.name, folder, task.id);
    }
    const std::uint64_t before = registry::now_ms();
    auto closed = close_with({{"worktree_id", "w-" + c.name}});
    ASSERT_TRUE(closed) << c.name << ": " << gitfx::error_of(closed);
    EXPECT_FALSE(stdfs::exists(folder)) << c.name;
    const registry::TaskRec task = **saved().task("t-" + c.name);
    EXPECT_EQ(task.branch, c.branch) << c.name;
    if (c.archived) {
      EXPECT_GE(task.archived_ts.value_or(0), before) << c.name;
    } else {
      EXPECT_EQ(task.archived_ts, c.archived_ts) << c.name;
    }
  }
}

// The first call marks the worktree and its agents lost in memory only; the second drops the
// records without git (the project's folder no longer even exists) and says so.
TEST_F(CloseWorktreeTest, AVanishedFolderIsMarkedLostThenDroppedWithoutGit) {
  stdfs::remove_all(feature_);
  const std::string on_file = gitfx::read_text(shared_->paths.registry());

  auto first = close_with({{"worktree_id", "w-feat"}});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), error::Kind::lost);
  EXPECT_EQ(first.error().fmt(), "worktree path is gone");
  EXPECT_TRUE((*memory().worktree("w-feat"))->lost);
  EXPECT_EQ((*memory().agent("a-feat"))->status, protocol::AgentStatus::lost);
  EXPECT_EQ(gitfx::read_text(shared_->paths.registry()), on_file);
  EXPECT_TRUE(host_->killed.empty());
  EXPECT_EQ(testing::count_events(*events_, "registry.changed"), 0u);

  stdfs::remove_all(repo_);
  auto second = close_with({{"worktree_id", "w-feat"}});
  ASSERT_TRUE(second) << gitfx::error_of(second);
  EXPECT_TRUE(second->lost);
  EXPECT_EQ(host_->killed, std::vector<std::string>{"w-feat"});
  EXPECT_FALSE(saved().worktree("w-feat"));
  EXPECT_FALSE(saved().agent("a-feat"));
  EXPECT_EQ((*saved().task("t1"))->branch, "old");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(hub_dir_ / "feat")));
  EXPECT_FALSE(holds_worktree(second->snapshot, "w-feat"));
  EXPECT_EQ(testing::count_events(*events_, "registry.changed"), 1u);
}

}  // namespace
}  // namespace talvo::tasks
