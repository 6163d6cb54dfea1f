/*
 * Tests the readers that turn the logs of codex, kimi, pi, gemini and grok into usage per session.
 * A case writes logs into a temporary home, in most cases lets the backend's units group the files
 * that must be read together, and hands a unit to parse, which gives the sessions or an error
 * naming the file. For codex and pi, parse also reads on from where an earlier read of the same
 * path ended, so the order of writes and reads within a test matters. The byte counter and the
 * number of read threads belong to the whole process, so tests take differences of the one and
 * reset the other.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "usage/backend_homes.h"
#include "usage/codex.h"
#include "usage/gemini.h"
#include "usage/grok.h"
#include "usage/kimi.h"
#include "usage/ledger.h"
#include "usage/pi.h"
#include "usage/source.h"

namespace talvo::usage {
namespace {

using testing::kMaxCount;
using testing::last_lines;
using testing::OddLines;
using ::testing::StartsWith;
using testing::UsageSum;

// The same instant as 1'767'614'400 seconds, which the kimi records use.
constexpr const char* kNoon = "2026-01-05T12:00:00Z";
// An hour after kNoon, so where both occur the prompt at kNoon is the earlier one and sets the
// session's base.
constexpr const char* kLater = "2026-01-05T13:00:00Z";

// Adds to the end of the file and leaves the earlier bytes alone, as a running program does with
// its log. The raw text goes last and gets no line feed of its own, so a file can be left ending
// in the middle of a line.
void append_lines(const stdfs::path& path, const std::vector<Json>& lines, const std::string& raw = {}) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  for (const auto& l : lines) out << json::dump(l) << "\n";
  out << raw;
}

// One change to a home's logs, and the name that shows in a failure.
struct Growth {
  const char* name;
  std::function<void()> change;
};

// After each change, a read of the live home (which reads on from where its earlier reads ended)
// gives what a first read of a copy taken then gives.
void expect_reads_as_whole(
    const stdfs::path& dir, const stdfs::path& live,
    const std::function<std::vector<std::vector<stdfs::path>>(const stdfs::path&)>& units,
    const std::function<Read<std::vector<SessionUsage>>(const std::vector<stdfs::path>&)>& parse,
    const std::vector<Growth>& steps) {
  // Joins the sessions of the home's units in their order. A unit that fails is reported and left
  // out, and the rest are still read.
  const auto read_all = [&](const stdfs::path& home) {
    std::vector<SessionUsage> out;
    for (const auto& unit : units(home)) {
      auto got = parse(unit);
      EXPECT_TRUE(got.has_value()) << got.error();
      if (got) out.insert(out.end(), got->begin(), got->end());
    }
    return out;
  };
  int round = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The number makes the path new in each round, so no earlier read of it can be carried on. The
    // copy stands beside the live home, not within it, and so never becomes part of what is read
    // there.
    const auto copy = dir / ("copy-" + std::to_string(++round));
    stdfs::copy(live, copy, stdfs::copy_options::recursive);
    const auto whole = read_all(copy);
    // Two empty results would be equal too and would prove nothing.
    EXPECT_FALSE(whole.empty());
    EXPECT_EQ(read_all(live), whole);
  }
}

// One entry per row, in the order of the rows, so a model used on two days appears twice.
std::vector<std::string> models_of(const SessionUsage& s) {
  std::vector<std::string> out;
  for (const auto& d : s.days) out.push_back(d.model);
  return out;
}

// ---------------------------------------------------------------------------------------------
// codex

TEST(CodexUsage, BooksTheGrowthOfTheCountersAndTheLastTurnAfterADrop) {
  testing::TempDir dir;
  using testing::codex_count;
  using testing::codex_usage;
  const auto file =
      testing::codex_rollout(dir.path(), "rollout-a-0199a000-0000-7000-8000-00000000c0de.jsonl");
  // The arguments of codex_usage are the input with its cached part, that cached part, the output
  // and the total. Input adds up to 87: 40 from the first count, 50 - 20 from the growth, 7 from
  // the drop and 40 - 30 at the end. Output is 5 + 5 + 1 + 1. The count without a readable time
  // books nothing, but the last count is still measured from it.
  testing::write_lines(
      file,
      {
          codex_count(kNoon, codex_usage(100, 0, 10, 110), codex_usage(40, 0, 5, 45)),  // first: its last
          testing::codex_line("turn_context", kNoon, Json{{"model", "gpt-5"}, {"cwd", "/w/first"}}),
          testing::codex_line("session_meta", kNoon, Json{{"session_id", "meta-1"}, {"cwd", "/w/meta"}}),
          testing::codex_line("session_meta", kNoon, Json{{"id", "meta-2"}}),
          codex_count(kLater, codex_usage(150, 20, 15, 165), codex_usage(0, 0, 0, 0)),   // growth 50/20/5
          codex_count(kLater, codex_usage(150, 20, 15, 165), codex_usage(9, 0, 9, 18)),  // no growth
          codex_count(kLater, codex_usage(10, 0, 1, 11), codex_usage(7, 0, 1, 8)),       // a drop: its last
          codex_count("not a time", codex_usage(30, 0, 2, 32), codex_usage(99, 0, 99, 198)),  // reference
          codex_count(kLater, codex_usage(40, 0, 3, 43), codex_usage(0, 0, 0, 0)),            // growth 10/1
          testing::codex_line("event_msg", kLater, Json{{"type", "token_count"}, {"info", nullptr}}),
      });
  const auto got = codex::parse({file});
  ASSERT_TRUE(got.has_value()) << got.error();
  // The id comes from the first session_meta and the folder from the first line that names one,
  // here the turn_context before it. The base is 40, the input of the first count.
  EXPECT_EQ(testing::usage_sums(*got, "codex"),
            (std::vector<UsageSum>{{"meta-1", "/w/first", 87, 12, 20, 0, 40}}));
  // The first count came before a turn_context had named a model, hence the second row.
  EXPECT_EQ(models_of(got->at(0)), (std::vector<std::string>{"gpt-5", "unknown"}));
}

TEST(CodexUsage, AGrownRolloutReadsAsTheWholeRolloutDoes) {
  testing::TempDir dir;
  using testing::codex_count;
  using testing::codex_usage;
  const auto live = dir.path() / "live";
  const auto file = testing::codex_rollout(live, "rollout-a-0199a000-0000-7000-8000-00000000c0de.jsonl");
  const auto meta = testing::codex_line("session_meta", kNoon, Json{{"id", "s1"}, {"cwd", "/w"}});
  const auto model = [](const char* name) {
    return testing::codex_line("turn_context", kNoon, Json{{"model", name}});
  };
  expect_reads_as_whole(
      dir.path(), live, codex::units, codex::parse,
      {{"the first lines",
        [&] {
          // Gives the reader something to keep: the counters, the model, the id and the folder, on
          // which the later steps build.
          append_lines(file,
                       {meta, model("gpt-5"),
                        codex_count(kNoon, codex_usage(100, 0, 10, 110), codex_usage(100, 0, 10, 110))});
        }},
       {"the counters grow and the model changes",
        [&] {
          // The last usage is left empty, so these counts can be booked from the growth alone: 50
          // more input under the first model, then 20 more under the second. A reader that resumes
          // without the earlier counters or model would give other rows.
          append_lines(file, {codex_count(kNoon, codex_usage(150, 20, 15, 165), {}), model("gpt-5-mini"),
                              codex_count(kLater, codex_usage(170, 20, 18, 188), {})});
        }},
       {"a line written half", [&] { append_lines(file, {}, R"({"type":"event_msg","timestamp":")"); }},
       {"the half line ends and the counters fall",
        [&] {
          append_lines(
              file, {codex_count(kLater, codex_usage(200, 0, 20, 220), {})},
              std::string(kLater) +
                  R"(","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":5,"output_tokens":1,"total_tokens":6},"last_token_usage":{"input_tokens":5,"output_tokens":1,"total_tokens":6}}}})"
                  "\n");
        }},
       {"the rollout grows by twenty counts",
        [&] {
          std::vector<Json> counts;
          for (std::uint64_t i = 0; i < 20; ++i) {
            // One input stands out from the steps of ten, 1003 where 400 would be due. It gives
            // the next change a text that it can find, and makes the counters jump up and then
            // fall again within the appended part.
            const std::uint64_t input = i == 10 ? 1003 : 300 + 10 * i;
            counts.push_back(codex_count(kLater, codex_usage(input, 0, 30, input + 30), {}));
          }
          append_lines(file, counts);
        }},
       {"a count written over at the same length, the first and last KiB kept",
        [&] { testing::write_over(file, "\"input_tokens\":1003", "\"input_tokens\":9003"); }},
       {"the rollout rewritten with other early bytes and grown", [&] {
          // Replaces the file under the same path, with the id s2 in place of s1. Nothing kept
          // from the old content may carry over: the result has to be that of these four lines.
          testing::write_lines(
              file,
              {testing::codex_line("session_meta", kNoon, Json{{"id", "s2"}, {"cwd", "/w"}}), model("gpt-5"),
               codex_count(kNoon, codex_usage(100, 0, 10, 110), codex_usage(100, 0, 10, 110)),
               codex_count(kLater, codex_usage(130, 0, 12, 142), {})});
        }}});
}

TEST(CodexUsage, AGrownRolloutReadsOnlyWhatWasAppended) {
  testing::TempDir dir;
  const auto file = testing::codex_rollout(dir.path(), "rollout-big.jsonl");
  std::vector<Json> lines{testing::codex_line("session_meta", kNoon, Json{{"id", "s1"}, {"cwd", "/w"}})};
  // The total grows by one with each count, so these lines add up to 2,000 input tokens.
  for (std::uint64_t i = 1; i <= 2'000; ++i) {
    lines.push_back(
        testing::codex_count(kNoon, testing::codex_usage(i, 0, 0, i), testing::codex_usage(1, 0, 0, 1)));
  }
  append_lines(file, lines);
  // This first read is what the later one carries on from; without it the whole file would be due.
  ASSERT_TRUE(codex::parse({file}).has_value());
  const Json more = testing::codex_count(kLater, testing::codex_usage(2'005, 0, 0, 2'005), {});
  // The total goes from 2,000 to 2,005 and the last usage is empty, so the 5 new tokens can be
  // booked only if the earlier total was kept.
  append_lines(file, {more});
  // Taken just before the second read: the counter runs on for the whole process, so only the
  // difference belongs to this read.
  const std::uint64_t before = bytes_read();
  const auto grown = codex::parse({file});
  ASSERT_TRUE(grown.has_value()) << grown.error();
  EXPECT_EQ(testing::usage_sums(*grown, "codex").at(0).input, 2'005u);
  // Allows the new line, its line feed and 4096 bytes of other reading. Going through the 2,001
  // earlier lines again would pass that by far.
  EXPECT_LE(bytes_read() - before, json::dump(more).size() + 1 + 4096);
}

TEST(CodexUsage, TakesTheSessionIdFromTheNameWithoutMeta) {
  testing::TempDir dir;
  const Json count =
      testing::codex_count(kNoon, testing::codex_usage(5, 0, 1, 6), testing::codex_usage(5, 0, 1, 6));
  const std::string uuid = "0199a000-0000-7000-8000-00000000c0de";
  // The id is the last 36 bytes of the name, the length of a UUID, or the whole name where it is
  // shorter. In the last case the 36 bytes would begin with the second byte of the two-byte
  // letter, which is not valid UTF-8, so the id stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rollout-2026-01-05T12-00-00-" + uuid, uuid},
      {"rollout-x", "rollout-x"},
      {"rollout-\xC3\xA9" + std::string(35, 'a'), ""},  // the cut would split the "é"
  };
  for (const auto& [stem, id] : cases) {
    SCOPED_TRACE(stem);
    const auto file = testing::codex_rollout(dir.path(), stem + ".jsonl");
    testing::write_lines(file, {count});
    const auto got = codex::parse({file});
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->at(0).session_id, id);
    EXPECT_EQ(got->at(0).cwd, "");
  }
  // A rollout without a count is no error, and it gives no session rather than an empty one.
  const auto idle = testing::codex_rollout(dir.path(), "rollout-idle.jsonl");
  testing::write_lines(idle, {testing::codex_line("session_meta", kNoon, Json{{"id", "x"}})});
  const auto none = codex::parse({idle});
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST(CodexUsage, UnitsAreTheRolloutsAtAnyDepth) {
  testing::TempDir dir;
  // A home without the sessions folder has no units, and asking for them does not fail.
  EXPECT_TRUE(codex::units(dir.path()).empty());
  const auto sessions = dir / ".codex" / "sessions";
  testing::write_file(sessions / "2026" / "01" / "rollout-b.jsonl", "");
  testing::write_file(sessions / "2026" / "01" / "notes.jsonl", "");
  testing::write_file(sessions / "2026" / "rollout-c.json", "");
  testing::write_file(sessions / "rollout-a.jsonl", "");
  // Each rollout is a unit by itself, in the order of the paths. A file needs both the rollout-
  // prefix and the .jsonl ending, so the notes and the .json file are passed over.
  EXPECT_EQ(codex::units(dir.path()),
            (std::vector<std::vector<stdfs::path>>{{sessions / "2026" / "01" / "rollout-b.jsonl"},
                                                   {sessions / "rollout-a.jsonl"}}));
  // Single bad lines are skipped elsewhere, but a file with text in which nothing parses is an
  // error and not an empty log.
  testing::write_file(sessions / "rollout-bad.jsonl", "not json\n");
  const auto bad = codex::parse({sessions / "rollout-bad.jsonl"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), (sessions / "rollout-bad.jsonl").string() + ": no line parses as JSON");
}

// ---------------------------------------------------------------------------------------------
// kimi

TEST(KimiUsage, BooksTurnRecordsOfEveryAgentToTheSession) {
  testing::TempDir dir;
  const auto home = dir.path();
  using testing::kimi_record;
  // Records that must not count carry 1000 tokens, so one booked by mistake shows at once in the
  // sum.
  Json other_scope = kimi_record(1'767'614'400, "k2", 1000, 0);
  other_scope["usageScope"] = "compaction";
  // A scope that is not text does not exclude the record: its one token counts, as do the two of
  // the record marked as a turn.
  Json odd_scope = kimi_record(1'767'614'400, "k2", 1, 0);
  odd_scope["usageScope"] = 7;
  Json turn_scope = kimi_record(1'767'614'400, "k2", 2, 0);
  turn_scope["usageScope"] = "turn";
  Json no_time = kimi_record(1'767'614'400, "k2", 1000, 0);
  no_time.erase("time");
  testing::write_lines(
      testing::kimi_wire(home, "ws-a", "s1", "main"),
      {kimi_record(1'767'614'400'000, "k2", 10, 1), kimi_record(100'000'000'000, "k2", 20, 2),
       kimi_record("1767614400", "k2", 1000, 0), no_time, other_scope, odd_scope, turn_scope});
  testing::write_lines(testing::kimi_wire(home, "ws-a", "s1", "sub"),
                       {kimi_record(1'767'614'400, "k2", 4, 0)});
  testing::write_lines(testing::kimi_wire(home, "ws-a", "s2"), {kimi_record(1'767'614'400, "k2", 5, 0)});
  testing::write_lines(testing::kimi_wire(home, "ws-b", "s3"), {kimi_record(1'767'614'400, "k2", 6, 0)});
  // A session with an agent folder but no log in it.
  std::filesystem::create_directories(testing::kimi_root(home) / "sessions" / "ws-b" / "s4" / "agents" / "x");
  // The session is listed twice and the later line wins, so its folder is /w/one. A session that
  // is not listed falls back to the root of its workspace; ws-b names none, so s3 is left with an
  // empty folder.
  testing::write_lines(
      testing::kimi_root(home) / "session_index.jsonl",
      {Json{{"sessionId", "s1"}, {"workDir", "/w/old"}}, Json{{"sessionId", "s1"}, {"workDir", "/w/one"}}});
  testing::write_file(testing::kimi_root(home) / "workspaces.json",
                      R"({"workspaces":{"ws-a":{"root":"/w/a"},"ws-b":{"nope":1}}})");

  const auto units = kimi::units(home);
  ASSERT_EQ(units.size(), 3u);  // s4 has no log
  const auto index = testing::kimi_root(home) / "session_index.jsonl";
  const auto spaces = testing::kimi_root(home) / "workspaces.json";
  // The logs of a session's agents share one unit. The index and the workspaces file are part of
  // it as well, since parse takes the folder from them.
  EXPECT_EQ(units[0],
            (std::vector<stdfs::path>{testing::kimi_wire(home, "ws-a", "s1", "main"),
                                      testing::kimi_wire(home, "ws-a", "s1", "sub"), index, spaces}));
  std::vector<UsageSum> got;
  for (const auto& unit : units) {
    const auto read = kimi::parse(unit);
    ASSERT_TRUE(read.has_value()) << read.error();
    for (auto& s : testing::usage_sums(*read, "kimi")) got.push_back(s);
  }
  // For s1 the input is 10 + 20 + 1 + 2 from the main agent and 4 from the other. Its base is 1,
  // the smallest prompt among those at the earliest second.
  EXPECT_EQ(got,
            (std::vector<UsageSum>{
                {"s1", "/w/one", 37, 3, 0, 0, 1}, {"s2", "/w/a", 5, 0, 0, 0, 5}, {"s3", "", 6, 0, 0, 0, 6}}));
  const auto s1 = kimi::parse(units[0]);
  std::vector<std::string> days;
  for (const auto& d : s1->at(0).days) days.push_back(d.day);
  // Exactly 100,000,000,000 is seconds; the rest, milliseconds or not, is the same noon.
  EXPECT_THAT(days, ::testing::UnorderedElementsAre(local_day(1'767'614'400), local_day(100'000'000'000)));
}

TEST(KimiUsage, AnUnreadableFileFailsTheUnitNamingIt) {
  testing::TempDir dir;
  const auto home = dir.path();
  const auto wire = testing::kimi_wire(home, "ws", "s1");
  testing::write_lines(wire, {testing::kimi_record(1'767'614'400, "k2", 1, 0)});
  const auto spaces = testing::kimi_root(home) / "workspaces.json";
  testing::write_file(spaces, "{not json");
  const auto garbage = testing::kimi_wire(home, "ws", "s2");
  // Has text but no line that parses, which makes it an error rather than an empty log.
  testing::write_file(garbage, "torn\n{also torn\n");
  struct Case {
    std::vector<stdfs::path> unit;
    std::string error;  // a prefix
  };
  // In the first case the log itself is good: a broken side file still fails the unit, so that no
  // session comes out with its folder silently missing.
  const std::vector<Case> cases = {
      {{wire, spaces}, spaces.string() + ": "},
      {{garbage}, garbage.string() + ": no line parses as JSON"},
      {{wire.parent_path() / "gone" / "wire.jsonl"},
       (wire.parent_path() / "gone" / "wire.jsonl").string() + ": No such"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto got = kimi::parse(c.unit);
    ASSERT_FALSE(got.has_value());
    // Compares the start alone, as the rest is the wording of the JSON library or the system.
    EXPECT_THAT(got.error(), StartsWith(c.error));
  }
}

// ---------------------------------------------------------------------------------------------
// pi

TEST(PiUsage, CountsEachRecordOnceAcrossTheUnit) {
  testing::TempDir dir;
  const auto home = dir.path();
  using testing::pi_reply;
  const Json usage{{"input", 10}, {"output", 1}};
  // Has its usage beside the id and not inside a message, which counts as well: its 4 tokens are
  // the smallest prompt at noon and so the base of s1.
  Json top{
      {"type", "message"}, {"id", "top"}, {"timestamp", kNoon}, {"model", "m"}, {"usage", {{"input", 4}}}};
  // Without an id a copy could not be told from a new record, so the line is dropped; its 1000
  // tokens would stand out in the sum.
  Json no_id = pi_reply("x", kNoon, "m", Json{{"input", 1000}});
  no_id.erase("id");
  testing::write_lines(testing::pi_file(home, "a", "1.jsonl"),
                       {pi_reply("early", kNoon, "m", usage), testing::pi_header("s1", "/w/one"),
                        pi_reply("r1", kNoon, "m", usage), top, no_id, pi_reply("r2", "no time", "m", usage),
                        pi_reply("capped", kNoon, "m", Json{{"cacheWrite", 5}, {"cacheWrite1h", 9}})});
  testing::write_lines(testing::pi_file(home, "a", "2.jsonl"),
                       {testing::pi_header("s2", "/w/two"), pi_reply("r1", kNoon, "m", usage),  // a copy
                        pi_reply("r3", kNoon, "m", Json{{"input", 3}})});
  testing::write_lines(testing::pi_file(home, "b", "headless.jsonl"), {pi_reply("r9", kNoon, "m", usage)});
  testing::write_file(testing::pi_file(home, "b", "notes.txt"), "x");
  // The whole home is one unit, because an id counts once across its logs. The text file is left
  // out; the log without a header is part of the unit but gives no session.
  const auto units = pi::units(home);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].size(), 3u);
  const auto got = pi::parse(units[0]);
  ASSERT_TRUE(got.has_value()) << got.error();
  // The second log repeats r1, which the first already holds, so s2 books nothing but the 3 tokens
  // of r3.
  EXPECT_EQ(testing::usage_sums(*got, "pi"),
            (std::vector<UsageSum>{{"s1", "/w/one", 24, 2, 0, 5, 4}, {"s2", "/w/two", 3, 0, 0, 0, 3}}));
  // The sums above do not show one-hour writes. The line claims 9 of them but only 5 writes in
  // total, so the part is cut to the whole.
  std::uint64_t one_hour = 0;
  for (const auto& d : got->at(0).days) one_hour += d.totals.cache_write_1h;
  EXPECT_EQ(one_hour, 5u);
}

TEST(PiUsage, GrownLogsReadAsTheWholeLogsDo) {
  testing::TempDir dir;
  using testing::pi_header;
  using testing::pi_reply;
  const auto live = dir.path() / "live";
  const auto one = testing::pi_file(live, "a", "1.jsonl");
  const auto two = testing::pi_file(live, "a", "2.jsonl");
  const auto reply = [](const char* id, std::uint64_t input) {
    return pi_reply(id, kNoon, "m", Json{{"input", input}, {"output", 1}});
  };
  // Ids are what makes reading on hard here. Of the logs that hold an id, the first in the unit's
  // order books it, so new lines in one log can change what another had booked. When the first log
  // gains r3 with 77 tokens, the 30 that the second had booked for it must go.
  expect_reads_as_whole(
      dir.path(), live, pi::units, pi::parse,
      {{"a log, and one whose header has not come yet",
        [&] {
          append_lines(one, {pi_header("s1", "/w/one"), reply("r1", 10), reply("r2", 20)});
          append_lines(two, {reply("e1", 1)});
        }},
       {"the header comes, then more",
        [&] {
          // The session of this log is known only from here on, after an earlier read has already
          // passed its first line.
          append_lines(two, {pi_header("s2", "/w/two"), reply("r3", 30)});
        }},
       {"both grow; the second repeats an id of the first",
        [&] {
          append_lines(one, {reply("r4", 40)});
          // The first log holds r1 already, so these 99 tokens must not count, although the line
          // is new in this log.
          append_lines(two, {reply("r1", 99)});
        }},
       {"the first takes an id the second met first", [&] { append_lines(one, {reply("r3", 77)}); }},
       {"a log after the others",
        [&] {
          // Comes last in the order, so its r2 is a repeat and r5 is what it adds.
          append_lines(testing::pi_file(live, "b", "3.jsonl"),
                       {pi_header("s3", "/w/3"), reply("r5", 50), reply("r2", 5)});
        }},
       {"a log before the others",
        [&] {
          // Its folder sorts before the others, so r4 now belongs to this log with 4 tokens and
          // the 40 booked for the first log must go.
          append_lines(testing::pi_file(live, "0", "0.jsonl"), {pi_header("s0", "/w/0"), reply("r4", 4)});
        }},
       {"a line written half", [&] { append_lines(one, {}, R"({"type":"message","id":"r6",)"); }},
       {"the half line ends", [&] {
          append_lines(one, {reply("r7", 70)},
                       std::string(R"("timestamp":")") + kNoon +
                           R"(","message":{"usage":{"input":60}}})"
                           "\n");
        }}});
}

TEST(PiUsage, AGrownLogReadsOnlyWhatWasAppended) {
  testing::TempDir dir;
  const auto file = testing::pi_file(dir.path(), "a", "1.jsonl");
  std::vector<Json> lines{testing::pi_header("s1", "/w")};
  for (int i = 0; i < 2'000; ++i) {
    lines.push_back(testing::pi_reply("r" + std::to_string(i), kNoon, "m", Json{{"input", 1}}));
  }
  append_lines(file, lines);
  // A second log that does not grow: the read has to leave it nearly untouched too.
  append_lines(testing::pi_file(dir.path(), "b", "2.jsonl"), {testing::pi_header("s2", "/w")});
  const auto units = pi::units(dir.path());
  ASSERT_TRUE(pi::parse(units.at(0)).has_value());
  const Json more = testing::pi_reply("new", kNoon, "m", Json{{"input", 5}});
  append_lines(file, {more});
  const std::uint64_t before = bytes_read();
  const auto grown = pi::parse(units.at(0));
  ASSERT_TRUE(grown.has_value()) << grown.error();
  // The 2,000 tokens of the first read and the 5 of the new line.
  EXPECT_EQ(testing::usage_sums(*grown, "pi").at(0).input, 2'005u);
  // The new line with its line feed, and for each of the two logs 4096 bytes of other reading.
  EXPECT_LE(bytes_read() - before, json::dump(more).size() + 1 + 2 * 4096);
}

TEST(PiUsage, ACostTheFileReportsIsTheCost) {
  testing::TempDir dir;
  const auto file = testing::pi_file(dir.path(), "a", "1.jsonl");
  const Json usage{{"input", 1000}, {"output", 100}};
  struct Case {
    const char* name;
    Json cost;
    std::optional<double> usd;  // none: priced from the table
  };
  // A whole number must do as well as a fraction, since JSON writers drop the decimal point. A
  // text is not converted: the cost is then treated as missing.
  const std::vector<Case> cases = {
      {"a whole number of dollars", Json{{"total", 2}}, 2.0},
      {"a fraction", Json{{"total", 0.25}}, 0.25},
      {"a text is no cost", Json{{"total", "2"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json u = usage;
    u["cost"] = c.cost;
    // The same path is written anew with the same session and record ids, so a reader that kept
    // the cost of the case before would fail here.
    testing::write_lines(
        file, {testing::pi_header("s", "/w"), testing::pi_reply("r", kNoon, "claude-sonnet-4-5", u)});
    const auto got = pi::parse({file});
    ASSERT_TRUE(got.has_value()) << got.error();
    if (c.usd) {
      EXPECT_DOUBLE_EQ(testing::usage_usd(*got), *c.usd);
    } else {
      // By the table, 1,000 input tokens at 3 dollars a million are 0.003 and the output adds
      // little, so a 2 could only come from the text.
      EXPECT_GT(testing::usage_usd(*got), 0.0);
      EXPECT_NE(testing::usage_usd(*got), 2.0);
    }
  }
}

// Lines as other programs may write them read as the JSON library reads them: escapes, a member
// named twice, numbers of any kind and size, text that is not ASCII, a last line without its line
// feed or cut short.
TEST(PiUsage, OddLinesReadAsTheLibraryReadsThem) {
  // Puts the line together as text, because a JSON value could not hold a member twice, an escape
  // of choice or a number out of range. The id goes in unescaped for the same reason.
  const auto reply = [](const std::string& id, const std::string& usage) {
    return R"({"type":"message","id":")" + id +
           R"(","timestamp":"2026-01-05T12:00:00Z","message":{"model":"m","usage":)" + usage + "}}\n";
  };
  std::vector<OddLines> cases = {
      {"an id written with escapes is the same id",
       reply("r1", R"({"input":10})") + reply(R"(r\u0031)", R"({"input":99})"),
       {10, 0, 0, 0, {"m"}}},
      {"a member named twice counts its last value, at every depth",
       reply("r1", R"({"input":1,"input":7})") +
           R"({"type":"message","id":"r2","message":{"usage":{"input":5}},"message":{"model":"m"}})"
           "\n",
       {7, 0, 0, 0, {"m"}}},
      {"a negative count is 0, a fraction is cut, a count past 64 bits is the largest",
       reply("r1",
             R"({"input":-5,"output":2.9,"cacheRead":1e3,"cacheWrite":123456789012345678901234567890})"),
       {0, 2, 1000, kMaxCount, {"m"}}},
      {"a count that is no number is 0",
       reply("r1", R"({"input":"5","output":true,"cacheRead":null,"cacheWrite":[1]})") +
           reply("r2", R"({"input":{"n":1},"output":3})"),
       {0, 3, 0, 0, {"m"}}},
      {"a usage that is no object counts nothing",
       reply("r1", "5") + reply("r2", R"({"input":2})"),
       {2, 0, 0, 0, {"m"}}},
      {"text that is not ASCII",
       R"({"type":"message","id":"日本","timestamp":"2026-01-05T12:00:00Z","message":{"model":"模型-\u00e9","usage":{"input":4}}})"
       "\n",
       {4, 0, 0, 0, {"模型-é"}}},
      {"lines that are no JSON or have no text id are skipped",
       "not json\n" + reply("r1", R"({"input":1}) x)") +
           R"({"type":"message","id":7,"timestamp":"2026-01-05T12:00:00Z","usage":{"input":50}})"
           "\n" +
           reply("r2", R"({"input":2})"),
       {2, 0, 0, 0, {"m"}}},
  };
  // Adds the cases about how a file ends, shared with the gemini reader and written with this
  // backend's own lines.
  for (auto& c : last_lines(reply, "m")) cases.push_back(std::move(c));
  testing::TempDir dir;
  const auto file = testing::pi_file(dir.path(), "a", "1.jsonl");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The header comes first, so that the odd lines have a session to be booked to.
    testing::write_file(file, json::dump(testing::pi_header("s", "/w")) + "\n" + c.lines);
    const auto got = pi::parse({file});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(testing::booked(*got), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// gemini

TEST(GeminiUsage, GathersMessagesByIdAcrossChats) {
  testing::TempDir dir;
  const auto home = dir.path();
  using testing::gemini_reply;
  const auto p1 = testing::gemini_project(home, "p1");
  const auto p2 = testing::gemini_project(home, "p2");
  const auto p3 = testing::gemini_project(home, "p3");
  testing::write_file(p1 / ".project_root", "  /w/one\n");
  // Messages of the user are not the model's, so their tokens do not count.
  Json user{{"id", "u1"}, {"type", "user"}, {"timestamp", kNoon}, {"tokens", {{"input", 99}}}};
  Json no_tokens = gemini_reply("n1", kNoon, 1, 0, 0, 0);
  no_tokens.erase("tokens");
  // A time without a zone names no instant, so this message cannot be put on a day.
  Json no_zone = gemini_reply("z1", "2026-01-05T12:00:00", 50, 0, 0, 0);
  testing::write_file(
      p1 / "chats" / "chat.json",
      json::dump(Json{{"sessionId", "s1"},
                      {"messages", Json::array({gemini_reply("a1", kNoon, 1000, 400, 50, 25),
                                                gemini_reply("a2", kLater, 5, 0, 0, 0), user})}}));
  // Belongs to the same session as chat.json and repeats its messages. The $set line brings a2
  // again with 7 tokens in place of 5, and the torn line at the end is passed over.
  testing::write_lines(p1 / "chats" / "chat.jsonl",
                       {Json{{"sessionId", "s1"}}, gemini_reply("a1", kNoon, 1000, 400, 50, 25),
                        Json{{"$set", {{"messages", Json::array({gemini_reply("a2", kLater, 7, 0, 0, 0)})}}}},
                        no_tokens, no_zone},
                       "torn line\n");
  // Names no session, so the file's name without its ending serves as the id.
  testing::write_lines(p2 / "chats" / "loose.jsonl", {gemini_reply("b1", kNoon, 3, 0, 1, 0)});
  testing::write_lines(p3 / "chats" / "c.jsonl",
                       {Json{{"sessionId", "s3"}}, gemini_reply("c1", kNoon, 2, 0, 0, 0)});
  // Maps folders to project names. It gives p2 its folder, but for p1 the .project_root file wins,
  // with the space around its text removed. The entry that is not text is ignored, and p3 stays
  // without a folder.
  testing::write_file(home / ".gemini" / "projects.json",
                      R"({"projects":{"/w/two":"p2","/w/not-one":"p1","/w/x":7}})");

  const auto units = gemini::units(home);
  // The home is one unit, as a message can turn up in several chats. The files that name folders
  // are in it too, so parse finds them there.
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0],
            (std::vector<stdfs::path>{p1 / ".project_root", p1 / "chats" / "chat.json",
                                      p1 / "chats" / "chat.jsonl", p2 / "chats" / "loose.jsonl",
                                      p3 / "chats" / "c.jsonl", home / ".gemini" / "projects.json"}));
  const auto got = gemini::parse(units[0]);
  ASSERT_TRUE(got.has_value()) << got.error();
  // The input of a1 includes what was cached, so s1 books 600 + 7 as input and 400 as cache reads;
  // thoughts count as output, 50 + 25. The base is the whole first prompt, cached part included:
  // 1000.
  EXPECT_EQ(testing::usage_sums(*got, "gemini"),
            (std::vector<UsageSum>{{"loose", "/w/two", 3, 1, 0, 0, 3},
                                   {"s1", "/w/one", 607, 75, 400, 0, 1000},
                                   {"s3", "", 2, 0, 0, 0, 2}}));
}

TEST(GeminiUsage, AFileThatDoesNotParseFailsTheReadNamingIt) {
  testing::TempDir dir;
  const auto chats = testing::gemini_project(dir.path(), "p") / "chats";
  const auto projects = dir / ".gemini" / "projects.json";
  testing::write_file(projects, "{");
  testing::write_file(chats / "bad.json", "[1,");
  testing::write_file(chats / "bad.jsonl", "x\ny\n");
  // Each file is read as a unit of its own, so the error can come from no other. The file of
  // project names is held to the same rule as the chats: broken, it fails the read instead of
  // leaving folders empty.
  const std::vector<std::pair<stdfs::path, std::string>> cases = {
      {projects, projects.string() + ": "},
      {chats / "bad.json", (chats / "bad.json").string() + ": "},
      {chats / "bad.jsonl", (chats / "bad.jsonl").string() + ": no line parses as JSON"},
  };
  for (const auto& [file, error] : cases) {
    SCOPED_TRACE(error);
    const auto got = gemini::parse({file});
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), StartsWith(error));
  }
}

TEST(GeminiUsage, OddLinesReadAsTheLibraryReadsThem) {
  const auto reply = [](const std::string& id, const std::string& tokens) {
    return R"({"id":")" + id +
           R"(","type":"gemini","timestamp":"2026-01-05T12:00:00Z","model":"g","tokens":)" + tokens + "}\n";
  };
  // Unlike in pi, the later of two messages with one id wins, so 99 remains. Where type is given
  // twice, the last one, user, decides and the message does not count. Thoughts of 1e3 and an
  // output of 2.9 are each made whole before they are added: 1000 + 2.
  std::vector<OddLines> cases = {
      {"an id written with escapes is the same id: the later line wins",
       reply("a1", R"({"input":10})") + reply(R"(a\u0031)", R"({"input":99})"),
       {99, 0, 0, 0, {"g"}}},
      {"a member named twice counts its last value, at every depth",
       reply("a1", R"({"input":1,"input":7,"output":3})") +
           R"({"id":"a2","type":"gemini","timestamp":"2026-01-05T12:00:00Z","tokens":{"input":5},"type":"user"})"
           "\n",
       {7, 3, 0, 0, {"g"}}},
      {"a negative count is 0, a fraction is cut, a count past 64 bits is the largest",
       reply("a1", R"({"input":123456789012345678901234567890,"cached":-4,"output":2.9,"thoughts":1e3})"),
       {kMaxCount, 1002, 0, 0, {"g"}}},
      {"tokens that are no object count nothing",
       reply("a1", "7") + reply("a2", R"({"input":2})"),
       {2, 0, 0, 0, {"g"}}},
      {"text that is not ASCII",
       R"({"id":"日本","type":"gemini","timestamp":"2026-01-05T12:00:00Z","model":"模型-\u00e9","tokens":{"input":4}})"
       "\n",
       {4, 0, 0, 0, {"模型-é"}}},
      {"messages of a $set line that are no objects or have no text id are skipped",
       R"({"$set":{"messages":[7,{"id":3,"type":"gemini","tokens":{"input":50}},)"
       R"({"id":"a1","type":"gemini","timestamp":"2026-01-05T12:00:00Z","model":"g","tokens":{"input":6}}]}})"
       "\n",
       {6, 0, 0, 0, {"g"}}},
      {"lines that are no JSON are skipped", "{\n" + reply("a1", R"({"input":1})"), {1, 0, 0, 0, {"g"}}},
  };
  for (auto& c : last_lines(reply, "g")) cases.push_back(std::move(c));
  testing::TempDir dir;
  const auto file = testing::gemini_project(dir.path(), "p") / "chats" / "c.jsonl";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names the session on the first line, then come the odd lines. Each case replaces the file of
    // the one before.
    testing::write_file(file, R"({"sessionId":"s"})"
                              "\n" +
                                  c.lines);
    const auto got = gemini::parse({file});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(testing::booked(*got), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// units read on several threads

// Reads the home's one unit of a backend with `workers` threads; what it books, and the bytes it
// counts as read.
struct ReadWith {
  Read<std::vector<SessionUsage>> got;
  std::uint64_t bytes = 0;
};
ReadWith read_with(
    std::size_t workers, const std::vector<stdfs::path>& unit,
    const std::function<Read<std::vector<SessionUsage>>(const std::vector<stdfs::path>&)>& parse) {
  // The number of threads is set for the whole process, so it goes back to 0 after the read and
  // does not reach the tests that follow.
  set_read_workers(workers);
  const std::uint64_t before = bytes_read();
  ReadWith out{parse(unit)};
  // Taken after parse has returned, so the difference covers the whole read.
  out.bytes = bytes_read() - before;
  set_read_workers(0);
  return out;
}

// A line of filler, as tool output and prose are in real logs, to make a unit large enough to be
// read on several threads.
std::string filler_line(const std::string& id) {
  // Carries an id but no usage, so it adds bytes and books nothing. With 2000 characters in each,
  // the 600 lines in a log come to more than 1.2 MB.
  return json::dump(Json{{"type", "message"}, {"id", id}, {"content", std::string(2000, 'x')}}) + "\n";
}

// A large unit read on several threads books what it books on one, each file's lines counted in
// the unit's order: ids met again in later files, lines before a file's header, a file without
// one, and (for pi) a later read that must start again because an earlier file took an id a later
// one met first.
TEST(UsageReadAtOnce, ALargeUnitBooksOnSeveralThreadsWhatItBooksOnOne) {
  testing::TempDir dir;
  const auto pi_reply = [](const std::string& id, std::uint64_t input) {
    // The parity of the input picks the model, so the rows of both models have to come out right.
    return json::dump(testing::pi_reply(id, kNoon, input % 2 ? "m1" : "m2", Json{{"input", input}})) + "\n";
  };
  const auto pi_home = [&](const stdfs::path& home, int grown) {
    for (int f = 0; f < 5; ++f) {
      // Headers are written in the first round only. File 2 never gets one, and file 1 gets its
      // own further down, after 301 records.
      std::string text = grown == 0 && f != 2 && f != 1
                             ? json::dump(testing::pi_header("s" + std::to_string(f), "/w")) + "\n"
                             : "";
      for (int k = 0; k < 600; ++k) {
        // The round is part of the id, so filler of the second round repeats none of the first.
        text += filler_line("f" + std::to_string(f) + "-" + std::to_string(k) + "-" + std::to_string(grown));
        // File 1 repeats ids of file 0, and names its header halfway.
        const std::string id =
            (f == 1 && k % 3 == 0 ? "f0-" : "f" + std::to_string(f) + "-") + std::to_string(k);
        // The input depends on the file as well: f0-3 has 3 tokens in file 0 and 4 in file 1, so
        // counting the wrong copy changes the sums. The plus sign makes the ids of the second
        // round new.
        text += pi_reply(id + (grown > 0 ? "+" : ""), static_cast<std::uint64_t>(k + f));
        if (grown == 0 && f == 1 && k == 300) text += json::dump(testing::pi_header("s1", "/w/1")) + "\n";
      }
      // Grown: the first file takes an id the second met first.
      if (grown > 0 && f == 0) text += pi_reply("f1-1", 1000);
      append_lines(testing::pi_file(home, "a", std::to_string(f) + ".jsonl"), {}, text);
    }
  };
  const auto live = dir.path() / "pi";
  for (int grown = 0; grown < 2; ++grown) {
    SCOPED_TRACE(grown);
    pi_home(live, grown);
    // Fresh copies: a read of its own for each count of threads.
    const auto fresh = [&](std::size_t workers) {
      // Round and thread count are both in the name, so neither read can carry on from another.
      const auto copy = dir.path() / ("pi-" + std::to_string(grown) + "-" + std::to_string(workers));
      stdfs::copy(live, copy, stdfs::copy_options::recursive);
      return read_with(workers, pi::units(copy).at(0), pi::parse);
    };
    const ReadWith one = fresh(1);
    ASSERT_TRUE(one.got.has_value()) << one.got.error();
    // Five logs, but the one without a header gives no session.
    EXPECT_EQ(one.got->size(), 4u);
    const ReadWith several = fresh(8);
    ASSERT_TRUE(several.got.has_value()) << several.got.error();
    EXPECT_EQ(*several.got, *one.got);
    // Sharing the work among threads must not read a part twice, nor leave it out of the count.
    EXPECT_EQ(several.bytes, one.bytes);
    // The live home, read on from where its last read stopped, books the same.
    const ReadWith kept = read_with(8, pi::units(live).at(0), pi::parse);
    ASSERT_TRUE(kept.got.has_value()) << kept.got.error();
    EXPECT_EQ(*kept.got, *one.got);
  }

  const auto gemini = dir.path() / "gemini";
  const auto gemini_reply = [](const std::string& id, std::uint64_t input) {
    return json::dump(testing::gemini_reply(id, kNoon, input, 1, 2, 3)) + "\n";
  };
  for (int f = 0; f < 5; ++f) {
    // The five chats alternate between two projects, so the order of the paths is not that of
    // their numbers: c0, c2 and c4 come before c1 and c3.
    const auto project = testing::gemini_project(gemini, "p" + std::to_string(f % 2));
    testing::write_file(project / ".project_root", "/w/" + std::to_string(f % 2));
    // Chat 3 names no session and goes by its file name, so there are still five sessions.
    std::string text = f == 3 ? "" : R"({"sessionId":"g)" + std::to_string(f) + "\"}\n";
    for (int k = 0; k < 600; ++k) {
      text += filler_line("u" + std::to_string(f) + "-" + std::to_string(k));
      // Later files repeat ids of earlier ones, which then count as the later file has them.
      text += gemini_reply((k % 4 == 0 ? "a" : "a" + std::to_string(f) + "-") + std::to_string(k),
                           static_cast<std::uint64_t>(10 * f + k));
    }
    append_lines(project / "chats" / ("c" + std::to_string(f) + ".jsonl"), {}, text);
  }
  const auto unit = gemini::units(gemini).at(0);
  const ReadWith one = read_with(1, unit, gemini::parse);
  ASSERT_TRUE(one.got.has_value()) << one.got.error();
  EXPECT_EQ(one.got->size(), 5u);
  // Reads the same files again rather than a copy. The equal byte counts below therefore also ask
  // that the second read take as many bytes as the first.
  const ReadWith several = read_with(8, unit, gemini::parse);
  ASSERT_TRUE(several.got.has_value()) << several.got.error();
  EXPECT_EQ(*several.got, *one.got);
  EXPECT_EQ(several.bytes, one.bytes);
}

// ---------------------------------------------------------------------------------------------
// grok

Json grok_turn(std::uint64_t number, const char* ended, Json usage) {
  Json t{{"turnNumber", number}, {"modelUsage", std::move(usage)}};
  // Null leaves the member out, which stands for a turn that has not ended.
  if (ended != nullptr) t["endedAt"] = ended;
  return t;
}

TEST(GrokUsage, OneRecordPerFileWithItsOwnCostAndBase) {
  testing::TempDir dir;
  const auto home = dir.path();
  using testing::grok_model;
  struct Case {
    const char* name;
    std::string project;
    std::optional<std::string> cwd_file;
    Json doc;
    std::vector<UsageSum> want;
    std::optional<double> usd;  // none: priced from the table
  };
  // The arguments of grok_model are calls, input with its cached and written parts, cached,
  // written, output and cost, with 10,000,000,000 units to the dollar. In the first case 1000 -
  // 800 - 300 would fall below zero, so the input is 0. In the third, the prompts of two calls are
  // one sum, from which no single first prompt can be told, so there is no base.
  const std::vector<Case> cases = {
      {"the folder name decoded; cached and written tokens out of the input",
       "%2Fwork%2Fapp",
       std::nullopt,
       Json{{"sessionId", "g1"},
            {"turns", Json::array({grok_turn(1, kNoon, {{"grok-4", grok_model(1, 1000, 800, 300, 5)}})})}},
       {{"g1", "/work/app", 0, 5, 800, 300, 1000}},
       std::nullopt},
      {"the .cwd file wins; a % without hex digits stays",
       "%2Fwork%zz",
       "/work/app2\n",
       Json{{"turns",
             Json::array({grok_turn(1, kNoon, {{"grok-4", grok_model(1, 5000, 0, 0, 1, 25'000'000'000)}})})}},
       {{"g2", "/work/app2", 5000, 1, 0, 0, 5000}},
       2.5},
      {"a partial cost is priced; two calls in the first turn give no base",
       "%2Fwork%zz",
       std::nullopt,
       Json{{"sessionId", "g3"},
            {"costIsPartial", true},
            {"turns",
             Json::array({grok_turn(2, kLater, {{"grok-4", grok_model(1, 10, 0, 0, 0, 25'000'000'000)}}),
                          grok_turn(1, kNoon, {{"grok-4", grok_model(2, 5000, 0, 0, 1, 25'000'000'000)}})})}},
       {{"g3", "/work%zz", 5010, 1, 0, 0, std::nullopt}},
       std::nullopt},
      {"turns without an end give no record",
       "p",
       std::nullopt,
       Json{{"sessionId", "g4"},
            {"updatedAt", kNoon},
            {"turns", Json::array({grok_turn(1, nullptr, {{"grok-4", grok_model(1, 1, 0, 0, 1)}})})},
            {"session", {{"modelUsage", {{"grok-4", grok_model(1, 1, 0, 0, 1)}}}}}},
       {},
       std::nullopt},
      {"without turns the session's usage at its update",
       "p",
       std::nullopt,
       Json{{"sessionId", "g5"},
            {"updatedAt", kNoon},
            {"session",
             {{"usageIsIncomplete", true}, {"modelUsage", {{"grok-4", grok_model(1, 7, 0, 0, 1, 10)}}}}}},
       {{"g5", "p", 7, 1, 0, 0, 7}},
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Becomes the name of the session's folder, which is the id where the document has none. The
    // second case relies on that, so moving it in the list changes the id it must expect.
    const std::string session = "g" + std::to_string(++n);
    const auto file = testing::grok_usage(home, c.project, session);
    testing::write_file(file, json::dump(c.doc));
    std::vector<stdfs::path> unit = {file};
    if (c.cwd_file) {
      // The file lies in the project's folder, two levels above the usage file, and goes first in
      // the unit, where units would put it too.
      unit.insert(unit.begin(), file.parent_path().parent_path() / ".cwd");
      testing::write_file(unit.front(), *c.cwd_file);
    }
    const auto got = grok::parse(unit);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(testing::usage_sums(*got, "grok"), c.want);
    if (c.usd) {
      EXPECT_DOUBLE_EQ(testing::usage_usd(*got), *c.usd);
    } else if (!c.want.empty()) {
      // 2.5 is what a single reported cost of 25,000,000,000 would give, so it must not appear
      // where the table sets the price.
      EXPECT_NE(testing::usage_usd(*got), 2.5);
    }
    // The second and third case share a project folder, and the third must get its folder from the
    // name and not from a .cwd left behind. Removing a file that is not there does no harm.
    std::filesystem::remove(file.parent_path().parent_path() / ".cwd");
    std::filesystem::remove_all(file.parent_path());
  }
}

TEST(GrokUsage, UnitsAndAMalformedFile) {
  testing::TempDir dir;
  const auto home = dir.path();
  EXPECT_TRUE(grok::units(home).empty());
  // A session folder without a usage file must not make a unit.
  std::filesystem::create_directories(home / ".grok" / "sessions" / "p" / "empty");
  EXPECT_TRUE(grok::units(home).empty());
  const auto good = testing::grok_usage(home, "p", "a");
  testing::write_file(good, "{}");
  testing::write_file(home / ".grok" / "sessions" / "p" / ".cwd", "/w");
  const auto bad = testing::grok_usage(home, "q", "b");
  testing::write_file(bad, "{\"turns\":");
  const auto units = grok::units(home);
  ASSERT_EQ(units.size(), 1u);
  // One unit holds the usage files of the projects, and a project's .cwd comes before its
  // sessions.
  EXPECT_EQ(units[0], (std::vector<stdfs::path>{home / ".grok" / "sessions" / "p" / ".cwd", good, bad}));
  const auto got = grok::parse(units[0]);
  ASSERT_FALSE(got.has_value());
  // The unit's other usage file parses, yet the read gives no partial result: it fails as a whole
  // and names the broken file.
  EXPECT_THAT(got.error(), StartsWith(bad.string() + ": "));
}

}  // namespace
}  // namespace talvo::usage
