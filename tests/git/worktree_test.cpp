// Worktrees and branches against real repositories: a bare origin and its clone, linked and
// detached worktrees, stale entries, snapshots and seeded copies.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "git/git.h"
#include "git_fixture.h"
#include "support/base/temp_dir.h"

namespace talvo::git {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fx = testing::gitfx;
namespace stdfs = std::filesystem;

TEST(WorktreeList, ParsesPorcelainEntries) {
  const std::string text =
      "worktree /repos/bare.git\nbare\n\n"
      "worktree /w/one\nHEAD 1111\nbranch refs/heads/refs/heads/feature/x\n\n"
      "worktree /w/two\r\nHEAD 2222\r\ndetached\r\nlocked reason\r\n\n"
      "worktree /w/three\nHEAD 3333\nbranch refs/heads/main\nprunable gitdir file points to non-existent "
      "location\n";
  const auto list = parse_worktree_list(text);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (WorktreeInfo{"/repos/bare.git", "", std::nullopt, true}));
  EXPECT_EQ(list[1], (WorktreeInfo{"/w/one", "1111", "feature/x", false}));
  EXPECT_EQ(list[2], (WorktreeInfo{"/w/two", "2222", std::nullopt, false, true}));
  EXPECT_EQ(list[3], (WorktreeInfo{"/w/three", "3333", "main", false}));
  EXPECT_TRUE(parse_worktree_list("").empty());
}

TEST(BranchNames, DirNamesAndRefDecorations) {
  EXPECT_EQ(branch_dir_name("  origin/feature/x  "), "feature-x");
  EXPECT_EQ(branch_dir_name("origin/origin/a"), "a");
  EXPECT_EQ(branch_dir_name("upstream/a/b"), "upstream-a-b");
  EXPECT_EQ(branch_dir_name("plain"), "plain");

  EXPECT_EQ(parse_refs("HEAD -> main, origin/main, origin/HEAD, tag: v1.0, HEAD, , feature"),
            (std::vector<std::string>{"main", "origin/main", "v1.0", "feature"}));
  EXPECT_EQ(parse_refs(""), (std::vector<std::string>{}));
}

class WorktreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    o = fx::make_origin(tmp.path());
    repo = o.clone;
    // A branch known only as origin's (one commit ahead of main), and a tag.
    const std::string remote_work =
        fx::sh(repo, {"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "remote work"});
    fx::sh(repo, {"update-ref", "refs/remotes/origin/remote-only", remote_work});
    fx::sh(repo, {"tag", "v1"});
  }

  std::string head_of(const stdfs::path& dir) { return fx::sh(dir, {"rev-parse", "HEAD"}); }

  TempDir tmp;
  fx::Origin o;
  stdfs::path repo;
};

TEST_F(WorktreeTest, ListsLinkedAndDetachedWorktrees) {
  fx::sh(repo, {"worktree", "add", "-q", "-b", "feat", (tmp / "wt-a-feat").string()});
  fx::sh(repo, {"worktree", "add", "-q", "--detach", (tmp / "wt-b-detached").string()});
  const auto list = list_worktrees(repo).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].is_main);
  EXPECT_TRUE(same_path(list[0].path, repo));
  EXPECT_EQ(list[0].branch, "main");
  EXPECT_EQ(list[1].branch, "feat");
  EXPECT_FALSE(list[1].is_main);
  EXPECT_EQ(list[2].branch, std::nullopt);
  EXPECT_EQ(list[2].head, head_of(repo));

  EXPECT_TRUE(branch_occupied(repo, "refs/heads/feat").value());
  EXPECT_FALSE(branch_occupied(repo, "remote-only").value());
  EXPECT_EQ(current_branch(tmp / "wt-b-detached"), "HEAD");
  EXPECT_EQ(current_branch(tmp / "wt-a-feat"), "feat");
  EXPECT_EQ(current_branch(tmp.path()), std::nullopt);
}

TEST_F(WorktreeTest, BranchQuestions) {
  EXPECT_TRUE(branch_exists(repo, " refs/heads/main ").value());
  EXPECT_TRUE(branch_exists(repo, "remote-only").value());
  EXPECT_TRUE(branch_exists(repo, "origin/remote-only").value());
  EXPECT_FALSE(branch_exists(repo, "nowhere").value());
  EXPECT_FALSE(branch_exists(repo, "  ").value());
  EXPECT_FALSE(branch_exists_on(repo, "remote-only", "upstream").value());

  EXPECT_EQ(list_branches(repo).value(),
            (std::vector<std::string>{"main", "origin/main", "origin/remote-only"}));
  EXPECT_EQ(default_start_point(repo).value(), "refs/remotes/origin/main");

  // No origin HEAD and a detached HEAD: git's own refusal of `symbolic-ref --short HEAD`.
  const auto lone = fx::make_repo(tmp / "lone");
  EXPECT_EQ(default_start_point(lone).value(), "main");
  fx::sh(lone, {"checkout", "-q", "--detach"});
  const auto err = default_start_point(lone);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().fmt(), "git: fatal: ref HEAD is not a symbolic ref");
}

// A question git gives no answer to (git refuses to run it, or it is killed) is an error saying
// why, never a "no": a branch or a change that a failed query missed is still there.
TEST_F(WorktreeTest, AQuestionGitDoesNotAnswerIsAnErrorNeverANo) {
  fx::sh(repo, {"branch", "unpushed"});
  struct Ask {
    std::string name;
    std::string words;  // what the failing runs hold
    bool worded;        // the error says how the run ended
    std::function<Result<bool>()> ask;
  };
  const std::vector<Ask> asks = {
      {"a local branch", "show-ref", true, [&] { return local_branch_exists(repo, "main"); }},
      {"a branch on a remote", "show-ref", true,
       [&] { return branch_exists_on(repo, "remote-only", "origin"); }},
      {"a pushed branch", "show-ref", true, [&] { return branch_is_pushed(repo, "unpushed"); }},
      {"a commit", "rev-parse --verify", true, [&] { return commit_exists(repo, "HEAD"); }},
      {"a change", "status", false, [&] { return is_dirty_flag(repo); }},
  };
  for (const auto& no : fx::no_answers()) {
    for (const auto& a : asks) {
      SCOPED_TRACE(no.how + ": " + a.name);
      fx::FakeGit fake(tmp, "git-script");
      fake.script(fx::failing(a.words, no.ending));
      const auto answer = a.ask();
      ASSERT_FALSE(answer) << "answered " << *answer;
      EXPECT_EQ(answer.error().kind(), error::Kind::git);
      if (a.worded) {
        EXPECT_NE(answer.error().fmt().find(no.says), std::string::npos) << answer.error().fmt();
      }
    }
  }
}

// What needs an answer git does not give does nothing: an add of a branch only origin has makes no
// new branch from main in its place, a worktree whose own commits cannot be counted is not let go
// as one that holds none, and the take-back of an add git refused names the branch it made that
// git could not say is gone.
TEST_F(WorktreeTest, WhatNeedsAnAnswerGitDoesNotGiveDoesNothing) {
  const stdfs::path loose = fx::add_git_worktree(repo, tmp / "loose");
  fx::commit_file(loose, "loose", "loose\n", "work no branch holds");
  for (const auto& no : fx::no_answers()) {
    SCOPED_TRACE(no.how);
    const stdfs::path folder = tmp / "remote-only";
    {
      fx::FakeGit fake(tmp, "git-script");
      fake.script(fx::failing("show-ref", no.ending));
      const auto added = add_worktree(repo, folder, "remote-only", std::nullopt);
      ASSERT_FALSE(added) << "added " << *added;
      EXPECT_NE(added.error().fmt().find(no.says), std::string::npos) << added.error().fmt();
    }
    EXPECT_FALSE(stdfs::exists(folder));
    EXPECT_EQ(fx::local_branches(repo), (std::vector<std::string>{"main"}));
    {
      fx::FakeGit fake(tmp, "git-script");
      fake.script(fx::failing("rev-parse --abbrev-ref HEAD", no.ending));
      EXPECT_FALSE(inspect_dirty(loose));
      EXPECT_FALSE(refuse_unsaved(loose, std::nullopt));
    }
    EXPECT_EQ(inspect_dirty(loose).value(), (DirtyCounts{0, 0, 1}));

    const stdfs::path refused_once = tmp / "refused";
    testing::write_program(repo / ".git/hooks/post-checkout",
                           "touch '" + refused_once.string() + "'\nexit 1\n");
    {
      // Whether a branch is there goes unanswered once the hook refused the checkout.
      fx::FakeGit fake(tmp, "git-script");
      fake.script("if [ -e '" + refused_once.string() + "' ]; then " + fx::failing("show-ref", no.ending) +
                  "; fi; exec \"$GIT_REAL\" \"$@\"");
      const auto added = add_new_branch(repo, tmp / "hooked", "hooked", std::nullopt);
      ASSERT_FALSE(added) << "added " << *added;
      EXPECT_NE(added.error().fmt().find("the branch hooked may be left: git: git show-ref " + no.says),
                std::string::npos)
          << added.error().fmt();
    }
    EXPECT_FALSE(stdfs::exists(tmp / "hooked"));
    stdfs::remove(repo / ".git/hooks/post-checkout");
    stdfs::remove(refused_once);
    fx::sh(repo, {"branch", "-D", "hooked"});
  }
}

TEST_F(WorktreeTest, AddNewBranchRefusalsAndStartPoints) {
  // Something at the path; a branch that exists locally though no worktree holds it.
  std::filesystem::create_directories(tmp / "taken");
  EXPECT_EQ(add_new_branch(repo, tmp / "taken", "x", std::nullopt).error().kind(),
            error::Kind::occupied_path);
  fx::sh(repo, {"branch", "idle"});
  const auto held = add_new_branch(repo, tmp / "wt-idle", "idle", std::nullopt);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().fmt(), "branch idle is already used by another worktree");

  // A base that names nothing: the em-dash message, and nothing is created.
  const auto gone = add_new_branch(repo, tmp / "nest/wt-gone", "gone", "  vanished  ");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().fmt(), "base branch vanished no longer exists \u2014 change it in Project settings");
  EXPECT_FALSE(stdfs::exists(tmp / "nest"));
  EXPECT_FALSE(fx::sh_ok(repo, {"show-ref", "--verify", "--quiet", "refs/heads/gone"}));

  // A tag or a bare commit id is a base; no base starts from origin's HEAD.
  EXPECT_EQ(add_new_branch(repo, tmp / "a/wt-tag", "from-tag", "v1").value(), tmp / "a/wt-tag");
  EXPECT_EQ(head_of(tmp / "a/wt-tag"), head_of(repo));
  const std::string id = fx::sh(repo, {"rev-parse", "--short", "HEAD"});
  EXPECT_TRUE(add_new_branch(repo, tmp / "wt-id", "from-id", id));
  EXPECT_TRUE(add_new_branch(repo, tmp / "wt-default", "from-default", std::nullopt));
  EXPECT_EQ(head_of(tmp / "wt-default"), fx::sh(repo, {"rev-parse", "origin/main"}));

  // A base that exists only as origin's branch starts the worktree there.
  ASSERT_TRUE(add_new_branch(repo, tmp / "wt-remote-base", "on-remote", "remote-only"));
  EXPECT_EQ(head_of(tmp / "wt-remote-base"), fx::sh(repo, {"rev-parse", "origin/remote-only"}));
  EXPECT_EQ(current_branch(tmp / "wt-remote-base"), "on-remote");

  // A new branch has no upstream of its own yet, even when it starts on origin.
  for (const char* b : {"from-default", "on-remote"})
    EXPECT_FALSE(fx::sh_ok(repo, {"rev-parse", "--verify", "--quiet", std::string(b) + "@{upstream}"})) << b;
}

TEST_F(WorktreeTest, OptionLikeBranchesAndBasesNeverReachGit) {
  fx::FakeGit fake(tmp, "git-record");
  const struct {
    const char* branch;
    std::optional<std::string> base;
    const char* message;
  } cases[] = {
      {"--output=/tmp/x", std::nullopt, "git: bad git argument: --output=/tmp/x"},
      {"ok-branch", "--upload-pack=touch /tmp/pwned",
       "git: bad git argument: --upload-pack=touch /tmp/pwned"},
      {"-b", std::nullopt, "git: bad git argument: -b"},
  };
  for (const auto& c : cases) {
    const auto r = add_new_branch(repo, tmp / "wt-evil", c.branch, c.base);
    ASSERT_FALSE(r) << c.branch;
    EXPECT_EQ(r.error().fmt(), c.message);
    if (c.branch[0] == '-') {
      EXPECT_FALSE(fake.saw_arg(c.branch)) << ::testing::PrintToString(fake.runs());
    }
    if (c.base) {
      EXPECT_FALSE(fake.saw_arg(*c.base));
    }
  }
  EXPECT_FALSE(stdfs::exists(tmp / "wt-evil"));

  // Names git refuses as branches, and shorthands that name another branch.
  for (const char* bad : {"a b", "x..y", "@{-1}", "trailing.lock"}) {
    const auto r = add_new_branch(repo, tmp / "wt-bad", bad, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), error::Kind::git) << bad;
  }
  for (const auto& run : fake.runs()) {
    EXPECT_FALSE(run.size() > 1 && run[0] == "worktree" && run[1] == "add") << ::testing::PrintToString(run);
  }

  // A valid request: the path and start point come after --end-of-options.
  ASSERT_TRUE(add_new_branch(repo, tmp / "wt-ok", "ok", "v1"));
  EXPECT_EQ(fake.runs().back(), (Args{"worktree", "add", "--no-track", "-b", "ok", "--end-of-options",
                                      (tmp / "wt-ok").string(), "v1"}));
}

TEST_F(WorktreeTest, AddWorktreeChoosesExistingOrNew) {
  // A branch only on origin gets a local tracking branch.
  ASSERT_TRUE(add_worktree(repo, tmp / "wt-r", "remote-only", std::nullopt));
  EXPECT_EQ(current_branch(tmp / "wt-r"), "remote-only");
  EXPECT_EQ(fx::sh(tmp / "wt-r", {"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/remote-only");

  // A local branch is checked out as it is; held by a worktree it is refused.
  fx::sh(repo, {"branch", "local"});
  ASSERT_TRUE(add_worktree(repo, tmp / "wt-l", "local", std::nullopt));
  EXPECT_EQ(add_worktree(repo, tmp / "wt-l2", "local", std::nullopt).error().kind(),
            error::Kind::occupied_branch);

  // "origin/<name>" that exists nowhere becomes a new local branch without the prefix.
  ASSERT_TRUE(add_worktree(repo, tmp / "wt-n", "origin/brand-new", std::nullopt));
  EXPECT_EQ(current_branch(tmp / "wt-n"), "brand-new");
}

// A post-checkout hook that refuses: git made the worktree (and the branch it was asked to make)
// before the hook ran. Every way of adding one takes back what git made and answers git's words;
// once the hook is gone the same add works.
TEST_F(WorktreeTest, AnAddGitRefusesAfterTheCheckoutLeavesNothingAndARetryWorks) {
  fx::sh(repo, {"branch", "local"});
  const std::string tree = fx::sh(repo, {"rev-parse", "HEAD^{tree}"});
  const std::string head = head_of(repo);
  // Only whether the add worked counts here.
  const auto worked = [](const auto& made) -> Result<void> {
    if (!made) return fail(made.error());
    return {};
  };
  const struct {
    std::string what;
    std::function<Result<void>(const stdfs::path&)> add;
  } cases[] = {
      {"new branch",
       [&](const stdfs::path& at) { return worked(add_new_branch(repo, at, "feat/m", std::nullopt)); }},
      {"local branch",
       [&](const stdfs::path& at) { return worked(add_existing_branch_from(repo, at, "local", "origin")); }},
      {"origin's branch",
       [&](const stdfs::path& at) {
         return worked(add_existing_branch_from(repo, at, "origin/remote-only", "origin"));
       }},
      {"seeded copy", [&](const stdfs::path& at) { return seed_worktree(repo, at, head, tree); }},
  };

  const stdfs::path hook = repo / ".git/hooks/post-checkout";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path at = tmp / "worktrees" / "web" / "feat-m";
    const std::string refs = fx::sh(repo, {"for-each-ref", "--format=%(refname) %(objectname)"});
    const std::string listed = fx::sh(repo, {"worktree", "list", "--porcelain"});
    testing::write_program(hook, "echo checkout refused by hook >&2\nexit 1\n");

    const auto refused = c.add(at);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().fmt().find("checkout refused by hook"), std::string::npos)
        << refused.error().fmt();
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(at)));
    EXPECT_EQ(fx::sh(repo, {"worktree", "list", "--porcelain"}), listed);
    EXPECT_EQ(fx::sh(repo, {"for-each-ref", "--format=%(refname) %(objectname)"}), refs);

    stdfs::remove(hook);
    ASSERT_TRUE(c.add(at)) << fx::error_of(c.add(at));
    EXPECT_TRUE(stdfs::exists(at / "README"));
    fx::sh(repo, {"worktree", "remove", "--force", at.string()});
    fx::sh_ok(repo, {"branch", "-D", "feat/m"});
    fx::sh_ok(repo, {"branch", "-D", "remote-only"});
  }
}

// The runtime's worktree commands of one repository run beside each other, none waiting for
// another (git's hooks may ask the runtime for a worktree of the same repository): several threads
// each add a worktree on a new branch, close it and delete the branch, over and over, while prunes
// and counts over every worktree's HEAD run too. git's own lock files between them (the config a
// branch delete rewrites, packed-refs) are taken in turn: every command succeeds, and what is left
// is what was asked.
TEST_F(WorktreeTest, WorktreeCommandsOfOneRepositoryRunBesideEachOther) {
  fx::sh(repo, {"pack-refs", "--all"});
  constexpr int kThreads = 6;
  constexpr int kRounds = 4;
  std::atomic<bool> done{false};
  std::vector<std::string> failures[kThreads + 1];
  std::thread lookers([&] {
    while (!done) {
      if (auto pruned = prune_worktrees(repo); !pruned) failures[kThreads].push_back(pruned.error().fmt());
      if (auto counted = branch_only_commits(repo, "main"); !counted)
        failures[kThreads].push_back(counted.error().fmt());
    }
  });
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        auto& failed = failures[t];
        for (int round = 0; round < kRounds; ++round) {
          const std::string branch = fmt::format("b{}-{}", t, round);
          const stdfs::path at = tmp / fmt::format("wt/{}", branch);
          if (auto added = add_new_branch(repo, at, branch, std::nullopt); !added) {
            failed.push_back("add " + branch + ": " + added.error().fmt());
            continue;
          }
          if (!stdfs::exists(at / "README")) failed.push_back("add " + branch + ": no files");
          // The last round's worktree and branch stay.
          if (round + 1 == kRounds) continue;
          if (auto closed = close_worktree(repo, at, true, std::nullopt); !closed)
            failed.push_back("close " + branch + ": " + closed.error().fmt());
          if (auto deleted = delete_branch(repo, branch); !deleted)
            failed.push_back("delete " + branch + ": " + deleted.error().fmt());
        }
      });
    }
  }
  done = true;
  lookers.join();
  for (const auto& failed : failures)
    EXPECT_TRUE(failed.empty()) << fmt::format("{}", fmt::join(failed, "\n"));
  const auto listed = list_worktrees(repo);
  ASSERT_TRUE(listed) << listed.error().fmt();
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string branch = fmt::format("b{}-{}", t, round);
      const bool kept = round + 1 == kRounds;
      EXPECT_EQ(local_branch_exists(repo, branch).value(), kept) << branch;
      EXPECT_EQ(std::ranges::any_of(*listed, [&](const WorktreeInfo& w) { return w.branch == branch; }), kept)
          << branch;
    }
  }
}

// A prune beside the runtime's own commands takes no entry of a folder one of them has claimed: an
// add's entry before git wrote its gitdir or its lock, and the entry of a worktree whose folder a
// move or a remove has taken away but not yet its entry. Once the claim is let go, git's own prune
// takes them as it takes any stale entry.
TEST_F(WorktreeTest, APruneKeepsTheEntriesOfFoldersClaimedByCommandsUnderWay) {
  fx::sh(repo, {"worktree", "add", "-q", "-b", "moved", (tmp / "wt/moved").string()});
  fx::sh(repo, {"worktree", "add", "-q", "-b", "stale", (tmp / "wt/stale").string()});
  stdfs::remove_all(tmp / "wt/moved");
  stdfs::remove_all(tmp / "wt/stale");
  const stdfs::path entries = repo / ".git/worktrees";
  stdfs::create_directories(entries / "fresh1");  // an add of wt/fresh that has only made its entry
  stdfs::create_directories(entries / "junk");     // an entry no command made
  {
    auto claim = claim_worktrees(repo, {tmp / "wt/moved", tmp / "wt/fresh"}, {});
    ASSERT_TRUE(claim) << claim.error().fmt();
    ASSERT_TRUE(prune_worktrees(repo)) << fx::error_of(prune_worktrees(repo));
    EXPECT_TRUE(stdfs::exists(entries / "moved"));
    EXPECT_TRUE(stdfs::exists(entries / "fresh1"));
    EXPECT_FALSE(stdfs::exists(entries / "stale"));
    EXPECT_FALSE(stdfs::exists(entries / "junk"));
  }
  ASSERT_TRUE(prune_worktrees(repo)) << fx::error_of(prune_worktrees(repo));
  EXPECT_FALSE(stdfs::exists(entries));
  EXPECT_EQ(fx::sh(repo, {"worktree", "list", "--porcelain"}).find("moved"), std::string::npos);
}

TEST_F(WorktreeTest, ReclaimBranch) {
  fx::sh(repo, {"worktree", "add", "-q", "-b", "moving", (tmp / "old-place").string()});
  EXPECT_EQ(reclaim_branch(repo, "refs/heads/moving", tmp / "new/place").value(), tmp / "new/place");
  EXPECT_EQ(current_branch(tmp / "new/place"), "moving");
  EXPECT_FALSE(stdfs::exists(tmp / "old-place"));

  // Nothing to do: the target exists, or no worktree holds the branch.
  EXPECT_EQ(reclaim_branch(repo, "moving", tmp / "new/place").value(), std::nullopt);
  EXPECT_EQ(reclaim_branch(repo, "remote-only", tmp / "x").value(), std::nullopt);

  // A holder deleted by hand is pruned, and then nothing holds the branch.
  fx::sh(repo, {"worktree", "add", "-q", "-b", "stale", (tmp / "stale-wt").string()});
  stdfs::remove_all(tmp / "stale-wt");
  EXPECT_EQ(reclaim_branch(repo, "stale", tmp / "fresh").value(), std::nullopt);
  EXPECT_TRUE(add_existing_branch_from(repo, tmp / "fresh", "stale", "origin"));

  EXPECT_EQ(reclaim_branch(repo, "main", tmp / "main-copy").error().fmt(),
            "branch main is already used by another worktree");
}

TEST_F(WorktreeTest, CloseWorktreeCountsWorkUnlessForced) {
  fx::sh(repo, {"worktree", "add", "-q", "-b", "busy", (tmp / "busy").string()});
  fx::commit_file(tmp / "busy", "c1", "1", "c1");
  write_file(tmp / "busy/README", "edited\n");
  write_file(tmp / "busy/u1", "u");
  const auto refused = close_worktree(repo, tmp / "busy", false, "main");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::dirty);
  EXPECT_EQ(
      refused.error().fmt(),
      "Won't remove this worktree until you deal with it. 1 uncommitted, 1 untracked, 1 commits not on any "
      "other ref.");
  EXPECT_EQ(refused.error().data(), (Json{{"uncommitted", 1}, {"untracked", 1}, {"unreferenced", 1}}));

  EXPECT_TRUE(close_worktree(repo, tmp / "busy", true, "main"));
  EXPECT_FALSE(stdfs::exists(tmp / "busy"));
  EXPECT_EQ(close_worktree(repo, tmp / "busy", true, "main").error().kind(), error::Kind::lost);

  // Extra commits that reached the base count as referenced.
  fx::sh(repo, {"worktree", "add", "-q", "-b", "done", (tmp / "done").string()});
  fx::commit_file(tmp / "done", "d1", "1", "d1");
  EXPECT_EQ(close_worktree(repo, tmp / "done", false, "main").error().kind(), error::Kind::dirty);
  fx::sh(repo, {"merge", "-q", "--no-ff", "-m", "merge done", "done"});
  forget_branch_dirty(tmp / "done");
  EXPECT_TRUE(close_worktree(repo, tmp / "done", false, "main"));
  EXPECT_FALSE(stdfs::exists(tmp / "done"));
}

TEST_F(WorktreeTest, RemovableOnlyWhenALinkedUnlockedWorktreeOfTheRepository) {
  const stdfs::path open = tmp / "wt-open";
  const stdfs::path held = tmp / "wt-held";
  const stdfs::path stranger = fx::make_repo(tmp / "stranger");
  fx::sh(repo, {"worktree", "add", "-q", "-b", "open", open.string()});
  fx::sh(repo, {"worktree", "add", "-q", "-b", "held", held.string()});
  fx::sh(repo, {"worktree", "lock", "--reason", "on a stick", held.string()});

  EXPECT_TRUE(check_removable(repo, open));
  struct Case {
    stdfs::path folder;
    std::string says;
  };
  for (const auto& [folder, says] :
       {Case{held, "is locked"}, Case{stranger, "is not a worktree of"}, Case{repo, "is not a worktree of"},
        Case{tmp / "gone", "is not a worktree of"}}) {
    auto refused = check_removable(repo, folder);
    ASSERT_FALSE(refused) << folder;
    EXPECT_NE(refused.error().fmt().find(says), std::string::npos) << refused.error().fmt();
    EXPECT_NE(refused.error().fmt().find(folder.string()), std::string::npos) << refused.error().fmt();
  }

  // Once its folder is gone, a prune forgets the worktree and frees its branch.
  stdfs::rename(open, tmp / ".wt-open.removing-x");
  ASSERT_TRUE(prune_worktrees(repo));
  EXPECT_FALSE(branch_occupied(repo, "open").value());
  EXPECT_TRUE(branch_occupied(repo, "held").value());
}

TEST_F(WorktreeTest, SnapshotLeavesTheIndexAloneAndSeedsACopy) {
  write_file(repo / ".gitignore", "ignored\n");
  write_file(repo / "README", "changed on disk\n");
  write_file(repo / "staged", "staged\n");
  fx::sh(repo, {"add", "staged"});
  write_file(repo / "untracked", "u\n");
  write_file(repo / "ignored", "secret\n");
  const std::string status_before = fx::sh(repo, {"status", "--porcelain"});

  const std::string tree = snapshot_tree(repo).value();
  EXPECT_EQ(fx::sh(repo, {"status", "--porcelain"}), status_before);
  EXPECT_EQ(fx::sh(repo, {"ls-tree", "--name-only", tree}), ".gitignore\nREADME\nstaged\nuntracked");
  EXPECT_EQ(fx::sh(repo, {"show", tree + ":README"}), "changed on disk");

  const std::string base = fx::sh(repo, {"rev-parse", "HEAD"});
  ASSERT_TRUE(seed_worktree(repo, tmp / "copies/member", base, tree));
  EXPECT_EQ(fx::read_text(tmp / "copies/member/README"), "changed on disk\n");
  EXPECT_EQ(head_of(tmp / "copies/member"), base);
  EXPECT_EQ(current_branch(tmp / "copies/member"), "HEAD");
  EXPECT_EQ(fx::sh(tmp / "copies/member", {"status", "--porcelain"}),
            " M README\n?? .gitignore\n?? staged\n?? untracked");
  EXPECT_FALSE(stdfs::exists(tmp / "copies/member/ignored"));

  const auto empty = tmp / "empty";
  stdfs::create_directories(empty);
  fx::sh(empty, {"init", "-q"});
  write_file(empty / "f", "x");
  EXPECT_EQ(snapshot_tree(empty).value().size(), 40u);
}

// Runs `f` on a thread of its own and gives up on it after a bound far past any load, so that a
// read that waits on a FIFO or never ends fails the test instead of hanging the suite.
template <class F>
auto ends(F f) {
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not end";
    std::_Exit(1);
  }
  return done.get();
}

// The files git keeps that the runtime reads itself (a linked worktree's ".git" file and the
// "commondir" it names, an admin folder's "locked" and "gitdir", the index a snapshot starts from),
// each in turn a FIFO no one writes to, a link to the zero device or a sparse file over the cap:
// none is waited on or read whole, and each counts as what git would make of a file that does not
// read.
TEST_F(WorktreeTest, GitsFilesThatAreNoRegularFileWithinTheCapAreNeitherWaitedOnNorReadWhole) {
  const auto linked = tmp / "linked";
  fx::sh(repo, {"worktree", "add", "-q", "-b", "linked", linked.string()});
  const stdfs::path dot_git = stdfs::canonical(repo / ".git");
  const stdfs::path admin = dot_git / "worktrees" / "linked";
  write_file(repo / "README", "changed on disk\n");
  const std::string tree = snapshot_tree(repo).value();
  ASSERT_EQ(admin_entries(repo, linked).value(), (std::vector<AdminEntry>{{admin, true, std::nullopt}}));

  const std::vector<std::pair<const char*, std::function<void(const stdfs::path&)>>> kinds = {
      {"a FIFO", [](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to the zero device", [](const stdfs::path& at) { stdfs::create_symlink("/dev/zero", at); }},
      {"a sparse file over the cap",
       [](const stdfs::path& at) {
         write_file(at, "");
         ASSERT_EQ(::truncate(at.c_str(), off_t{1} << 30), 0);
       }},
  };
  // Swaps `file` for each kind in turn, checks, and puts the file back.
  const auto with_each = [&](const stdfs::path& file, const std::function<void()>& check) {
    const auto kept = tmp / "kept";
    stdfs::rename(file, kept);
    for (const auto& [name, plant] : kinds) {
      SCOPED_TRACE(name);
      plant(file);
      check();
      stdfs::remove(file);
    }
    stdfs::rename(kept, file);
  };
  {
    SCOPED_TRACE("the linked worktree's .git file");
    with_each(linked / ".git",
              [&] { EXPECT_EQ(ends([&] { return shared_repository(linked); }), std::nullopt); });
  }
  {
    SCOPED_TRACE("its commondir");
    with_each(admin / "commondir",
              [&] { EXPECT_EQ(ends([&] { return shared_repository(linked); }), stdfs::canonical(admin)); });
  }
  {
    // git counts a worktree locked by the file's presence alone.
    SCOPED_TRACE("a locked file");
    write_file(admin / "locked", "kept\n");
    with_each(admin / "locked", [&] {
      EXPECT_EQ(ends([&] { return admin_entries(repo, linked).value(); }),
                (std::vector<AdminEntry>{{admin, true, ""}}));
    });
    stdfs::remove(admin / "locked");
  }
  {
    SCOPED_TRACE("its gitdir");
    with_each(admin / "gitdir",
              [&] { EXPECT_TRUE(ends([&] { return admin_entries(repo, linked).value(); }).empty()); });
  }
  {
    // Without a copy of the index git builds the snapshot's from the files on disk.
    SCOPED_TRACE("the index");
    with_each(dot_git / "index", [&] { EXPECT_EQ(ends([&] { return snapshot_tree(repo).value(); }), tree); });
  }
}

// The temporary index lives in a private folder under a name made by mkstemp, and is gone after.
TEST_F(WorktreeTest, SnapshotIndexIsPrivateAndRemoved) {
  fx::FakeGit fake(tmp, "git-script");
  const auto log = tmp / "index.log";
  fake.script("if [ -n \"$GIT_INDEX_FILE\" ]; then stat -c '%a %u' \"$(dirname \"$GIT_INDEX_FILE\")\" >>" +
              log.string() + "; echo \"$GIT_INDEX_FILE\" >>" + log.string() +
              "; fi; exec \"$GIT_REAL\" \"$@\"");
  write_file(repo / "new", "n");

  ASSERT_TRUE(snapshot_tree(repo));
  ScopedEnv env;
  stdfs::create_directories(tmp / "xdg");
  stdfs::permissions(tmp / "xdg", stdfs::perms::owner_all);
  env.set("XDG_RUNTIME_DIR", (tmp / "xdg").string());
  ASSERT_TRUE(snapshot_tree(repo));

  std::stringstream lines(fx::read_text(log));
  std::vector<std::string> rows;
  for (std::string l; std::getline(lines, l);) rows.push_back(l);
  ASSERT_EQ(rows.size(), 8u);  // two runs per snapshot, two lines per run
  const std::string uid = std::to_string(::geteuid());
  const std::regex name("vesk-snap-" + std::to_string(::getpid()) + "-[0-9]+-[A-Za-z0-9]{6}");
  for (std::size_t i = 0; i < rows.size(); i += 2) {
    EXPECT_EQ(rows[i], "700 " + uid);
    const stdfs::path index = rows[i + 1];
    EXPECT_TRUE(std::regex_match(index.filename().string(), name)) << index;
    EXPECT_FALSE(stdfs::exists(index)) << index;
    if (i >= 4) {
      EXPECT_EQ(index.parent_path(), tmp / "xdg");
    }
  }
  EXPECT_NE(stdfs::path(rows[1]).parent_path(), stdfs::path(rows[5]).parent_path());
  EXPECT_FALSE(stdfs::exists(stdfs::path(rows[1]).parent_path()));
  EXPECT_TRUE(stdfs::is_empty(tmp / "xdg"));
}

TEST_F(WorktreeTest, ResolveProject) {
  fx::sh(repo, {"worktree", "add", "-q", "-b", "linked", (tmp / "linked").string()});
  const auto root = stdfs::canonical(repo);

  const auto linked = resolve_project(tmp / "linked").value();
  const auto& g = std::get<ResolvedProject::Git>(linked.value);
  EXPECT_EQ(g.root, root);
  EXPECT_EQ(g.worktree, stdfs::canonical(tmp / "linked"));

  const auto main = std::get<ResolvedProject::Git>(resolve_project(repo).value().value);
  EXPECT_EQ(main.root, root);
  EXPECT_EQ(main.worktree, std::nullopt);

  stdfs::create_directories(tmp / "plain");
  EXPECT_EQ(std::get<ResolvedProject::Plain>(resolve_project(tmp / "plain").value().value).path,
            stdfs::canonical(tmp / "plain"));
  EXPECT_EQ(resolve_project(tmp / "missing").error().kind(), error::Kind::io);
}

TEST_F(WorktreeTest, RenameBranch) {
  fx::sh(repo, {"worktree", "add", "-q", "-b", "before", (tmp / "r").string()});
  (void)branch_and_dirty(tmp / "r");
  ASSERT_TRUE(rename_branch(tmp / "r", " before ", " after "));
  EXPECT_EQ(branch_and_dirty(tmp / "r").branch, "after");  // the cached branch was dropped
  EXPECT_EQ(rename_branch(tmp / "r", "after", "-x").error().fmt(), "invalid branch name");
  EXPECT_EQ(rename_branch(tmp / "r", "", "y").error().fmt(), "invalid branch name");
  EXPECT_EQ(rename_branch(tmp / "r", "after", "bad name").error().kind(), error::Kind::git);
  EXPECT_EQ(current_branch(tmp / "r"), "after");
}

}  // namespace
}  // namespace talvo::git
