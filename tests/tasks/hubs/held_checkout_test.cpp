// Every request that puts a task's feature branch on disk (a mount with a branch, the reopen of a
// hub task, the restore of an archived hub) over a branch whose checkout another open task works
// in: refused with that task named, and nothing changes, the other task's checkout, its
// uncommitted work and its record least of all. In process on a real runtime state over real
// repositories.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"
#include "tasks/hubs/hub_mount.h"
#include "tasks/lifecycle/task_reopen.h"
#include "tasks/lifecycle/undo_restore.h"
#include "tasks/task_host.h"

namespace talvo::task_hub {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// Projects p-api and p-web. The open task "t-other" ("Other work") works in "w-busy", a checkout
// of web's branch feat/x holding the uncommitted file wip.txt. Task "t-hub" has a hub over api;
// "t-closed" is a done hub task whose hub is gone and that remembers web on feat/x; "t-arch" is
// archived.
class HeldCheckoutTest : public ::testing::Test {
 protected:
  HeldCheckoutTest() {
    env_.set("SHELL", "/bin/sh").unset("ENV");
    gitfx::make_repo(api_);
    gitfx::make_repo(web_);
    gitfx::live_checkout(web_, busy_, "feat/x", "wip.txt");
    stdfs::create_directories(hub_dir_);
    registry::Registry reg;
    reg.projects.push_back(testing::kind_project("p-api", api_, protocol::ProjectKind::git, "api-main"));
    reg.projects.push_back(testing::kind_project("p-web", web_, protocol::ProjectKind::git, "web-main"));
    auto busy = testing::named_worktree("w-busy", busy_, "busy");
    busy.task = "t-other";
    (*reg.project_mut("p-web"))->worktrees.push_back(busy);
    registry::TaskRec other;
    other.id = "t-other";
    other.title = "Other work";
    other.project_id = "p-web";
    other.stage = registry::Stage::in_progress;
    other.worktree_id = "w-busy";
    other.branch = "feat/x";
    reg.tasks.push_back(other);
    reg.tasks.push_back(testing::hub_task(hub_dir_, "p-api", "api-main", "api"));
    registry::TaskRec closed;
    closed.id = "t-closed";
    closed.title = "Closed";
    closed.stage = registry::Stage::done;
    closed.done_ts = 10;
    closed.mount_history = {{"api", "p-api", std::nullopt, false}, {"web", "p-web", "feat/x", true}};
    reg.tasks.push_back(closed);
    registry::TaskRec archived = closed;
    archived.id = "t-arch";
    archived.title = "Archived";
    archived.archived_ts = 20;
    archived.mount_history.clear();
    reg.tasks.push_back(archived);
    EXPECT_TRUE(reg.save(testing::test_layout(base_).root / "registry.json"));
    shared_ = testing::make_test_shared(base_, std::move(reg));
    host_.emplace(shared_);
  }

  std::string registry_text() { return shared_->registry.lock()->to_text(); }
  std::string worktree_list() { return gitfx::sh(web_, {"worktree", "list", "--porcelain"}); }
  std::vector<stdfs::path> hub_folders() {
    std::vector<stdfs::path> out;
    for (const auto& entry : stdfs::directory_iterator(base_ / "tasks")) out.push_back(entry.path());
    std::ranges::sort(out);
    return out;
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path api_ = base_ / "src/api";
  const stdfs::path web_ = base_ / "src/web";
  const stdfs::path busy_ = base_ / "wt/busy";
  const stdfs::path hub_dir_ = base_ / "tasks" / "hub";
  std::shared_ptr<state::RuntimeState> shared_;
  // Declared last: its watchers end and its terminals close before the runtime state goes.
  std::optional<testing::TaskHost> host_;
};

TEST_F(HeldCheckoutTest, AnotherOpenTasksCheckoutIsNeverTakenOver) {
  UndoTaskArchive undo;
  undo.task_id = "t-arch";
  undo.title = "Archived";
  undo.prev_stage = registry::Stage::in_progress;
  undo.hub_slug = "archived";
  undo.mounts = {{"web", "p-web", "feat/x", true, "feat/x"}};

  const struct {
    std::string request;
    std::function<Result<void>()> run;
  } cases[] = {
      {"task_mount with a branch",
       [&]() -> Result<void> {
         auto done =
             mount(*shared_, *host_,
                   params::Params(Json{{"project", "web"}, {"branch", "feat/x"}, {"task_id", "t-hub"}}));
         if (!done) return fail(std::move(done.error()));
         return {};
       }},
      {"reopen of a hub task",
       [&]() -> Result<void> {
         auto done = tasks::task_reopen(*shared_, *host_, params::Params(Json{{"task_id", "t-closed"}}));
         if (!done) return fail(std::move(done.error()));
         return {};
       }},
      {"task_undo_archive",
       [&]() -> Result<void> {
         auto done = undo_archive(*shared_, params::Params(Json{{"undo", undo.to_json()}}));
         if (!done) return fail(std::move(done.error()));
         return {};
       }},
  };
  for (const auto& c : cases) {
    const std::string registry_before = registry_text();
    const std::string list_before = worktree_list();
    const std::vector<stdfs::path> hubs_before = hub_folders();
    auto refused = c.run();
    if (refused) {
      ADD_FAILURE() << c.request << " took the checkout over";
      continue;
    }
    EXPECT_EQ(refused.error().fmt(), "That worktree belongs to the open task \"Other work\".") << c.request;
    EXPECT_EQ(registry_text(), registry_before) << c.request;
    EXPECT_EQ(worktree_list(), list_before) << c.request;
    EXPECT_EQ(hub_folders(), hubs_before) << c.request;
    EXPECT_EQ(gitfx::head_branch(busy_), "feat/x") << c.request;
    EXPECT_EQ(gitfx::read_text(busy_ / "wip.txt"), "wip.txt\n") << c.request;
  }
}

}  // namespace
}  // namespace talvo::task_hub
