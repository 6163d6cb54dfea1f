// Moving worktree folders aside and deleting them in the background over real folders and
// repositories: links are removed and never followed, only hidden recorded folders are deleted,
// the record follows each deletion, a failed move puts everything back, and a record left by an
// earlier run is taken up again.
#include "core/removals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <stop_token>
#include <string>
#include <vector>

#include "base/fs.h"
#include "git/git.h"
#include "git/git_fixture.h"
#include "support/base/patience.h"
#include "support/base/temp_dir.h"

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
  EXPECT_EQ(recorded(), (std::vector<Entry>{{hidden[0], repo_}}));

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

}  // namespace
}  // namespace talvo::removals
