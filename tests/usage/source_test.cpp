/*
 * Checks how usage logs are read from text and from disk, and how a folder is matched to a project
 * name. The threaded tests write temporary files, pass their indexes to read_files_at_once, and
 * let each callback fill a slot of its own for the calling thread to inspect afterwards. Worker
 * count and line cap outlive a single call, so tests that change them set 0 again when done. The
 * scope tests fill a Store by hand and use no files.
 */
#include "usage/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json_pick.h"
#include "support/base/temp_dir.h"
#include "usage/scope.h"

namespace talvo::usage {
namespace {

TEST(UsageSource, JsonLinesKeepWhatParses) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> values;  // none: the error
    std::string_view needle = {};
  };
  // The error is kept for text in which no line parses at all. With a needle, a broken line that
  // holds it gives an empty list, not the error, as long as some other line parses, as {"t":"b"}
  // does here. Blank lines are skipped, so a text of nothing else is no error.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"blank lines", "\n  \r\n\t\n", 0},
      {"one JSON line and one other", "{\"a\":1}\nnot json\n", 1},
      {"CRLF and a torn last line", "{\"a\":1}\r\n[2]\r\n{\"b\":", 2},
      {"only line is not JSON", "nope\n", std::nullopt},
      {"only lines holding the needle", "{\"t\":\"a\"}\n{\"t\":\"b\"}\n{\"t\":\"a\",\"n\":2}\n", 2, "\"a\""},
      {"a broken match beside a line that parses", "{\"t\":\"a\"\n{\"t\":\"b\"}\n", 0, "\"a\""},
      {"nothing matches and another line parses", "[1]\nnot json\n", 0, "\"a\""},
      {"nothing parses at all", "nope\n{\"t\":\"a\"\n", std::nullopt, "\"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = c.needle.empty() ? json_lines("/x/log.jsonl", c.text)
                                      : json_lines_with("/x/log.jsonl", c.text, c.needle);
    if (!c.values) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "/x/log.jsonl: no line parses as JSON");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->size(), *c.values);
    }
  }
}

TEST(UsageSource, NumReadsCountsLeniently) {
  const Json v =
      Json::parse(R"({"n":7,"neg":-3,"frac":2.9,"negfrac":-0.5,"huge":1e30,"text":"5","nil":null})");
  struct Case {
    const char* key;
    std::uint64_t want;
  };
  // Negative values and non-numbers read as 0, and the string "5" is not converted. A fraction is
  // cut toward zero (2.9 gives 2), and 1e30, far above the 64-bit limit of about 1.8e19, stops at
  // that limit.
  const std::vector<Case> cases = {{"n", 7},
                                   {"neg", 0},
                                   {"frac", 2},
                                   {"negfrac", 0},
                                   {"huge", std::numeric_limits<std::uint64_t>::max()},
                                   {"text", 0},
                                   {"nil", 0},
                                   {"missing", 0}};
  // The same members picked from the text, read where the parser left them.
  std::vector<json::MemberPath> paths;
  // The paths go in in table order, so view i belongs to case i, the absent member included.
  for (const auto& c : cases) paths.push_back({c.key});
  json::Picker picker(paths);
  const auto views = picker.pick(json::dump(v));
  ASSERT_TRUE(views.has_value());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].key);
    EXPECT_EQ(num(v, cases[i].key), cases[i].want);
    EXPECT_EQ(count_of((*views)[i]), cases[i].want);
  }
  EXPECT_EQ(num(Json::array(), "n"), 0u);
}

// The files of a large unit are read on several threads, and what those read counts on the
// thread that asked, as if it had read it: the bytes, and the records whose time did not read.
TEST(UsageSource, FilesReadAtOnceCountOnTheThreadThatAsked) {
  testing::TempDir dir;
  constexpr std::size_t kFiles = 6;
  const std::string line = R"({"n":1})"
                           "\n";
  std::vector<stdfs::path> files;
  for (std::size_t i = 0; i < kFiles; ++i) {
    files.push_back(dir.path() / ("f" + std::to_string(i)));
    // Growing each text to at least kReadAtOnceBytes / kFiles + 1 makes the six files together
    // larger than kReadAtOnceBytes, in spite of the integer division.
    std::string text;
    while (text.size() < kReadAtOnceBytes / kFiles + 1) text += line;
    testing::write_file(files.back(), text);
  }
  const std::uint64_t bytes = kFiles * stdfs::file_size(files[0]);
  // With one worker the callbacks must stay on the calling thread; with eight at least one must
  // leave it. The counters have to come out the same both ways.
  for (const std::size_t workers : {1, 8}) {
    SCOPED_TRACE(workers);
    set_read_workers(workers);
    (void)take_unreadable_times();
    const std::uint64_t before = bytes_read();
    std::vector<std::thread::id> threads(kFiles);
    std::vector<std::size_t> lines(kFiles);
    read_files_at_once(kFiles, bytes, [&](std::size_t i) {
      threads[i] = std::this_thread::get_id();
      const auto walked = each_json_line(files[i], {}, [&](std::string_view, json::Tail) -> LineTaken {
        ++lines[i];
        return true;
      });
      EXPECT_TRUE(walked.has_value());
      // File i adds i, so the sum is 15 in each round; a second round giving 30 would mean that
      // taking the count does not clear it.
      note_unreadable_time(i);
    });
    set_read_workers(0);
    // Each walk reads its file and then its first KiB again.
    EXPECT_EQ(bytes_read() - before, bytes + kFiles * 1024);
    EXPECT_EQ(take_unreadable_times(), 0u + 1 + 2 + 3 + 4 + 5);
    // The line is 8 bytes with its newline, so the line count times 8 must give back the file
    // size.
    for (std::size_t i = 0; i < kFiles; ++i) EXPECT_EQ(lines[i] * line.size(), bytes / kFiles);
    const bool here = std::ranges::all_of(threads, [](auto id) { return id == std::this_thread::get_id(); });
    EXPECT_EQ(here, workers == 1);
  }
}

// Eight logs read at once, each with a line past the cap (a small cap, for the test), or with one
// longer than a walk's buffer but within the cap: a line past the cap is refused without being
// gathered, and one within it is read whole, yet the walks' buffers on all threads together never
// hold more than one buffer per thread and one line cap.
TEST(UsageSource, LongLinesOnEightThreadsHoldOneLineCapAmongThem) {
  constexpr std::size_t kFiles = 8;
  constexpr std::size_t kCap = std::size_t{4} << 20;
  constexpr std::size_t kPerWalk = kLineBuffer + json::kReadPadding;
  struct Case {
    const char* name;
    std::size_t long_line;
    std::size_t most;  // the most the buffers may hold at once
  };
  // A 6 MiB line against the 4 MiB cap must not enlarge a buffer, so eight plain buffers are the
  // limit. A line of 4 MiB - 1 has to be gathered, and the limit then grows by one such gathering,
  // not eight: 4 MiB + 1 bytes and the read padding.
  const std::vector<Case> cases = {
      {"a line past the cap in each", kCap + (std::size_t{2} << 20), kFiles * kPerWalk},
      {"a line within the cap in each", kCap - 1, kFiles * kPerWalk + kCap + 1 + json::kReadPadding},
  };
  set_line_cap(kCap);
  set_read_workers(kFiles);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The short lines around the long one show where a walk stops: the first is delivered in both
    // cases, the last only when the long line is accepted.
    const std::string small = R"({"n":1})";
    std::vector<stdfs::path> files;
    for (std::size_t i = 0; i < kFiles; ++i) {
      files.push_back(dir.path() / ("f" + std::to_string(i)));
      testing::write_file(files.back(), small + "\n" + std::string(c.long_line, 'x') + "\n" + small + "\n");
    }
    std::vector<std::vector<std::size_t>> lines(kFiles);
    std::vector<Read<void>> walked(kFiles);
    // Without the reset, the peak of an earlier case or test would count against this one.
    reset_line_buffers_peak();
    read_files_at_once(kFiles, kFiles * c.long_line, [&](std::size_t i) {
      walked[i] = each_line(files[i], [&](std::string_view line) {
        lines[i].push_back(line.size());
        return true;
      });
    });
    EXPECT_LE(line_buffers_peak(), c.most);
    for (std::size_t i = 0; i < kFiles; ++i) {
      if (c.long_line > kCap) {
        ASSERT_FALSE(walked[i].has_value());
        EXPECT_EQ(walked[i].error(), path_key(files[i]) + ": a line is longer than 4 MiB");
        EXPECT_EQ(lines[i], std::vector<std::size_t>{small.size()});
      } else {
        EXPECT_TRUE(walked[i].has_value()) << (walked[i] ? "" : walked[i].error());
        EXPECT_EQ(lines[i], (std::vector<std::size_t>{small.size(), c.long_line, small.size()}));
      }
    }
  }
  set_read_workers(0);
  set_line_cap(0);
}

// Whole files past the line buffer, read on eight threads and each kept while it is worked on (as
// a reader keeps a text while it parses it), are held one at a time; a long line's walk on the
// same thread as a held text goes on in the text's turn.
TEST(UsageSource, LargeWholeFilesOnEightThreadsAreHeldOneAtATime) {
  constexpr std::size_t kFiles = 8;
  testing::TempDir dir;
  std::vector<stdfs::path> files;
  for (std::size_t i = 0; i < kFiles; ++i) {
    files.push_back(dir.path() / ("f" + std::to_string(i)));
    // Each file is a single line of twice kLineBuffer, so the walk further down also meets a line
    // too long for its plain buffer.
    testing::write_file(files.back(), std::string(2 * kLineBuffer, static_cast<char>('a' + i)) + "\n");
  }
  set_read_workers(kFiles);
  std::atomic<int> held{0};
  std::atomic<int> most{0};
  std::vector<std::size_t> sums(kFiles);
  read_files_at_once(kFiles, kFiles * 2 * kLineBuffer, [&](std::size_t i) {
    const auto whole = read(files[i]);
    ASSERT_TRUE(whole) << whole.error();
    const int now = held.fetch_add(1) + 1;
    // Raises most to now unless another thread has stored as much already. A failed exchange
    // reloads seen, so the condition is tested again with the fresh value.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::size_t sum = 0;
    for (int pass = 0; pass < 8; ++pass) sum += std::hash<std::string_view>{}(whole->text()) >> pass;
    // The text is still held here. A walk that waited for a new turn would be waiting for its own
    // thread and never finish.
    const auto walked = each_line(files[i], [](std::string_view) { return true; });
    EXPECT_TRUE(walked) << walked.error();
    sums[i] = sum;
    // Counted down before the text is released at the end of the callback, so the next holder
    // cannot start while this one is still counted.
    held.fetch_sub(1);
  });
  set_read_workers(0);
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(std::ranges::none_of(sums, [](std::size_t s) { return s == 0; }));
}

TEST(UsageSource, ReadListAndStampNameTheFileAtFault) {
  testing::TempDir dir;
  const auto file = dir.path() / "b.jsonl";
  ASSERT_TRUE(fs::write_atomic(file, "abc").has_value());
  std::filesystem::create_directories(dir.path() / "a");
  // The folder is listed as well as the file, and comes first although it was made later: path
  // order is expected.
  EXPECT_EQ(list(dir.path()), (std::vector<stdfs::path>{dir.path() / "a", file}));
  EXPECT_TRUE(list(dir.path() / "missing").empty());
  EXPECT_TRUE(list(file).empty());
  const auto s = stamp(file);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->size, 3u);
  EXPECT_GT(s->mtime, 0u);
  EXPECT_FALSE(stamp(dir.path() / "missing"));
  const auto missing = read(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), ::testing::StartsWith((dir.path() / "missing").string() + ": "));
  const auto whole = read(file);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->text(), "abc");
}

registry::ProjectRec project_at(const std::string& path) {
  registry::ProjectRec p;
  p.path = path;
  return p;
}

TEST(UsageScope, AttributesFoldersOnWholeComponents) {
  Store store;
  store.dirs = {{"/a", "x"}, {"/a/b", "y"}, {"/c/d", "dee"}, {"/e/f/", "eff"}};
  store.roots = {"/r"};
  const Scope scope(store, {project_at("/a"), project_at("/src/web")},
                    {stdfs::path("/w"), stdfs::path("/w/inner")});
  struct Case {
    const char* folder;
    std::optional<std::string> project;
  };
  // The deepest folder in dirs wins, so /a/b/c is y, while /a/bc is x because it shares only
  // letters with /a/b. Below a root the next component names the project: /w/app/src gives app. Of
  // nested roots the deeper one counts, so /w/inner/lib is lib, not inner. A root itself has no
  // project.
  const std::vector<Case> cases = {
      {"/a/b/c", "y"},      {"/a/bc", "x"},      {"/a", "x"},           {"/c/de", std::nullopt},
      {"/c/d/e", "dee"},    {"/e/f/g", "eff"},   {"/w/app/src", "app"}, {"/w/inner/lib", "lib"},
      {"/w", std::nullopt}, {"/r/tool", "tool"}, {"/r/", std::nullopt}, {"/wx/app", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(scope.project(c.folder), c.project);
  }
  EXPECT_EQ(scope.names, (std::set<std::string>{"a", "web"}));
  EXPECT_EQ(project_name("/src/web/"), "web");
  EXPECT_EQ(project_name("/"), "/");
}

TEST(UsageScope, AbsorbLearnsNewFoldersAndRootsOnly) {
  Store store;
  store.dirs["/old"] = "kept";
  registry::ProjectRec p = project_at("/src/app");
  p.worktree_dir = "/wt/app";
  registry::WorktreeRec wt;
  wt.path = "/wt/app/feature";
  p.worktrees.push_back(wt);
  // This path would give the name old, but the name already stored has to win, or earlier
  // attribution would change.
  registry::ProjectRec renamed = project_at("/old");
  EXPECT_TRUE(absorb_registry(store, {p, renamed}));
  // The project path, its worktree folder and the worktree all map to the name taken from the
  // project path, so work in a worktree counts for app.
  EXPECT_EQ(store.dirs,
            (std::map<std::string, std::string>{
                {"/old", "kept"}, {"/src/app", "app"}, {"/wt/app", "app"}, {"/wt/app/feature", "app"}}));
  EXPECT_FALSE(absorb_registry(store, {p}));
  EXPECT_TRUE(absorb_roots(store, {stdfs::path("/w"), stdfs::path("/p")}));
  EXPECT_FALSE(absorb_roots(store, {stdfs::path("/p")}));
  EXPECT_EQ(store.roots, (std::set<std::string>{"/p", "/w"}));
}

}  // namespace
}  // namespace talvo::usage
