// Unmounting repositories from a task hub, in process on a real runtime state over real
// repositories: the refusals that leave the worktree, its link and the hub record alone (work on
// the feature worktree, a running agentflow run in it), and what goes with and without "force".
#include "tasks/hubs/hub_unmount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git/git_fixture.h"
#include "support/agents.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"
#include "tasks/records/task_hub.h"
#include "tasks/task_host.h"

namespace talvo::task_hub {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// Task "t-hub" mounts api's main worktree as "api" and a worktree of web on feat/y made for it as
// "web"; task "t-plain" has no hub.
class HubUnmountTest : public ::testing::Test {
 protected:
  HubUnmountTest() {
    gitfx::make_repo(api_);
    gitfx::make_repo(web_);
    gitfx::add_git_worktree(web_, feature_, "feat/y");
    registry::Registry reg;
    reg.projects.push_back(testing::kind_project("p-api", api_, protocol::ProjectKind::git, "api-main"));
    auto web = testing::kind_project("p-web", web_, protocol::ProjectKind::git, "web-main");
    web.worktrees.push_back(testing::named_worktree("web-feat", feature_, "feat/y"));
    reg.projects.push_back(std::move(web));
    reg.tasks.push_back(testing::hub_task(hub_dir_, "p-api", "api-main", "api"));
    reg.tasks.back().hub->mounts.push_back({"web", "p-web", "web-feat", true});
    registry::TaskRec plain;
    plain.id = "t-plain";
    plain.title = "Plain";
    reg.tasks.push_back(plain);
    EXPECT_TRUE(ensure_synthetic_root(reg.tasks.front(), reg));
    EXPECT_TRUE(reg.save(testing::test_layout(base_).root / "registry.json"));
    shared_ = testing::make_test_shared(base_, std::move(reg));
    events_.emplace(shared_->events.subscribe());
    host_.emplace(shared_);
  }

  Result<Unmounted> unmount_with(const Json& params) {
    return unmount(*shared_, *host_, params::Params(params));
  }
  registry::Registry memory() { return *shared_->registry.lock(); }
  std::vector<std::string> aliases() {
    std::vector<std::string> out;
    const registry::Registry reg = memory();
    for (const auto& m : (*reg.task("t-hub"))->hub->mounts) out.push_back(m.alias);
    return out;
  }
  void run_in(std::vector<std::string> chain_worktrees, flow::RunStatus status) {
    flow::Run run;
    run.id = "r00000001";
    run.status = status;
    run.task_id = "t-hub";
    for (auto& w : chain_worktrees) run.scopes.push_back(flow::Scope{.id = "c-" + w, .worktree_id = w});
    shared_->flows.lock()->runs.insert_or_assign(run.id, std::move(run));
  }

  testing::TempDir dir_;
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path api_ = base_ / "src/api";
  const stdfs::path web_ = base_ / "src/web";
  const stdfs::path feature_ = base_ / "wt/feat-y";
  const stdfs::path hub_dir_ = base_ / "tasks" / "hub";
  std::shared_ptr<state::RuntimeState> shared_;
  std::optional<sync::Subscriber<protocol::Frame>> events_;
  std::optional<testing::TaskHost> host_;
};

TEST_F(HubUnmountTest, RefusalsKeepTheMountItsWorktreeAndItsLink) {
  testing::write_file(feature_ / "scratch.txt", "work\n");
  const struct {
    Json params;
    std::string error;
  } cases[] = {
      {Json::object(), "missing task_id"},
      {{{"task_id", " "}, {"alias", "web"}}, "missing task_id"},
      {{{"task_id", "t-hub"}}, "missing alias"},
      {{{"task_id", "nothing"}, {"alias", "web"}}, "unknown task"},
      {{{"task_id", "t-plain"}, {"alias", "web"}}, "This task has no multi-repo hub."},
      {{{"task_id", "t-hub"}, {"alias", "WEB"}}, "unknown mount alias: WEB"},
      {{{"task_id", "t-hub"}, {"alias", "web"}, {"force", "yes"}},
       R"(Won't unmount "web" until you deal with it. 0 uncommitted, 1 untracked, 0 commits not on any other ref.)"},
  };
  const std::string before = memory().to_text();
  for (const auto& c : cases) {
    auto done = unmount_with(c.params);
    ASSERT_FALSE(done) << c.params.dump();
    EXPECT_EQ(done.error().fmt(), c.error) << c.params.dump();
  }
  auto dirty = unmount_with({{"task_id", "hub"}, {"alias", "web"}});
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error().kind(), error::Kind::dirty);

  // A running run with a chain in the feature worktree is refused first; a finished one is not
  // in the way.
  run_in({"web-feat"}, flow::RunStatus::running);
  EXPECT_EQ(unmount_with({{"task_id", "t-hub"}, {"alias", "web"}}).error().fmt(),
            R"(Mount "web" is used by an active Agentflow run.)");
  run_in({"web-feat"}, flow::RunStatus::done);
  EXPECT_EQ(unmount_with({{"task_id", "t-hub"}, {"alias", "web"}}).error().kind(), error::Kind::dirty);

  EXPECT_EQ(memory().to_text(), before);
  EXPECT_TRUE(stdfs::exists(feature_ / "scratch.txt"));
  EXPECT_EQ(stdfs::read_symlink(hub_dir_ / "web"), feature_);
  EXPECT_EQ(testing::count_events(*events_, "registry.changed"), 0u);
}

TEST_F(HubUnmountTest, ForceRemovesTheWorktreeItsLinkAndItsRow) {
  testing::write_file(feature_ / "scratch.txt", "work\n");
  run_in({"web-feat"}, flow::RunStatus::running);
  auto done = unmount_with({{"task_id", "t-hub"}, {"alias", "web"}, {"force", true}});
  ASSERT_TRUE(done) << gitfx::error_of(done);
  EXPECT_FALSE(stdfs::exists(feature_));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(hub_dir_ / "web")));
  EXPECT_EQ(aliases(), std::vector<std::string>{"api"});
  EXPECT_FALSE(memory().worktree("web-feat"));
  ASSERT_TRUE(done->task.hub);
  EXPECT_EQ(done->task.hub->mounts.size(), 1u);
  EXPECT_EQ(gitfx::read_text(hub_dir_ / "BRIEF.md").find("| `web` |"), std::string::npos);
  // The branch stays.
  EXPECT_NE(gitfx::sh(web_, {"branch", "--list", "feat/y"}).find("feat/y"), std::string::npos);
  auto saved = registry::Registry::from_text(gitfx::read_text(shared_->paths.registry()));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->worktree("web-feat"));
  EXPECT_EQ(testing::count_events(*events_, "registry.changed"), 1u);
}

TEST_F(HubUnmountTest, ReferenceMountOfADirtyWorktreeAndAMergedBranchGoWithoutForce) {
  // The reference mount only leaves the hub: its worktree and work stay.
  testing::write_file(api_ / "scratch.txt", "work\n");
  ASSERT_TRUE(unmount_with({{"task_id", "t-hub"}, {"alias", "api"}}));
  EXPECT_TRUE(stdfs::exists(api_ / "scratch.txt"));
  EXPECT_TRUE(memory().worktree("api-main"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(hub_dir_ / "api")));

  // A feature branch with a commit of its own, merged into main: nothing would be lost.
  gitfx::commit_file(feature_, "feature.txt", "done\n", "feature");
  gitfx::sh(web_, {"merge", "-q", "--ff-only", "feat/y"});
  auto done = unmount_with({{"task_id", "t-hub"}, {"alias", "web"}});
  ASSERT_TRUE(done) << gitfx::error_of(done);
  EXPECT_FALSE(stdfs::exists(feature_));
  EXPECT_TRUE(aliases().empty());
}

}  // namespace
}  // namespace talvo::task_hub
