/*
 * Checks the usage store at three levels: parsing its JSON strictly, writing text equal to the
 * JSON library's, and loading and saving a real file. Parsing refuses the whole text for one bad
 * value, while loading a file saves what it can: it drops damaged session records or log stamps,
 * or moves the file aside and starts empty. Dropping a session record also drops the log stamps,
 * so that the logs are read again and can fill the gap. The last test covers adding totals without
 * overflow.
 */
#include "store/usage/usage_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"

namespace talvo::usage {
namespace {

namespace stdfs = std::filesystem;

// Has both forms of the optional parts: a session with amounts and a base, and one with zero
// totals and no base. The version is left at its default, which the save test expects to see in
// the text as 3.
Store sample_store() {
  Store s;
  Totals t;
  t.input = 70;
  t.output = 30;
  t.cache_write = 100;
  t.cache_write_1h = 30;
  t.usd = 0.5;
  t.usd_in = 0.25;
  t.usd_saved = 0.1;
  s.sessions["claude:s1"] = SessionUsage{"claude", "s1", "/p/app", 120, {DayRow{"2026-03-01", "m", t}}};
  s.sessions["codex:s2"] =
      SessionUsage{"codex", "s2", "/p/web", std::nullopt, {DayRow{"2026-03-02", "unknown", {}}}};
  s.sources["/h/a.jsonl"] = Stamp{1700000000, 42};
  s.dirs["/p/app"] = "app";
  // Given out of order on purpose: the saved text must list them as /a, /w.
  s.roots = {"/w", "/a"};
  s.prices = "2026-12-04";
  return s;
}

// What each document reads as, or that it fails.
TEST(UsageStoreCodec, ReadsTheFileFormStrictly) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Store&)> check;  // null: the document must fail
  };
  // Left open after the session id. A case adds the remaining keys and then three closing braces,
  // for the record, the sessions map and the document.
  const std::string session_head = R"({"sessions":{"claude:s":{"backend":"claude","session_id":"s",)";
  const std::vector<Case> cases = {
      {"empty object", "{}",
       [](const Store& s) {
         // A text without a version reads as 0 and not as the current one; this is how a file load
         // can tell that it was not written in version 3.
         EXPECT_EQ(s.version, 0u);
         EXPECT_TRUE(s.sessions.empty() && s.sources.empty() && s.dirs.empty() && s.roots.empty());
         EXPECT_EQ(s.prices, "");
       }},
      {"empty totals are zeros, an integer amount reads as a double",
       session_head + R"("cwd":"/p","days":[{"day":"2026-01-05","model":"m","totals":{}},)" +
           R"({"day":"2026-01-05","model":"n","totals":{"usd":1}}]}}})",
       [](const Store& s) {
         const auto& days = s.sessions.at("claude:s").days;
         // Keys missing from totals read as zeros, although a day row without `model` or a session
         // without `cwd` fails.
         EXPECT_EQ(days[0].totals, Totals{});
         Totals one;
         one.usd = 1.0;
         EXPECT_EQ(days[1].totals, one);
         // A missing `base` reads the same as a null one, which the next case checks.
         EXPECT_FALSE(s.sessions.at("claude:s").base);
       }},
      {"null base is none", session_head + R"("cwd":"/p","base":null,"days":[]}}})",
       [](const Store& s) { EXPECT_FALSE(s.sessions.at("claude:s").base); }},
      {"repeated roots collapse", R"({"roots":["/b","/a","/b"]})",
       [](const Store& s) {
         // A repeated value in the roots list is harmless, unlike a repeated key in an object,
         // which fails in the cases below.
         EXPECT_EQ(s.roots, (std::set<std::string>{"/a", "/b"}));
       }},
      {"unknown keys are skipped", R"({"version":3,"later":{"x":1}})",
       [](const Store& s) { EXPECT_EQ(s.version, 3u); }},
      {"session without cwd", session_head + R"("days":[]}}})", nullptr},
      {"day row without model", session_head + R"("cwd":"/p","days":[{"day":"d","totals":{}}]}}})", nullptr},
      {"null amount",
       session_head + R"("cwd":"/p","days":[{"day":"d","model":"m","totals":{"usd":null}}]}}})", nullptr},
      {"negative mtime", R"({"sources":{"/a":{"mtime":-1,"size":1}}})", nullptr},
      {"fractional size", R"({"sources":{"/a":{"mtime":1,"size":1.5}}})", nullptr},
      {"stamp without size", R"({"sources":{"/a":{"mtime":1}}})", nullptr},
      {"key twice in the root", R"({"prices":"a","prices":"b"})", nullptr},
      {"key twice in a map", R"({"dirs":{"/a":"x","/a":"y"}})", nullptr},
      {"key twice in a record", R"({"sources":{"/a":{"mtime":1,"size":1,"size":2}}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = json::from_str<Store>(c.text);
    // A case without a check is done once the read has failed, as there is no store to look at.
    if (!c.check) {
      EXPECT_FALSE(read.has_value());
      continue;
    }
    // Must stop the test on failure, because the next line uses the value.
    ASSERT_TRUE(read.has_value()) << read.error().fmt();
    c.check(*read);
  }
}

class UsageStoreFile : public ::testing::Test {
 protected:
  stdfs::path file() const { return dir_.path() / "usage.json"; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
  // The assertion returns from this helper alone: after a failed write the test is marked as
  // failed, but its caller goes on.
  void write(std::string_view text) { ASSERT_TRUE(fs::write_atomic(file(), text).has_value()); }

  testing::TempDir dir_;
};

// The text is written without building the document, and is the library's text of it byte for
// byte, and loads back as it was: texts that need escaping, numbers at every size and sign, a
// missing base, empty parts.
TEST(UsageStoreCodec, TextIsTheLibrarysTextOfTheDocument) {
  Store s = sample_store();
  // Numbers whose text is easy to get wrong: negative zero, both sides of where exponents may
  // start, the smallest double above zero and the largest one.
  const double amounts[] = {0.0,           -0.0, 1.0,  0.1,   1e15,   1e16,
                            123456789.125, 1e-5, -2.5, 1e300, 5e-324, std::numeric_limits<double>::max()};
  Totals t;
  t.input = std::numeric_limits<std::uint64_t>::max();
  // Takes six amounts a turn, so the twelve give sessions `x:0` and `x:6`. The length of the array
  // must stay a multiple of six, or the last turn reads past its end.
  for (std::size_t i = 0; i < std::size(amounts); i += 6) {
    t.usd = amounts[i];
    t.usd_in = amounts[i + 1];
    t.usd_out = amounts[i + 2];
    t.usd_cache_read = amounts[i + 3];
    t.usd_cache_write = amounts[i + 4];
    t.usd_saved = amounts[i + 5];
    // The id needs escapes for a quote, a backslash, a tab and a control byte, and the folder ends
    // in a byte that is not valid UTF-8.
    s.sessions["x:" + std::to_string(i)] = SessionUsage{
        "x", "q\"\\\t\x01\x7f", "/p/\u00e9\xff", i, {DayRow{"d", "m\n", t}, DayRow{"e", "", {}}}};
  }
  s.sessions["x:none"] = SessionUsage{"x", "", "", std::nullopt, {}};
  s.sources["/h/\"b\".jsonl"] = Stamp{0, std::numeric_limits<std::uint64_t>::max()};
  // This stamp sets `unsure` but no device, inode or change time, and the next one sets them all,
  // so both forms are written.
  s.sources["/h/c.jsonl"] = Stamp{.mtime = 1700000000, .size = 7, .unsure = true};
  // The inode is the largest unsigned and the change time the lowest signed 64-bit number: a
  // writer that passed either through the other type or a double would change it.
  s.sources["/h/d.jsonl"] = Stamp{.mtime = 1700000000,
                                  .size = 7,
                                  .dev = 2049,
                                  .ino = std::numeric_limits<std::uint64_t>::max(),
                                  .ctime = std::numeric_limits<std::int64_t>::min(),
                                  .unsure = true};
  s.dirs["/p/\u00e9"] = "caf\u00e9";
  s.roots.insert("/r\\s");
  s.prices = "";
  // Two separate writers must agree here: `to_text` and the dump of the document. A field added to
  // one and not the other fails this line.
  EXPECT_EQ(s.to_text(), json::dump(s.to_ojson()));
  EXPECT_EQ(Store{}.to_text(), json::dump(Store{}.to_ojson()));
  // And it loads back as it was (its invalid UTF-8 replaced as it is written).
  testing::TempDir dir;
  ASSERT_TRUE(s.save(dir / "usage.json").has_value());
  // Compares texts and not stores: the \xff in memory comes back as a replacement character, so
  // the stores themselves differ.
  EXPECT_EQ(Store::load(dir / "usage.json").to_text(), s.to_text());
}

TEST_F(UsageStoreFile, SavesCompactInDeclaredOrderAndReadsItBack) {
  const Store s = sample_store();
  ASSERT_TRUE(s.save(file()).has_value());
  const auto text = fs::read_file(file());
  ASSERT_TRUE(text.has_value());
  // Amounts keep a decimal point even when zero, as in `0.0`, while counts are plain integers.
  EXPECT_TRUE(
      text->starts_with(R"({"version":3,"sessions":{"claude:s1":{"backend":"claude","session_id":"s1",)"
                        R"("cwd":"/p/app","base":120,"days":[{"day":"2026-03-01","model":"m","totals":)"
                        R"({"input":70,"output":30,"cache_read":0,"cache_write":100,"cache_write_1h":30,)"
                        R"("usd":0.5,"usd_in":0.25,"usd_out":0.0,)"))
      << *text;
  // An unset base is written as null, not left out.
  EXPECT_THAT(*text, ::testing::HasSubstr(R"("cwd":"/p/web","base":null,)"));
  EXPECT_TRUE(text->ends_with(R"("dirs":{"/p/app":"app"},"roots":["/a","/w"],"prices":"2026-12-04"})"))
      << *text;
  // No text in the sample holds a space or a line break, so one found here could come only from
  // the formatting.
  EXPECT_EQ(text->find_first_of(" \n"), std::string::npos);
  // Nothing but the saved file may remain, so a temporary file left by the save would fail this.
  EXPECT_EQ(entries(), (std::vector<std::string>{"usage.json"}));
  EXPECT_EQ(Store::load(file()), s);
}

TEST_F(UsageStoreFile, LoadStartsEmptyOrForgetsSourcesAsTheFileRequires) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool moved_aside;
    std::vector<std::string> sessions;
    // How many log stamps survive the load. With 0, which is the default, every log has to be read
    // again.
    std::size_t sources = 0;
    std::string says;  // on standard error, when it is neither moved aside nor silent
  };
  // The amount is pasted in as raw JSON, so a case can pass `null`, or add a further key:
  // `1,"input":-1` gives a valid amount followed by a negative count.
  const auto record = [](const std::string& id, const std::string& usd) {
    return R"("x:)" + id + R"(":{"backend":"x","session_id":")" + id +
           R"(","cwd":"/p","days":[{"day":"d","model":"m","totals":{"usd":)" + usd + "}}]}";
  };
  const std::string sources = R"("sources":{"/a":{"mtime":1,"size":2}})";
  // Has no outer braces and no version, so that each case can put its own version, or none, in
  // front.
  const std::string two =
      R"("sessions":{"x:1":{"backend":"x","session_id":"1","cwd":"/p","days":[]}},)" + sources;
  const auto other_version = [](const std::string& version) {
    return "written in version " + version +
           " where this runtime writes 3; kept its sessions, and every log will be read again\n";
  };
  // How much is lost depends on where the damage is. A session record that does not read is left
  // out, and the stamps go with it. A stamp that does not read goes alone, since its log can be
  // read again. Another version keeps the sessions but no stamps. Damage elsewhere, such as in
  // `dirs` or `prices`, moves the file aside. A session key given twice loses both records, as
  // neither can be preferred: of x:1, x:1 and x:2, just x:2 stays.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, {}},
      {"an opening brace", "{", true, {}},
      {"not UTF-8", "{\"prices\":\"\xff\"}", true, {}},
      {"a key twice", R"({"version":3,"version":3})", true, {}},
      {"version 2", "{\"version\":2," + two + "}", false, {"x:1"}, 0, other_version("2")},
      {"no version", "{" + two + "}", false, {"x:1"}, 0, other_version("0")},
      {"invalid UTF-8 outside the session records",
       "{\"version\":3," + two + ",\"dirs\":{\"/\xff\":\"p\"}}",
       true,
       {}},
      {"one record holding invalid UTF-8",
       "{\"version\":3,\"sessions\": {" + record("1", "1.5") + " , " + record("2\xfe", "2") + ",\n" +
           record("3", "2") + "}," + sources + "}",
       false,
       {"x:1", "x:3"},
       0,
       "left out 1 session record(s) that did not read (x:2\uFFFD); every log will be read again\n"},
      {"version 3", "{\"version\":3," + two + "}", false, {"x:1"}, 1},
      {"sessions not a map", R"({"version":3,"sessions":[],)" + sources + "}", true, {}},
      {"one record with a null amount",
       "{\"version\":3,\"sessions\":{" + record("1", "1.5") + "," + record("2", "null") + "," +
           record("3", "2") + "}," + sources + "}",
       false,
       {"x:1", "x:3"},
       0,
       "left out 1 session record(s) that did not read (x:2); every log will be read again\n"},
      {"one record holding a number out of range",
       "{\"version\":3,\"sessions\":{" + record("1", "1.5") + "," + record("2", "1e999") + "," +
           record("3", "2") + "}," + sources + "}",
       false,
       {"x:1", "x:3"},
       0,
       "left out 1 session record(s) that did not read (x:2); every log will be read again\n"},
      {"records holding a count past 2^64 - 1, a negative count and a text for a count",
       "{\"version\":3,\"sessions\":{" + record("1", "1.5") + "," +
           record("2", "1,\"input\":18446744073709551616") + "," + record("3", "1,\"input\":-1") + "," +
           record("4", "1,\"input\":\"7\"") + "," + record("5", "2") + "}," + sources + "}",
       false,
       {"x:1", "x:5"},
       0,
       "left out 3 session record(s) that did not read (x:2, x:3, x:4); every log will be read again\n"},
      {"a number out of range outside the session records",
       "{\"version\":3," + two + ",\"prices\":1e999}",
       true,
       {}},
      {"stamps whose device, inode or change time do not read",
       "{\"version\":3,\"sessions\":{" + record("1", "1") + "},\"sources\":{" +
           R"("/b":{"mtime":1,"size":2,"ino":18446744073709551616},)"
           R"("/a":{"mtime":1,"size":2,"dev":3,"ino":4,"ctime":-1},)"
           R"("/c":{"mtime":1,"size":2,"dev":-1},"/d":{"mtime":1,"size":2,"ino":"4"},)"
           R"("/e":{"mtime":1,"size":2,"ctime":1.5},"/f":{"mtime":1,"size":2,"ctime":1e30}}})",
       false,
       {"x:1"},
       1,
       "left out 5 log stamp(s) that did not read (/b, /c, /d, /e, /f); those logs will be read again\n"},
      {"one record whose key repeats",
       "{\"version\":3,\"sessions\":{" + record("1", "1") + "," + record("1", "2") + "," + record("2", "3") +
           "}," + sources + "}",
       false,
       {"x:2"},
       0,
       "left out 1 session record(s) that did not read (x:1); every log will be read again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The cases share one folder, so the file or kept copy of the case before must go first, or
    // the count of entries below would be wrong.
    for (const auto& e : stdfs::directory_iterator(dir_.path())) stdfs::remove(e.path(), ec);
    if (c.text) write(*c.text);
    Store s;
    std::string said;
    {
      testing::StderrCapture err;
      s = Store::load(file());
      // The full message holds the name of the kept copy, which is not known beforehand, so this
      // waits for its ending and the pattern below checks the rest.
      if (c.moved_aside) {
        EXPECT_TRUE(err.wait_for("started empty\n"));
      } else if (!c.says.empty()) {
        EXPECT_TRUE(err.wait_for(c.says));
      }
      // A silent case has nothing to wait for; `text()` itself takes whatever was written to the
      // pipe before this call.
      said = err.text();
    }
    // Holds for every case, including a file of version 2 and one with no version: what is loaded
    // carries the current version.
    EXPECT_EQ(s.version, kStoreVersion);
    EXPECT_EQ(s.sources.size(), c.sources);
    std::vector<std::string> keys;
    for (const auto& [key, session] : s.sessions) keys.push_back(key);
    EXPECT_EQ(keys, c.sessions);
    const auto names = entries();
    if (c.moved_aside) {
      ASSERT_EQ(names.size(), 1u);
      EXPECT_TRUE(names[0].starts_with("usage.json.corrupt-")) << names[0];
      EXPECT_THAT(said, ::testing::MatchesRegex("usage: .+; kept it at .*/usage\\.json\\.corrupt-[0-9]+ and "
                                                "started empty\n"));
    } else if (c.says.empty()) {
      // Silence is part of the contract: a missing file or a good one must not print anything.
      EXPECT_EQ(said, "");
    } else {
      // The whole output is compared, so a second message or a wrong list of left-out records
      // fails too.
      EXPECT_EQ(said, "usage: " + file().string() + ": " + c.says);
    }
  }
}

// A folder in the file's place stands for any file that exists and cannot be read.
TEST_F(UsageStoreFile, AnUnreadableFileIsNeverSavedOver) {
  // The inner folder is there to show later that the refused save left the place untouched.
  std::filesystem::create_directories(file() / "inside");
  Store s;
  {
    testing::StderrCapture err;
    s = Store::load(file());
    EXPECT_TRUE(err.wait_for("won't save over it until it reads\n"));
  }
  EXPECT_EQ(s, Store{});
  // Saves another store than the one that was loaded, so the refusal cannot hang on the loaded
  // object.
  const auto refused = sample_store().save(file());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().fmt(), ::testing::HasSubstr("usage.json couldn't be read"));
  EXPECT_TRUE(std::filesystem::exists(file() / "inside"));
  // Once the obstacle is gone a save must work again, with no load in between.
  std::filesystem::remove_all(file());
  ASSERT_TRUE(sample_store().save(file()).has_value());
  EXPECT_EQ(Store::load(file()), sample_store());
}

TEST(UsageTotals, AddSaturatesCountersAndAmounts) {
  Totals a;
  // One below the limit: adding 5 would wrap round to 3 in plain unsigned arithmetic, but the sum
  // has to stop at the limit.
  a.input = UINT64_MAX - 1;
  a.usd = 1.5;
  Totals b;
  b.input = 5;
  b.output = 2;
  b.usd = 0.25;
  a.add(b);
  EXPECT_EQ(a.input, UINT64_MAX);
  EXPECT_EQ(a.output, 2u);
  EXPECT_DOUBLE_EQ(a.usd, 1.75);

  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Sums stop at the largest finite double of either sign. Infinities act as that limit before the
  // addition, so plus and minus infinity give 0 and not NaN, and NaN itself acts as 0, so NaN and
  // 2 give 2.
  const struct {
    double a, b, sum;
  } amounts[] = {
      {1e308, 1e308, kMax}, {kMax, kMax, kMax}, {-kMax, -1e308, -kMax}, {kMax, -kMax, 0},
      {kInf, 1, kMax},      {-kInf, 0, -kMax},  {kInf, -kInf, 0},       {std::nan(""), 2, 2},
  };
  for (const auto& c : amounts) {
    SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
    Totals x;
    x.usd_saved = c.a;
    Totals y;
    y.usd_saved = c.b;
    x.add(y);
    // Exact comparison is right here, because each expected sum is a limit or a small whole
    // number.
    EXPECT_EQ(x.usd_saved, c.sum);
  }

  // A saturated amount is written and read back as it is.
  testing::TempDir dir;
  Store store = sample_store();
  // The true sum, 2e308, is past the largest double. Stopping at the limit matters for the file,
  // since JSON has no way to write infinity.
  store.sessions.at("claude:s1").days[0].totals.usd = add_amount(1e308, 1e308);
  ASSERT_TRUE(store.save(dir.path() / "usage.json").has_value());
  EXPECT_EQ(Store::load(dir.path() / "usage.json"), store);
}

}  // namespace
}  // namespace talvo::usage
