// Reopening tasks on a test runtime over real repositories: the worktree or hub a reopened task
// keeps or gets back, the branch it is put on, what it never takes from another open task, and the
// one "task.updated" it announces.
#include "tasks/lifecycle/task_reopen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "git/git_fixture.h"
#include "runtime/runtime.h"
#include "support/base/patience.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_runtime.h"
#include "tasks/lifecycle/task_delete.h"
#include "tasks/records/task_hub.h"
#include "tasks/worktrees/teardown.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// Project "p-api" (main worktree "api-main") and "p-web"; tasks are added by each test.
class TaskReopenTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so the tests use rt_ without
  // checking it again. The repositories are made before their projects are registered, because the
  // records point at real folders.
  void SetUp() override {
    rt_ = testing::make_test_runtime(base_);
    ASSERT_TRUE(rt_);
    gitfx::make_repo(api_);
    gitfx::make_repo(web_);
    with_registry([&](registry::Registry& reg) {
      auto api = testing::kind_project("p-api", api_, protocol::ProjectKind::git, "api-main");
      // Set for p-api alone; p-web keeps whatever base branch kind_project gave it.
      api.base_branch = "main";
      reg.projects.push_back(std::move(api));
      reg.projects.push_back(testing::kind_project("p-web", web_, protocol::ProjectKind::git, "web-main"));
    });
  }

  // Changes the registry and saves it under one hold of the lock, so memory and file agree once it
  // is let go. The callback should use the reference it is given, since memory() would ask for the
  // same lock while it is held. A failing ASSERT in here returns from this helper, not from the
  // test that called it.
  void with_registry(const std::function<void(registry::Registry&)>& change) {
    auto reg = rt_->shared().registry.lock();
    change(*reg);
    ASSERT_TRUE(reg->save(rt_->shared().paths.registry()));
  }
  // A task finished and archived, with all its times at 1000, so a test can tell a stamp that was
  // renewed (greater than 1000) from one left alone. Without a project it stands for a task that
  // works in a hub.
  static registry::TaskRec closed_task(std::string id, std::optional<std::string> project) {
    registry::TaskRec t;
    t.id = std::move(id);
    t.project_id = std::move(project);
    t.title = "Fix login";
    t.stage = registry::Stage::done;
    t.stage_ts = 1000;
    t.done_ts = 1000;
    t.archived_ts = 1000;
    return t;
  }
  // Takes raw JSON rather than an id, so the tests also reach the parameter checks, such as the
  // one that answers "missing task_id" for an empty object.
  Result<Reopened> reopen(const Json& params) {
    return task_reopen(rt_->shared(), *rt_, params::Params(params));
  }
  // Returns a copy taken under the lock, so a result shows one moment and has to be fetched again
  // after an operation. What a lookup on the temporary copy finds must be used or copied out
  // within the same statement.
  registry::Registry memory() { return *rt_->shared().registry.lock(); }
  // The id has to be registered: the lookup is dereferenced without a check.
  std::string path_of(const std::string& worktree_id) {
    return (*memory().worktree(worktree_id))->path.string();
  }
  // How many worktrees git lists for the repository.
  static std::size_t worktrees_of(const stdfs::path& repo) {
    // The porcelain output opens with "worktree <path>" and starts each further entry on a new
    // line. The first match is taken from the start; the later ones need the newline in front, so
    // a path that holds the word is not counted. With a main and one linked worktree, n goes 1,
    // then 2. The main worktree counts, so 1 means nothing was added.
    const std::string listed = gitfx::sh(repo, {"worktree", "list", "--porcelain"});
    std::size_t n = 0;
    for (std::size_t at = listed.find("worktree "); at != std::string::npos; at = listed.find("\nworktree ", at + 1))
      ++n;
    return n;
  }
  // All events the bus holds for the task, not just those since the last call, so a second reopen
  // adds to the first one's.
  std::vector<bus::BusEvent> events(std::string_view task_id) {
    return rt_->shared().bus.lock()->for_task(task_id);
  }

  // Declared first, because the paths below are built from it in declaration order, and so
  // destroyed last, after the fixture has let go of the runtime that works in the folder.
  testing::TempDir dir_;
  // Resolved, because the temporary directory may be reached through a link, while git reports the
  // resolved path of a worktree.
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path api_ = base_ / "src/api";
  const stdfs::path web_ = base_ / "src/web";
  std::shared_ptr<runtime::Runtime> rt_;
};

TEST_F(TaskReopenTest, ATaskWhoseWorktreeIsStillThereKeepsIt) {
  const stdfs::path fix = gitfx::add_git_worktree(api_, base_ / "wt/fix", "fix/x");
  with_registry([&](registry::Registry& reg) {
    auto tree = testing::named_worktree("w-fix", fix, "fix");
    // The binding is recorded at both ends: here the worktree names its task, and below the task
    // names its worktree.
    tree.task = "t1";
    (*reg.project_mut("p-api"))->worktrees.push_back(tree);
    auto task = closed_task("t1", "p-api");
    task.worktree_id = "w-fix";
    task.branch = "fix/x";
    reg.tasks.push_back(task);
  });
  auto reopened = reopen({{"task_id", "t1"}});
  ASSERT_TRUE(reopened) << reopened.error().fmt();
  EXPECT_EQ(reopened->worktree_id, "w-fix");
  const registry::TaskRec task = **memory().task("t1");
  EXPECT_EQ(task.stage, registry::Stage::in_progress);
  EXPECT_FALSE(task.done_ts);
  EXPECT_FALSE(task.archived_ts);
  EXPECT_GT(task.stage_ts, 1000u);
  // The main worktree and w-fix.
  EXPECT_EQ((*memory().project("p-api"))->worktrees.size(), 2u);  // nothing added
  const auto announced = events("t1");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].topic, "task.updated");
  // JSON arrays compare in order, so this checks the order of the changes as well as their names.
  EXPECT_EQ(announced[0].data["changes"], Json::array({"reopened", "stage"}));
  // The fallback turns a missing key into a plain mismatch instead of an exception.
  EXPECT_EQ(announced[0].data.value("prev_stage", ""), "done");

  // Already in progress: the stage time stays and no previous stage is told.
  const auto stage_ts = task.stage_ts;
  ASSERT_TRUE(reopen({{"task_id", "t1"}}));
  EXPECT_EQ((*memory().task("t1"))->stage_ts, stage_ts);
  // The first announcement is still in the list and does carry prev_stage, so the check has to
  // look at the last one.
  EXPECT_FALSE(events("t1").back().data.contains("prev_stage"));
}

TEST_F(TaskReopenTest, ATaskWithoutWorktreeGetsOneOnItsBranch) {
  // The file on this branch lets the end of the test tell the remembered branch, checked out with
  // its commit, from a new branch that merely has the same name.
  gitfx::unpushed_branch(api_, "fix/old", "old.txt");
  with_registry([&](registry::Registry& reg) {
    auto remembered = closed_task("t-branch", "p-api");
    remembered.branch = "fix/old";
    reg.tasks.push_back(remembered);
    reg.tasks.push_back(closed_task("t-param", "p-api"));
    auto issue = closed_task("t-issue", "p-api");
    issue.sources.push_back(registry::WorkItemRef{"github", "issue", "42", ""});
    reg.tasks.push_back(issue);
    reg.tasks.push_back(closed_task("0123456789", "p-api"));
  });
  // Each task has a single source for its branch name: the branch it remembers, the parameter
  // (trimmed of its spaces), the number of its issue, or, with none of these, the first eight
  // characters of its id, so 0123456789 gives task-01234567. The cases don't settle which source
  // wins when a task has several.
  const struct {
    Json params;
    std::string branch;
  } cases[] = {
      {{{"task_id", "t-branch"}}, "fix/old"},
      {{{"task_id", "t-param"}, {"branch", " feature/x "}}, "feature/x"},
      {{{"task_id", "t-issue"}}, "issue-42"},
      {{{"task_id", "0123456789"}}, "task-01234567"},
  };
  for (const auto& c : cases) {
    auto reopened = reopen(c.params);
    ASSERT_TRUE(reopened) << c.params.dump() << ": " << reopened.error().fmt();
    ASSERT_TRUE(reopened->worktree_id);
    EXPECT_EQ(gitfx::head_branch(path_of(*reopened->worktree_id)), c.branch) << c.params.dump();
    const registry::TaskRec task = **memory().task(c.params["task_id"].get<std::string>());
    EXPECT_EQ(task.branch, c.branch);
    // The new worktree has to name the task too, or a later reopen of another task could not tell
    // whose it is.
    EXPECT_EQ((*memory().worktree(*reopened->worktree_id))->task, task.id);
  }
  EXPECT_TRUE(stdfs::exists(path_of(*(*memory().task("t-branch"))->worktree_id) + "/old.txt"));
}

TEST_F(TaskReopenTest, ACheckoutAnotherOpenTaskWorksInIsNeverTaken) {
  const stdfs::path busy = gitfx::add_git_worktree(api_, base_ / "wt/busy", "fix/x");
  with_registry([&](registry::Registry& reg) {
    auto tree = testing::named_worktree("w-busy", busy, "busy");
    tree.task = "t-open";
    (*reg.project_mut("p-api"))->worktrees.push_back(tree);
    auto open = closed_task("t-open", "p-api");
    open.title = "Other work";
    open.stage = registry::Stage::in_progress;
    open.done_ts.reset();
    open.archived_ts.reset();
    open.worktree_id = "w-busy";
    reg.tasks.push_back(open);
    auto mine = closed_task("t1", "p-api");
    // The task remembers a branch but no worktree, so the reopen can come upon w-busy only through
    // fix/x being checked out there.
    mine.branch = "fix/x";
    reg.tasks.push_back(mine);
  });
  // The whole registry as text, so a change to any record by the refused reopen would show.
  const std::string before = memory().to_text();
  auto refused = reopen({{"task_id", "t1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "That worktree belongs to the open task \"Other work\".");
  EXPECT_EQ(memory().to_text(), before);
  EXPECT_TRUE(events("t1").empty());

  // Once that task is closed, the checkout is taken over as it is.
  with_registry([](registry::Registry& reg) { (*reg.task_mut("t-open"))->stage = registry::Stage::done; });
  // Just the stage of t-open has changed: its done_ts is still empty and the records still bind it
  // to w-busy. The stage alone decides whether it holds the checkout.
  auto reopened = reopen({{"task_id", "t1"}});
  ASSERT_TRUE(reopened) << reopened.error().fmt();
  EXPECT_EQ(reopened->worktree_id, "w-busy");
}

TEST_F(TaskReopenTest, AHubTaskKeepsAFolderStillThereOrGetsANewHubFromItsMemories) {
  gitfx::unpushed_branch(web_, "feat/y", "y.txt");
  const stdfs::path kept_dir = base_ / "tasks" / "kept";
  with_registry([&](registry::Registry& reg) {
    auto kept = testing::hub_task(kept_dir, "p-api", "api-main", "api");
    kept.id = "t-kept";
    kept.stage = registry::Stage::done;
    kept.done_ts = 5;
    reg.tasks.push_back(kept);
    // Works on the element in the registry, because push_back stored a copy and a change to the
    // local variable would no longer reach it.
    ASSERT_TRUE(task_hub::ensure_synthetic_root(reg.tasks.back(), reg));
    auto gone = closed_task("t-gone", std::nullopt);
    gone.title = "Cross";
    // Each entry takes another path. api had no worktree made for it, so the project's main
    // worktree is mounted again; web gets a new worktree on its branch; old names a project that
    // isn't registered; nobranch had a worktree made for it, but no branch is known to make it on.
    gone.mount_history = {{"api", "p-api", std::nullopt, false},
                          {"web", "p-web", "feat/y", true},
                          {"old", "p-gone", "x", true},
                          {"nobranch", "p-web", std::nullopt, true}};
    reg.tasks.push_back(gone);
    reg.tasks.push_back(closed_task("t-empty", std::nullopt));
    auto item = closed_task("t-item", std::nullopt);
    item.sources.push_back(registry::WorkItemRef{"github", "issue", "7", ""});
    reg.tasks.push_back(item);
  });

  auto kept = reopen({{"task_id", "t-kept"}});
  ASSERT_TRUE(kept) << kept.error().fmt();
  EXPECT_EQ(kept->worktree_id, "w-hub-root");

  auto rebuilt = reopen({{"task_id", "t-gone"}});
  ASSERT_TRUE(rebuilt) << rebuilt.error().fmt();
  const registry::TaskRec task = **memory().task("t-gone");
  ASSERT_TRUE(task.hub);
  EXPECT_EQ(rebuilt->worktree_id, task.hub->root_worktree_id);
  // A hub task has no worktree of its own on the record; the id in the answer is that of the hub's
  // root.
  EXPECT_FALSE(task.worktree_id);
  // The folder is named after the title, "Cross" becoming cross.
  EXPECT_EQ(task.hub->root_dir, base_ / "tasks" / "cross");
  ASSERT_EQ(task.hub->mounts.size(), 2u);
  EXPECT_EQ(task.hub->mounts[0].worktree_id, "api-main");
  EXPECT_TRUE(task.hub->mounts[1].created_by_task);
  EXPECT_EQ(gitfx::head_branch(task.hub->root_dir / "web"), "feat/y");
  EXPECT_TRUE(stdfs::exists(task.hub->root_dir / "web" / "y.txt"));
  EXPECT_TRUE(stdfs::exists(task.hub->root_dir / "BRIEF.md"));
  EXPECT_EQ(task.mount_history.size(), 4u);  // remembered for a later archive
  // A mount that can't be brought back doesn't fail the reopen: it is skipped and reported with
  // its reason, in the order of the history.
  EXPECT_EQ(rebuilt->left_out, (std::vector<LeftOut>{{"old", "its project is no longer registered"},
                                                      {"nobranch", "no branch of it was remembered"}}));

  auto empty = reopen({{"task_id", "t-empty"}});
  ASSERT_TRUE(empty) << empty.error().fmt();
  // With no project, work item or mount history there is nothing to mount, and the task still gets
  // a hub.
  EXPECT_TRUE((*memory().task("t-empty"))->hub->mounts.empty());
  // This task differs from t-empty only in its work item. A work item calls for a project, so the
  // answer is an error and not an empty hub.
  EXPECT_EQ(reopen({{"task_id", "t-item"}}).error().kind(), error::Kind::unknown_project);
  EXPECT_EQ(reopen({{"task_id", "t-none"}}).error().kind(), error::Kind::unknown_task);
  EXPECT_EQ(reopen(Json::object()).error().fmt(), "missing task_id");
}

// A hub reopen whose second worktree git refuses (api's post-checkout hook) fails with git's
// refusal, naming the mount it refused (its branch), and takes back the worktree it made first,
// keeping the branch that was there before; with the hook gone the same reopen succeeds.
TEST_F(TaskReopenTest, AHubReopenRefusedAtItsSecondWorktreeLeavesNothingAndARetrySucceeds) {
  gitfx::unpushed_branch(web_, "feat/y", "y.txt");
  with_registry([&](registry::Registry& reg) {
    auto task = closed_task("t-hub", std::nullopt);
    // web comes first, so its worktree exists by the time api is refused. The other way round
    // there would be no finished worktree to take back.
    task.mount_history = {{"web", "p-web", "feat/y", true}, {"api", "p-api", "feat/api", true}};
    reg.tasks.push_back(task);
  });
  const stdfs::path hook = api_ / ".git/hooks/post-checkout";
  // Git runs this hook after the checkout, when the new worktree and its branch already exist, and
  // passes its exit status on. So the refused mount leaves something behind to clear up as well.
  testing::write_file(hook, "#!/bin/sh\necho no api >&2\nexit 1\n");
  // Git ignores a hook that isn't executable, and the reopen would then succeed.
  stdfs::permissions(hook, stdfs::perms::owner_all);
  const std::string before = memory().to_text();

  auto refused = reopen({{"task_id", "t-hub"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().fmt().find("no api"), std::string::npos) << refused.error().fmt();
  EXPECT_NE(refused.error().fmt().find("feat/api"), std::string::npos) << refused.error().fmt();
  EXPECT_EQ(refused.error().fmt().find("feat/y"), std::string::npos) << refused.error().fmt();
  EXPECT_EQ(memory().to_text(), before);
  // Folders are deleted in the background, so the state on disk is looked at once the remover has
  // nothing left to do.
  ASSERT_TRUE(rt_->shared().remover.wait_idle(sync::deadline_after(testing::kPatience)));
  for (const auto& repo : {api_, web_}) EXPECT_EQ(worktrees_of(repo), 1u) << repo;
  // feat/y was there before the reopen and has to outlive it, while feat/api was made by the
  // reopen and goes with its worktree.
  EXPECT_TRUE(gitfx::sh_ok(web_, {"rev-parse", "--verify", "refs/heads/feat/y"}));
  EXPECT_FALSE(gitfx::sh_ok(api_, {"rev-parse", "--verify", "refs/heads/feat/api"}));
  EXPECT_TRUE(events("t-hub").empty());

  stdfs::remove(hook);
  auto reopened = reopen({{"task_id", "t-hub"}});
  ASSERT_TRUE(reopened) << reopened.error().fmt();
  const registry::TaskRec task = **memory().task("t-hub");
  ASSERT_EQ(task.hub->mounts.size(), 2u);
  EXPECT_EQ(gitfx::head_branch(task.hub->root_dir / "web"), "feat/y");
  EXPECT_EQ(gitfx::head_branch(task.hub->root_dir / "api"), "feat/api");
  EXPECT_TRUE(reopened->left_out.empty());
}

// A delete of the task while its reopen makes the worktree (api's post-checkout hook holds it)
// waits for the reopen's turn, then deletes the task with the worktree the reopen made: nothing of
// it is left in git, on disk or in the registry.
// The reopen lets its turn go while git makes its worktree: a delete that comes meanwhile (as a
// checkout hook's would) goes first instead of waiting for the git that waits for it, and the
// reopen then answers that and takes its worktree back.
TEST_F(TaskReopenTest, ADeleteDuringAReopensGitGoesFirstAndLeavesNothingOfIt) {
  with_registry([&](registry::Registry& reg) {
    auto task = closed_task("t1", "p-api");
    task.branch = "fix/reopen";
    reg.tasks.push_back(task);
  });
  const stdfs::path made = base_ / "made";
  const stdfs::path go = base_ / "go";
  const stdfs::path hook = api_ / ".git/hooks/post-checkout";
  // The hook creates one file to tell that git has reached it, then holds git until the other file
  // appears. The paths are quoted for the shell.
  testing::write_file(hook, "#!/bin/sh\ntouch '" + made.string() + "'\nwhile [ ! -e '" + go.string() +
                                "' ]; do sleep 0.01; done\n");
  stdfs::permissions(hook, stdfs::perms::owner_all);

  Result<Reopened> reopened = fail(error::Error::msg("not run"));
  Result<protocol::Snapshot> deleted = fail(error::Error::msg("not run"));
  std::atomic<bool> delete_ended{false};
  std::thread reopening([&] { reopened = reopen({{"task_id", "t1"}}); });
  // Once this file exists the reopen is inside git, so the delete below is sure to come in the
  // middle of it.
  ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(made); }));
  std::thread deleting([&] {
    deleted = task_delete(rt_->shared(), *rt_, params::Params(Json{{"task_id", "t1"}}));
    delete_ended = true;
  });
  // Kept in a variable and checked after the joins: whatever the outcome, the go file has to be
  // written first, or the hook would loop on and the reopen would not end.
  const bool went_first = testing::eventually([&] { return delete_ended.load(); });
  testing::write_file(go, "");
  reopening.join();
  deleting.join();

  EXPECT_TRUE(went_first) << "the delete waited for the reopen's git";
  ASSERT_TRUE(deleted) << deleted.error().fmt();
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().fmt(), "Task \"Fix login\" was deleted by another request; nothing changed.");
  const registry::Registry reg = memory();
  EXPECT_FALSE(reg.task("t1"));
  // The reopen's own worktree must not stay on record, so just main ones may remain.
  for (const auto& tree : (*reg.project("p-api"))->worktrees) EXPECT_TRUE(tree.is_main) << tree.path;
  EXPECT_EQ(registry::Registry::from_text(gitfx::read_text(rt_->shared().paths.registry()))->to_text(),
            reg.to_text());
  ASSERT_TRUE(rt_->shared().remover.wait_idle(sync::deadline_after(testing::kPatience)));
  EXPECT_EQ(worktrees_of(api_), 1u);
  // Git names its entry under .git/worktrees after the folder of the worktree, and the repository
  // lies below base_, so the walk would find a leftover entry as well as a leftover folder.
  for (const auto& e : stdfs::recursive_directory_iterator(base_)) {
    EXPECT_NE(e.path().filename(), "fix-reopen") << e.path();
  }
}

}  // namespace
}  // namespace talvo::tasks
