#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "runtime/faces.h"
#include "support/fake_program.h"
#include "support/test_shared.h"
#include "usage/agy.h"
#include "usage/backend_homes.h"
#include "usage/goose.h"
#include "usage/ledger.h"
#include "usage/opencode.h"
#include "usage/scan.h"

namespace talvo::usage {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::UsageSum;

// In milliseconds, as opencode messages store their time; the goose rows below write the same
// instant in seconds, 1767614400.
constexpr std::int64_t kNoonMs = 1'767'614'400'000;  // 2026-01-05T12:00:00Z

// A stand-in sqlite3 running `body`, which TALVO_PROGRAM_SQLITE3 names for the life of the object.
struct FakeSqlite {
  // Declared before env, so it is destroyed after it: the variable stops naming the script before
  // the script's folder goes away.
  testing::TempDir dir;
  testing::ScopedEnv env;
  explicit FakeSqlite(const std::string& body) {
    testing::write_program(dir / "sqlite3", body);
    env.set("TALVO_PROGRAM_SQLITE3", (dir / "sqlite3").string());
  }
};

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool process_ended(pid_t pid) {
  // The program name stands in parentheses and may itself hold spaces or ')', so the search is for
  // the last ')'. The state letter comes two characters later: in "42 (sh) Z 1" the ')' is at
  // index 6 and the 'Z' at 8.
  const auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

TEST(SqliteQuery, GivesRowsOrOneClearError) {
  testing::TempDir dir;
  const auto db = dir / "real.db";
  testing::sqlite(db, "CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (1, 'x'), (2, NULL);");
  const auto rows = opencode::query(db, "SELECT a, b FROM t ORDER BY a");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(Json(*rows), Json::parse(R"([{"a":1,"b":"x"},{"a":2,"b":null}])"));
  // A query that matches nothing must give an empty list, which callers can tell apart from a
  // failed query.
  const auto none = opencode::query(db, "SELECT a FROM t WHERE a > 5");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());

  struct Case {
    const char* name;
    std::string program;  // a script body, or "" for a program that does not exist
    std::string error;    // a prefix of the error; "" for no rows and no error
  };
  // Errors about a database start with its path. The missing program is the exception: its error
  // names sqlite3, as no database is at fault.
  const std::string where = db.string() + ": ";
  const std::vector<Case> cases = {
      {"missing program", "", "sqlite3: No such file or directory"},
      {"failure names the database and its trimmed stderr",
       "echo '  Error: no such table: message  ' >&2; exit 1", where + "Error: no such table: message"},
      {"an object is not an array of rows", R"(echo '{"a":1}')", where + "invalid type: map"},
      {"output that is not JSON", "echo 'nope'", where},
      {"blank output is no rows", "printf '  \\n'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both holders are declared outside the branches so that whichever one is used keeps the
    // variable set until the query below has run. Both end with the round, so the next case starts
    // without them.
    testing::ScopedEnv missing;
    std::optional<FakeSqlite> fake;
    if (c.program.empty()) {
      missing.set("TALVO_PROGRAM_SQLITE3", (dir / "no-such-sqlite3").string());
    } else {
      fake.emplace(c.program);
    }
    const auto got = opencode::query(db, "SELECT 1");
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error(), StartsWith(c.error));
    }
  }
}

// A database, or a file sqlite opens beside it, that stands there as no regular file or one over
// the cap is refused before sqlite runs: sqlite would block on a FIFO and read a device page by
// page. The stand-in answers rows, so a query it ran would succeed.
TEST(SqliteQuery, ADatabaseThatIsNoRegularFileWithinTheCapIsNeverOpened) {
  testing::TempDir dir;
  // Answers the same row whatever the database holds, so getting that row back shows that sqlite
  // ran, and the planted files need no real tables.
  FakeSqlite fake("echo '[{\"a\":1}]'");
  const auto db = dir / "sessions.db";
  struct Case {
    const char* name;
    const char* file;  // what is planted beside the database ("" for the database itself)
    std::function<void(const stdfs::path&)> plant;
    std::string reason;  // the end of the error, or "" when sqlite runs
  };
  const auto regular = [](const stdfs::path& at) { testing::write_file(at, "SQLite format 3"); };
  // ASSERT needs a function returning void and leaves only this lambda; a failed plant is
  // reported, but the loop body goes on.
  const auto fifo = [](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
  const auto zero = [](const stdfs::path& at) { stdfs::create_symlink("/dev/zero", at); };
  // The database becomes a link to a regular file, which is accepted: what counts is the file the
  // link leads to, as the cases linked to /dev/zero show from the other side.
  const auto linked = [&](const stdfs::path& at) {
    regular(dir / "kept.db");
    stdfs::create_symlink(dir / "kept.db", at);
  };
  // Gives a planter for a file of the wanted size. Truncating an empty file upwards leaves a hole,
  // so a size of several GiB takes next to no disk. The inner lambda copies size because it
  // outlives this call.
  const auto sparse = [](std::uint64_t size) {
    return [size](const stdfs::path& at) {
      testing::write_file(at, "");
      ASSERT_EQ(::truncate(at.c_str(), static_cast<off_t>(size)), 0);
    };
  };
  // The cap is inclusive: a database of exactly kMaxDatabase bytes is opened and one byte more is
  // refused. The size and file type rules hold for the companions too, and the error then names
  // the companion, not the database.
  const std::vector<Case> cases = {
      {"a regular database", "", regular, ""},
      {"a link to a regular database", "", linked, ""},
      {"a database at the cap", "", sparse(opencode::kMaxDatabase), ""},
      {"a database over the cap", "", sparse(opencode::kMaxDatabase + 1),
       "sessions.db: larger than 4096 MiB"},
      {"a database that is a FIFO", "", fifo, "sessions.db: not a regular file (a fifo)"},
      {"a database linked to the zero device", "", zero,
       "sessions.db: not a regular file (a character device)"},
      {"a folder in the database's place", "", [](const stdfs::path& at) { stdfs::create_directory(at); },
       "sessions.db: not a regular file (a folder)"},
      {"a write-ahead log that is a FIFO", "-wal", fifo, "sessions.db-wal: not a regular file (a fifo)"},
      {"a shared-memory file linked to the zero device", "-shm", zero,
       "sessions.db-shm: not a regular file (a character device)"},
      {"a rollback journal that is a FIFO", "-journal", fifo,
       "sessions.db-journal: not a regular file (a fifo)"},
      {"a write-ahead log over the cap", "-wal", sparse(opencode::kMaxDatabase + 1),
       "sessions.db-wal: larger than 4096 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last round planted, since mkfifo and create_symlink fail on an existing
    // name. remove() accepts a missing file, takes an empty folder, and deletes a link without
    // touching its target.
    for (const char* companion : {"", "-wal", "-shm", "-journal"}) stdfs::remove(db.string() + companion);
    stdfs::remove(dir / "kept.db");
    // With a companion under test the database itself is made regular, so a refusal can only come
    // from the companion.
    if (*c.file != '\0') regular(db);
    c.plant(db.string() + c.file);
    const auto got = opencode::query(db, "SELECT 1");
    if (c.reason.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(Json(*got), Json::parse(R"([{"a":1}])"));
    } else {
      ASSERT_FALSE(got.has_value());
      // Joining with "" leaves a trailing separator, so the whole message is compared, path
      // included.
      EXPECT_EQ(got.error(), (dir / "").string() + c.reason);
    }
  }
}

TEST(SqliteQuery, OneThatHangsIsKilledWithItsGroupAndFailsNamingTheDatabase) {
  testing::TempDir dir;
  // The script starts a child in the background, writes that child's pid here and waits, which
  // gives the test a grandchild to look for after the kill.
  const auto pid_file = dir / "helper.pid";
  // It and its child run until they are killed: the failure came while they still ran.
  FakeSqlite fake(testing::while_test_runs() + " & echo $! > '" + pid_file.string() + "'; wait");
  const auto db = dir / "sessions.db";
  const auto got = opencode::query(db, "SELECT 1", 300ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), StartsWith(db.string() + ": sqlite3 did not finish"));
  const auto helper = fs::read_file(pid_file);
  ASSERT_TRUE(helper.has_value());
  const pid_t pid = std::stoi(*helper);
  // Killing only the script would leave this process running. It is polled because a killed
  // process takes a moment to go, and a zombie counts as ended.
  EXPECT_TRUE(testing::eventually([&] { return process_ended(pid); })) << "the child's own child survived";
  // Runs only when the check above failed, so that the survivor does not outlast the test.
  if (!process_ended(pid)) ::kill(pid, SIGKILL);
  // The query above passed its own 300 ms limit, so the default is pinned separately.
  EXPECT_EQ(opencode::kQueryLimit, 30s);
}

TEST(SqliteQuery, AHangingDatabaseFailsOnlyItsUnitAndFreesTheScan) {
  testing::TempDir dir;
  FakeSqlite fake(testing::while_test_runs() + " & wait");
  auto shared = testing::make_test_shared(dir.path());
  const auto db = dir / "stuck.db";
  // An empty file is enough: units() gives nothing for a database that does not exist, and the
  // scan would then have no unit to fail on.
  testing::write_file(db, "");
  // A table of one backend whose reader runs a real query with a 200 ms limit, so the time-out
  // travels the path of any read error: from query to reader to the scan's list of broken units.
  const scan::Backend table[] = {
      {"goose", scan::unstamped([&](const stdfs::path&) { return opencode::units(db); }),
       [](const scan::Unit& unit) -> Read<std::vector<SessionUsage>> {
         auto rows = opencode::query(unit.front(), "SELECT 1", 200ms);
         if (!rows) return std::unexpected(rows.error());
         return std::vector<SessionUsage>{};
       }},
  };
  const auto broken = scan::run(runtime::usage_ledger(*shared), std::nullopt, table);
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].backend, "goose");
  EXPECT_THAT(broken[0].message, StartsWith(db.string() + ": "));
  // The failed unit must not keep the turn or leave the scanning mark set, or later scans would
  // find the ledger still busy.
  EXPECT_FALSE(shared->usage_turn.taken());
  EXPECT_FALSE(shared->usage_scan.lock()->scanning);
}

TEST(OpencodeUsage, UnitsAreTheDatabaseAndItsLog) {
  testing::TempDir dir;
  const auto db = testing::opencode_db(dir.path(), "opencode");
  EXPECT_TRUE(opencode::units(db).empty());
  testing::make_opencode_db(db, {});
  const auto units = opencode::units(db);
  ASSERT_EQ(units.size(), 1u);
  // The log is listed although it does not exist yet, so a unit's paths are not all sure to be
  // there.
  EXPECT_EQ(units[0], (std::vector<stdfs::path>{db, stdfs::path(db.string() + "-wal")}));
  const auto read = opencode::parse("opencode", units[0]);  // no "-wal" file, read all the same
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->empty());
}

TEST(OpencodeUsage, BooksEachAssistantReplyWithTokens) {
  testing::TempDir dir;
  using testing::opencode_reply;
  // Has tokens but the wrong role; the next one has the right role but no tokens. Neither may be
  // booked, so s3 does not appear in the result.
  Json user{{"role", "user"}, {"tokens", {{"input", 5}}}};
  Json no_tokens{{"role", "assistant"}, {"modelID", "m"}};
  const std::vector<testing::OpencodeMessage> messages = {
      {"s1", 1'500,
       opencode_reply("/w/first", "claude-sonnet-4-5",
                      Json{{"input", 10}, {"output", 120}, {"reasoning", 30}})},
      {"s1", kNoonMs,
       opencode_reply("/w/second", "claude-sonnet-4-5",
                      Json{{"input", 1}, {"cache", {{"read", 7}, {"write", 3}}}}, 0.5)},
      {"s2", kNoonMs, opencode_reply("/w/b", "m", Json{{"input", 0}, {"output", 0}}, 0.0)},  // nothing at all
      {"", kNoonMs, opencode_reply("/w/c", "m", Json{{"input", 99}})},                       // no session
      {"s3", kNoonMs, user},
      {"s3", kNoonMs, no_tokens},
  };
  for (const std::string backend : {"opencode", "kilo"}) {
    SCOPED_TRACE(backend);
    const auto db = testing::opencode_db(dir.path(), backend);
    testing::make_opencode_db(db, messages);
    const auto got = opencode::parse(backend, opencode::units(db).at(0));
    ASSERT_TRUE(got.has_value()) << got.error();
    // Only s1 is left. Input is 10 + 1 = 11, output is 120 + 30 reasoning = 150, and the cache
    // counts 7 and 3 come from the second reply. The folder is that of the first reply, and so is
    // the final 10: the second reply's input with cache would be 1 + 7 + 3 = 11.
    EXPECT_EQ(testing::usage_sums(*got, backend),
              (std::vector<UsageSum>{{"s1", "/w/first", 11, 150, 7, 3, 10}}));
    ASSERT_EQ(got->size(), 1u);
    const auto& days = got->front().days;
    // One session is split by local day, oldest first: one reply falls in 1970 and the other in
    // 2026. The second carries its own cost, 0.5, which is taken as it is.
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0].day, local_day(1));  // 1,500 ms is second 1
    EXPECT_GT(days[0].totals.usd, 0.0);    // no cost: priced from the table
    EXPECT_DOUBLE_EQ(days[1].totals.usd, 0.5);
  }
}

TEST(GooseUsage, ReadsRequestsOrElseSessionTotals) {
  struct Case {
    const char* name;
    // Whether the database has a request table at all, which is what decides between requests and
    // session totals.
    bool ledger;
    std::string rows;
    std::vector<UsageSum> want;
  };
  const std::string req =
      "INSERT INTO usage_ledger (session_id, created_timestamp, model, input_tokens, output_tokens, "
      "cache_read_tokens, cache_write_tokens, cost, cost_source) VALUES ";
  const std::string ses =
      "INSERT INTO sessions (id, working_dir, updated_at, accumulated_input_tokens, "
      "accumulated_output_tokens, "
      "accumulated_cache_read_tokens, accumulated_cache_write_tokens, accumulated_cost) VALUES ";
  // Cached tokens are taken out of the input, not below zero: 1000 - 300 - 200 = 500, then 100 -
  // 300 gives 0, so 500 in total, while the final 1000 is the first request's full input. A
  // carried-forward row adds to the sum, 9000 + 40 = 9040, but the base comes from the next
  // request, 40. An existing but empty request table gives no sessions. Session totals give 100 -
  // 30 = 70 and no base.
  const std::vector<Case> cases = {
      {"the input includes the cached tokens",
       true,
       ses + "('a', '/w/a', NULL, 0, 0, 0, 0, NULL);" + req +
           "('a', 1767614400, 'gpt-5', 1000, 1, 300, 200, NULL, NULL), ('a', 1767614401, 'gpt-5', 100, 0, "
           "300, 0, "
           "NULL, NULL);",
       {{"a", "/w/a", 500, 1, 600, 200, 1000}}},
      {"carried forward counts in full and never sets the base",
       true,
       ses + "('a', '/w/a', NULL, 0, 0, 0, 0, NULL);" + req +
           "('a', 1767614000, 'gpt-5', 9000, 0, 0, 0, NULL, 'carried_forward'), ('a', 1767614400, 'gpt-5', "
           "40, 0, "
           "0, 0, NULL, 'reported');",
       {{"a", "/w/a", 9040, 0, 0, 0, 40}}},
      {"a null time is skipped, a missing session row leaves no folder",
       true,
       req + "('a', NULL, 'gpt-5', 70, 0, 0, 0, NULL, NULL), ('b', 1767614400, 'gpt-5', 5, 0, 0, 0, NULL, "
             "NULL), "
             "(NULL, 1767614400, 'gpt-5', 5, 0, 0, 0, NULL, NULL);",
       {{"b", "", 5, 0, 0, 0, 5}}},
      {"an empty request table hides the session totals",
       true,
       ses + "('a', '/w/a', '2026-03-02 10:20:30', 100, 1, 0, 0, NULL);",
       {}},
      {"without a request table the totals are read, null times skipped",
       false,
       ses + "('a', '/w/a', '2026-03-02 10:20:30', 100, 1, 30, 0, NULL), ('b', '/w/b', NULL, 100, 1, 0, 0, "
             "NULL);",
       {{"a", "/w/a", 70, 1, 30, 0, std::nullopt}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto db = dir / ("goose" + std::to_string(n++) + ".db");
    testing::make_goose_db(db, c.ledger, c.rows);
    const auto got = goose::parse(opencode::units(db).at(0));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(testing::usage_sums(*got, "goose"), c.want);
    // Session totals name neither a model nor single requests, so all of it lands on the day of
    // updated_at, read as UTC, under the model "unknown".
    if (!c.ledger && !got->empty()) {
      ASSERT_EQ(got->front().days.size(), 1u);
      EXPECT_EQ(got->front().days[0].day, local_day(1'772'446'830));  // 2026-03-02T10:20:30Z
      EXPECT_EQ(got->front().days[0].model, "unknown");
    }
  }
  testing::TempDir dir;
  FakeSqlite failing("echo 'Error: database is locked' >&2; exit 1");
  testing::write_file(dir / "g.db", "");
  // A failing sqlite must come out as an error, not pass for a database without a request table or
  // without sessions. The exact match also shows that the path is put in front just once.
  const auto got = goose::parse(opencode::units(dir / "g.db").at(0));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (dir / "g.db").string() + ": Error: database is locked");
}

TEST(AgyUsage, UnitsTakeOneTranscriptPerConversationThenTheDatabase) {
  testing::TempDir dir;
  const auto home = dir.path();
  EXPECT_TRUE(agy::units(home).empty());
  const auto planner = testing::agy_planner("2026-01-05T12:00:00Z", "gemini-3-pro", 10, 0, 1);
  testing::write_lines(testing::agy_transcript(home, "c1"), {planner});
  // Holds two replies where transcript.jsonl holds one, so reading this file, or both, would
  // change the 10 expected for c1.
  testing::write_lines(testing::agy_transcript(home, "c1", "transcript_full.jsonl"), {planner, planner});
  testing::write_lines(testing::agy_transcript(home, "c2", "transcript_full.jsonl"), {planner});
  std::filesystem::create_directories(testing::agy_root(home) / "brain" / "c3");  // no transcript
  testing::make_agy_db(home, {{"c1", R"(["file:///w/my%20app"])"},
                              {"c2", R"(["file:///w/100%zz%4"])"},
                              {"c3", R"(["https://x/y"])"}});
  const auto units = agy::units(home);
  ASSERT_EQ(units.size(), 1u);
  const auto db = testing::agy_root(home) / "conversation_summaries.db";
  // All conversations share one unit because the one database holds the folders for all of them.
  // c3 has no transcript and adds no path.
  EXPECT_EQ(units[0], (std::vector<stdfs::path>{testing::agy_transcript(home, "c1"),
                                                testing::agy_transcript(home, "c2", "transcript_full.jsonl"),
                                                db, stdfs::path(db.string() + "-wal")}));
  const auto got = agy::parse(units[0]);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(
      testing::usage_sums(*got, "agy"),
      (std::vector<UsageSum>{{"c1", "/w/my app", 10, 1, 0, 0, 10}, {"c2", "/w/100%zz%4", 10, 1, 0, 0, 10}}));

  testing::make_agy_db(home, {{"c1", R"(["https://x/y"])"}});  // a later row replaces an earlier one
  const auto again = agy::parse(agy::units(home).at(0));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->at(0).cwd, "");

  // The transcripts still read, yet the whole unit fails, as the folders cannot be looked up.
  FakeSqlite failing("exit 3");
  const auto broken = agy::parse(agy::units(home).at(0));
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(), StartsWith(db.string() + ": "));
}

TEST(AgyContext, ReportsTheNewestPlannerResponseWithTokens) {
  testing::TempDir dir;
  const auto home = dir.path();
  const auto when = "2026-01-05T12:00:00Z";
  // The search has to pass over the torn last line, the reply with zero tokens and the user line
  // that merely mentions PLANNER_RESPONSE. It stops at 100 + 20 + 3 = 123, not at the older reply
  // with 10.
  testing::write_lines(testing::agy_transcript(home, "c1"),
                       {testing::agy_planner(when, "claude-opus-4-5", 10, 0, 0),
                        testing::agy_planner(when, "gpt-oss-120b-medium", 100, 20, 3),
                        Json{{"type", "USER_INPUT"}, {"note", "PLANNER_RESPONSE"}},
                        testing::agy_planner(when, "gpt-oss-120b-medium", 0, 0, 0)},
                       "{\"type\":\"PLANNER_RESPONSE\",torn\r\n");
  EXPECT_EQ(agy::latest_context(home, "c1"),
            Json::parse(R"({"sessionUpdate":"usage_update","used":123,"size":131072})"));

  // Nothing for ids that are no plain name, even when a transcript sits where they would lead.
  testing::write_lines(testing::agy_root(home) / ".system_generated" / "logs" / "transcript.jsonl",
                       {testing::agy_planner(when, "m", 1, 1, 1)});
  testing::write_lines(
      testing::agy_root(home) / "brain" / "a" / "b" / ".system_generated" / "logs" / "transcript.jsonl",
      {testing::agy_planner(when, "m", 1, 1, 1)});
  // ".." and "a/b" would lead to the two transcripts just planted, and "c1/../c1" to the real one
  // of c1, so a plain check that the file exists would let them through. "missing" is a proper
  // name without a transcript.
  for (const std::string id : {"", "..", "a/b", "missing", "c1/../c1"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(agy::latest_context(home, id), std::nullopt);
  }
  // With no reply that has tokens there is no report at all, rather than one saying 0 used.
  testing::write_lines(testing::agy_transcript(home, "zeros"), {testing::agy_planner(when, "m", 0, 0, 0)});
  EXPECT_EQ(agy::latest_context(home, "zeros"), std::nullopt);
  // A transcript that is a link to a device is not read.
  std::filesystem::create_directories(testing::agy_transcript(home, "device").parent_path());
  std::filesystem::create_symlink("/dev/zero", testing::agy_transcript(home, "device"));
  EXPECT_EQ(agy::latest_context(home, "device"), std::nullopt);
}

TEST(AgyContext, WindowFollowsTheModelsName) {
  // Names match by prefix, ignoring case. "claude" lacks the hyphen and "x-gpt-oss-120b" does not
  // start with the name, so both get the default of 1,048,576, as does an empty name.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"Claude-x", 1'000'000},   {"CLAUDE-opus", 1'000'000},    {"gpt-oss-120b-x", 131'072},
      {"GPT-OSS-120B", 131'072}, {"x-gpt-oss-120b", 1'048'576}, {"claude", 1'048'576},
      {"", 1'048'576},           {"gemini-3-pro", 1'048'576},
  };
  for (const auto& [model, size] : cases) EXPECT_EQ(agy::context_window(model), size) << model;
}

}  // namespace
}  // namespace talvo::usage
