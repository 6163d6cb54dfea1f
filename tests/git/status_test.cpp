// Working-copy status: the porcelain parsers, branch and dirty state with its cache and time-out
// fallback, dirty counts, upstream counts and the cached columns.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git/git.h"
#include "git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::git {
namespace {

using namespace std::chrono_literals;
using protocol::ChangeView;
using testing::TempDir;
using testing::write_file;
namespace fx = testing::gitfx;

ChangeView cv(std::string path, std::string status, bool staged,
              std::optional<std::string> old = std::nullopt) {
  return ChangeView{std::move(path), std::move(status), std::move(old), staged};
}

TEST(PorcelainZ, EmitsOneRecordPerSideAndKeepsPathsWhole) {
  using namespace std::string_literals;
  const struct {
    std::string output;
    std::vector<ChangeView> want;
  } cases[] = {
      {"RM new name\0old\nname\0"s, {cv("new name", "R", true, "old\nname"), cv("new name", "M", false)}},
      {"AM a\0"s, {cv("a", "A", true), cv("a", "M", false)}},
      {" M a\0"s, {cv("a", "M", false)}},
      {"M  a\0"s, {cv("a", "M", true)}},
      {"MM a\0"s, {cv("a", "M", true), cv("a", "M", false)}},
      {"UU c\0AA d\0DD e\0AU f\0"s,
       {cv("c", "U", false), cv("d", "U", false), cv("e", "U", false), cv("f", "U", false)}},
      {"?? new\tfile\0"s, {cv("new\tfile", "?", false)}},
      {"C  copy\0orig\0 D gone\0"s, {cv("copy", "C", true, "orig"), cv("gone", "D", false)}},
      {"x\0\0   \0"s, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_porcelain_z(c.output), c.want) << ::testing::PrintToString(c.output);
}

class StatusTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(StatusTest, BranchAndDirtyReadsTheHeader) {
  const auto o = fx::make_origin(tmp.path());
  forget_branch_dirty(o.clone);
  EXPECT_EQ(branch_and_dirty(o.clone), (BranchDirty{"main", false}));

  // "## main...origin/main [ahead 1]" gives the bare name; an untracked file makes it dirty.
  fx::commit_file(o.clone, "a.txt", "a\n", "ahead");
  write_file(o.clone / "untracked", "u");
  forget_branch_dirty(o.clone);
  EXPECT_EQ(branch_and_dirty(o.clone), (BranchDirty{"main", true}));

  const auto repo = fx::make_repo(tmp / "slashes");
  fx::sh(repo, {"checkout", "-q", "-b", "feature/deep/name"});
  EXPECT_EQ(branch_and_dirty(repo), (BranchDirty{"feature/deep/name", false}));

  const auto empty = tmp / "empty";
  std::filesystem::create_directories(empty);
  fx::sh(empty, {"init", "-q", "-b", "trunk"});
  EXPECT_EQ(branch_and_dirty(empty), (BranchDirty{"trunk", false}));

  const auto detached = fx::make_repo(tmp / "detached");
  fx::sh(detached, {"checkout", "-q", "--detach"});
  EXPECT_EQ(branch_and_dirty(detached),
            (BranchDirty{fx::sh(detached, {"rev-parse", "--short", "HEAD"}), false}));

  std::filesystem::create_directories(tmp / "plain");
  EXPECT_EQ(branch_and_dirty(tmp / "plain"), (BranchDirty{}));
}

TEST_F(StatusTest, BranchAndDirtyRunsGitOncePerWindow) {
  const auto repo = fx::make_repo(tmp / "r");
  fx::FakeGit fake(tmp, "git-record");
  // No git run here can time out, and the window lasts hours until the entry is let age.
  const fx::ShortClock clock(1h);
  EXPECT_EQ(branch_and_dirty(repo).branch, "main");
  write_file(repo / "new", "x");
  EXPECT_FALSE(branch_and_dirty(repo).dirty);  // served from the cache
  EXPECT_EQ(fake.runs().size(), 1u);

  forget_branch_dirty(repo);
  EXPECT_TRUE(branch_and_dirty(repo).dirty);
  EXPECT_EQ(fake.runs().size(), 2u);
  EXPECT_EQ(fake.runs()[0], (Args{"--no-optional-locks", "status", "--porcelain=v1", "-b"}));

  const fx::ShortWindow window(100ms);
  EXPECT_TRUE(testing::eventually([&] { return !cached_git_cols(repo, true, std::nullopt, 1h)->fresh; }));
  std::filesystem::remove(repo / "new");
  EXPECT_FALSE(branch_and_dirty(repo).dirty);
  EXPECT_EQ(fake.runs().size(), 3u);
}

// A status that times out serves the pair stored before, re-stamped; with nothing stored, no
// branch and clean.
TEST_F(StatusTest, TimedOutStatusServesTheLastPair) {
  const auto repo = fx::make_repo(tmp / "r");
  fx::FakeGit fake(tmp, "git-script");
  fake.script("exec \"$GIT_REAL\" \"$@\"");
  forget_branch_dirty(repo);
  {
    const fx::ShortClock unhurried(1h);  // the real git's status cannot time out
    EXPECT_EQ(branch_and_dirty(repo), (BranchDirty{"main", false}));
  }
  // Only the statuses that never end on their own meet the short time-out (15 units: 750 ms).
  const fx::ShortClock clock(50ms);
  EXPECT_TRUE(testing::eventually([&] { return !cached_git_cols(repo, true, std::nullopt, 1h)->fresh; }));

  fake.script(testing::while_test_runs());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(branch_and_dirty(repo), (BranchDirty{"main", false}));
  // Stamped after the call began, as the pair stored before was not: within the age since then
  // only a new stamp is found.
  EXPECT_NE(cached_git_cols(repo, true, std::nullopt, std::chrono::steady_clock::now() - asked),
            std::nullopt);

  forget_branch_dirty(repo);
  EXPECT_EQ(branch_and_dirty(repo), (BranchDirty{}));
}

TEST_F(StatusTest, DirtyCountsAndUnreferencedCommits) {
  const auto repo = fx::make_repo(tmp / "r");
  fx::commit_file(repo, "b.txt", "b\n", "b");
  write_file(repo / "README", "changed\n");
  write_file(repo / "staged", "s\n");
  fx::sh(repo, {"add", "staged"});
  write_file(repo / "u1", "1");
  write_file(repo / "dir/u2", "2");
  EXPECT_EQ(dirty_counts(repo).value(), (DirtyCounts{2, 2, 0}));

  // Two commits on a branch that no other ref reaches, until another branch points at them.
  const auto work = fx::make_repo(tmp / "work");
  fx::sh(work, {"checkout", "-q", "-b", "work"});
  fx::commit_file(work, "w1", "1", "w1");
  fx::commit_file(work, "w2", "2", "w2");
  EXPECT_EQ(inspect_dirty(work).value(), (DirtyCounts{0, 0, 2}));
  fx::sh(work, {"branch", "keep"});
  EXPECT_EQ(inspect_dirty(work).value(), (DirtyCounts{0, 0, 0}));

  const auto gone = dirty_counts(tmp / "missing");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), error::Kind::lost);
  std::filesystem::create_directories(tmp / "plain");
  EXPECT_EQ(dirty_counts(tmp / "plain").error().kind(), error::Kind::git);
}

TEST_F(StatusTest, StatusChangesOfARealWorkingCopy) {
  const auto repo = fx::make_repo(tmp / "r");
  fx::commit_file(repo, "old name", "one\ntwo\nthree\nfour\n", "file");
  fx::sh(repo, {"mv", "old name", "new name"});
  write_file(repo / "new name", "one\ntwo\nthree\nfour\nfive\n");
  write_file(repo / "deep/dir/u", "u");
  const auto changes = status_changes(repo).value();
  EXPECT_EQ(changes, (std::vector<ChangeView>{cv("new name", "R", true, "old name"),
                                              cv("new name", "M", false), cv("deep/dir/u", "?", false)}));
}

TEST_F(StatusTest, AheadBehindAgainstTheUpstream) {
  const auto o = fx::make_origin(tmp.path());
  EXPECT_EQ(ahead_behind(o.clone), (AheadBehind{0, 0}));
  fx::commit_file(tmp / "seed", "s1", "1", "s1");
  fx::commit_file(tmp / "seed", "s2", "2", "s2");
  fx::sh(tmp / "seed", {"push", "-q", "origin", "main"});
  fx::sh(o.clone, {"fetch", "-q"});
  fx::commit_file(o.clone, "c1", "1", "c1");
  EXPECT_EQ(ahead_behind(o.clone), (AheadBehind{1, 2}));

  fx::sh(o.clone, {"checkout", "-q", "-b", "local-only"});
  EXPECT_EQ(ahead_behind(o.clone), (AheadBehind{0, 0}));
}

TEST_F(StatusTest, CachedColumnsNeedMatchingMergeAnswers) {
  const auto repo = fx::make_repo(tmp / "r");
  forget_branch_dirty(repo);
  EXPECT_EQ(cached_git_cols(repo, false, std::nullopt, 1h), std::nullopt);

  (void)branch_and_dirty(repo);
  EXPECT_EQ(cached_git_cols(repo, true, std::nullopt, 1h), (GitCols{"main", true, false, false}));
  EXPECT_EQ(cached_git_cols(repo, false, std::nullopt, 1h), std::nullopt);  // no merge answer yet

  fx::sh(repo, {"branch", "base"});
  (void)is_merged(repo, "main", "base");
  EXPECT_EQ(cached_git_cols(repo, false, "base", 1h), (GitCols{"main", true, false, true}));
  EXPECT_EQ(cached_git_cols(repo, false, "other", 1h), std::nullopt);
  EXPECT_EQ(cached_git_cols(repo, false, std::nullopt, 1h), std::nullopt);
  EXPECT_EQ(cached_git_cols(repo, false, "base", 0ms), std::nullopt);

  forget_branch_dirty(repo);
  EXPECT_EQ(cached_git_cols(repo, true, std::nullopt, 1h), std::nullopt);
}

}  // namespace
}  // namespace talvo::git

namespace talvo::git {
namespace {

// Output cut at the capture cap is never read as a whole, shorter list: listings fail, the flags
// and counts that never fail still tell the truth, and patches say that they were cut.
TEST_F(StatusTest, CutOutputIsNeverAnsweredAsWhole) {
  const auto repo = fx::make_repo(tmp / "r");
  const std::string root = fx::sh(repo, {"rev-parse", "HEAD"});
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += fmt::format("needle {}\n", i);
  for (int i = 0; i < 10; ++i) {
    fx::commit_file(repo, fmt::format("committed-file-{}", i), lines, fmt::format("commit {}", i));
    fx::sh(repo, {"branch", fmt::format("a-rather-long-branch-name-{}", i)});
  }
  fx::sh(repo, {"checkout", "-q", "-b", "work"});
  for (int i = 0; i < 12; ++i) fx::commit_file(repo, "w", std::to_string(i), fmt::format("work {}", i));
  for (int i = 0; i < 20; ++i) write_file(repo / fmt::format("untracked-file-{}", i), "x");
  const fx::SmallCap cap(200);

  const std::string too_large = "git: git output too large";
  EXPECT_EQ(fx::error_of(status_changes(repo)), too_large);
  EXPECT_EQ(fx::error_of(dirty_counts(repo)), too_large);
  EXPECT_EQ(fx::error_of(list_repo_files(repo)), too_large);
  EXPECT_EQ(fx::error_of(numstat(repo, root, "HEAD")), too_large);
  EXPECT_EQ(fx::error_of(list_branches(repo)), too_large);
  EXPECT_EQ(fx::error_of(grep_files(repo, "needle", 100)), too_large);
  // The hits asked for all lie before the cut: the answer is the one the whole output gives.
  const auto first = grep_files(repo, "needle", 3).value();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[2].text, "needle 2");

  const auto summary = std::get<protocol::GitState::Repo>(git_summary(repo, 50).state);
  EXPECT_TRUE(summary.changes.empty());
  EXPECT_TRUE(summary.commits.empty());
  EXPECT_TRUE(is_dirty_flag(repo).value());
  forget_branch_dirty(repo);
  EXPECT_EQ(branch_and_dirty(repo), (BranchDirty{"work", true}));
  EXPECT_EQ(unique_commits_better(repo, "work").value(), 12u);

  const auto patch = file_diff(repo, "committed-file-0", root + "..HEAD").value();
  EXPECT_FALSE(patch.truncated);
  EXPECT_NE(patch.patch.find("+needle 39\n"), std::string::npos);
}

// Not a repository, no commits yet, a detached HEAD: the specified answers, never a crash.
TEST(OddRepositories, EveryQueryHasAnAnswer) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "plain");
  const auto empty = tmp / "empty";
  std::filesystem::create_directories(empty);
  fx::sh(empty, {"init", "-q", "-b", "unborn"});
  write_file(empty / "f", "x");
  const auto detached = fx::make_repo(tmp / "detached");
  fx::sh(detached, {"checkout", "-q", "--detach"});

  EXPECT_EQ(current_branch(tmp / "plain"), std::nullopt);
  EXPECT_EQ(current_branch(empty), std::nullopt);
  EXPECT_EQ(current_branch(detached), "HEAD");
  for (const auto& dir : {tmp / "plain", empty, detached}) {
    EXPECT_EQ(ahead_behind(dir), (AheadBehind{0, 0}));
    EXPECT_FALSE(is_merged(dir, "main", std::nullopt));
    // Outside a repository git gives no answer, and that is no "not pushed".
    if (dir == tmp / "plain") {
      EXPECT_EQ(branch_is_pushed(dir, "main").error().kind(), error::Kind::git);
    } else {
      EXPECT_FALSE(branch_is_pushed(dir, "main").value());
    }
    EXPECT_FALSE(fetch_base_quietly(dir, std::nullopt));
    EXPECT_EQ(push_branch(dir).error().fmt(), "git: No remote named origin.");
  }
  EXPECT_EQ(inspect_dirty(empty).value(), (DirtyCounts{0, 1, 0}));
  EXPECT_EQ(inspect_dirty(detached).value(), (DirtyCounts{0, 0, 0}));
  EXPECT_EQ(inspect_dirty(tmp / "plain").error().kind(), error::Kind::git);
  EXPECT_EQ(status_changes(empty).value(), (std::vector<ChangeView>{cv("f", "?", false)}));
  EXPECT_EQ(file_diff(empty, "f", std::nullopt)->patch, "--- /dev/null\n+++ b/f\n@@ -0,0 +1,1 @@\n+x\n");
  EXPECT_EQ(file_diff(tmp / "plain", "f", std::nullopt).error().kind(), error::Kind::git);
  EXPECT_EQ(list_worktrees(tmp / "plain").error().kind(), error::Kind::git);
  EXPECT_EQ(default_start_point(empty).value(), "unborn");
  EXPECT_FALSE(revert(empty, "HEAD"));
  EXPECT_FALSE(commit_exists(empty, "HEAD").value());

  // The first commit of an unborn branch.
  ASSERT_TRUE(commit_all(empty, "first"));
  EXPECT_EQ(current_branch(empty), "unborn");
}

// git cannot count the commits only the worktree holds (a ref names a missing object): every
// check of unsaved work fails with git's reason instead of finding none, and nothing is removed.
TEST(UnsavedWork, AnUncountableHistoryIsAFailureNotZero) {
  TempDir tmp;
  const auto repo = fx::make_repo(tmp / "repo");
  const auto tree = fx::add_git_worktree(repo, tmp / "tree", "work");
  fx::commit_file(tree, "only-here", "x", "only here");
  write_file(repo / ".git" / "refs" / "heads" / "ghost", "1234567890123456789012345678901234567890\n");

  for (const auto& error :
       {fx::error_of(unique_commits_better(tree, "work")), fx::error_of(inspect_dirty(tree)),
        fx::error_of(unsaved_work(tree, "main")), fx::error_of(close_worktree(repo, tree, false, "main"))}) {
    EXPECT_NE(error.find("Can't count the commits only"), std::string::npos) << error;
    EXPECT_NE(error.find("bad object refs/heads/ghost"), std::string::npos) << error;
  }
  EXPECT_TRUE(std::filesystem::exists(tree / "only-here"));
}

// A removal asks git whether the branch is merged at that moment: a merged answer a view kept a
// moment ago says nothing of a commit made since, and a listing git fails is its error, never the
// answer kept before. Either way the worktree and its new commit stay.
TEST(UnsavedWork, AMergeAnswerAViewKeptIsNotTheRemovalsAnswer) {
  struct Case {
    std::string name;
    std::string fails_with;  // how the merge listing ends without an answer; empty: git answers
  };
  std::vector<Case> cases = {{"git answers", ""}};
  for (const auto& way : fx::no_answers()) cases.push_back({"no listing: " + way.how, way.ending});
  detail::set_fresh_window(std::chrono::minutes(10));  // every answer a view kept is still fresh
  struct WindowBack {
    ~WindowBack() { detail::set_fresh_window(std::chrono::milliseconds(0)); }
  } window_back;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto repo = fx::make_repo(tmp / "repo");
    const auto tree = fx::add_git_worktree(repo, tmp / "tree", "work");
    fx::commit_file(tree, "done.txt", "done\n", "done");
    fx::sh(repo, {"merge", "-q", "--ff-only", "work"});
    ASSERT_TRUE(is_merged(tree, "work", "main")) << "the view's look";
    fx::commit_file(tree, "new.txt", "the user's commit\n", "new work");

    std::optional<fx::FakeGit> fake;
    if (!c.fails_with.empty()) {
      fake.emplace(tmp, "git-script")
          .script(fx::failing("for-each-ref --format=%(refname) %(objectname)",
                              "echo 'fatal: bad object' >&2; " + c.fails_with));
    }
    const auto counts = unsaved_work(tree, "main");
    const auto closed = close_worktree(repo, tree, false, "main");
    fake.reset();
    if (c.fails_with.empty()) {
      ASSERT_TRUE(counts) << counts.error().fmt();
      EXPECT_EQ(counts->unreferenced, 1u);
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().kind(), error::Kind::dirty);
    } else {
      ASSERT_FALSE(counts);
      EXPECT_NE(counts.error().fmt().find("Can't tell whether work is merged"), std::string::npos)
          << counts.error().fmt();
      EXPECT_FALSE(closed);
    }
    EXPECT_TRUE(std::filesystem::exists(tree / "new.txt"));
    forget_branch_dirty(tree);
  }
}

// A listing or a question git does not answer (git fails, or is killed) is an error with git's
// words, never an empty, clean or default answer.
TEST(Listings, AFailedRunIsAnErrorNotAnAnswer) {
  TempDir tmp;
  const auto repo = fx::make_repo(tmp / "repo");
  const auto tree = fx::add_git_worktree(repo, tmp / "tree", "work");
  fx::commit_file(tree, "w.txt", "w\n", "work");
  struct Case {
    std::string name;
    std::string run;  // the arguments of the run that gives no answer
    std::function<std::optional<error::Error>()> ask;
  };
  const auto error_of = [](const auto& result) -> std::optional<error::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<Case> cases = {
      {"the default start point", "symbolic-ref --quiet refs/remotes/origin/HEAD",
       [&] { return error_of(default_start_point(repo)); }},
      {"whether a branch is pushed", "for-each-ref --format=%(upstream:short)",
       [&] { return error_of(branch_is_pushed(tree, "work")); }},
      {"the head commit", "rev-parse --verify --quiet HEAD^{commit}", [&] { return error_of(head_commit(tree)); }},
      {"an ancestry", "merge-base --is-ancestor", [&] { return error_of(is_ancestor(tree, "main", "work")); }},
      {"whether a branch is merged now", "for-each-ref --format=%(refname) %(objectname)",
       [&] { return error_of(is_merged_now(tree, "work", "main")); }},
      {"the status", "--no-optional-locks status --porcelain", [&] { return error_of(is_dirty_flag(tree)); }},
      // Whether git tracks a changed file decides between restoring and deleting it.
      {"a discard's tracked file", "ls-files --error-unmatch",
       [&] {
         write_file(tree / "w.txt", "changed\n");
         return error_of(discard(tree, std::string("w.txt")));
       }},
      {"whether a file is ignored", "check-ignore -q", [&] { return error_of(is_ignored(tree, "w.txt")); }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.ask(), std::nullopt) << c.name << " without a failing git";
    for (const auto& way : fx::no_answers()) {
      SCOPED_TRACE(c.name + ", " + way.how);
      fx::FakeGit fake(tmp, "git-script");
      fake.script(fx::failing(c.run, "echo 'fatal: index file corrupt' >&2; " + way.ending));
      const auto error = c.ask();
      ASSERT_TRUE(error) << "a failed run read as an answer";
      EXPECT_EQ(error->kind(), error::Kind::git) << error->fmt();
      EXPECT_TRUE(std::filesystem::exists(tree / "w.txt")) << "a tracked file deleted";
    }
  }
}

}  // namespace
}  // namespace talvo::git
