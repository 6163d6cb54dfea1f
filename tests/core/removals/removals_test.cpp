// Moving worktree folders aside and deleting them in the background over real folders and
// repositories: links are removed and never followed, only hidden recorded folders are deleted,
// read-only folders are deleted and other file systems mounted inside are not, the record follows
// each deletion, a failed move puts everything back, a record left by an earlier run is taken up
// again and one that cannot be read is set aside. Names up to the longest a folder may have are
// removed, and a worktree whose folder is a link is refused with nothing moved.
#include "core/removals/removals.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/common/text.h"
#include "base/system/fs.h"
#include "git/git.h"
#include "git/git_fixture.h"
#include "support/base/patience.h"
#include "support/base/temp_dir.h"
#include "support/base/without_root.h"

namespace talvo::removals {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;
using testing::write_file;

// The hidden siblings of `folder` in its parent.
std::vector<stdfs::path> hidden_beside(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  for (const auto& e : stdfs::directory_iterator(folder.parent_path())) {
    if (is_hidden_name(e.path().filename().string())) out.push_back(e.path());
  }
  return out;
}

TEST(Removals, HiddenNamesAreOursAlone) {
  EXPECT_TRUE(is_hidden_name(".fix-x.removing-0a1b2c"));
  for (const char* name :
       {"fix-x", ".removing-0a1b", "fix.removing-0a", ".fix-x.removing-", "..", ".fix/x.removing-1"}) {
    EXPECT_FALSE(is_hidden_name(name)) << name;
  }
}

TEST(Removals, DeletingATreeRemovesLinksAndNeverFollowsThem) {
  testing::TempDir dir;
  const stdfs::path outside = dir / "outside";
  const stdfs::path tree = dir / "tree";
  write_file(outside / "keep.txt", "keep\n");
  write_file(tree / "a" / "b" / "c.txt", "c\n");
  write_file(tree / "node_modules" / "x" / "index.js", "x\n");
  stdfs::create_directory_symlink(outside, tree / "a" / "to-outside");
  stdfs::create_symlink(outside / "keep.txt", tree / "file-link");

  ASSERT_TRUE(delete_tree(tree, std::stop_token()));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree)));
  EXPECT_EQ(fs::read_file(outside / "keep.txt").value(), "keep\n");

  // A link given as the folder itself is refused, its target untouched.
  stdfs::create_directory_symlink(outside, dir / "link");
  EXPECT_FALSE(delete_tree(dir / "link", std::stop_token()));
  EXPECT_TRUE(stdfs::exists(outside / "keep.txt"));

  // A stop between two entries leaves the rest for later.
  write_file(tree / "one.txt", "1\n");
  write_file(tree / "two.txt", "2\n");
  std::stop_source stopped;
  stopped.request_stop();
  auto cut = delete_tree(tree, stopped.get_token());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().fmt(), "stopped");
  EXPECT_TRUE(stdfs::exists(tree));
}

TEST(Removals, AReadOnlyTreeIsMadeWritableAndDeleted) {
  testing::TempDir dir;
  const stdfs::path base = stdfs::canonical(dir.path());
  const stdfs::path tree = base / "tree";
  // A module cache: read-only folders of read-only files, and a folder no one may enter.
  write_file(tree / "mod" / "cache" / "v1" / "go.mod", "module x\n");
  write_file(tree / "closed" / "secret.txt", "s\n");
  for (const stdfs::path& file : {tree / "mod" / "cache" / "v1" / "go.mod", tree / "closed" / "secret.txt"}) {
    stdfs::permissions(file, stdfs::perms::owner_read);
  }
  for (const stdfs::path& folder :
       {tree / "mod" / "cache" / "v1", tree / "mod" / "cache", tree / "mod", tree}) {
    stdfs::permissions(folder, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  }
  stdfs::permissions(tree / "closed", stdfs::perms::none);
  ::chmod(base.c_str(), 0755);

  const testing::WithoutRoot nobody(base);
  ASSERT_TRUE(nobody.dropped());
  auto deleted = delete_tree(tree, std::stop_token());
  ASSERT_TRUE(deleted) << deleted.error().fmt();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree)));
}

TEST(Removals, AFileSystemMountedInsideIsLeftWithWhatItHolds) {
  testing::TempDir dir;
  const stdfs::path base = stdfs::canonical(dir.path());
  const stdfs::path outside = base / "outside";
  const stdfs::path tree = base / "tree";
  write_file(outside / "keep.txt", "keep\n");
  write_file(tree / "a.txt", "a\n");
  write_file(tree / "deps" / "b.txt", "b\n");
  stdfs::create_directories(tree / "mounted");

  // In a mount namespace of its own, so that the bind mount is seen by nobody else.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(outside.c_str(), (tree / "mounted").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    auto deleted = delete_tree(tree, std::stop_token());
    const bool named =
        !deleted && deleted.error().fmt() == (tree / "mounted").string() +
                                                 " is another file system mounted inside; left "
                                                 "as it is";
    const bool rest_gone = !stdfs::exists(tree / "a.txt") && !stdfs::exists(tree / "deps");
    ::_exit(named && rest_gone ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::read_file(outside / "keep.txt").value(), "keep\n");
}

class RemoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gitfx::make_repo(repo_);
    gitfx::commit_file(repo_, ".gitignore", "node_modules/\n", "ignore dependencies");
    gitfx::add_git_worktree(repo_, tree_, "fix/x");
    write_file(tree_ / "node_modules" / "dep" / "index.js", "x\n");
  }

  std::vector<Entry> recorded() { return read_record(record_).value(); }

  testing::TempDir dir_;
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path repo_ = base_ / "repo";
  const stdfs::path tree_ = base_ / "wt" / "fix-x";
  const stdfs::path record_ = base_ / "removals.json";
};

TEST_F(RemoverTest, ATreeIsMovedAsideForgottenByGitAndDeletedInTheBackground) {
  Remover remover(record_);
  std::latch release(1);
  remover.set_before_delete([&](const stdfs::path&, std::stop_token) { release.wait(); });

  ASSERT_TRUE(remove_trees(remover, {Tree{repo_, tree_, std::nullopt}}, false));
  // The request is done: the folder is out of its place and out of git, the branch free, and the
  // hidden folder recorded while its deletion waits.
  EXPECT_FALSE(stdfs::exists(tree_));
  EXPECT_FALSE(git::branch_occupied(repo_, "fix/x").value());
  const auto hidden = hidden_beside(tree_);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(recorded(), (std::vector<Entry>{{hidden[0], repo_, tree_}}));

  release.count_down();
  ASSERT_TRUE(remover.wait_idle(sync::deadline_after(testing::kPatience)));
  EXPECT_FALSE(stdfs::exists(hidden[0]));
  EXPECT_TRUE(recorded().empty());
}

TEST_F(RemoverTest, AFailedMovePutsEveryEarlierTreeBackAndRecordsNothing) {
  Remover remover(record_);
  // The second folder exists but is named by "." and cannot be moved aside: the first one, already
  // moved, goes back.
  const stdfs::path other = gitfx::add_git_worktree(repo_, base_ / "wt" / "other", "other");
  const std::vector<Tree> trees{{repo_, tree_, std::nullopt}, {repo_, other / ".", std::nullopt}};
  auto refused = remove_trees(remover, trees, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(stdfs::exists(tree_ / "node_modules" / "dep" / "index.js"));
  EXPECT_TRUE(stdfs::exists(other));
  EXPECT_TRUE(hidden_beside(tree_).empty());
  EXPECT_TRUE(recorded().empty());
  EXPECT_TRUE(git::branch_occupied(repo_, "fix/x").value());
}

TEST_F(RemoverTest, ARecordLeftByAnEarlierRunIsTakenUpAndOnlyHiddenFoldersAreDeleted) {
  const stdfs::path hidden = base_ / "wt" / ".fix-x.removing-0123ab";
  const stdfs::path plain = base_ / "keep-me";
  write_file(plain / "data.txt", "mine\n");
  stdfs::rename(tree_, hidden);
  write_file(record_, "{\"removals\":[{\"folder\":\"" + hidden.string() + "\",\"repo\":\"" + repo_.string() +
                          "\"},{\"folder\":\"" + plain.string() + "\",\"repo\":\"" + repo_.string() +
                          "\"}]}\n");

  Remover remover(record_);
  remover.resume();
  ASSERT_TRUE(remover.wait_idle(sync::deadline_after(testing::kPatience)));
  EXPECT_FALSE(stdfs::exists(hidden));
  EXPECT_EQ(fs::read_file(plain / "data.txt").value(), "mine\n");
  EXPECT_TRUE(recorded().empty());
  // The repository was pruned after the deletion: the branch is free again.
  EXPECT_FALSE(git::branch_occupied(repo_, "fix/x").value());
}

// A stop between hiding a folder and git's prune leaves git holding the worktree, and its branch
// with it: the next start has git forget it before anything is deleted, however long the deletion
// of a large folder takes, so that a request for the branch is never refused meanwhile.
TEST_F(RemoverTest, AResumedRemovalHasGitForgetTheWorktreeBeforeItsFolderIsDeleted) {
  const stdfs::path hidden = base_ / "wt" / ".fix-x.removing-0123ab";
  stdfs::rename(tree_, hidden);
  write_file(record_, "{\"removals\":[{\"folder\":\"" + hidden.string() + "\",\"repo\":\"" + repo_.string() +
                          "\",\"from\":\"" + tree_.string() + "\"}]}\n");
  ASSERT_TRUE(git::branch_occupied(repo_, "fix/x").value());

  Remover remover(record_);
  std::latch release(1);
  remover.set_before_delete([&](const stdfs::path&, std::stop_token) { release.wait(); });
  remover.resume();
  EXPECT_FALSE(git::branch_occupied(repo_, "fix/x").value());
  EXPECT_TRUE(stdfs::exists(hidden));
  EXPECT_EQ(recorded(), (std::vector<Entry>{{hidden, repo_, tree_}}));

  release.count_down();
  ASSERT_TRUE(remover.wait_idle(sync::deadline_after(testing::kPatience)));
  EXPECT_FALSE(stdfs::exists(hidden));
  EXPECT_TRUE(recorded().empty());
}

TEST_F(RemoverTest, NamesUpToTheLongestAFolderMayHaveAreRemoved) {
  // 233 bytes and more made a hidden name over 255; the cut keeps whole characters.
  const std::string two_byte = "\xC3\xA9";  // é
  const std::vector<std::string> names{std::string(233, 'a'), std::string(240, 'b'), std::string(255, 'c'),
                                       std::string(231, 'd') + two_byte + std::string(20, 'e')};
  Remover remover(record_);
  std::vector<std::string> hidden;  // written by the deleting thread, read once it is idle
  remover.set_before_delete(
      [&](const stdfs::path& folder, std::stop_token) { hidden.push_back(folder.filename().string()); });
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    const stdfs::path folder = gitfx::add_git_worktree(repo_, base_ / "long" / name);
    ASSERT_TRUE(check_trees({Tree{repo_, folder, std::nullopt}}));
    auto removed = remove_trees(remover, {Tree{repo_, folder, std::nullopt}}, true);
    ASSERT_TRUE(removed) << removed.error().fmt();
    EXPECT_FALSE(stdfs::exists(folder));
    EXPECT_EQ(gitfx::sh(repo_, {"worktree", "list", "--porcelain"}).find(name), std::string::npos);
    // The removal's prune is over before the test's own git adds the next worktree.
    ASSERT_TRUE(remover.wait_idle(sync::deadline_after(testing::kPatience)));
  }
  ASSERT_EQ(hidden.size(), names.size());
  for (const auto& name : hidden) {
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(text::is_utf8(name)) << name;
    EXPECT_TRUE(is_hidden_name(name)) << name;
  }
  EXPECT_TRUE(stdfs::is_empty(base_ / "long"));
  EXPECT_TRUE(recorded().empty());
}

TEST_F(RemoverTest, AWorktreeWhoseFolderIsALinkIsRefusedWithNothingMoved) {
  const stdfs::path moved = base_ / "elsewhere" / "fix-x";
  stdfs::create_directories(moved.parent_path());
  stdfs::rename(tree_, moved);
  stdfs::create_directory_symlink(moved, tree_);
  const std::string says = tree_.string() + " is a link to " + moved.string() +
                           "; move the worktree back with `git worktree move` or remove the link";

  Remover remover(record_);
  const std::vector<Tree> trees{{repo_, tree_, std::nullopt}};
  auto checked = check_trees(trees);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().fmt(), says);
  for (const bool force : {false, true}) {
    auto refused = remove_trees(remover, trees, force);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fmt(), says);
  }
  EXPECT_EQ(stdfs::read_symlink(tree_), moved);
  EXPECT_TRUE(stdfs::exists(moved / "node_modules" / "dep" / "index.js"));
  EXPECT_TRUE(hidden_beside(tree_).empty());
  EXPECT_TRUE(recorded().empty());
  EXPECT_TRUE(git::branch_occupied(repo_, "fix/x").value());
}

// What a request serves is on disk beside each folder before the request changes its records, so
// that a stop there leaves the next start what it needs to finish the request; a change that fails
// puts the folders back and takes them out of the record. A request that changes records and says
// nothing of what it serves is refused by the checked build.
TEST_F(RemoverTest, WhatARemovalServesIsRecordedBeforeTheRecordsChange) {
  Remover remover(record_);
  const Json serves{{"request", "task_complete"}, {"task_id", "t1"}};
  std::vector<Entry> seen;
  const auto refused = remove_trees(remover, {Tree{repo_, tree_, std::nullopt}}, true,
                                    Records{serves, [&]() -> Result<void> {
                                              seen = Remover(record_).cut_short();
                                              return fail(error::Error::msg("the save failed"));
                                            }});
  EXPECT_EQ(gitfx::error_of(refused), "the save failed");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].from, tree_);
  EXPECT_EQ(seen[0].serves, serves);
  EXPECT_TRUE(stdfs::exists(tree_ / "node_modules" / "dep" / "index.js"));
  EXPECT_TRUE(recorded().empty());

#ifdef NDEBUG
  GTEST_SKIP() << "the check is made only in the checked build";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)remove_trees(remover, {Tree{repo_, tree_, std::nullopt}}, true,
                                  Records{Json::object(), [] { return Result<void>(); }}),
               "without saying what it serves");
  EXPECT_TRUE(stdfs::exists(tree_));
}

// A folder made where a hidden one was, while it was aside, is another's: putting the hidden one
// back never replaces it, even empty, and the hidden one stays recorded, still hidden though its
// place is taken.
TEST_F(RemoverTest, AFolderMadeWhereAHiddenOneWasIsNeverReplacedByPuttingItBack) {
  Remover remover(record_);
  const Json serves{{"request", "unload_project"}, {"project_id", "p1"}};
  const auto refused = remove_trees(remover, {Tree{{}, tree_, std::nullopt}}, true,
                                    Records{serves, [&]() -> Result<void> {
                                              stdfs::create_directory(tree_);
                                              return fail(error::Error::msg("the save failed"));
                                            }});
  EXPECT_EQ(gitfx::error_of(refused), "the save failed");
  EXPECT_TRUE(stdfs::is_empty(tree_));
  const auto hidden = hidden_beside(tree_);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(stdfs::exists(hidden[0] / "node_modules" / "dep" / "index.js"));
  EXPECT_EQ(remover.still_hidden(), (std::vector<Entry>{{hidden[0], {}, tree_, serves}}));
  EXPECT_TRUE(remover.cut_short().empty());
}

TEST_F(RemoverTest, ARecordThatCannotBeReadIsSetAsideAndANewOneBegins) {
  const std::vector<std::string> unreadable{"[]", "{\"removals\":5}", std::string("\x00\xff\x7f{", 4),
                                            "{\"removals\":["};
  for (std::size_t i = 0; i < unreadable.size(); ++i) {
    SCOPED_TRACE(i);
    if (!stdfs::exists(tree_)) gitfx::add_git_worktree(repo_, tree_);
    write_file(record_, unreadable[i]);
    Remover remover(record_);
    auto removed = remove_trees(remover, {Tree{repo_, tree_, std::nullopt}}, true);
    ASSERT_TRUE(removed) << removed.error().fmt();
    ASSERT_TRUE(remover.wait_idle(sync::deadline_after(testing::kPatience)));
    EXPECT_FALSE(stdfs::exists(tree_));
    EXPECT_TRUE(recorded().empty());
    const stdfs::path aside = stdfs::path(record_).concat(".corrupt-" + std::to_string(i + 1));
    EXPECT_EQ(fs::read_file(aside).value(), unreadable[i]);
  }
}

// Removals of several worktrees of one repository at once, each checked and then removed as a
// request does, each one's check begun as the one before it moves its folder aside (so that it
// meets that one's prune), with a git that reads the admin folders slowly: a `worktree list` or a
// rev-list over "--all" fails as git does ("Invalid path") when an admin folder it saw at its
// start is gone at its end. None is refused because another one pruned.
TEST_F(RemoverTest, RemovalsInOneRepositoryAtOnceNeverRefuseOneAnother) {
  std::vector<stdfs::path> trees{tree_};
  for (int i = 1; i < 6; ++i) {
    trees.push_back(
        gitfx::add_git_worktree(repo_, base_ / "wt" / ("t" + std::to_string(i)), "t" + std::to_string(i)));
  }
  gitfx::FakeGit fake(dir_, "git-script");
  fake.script(R"(case "$1 $2" in
"worktree list"|"rev-list --count")
  admin="$("$GIT_REAL" rev-parse --git-common-dir)/worktrees"
  seen=$(ls "$admin" 2>/dev/null)
  sleep 0.2
  for id in $seen; do
    [ -d "$admin/$id" ] || { echo "fatal: Invalid path '$admin/$id': No such file or directory" >&2; exit 128; }
  done;;
"worktree prune") sleep 0.05;;
esac
exec "$GIT_REAL" "$@")");

  Remover remover(record_);
  std::vector<std::unique_ptr<std::latch>> moving;
  std::vector<std::atomic<bool>> moved(trees.size());
  for (std::size_t i = 0; i < trees.size(); ++i) moving.push_back(std::make_unique<std::latch>(1));
  const auto let_next_go = [&](std::size_t i) {
    if (!moved[i].exchange(true)) moving[i]->count_down();
  };
  remover.set_before_move([&](const stdfs::path& folder) {
    let_next_go(static_cast<std::size_t>(std::ranges::find(trees, folder) - trees.begin()));
  });
  std::vector<std::string> answers(trees.size());
  std::vector<std::thread> requests;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    requests.emplace_back([&, i] {
      if (i > 0) moving[i - 1]->wait();
      const std::vector<Tree> one{{repo_, trees[i], std::nullopt}};
      auto removed = check_trees(one);
      if (removed) removed = remove_trees(remover, one, false);
      answers[i] = removed ? "ok" : removed.error().fmt();
      // A refused one lets the next go on all the same.
      let_next_go(i);
    });
  }
  for (auto& r : requests) r.join();
  ASSERT_TRUE(remover.wait_idle(sync::deadline_after(testing::kPatience)));
  for (std::size_t i = 0; i < trees.size(); ++i) {
    EXPECT_EQ(answers[i], "ok") << trees[i];
    EXPECT_FALSE(stdfs::exists(trees[i])) << trees[i];
  }
  EXPECT_EQ(gitfx::sh(repo_, {"worktree", "list", "--porcelain"}).find(base_.string() + "/wt"),
            std::string::npos);
  EXPECT_TRUE(recorded().empty());
}

}  // namespace
}  // namespace talvo::removals
