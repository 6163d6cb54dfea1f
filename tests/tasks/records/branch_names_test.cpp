// Branch names of task worktrees: the automatic names and their recognition, the names titles
// give, and the rename of an automatic branch after a title change, run on a real runtime state
// over real repositories (a bare origin where pushing matters).
#include "tasks/records/branch_names.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;
using testing::TempDir;
using Branches = std::vector<std::string>;

// The loop takes two independent draws, so the shape is checked on more than one random value;
// `first` is kept for the comparison at the end.
TEST(AutoTaskBranch, NewNamesHaveTheAutomaticShape) {
  const std::string first = new_auto_task_branch();
  for (const std::string& name : {first, new_auto_task_branch()}) {
    // "task-" takes five of the eleven characters, which leaves six digits, the shortest run
    // `is_auto_task_branch` accepts. The check is fatal because `substr(5)` below throws on a name
    // shorter than the prefix.
    ASSERT_EQ(name.size(), 11u) << name;
    EXPECT_TRUE(name.starts_with("task-")) << name;
    // New names use lower case digits only, although recognition takes either case.
    EXPECT_EQ(name.substr(5).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    // Creation and recognition have to agree: a new name that was not recognised would never be
    // renamed after a title change.
    EXPECT_TRUE(is_auto_task_branch(name)) << name;
  }
  // Drawn from a fresh random id each time.
  EXPECT_NE(first, new_auto_task_branch());
}

// Each refused name breaks one rule while the rest holds. "task-abcdef/x" has eight characters
// after the prefix, so the slash refuses it and not the length. The accented case is seven bytes
// after the prefix in UTF-8, again a valid length with bytes that are no hex digits.
// "xtask-abcdef" shows that the prefix must stand at the very start.
TEST(AutoTaskBranch, RecognisesSixToEightHexDigitsOfEitherCase) {
  const struct {
    std::string name;
    bool automatic;
  } cases[] = {
      {"task-abc123", true},   {"task-0a1b2c3", true},    {"task-ABCDEF12", true},     {"task-AbCdEf", true},
      {"task-abcde", false},   {"task-abcdef123", false}, {"task-abcdeg", false},      {"task-abc-12", false},
      {"task-abc12 ", false},  {"Task-abcdef", false},    {"task/abcdef", false},      {"task-", false},
      {"xtask-abcdef", false}, {"task-abcdef/x", false},  {"task-\u00e9bcdef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_auto_task_branch(c.name), c.automatic) << c.name;
}

// Letters are lowered, and each run of other characters becomes one hyphen, with none left at
// either end: "  (v2) API" gives "v2-api". The slug stops at 40 characters. Non-ASCII letters
// count as separators, so of the accented title only its "t" remains, and a title with nothing
// left takes the fallback.
TEST(SlugifyBranch, TitleSlugUnderTaskOrTheFallbackAsAnAutomaticName) {
  // The first eight digits of this id become the fallback name "task-0f1e2d3c"; eight is the
  // longest run that still counts as automatic.
  const std::string fallback = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const struct {
    std::string title;
    std::string want;
  } cases[] = {
      {"Fix the Login_Bug!", "task/fix-the-login-bug"},
      {"  (v2) API", "task/v2-api"},
      {std::string(50, 'Z'), "task/" + std::string(40, 'z')},
      {"", "task-0f1e2d3c"},
      {"!!! ___", "task-0f1e2d3c"},
      {"\u00c9t\u00e9 \u65e5\u672c", "task/t"},
      {"\u00e9\u00e8 \u65e5\u672c", "task-0f1e2d3c"},
  };
  for (const auto& c : cases) {
    const std::string name = slugify_branch(c.title, fallback);
    EXPECT_EQ(name, c.want) << c.title;
    // The fallback is an automatic name; a title-derived name never is.
    EXPECT_EQ(is_auto_task_branch(name), !name.starts_with("task/")) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// The rename after a title change

constexpr std::string_view kAuto = "task-abc123";

// Project "p1" (the repository, its main worktree "w1") with a linked worktree "w-task" on the
// automatic branch, bound to task "t1". With `origin`, the repository is a clone of a bare origin.
struct RenameBed {
  // Builds only the repositories and `reg`; no runtime state exists until `start()`, so a test can
  // still change both in between. By default the worktree is named after its branch, the condition
  // under which a rename carries the worktree's name along.
  explicit RenameBed(bool origin = false, std::string worktree_name = std::string(kAuto)) {
    if (origin) {
      const auto o = gitfx::make_origin(dir.path());
      repo = o.clone;
      // A second working copy beside the clone, used to push to origin without `repo` knowing of
      // it. It stays an empty path when there is no origin.
      seed = dir / "seed";
    } else {
      repo = gitfx::make_repo(dir / "repo");
    }
    wt = gitfx::add_git_worktree(repo, dir / "wt", std::string(kAuto));
    registry::ProjectRec project = testing::one_tree_project(repo);
    registry::WorktreeRec tree;
    tree.id = "w-task";
    tree.path = wt;
    tree.name = std::move(worktree_name);
    tree.task = "t1";
    // Goes in after the main worktree, so it sits at index 1; `tree()` and the checks on
    // `worktrees[1]` rely on this order.
    project.worktrees.push_back(tree);
    registry::TaskRec task;
    task.id = "t1";
    task.project_id = "p1";
    task.worktree_id = "w-task";
    task.branch = std::string(kAuto);
    reg.projects.push_back(std::move(project));
    reg.tasks.push_back(std::move(task));
  }

  // The runtime state on `reg` as it is now.
  void start() { shared = testing::make_test_shared(dir.path(), reg); }

  // Copies the registry while the lock is held and lets go of it at the end of the statement, so a
  // test can keep the result across later calls.
  registry::Registry memory() { return *shared->registry.lock(); }
  // What registry.json holds; the empty registry when nothing was saved.
  registry::Registry saved() {
    // A file that was never written is not an error here, unlike one that does not parse, which
    // fails the test below.
    if (!stdfs::exists(shared->paths.registry())) return {};
    auto loaded = registry::Registry::from_text(gitfx::read_text(shared->paths.registry()));
    EXPECT_TRUE(loaded) << loaded.error().fmt();
    return loaded ? *loaded : registry::Registry{};
  }

  // The record in `reg`, not the one in the running state: a change through it has to come before
  // `start()`.
  registry::WorktreeRec& tree() { return reg.projects[0].worktrees[1]; }

  // Declared first and so destroyed last, after `shared` has been released.
  TempDir dir;
  stdfs::path repo, seed, wt;
  registry::Registry reg;
  std::shared_ptr<state::RuntimeState> shared;
};

// The pointer leads into the snapshot passed in, so that snapshot must outlive it; null when no
// project holds the id.
const protocol::WorktreeView* view_of(const protocol::Snapshot& s, std::string_view id) {
  for (const auto& p : s.projects) {
    for (const auto& w : p.worktrees) {
      if (w.id == id) return &w;
    }
  }
  return nullptr;
}

TEST(MaybeRenameAutoBranch, RenamesTheUnpushedAutomaticBranchOnceAndTheWorktreeFollows) {
  RenameBed bed;
  bed.start();

  // One call has to change five places alike: the branch in git, the task and the worktree in
  // memory, the saved file, and the snapshot it returns.
  const auto renamed = maybe_rename_auto_branch(*bed.shared, "t1", "Fix the Login_Bug!");

  ASSERT_TRUE(renamed);
  const std::string want = "task/fix-the-login-bug";
  EXPECT_EQ(gitfx::head_branch(bed.wt), want);
  // The exact list shows that the branch was renamed and not copied: "task-abc123" is gone.
  EXPECT_EQ(gitfx::local_branches(bed.repo), (Branches{"main", want}));
  // Also the baseline for the end of the test, where two further calls must leave the registry
  // equal to it.
  const registry::Registry mem = bed.memory();
  EXPECT_EQ(mem.tasks[0].branch, want);
  EXPECT_EQ(mem.projects[0].worktrees[1].name, want);
  EXPECT_EQ(bed.saved(), mem);
  EXPECT_EQ(renamed->task.id, "t1");
  EXPECT_EQ(renamed->task.branch, want);
  const auto* view = view_of(renamed->snapshot, "w-task");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->name, want);
  ASSERT_EQ(renamed->snapshot.tasks.size(), 1u);
  EXPECT_EQ(renamed->snapshot.tasks[0].branch, want);

  // The branch is no longer automatic: a later title leaves it alone.
  for (const char* title : {"Fix the Login_Bug!", "Something else"}) {
    // Repeating the first title matters as much as a new one: it must not run into its own branch
    // as a taken name and add digits to it.
    EXPECT_FALSE(maybe_rename_auto_branch(*bed.shared, "t1", title)) << title;
  }
  EXPECT_EQ(gitfx::head_branch(bed.wt), want);
  EXPECT_EQ(bed.memory(), mem);
}

TEST(MaybeRenameAutoBranch, AWorktreeWithItsOwnNameKeepsIt) {
  // This worktree name differs from the branch name, so it counts as chosen and only the branch
  // changes.
  RenameBed bed(false, "Login work");
  bed.start();

  const auto renamed = maybe_rename_auto_branch(*bed.shared, "t1", "Login");

  ASSERT_TRUE(renamed);
  EXPECT_EQ(gitfx::head_branch(bed.wt), "task/login");
  EXPECT_EQ(bed.memory().tasks[0].branch, "task/login");
  EXPECT_EQ(bed.memory().projects[0].worktrees[1].name, "Login work");
  EXPECT_EQ(bed.saved().projects[0].worktrees[1].name, "Login work");
}

// By the time the save fails, git already has the new name. Undoing only the memory would leave
// the task pointing at a branch that no longer exists, so the call still reports the rename.
TEST(MaybeRenameAutoBranch, AFailedSaveKeepsTheRenameInGitAndInMemory) {
  RenameBed bed;
  bed.start();
  // A folder where registry.json goes: the save fails.
  stdfs::create_directories(bed.shared->paths.registry() / "blocker");

  const auto renamed = maybe_rename_auto_branch(*bed.shared, "t1", "Login");

  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->task.branch, "task/login");
  EXPECT_EQ(gitfx::head_branch(bed.wt), "task/login");
  EXPECT_EQ(bed.memory().tasks[0].branch, "task/login");
  EXPECT_EQ(bed.memory().projects[0].worktrees[1].name, "task/login");
}

// The names are tried in order: "task/login", then the same with the digits of the old branch,
// "task/login-abc123". When both exist the automatic name stays.
TEST(MaybeRenameAutoBranch, ATakenNameGetsTheOldDigitsAndATakenFallbackChangesNothing) {
  const std::string wanted = "task/login";
  const std::string with_digits = wanted + "-abc123";
  const struct {
    std::string what;
    std::function<void(const RenameBed&)> take;
    std::optional<std::string> want;  // none: nothing renamed
  } cases[] = {
      {"taken locally",
       [&](const RenameBed& b) {
         gitfx::sh(b.repo, {"branch", wanted});
       },
       with_digits},
      {"taken on origin",
       [&](const RenameBed& b) {
         // The branch is created on origin from the seed copy, and the fetch then brings it to
         // `repo` as a remote-tracking branch only. The name is thus taken although no local
         // branch has it.
         gitfx::sh(b.seed, {"push", "-q", "origin", "main:" + wanted});
         gitfx::sh(b.repo, {"fetch", "-q", "origin"});
       },
       with_digits},
      {"both taken",
       [&](const RenameBed& b) {
         gitfx::sh(b.repo, {"branch", wanted});
         gitfx::sh(b.repo, {"branch", with_digits});
       },
       std::nullopt},
      {"only the longer name taken",
       [&](const RenameBed& b) {
         // The longer name is only a second choice, so its being taken must not matter while the
         // plain one is free.
         gitfx::sh(b.repo, {"branch", with_digits});
       },
       wanted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets an origin, since one of them needs the seed copy; the bed is new each time,
    // so branches from one case cannot reach the next.
    RenameBed bed(true);
    c.take(bed);
    bed.start();
    // Read after `take`, so the branches that case created are part of the list that must stay the
    // same.
    const Branches before = gitfx::local_branches(bed.repo);

    const auto renamed = maybe_rename_auto_branch(*bed.shared, "t1", "Login");

    EXPECT_EQ(renamed.has_value(), c.want.has_value());
    EXPECT_EQ(gitfx::head_branch(bed.wt), c.want.value_or(std::string(kAuto)));
    EXPECT_EQ(bed.memory().tasks[0].branch, c.want.value_or(std::string(kAuto)));
    EXPECT_EQ(bed.memory().projects[0].worktrees[1].name, c.want.value_or(std::string(kAuto)));
    if (!c.want) {
      EXPECT_EQ(gitfx::local_branches(bed.repo), before);
    }
  }
}

// Renaming a pushed branch would part it from its counterpart on origin. An upstream is not the
// only sign of a push: without `-u` just the remote-tracking branch tells of it, and that is
// enough to keep the name.
TEST(MaybeRenameAutoBranch, APushedBranchKeepsItsName) {
  const struct {
    std::string what;
    std::vector<std::string> push;  // empty: not pushed
    bool renamed;
    bool unknown = false;  // git cannot look up origin's branches
  } cases[] = {
      {"never pushed", {}, true},
      {"pushed with an upstream", {"push", "-q", "-u", "origin", std::string(kAuto)}, false},
      {"pushed without an upstream", {"push", "-q", "origin", std::string(kAuto)}, false},
      {"not known to be unpushed", {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RenameBed bed(true);
    if (!c.push.empty()) gitfx::sh(bed.wt, c.push);
    bed.start();

    testing::TempDir fake_bin;
    std::optional<gitfx::FakeGit> fake;
    // With `show-ref` failing, the lookup gives an error and not the answer "no such branch". An
    // unclear state is treated like a pushed branch: the name is kept.
    if (c.unknown) fake.emplace(fake_bin, "git-script").script(gitfx::failing("show-ref", "exit 128"));
    const auto renamed = maybe_rename_auto_branch(*bed.shared, "t1", "Login");
    // Dropped before the checks, so that they do not run with the scripted git in place.
    // `fake_bin` is declared earlier and outlives it.
    fake.reset();

    EXPECT_EQ(renamed.has_value(), c.renamed);
    EXPECT_EQ(gitfx::head_branch(bed.wt), c.renamed ? "task/login" : std::string(kAuto));
    EXPECT_EQ(bed.memory().tasks[0].branch, c.renamed ? "task/login" : std::string(kAuto));
  }
}

// Each case spoils one condition of a bed that would otherwise be renamed to "task/login". The
// title without usable characters also changes nothing: the automatic name that `slugify_branch`
// would fall back to is no reason for a rename.
TEST(MaybeRenameAutoBranch, LeavesEverythingAsItWasWhenTheBranchMayNotBeRenamed) {
  const struct {
    std::string what;
    std::function<void(RenameBed&)> change;
    std::string task_id = "t1";
    std::string title = "Login";
  } cases[] = {
      {"a title without ASCII letters or digits", [](RenameBed&) {}, "t1", "\u00e9\u00e8 !? _"},
      {"an unknown task", [](RenameBed&) {}, "t2"},
      {"a task without worktree", [](RenameBed& b) { b.reg.tasks[0].worktree_id.reset(); }},
      {"a task without project", [](RenameBed& b) { b.reg.tasks[0].project_id.reset(); }},
      {"an unknown project", [](RenameBed& b) { b.reg.tasks[0].project_id = "p-gone"; }},
      {"an unknown worktree", [](RenameBed& b) { b.reg.tasks[0].worktree_id = "w-gone"; }},
      {"a folder project", [](RenameBed& b) { b.reg.projects[0].kind = protocol::ProjectKind::folder; }},
      {"the main worktree", [](RenameBed& b) { b.tree().is_main = true; }},
      {"a lost worktree", [](RenameBed& b) { b.tree().lost = true; }},
      {"a worktree folder that is gone", [](RenameBed& b) { b.tree().path = b.dir / "gone"; }},
      {"a branch of another shape",
       [](RenameBed& b) {
         // The registry still records "task-abc123" for the task; what is checked out in the
         // worktree decides.
         gitfx::sh(b.wt, {"checkout", "-q", "-b", "feature"});
       }},
      {"nine digits",
       [](RenameBed& b) {
         gitfx::sh(b.wt, {"checkout", "-q", "-b", "task-abc123456"});
       }},
      {"a detached worktree",
       [](RenameBed& b) {
         // A detached HEAD is on no branch, so there is nothing to rename even though
         // "task-abc123" still exists.
         gitfx::sh(b.wt, {"checkout", "-q", "--detach"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RenameBed bed;
    c.change(bed);
    bed.start();
    // Taken after `change`, because some cases move the worktree to another branch or detach it.
    const std::string head = gitfx::head_branch(bed.wt);
    const Branches branches = gitfx::local_branches(bed.repo);

    EXPECT_FALSE(maybe_rename_auto_branch(*bed.shared, c.task_id, c.title));

    EXPECT_EQ(gitfx::head_branch(bed.wt), head);
    EXPECT_EQ(gitfx::local_branches(bed.repo), branches);
    EXPECT_EQ(bed.memory(), bed.reg);
    // A call that renames nothing must not save either, so the file does not even come into being.
    EXPECT_FALSE(stdfs::exists(bed.shared->paths.registry()));
  }
}

}  // namespace
}  // namespace talvo::tasks
