// Commits, staging, revert, discard and merge detection against real repositories.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include <fmt/format.h>

#include "git/git.h"
#include "git_fixture.h"
#include "support/base/temp_dir.h"

namespace talvo::git {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;
namespace fx = testing::gitfx;
namespace stdfs = std::filesystem;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override { repo = fx::make_repo(tmp / "r"); }

  std::string status() { return fx::sh(repo, {"status", "--porcelain"}); }

  TempDir tmp;
  stdfs::path repo;
};

TEST_F(CommitTest, CommitAllCommitsStagedWorkOrEverything) {
  {
    fx::FakeGit fake(tmp, "git-record");
    EXPECT_EQ(commit_all(repo, " \n\t ").error().fmt(), "git: Commit message is empty.");
    EXPECT_TRUE(fake.runs().empty());
  }
  EXPECT_EQ(commit_all(repo, "msg").error().fmt(), "git: Nothing to commit.");

  write_file(repo / "staged", "s");
  write_file(repo / "README", "unstaged\n");
  fx::sh(repo, {"add", "staged"});
  const std::string id = commit_all(repo, "  only staged \n").value();
  EXPECT_EQ(id, fx::sh(repo, {"rev-parse", "--short", "HEAD"}));
  EXPECT_EQ(fx::sh(repo, {"log", "-1", "--format=%B"}), "only staged");
  EXPECT_EQ(status(), " M README");

  write_file(repo / "other", "o");
  ASSERT_TRUE(commit_all(repo, "everything"));
  EXPECT_EQ(status(), "");
}

TEST_F(CommitTest, CommitAllRefusesUnresolvedConflicts) {
  fx::sh(repo, {"checkout", "-q", "-b", "side"});
  fx::commit_file(repo, "README", "side\n", "side");
  fx::sh(repo, {"checkout", "-q", "main"});
  fx::commit_file(repo, "README", "main\n", "main");
  EXPECT_FALSE(fx::sh_ok(repo, {"merge", "-q", "side"}));
  write_file(repo / "unrelated", "u");
  EXPECT_EQ(commit_all(repo, "merge").error().fmt(), "git: Unresolved conflicts.");
}

TEST_F(CommitTest, StageAndUnstage) {
  write_file(repo / "a", "a");
  write_file(repo / "b", "b");
  ASSERT_TRUE(stage(repo, "a", true));
  EXPECT_EQ(status(), "A  a\n?? b");
  ASSERT_TRUE(stage(repo, std::nullopt, true));
  EXPECT_EQ(status(), "A  a\nA  b");
  ASSERT_TRUE(stage(repo, "b", false));
  EXPECT_EQ(status(), "A  a\n?? b");
  ASSERT_TRUE(stage(repo, std::nullopt, false));
  EXPECT_EQ(status(), "?? a\n?? b");
  EXPECT_EQ(stage(repo, "../x", true).error().kind(), error::Kind::outside_worktree);
  // A path that looks like an option is still a path.
  write_file(repo / "-n", "n");
  ASSERT_TRUE(stage(repo, "-n", true));
  EXPECT_EQ(fx::sh(repo, {"diff", "--cached", "--name-only"}), "-n");
}

TEST_F(CommitTest, RevertNeedsACleanTreeAndARealCommit) {
  fx::commit_file(repo, "a.txt", "a\n", "add a");
  const std::string added = fx::sh(repo, {"rev-parse", "HEAD"});
  write_file(repo / "dirty", "d");
  {
    fx::FakeGit fake(tmp, "git-record");
    EXPECT_EQ(revert(repo, added).error().fmt(), "git: Commit or discard your changes before reverting.");
    EXPECT_FALSE(fake.saw_arg("revert"));
    EXPECT_EQ(revert(repo, "--no-edit").error().fmt(), "git: bad git argument: --no-edit");
  }
  stdfs::remove(repo / "dirty");
  EXPECT_EQ(revert(repo, "nope").error().fmt(), "git: fatal: bad revision 'nope'");
  const std::string id = revert(repo, added).value();
  EXPECT_EQ(id, fx::sh(repo, {"rev-parse", "--short", "HEAD"}));
  EXPECT_FALSE(stdfs::exists(repo / "a.txt"));

  // A revert that conflicts is aborted, leaving the tree as it was.
  fx::commit_file(repo, "README", "one\n", "one");
  const std::string one = fx::sh(repo, {"rev-parse", "HEAD"});
  fx::commit_file(repo, "README", "two\n", "two");
  const auto conflict = revert(repo, one);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind(), error::Kind::git);
  EXPECT_EQ(status(), "");
  EXPECT_EQ(fx::read_text(repo / "README"), "two\n");
}

TEST_F(CommitTest, DiscardOnePathOrEverything) {
  fx::commit_file(repo, ".gitignore", "*.log\n", "ignore");
  write_file(repo / "README", "changed\n");
  write_file(repo / "new-staged", "s");
  fx::sh(repo, {"add", "new-staged"});
  write_file(repo / "dir/deep/u", "u");

  ASSERT_TRUE(discard(repo, "README"));
  EXPECT_EQ(fx::read_text(repo / "README"), "hello\n");
  ASSERT_TRUE(discard(repo, "new-staged"));
  EXPECT_FALSE(stdfs::exists(repo / "new-staged"));
  ASSERT_TRUE(discard(repo, "dir"));
  EXPECT_FALSE(stdfs::exists(repo / "dir"));
  EXPECT_EQ(fx::error_of(discard(repo, "never-existed")), "git: Nothing to discard.");
  EXPECT_EQ(status(), "");

  write_file(repo / "README", "again\n");
  write_file(repo / "x/y", "y");
  write_file(repo / "keep.log", "ignored stays");
  ASSERT_TRUE(discard(repo, std::nullopt));
  EXPECT_EQ(status(), "");
  EXPECT_TRUE(stdfs::exists(repo / "keep.log"));
  EXPECT_FALSE(stdfs::exists(repo / "x"));
}

// A path that leaves the worktree through a link is refused and nothing outside is touched; an
// untracked link is removed as the link itself.
TEST_F(CommitTest, DiscardNeverFollowsALinkOut) {
  stdfs::create_directories(tmp / "outside");
  write_file(tmp / "outside/precious", "keep me");
  stdfs::create_directory_symlink(tmp / "outside", repo / "escape");

  fx::FakeGit fake(tmp, "git-record");
  for (const char* p : {"escape/precious", "escape/"}) {
    const auto r = discard(repo, std::string(p));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), error::Kind::outside_worktree) << p;
  }
  EXPECT_TRUE(fake.runs().empty());
  EXPECT_EQ(fx::read_text(tmp / "outside/precious"), "keep me");

  ASSERT_TRUE(discard(repo, "escape"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(repo / "escape")));
  EXPECT_EQ(fx::read_text(tmp / "outside/precious"), "keep me");

  // A folder removed whole does not descend through links inside it.
  write_file(repo / "tmpdir/own", "x");
  stdfs::create_directory_symlink(tmp / "outside", repo / "tmpdir/link");
  ASSERT_TRUE(discard(repo, "tmpdir"));
  EXPECT_FALSE(stdfs::exists(repo / "tmpdir"));
  EXPECT_EQ(fx::read_text(tmp / "outside/precious"), "keep me");
}

// Only what git shows as changed is thrown away: ignored and unchanged files stay, and so does a
// repository nested in an untracked folder.
TEST_F(CommitTest, DiscardLeavesWhatGitShowsNoChangeFor) {
  fx::commit_file(repo, ".gitignore", ".env\n*.log\n", "ignore");
  write_file(repo / ".env", "SECRET=1\n");
  write_file(repo / "build/out.log", "log");
  write_file(repo / "build/new.txt", "untracked");
  stdfs::create_directories(repo / "vendor/lib");
  fx::sh(repo / "vendor/lib", {"init", "-q"});
  fx::commit_file(repo / "vendor/lib", "code", "theirs\n", "their history");

  EXPECT_EQ(fx::error_of(discard(repo, ".env")), "git: Nothing to discard.");
  EXPECT_EQ(fx::read_text(repo / ".env"), "SECRET=1\n");
  EXPECT_EQ(fx::error_of(discard(repo, "README")), "git: Nothing to discard.");

  ASSERT_TRUE(discard(repo, "build"));
  EXPECT_FALSE(stdfs::exists(repo / "build/new.txt"));
  EXPECT_EQ(fx::read_text(repo / "build/out.log"), "log");

  ASSERT_TRUE(discard(repo, "vendor"));
  EXPECT_EQ(fx::sh(repo / "vendor/lib", {"log", "--format=%s"}), "their history");
}

// Paths from requests are names, never pathspec patterns or magic: each operation touches the one
// file of that name, and a name no file has touches nothing.
TEST_F(CommitTest, RequestPathsAreLiteralNames) {
  const std::vector<std::string> files = {"a.txt",    "b.txt",      "keep.txt",    "*.txt",
                                          "[ab].txt", ":!keep.txt", ":(top)README"};
  for (const auto& f : files) write_file(repo / f, "old\n");
  fx::sh(repo, {"add", "-A"});
  fx::sh(repo, {"commit", "-q", "-m", "files"});
  const auto edit_all = [&] {
    for (const auto& f : files) write_file(repo / f, "new\n");
    write_file(repo / "README", "new\n");
  };
  const auto changed = [&] { return fx::sh(repo, {"diff", "--name-only"}); };
  const std::string all_changed = fx::sh(repo, {"ls-files"});

  const struct {
    const char* path;
    bool exists;
  } cases[] = {
      {"*.txt", true},      {"[ab].txt", true},        {":!keep.txt", true}, {":(top)README", true},
      {"*", false},         {"?.txt", false},          {":!README", false},  {":(exclude)keep.txt", false},
      {":(glob)**", false}, {":(icase)readme", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    edit_all();
    const auto staged = stage(repo, c.path, true);
    EXPECT_EQ(staged.has_value(), c.exists);
    EXPECT_EQ(fx::sh(repo, {"diff", "--cached", "--name-only"}), c.exists ? c.path : "");
    fx::sh(repo, {"reset", "-q"});

    // The patch of that one file, or none.
    const std::string patch = file_diff(repo, c.path, std::nullopt).value().patch;
    const std::string head = fmt::format("diff --git a/{0} b/{0}\n", c.path);
    if (c.exists) {
      EXPECT_TRUE(patch.starts_with(head)) << patch;
      EXPECT_EQ(patch.find("diff --git", 1), std::string::npos) << patch;
    } else {
      EXPECT_EQ(patch, "");
    }

    const auto dropped = discard(repo, c.path);
    if (c.exists) {
      ASSERT_TRUE(dropped);
      EXPECT_EQ(fx::read_text(repo / c.path), "old\n");
    } else {
      EXPECT_EQ(fx::error_of(dropped), "git: Nothing to discard.");
    }
    std::string want;
    for (const auto& line : split_lines(all_changed)) {
      if (!c.exists || line != c.path) want += (want.empty() ? "" : "\n") + line;
    }
    EXPECT_EQ(changed(), want);
  }
}

TEST_F(CommitTest, PathsIntoTheRepositoryAreRefused) {
  stdfs::create_directory_symlink(repo / ".git", repo / "into-git");
  fx::sh(repo, {"worktree", "add", "-q", "-b", "linked", (tmp / "linked").string()});
  write_file(repo / "README", "changed\n");
  write_file(tmp / "linked/README", "changed\n");

  const struct {
    stdfs::path dir;
    const char* path;
  } cases[] = {
      {repo, ".git"},
      {repo, "./.git"},
      {repo, ".git/config"},
      {repo, "sub/../.git"},
      {repo, ".git/"},
      {repo, "a/.git/HEAD"},
      {repo, "into-git/config"},
      {repo, "into-git/objects"},
      {tmp / "linked", ".git"},
      {tmp / "linked", "./.git"},
  };
  fx::FakeGit fake(tmp, "git-record");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string want = std::string("git: bad git argument: ") + c.path;
    EXPECT_EQ(fx::error_of(discard(c.dir, c.path)), want);
    EXPECT_EQ(fx::error_of(stage(c.dir, c.path, true)), want);
    EXPECT_EQ(fx::error_of(stage(c.dir, c.path, false)), want);
    EXPECT_EQ(fx::error_of(file_diff(c.dir, c.path, std::nullopt)), want);
    EXPECT_EQ(fx::error_of(file_diff(c.dir, c.path, "HEAD")), want);
  }
  EXPECT_TRUE(fake.runs().empty());

  // Both checkouts still work and still hold their change.
  EXPECT_EQ(fx::sh(repo, {"status", "--porcelain", "--untracked-files=no"}), " M README");
  EXPECT_EQ(fx::sh(tmp / "linked", {"status", "--porcelain"}), " M README");
  // A link named as itself is an ordinary untracked entry, removed as the link.
  ASSERT_TRUE(discard(repo, "into-git"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(repo / "into-git")));
  EXPECT_TRUE(stdfs::is_directory(repo / ".git"));
}

TEST_F(CommitTest, CommitExists) {
  fx::FakeGit fake(tmp, "git-record");
  EXPECT_TRUE(commit_exists(repo, " HEAD ").value());
  EXPECT_FALSE(commit_exists(repo, fx::sh(repo, {"rev-parse", "HEAD^{tree}"})).value());
  EXPECT_FALSE(commit_exists(repo, "nope").value());
  const auto before = fake.runs().size();
  EXPECT_FALSE(commit_exists(repo, "--all").value());
  EXPECT_FALSE(commit_exists(repo, "  ").value());
  EXPECT_EQ(fake.runs().size(), before);
  EXPECT_EQ(fake.runs()[0], (Args{"rev-parse", "--verify", "--quiet", "--end-of-options", "HEAD^{commit}"}));
}

class MergedTest : public CommitTest {
 protected:
  void branch_with_commit(const std::string& name, const std::string& file) {
    fx::sh(repo, {"checkout", "-q", "-b", name, "main"});
    fx::commit_file(repo, file, name + "\n", name);
    fx::sh(repo, {"checkout", "-q", "main"});
  }
  // is_merged on a folder of its own, so answers cached for another branch never interfere.
  bool merged(const std::string& branch, const std::optional<std::string>& base) {
    forget_branch_dirty(repo);
    return is_merged(repo, branch, base);
  }
};

TEST_F(MergedTest, MergedCherryPickedAndSquashed) {
  fx::sh(repo, {"branch", "fresh"});
  EXPECT_FALSE(merged("fresh", std::nullopt));  // never committed on: not merged
  EXPECT_FALSE(merged("missing", std::nullopt));

  branch_with_commit("merged", "m.txt");
  EXPECT_FALSE(merged("merged", std::nullopt));
  fx::sh(repo, {"merge", "-q", "--no-ff", "-m", "merge", "merged"});
  EXPECT_TRUE(merged("merged", std::nullopt));

  branch_with_commit("picked", "p.txt");
  fx::sh(repo, {"cherry-pick", "picked"});
  EXPECT_TRUE(merged("picked", "main"));

  fx::sh(repo, {"checkout", "-q", "-b", "squashed", "main"});
  fx::commit_file(repo, "s1", "1\n", "s1");
  fx::commit_file(repo, "s2", "2\n", "s2");
  fx::sh(repo, {"checkout", "-q", "main"});
  EXPECT_FALSE(merged("squashed", "main"));
  fx::sh(repo, {"merge", "-q", "--squash", "squashed"});
  fx::sh(repo, {"commit", "-q", "-m", "squash of s1 and s2"});
  EXPECT_TRUE(merged("squashed", "main"));
  EXPECT_TRUE(merged("squashed", "refs/heads/main"));

  // Merge-neutral: a branch whose change is already on main in another form.
  branch_with_commit("neutral", "n.txt");
  fx::commit_file(repo, "n.txt", "neutral\n", "same content on main");
  EXPECT_TRUE(merged("neutral", "main"));
}

TEST_F(MergedTest, AnswersAreCachedPerFolderAndBase) {
  branch_with_commit("topic", "t.txt");
  fx::sh(repo, {"branch", "other-base"});
  fx::FakeGit fake(tmp, "git-record");
  forget_branch_dirty(repo);
  EXPECT_FALSE(is_merged(repo, "topic", "main"));
  const auto first = fake.runs().size();
  EXPECT_FALSE(is_merged(repo, "topic", "main"));
  EXPECT_EQ(fake.runs().size(), first);  // served from the cache
  EXPECT_FALSE(is_merged(repo, "topic", "other-base"));
  EXPECT_GT(fake.runs().size(), first);  // another base asks git again
  EXPECT_EQ(fake.runs()[0], (Args{"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads/topic",
                                  "refs/heads/main", "refs/remotes/main", "refs/remotes/origin/main"}));
}

TEST_F(MergedTest, BaseCandidates) {
  fx::FakeGit fake(tmp, "git-record");
  const auto for_each_ref = [&] {
    for (const auto& run : fake.runs()) {
      if (run.at(0) == "for-each-ref") return Args(run.begin() + 2, run.end());
    }
    return Args{};
  };
  const struct {
    const char* branch;
    std::optional<std::string> base;
    Args refs;
  } cases[] = {
      {"b",
       std::nullopt,
       {"refs/heads/b", "refs/remotes/origin/HEAD", "refs/heads/main", "refs/heads/master"}},
      {"b",
       "origin/main",
       {"refs/heads/b", "refs/heads/origin/main", "refs/remotes/origin/main", "refs/heads/main"}},
      {"b",
       "refs/remotes/origin/dev",
       {"refs/heads/b", "refs/heads/origin/dev", "refs/remotes/origin/dev", "refs/heads/dev"}},
      {"dev", "dev", {"refs/heads/dev", "refs/remotes/dev", "refs/remotes/origin/dev"}},
      {"main", std::nullopt, {"refs/heads/main", "refs/remotes/origin/HEAD", "refs/heads/master"}},
  };
  for (const auto& c : cases) {
    fake.clear();
    (void)merged(c.branch, c.base);
    EXPECT_EQ(for_each_ref(), c.refs) << c.branch;
  }
}

// The repository a folder's refs live in: a linked worktree shares its main folder's; anything
// git would have to look for (a subfolder, a plain folder, a repository named by the environment)
// shares nothing.
TEST_F(MergedTest, SharedRepositoryOfEachKindOfFolder) {
  fx::sh(repo, {"worktree", "add", "-q", "-b", "linked", (tmp / "linked").string()});
  stdfs::create_directories(repo / "sub");
  stdfs::create_directories(tmp / "plain");
  const stdfs::path dot_git = stdfs::canonical(repo / ".git");
  EXPECT_EQ(shared_repository(repo), dot_git);
  EXPECT_EQ(shared_repository(tmp / "linked"), dot_git);
  EXPECT_EQ(shared_repository(tmp / "r/../linked"), dot_git);
  EXPECT_EQ(shared_repository(repo / "sub"), std::nullopt);
  EXPECT_EQ(shared_repository(tmp / "plain"), std::nullopt);
  EXPECT_EQ(shared_repository(tmp / "gone"), std::nullopt);
  testing::ScopedEnv env;
  env.set("GIT_DIR", dot_git.string());
  EXPECT_EQ(shared_repository(tmp / "linked"), std::nullopt);
}

// Folders of one repository asked together get, for every standing of a branch against its base,
// the answer each would get alone, cached as is_merged caches it; a forked branch is left to the
// folder's own check.
TEST_F(MergedTest, MergedTogetherAgreesWithEachFolderAlone) {
  // A linked worktree on `branch`; `create` makes the branch there from main.
  const auto linked = [&](const std::string& branch, const std::vector<std::string>& create = {}) {
    Args args{"worktree", "add", "-q"};
    args.insert(args.end(), create.begin(), create.end());
    args.push_back((tmp / branch).string());
    if (create.empty()) args.push_back(branch);
    fx::sh(repo, args);
    return tmp / branch;
  };
  fx::sh(repo, {"branch", "master"});  // an older second base when none is named
  fx::commit_file(repo, "main1", "1\n", "main moves on");
  for (const char* b : {"landed", "landed-behind", "picked", "forked"}) fx::sh(repo, {"branch", b});
  fx::sh(repo, {"-c", "core.logAllRefUpdates=false", "branch", "unlogged"});

  fx::commit_file(linked("landed"), "l.txt", "l\n", "landed work");
  fx::sh(repo, {"merge", "-q", "--ff-only", "landed"});
  fx::commit_file(linked("landed-behind"), "lb.txt", "lb\n", "landed earlier");
  fx::sh(repo, {"merge", "-q", "--no-ff", "-m", "merge", "landed-behind"});
  fx::commit_file(linked("picked"), "p.txt", "p\n", "picked work");
  fx::sh(repo, {"cherry-pick", "picked"});
  fx::commit_file(linked("forked"), "f.txt", "f\n", "forked work");
  linked("unlogged");
  fx::commit_file(repo, "main2", "2\n", "main moves on again");
  // Branches from main's last commit.
  linked("fresh", {"-b", "fresh"});
  fx::commit_file(linked("ahead", {"-b", "ahead"}), "a.txt", "a\n", "ahead work");
  const stdfs::path neutral = linked("neutral", {"-b", "neutral"});
  fx::commit_file(neutral, "n.txt", "n\n", "add");
  fx::sh(neutral, {"rm", "-q", "n.txt"});
  fx::sh(neutral, {"commit", "-q", "-m", "take it back"});

  const struct {
    const char* branch;
    bool merged_main;     // against base "main"
    bool merged_default;  // against the default candidates: main and master
    bool settled;         // answered by the shared lookups
  } cases[] = {
      {"fresh", false, false, true},        // main itself, only created: never merged
      {"landed", true, true, true},         // within main, its work fast-forwarded in
      {"landed-behind", true, true, true},  // within main through a merge commit
      {"unlogged", false, false, true},     // within main without a reflog: no work of its own seen
      {"ahead", false, false, true},        // ahead of every base with work of its own
      {"neutral", true, true, true},        // ahead of main with main's own tree
      {"picked", true, true, false},        // forked: its patch is on main
      {"forked", false, false, false},      // forked with work of its own
  };
  for (const std::optional<std::string>& base :
       {std::optional<std::string>("main"), std::optional<std::string>()}) {
    const std::string label = base.value_or("(default)");
    std::vector<MergeAsk> asks;
    for (const auto& c : cases) asks.push_back({tmp / c.branch, c.branch, base});
    asks.push_back({repo, "missing", base});  // no such branch: never merged

    std::vector<bool> alone;
    for (const auto& a : asks) {
      forget_branch_dirty(a.dir);
      alone.push_back(is_merged(a.dir, a.branch, a.base));
      forget_branch_dirty(a.dir);
    }
    const auto together = merged_together(asks);
    ASSERT_EQ(together.size(), asks.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      const bool want = base ? c.merged_main : c.merged_default;
      EXPECT_EQ(alone[i], want) << c.branch << " " << label;
      EXPECT_EQ(together[i].has_value(), c.settled) << c.branch << " " << label;
      if (together[i]) {
        EXPECT_EQ(*together[i], want) << c.branch << " " << label;
      }
    }
    EXPECT_EQ(together.back(), std::optional<bool>(false)) << label;

    // Settled answers are cached as is_merged caches its own.
    fx::FakeGit fake(tmp, "git-record");
    for (std::size_t i = 0; i < asks.size(); ++i) {
      if (together[i]) {
        EXPECT_EQ(is_merged(asks[i].dir, asks[i].branch, base), *together[i]);
      }
    }
    EXPECT_TRUE(fake.runs().empty()) << label;
  }
}

// Folders of other repositories or bases are not mixed: each answer is left to its own check.
TEST_F(MergedTest, MergedTogetherLeavesMixedAsksAlone) {
  fx::sh(repo, {"worktree", "add", "-q", "-b", "linked", (tmp / "linked").string()});
  const stdfs::path other = fx::make_repo(tmp / "other");
  fx::FakeGit fake(tmp, "git-record");
  const std::vector<std::vector<MergeAsk>> mixed = {
      {{tmp / "linked", "linked", "main"}, {other, "main", "main"}},
      {{tmp / "linked", "linked", "main"}, {repo, "main", std::nullopt}},
      {{tmp / "linked", "linked", "main"}, {tmp / "nowhere", "x", "main"}},
  };
  for (const auto& asks : mixed) {
    EXPECT_EQ(merged_together(asks), std::vector<std::optional<bool>>(asks.size()));
  }
  EXPECT_TRUE(fake.runs().empty());
}

}  // namespace
}  // namespace talvo::git
