// Folder listings, the safe walk, repository file lists, grep and the fuzzy matcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "git/git.h"
#include "git_fixture.h"
#include "support/base/temp_dir.h"

namespace talvo::git {
namespace {

using protocol::FileEntry;
using protocol::GrepHit;
using testing::TempDir;
using testing::write_file;
namespace fx = testing::gitfx;
namespace stdfs = std::filesystem;

// Keeps the order of the listing, so a test can check sorting by index.
std::vector<std::string> names(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(ListFiles, FoldersFirstThenByLowerCaseName) {
  TempDir tmp;
  const auto root = tmp / "root";
  // The top level ends up with nine names once the link below is added: seven files and folders
  // listed here as visible, .git, and the link. The listing leaves out .git, which gives the eight
  // expected entries.
  for (const char* f : {"b", "A", "a", "\xC3\x89t\xC3\xA9", "c", "src/main.rs", ".git/HEAD", "z/inner"}) {
    write_file(root / f, "x");
  }
  // A link to a folder must be listed as a file, so it sorts among the files and cannot be opened
  // as a folder from the listing.
  stdfs::create_directory_symlink(root / "z", root / "link-to-dir");

  const auto top = list_files(root, std::nullopt).value();
  // Within equal lower-case names, the folder's reading order is kept.
  auto files = names(top);
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(files.begin(), files.begin() + 2),
            (std::vector<std::string>{"src", "z"}));
  // "A" and "a" compare equal in lower case, and the order in which a folder is read differs
  // between file systems. The checks therefore accept either order: the two must be neighbours and
  // the later one must sit at index 3, right after the two folders.
  const auto a_pos = std::ranges::find(files, "A") - files.begin();
  const auto a2_pos = std::ranges::find(files, "a") - files.begin();
  EXPECT_EQ(std::abs(a_pos - a2_pos), 1);
  EXPECT_EQ(std::max(a_pos, a2_pos), 3);
  EXPECT_EQ(std::vector<std::string>(files.begin() + 4, files.end()),
            (std::vector<std::string>{"b", "c", "link-to-dir", "\xC3\x89t\xC3\xA9"}));
  EXPECT_EQ(top[0].to_json(), (Json{{"name", "src"}, {"path", "src"}, {"kind", "folder"}}));
  EXPECT_FALSE(std::ranges::find(top, "link-to-dir", &FileEntry::name)->folder);

  // Extra slashes at the end of the folder must not leak into the entries' paths, which stay
  // relative to the root with single separators.
  const auto src = list_files(root, "src//").value();
  ASSERT_EQ(src.size(), 1u);
  EXPECT_EQ(src[0].path, "src/main.rs");

  // A missing root has its own error kind, which callers can tell apart from a bad folder inside a
  // root that exists.
  EXPECT_EQ(list_files(tmp / "gone", std::nullopt).error().kind(), error::Kind::lost);
  // The message holds the resolved path, so the expected text is resolved too; the temporary
  // folder may itself be reached through a link.
  EXPECT_EQ(list_files(root, "b").error().fmt(), "not a directory: " + stdfs::canonical(root / "b").string());
  EXPECT_EQ(list_files(root, "nope").error().fmt(), "no such file: nope");
}

TEST(ListFiles, StopsAtTwoThousand) {
  TempDir tmp;
  stdfs::create_directories(tmp / "many");
  // The unnamed stream creates an empty file and closes it at once, so no more than one of the
  // 2500 is open at a time.
  for (int i = 0; i < 2500; ++i) std::ofstream(tmp / ("many/f" + std::to_string(i)));
  EXPECT_EQ(list_files(tmp / "many", std::nullopt).value().size(), 2000u);
}

TEST(WalkFiles, SkipsBuildFoldersAndLinks) {
  TempDir tmp;
  const auto root = tmp / "root";
  // "target" at the top is a plain file while "sub/target" is a folder. Neither shows up in the
  // result, so the skip goes by name and not by kind.
  for (const char* f : {"a.txt", "sub/b.txt", "target", "sub/target/x", "node_modules/m/i.js", ".git/config",
                        "sub/deeper/c.txt"}) {
    write_file(root / f, "x");
  }
  stdfs::create_symlink(root / "a.txt", root / "file-link");
  // This link points back at the root, so a walk that followed it would go round in circles.
  stdfs::create_directory_symlink(root, root / "sub/loop");
  std::vector<std::string> out;
  walk_files_safe(root, root, out);
  std::ranges::sort(out);
  EXPECT_EQ(out, (std::vector<std::string>{"a.txt", "sub/b.txt", "sub/deeper/c.txt"}));

  out.clear();
  // Starting lower down does not change the names: they are still relative to the first argument,
  // giving "sub/b.txt" and not "b.txt".
  walk_files_safe(root, root / "sub", out);
  std::ranges::sort(out);
  EXPECT_EQ(out, (std::vector<std::string>{"sub/b.txt", "sub/deeper/c.txt"}));
  out.clear();
  // When the start lies outside the base, no relative name is possible and the full path comes out
  // instead.
  walk_files_safe(tmp / "elsewhere", root / "sub/deeper", out);
  EXPECT_EQ(out, (std::vector<std::string>{(root / "sub/deeper/c.txt").string()}));
  // A missing start folder adds nothing and raises no error. The walk also leaves earlier entries
  // in place, so the one from the previous call is still there; this is why the other calls clear
  // the list first.
  walk_files_safe(root, tmp / "missing", out);
  EXPECT_EQ(out.size(), 1u);
}

TEST(RepoFiles, GitListingOrSafeWalk) {
  TempDir tmp;
  const auto repo = fx::make_repo(tmp / "r");
  fx::commit_file(repo, ".gitignore", "*.log\n", "ignore");
  // These three files are written after the last commit, so they are untracked. Git's listing must
  // include them unless .gitignore covers them, must return the tab as it is and not in quoted
  // form, and must keep the target folder that the walk would skip.
  write_file(repo / "new file\twith tab", "x");
  write_file(repo / "skip.log", "x");
  write_file(repo / "target/kept-by-git", "x");
  auto listed = list_repo_files(repo).value();
  std::ranges::sort(listed);
  EXPECT_EQ(listed,
            (std::vector<std::string>{".gitignore", "README", "new file\twith tab", "target/kept-by-git"}));

  // A folder without a repository falls back to the walk, where the skipped names apply again.
  write_file(tmp / "plain/a", "x");
  write_file(tmp / "plain/target/no", "x");
  EXPECT_EQ(list_repo_files(tmp / "plain").value(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(list_repo_files(tmp / "gone").error().kind(), error::Kind::lost);

  // The positions are those of R, D and M in README, matched without regard to case.
  const auto found = search_files(repo, "rdm", 5).value();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (FileEntry{"README", "README", false, {0, 3, 4}}));
}

TEST(GrepOutput, ParsesCapsAndSkips) {
  using namespace std::string_literals;
  // The s suffix keeps the text after an embedded NUL. An octal escape takes up to three digits,
  // so \00012 is a NUL followed by "12", whereas \012 would be a line feed.
  std::string out = "a.txt\00012\0hello\r\n"s + "b\0x\0bad number\n"s + "c\0+3\0plus\n"s + "no nul here\n"s;
  for (int i = 1; i <= 7; ++i) out += "many\0"s + std::to_string(i) + "\0line\n"s;
  out += "a.txt\0001\0again\n"s;
  const auto hits = parse_grep_output(out, 100);
  // One from a.txt, one from c, five from many and the last a.txt make eight. The records with a
  // bad number or without NULs are skipped without an error.
  ASSERT_EQ(hits.size(), 8u);
  EXPECT_EQ(hits[0], (GrepHit{"a.txt", 12, "hello"}));
  EXPECT_EQ(hits[1], (GrepHit{"c", 3, "plus"}));
  EXPECT_EQ(hits[6], (GrepHit{"many", 5, "line"}));
  EXPECT_EQ(hits[7], (GrepHit{"a.txt", 1, "again"}));
  EXPECT_EQ(parse_grep_output(out, 2).size(), 2u);
  EXPECT_TRUE(parse_grep_output(out, 0).empty());

  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xE2\x82\xAC";  // three bytes each
  const auto cut = parse_grep_output("w\0001\0"s + wide + "\n", 10);
  // The 1800 bytes are cut to 1500, which is 500 whole characters, so the text stays valid UTF-8.
  EXPECT_EQ(cut.at(0).text.size(), 1500u);
  EXPECT_EQ(GrepHit("p", 2, "t").to_json(), (Json{{"path", "p"}, {"line", 2}, {"text", "t"}}));
}

TEST(Grep, FixedStringsSmartCaseAndIndexChoice) {
  TempDir tmp;
  const auto repo = fx::make_repo(tmp / "r");
  write_file(repo / "untracked.txt", "Needle one\nneedle two\n");
  // The explicit length keeps the NUL in the file, which makes git treat it as binary; -I then
  // keeps it out of the hits.
  write_file(repo / "bin.dat", std::string("needle\0", 7));
  write_file(repo / "regex.txt", "a.c\nabc\n");
  write_file(tmp / "plain/p.txt", "needle\n");
  fx::FakeGit fake(tmp, "git-record");

  EXPECT_EQ(grep_files(repo, "needle", 200).value(),
            (std::vector<GrepHit>{{"untracked.txt", 1, "Needle one"}, {"untracked.txt", 2, "needle two"}}));
  EXPECT_EQ(grep_files(repo, "Needle", 200).value(),
            (std::vector<GrepHit>{{"untracked.txt", 1, "Needle one"}}));
  // As a regular expression the dot would also match "abc" on the second line.
  EXPECT_EQ(grep_files(repo, "a.c", 200).value(), (std::vector<GrepHit>{{"regex.txt", 1, "a.c"}}));
  // The query follows an -e option, so one that looks like an option is still searched for as
  // text. Finding nothing is an empty success, although git grep then exits with 1.
  EXPECT_EQ(grep_files(repo, "-e", 200).value(), (std::vector<GrepHit>{}));
  EXPECT_EQ(grep_files(tmp / "plain", "needle", 200).value(), (std::vector<GrepHit>{{"p.txt", 1, "needle"}}));

  std::vector<Args> greps;
  // Other git commands may be logged as well, so the grep runs are picked out before they are
  // counted.
  for (const auto& run : fake.runs()) {
    if (run.at(0) == "grep") greps.push_back(run);
  }
  ASSERT_EQ(greps.size(), 5u);
  EXPECT_EQ(greps[0], (Args{"grep", "--no-color", "-z", "-n", "-I", "-F", "-i", "--untracked",
                            "--exclude-standard", "-e", "needle"}));
  EXPECT_EQ(greps[1], (Args{"grep", "--no-color", "-z", "-n", "-I", "-F", "--untracked", "--exclude-standard",
                            "-e", "Needle"}));
  EXPECT_EQ(greps[4],
            (Args{"grep", "--no-color", "-z", "-n", "-I", "-F", "-i", "--no-index", "-e", "needle"}));

  // With the log removed, an empty list of runs proves that an empty query starts no git at all.
  fake.clear();
  EXPECT_TRUE(grep_files(repo, "", 200).value().empty());
  EXPECT_TRUE(fake.runs().empty());
  EXPECT_EQ(grep_files(tmp / "gone", "x", 200).error().kind(), error::Kind::lost);
}

TEST(Grep, GivenPathsGoInChunks) {
  TempDir tmp;
  const auto dir = tmp / "d";
  std::vector<std::string> paths;
  for (int i = 0; i < 450; ++i) {
    paths.push_back("f" + std::to_string(i));
    // The hits are f0, f100, f200, f300 and f400, spread over all three chunks.
    write_file(dir / paths.back(), i % 100 == 0 ? "hit\n" : "miss\n");
  }
  fx::FakeGit fake(tmp, "git-record");
  const auto hits = grep_paths(dir, "hit", paths, 100).value();
  EXPECT_EQ(hits.size(), 5u);
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 3u);
  // Twelve fixed arguments come before the paths, from --literal-pathspecs to the "--" that ends
  // the options. The 450 paths split into 200, 200 and 50.
  EXPECT_EQ(runs[0].size(), 12u + 200u);
  EXPECT_EQ(std::vector<std::string>(runs[0].begin(), runs[0].begin() + 13),
            (Args{"--literal-pathspecs", "grep", "--no-color", "-z", "-n", "-I", "-F", "-i", "--no-index",
                  "-e", "hit", "--", "f0"}));
  EXPECT_EQ(runs[2].size(), 12u + 50u);

  fake.clear();
  // The first chunk gives two hits and the second brings the total past three, so the result is
  // trimmed and the third chunk is never run.
  EXPECT_EQ(grep_paths(dir, "hit", paths, 3).value().size(), 3u);
  EXPECT_EQ(fake.runs().size(), 2u);  // stops once the limit is reached
  EXPECT_TRUE(grep_paths(dir, "hit", {}, 10).value().empty());
  EXPECT_TRUE(grep_paths(dir, "hit", paths, 0).value().empty());
}

TEST(Grep, GivenPathsAreLiteralNames) {
  TempDir tmp;
  // Two of these names mean something else to git as path patterns: "*.txt" would match all four
  // files and ":!a.txt" would exclude one.
  for (const char* name : {"*.txt", "a.txt", ":!a.txt", "b.txt"}) write_file(tmp / "d" / name, "hit\n");
  const auto paths = [&](std::vector<std::string> given) {
    const auto hits = grep_paths(tmp / "d", "hit", given, 10).value();
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.path);
    return out;
  };
  EXPECT_EQ(paths({"*.txt"}), (std::vector<std::string>{"*.txt"}));
  EXPECT_EQ(paths({":!a.txt"}), (std::vector<std::string>{":!a.txt"}));
  // No files have these names. Read as patterns they would find a.txt, but as literal names they
  // find nothing, and that is not an error.
  EXPECT_EQ(paths({"?.txt", ":!b.txt"}), (std::vector<std::string>{}));
}

TEST(Grep, AFailedChunkFailsTheWholeSearch) {
  TempDir tmp;
  std::vector<std::string> paths;
  // More than 200 paths are needed to get a second chunk; the files need not exist because the
  // fake never reads them.
  for (int i = 0; i < 300; ++i) paths.push_back("f" + std::to_string(i));
  fx::FakeGit fake(tmp, "git-script");
  // The first chunk finds something, the second fails.
  fake.script(
      "if [ -e \"$COUNT\" ]; then echo 'fatal: broken' >&2; exit 2; fi; : > \"$COUNT\"; printf "
      "'f1\\0004\\000hit\\n'");
  // The fake is a new process for each chunk, so it remembers the first run through a file whose
  // path it gets from COUNT.
  testing::ScopedEnv env;
  env.set("COUNT", (tmp / "count").string());
  const auto r = grep_paths(tmp.path(), "hit", paths, 100);
  // The hit already found must not be returned as if the search were complete.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "git: fatal: broken");
}

TEST(Fuzzy, ScoresAndPositions) {
  const struct {
    const char* path;
    const char* query;
    // Positions count characters, not bytes: in the path with accented letters the match is at 4
    // and 5, though its bytes start at 6. No value means no match, while an empty query matches
    // with score 0.
    std::optional<FuzzyMatch> want;
  } cases[] = {
      {"xab", "ab", FuzzyMatch{18, {1, 2}}},
      {"axb", "ab", FuzzyMatch{16, {0, 2}}},
      {"x/ab", "ab", FuzzyMatch{26, {2, 3}}},
      {"ab/x", "ab", FuzzyMatch{18, {0, 1}}},
      {"foo.txt", "Foo", std::nullopt},
      {"Foo.txt", "foo", FuzzyMatch{39, {0, 1, 2}}},
      {"a", "ab", std::nullopt},
      {"anything", "", FuzzyMatch{0, {}}},
      {"", "", FuzzyMatch{0, {}}},
      {"src/fooBar.rs", "fb", FuzzyMatch{24, {4, 7}}},
      {"\xC3\xA9t\xC3\xA9/\xC3\xA9X", "\xC3\xA9X", FuzzyMatch{34, {4, 5}}},
      {"ÉÉ", "éé", std::nullopt},  // only ASCII letters fold
  };
  for (const auto& c : cases)
    EXPECT_EQ(FuzzyScorer(c.query).score(c.path), c.want) << c.path << " / " << c.query;
}

// The byte check turns down only paths the character score finds no match in, whatever the case,
// the non-ASCII text and the bytes that do not decode; one scorer gives each path the same answer
// as a fresh one.
TEST(Fuzzy, TheByteCheckAgreesWithTheCharacterScore) {
  const struct {
    const char* path;
    const char* query;
    // True means a match is possible, not certain: the bytes C3 and A9 can occur in order in a
    // path that does not hold the character they encode.
    bool may_match;
  } cases[] = {
      {"src/Handler.rs", "handler", true},
      {"src/Handler.rs", "Handler", true},
      {"src/handler.rs", "Handler", false},
      {"AXB", "ab", true},
      {"abc", "cab", false},
      {"a/b/c", "abc", true},
      {"", "a", false},
      {"anything", "", true},
      {"\xC3\xA9t\xC3\xA9/\xC3\xA9X", "\xC3\xA9X", true},
      {"\xC3\x89\xC3\x89", "\xC3\xA9\xC3\xA9", false},  // only ASCII letters fold
      {"\xC3\xA9", "\xC3\x89", false},                  // an upper-case query keeps case
      {"\xC3\x89\xA9", "\xC3\xA9", true},               // the bytes in order, not the characters
      {"a\xFF"
       "b",
       "\xEF\xBF\xBD", true},  // a replaced byte matches the replacement
      {"a\xFE"
       "b",
       "\xFF", true},  // and a replaced byte of the query
      {"ab", "\xFF", true},
  };
  std::map<std::string, FuzzyScorer> kept;
  for (const auto& c : cases) {
    FuzzyScorer fresh(c.query);
    // Taken straight from the character score, this is the reference that the other answers are
    // compared with.
    const auto chars = fresh.score_chars(c.path);
    EXPECT_EQ(fresh.may_match(c.path), c.may_match) << c.path << " / " << c.query;
    // The check runs one way, since a path that passes the byte check may still fail to match.
    if (chars) {
      EXPECT_TRUE(fresh.may_match(c.path)) << c.path << " / " << c.query;
    }
    EXPECT_EQ(fresh.score(c.path), chars) << c.path << " / " << c.query;
    // Cases with the same query share one scorer, as try_emplace returns the existing entry.
    auto& reused = kept.try_emplace(c.query, c.query).first->second;
    // Scoring all the other paths first would expose anything a scorer wrongly carried over from
    // one path to the next.
    for (const auto& other : cases) (void)reused.score(other.path);
    EXPECT_EQ(reused.score(c.path), chars) << c.path << " / " << c.query << " (reused)";
  }
}

TEST(Fuzzy, RankingPrefersScoreThenShortThenOrder) {
  // "b/ab" is given before "a/ab" but ranks after it, so ties are settled by path and not by input
  // order. "deep/dir/x_ab" beats the shorter "lib/zab.rs", so score counts before length.
  const std::vector<std::string> paths{"lib/zab.rs", "b/ab", "a/ab", "nomatch", "ab", "deep/dir/x_ab"};
  const auto best = score_files(paths, "ab", 4);
  ASSERT_EQ(best.size(), 4u);
  EXPECT_EQ(best[0], (FileEntry{"ab", "ab", false, {0, 1}}));
  EXPECT_EQ(best[1].path, "a/ab");
  EXPECT_EQ(best[2].path, "b/ab");
  EXPECT_EQ(best[3].path, "deep/dir/x_ab");
  // The hits index into the whole path, not the name: 2 and 3 are the letters after "a/".
  EXPECT_EQ(best[1].to_json(), (Json{{"name", "ab"}, {"path", "a/ab"}, {"kind", "file"}, {"hits", {2, 3}}}));
  EXPECT_EQ(score_files(paths, "ab", 100).size(), 5u);
  EXPECT_TRUE(score_files(paths, "qq", 10).empty());
}

}  // namespace
}  // namespace talvo::git
