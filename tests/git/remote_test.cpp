// Remotes against a bare origin: push, fetches of one branch or a pull request's head, adding a
// remote, the quiet base fetch and the pushed test; refused arguments never reach git.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "git/git.h"
#include "git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::git {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
namespace fx = testing::gitfx;

// Runs the remote operations on real repositories in a temporary directory: a seed publishes
// branches to a bare origin, and the operations under test work in a clone of it. Each test starts
// from repositories built anew and mostly compares refs read with plain git. Where the command
// itself matters, a fake git records its arguments or runs a script in its place. The fixture's
// own git commands don't show up in that record, so it holds just the runs of the code under test.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override { o = fx::make_origin(tmp.path()); }

  // Pushes a branch with one commit of its own from the seed repository.
  void publish(const std::string& branch) {
    const auto seed = tmp / "seed";
    // -B creates the branch or resets it to main, so the new commit sits directly on main whatever
    // the seed had checked out before.
    fx::sh(seed, {"checkout", "-q", "-B", branch, "main"});
    fx::commit_file(seed, branch + ".txt", branch, branch);
    fx::sh(seed, {"push", "-q", "origin", branch});
  }

  TempDir tmp;
  fx::Origin o;
};

TEST_F(RemoteTest, PushSetsTheUpstreamOnceAndReportsCounts) {
  fx::FakeGit fake(tmp, "git-record");
  fx::sh(o.clone, {"checkout", "-q", "-b", "topic"});
  fx::commit_file(o.clone, "t", "t", "t");
  // The counts are 0 although a commit was waiting to go out, so they describe the branch after
  // the push.
  EXPECT_EQ(push_branch(o.clone).value(), (PushResult{"topic", "origin/topic", 0, 0}));
  EXPECT_EQ(fx::sh(o.bare, {"rev-parse", "topic"}), fx::sh(o.clone, {"rev-parse", "HEAD"}));

  // Gives the second push something to send now that the upstream exists.
  fx::commit_file(o.clone, "t2", "t2", "t2");
  EXPECT_EQ(push_branch(o.clone).value(), (PushResult{"topic", "origin/topic", 0, 0}));
  std::vector<Args> pushes;
  // Other git runs may surround a push, so the check keeps the pushes alone and compares them in
  // order.
  for (auto& run : fake.runs()) {
    if (run.at(0) == "push") pushes.push_back(run);
  }
  // Without an upstream the push names origin and HEAD and sets it with -u; the next push relies
  // on that setting and passes no arguments.
  EXPECT_EQ(pushes, (std::vector<Args>{{"push", "-u", "origin", "HEAD"}, {"push"}}));
}

TEST_F(RemoteTest, PushNeedsARemoteNamedOrigin) {
  // A remote is still configured after the rename, so the refusal depends on the name origin.
  fx::sh(o.clone, {"remote", "rename", "origin", "upstream"});
  fx::FakeGit fake(tmp, "git-record");
  const auto r = push_branch(o.clone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "git: No remote named origin.");
  EXPECT_FALSE(fake.saw_arg("push"));
}

TEST_F(RemoteTest, FetchOneBranchOrAPullRequestHead) {
  publish("feature");
  // Both names arrive padded and must be trimmed before they reach git.
  ASSERT_TRUE(fetch_branch(o.clone, " origin ", "  feature "));
  EXPECT_EQ(fx::sh(o.clone, {"rev-parse", "refs/remotes/origin/feature"}),
            fx::sh(o.bare, {"rev-parse", "feature"}));

  // A clone's default refspec covers only refs/heads, so this ref arrives only if the fetch names
  // it.
  fx::sh(o.bare, {"update-ref", "refs/pull/7/head", "feature"});
  ASSERT_TRUE(fetch_pull_head(o.clone, "origin", "7", "pr-7"));
  EXPECT_EQ(fx::sh(o.clone, {"rev-parse", "refs/remotes/origin/pr-7"}),
            fx::sh(o.bare, {"rev-parse", "feature"}));

  EXPECT_EQ(fetch_branch(o.clone, "origin", "missing").error().kind(), error::Kind::git);
}

TEST_F(RemoteTest, RefusedArgumentsRunNoGit) {
  fx::FakeGit fake(tmp, "git-record");
  // The calls run while this table is being built, so the fake must exist before it. Remote,
  // branch and URL are trimmed first: three spaces become an empty name, which is refused. The
  // pull request number is not trimmed and must be digits only, so " 7" and "+7" both fail.
  const struct {
    Result<void> got;
    const char* message;
  } cases[] = {
      {fetch_branch(o.clone, "origin", " --upload-pack=touch /tmp/x "),
       "git: bad git argument: --upload-pack=touch /tmp/x"},
      {fetch_branch(o.clone, "-origin", "main"), "git: bad git argument: -origin"},
      {fetch_branch(o.clone, "origin", "   "), "git: bad git argument: "},
      {fetch_pull_head(o.clone, "origin", "7a", "b"), "git: bad pull request number: 7a"},
      {fetch_pull_head(o.clone, "origin", " 7", "b"), "git: bad pull request number:  7"},
      {fetch_pull_head(o.clone, "origin", "", "b"), "git: bad pull request number: "},
      {fetch_pull_head(o.clone, "origin", "+7", "b"), "git: bad pull request number: +7"},
      {fetch_pull_head(o.clone, "--x", "7", "b"), "git: bad git argument: --x"},
      {ensure_remote(o.clone, "fork", "--upload-pack=evil"), "git: bad git argument: --upload-pack=evil"},
      {ensure_remote(o.clone, "", "/some/url"), "git: bad git argument: "},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.message;
    EXPECT_EQ(c.got.error().fmt(), c.message);
  }
  EXPECT_TRUE(fake.runs().empty()) << ::testing::PrintToString(fake.runs());
}

TEST_F(RemoteTest, EnsureRemoteLeavesAnExistingOneAlone) {
  const std::string url = fx::sh(o.clone, {"remote", "get-url", "origin"});
  // The call succeeds with a different URL, yet the configured one must survive.
  ASSERT_TRUE(ensure_remote(o.clone, "origin", "/elsewhere.git"));
  EXPECT_EQ(fx::sh(o.clone, {"remote", "get-url", "origin"}), url);
  ASSERT_TRUE(ensure_remote(o.clone, " fork ", " /fork.git "));
  EXPECT_EQ(fx::sh(o.clone, {"remote", "get-url", "fork"}), "/fork.git");
}

TEST_F(RemoteTest, QuietBaseFetchAcceptsEveryFormOfTheBase) {
  publish("release");
  fx::FakeGit fake(tmp, "git-record");
  // Four spellings of one branch, which must all lead to the same refspec.
  for (const char* base :
       {"refs/remotes/origin/release", "refs/heads/release", "origin/release", " release "}) {
    fake.clear();
    // Without this deletion the ref left by the previous pass would satisfy the check at the end
    // of the loop.
    fx::sh(o.clone, {"update-ref", "-d", "refs/remotes/origin/release"});
    EXPECT_TRUE(fetch_base_quietly(o.clone, std::string(base))) << base;
    // The two http settings make git abort a transfer that stays under 1000 bytes a second for 20
    // seconds. The leading + lets the tracking ref move even when the base was rewritten.
    EXPECT_EQ(fake.runs(), (std::vector<Args>{{"-c", "http.lowSpeedLimit=1000", "-c", "http.lowSpeedTime=20",
                                               "fetch", "--quiet", "--no-tags", "origin",
                                               "+refs/heads/release:refs/remotes/origin/release"}}))
        << base;
    EXPECT_TRUE(fx::sh_ok(o.clone, {"rev-parse", "--verify", "refs/remotes/origin/release"}));
  }
  // Without a base: the default start point, origin's HEAD.
  EXPECT_TRUE(fetch_base_quietly(o.clone, std::nullopt));
  // Only the last argument of the last run is compared, because finding the default base may take
  // git runs of its own.
  EXPECT_EQ(fake.runs().back().back(), "+refs/heads/main:refs/remotes/origin/main");

  fake.clear();
  EXPECT_FALSE(fetch_base_quietly(o.clone, "-evil"));
  EXPECT_FALSE(fetch_base_quietly(o.clone, "origin/"));
  EXPECT_FALSE(fetch_base_quietly(o.clone, "does-not-exist"));
  // Three calls, one run: the leading dash and the empty name after "origin/" are refused
  // beforehand, while a missing branch is discovered by asking origin.
  EXPECT_EQ(fake.runs().size(), 1u);
}

// A quiet fetch gives up at its own 30 s, while a fetch of the ordinary class, hung the same way
// and started first, still waits for its 60 s.
TEST_F(RemoteTest, QuietBaseFetchGivesUpAtItsOwnLimit) {
  fx::FakeGit fake(tmp, "git-script");
  const stdfs::path started = tmp / "fetch-started";
  fake.script("touch '" + started.string() + "'; " + testing::while_test_runs("0.05"));
  const fx::ShortClock clock(100ms);  // 30 s -> 3 s, 60 s -> 6 s
  // Atomic because the main thread reads it while the other still runs; ordinary_error is plain
  // and may be read only after the join.
  std::atomic<bool> ordinary_ended{false};
  std::optional<std::string> ordinary_error;
  std::thread ordinary([&] {
    const auto got = git::git(o.clone, {"fetch", "origin", "main"});
    if (!got) ordinary_error = got.error().fmt();
    ordinary_ended = true;
  });
  // The marker proves that the ordinary fetch is already hanging, so its 6 s began before the
  // quiet one's 3 s.
  EXPECT_TRUE(testing::eventually([&] { return stdfs::exists(started); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch_base_quietly(o.clone, "main"));
  const auto took = std::chrono::steady_clock::now() - start;
  // Must be sampled before the join, after which the ordinary fetch has ended in any case. It also
  // bounds the quiet fetch from above.
  const bool ordinary_waits = !ordinary_ended.load();
  ordinary.join();
  EXPECT_GE(took, 3000ms);
  EXPECT_TRUE(ordinary_waits) << "not the 60 s of a fetch's ordinary class";
  // The message names the nominal 60 s, not the shortened 6 s.
  EXPECT_EQ(ordinary_error, "git: git command timed out after 60s");
}

TEST_F(RemoteTest, BranchIsPushed) {
  publish("shared");
  fx::sh(o.clone, {"fetch", "-q"});
  fx::sh(o.clone, {"branch", "shared", "origin/shared"});  // tracks origin/shared
  EXPECT_TRUE(branch_is_pushed(o.clone, " shared ").value());

  // An upstream on another remote counts when it carries the branch's name.
  publish("other");
  // The mirror is the same bare repository, so it has "other" as well. The clone has not fetched
  // origin since that branch was published, so a true answer can come only from the upstream.
  fx::sh(o.clone, {"remote", "add", "mirror", o.bare.string()});
  fx::sh(o.clone, {"fetch", "-q", "mirror"});
  fx::sh(o.clone, {"branch", "-q", "--track", "other", "mirror/other"});
  EXPECT_TRUE(branch_is_pushed(o.clone, "other").value());
  EXPECT_FALSE(fx::sh_ok(o.clone, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/other"}));
  // The upstream is called "shared" and origin has no "renamed", so neither rule applies.
  fx::sh(o.clone, {"branch", "-q", "--track", "renamed", "mirror/shared"});
  EXPECT_FALSE(branch_is_pushed(o.clone, "renamed").value());

  // No upstream, but a copy on origin.
  fx::sh(o.clone, {"branch", "--no-track", "main-copy", "main"});
  // The commit is on origin as main, but a branch counts by its name, not by its commit.
  EXPECT_FALSE(branch_is_pushed(o.clone, "main-copy").value());
  fx::sh(o.clone, {"branch", "--unset-upstream", "main"});
  EXPECT_TRUE(branch_is_pushed(o.clone, "main").value());
  // Names that cannot be branches give a plain false, not an error.
  EXPECT_FALSE(branch_is_pushed(o.clone, "-main").value());
  EXPECT_FALSE(branch_is_pushed(o.clone, "").value());
}

}  // namespace
}  // namespace talvo::git
