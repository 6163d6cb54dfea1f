// How an agentflow run keeps the worktrees made for it: the makings record's entry of one is named
// only once the run's saved state names its folder and git's add of it finished (or the run let it
// go to the user), and its take-back first drops the hidden registry record the start wrote for it,
// never one its run still names or one shown to the user.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/flows/flow_engine.h"
#include "core/state/runtime_state.h"
#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// Gives each test a real git repository, a registry whose single project starts with the worktree
// w-main, and a runtime state over both. Tests add worktrees, registry records and runs
// separately, so each can be present without the others.
class RunWorktrees : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = gitfx::make_repo(tmp_ / "repo");
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(repo_, "w-main", "repo"));
    shared_ = testing::make_test_shared(tmp_.path(), std::move(reg));
  }

  // Makes the worktree in git only; the registry knows nothing of it until record is called.
  stdfs::path tree(const std::string& name) {
    return gitfx::add_git_worktree(repo_, tmp_ / "trees" / name, "vesk/" + name);
  }

  // Records the worktree in the registry under p1, hidden or shown, for `task` when given.
  void record(const std::string& id, const stdfs::path& folder, bool hidden,
              std::optional<std::string> task = std::nullopt) {
    // The lock is held through the save, so the registry in memory and its file change together.
    auto reg = shared_->registry.lock();
    registry::WorktreeRec w = testing::named_worktree(id, folder, folder.filename().string());
    w.hidden = hidden;
    w.task = task;
    reg->projects.front().worktrees.push_back(w);
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_TRUE(reg->save(shared_->paths.registry()));
  }

  // A run in the engine (and so in its published view) working in `workdir`, with `mounts`.
  void run(const std::string& id, const stdfs::path& workdir, std::vector<stdfs::path> mounts = {}) {
    flow::Run r;
    r.id = id;
    r.flow_id = "f";
    r.def.id = "f";
    r.workdir = workdir.string();
    for (const auto& m : mounts) r.mounts.push_back(flow::RunMount{.alias = "m", .path = m.string()});
    // The root scope works in the run's own folder, so r.workdir has to be set before this.
    r.scopes.push_back(flow::Scope{.id = "root", .workdir = r.workdir});
    // The key is the id parameter, not r.id, because r is moved from in the same call.
    shared_->flows.lock()->runs.emplace(id, std::move(r));
  }

  // Describes a folder made for a run. For an entry kept by the registry, change the keeper
  // afterwards.
  static makings::Entry entry_of(const stdfs::path& folder, const stdfs::path& repo, std::string run_id) {
    makings::Entry e;
    e.folder = folder;
    e.repo = repo;
    e.keeper = makings::Keeper::run;
    e.run = std::move(run_id);
    return e;
  }

  // Reads the ids from the saved file, not from shared_, so a change made only in memory would not
  // show. If the load fails, the test is marked failed and the list comes back empty.
  std::vector<std::string> on_disk() const {
    auto reg = registry::Registry::load(shared_->paths.registry());
    EXPECT_TRUE(reg.has_value());
    std::vector<std::string> ids;
    for (const auto& p : reg.value_or(registry::Registry{}).projects) {
      for (const auto& w : p.worktrees) ids.push_back(w.id);
    }
    return ids;
  }

  // Declared first so that it is destroyed last: the folder outlives the runtime state that works
  // in it.
  testing::TempDir tmp_;
  stdfs::path repo_;
  std::shared_ptr<state::RuntimeState> shared_;
};

TEST_F(RunWorktrees, ARunNamesOnlyWhatItsSavedStateNamesOnceTheAddFinished) {
  const stdfs::path own = tree("run-00000001");
  const stdfs::path mount = tree("run-00000001-api");
  const stdfs::path adding = tree("run-00000002");
  const stdfs::path unsaved = tree("run-00000003");
  const stdfs::path unreadable = tree("run-00000004");
  const stdfs::path shown = tree("run-00000005");
  const stdfs::path hidden = tree("run-00000006");
  const stdfs::path plain = tmp_ / "trees" / "run-00000007";
  // A bare directory that git was never asked to make a worktree of, unlike those from tree().
  stdfs::create_directories(plain);
  // Only a path; nothing is created there.
  const stdfs::path gone = tmp_ / "trees" / "run-00000008";
  run("r00000001", own, {mount});
  run("r00000002", adding);
  run("r00000007", plain);
  run("r00000008", gone);
  // git's add holds this lock until the worktree's files are checked out.
  testing::write_file(repo_ / ".git/worktrees" / adding.filename() / "locked", "initializing");
  // No run is made for these two folders. They differ in the hidden flag alone, so that flag
  // decides between yes for the shown one and no for the hidden one.
  ASSERT_NO_FATAL_FAILURE(record("w-shown", shown, false));
  ASSERT_NO_FATAL_FAILURE(record("w-hidden", hidden, true));
  // A state file that exists but can't be parsed counts as naming the folder, since it can't show
  // otherwise. Run r00000003 has no state at all and gets no.
  testing::write_file(tmp_ / "data/flows/runs/r00000004/state.json", "{ not a run");

  // The entry's own run is what counts: the folder own is named under r00000001 but not under
  // r00000002, although another run does name it.
  const struct {
    std::string what;
    stdfs::path folder;
    std::string run;
    makings::Named named;
  } cases[] = {
      {"its run's own worktree", own, "r00000001", makings::Named::yes},
      {"a mount of its run", mount, "r00000001", makings::Named::yes},
      {"a folder of another run", own, "r00000002", makings::Named::no},
      {"its run's worktree, the add not finished", adding, "r00000002", makings::Named::no},
      {"its run's folder, which git never made a worktree", plain, "r00000007", makings::Named::no},
      {"its run's folder, gone", gone, "r00000008", makings::Named::yes},
      {"a run never saved", unsaved, "r00000003", makings::Named::no},
      {"a run whose state cannot be read", unreadable, "r00000004", makings::Named::yes},
      {"let go of to the user", shown, "r00000005", makings::Named::yes},
      {"only a hidden registry record", hidden, "r00000006", makings::Named::no},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shared_->names(entry_of(c.folder, repo_, c.run)), c.named) << c.what;
  }
}

TEST_F(RunWorktrees, ATakeBackDropsOnlyTheHiddenRecordNoRunNames) {
  const stdfs::path unsaved = tree("run-00000001");
  const stdfs::path named = tree("run-00000002");
  const stdfs::path shown = tree("run-00000003");
  // The record points to task t1 and the task below points back, so dropping the record has to
  // clear the task's link too.
  ASSERT_NO_FATAL_FAILURE(record("w-unsaved", unsaved, true, "t1"));
  ASSERT_NO_FATAL_FAILURE(record("w-named", named, true));
  ASSERT_NO_FATAL_FAILURE(record("w-shown", shown, false));
  {
    // The block releases the registry lock before unrecord is called, as that works on the same
    // registry.
    auto reg = shared_->registry.lock();
    registry::TaskRec task;
    task.id = "t1";
    task.title = "Fix";
    task.worktree_id = "w-unsaved";
    reg->tasks.push_back(task);
  }
  run("r00000002", named);

  // The same folder as in the last take-back below, so only the keeper and run differ between the
  // entry that leaves the record alone and the one that drops it.
  makings::Entry registry_kept = entry_of(unsaved, repo_, "");
  registry_kept.keeper = makings::Keeper::registry;
  EXPECT_TRUE(shared_->unrecord(registry_kept)) << "a registry keeper's entry is the registry's own";
  // True here does not mean that a record was dropped: these calls succeed and leave the registry
  // as it was, which the list of ids confirms.
  EXPECT_TRUE(shared_->unrecord(entry_of(named, repo_, "r00000002")));
  EXPECT_TRUE(shared_->unrecord(entry_of(shown, repo_, "r00000003")));
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"w-main", "w-unsaved", "w-named", "w-shown"}));

  // Run r00000001 was never saved and the record is hidden, so nothing holds on to it and
  // w-unsaved goes.
  EXPECT_TRUE(shared_->unrecord(entry_of(unsaved, repo_, "r00000001")));
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"w-main", "w-named", "w-shown"}));
  // The task itself stays and only loses its worktree.
  auto reg = shared_->registry.lock();
  EXPECT_EQ((*reg->task("t1"))->worktree_id, std::nullopt);
}

}  // namespace
}  // namespace talvo
