/*
 * Builds small claude homes in a temporary folder and checks what the usage reader makes of them.
 * ClaudeHome writes the logs, claude::units or claude::listed groups their paths into one unit per
 * session name, and claude::parse turns a unit into sessions with rows of token totals. The reader
 * remembers folders and logs between calls in the same process, so several tests call it again on
 * the same paths after a change, and a copy under a fresh path serves where nothing may be
 * remembered. Expected values are either written out by hand or come from such a copy.
 */
#include "usage/claude.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/base/without_root.h"
#include "usage/backend_homes.h"
#include "usage/claude_home.h"

namespace talvo::usage {
namespace {

using testing::ClaudeHome;
using testing::ClaudeTokens;

// Shared by the records whose model and time do not matter. Messages of one session with the same
// model and day fall into one row, which is why most expected sums below have a single row.
constexpr const char* kModel = "claude-opus-4-5";
constexpr const char* kWhen = "2026-01-05T12:00:00Z";

// Keeps the unit's order, so a comparison checks the order too. The parent folder is part of each
// name because "s1.jsonl" occurs in two projects; for a subagent log it is just "subagents",
// without the session.
std::vector<std::string> names_of(const std::vector<stdfs::path>& unit) {
  std::vector<std::string> out;
  for (const auto& p : unit) out.push_back(p.parent_path().filename().string() + "/" + p.filename().string());
  return out;
}

// A unit is one session name over all project folders. Within it the subagent logs come first,
// sorted by name, then the main logs.
TEST(ClaudeUsage, UnitsGroupEachSessionsLogsAcrossProjects) {
  testing::TempDir dir;
  ClaudeHome h(dir.path());
  EXPECT_TRUE(claude::units(h.home()).empty());  // no .claude/projects

  // The record names session "s", which matches none of the log names, so the grouping below can
  // only come from the paths.
  const auto rec = ClaudeHome::assistant("s", "m", kModel, kWhen, "/p", {});
  ClaudeHome::append(h.main_log("-p-app", "s1"), {rec});
  ClaudeHome::append(h.subagent_log("-p-app", "s1", "agent-b"), {rec});
  ClaudeHome::append(h.subagent_log("-p-app", "s1", "agent-a"), {rec});
  ClaudeHome::append(h.main_log("-p-web", "s1"), {rec});                 // the same session name elsewhere
  ClaudeHome::append(h.subagent_log("-p-app", "s2", "agent-a"), {rec});  // subagents only
  std::filesystem::create_directories(h.project("-p-app") / "s3" / "subagents");  // nothing in it
  // Neither this file nor readme.md ends in .jsonl, so s3 makes no unit and the count stays at
  // two.
  ClaudeHome::append(h.project("-p-app") / "s3" / "subagents" / "notes.txt", {rec});
  ClaudeHome::append(h.project("-p-app") / "readme.md", {rec});

  const auto units = claude::units(h.home());
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(names_of(units[0]),
            (std::vector<std::string>{"subagents/agent-a.jsonl", "subagents/agent-b.jsonl", "-p-app/s1.jsonl",
                                      "-p-web/s1.jsonl"}));
  EXPECT_EQ(names_of(units[1]), (std::vector<std::string>{"subagents/agent-a.jsonl"}));
}

// A folder or log whose time lies past what a count of nanoseconds holds (a clock set far ahead)
// is listed and read like any other.
TEST(ClaudeUsage, TimesFarAheadAreListedAndRead) {
  testing::TempDir dir;
  ClaudeHome h(dir.path());
  const auto sub = h.subagent_log("-p-app", "s1", "agent-a");
  ClaudeHome::append(sub, {ClaudeHome::assistant("s1", "m1", kModel, kWhen, "/p", {.input = 3})});
  ClaudeHome::append(h.main_log("-p-app", "s1"),
                     {ClaudeHome::assistant("s1", "m2", kModel, kWhen, "/p", {})});
  // 20'000'000'000 seconds are 2e19 nanoseconds, more than a 64-bit count holds, signed (about
  // 9.2e18) or unsigned (about 1.8e19).
  const struct timespec far[2] = {{20'000'000'000, 0}, {20'000'000'000, 0}};
  // Done after both logs are written, since writing a log or adding one to the folder would set
  // the time back to now.
  for (const auto& path : {sub, sub.parent_path()}) ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), far, 0), 0);
  // The second round lists and parses the same paths once the reader has already seen them, so the
  // far times must also work with whatever it remembers.
  for (int round = 0; round < 2; ++round) {
    const auto units = claude::listed(h.home());
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].files.size(), 2u);
    const auto got = claude::parse(claude::units(h.home()).at(0));
    ASSERT_TRUE(got.has_value()) << got.error();
    // 3 from the subagent log's m1 plus the default 0 of the main log's m2.
    EXPECT_EQ(got->at(0).days.at(0).totals.input, 3u);
  }
}

// A project folder that cannot be opened is said once while it stays so, and again once it could
// be read in between.
TEST(ClaudeUsage, AnUnreadableProjectFolderIsSaidOnce) {
  testing::TempDir dir;
  ClaudeHome h(dir.path());
  ClaudeHome::append(h.main_log("-p-app", "s1"),
                     {ClaudeHome::assistant("s1", "m1", kModel, kWhen, "/p", {})});
  // Root may open a folder whatever its mode, so the chmod to 0 below denies nothing unless the
  // process has given root up.
  const testing::WithoutRoot nobody(dir.path());
  ASSERT_TRUE(nobody.dropped());
  const std::string said = "usage: claude: " + h.project("-p-app").string() +
                           ": Permission denied; its logs are not counted while it cannot be read\n";
  // Lists twice under one capture and returns all that was written. Comparing that text with a
  // single `said` is what shows that the second listing stayed silent.
  const auto list_twice = [&] {
    testing::StderrCapture err;
    EXPECT_TRUE(claude::listed(h.home()).empty());
    EXPECT_TRUE(claude::listed(h.home()).empty());
    EXPECT_TRUE(err.wait_for(said));
    return err.text();
  };
  ASSERT_EQ(::chmod(h.project("-p-app").c_str(), 0), 0);
  EXPECT_EQ(list_twice(), said);
  ASSERT_EQ(::chmod(h.project("-p-app").c_str(), 0700), 0);
  // This successful listing between the two failures is what makes the message due again; the next
  // list_twice expects it once more.
  EXPECT_EQ(claude::listed(h.home()).size(), 1u);
  ASSERT_EQ(::chmod(h.project("-p-app").c_str(), 0), 0);
  EXPECT_EQ(list_twice(), said);
  // Without root, a folder of mode 0 cannot be emptied, so the mode is put back before the
  // temporary folder goes.
  ASSERT_EQ(::chmod(h.project("-p-app").c_str(), 0700), 0);
}

// The listing stamps every log as a plain stat does, and a subagents folder it remembers (one
// unchanged for the two seconds it waits for) is read again as soon as a log is added or the folder
// is swapped for a link.
TEST(ClaudeUsage, ListingsStampEveryLogAndSeeChangesInFoldersTheyRemember) {
  testing::TempDir dir;
  ClaudeHome h(dir.path());
  const auto rec = ClaudeHome::assistant("s", "m", kModel, kWhen, "/p", {});
  ClaudeHome::append(h.main_log("-p-app", "s1"), {rec});
  ClaudeHome::append(h.subagent_log("-p-app", "s1", "agent-a"), {rec});
  const auto subagents = h.project("-p-app") / "s1" / "subagents";

  // Each call is also a step of the test: it leaves the reader with the folder as it stood then,
  // which the next call has to get past. The names are compared in order, subagent logs before the
  // main log.
  const auto check = [&](const std::vector<std::string>& want) {
    const auto listed = claude::listed(h.home());
    ASSERT_EQ(listed.size(), 1u);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < listed[0].files.size(); ++i) {
      const stdfs::path file = listed[0].files[i];
      names.push_back(file.filename().string());
      EXPECT_EQ(listed[0].stamps.at(i), stamp(file)) << file;
    }
    EXPECT_EQ(names, want);
  };
  check({"agent-a.jsonl", "s1.jsonl"});
  // The folder as if written long ago: its modification time an hour back, so that the log added
  // below changes it whatever the clock's tick, and its change time, which no call sets back, held
  // against a clock a minute ahead.
  const struct timespec long_ago[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, subagents.c_str(), long_ago, 0), 0);
  // The utimensat call above has itself just set the folder's change time to now. Moving the
  // reader's clock ahead carries that past the two seconds without the test having to sleep.
  detail::advance_folder_clock(std::chrono::seconds(60));
  // The clock offset is not tied to this test's objects, so it would last into later tests. A
  // destructor puts it back even when an ASSERT leaves the test early.
  struct Behind {
    ~Behind() { detail::advance_folder_clock(std::chrono::seconds(0)); }
  } behind;
  // The first listing came right after the folder was made, too soon to remember it; from this one
  // on it counts as unchanged for long enough.
  check({"agent-a.jsonl", "s1.jsonl"});

  // Appending to a log that exists leaves the folder's modification time alone. The folder may
  // still be taken from memory here, but the log's stamp must be fresh.
  ClaudeHome::append(subagents / "agent-a.jsonl", {rec, rec});
  check({"agent-a.jsonl", "s1.jsonl"});
  ClaudeHome::append(subagents / "agent-b.jsonl", {rec});
  check({"agent-a.jsonl", "agent-b.jsonl", "s1.jsonl"});

  const auto elsewhere = dir.path() / "elsewhere";
  stdfs::rename(subagents, elsewhere);
  // The link leads to the very folder that holds both agent logs, yet only the main log is
  // expected: a subagents folder that is a link is not listed.
  stdfs::create_directory_symlink(elsewhere, subagents);
  check({"s1.jsonl"});
}

// One parsed session summed over its rows. `rows` counts those rows, so it shows whether messages
// of the same day and model were merged rather than listed apart.
struct SessionSum {
  std::string session_id;
  std::string cwd;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t cache_write_1h = 0;
  std::size_t rows = 0;
  friend bool operator==(const SessionSum&, const SessionSum&) = default;
};

// Keeps the order in which the reader returned the sessions, so the expected lists depend on it.
std::vector<SessionSum> sums(const std::vector<SessionUsage>& sessions) {
  std::vector<SessionSum> out;
  for (const auto& s : sessions) {
    EXPECT_EQ(s.backend, "claude");
    SessionSum sum{s.session_id, s.cwd};
    for (const auto& d : s.days) {
      sum.input += d.totals.input;
      sum.output += d.totals.output;
      sum.cache_write += d.totals.cache_write;
      sum.cache_write_1h += d.totals.cache_write_1h;
      ++sum.rows;
    }
    out.push_back(sum);
  }
  return out;
}

TEST(ClaudeUsage, ParseCountsEachMessageOnceAndSkipsWhatIsNotUsage) {
  testing::TempDir dir;
  ClaudeHome h(dir.path());
  struct Case {
    const char* name;
    std::vector<Json> main;
    std::vector<Json> subagent;
    std::vector<SessionSum> want;
  };
  auto a = [](const char* session, const char* id, const char* model, ClaudeTokens t,
              const char* when = kWhen) {
    return ClaudeHome::assistant(session, id, model, when, "/p/app", t);
  };
  // This record and the next two are valid but for one thing each. Their 50 input tokens would
  // show in the sum if one of them were counted.
  Json user = a("s", "u1", kModel, {.input = 50});
  user["type"] = "user";
  Json no_stamp = a("s", "t1", kModel, {.input = 50});
  no_stamp.erase("timestamp");
  Json no_id = a("s", "i1", kModel, {.input = 50});
  no_id["message"].erase("id");
  // Some values traced: a repeated m1 with 10 and then 20 input tokens books 20, not 30; 25
  // one-hour writes out of 10 writes book 10; subagent tokens give session "s" 1 + 2 = 3, while
  // "t" gets its own 4 even with an empty model name. The time "yesterday" cannot be read as one,
  // so m3 is skipped like a record without a timestamp.
  const std::vector<Case> cases = {
      {"repeated message ids count once, the last copy",
       {a("s", "m1", kModel, {.input = 10, .output = 1}), a("s", "m1", kModel, {.input = 20, .output = 2})},
       {},
       {{"s", "/p/app", 20, 2, 0, 0, 1}}},
      {"synthetic, user, unstamped and id-less records are skipped",
       {a("s", "m1", "<synthetic>", {.input = 99}), user, no_stamp, no_id, a("s", "m2", kModel, {.input = 1}),
        a("s", "m3", kModel, {.input = 1}, "yesterday")},
       {},
       {{"s", "/p/app", 1, 0, 0, 0, 1}}},
      {"an empty session id is skipped",
       {a("", "m1", kModel, {.input = 5}), a("s", "m2", kModel, {.input = 1})},
       {},
       {{"s", "/p/app", 1, 0, 0, 0, 1}}},
      {"one-hour writes are capped at the writes",
       {a("s", "m1", kModel, {.input = 1, .cache_write = 10, .cache_1h = 25})},
       {},
       {{"s", "/p/app", 1, 0, 10, 10, 1}}},
      {"subagent logs add to the parent session; other ids make other sessions",
       {a("s", "m1", kModel, {.input = 1})},
       {a("s", "m2", kModel, {.input = 2}), a("t", "m3", "", {.input = 4})},
       {{"s", "/p/app", 3, 0, 0, 0, 1}, {"t", "/p/app", 4, 0, 0, 0, 1}}},
      {"a session with nothing counted is left out", {a("s", "m1", kModel, {.input = 0})}, {}, {}},
      {"a session keeps the folder of its first message",
       {ClaudeHome::assistant("s", "m1", kModel, kWhen, "/p/first", {.input = 1}),
        a("s", "m2", kModel, {.input = 2})},
       {},
       {{"s", "/p/first", 3, 0, 0, 0, 1}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own log names, so no case reads the logs of another. The name differs
    // from the "s" in the records, which shows that the booked session id comes from the records
    // and not from the file name.
    const std::string session = "case" + std::to_string(n++);
    std::vector<stdfs::path> unit;
    // The subagent log goes in before the main log, the order claude::units gives.
    if (!c.subagent.empty()) {
      unit.push_back(h.subagent_log("-p", session, "agent"));
      ClaudeHome::append(unit.back(), c.subagent);
    }
    unit.push_back(h.main_log("-p", session));
    ClaudeHome::append(unit.back(), c.main);
    const auto got = claude::parse(unit);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(sums(*got), c.want);
  }
}

// Records as other programs may write them read as the JSON library reads them: escapes, a member
// named twice, numbers of any kind and size, text that is not ASCII, a last line without its line
// feed or cut short.
TEST(ClaudeUsage, OddLinesReadAsTheLibraryReadsThem) {
  // Builds the line as raw text, because a Json object could not hold a member twice and dumping
  // one would not keep the escapes and number forms as written.
  const auto record = [](const std::string& id, const std::string& usage) {
    return R"({"type":"assistant","sessionId":"s","cwd":"/w","timestamp":"2026-01-05T12:00:00Z","message":{"id":")" +
           id + R"(","model":"c","usage":)" + usage + "}}\n";
  };
  // Each `want` lists input, output, cache read, cache write and models. In the second case m1
  // books 7, the later of its two values, and m2 books nothing because its last "type" is "user".
  // In the third, -5 gives 0, 2.9 gives 2, 1e3 gives 1000 and the 30-digit number gives kMaxCount.
  std::vector<testing::OddLines> cases = {
      {"a message id written with escapes is the same id: the last copy counts",
       record("m1", R"({"input_tokens":10})") + record(R"(m\u0031)", R"({"input_tokens":99})"),
       {99, 0, 0, 0, {"c"}}},
      {"a member named twice counts its last value, at every depth",
       record("m1", R"({"input_tokens":1,"input_tokens":7})") +
           R"({"type":"assistant","sessionId":"s","timestamp":"2026-01-05T12:00:00Z","message":{"id":"m2","usage":{"input_tokens":5}},"type":"user"})"
           "\n",
       {7, 0, 0, 0, {"c"}}},
      {"a negative count is 0, a fraction is cut, a count past 64 bits is the largest",
       record(
           "m1",
           R"({"input_tokens":-5,"output_tokens":2.9,"cache_read_input_tokens":1e3,"cache_creation_input_tokens":123456789012345678901234567890})"),
       {0, 2, 1000, testing::kMaxCount, {"c"}}},
      {"text that is not ASCII",
       R"({"type":"assistant","sessionId":"séance","timestamp":"2026-01-05T12:00:00Z","message":{"id":"日本","model":"模型-\u00e9","usage":{"input_tokens":4}}})"
       "\n",
       {4, 0, 0, 0, {"模型-é"}}},
  };
  // These cases hold one reply of 1 token and a last one of 2. Without its line feed the last
  // still counts, giving 3; cut after 30 characters it ends inside the "sessionId" name, leaving
  // 1.
  for (auto& c : testing::last_lines(record, "c", "input_tokens")) cases.push_back(std::move(c));
  testing::TempDir dir;
  // All cases share this path, so each one also replaces a log that the reader has already read,
  // and nothing of the former case may remain in the result.
  const auto log = ClaudeHome(dir.path()).main_log("-p", "s");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading m0 puts the odd lines after an ordinary one and books no tokens. In the
    // non-ASCII case its session "s" has nothing counted and is left out, so only the other model
    // appears.
    testing::write_file(log, record("m0", R"({"input_tokens":0})") + c.lines);
    const auto got = claude::parse({log});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(testing::booked(*got), c.want);
  }
}

// One bad log fails the whole unit, wherever it stands in it and however good the others are, so
// no partial sum is returned.
TEST(ClaudeUsage, ParseFailsTheUnitNamingTheFile) {
  testing::TempDir dir;
  ClaudeHome h(dir.path());
  const auto good = h.main_log("-p", "good");
  ClaudeHome::append(good, {ClaudeHome::assistant("s", "m1", kModel, kWhen, "/p", {.input = 1})});
  const auto no_input = h.main_log("-p", "no-input");
  ClaudeHome::append(no_input,
                     {ClaudeHome::assistant("s", "m1", kModel, kWhen, "/p", {.input = std::nullopt})});
  const auto garbage = h.main_log("-p", "garbage");
  // No line here is JSON, which is an error. A torn last line after lines that do parse is merely
  // skipped, as the odd-line cases show.
  ClaudeHome::append(garbage, {}, "not json\n{torn");
  const auto missing = h.main_log("-p", "missing");
  struct Case {
    std::vector<stdfs::path> unit;
    // Only a prefix, so that the text after a missing log's path is left open.
    std::string message;  // a prefix of the error
  };
  const std::vector<Case> cases = {
      {{good, no_input}, no_input.string() + ": usage has no input_tokens (format changed?)"},
      {{garbage, good}, garbage.string() + ": no line parses as JSON"},
      {{good, missing}, missing.string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto got = claude::parse(c.unit);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), ::testing::StartsWith(c.message));
  }
}

}  // namespace
}  // namespace talvo::usage

namespace talvo::usage {
namespace {

// A log read again after it grew gives the record a read of the whole log gives: in the home
// where the logs grew the reader goes on from where it stopped; a copy of the home, at other
// paths, is read whole.
TEST(ClaudeUsage, AGrownLogReadsAsTheWholeLogDoes) {
  testing::TempDir dir;
  ClaudeHome live(dir.path() / "live");
  const auto rec = [](const std::string& session, const std::string& id, const std::string& when,
                      const std::string& cwd, std::uint64_t input, std::uint64_t output) {
    return ClaudeHome::assistant(
        session, id, id == "m6" ? "claude-sonnet-4-5" : kModel, when, cwd,
        {.input = input, .output = output, .cache_read = 7 * input, .cache_write = 3});
  };
  const auto main_log = live.main_log("-p-app", "s1");
  const auto sub_log = live.subagent_log("-p-app", "s1", "agent-a");
  const auto read_live = [&] {
    const auto units = claude::units(live.home());
    EXPECT_EQ(units.size(), 1u);
    auto got = claude::parse(units.at(0));
    EXPECT_TRUE(got.has_value()) << got.error();
    return got.value_or(std::vector<SessionUsage>{});
  };
  // Takes a new folder name for each round. Reusing one would let the reader go on from what it
  // remembers of that path, and the comparison would no longer be against a whole read.
  const auto read_whole = [&](int round) {
    const auto copy = dir.path() / ("copy-" + std::to_string(round));
    std::filesystem::copy(live.home(), copy, std::filesystem::copy_options::recursive);
    const auto units = claude::units(copy);
    EXPECT_EQ(units.size(), 1u);
    auto got = claude::parse(units.at(0));
    EXPECT_TRUE(got.has_value()) << got.error();
    return got.value_or(std::vector<SessionUsage>{});
  };

  // m2 stands in both logs with different counts, and m3 in the subagent log is earlier than all
  // others and has another cwd. Going on from a remembered position must therefore settle repeated
  // ids and the session's folder as a whole read does.
  ClaudeHome::append(main_log, {rec("s1", "m1", "2026-01-05T12:00:00Z", "/p/app", 1001, 11),
                                rec("s1", "m2", "2026-01-05T12:01:00Z", "/p/app", 203, 13)});
  ClaudeHome::append(sub_log, {rec("s1", "m2", "2026-01-05T12:01:00Z", "/p/app", 207, 17),
                               rec("s1", "m3", "2026-01-05T11:00:00Z", "/p/app/sub", 3003, 31)});
  // Besides comparing, this first read gives the reader its remembered state of both logs, which
  // the steps below then put to the test.
  ASSERT_EQ(read_live(), read_whole(0));

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps run in this order on the same two logs, each starting from what the one before left,
  // so moving or dropping one changes the later ones.
  const std::vector<Step> steps = {
      {"both logs grow; an id of the subagent log comes again in the main log",
       [&] {
         ClaudeHome::append(main_log, {rec("s1", "m3", "2026-01-05T11:00:00Z", "/p/app", 3, 3),
                                       rec("s1", "m4", "2026-01-06T09:00:00Z", "/p/other", 404, 41)});
         ClaudeHome::append(sub_log, {rec("s2", "m5", "2026-01-06T10:00:00Z", "/p/two", 505, 51)});
       }},
      {"a line written half",
       [&] { ClaudeHome::append(main_log, {}, R"({"type":"assistant","sessionId":"s1",)"); }},
      {"the half line ends and more follows",
       [&] {
         ClaudeHome::append(main_log, {rec("s1", "m6", "2026-01-06T11:00:00Z", "/p/app", 606, 61)},
                            R"("cwd":"/p/app"})"
                            "\n");
       }},
      {"the main log rewritten with other early bytes and grown",
       [&] {
         std::string text = read(main_log).value().text();
         const auto at = text.find("1001");
         ASSERT_NE(at, std::string::npos);
         // The first "1001" is the input count of m1. The replacement has the same length, so
         // every later byte keeps its place and, with m7 added, the log's size looks like plain
         // growth; only the early bytes tell that it was rewritten.
         text.replace(at, 4, "9009");
         text += json::dump(rec("s1", "m7", "2026-01-07T11:00:00Z", "/p/app", 707, 71)) + "\n";
         testing::write_file(main_log, text);
       }},
      {"the main log grows by twenty records",
       [&] {
         std::vector<Json> more;
         for (int i = 0; i < 20; ++i) {
           // The 1003 of f10 is the one place the next step writes over. The records around it
           // keep it more than 1 KiB from both ends, as write_over demands.
           more.push_back(rec("s1", "f" + std::to_string(i), "2026-01-07T12:00:00Z", "/p/app",
                              i == 10 ? 1003 : 100 + i, 1));
         }
         ClaudeHome::append(main_log, more);
       }},
      {"the main log written over at the same length, its first and last KiB kept",
       [&] { testing::write_over(main_log, "\"input_tokens\":1003", "\"input_tokens\":9003"); }},
      {"the subagent log replaced by a longer one", [&] {
         // The new log is longer than the old one but is no continuation of it. Session s2 had its
         // only message, m5, in the old log, so it must vanish from the result, and m8 brings an
         // earlier message with another folder.
         std::filesystem::remove(sub_log);
         ClaudeHome::append(sub_log, {rec("s1", "m8", "2026-01-05T10:00:00Z", "/p/app/first", 808, 81),
                                      rec("s1", "m2", "2026-01-05T12:01:00Z", "/p/app", 209, 19),
                                      rec("s1", "m3", "2026-01-05T11:00:00Z", "/p/app/sub", 3003, 31)});
       }}};
  int round = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(read_live(), read_whole(++round));
  }
}

// A log that only grew is read from where the last read stopped, not from its start.
TEST(ClaudeUsage, AGrownLogReadsOnlyWhatWasAppended) {
  testing::TempDir dir;
  ClaudeHome h(dir.path());
  const auto log = h.main_log("-p-app", "s1");
  std::vector<Json> records;
  // Two thousand records make the log many times larger than the bound checked at the end, so
  // reading it whole could not pass.
  for (int i = 0; i < 2'000; ++i) {
    records.push_back(
        ClaudeHome::assistant("s1", "m" + std::to_string(i), kModel, kWhen, "/p/app", {.input = 1}));
  }
  ClaudeHome::append(log, records);
  const auto unit = claude::units(h.home()).at(0);
  ASSERT_TRUE(claude::parse(unit).has_value());
  // Built as text first, so that its exact size is known for the bound below.
  const std::string more =
      json::dump(ClaudeHome::assistant("s1", "new", kModel, kWhen, "/p/app", {.input = 5})) + "\n";
  ClaudeHome::append(log, {}, more);
  // bytes_read() is a running count, so it is taken after the first parse and right before the
  // second; the difference is what the second one read.
  const std::uint64_t before = bytes_read();
  const auto grown = claude::parse(unit);
  ASSERT_TRUE(grown.has_value());
  // 2,000 records of 1 token each plus the new one's 5: the earlier sum is kept although its lines
  // are not read again.
  EXPECT_EQ(grown->at(0).days.at(0).totals.input, 2'005u);
  // The appended line and the few bytes before it that show the earlier ones are unchanged.
  EXPECT_LE(bytes_read() - before, more.size() + 4096);
}

}  // namespace
}  // namespace talvo::usage
