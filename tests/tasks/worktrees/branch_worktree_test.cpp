// Putting one branch of a project on disk as a worktree: the names a written branch gives, moving
// a checkout that already holds the branch, starting new branches, and the refusals that must
// leave the repository and the worktrees folder as they were. Every case runs real git on a clone
// of a bare origin.
#include "tasks/worktrees/branch_worktree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::task_hub {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;
using testing::TempDir;

// Where a branch lives before the call.
enum class BranchPlace { nowhere, local, origin };

class BranchWorktreeTest : public ::testing::Test {
 protected:
  BranchWorktreeTest() { fresh(""); }

  // A new clone of a new origin, with its own data root and a registry holding its project, under
  // `case_dir` of the test's folder: each case of a table starts from nothing.
  void fresh(const std::string& case_dir) {
    at_ = case_dir.empty() ? base_ : base_ / case_dir;
    stdfs::create_directories(at_);
    origin_ = gitfx::make_origin(at_);
    project_ = testing::kind_project("p1", origin_.clone, protocol::ProjectKind::git, "w1");
    registry::Registry reg;
    reg.projects.push_back(project_);
    shared_ = testing::make_test_shared(at_, std::move(reg));
  }

  Result<BranchWorktree> make(std::string_view branch) {
    return create_branch_worktree_on_disk(*shared_, project_, branch, "t-mine");
  }

  // Puts `branch` where the case wants it; the commit a checkout of it should be at.
  std::string place(const std::string& branch, BranchPlace where) {
    const std::string rel = git::branch_dir_name(branch) + ".txt";
    switch (where) {
      case BranchPlace::local: return gitfx::unpushed_branch(repo(), branch, rel);
      case BranchPlace::origin: return gitfx::pushed_branch(origin_, branch, rel);
      case BranchPlace::nowhere: break;
    }
    return head_of("main");
  }

  const stdfs::path& repo() const { return origin_.clone; }
  // The project's worktrees folder when it sets none of its own.
  stdfs::path root() const { return at_ / "worktrees" / "repo"; }
  std::string head_of(const std::string& rev) { return gitfx::sh(repo(), {"rev-parse", rev}); }
  // The upstream of the branch checked out in `folder`, or "" when it has none.
  static std::string upstream_of(const stdfs::path& folder) {
    if (!gitfx::sh_ok(folder, {"rev-parse", "--abbrev-ref", "@{upstream}"})) return "";
    return gitfx::sh(folder, {"rev-parse", "--abbrev-ref", "@{upstream}"});
  }
  // The folders of git's worktree list after the main checkout.
  std::vector<stdfs::path> linked_worktrees() {
    auto listed = git::list_worktrees(repo());
    EXPECT_TRUE(listed) << listed.error().fmt();
    std::vector<stdfs::path> out;
    for (const auto& w : listed ? *listed : std::vector<git::WorktreeInfo>{}) {
      if (!w.is_main) out.push_back(stdfs::weakly_canonical(w.path));
    }
    return out;
  }

  // Everything a refused call must leave alone: git's worktree list, every ref, and every path
  // under the worktrees folder.
  std::vector<std::string> disk_state() {
    std::vector<std::string> state{gitfx::sh(repo(), {"worktree", "list", "--porcelain"}),
                                   gitfx::sh(repo(), {"for-each-ref", "--format=%(refname) %(objectname)"})};
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(at_ / "worktrees", ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      state.push_back(it->path().string());
    }
    return state;
  }

  TempDir dir_;
  // The temporary folder as git names it, its links resolved.
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  stdfs::path at_;
  gitfx::Origin origin_;
  std::shared_ptr<state::RuntimeState> shared_;
  registry::ProjectRec project_;
};

// -------------------------------------------------------------------------------------------
// Names

struct BranchNameCase {
  const char* written;   // the branch as the caller wrote it
  const char* placed;    // the branch made before the call
  BranchPlace where;     // where that branch lives
  bool own_dir;          // the project keeps its worktrees in a folder of its own
  const char* folder;    // the worktree's folder name
  const char* checkout;  // the local branch checked out there
  const char* upstream;  // its upstream, "" for none
};

TEST_F(BranchWorktreeTest, WrittenBranchGivesFolderBranchAndStartingCommit) {
  const BranchNameCase cases[] = {
      // Blanks around a branch are dropped before it is looked up and named.
      {" feature ", "feature", BranchPlace::local, false, "feature", "feature", ""},
      {" feature ", "feature", BranchPlace::origin, false, "feature", "feature", "origin/feature"},
      // origin's branch written as such is checked out as the local branch tracking it.
      {"origin/feature", "feature", BranchPlace::origin, false, "feature", "feature", "origin/feature"},
      // A branch that exists nowhere is made, with one leading "origin/" removed, from the
      // default start point (origin's main), with no upstream until its first push.
      {"origin/feature", "feature", BranchPlace::nowhere, false, "feature", "feature", ""},
      {"origin/origin/x", "x", BranchPlace::nowhere, false, "x", "origin/x", ""},
      {"team/feature", "team/feature", BranchPlace::nowhere, false, "team-feature", "team/feature", ""},
      {"team/feature", "team/feature", BranchPlace::origin, true, "team-feature", "team/feature",
       "origin/team/feature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.written << "', placed " << static_cast<int>(c.where)
                                      << (c.own_dir ? ", own folder" : ""));
    fresh("case" + std::to_string(&c - cases));
    if (c.own_dir) project_.worktree_dir = at_ / "own";
    const std::string start = place(c.placed, c.where);
    const registry::Registry before = *shared_->registry.lock();

    auto made = make(c.written);

    ASSERT_TRUE(made) << made.error().fmt();
    const stdfs::path want = (c.own_dir ? at_ / "own" : root()) / c.folder;
    // A local branch made for the worktree is named, so that a caller that fails can take it back.
    const auto made_branch =
        c.where == BranchPlace::local ? std::nullopt : std::optional<std::string>(c.checkout);
    EXPECT_EQ(*made, (BranchWorktree{false, want, made_branch}));
    EXPECT_EQ(gitfx::sh(want, {"rev-parse", "--abbrev-ref", "HEAD"}), c.checkout);
    EXPECT_EQ(gitfx::sh(want, {"rev-parse", "HEAD"}), start);
    EXPECT_EQ(upstream_of(want), c.upstream);
    EXPECT_EQ(*shared_->registry.lock(), before);
  }
}

// -------------------------------------------------------------------------------------------
// Reuse

TEST_F(BranchWorktreeTest, LiveCheckoutOfTheBranchMovesWithItsWork) {
  // Every spelling looks for the local branch "feature" among the checkouts.
  const char* const spellings[] = {"feature", " origin/feature ", "origin/origin/feature"};
  for (const char* const& written : spellings) {
    SCOPED_TRACE(written);
    fresh("case" + std::to_string(&written - spellings));
    const stdfs::path elsewhere = gitfx::live_checkout(repo(), at_ / "elsewhere", "feature", "notes.txt");

    auto made = make(written);

    ASSERT_TRUE(made) << made.error().fmt();
    EXPECT_EQ(*made, (BranchWorktree{true, root() / "feature"}));
    EXPECT_FALSE(stdfs::exists(elsewhere));
    EXPECT_EQ(gitfx::read_text(root() / "feature" / "notes.txt"), "notes.txt\n");
    EXPECT_EQ(gitfx::sh(root() / "feature", {"rev-parse", "--abbrev-ref", "HEAD"}), "feature");
    EXPECT_EQ(linked_worktrees(), std::vector<stdfs::path>{root() / "feature"});
  }
}

TEST_F(BranchWorktreeTest, StaleEntryIsPrunedAndTheBranchCheckedOutAfresh) {
  gitfx::stale_worktree(repo(), at_ / "gone", "feature");
  const std::string tip = head_of("feature");

  auto made = make("feature");

  ASSERT_TRUE(made) << made.error().fmt();
  EXPECT_EQ(*made, (BranchWorktree{false, root() / "feature"}));
  EXPECT_EQ(gitfx::sh(root() / "feature", {"rev-parse", "HEAD"}), tip);
  EXPECT_EQ(linked_worktrees(), std::vector<stdfs::path>{root() / "feature"});
}

// -------------------------------------------------------------------------------------------
// New branches and their base

TEST_F(BranchWorktreeTest, BaseOnlyOnOriginStartsTheNewBranchThere) {
  const std::string release = gitfx::pushed_branch(origin_, "release", "release.txt");
  project_.base_branch = "release";

  auto made = make("feature");

  ASSERT_TRUE(made) << made.error().fmt();
  EXPECT_EQ(*made, (BranchWorktree{false, root() / "feature", "feature"}));
  EXPECT_EQ(gitfx::sh(root() / "feature", {"rev-parse", "HEAD"}), release);
  EXPECT_FALSE(gitfx::sh_ok(repo(), {"rev-parse", "--verify", "--quiet", "refs/heads/release"}));
}

TEST_F(BranchWorktreeTest, FolderReusedByAnotherBranchShowsItsOwnBranch) {
  // A cache window far longer than the test, so only dropping the folder's entry shows the change.
  gitfx::ShortClock slow(std::chrono::seconds(60));
  ASSERT_TRUE(make("team/feature"));
  EXPECT_EQ(git::branch_and_dirty(root() / "team-feature").branch, "team/feature");
  gitfx::sh(repo(), {"worktree", "remove", (root() / "team-feature").string()});

  auto made = make("team-feature");

  ASSERT_TRUE(made) << made.error().fmt();
  EXPECT_EQ(made->folder, root() / "team-feature");
  EXPECT_EQ(git::branch_and_dirty(root() / "team-feature").branch, "team-feature");
}

// -------------------------------------------------------------------------------------------
// Refusals

struct BranchRefusalCase {
  const char* written;
  protocol::ProjectKind kind;
  const char* base;  // the project's base branch, "" for none
  error::Kind error;
  const char* text;  // "{root}" stands for the project's worktrees folder
};

TEST_F(BranchWorktreeTest, RefusalsLeaveRepositoryAndFoldersAlone) {
  using protocol::ProjectKind;
  const BranchRefusalCase cases[] = {
      // A plain folder is refused before its branch is looked at.
      {"  ", ProjectKind::folder, "", error::Kind::not_git, "not a git repository"},
      {"feature", ProjectKind::folder, "", error::Kind::not_git, "not a git repository"},
      {" \t ", ProjectKind::git, "", error::Kind::error, "branch cannot be empty"},
      {"-x", ProjectKind::git, "", error::Kind::git, "git: bad git argument: -x"},
      {"origin/-x", ProjectKind::git, "", error::Kind::git, "git: bad git argument: -x"},
      // ".." would name the folder above the project's worktrees.
      {"..", ProjectKind::git, "", error::Kind::git, "git: fatal: '..' is not a valid branch name"},
      {"a..b", ProjectKind::git, "", error::Kind::git, "git: fatal: 'a..b' is not a valid branch name"},
      {"origin/", ProjectKind::git, "", error::Kind::git, "git: fatal: 'origin/' is not a valid branch name"},
      {"main", ProjectKind::git, "", error::Kind::occupied_branch,
       "branch main is already used by another worktree"},
      // origin has no such branch, so a new "mine" was to be made: the local one is in the way.
      {"origin/mine", ProjectKind::git, "", error::Kind::occupied_branch,
       "branch mine is already used by another worktree"},
      {"feature", ProjectKind::git, "gone", error::Kind::error,
       "base branch gone no longer exists \u2014 change it in Project settings"},
      {"taken", ProjectKind::git, "", error::Kind::occupied_path, "path already exists: {root}/taken"},
  };
  // The worktrees folder exists and holds a folder of the branch "taken" that no worktree uses;
  // "mine" exists only here, not on origin.
  stdfs::create_directories(root() / "taken");
  gitfx::unpushed_branch(repo(), "mine", "mine.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.written << "'");
    project_.kind = c.kind;
    project_.base_branch = *c.base ? std::optional<std::string>(c.base) : std::nullopt;
    const auto before = disk_state();

    auto made = make(c.written);

    ASSERT_FALSE(made) << made->folder;
    std::string text = c.text;
    if (const auto at = text.find("{root}"); at != std::string::npos) text.replace(at, 6, root().string());
    EXPECT_EQ(made.error().kind(), c.error);
    EXPECT_EQ(made.error().fmt(), text);
    EXPECT_EQ(disk_state(), before);
  }
}

}  // namespace
}  // namespace talvo::task_hub
