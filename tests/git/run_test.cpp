// The git runner (time-out classes, output and error words, time-outs that kill the whole group)
// and the path functions.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "git/git.h"
#include "git_fixture.h"
#include "support/base/processes.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::git {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fx = testing::gitfx;

// Checks how git commands are run, timed and judged, how paths are resolved and kept inside a
// folder, and how claims reserve folders and branches of a repository. The runner tests mostly
// replace git with a small shell script, which makes exit codes, output and hangs exact, and a
// shortened clock brings the time-outs down to milliseconds. The path and claim tests use real
// directories, symbolic links and repositories instead. A claim is an object that holds its
// reservation for as long as it lives, so the scope of each one matters there.
TEST(GitTimeoutClass, FollowsTheSubcommandPastGlobalOptions) {
  const struct {
    // The class comes from the first argument that is neither a global option nor an option's
    // value: in "-c a.b=1 -c x.y=2 fetch origin" both pairs are skipped and fetch gives 60. An
    // option such as --git-dir=/x carries its own value, so nothing after it is skipped.
    Args args;
    // 15 is also the answer when no subcommand is found or it is unknown. An empty first argument
    // counts as the subcommand, so the push behind it is not seen, and "fetchall" does not match
    // fetch. For worktree only list is short, even with an option before it.
    int secs;
  } cases[] = {
      {{"-C", "/some/dir", "status"}, 15},
      {{"-c", "a.b=1", "-c", "x.y=2", "fetch", "origin"}, 60},
      {{"--git-dir=/x", "--no-pager", "push"}, 60},
      {{"--work-tree", "/w", "commit", "-F", "-"}, 60},
      {{"worktree", "list", "--porcelain"}, 15},
      {{"worktree", "--verbose", "list"}, 15},
      {{"worktree", "add", "-b", "x", "/p"}, 60},
      {{"worktree", "remove", "/p"}, 60},
      {{"worktree", "prune"}, 60},
      {{"worktree", "move", "/a", "/b"}, 60},
      {{"worktree"}, 60},
      {{}, 15},
      {{"-C"}, 15},
      {{"-c", "x=y"}, 15},
      {{"", "push"}, 15},
      {{"fetchall"}, 15},
      {{"rev-parse", "HEAD"}, 15},
      {{"merge-tree", "--write-tree", "a", "b"}, 15},
      {{"checkout", "-q", "HEAD", "--", "f"}, 60},
  };
  for (const auto& c : cases) EXPECT_EQ(timeout_secs(c.args), c.secs) << ::testing::PrintToString(c.args);
}

TEST(GitRunner, TrimsForGitButNotForGitCmd) {
  TempDir tmp;
  const auto repo = fx::make_repo(tmp / "r");
  const std::string head = fx::sh(repo, {"rev-parse", "HEAD"});
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}).value(), head);
  // git_cmd hands output back byte for byte, so the final newline stays.
  EXPECT_EQ(git_cmd(repo, {"rev-parse", "HEAD"}, std::nullopt, {0}).value(), head + "\n");

  // A refused command carries git's own words.
  const auto bad = git(repo, {"rev-parse", "--verify", "no-such-ref"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), error::Kind::git);
  // The first "git: " is the error kind's prefix; "fatal:" onwards is what git printed.
  EXPECT_EQ(bad.error().fmt(), "git: fatal: Needed a single revision");
}

TEST(GitRunner, FailureWordsComeFromStderrThenStdout) {
  TempDir tmp;
  fx::FakeGit fake(tmp, "git-script");
  // Stderr wins when it holds more than whitespace, and the text is trimmed. The second script
  // prints only blanks there, so stdout supplies the words; the third leaves both empty and only
  // the prefix remains.
  const struct {
    const char* script;
    const char* message;
  } cases[] = {
      {"echo '  fatal: broken  ' >&2; echo 'ignored'; exit 1", "git: fatal: broken"},
      {"printf ' \\n\\t \\n' >&2; echo '  from stdout '; exit 2", "git: from stdout"},
      {"printf '   ' >&2; exit 128", "git: "},
  };
  for (const auto& c : cases) {
    fake.script(c.script);
    const auto out = git(tmp.path(), {"status"});
    ASSERT_FALSE(out) << c.script;
    EXPECT_EQ(out.error().fmt(), c.message) << c.script;
  }
}

TEST(GitRunner, AcceptedCodesEnvironmentAndSignals) {
  TempDir tmp;
  fx::FakeGit fake(tmp, "git-script");

  // Echoes two environment variables and the arguments, then exits with 1, which git grep uses for
  // "no match".
  fake.script("echo \"$GIT_TERMINAL_PROMPT $SSH_ASKPASS_REQUIRE $*\"; exit 1");
  EXPECT_FALSE(git_cmd(tmp.path(), {"grep", "x"}, std::nullopt, {0}));
  // The 0 and "never" show that the runner turns off terminal and askpass prompts, which could
  // otherwise leave git waiting for an answer.
  EXPECT_EQ(git_cmd(tmp.path(), {"grep", "x"}, std::nullopt, {0, 1}).value(), "0 never grep x\n");

  // Killed by a signal: never a success, whatever codes are accepted.
  fake.script("echo partial; kill -9 $$");
  EXPECT_FALSE(git_cmd(tmp.path(), {"grep", "x"}, std::nullopt, {0, 1}));

  // Much on stderr before stdout cannot stall the run on a full pipe.
  fake.script("head -c 1048576 /dev/zero | tr '\\0' x >&2; echo done");
  // One mebibyte is more than a pipe holds by default, so a runner that read stdout to its end
  // before stderr would deadlock with the script.
  EXPECT_EQ(git(tmp.path(), {"status"}).value(), "done");

  // Output that is not UTF-8 is decoded with replacement characters.
  fake.script("printf 'a\\377b'");
  // Octal 377 is the byte 0xFF, which never occurs in UTF-8; it becomes U+FFFD, the bytes EF BF
  // BD. The expected literal is split because the hex escape would otherwise take in the letter b.
  EXPECT_EQ(git(tmp.path(), {"status"}).value(),
            "a\xEF\xBF\xBD"
            "b");

  // Standard input reaches git when given.
  fake.script("cat");
  EXPECT_EQ(git_cmd(tmp.path(), {"commit", "-F", "-"}, "the message", {0}).value(), "the message");
}

TEST(GitRunner, MissingGitIsAGitError) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "empty");
  ScopedEnv env;
  // With an empty folder as the whole PATH, no git can be found and starting it fails.
  env.set("PATH", (tmp / "empty").string());
  const auto out = git(tmp.path(), {"status"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), error::Kind::git);
  EXPECT_NE(out.error().fmt().find("No such file or directory"), std::string::npos) << out.error().fmt();
}

// A git that hangs (and has a child of its own) is killed with its whole group at the deadline of
// its time-out class; the error names the class's seconds.
TEST(GitRunner, HangingGitTimesOutByClassAndLeavesNoProcess) {
  TempDir tmp;
  fx::FakeGit fake(tmp, "git-script");
  // The shell writes its own process id, starts a hanging child in the background and waits, so
  // killing the shell alone would leave the child running.
  fake.script("echo $$ > \"$PIDFILE\"; " + testing::while_test_runs() + " & wait");
  ScopedEnv env;
  env.set("PIDFILE", (tmp / "pid").string());
  // One second of time-out lasts 20 ms here: 15 s becomes 300 ms and 60 s becomes 1200 ms, the
  // values in the table's last column.
  const fx::ShortClock clock(20ms);

  const struct {
    Args args;
    const char* message;
    std::chrono::milliseconds at;
  } cases[] = {
      {{"status"}, "git: git command timed out after 15s", 300ms},
      {{"-c", "a=b", "fetch", "origin"}, "git: git command timed out after 60s", 1200ms},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto out = git(tmp.path(), c.args);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().fmt(), c.message);
    // Killed at the deadline its message names while the child still hung (it never ends on its own).
    EXPECT_GE(took, c.at);
    // Each run overwrites the file, so this is the shell of the current case. Its id serves as the
    // group id because the runner makes git the leader of a process group.
    const pid_t pgid = std::stoi(fx::read_text(tmp / "pid"));
    // Polled, since killed processes may take a moment to disappear.
    EXPECT_TRUE(testing::eventually([&] { return testing::live_members(pgid).empty(); }))
        << "group " << pgid << " survived";
  }
}

TEST(GitPaths, AssertRelAcceptsOnlyPathsThatStayInside) {
  // The path is judged by its components, with the backslash counted as a separator too. A
  // component that is exactly ".." or empty is refused, while "..a" and "a.." are ordinary names.
  // "a/../b" fails although it would end up inside.
  const struct {
    const char* path;
    bool ok;
  } cases[] = {
      {"src/main.rs", true}, {"./a", true},   {"a..b", true},         {"..a", true},   {"a..", true},
      {".hidden", true},     {"", false},     {"/etc/passwd", false}, {"../x", false}, {"a/../b", false},
      {"a\\..\\b", false},   {"a//b", false}, {"a/", false},          {"..", false},   {"a\\\\b", false},
  };
  for (const auto& c : cases) {
    const auto r = assert_rel(c.path);
    EXPECT_EQ(r.has_value(), c.ok) << '"' << c.path << '"';
    // The expectation above doesn't stop the test, so this avoids reading an error from a result
    // that has none.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().kind(), error::Kind::outside_worktree);
      EXPECT_EQ(r.error().fmt(), std::string("path is outside this Worktree: ") + c.path);
    }
  }
}

TEST(GitPaths, TildeExpansion) {
  ScopedEnv env;
  env.set("HOME", "/home/me");
  EXPECT_EQ(expand_tilde("~"), "/home/me");
  EXPECT_EQ(expand_tilde("~/code/x"), "/home/me/code/x");
  // Only a tilde that stands alone or before a slash is expanded; another user's home is not
  // looked up.
  EXPECT_EQ(expand_tilde("~other/x"), "~other/x");
  EXPECT_EQ(expand_tilde("a/~/b"), "a/~/b");
  EXPECT_EQ(expand_tilde("/abs"), "/abs");
  // A byte that is not UTF-8 must come back unchanged.
  EXPECT_EQ(expand_tilde("~\xff/x"), "~\xff/x");
}

TEST(GitPaths, CanonicalizeResolveAndSamePath) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "real/sub");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_TRUE(same_path(tmp / "real", tmp / "link"));
  EXPECT_TRUE(same_path(tmp / "link/sub", tmp / "real/sub/"));
  // Neither path exists, so there is nothing to canonicalize, yet the trailing slash must not make
  // them differ.
  EXPECT_TRUE(same_path("/no/such/place/", "/no/such/place"));
  EXPECT_FALSE(same_path("/no/such/a", "/no/such/b"));

  // The temporary directory may itself lie behind a link, so the expected path is canonicalized as
  // well.
  const auto canonical = std::filesystem::canonical(tmp / "real");
  EXPECT_EQ(canonicalize(tmp / "link").value(), canonical);
  const auto missing = canonicalize(tmp / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::Kind::io);
  EXPECT_EQ(missing.error().fmt(), (tmp / "gone").string() + ": No such file or directory (os error 2)");

  EXPECT_EQ(resolve_any(tmp / "link", "sub").value(), canonical / "sub");
  // An absolute path ignores the base folder.
  EXPECT_EQ(resolve_any("/elsewhere", (tmp / "real/sub").string()).value(), canonical / "sub");
  // The message repeats the path as it was asked for, without the base.
  EXPECT_EQ(resolve_any(tmp.path(), "nope/x").error().fmt(), "no such file: nope/x");
}

TEST(GitPaths, ResolveInsideRefusesFoldersThatLeadOut) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "wt/inner");
  std::filesystem::create_directories(tmp / "outside");
  // One link leads out of the root and the other stays within it, so links as such are not what is
  // refused.
  std::filesystem::create_directory_symlink(tmp / "outside", tmp / "wt/out");
  std::filesystem::create_directory_symlink(tmp / "wt/inner", tmp / "wt/alias");
  const auto root = std::filesystem::canonical(tmp / "wt");

  // The file need not exist. Existing folders are resolved through their links, and missing parts
  // are appended as given.
  EXPECT_EQ(resolve_inside(tmp / "wt", "inner/f").value(), root / "inner/f");
  EXPECT_EQ(resolve_inside(tmp / "wt", "alias/f").value(), root / "inner/f");
  EXPECT_EQ(resolve_inside(tmp / "wt", "new/deeper/f").value(), root / "new/deeper/f");
  // The last component is the link itself, never its target.
  EXPECT_EQ(resolve_inside(tmp / "wt", "out").value(), root / "out");
  // "out/a/b" is refused although "a" doesn't exist: the nearest existing folder already lies
  // outside.
  for (const char* bad : {"out/f", "out/a/b", "../outside/f", "/etc"}) {
    const auto r = resolve_inside(tmp / "wt", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), error::Kind::outside_worktree) << bad;
  }
}

TEST(GitPaths, IsGit) {
  TempDir tmp;
  const auto repo = fx::make_repo(tmp / "r");
  std::filesystem::create_directories(tmp / "plain");
  EXPECT_TRUE(is_git(repo));
  EXPECT_TRUE(is_git(repo / ".git/.."));
  EXPECT_FALSE(is_git(tmp / "plain"));
  // A missing folder is a plain false, not an error.
  EXPECT_FALSE(is_git(tmp / "missing"));
}

// A claim on a folder or branch of a repository refuses another at once, however the repository
// (any of its worktrees) or the folder is spelled, until it goes; other folders and branches of
// the repository, and the same ones of another repository, are free.
TEST(GitClaims, AClaimRefusesTheSameFolderOrBranchAtOnceUntilItGoes) {
  TempDir tmp;
  const auto repo = fx::make_repo(tmp / "r");
  const auto other = fx::make_repo(tmp / "o");
  const auto side = fx::add_git_worktree(repo, tmp / "side", "side");
  // Declared outside the block so that the claim outlives it and can be ended by hand later.
  std::optional<WorktreeClaim> held;
  {
    // Neither the folder nor the branch exists yet; a claim works on names alone.
    auto claim = claim_worktrees(repo, {tmp / "w/new"}, {"feature"});
    ASSERT_TRUE(claim) << claim.error().fmt();
    // The local claim is destroyed right after being moved from, and that must not release what
    // held now owns.
    held.emplace(std::move(*claim));
  }
  const struct {
    std::string what;
    stdfs::path repo;
    std::vector<stdfs::path> folders;
    std::vector<std::string> branches;
    std::optional<error::Kind> refused;
  } cases[] = {
      {"the same folder", repo, {tmp / "w/new"}, {}, error::Kind::occupied_path},
      {"the folder spelled otherwise, through a side worktree",
       side,
       {tmp / "w/../w/./new/"},
       {},
       error::Kind::occupied_path},
      {"the same branch as a ref", repo, {}, {"refs/heads/feature"}, error::Kind::occupied_branch},
      {"a free folder with the held branch",
       repo,
       {tmp / "w/free"},
       {"feature"},
       error::Kind::occupied_branch},
      {"another folder and branch", repo, {tmp / "w/other"}, {"other"}, std::nullopt},
      {"the same folder and branch of another repository", other, {tmp / "w/new"}, {"feature"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A granted claim ends with its pass through the loop, so it cannot get in the way of later
    // cases.
    const auto claim = claim_worktrees(c.repo, c.folders, c.branches);
    if (!c.refused) {
      EXPECT_TRUE(claim) << c.what << ": " << claim.error().fmt();
    } else {
      ASSERT_FALSE(claim) << c.what;
      EXPECT_EQ(claim.error().kind(), *c.refused) << c.what;
    }
  }
  // A refused claim took nothing: the free folder of the refused case is still free.
  EXPECT_TRUE(claim_worktrees(repo, {tmp / "w/free"}, {}));
  // A claim grows, and refuses what another holds.
  auto more = claim_worktrees(repo, {}, {"more"});
  ASSERT_TRUE(more);
  // The refused folder leaves the claim usable, as the next line adds another one to it.
  EXPECT_FALSE(more->add_folder(tmp / "w/new"));
  EXPECT_TRUE(more->add_folder(tmp / "w/more"));
  // A folder added later is held just as firmly as one named at the start.
  EXPECT_FALSE(claim_worktrees(repo, {tmp / "w/more"}, {}));

  held.reset();
  // Asked through the side worktree, so the release must reach the whole repository.
  EXPECT_TRUE(claim_worktrees(side, {tmp / "w/new"}, {"feature"}));
}

}  // namespace
}  // namespace talvo::git
