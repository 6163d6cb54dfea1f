// Line counts, one file's patch (untracked files, commits, ranges, caps) and the repository summary.
#include <limits>

#include <gtest/gtest.h>

#include "base/common/text.h"
#include "base/json/json.h"
#include "git/git.h"
#include "git_fixture.h"
#include "support/base/temp_dir.h"

namespace talvo::git {
namespace {

using protocol::ChangeView;
using protocol::DiffBody;
using testing::TempDir;
using testing::write_file;
namespace fx = testing::gitfx;
namespace stdfs = std::filesystem;

TEST(Numstat, ParsesCountsAndKeepsPathsWhole) {
  using namespace std::string_literals;
  // Records end at NUL, so the input needs the s literal to keep its embedded NULs. A record is
  // cut at its first two tabs and the rest is the path, which is how "tab\there" survives. Counts
  // that do not fit or parse become 0: "-" for binary, "x", and 4294967296, which is one past the
  // 32-bit range. "+2" still reads as 2, while "junk" (no tabs) and the empty record give no
  // entry.
  EXPECT_EQ(parse_numstat_z("3\t1\ta.txt\0-\t-\timg.png\0+2\t0\ttab\there\0x\t4294967296\tbig\0junk\0\0"s),
            (std::vector<FileStat>{{"a.txt", 3, 1}, {"img.png", 0, 0}, {"tab\there", 2, 0}, {"big", 0, 0}}));
  EXPECT_TRUE(parse_numstat_z("").empty());
}

TEST(Numstat, JsonForms) {
  const FileStat f{"src/a.rs", 12, 3};
  EXPECT_EQ(json::dump(f.to_ojson()), R"({"path":"src/a.rs","add":12,"del":3})");
  // Reading is looser than writing: object keys may come in another order and unknown ones are
  // skipped, and an array is taken by position as path, add, del.
  EXPECT_EQ(json::from_str<FileStat>(R"({"del":3,"path":"src/a.rs","add":12,"extra":true})").value(), f);
  EXPECT_EQ(json::from_str<FileStat>(R"(["src/a.rs",12,3])").value(), f);
  // Column 20 is the closing brace, the point where the object ends and `del` is known to be
  // absent.
  EXPECT_EQ(json::from_str<FileStat>(R"({"path":"a","add":1})").error().fmt(),
            "missing field `del` at line 1 column 20");
  // A repeated key and a fourth array element are errors, although an unknown object key is not.
  EXPECT_FALSE(json::from_str<FileStat>(R"({"path":"a","add":1,"add":2,"del":0})"));
  EXPECT_FALSE(json::from_str<FileStat>(R"(["a",1,2,3])"));
  EXPECT_EQ(json::from_str<std::vector<FileStat>>(R"([{"path":"x","add":0,"del":0}])").value(),
            (std::vector<FileStat>{{"x", 0, 0}}));
}

// Gives each test a fresh repository inside its own temporary folder. `root` is the id of the
// commit make_repo leaves at HEAD; it has no parent, which makes it both the base for
// whole-history counts and the special case for single-commit patches.
class DiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = fx::make_repo(tmp / "r");
    root = fx::sh(repo, {"rev-parse", "HEAD"});
  }

  // Asks git on each call, so a test must save the result before committing again if it needs the
  // earlier id.
  std::string head() { return fx::sh(repo, {"rev-parse", "HEAD"}); }

  TempDir tmp;
  stdfs::path repo;
  std::string root;
};

TEST_F(DiffTest, NumstatBetweenRevisionsAndTrees) {
  fx::commit_file(repo, "a.txt", "1\n2\n3\n", "a");
  write_file(repo / "bin.dat", std::string("\0\1\2", 3));
  fx::sh(repo, {"mv", "README", "READ ME"});
  fx::commit_file(repo, "a.txt", "1\nchanged\n3\n4\n", "b");
  // Only the two end states are compared: a.txt counts 4 added lines although the second commit
  // replaced one of the first commit's three. The rename shows as an addition plus a deletion
  // because numstat turns rename detection off, and "READ ME" sorts first because a space is below
  // 'M'. The binary file is listed with 0 and 0.
  EXPECT_EQ(numstat(repo, root, "HEAD").value(),
            (std::vector<FileStat>{{"READ ME", 1, 0}, {"README", 0, 1}, {"a.txt", 4, 0}, {"bin.dat", 0, 0}}));
  EXPECT_TRUE(numstat(repo, "HEAD", "HEAD").value().empty());

  // A snapshot tree of the working copy counts uncommitted lines.
  write_file(repo / "a.txt", "1\nchanged\n3\n4\n5\n");
  // HEAD holds four lines of a.txt and the working copy five, hence one added and none removed.
  // Nothing is staged here, so the count has to come from the tree that snapshot_tree returns.
  EXPECT_EQ(numstat(repo, "HEAD", snapshot_tree(repo).value()).value(),
            (std::vector<FileStat>{{"a.txt", 1, 0}}));

  // An argument that starts with a dash is refused by name, whereas an unknown revision comes back
  // as an error of kind git.
  EXPECT_EQ(numstat(repo, "--output=/tmp/numstat-x", "HEAD").error().fmt(),
            "git: bad git argument: --output=/tmp/numstat-x");
  EXPECT_EQ(numstat(repo, "HEAD", "no-such-rev").error().kind(), error::Kind::git);
}

TEST_F(DiffTest, UntrackedFilesAreWhollyAdded) {
  write_file(repo / "empty", "");
  write_file(repo / "crlf.txt", "one\r\ntwo\r\nlast");
  // The explicit length 9 keeps the NUL and what follows it; a plain literal would stop at "text"
  // and the file would not count as binary.
  write_file(repo / "nul.bin", std::string("text\0more", 9));
  write_file(repo / "bad-utf8", "a\xff\n");
  stdfs::create_symlink("../../etc/passwd", repo / "link");

  // The two flags are truncated and binary. The patches are built without git's usual forms: the
  // line count is written even when it is 1, an empty file gets "+1,0" and no lines, CRLF loses
  // its CR, and an unfinished last line gets a newline with no marker. The byte 0xFF, which is not
  // valid UTF-8, turns into U+FFFD.
  const struct {
    const char* path;
    DiffBody want;
  } cases[] = {
      {"empty", {"empty", "--- /dev/null\n+++ b/empty\n@@ -0,0 +1,0 @@\n", false, false}},
      {"crlf.txt",
       {"crlf.txt", "--- /dev/null\n+++ b/crlf.txt\n@@ -0,0 +1,3 @@\n+one\n+two\n+last\n", false, false}},
      {"nul.bin", {"nul.bin", "", false, true}},
      {"bad-utf8",
       {"bad-utf8", "--- /dev/null\n+++ b/bad-utf8\n@@ -0,0 +1,1 @@\n+a\xEF\xBF\xBD\n", false, false}},
      // A link is shown as its link text, never followed.
      {"link", {"link", "--- /dev/null\n+++ b/link\n@@ -0,0 +1,1 @@\n+../../etc/passwd\n", false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(file_diff(repo, c.path, std::nullopt).value(), c.want) << c.path;

  EXPECT_EQ(file_diff(repo, "../outside", std::nullopt).error().kind(), error::Kind::outside_worktree);
  EXPECT_EQ(file_diff(repo, "/etc/passwd", std::nullopt).error().kind(), error::Kind::outside_worktree);
}

TEST_F(DiffTest, UntrackedFileBehindAFolderLinkIsNotRead) {
  stdfs::create_directories(tmp / "outside");
  write_file(tmp / "outside/secret", "secret\n");
  stdfs::create_directory_symlink(tmp / "outside", repo / "sub");
  // git lists the link itself, which is diffed as its text.
  EXPECT_EQ(file_diff(repo, "sub", std::nullopt)->patch,
            "--- /dev/null\n+++ b/sub\n@@ -0,0 +1,1 @@\n+" + (tmp / "outside").string() + "\n");

  // Even when a status names a file behind the link, the file outside is never read.
  fx::FakeGit fake(tmp, "git-script");
  // The script answers only the status command, which is the second argument because a global
  // option precedes it, and hands all other commands to the real git. The doubled backslash lets
  // the shell's printf emit the NUL that ends a status record.
  fake.script("if [ \"$2\" = status ]; then printf '?? sub/secret\\0'; else exec \"$GIT_REAL\" \"$@\"; fi");
  // Proves the scripted status is in effect; without this the refusal below could have another
  // cause, such as the path not being listed.
  ASSERT_EQ(status_changes(repo).value(),
            (std::vector<ChangeView>{{"sub/secret", "?", std::nullopt, false}}));
  const auto through = file_diff(repo, "sub/secret", std::nullopt);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind(), error::Kind::outside_worktree);
}

TEST_F(DiffTest, PatchCapCutsAtACharacterAndMarksIt) {
  // One untracked line: the patch is the header, "+", the line and "\n".
  const auto header = [](const std::string& name) {
    return "--- /dev/null\n+++ b/" + name + "\n@@ -0,0 +1,1 @@\n";
  };
  // The 2 stands for the "+" before the line and the "\n" after it, so the patch lands exactly on
  // kPatchCap, the largest size that is not cut.
  const std::size_t fill = kPatchCap - header("f").size() - 2;
  write_file(repo / "f", std::string(fill, 'x') + "\n");
  const auto whole = file_diff(repo, "f", std::nullopt).value();
  EXPECT_EQ(whole.patch.size(), kPatchCap);
  EXPECT_FALSE(whole.truncated);

  write_file(repo / "f", std::string(fill + 1, 'x') + "\n");
  const auto cut = file_diff(repo, "f", std::nullopt).value();
  EXPECT_TRUE(cut.truncated);
  // The marker is 14 bytes: a newline, three for the ellipsis, a space and nine for "truncated".
  // It is added after the cut, so a truncated patch may exceed kPatchCap by that much.
  EXPECT_EQ(cut.patch.size(), kPatchCap + 14);
  EXPECT_TRUE(cut.patch.ends_with("\n\u2026 truncated"));

  // Two-byte characters across the cut: the text stays valid UTF-8.
  std::string accents;
  for (int i = 0; i < 120'000; ++i) accents += "\xC3\xA9";
  write_file(repo / "g", "y" + accents);
  const auto mb = file_diff(repo, "g", std::nullopt).value();
  EXPECT_TRUE(mb.truncated);
  EXPECT_TRUE(text::is_utf8(mb.patch));
  EXPECT_LE(mb.patch.size(), kPatchCap + 14);
  // The cut backs up by at most one byte to avoid splitting a two-byte character, so the text kept
  // is kPatchCap or kPatchCap - 1 bytes, plus the 14 of the marker.
  EXPECT_GE(mb.patch.size(), kPatchCap + 13);
}

// A huge untracked file is read in blocks: its whole line count, a capped patch.
TEST_F(DiffTest, HugeUntrackedFileAndDiffAreCapped) {
  {
    // The inner scope closes the stream, so all 60,000 lines are on disk before file_diff reads
    // them.
    std::ofstream big(repo / "big.log", std::ios::binary);
    const std::string line(99, 'z');
    for (int i = 0; i < 60'000; ++i) big << line << '\n';  // 6 MB
  }
  const auto body = file_diff(repo, "big.log", std::nullopt).value();
  EXPECT_TRUE(body.truncated);
  // The hunk header gives the full 60000 lines although the patch body stops at the cap, so a
  // reader must not expect the header's count to match the lines present.
  EXPECT_TRUE(body.patch.starts_with("--- /dev/null\n+++ b/big.log\n@@ -0,0 +1,60000 @@\n+zzz"));
  EXPECT_EQ(body.patch.size(), kPatchCap + 14);

  fx::sh(repo, {"add", "big.log"});
  fx::sh(repo, {"commit", "-q", "-m", "big"});
  const auto committed = file_diff(repo, "big.log", head()).value();
  EXPECT_TRUE(committed.truncated);
  EXPECT_EQ(committed.patch.size(), kPatchCap + 14);
  EXPECT_TRUE(committed.patch.starts_with("diff --git a/big.log b/big.log\n"));
}

TEST_F(DiffTest, TrackedAndCommittedPatches) {
  fx::commit_file(repo, "a.txt", "old\n", "a");
  const std::string first = head();
  fx::commit_file(repo, "a.txt", "new\n", "b");
  const std::string second = head();
  write_file(repo / "a.txt", "newer\n");

  const auto wt = file_diff(repo, "a.txt", std::nullopt).value();
  EXPECT_NE(wt.patch.find("-new\n+newer\n"), std::string::npos) << wt.patch;
  EXPECT_NE(file_diff(repo, "a.txt", second)->patch.find("-old\n+new\n"), std::string::npos);
  // The range compares its two ends directly, and an abbreviated id is accepted for either.
  EXPECT_NE(file_diff(repo, "a.txt", first.substr(0, 7) + ".." + second)->patch.find("-old\n+new\n"),
            std::string::npos);
  // The root commit has no parent: its patch comes from `git show`.
  EXPECT_NE(file_diff(repo, "README", root)->patch.find("+hello\n"), std::string::npos);
  // An unchanged file has an empty patch.
  EXPECT_EQ(file_diff(repo, "README", second)->patch, "");

  // Six bytes including a NUL, which makes git treat the file as binary; the result is then an
  // empty patch with the binary flag set, the same form an untracked binary file gets.
  write_file(repo / "pic.bin", std::string("\x89PNG\0\1", 6));
  fx::sh(repo, {"add", "pic.bin"});
  fx::sh(repo, {"commit", "-q", "-m", "pic"});
  EXPECT_EQ(file_diff(repo, "pic.bin", head()).value(), (DiffBody{"pic.bin", "", false, true}));
}

// Revisions go after --end-of-options and paths after "--"; a single commit falls back to `show`.
TEST_F(DiffTest, CommandLines) {
  fx::FakeGit fake(tmp, "git-record");
  ASSERT_TRUE(file_diff(repo, "README", root));
  ASSERT_TRUE(numstat(repo, root, "HEAD"));
  const std::string c = root + "^{commit}";
  // The order matters: the revision is first confirmed to be a commit, then diffed against its
  // parent. For the root commit that diff fails, since `root^` does not exist, and `show` takes
  // over. numstat takes no paths, so it needs no --literal-pathspecs.
  EXPECT_EQ(
      fake.runs(),
      (std::vector<Args>{
          {"rev-parse", "--verify", "--quiet", "--end-of-options", c},
          {"--literal-pathspecs", "diff", "--end-of-options", root + "^", root, "--", "README"},
          {"--literal-pathspecs", "show", "--format=", "--patch", "--end-of-options", root, "--", "README"},
          {"diff", "--numstat", "-z", "--no-renames", "--end-of-options", root, "HEAD"},
      }));
  fake.clear();
  const std::string range = root.substr(0, 8) + ".." + root;
  // Both ends are the same commit, so the patch is empty, yet the recorded command shows the
  // 8-character start expanded to the full id.
  ASSERT_TRUE(file_diff(repo, "README", range));
  EXPECT_EQ(fake.runs().back(), (Args{"--literal-pathspecs", "diff", "--no-renames", "--end-of-options", root,
                                      root, "--", "README"}));
}

// A range names its ends any way git does; git is given the commit ids they resolved to.
TEST_F(DiffTest, NamedRangesAreResolvedToCommits) {
  fx::commit_file(repo, "a.txt", "old\n", "a");
  const std::string first = head();
  fx::commit_file(repo, "a.txt", "new\n", "b");
  const std::string second = head();
  fx::sh(repo, {"tag", "v1", first});

  // All four ranges mean first..second. HEAD@{1} is the reflog's previous position of HEAD, which
  // is `first` as long as nothing moves HEAD after the second commit.
  for (const char* range : {"HEAD~1..HEAD", "main^..main", "v1..HEAD", "HEAD@{1}..main"}) {
    fx::FakeGit fake(tmp, "git-record");
    const auto body = file_diff(repo, "a.txt", std::string(range));
    ASSERT_TRUE(body) << range << ": " << fx::error_of(body);
    EXPECT_NE(body->patch.find("-old\n+new\n"), std::string::npos) << range;
    EXPECT_EQ(fake.runs().back(), (Args{"--literal-pathspecs", "diff", "--no-renames", "--end-of-options",
                                        first, second, "--", "a.txt"}))
        << range;
  }

  const std::string tree = fx::sh(repo, {"rev-parse", "HEAD^{tree}"});
  // The text is checked for a leading dash as a whole, then split at the first "..", and each end
  // is checked again. That is why "HEAD~1...HEAD" fails on ".HEAD": three-dot ranges are not
  // supported. An empty end is a bad argument, and a tree id is refused because an end must
  // resolve to a commit.
  const struct {
    std::string range;
    std::string error;
  } refused[] = {
      {"HEAD..--output=x", "git: bad git argument: --output=x"},
      {"--output=x..HEAD", "git: bad git argument: --output=x..HEAD"},
      {"..HEAD", "git: bad git argument: "},
      {"HEAD~1..nope", "git: fatal: bad revision 'nope'"},
      {"HEAD~1...HEAD", "git: fatal: bad revision '.HEAD'"},
      {tree + "..HEAD", "git: fatal: bad revision '" + tree + "'"},
  };
  fx::FakeGit fake(tmp, "git-record");
  fake.clear();
  for (const auto& c : refused)
    EXPECT_EQ(fx::error_of(file_diff(repo, "a.txt", c.range)), c.error) << c.range;
  // Refused ranges may reach rev-parse but no further, so no diff ever sees them.
  for (const auto& run : fake.runs()) EXPECT_EQ(run.at(0), "rev-parse") << ::testing::PrintToString(run);
  EXPECT_FALSE(stdfs::exists(repo / "x"));
}

TEST_F(DiffTest, ClientCommitsAreCheckedBeforeUse) {
  fx::FakeGit fake(tmp, "git-record");
  const auto dash = file_diff(repo, "README", "--output=" + (tmp / "x").string());
  ASSERT_FALSE(dash);
  EXPECT_EQ(dash.error().fmt(), "git: bad git argument: --output=" + (tmp / "x").string());
  EXPECT_FALSE(stdfs::exists(tmp / "x"));
  EXPECT_TRUE(fake.runs().empty());

  EXPECT_EQ(file_diff(repo, "README", "nope").error().fmt(), "git: fatal: bad revision 'nope'");
  // When neither end resolves, the error names the left one, as it is looked up first.
  EXPECT_EQ(file_diff(repo, "README", "abcd..ef01").error().fmt(), "git: fatal: bad revision 'abcd'");
  const std::string tree = fx::sh(repo, {"rev-parse", "HEAD^{tree}"});
  EXPECT_EQ(file_diff(repo, "README", tree).error().fmt(), "git: fatal: bad revision '" + tree + "'");
  for (const auto& run : fake.runs()) {
    // file_diff starts its diff and show commands with --literal-pathspecs, so these two allowed
    // first words mean no patch command ran for a refused commit.
    EXPECT_TRUE(run.at(0) == "rev-parse" || run.at(0) == "--no-optional-locks")
        << ::testing::PrintToString(run);
  }
}

TEST_F(DiffTest, SummaryOfGoneNoneEmptyAndRealRepositories) {
  EXPECT_EQ(git_summary(tmp / "gone", 10).to_json(), (Json{{"kind", "lost"}}));
  stdfs::create_directories(tmp / "plain");
  EXPECT_EQ(git_summary(tmp / "plain", 10).to_json(), (Json{{"kind", "none"}}));

  stdfs::create_directories(tmp / "empty");
  fx::sh(tmp / "empty", {"init", "-q"});
  // Copies the Repo out because git_summary's result is a temporary here; `r` further down can be
  // a reference since `state` outlives it. With no commit yet, the branch reads "HEAD".
  const auto empty = std::get<protocol::GitState::Repo>(git_summary(tmp / "empty", 10).state);
  EXPECT_EQ(empty.branch, "HEAD");
  EXPECT_TRUE(empty.commits.empty());
  EXPECT_EQ(empty.upstream, std::nullopt);

  write_file(repo / "a.txt", "a\n");
  fx::sh(repo, {"add", "a.txt"});
  fx::sh(repo, {"commit", "-q", "--allow-empty-message", "-m", ""});  // an empty subject stays empty
  fx::sh(repo, {"tag", "v2"});
  fx::sh(repo, {"mv", "a.txt", "b.txt"});
  fx::sh(repo, {"commit", "-q", "-m", "rename"});
  write_file(repo / "b.txt", "b\n");
  fx::sh(repo, {"add", "b.txt"});
  // Writing again after the add leaves b.txt with a staged and an unstaged change, which gives two
  // entries in `changes` but one dirty path.
  write_file(repo / "b.txt", "bb\n");
  write_file(repo / "new", "n");

  // There are three commits by now, so the limit of 2 leaves out the root commit.
  const auto state = git_summary(repo, 2);
  const auto& r = std::get<protocol::GitState::Repo>(state.state);
  EXPECT_EQ(r.branch, "main");
  EXPECT_EQ(r.dirty, 2u);  // b.txt (staged and unstaged) and new
  EXPECT_EQ(r.changes, (std::vector<ChangeView>{{"b.txt", "M", std::nullopt, true},
                                                {"b.txt", "M", std::nullopt, false},
                                                {"new", "?", std::nullopt, false}}));
  ASSERT_EQ(r.commits.size(), 2u);
  EXPECT_EQ(r.commits[0].subject, "rename");
  EXPECT_EQ(r.commits[0].author, "Test");
  EXPECT_EQ(r.commits[0].refs, (std::vector<std::string>{"main"}));
  EXPECT_EQ(r.commits[0].parents, (std::vector<std::string>{r.commits[1].hash}));
  // Commit file lists do detect renames, with the old name in the third field, unlike numstat,
  // which reports a deletion and an addition.
  EXPECT_EQ(r.commits[0].files, (std::vector<ChangeView>{{"b.txt", "R", "a.txt", false}}));
  EXPECT_EQ(r.commits[1].subject, "");
  EXPECT_EQ(r.commits[1].refs, (std::vector<std::string>{"v2"}));
  EXPECT_EQ(r.commits[1].files, (std::vector<ChangeView>{{"a.txt", "A", std::nullopt, false}}));

  const Json j = state.to_json();
  EXPECT_EQ(j["kind"], "repo");
  EXPECT_FALSE(j.contains("upstream"));
  // The whole object is compared, so this also checks that an absent original path is left out
  // instead of being written as null.
  EXPECT_EQ(j["changes"][0], (Json{{"path", "b.txt"}, {"status", "M"}, {"staged", true}}));

  // A limit past what git reads as a number still lists every commit.
  const auto all = git_summary(repo, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(std::get<protocol::GitState::Repo>(all.state).commits.size(), 3u);
}

}  // namespace
}  // namespace talvo::git
