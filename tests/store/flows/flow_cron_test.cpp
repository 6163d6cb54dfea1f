/*
 * Checks the cron parser and matcher: the error texts, the bit sets a field turns into, matching
 * against local wall-clock minutes, and agreement with a Python library on random input. Matching
 * reads the process-wide time zone, so tests that change TZ call `tzset` after setting it and
 * again once it is restored. The last test passes its cases to a Python script through a file and
 * compares one string of 0s and 1s per expression; it is skipped where the library can't be
 * imported.
 */
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/flows/flow_cron.h"
#include "support/base/temp_dir.h"

namespace talvo::scheduler {
namespace {

// Seconds since the epoch of a local wall-clock time under the current TZ.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets `mktime` work out whether daylight saving time holds on that date. With 0, midnight on
  // 2024-09-13 in Berlin would be taken as standard time and come out as 01:00.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Runs `body` once under each zone (UTC, and one with daylight saving time).
template <class F>
void in_each_zone(F body) {
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    // Declared inside the loop, so TZ is put back at the end of each pass, before the next zone is
    // set.
    testing::ScopedEnv env;
    env.set("TZ", zone);
    tzset();
    SCOPED_TRACE(zone);
    body();
  }
  // By now TZ has its old value again, but the C library still holds the last zone it read;
  // without this call Berlin could leak into later tests.
  tzset();
}

TEST(Cron, RefusedExpressionsNameTheItem) {
  struct Case {
    std::string expr;
    std::string error;
  };
  // Range errors quote the whole item and the limits of its field. A backwards range such as
  // "10-5" is refused, not wrapped around the hour. A step too big for its number type is a bad
  // step, an empty list item leaves nothing after "bad value: ", and names such as "mon" are not
  // accepted.
  const Case cases[] = {
      {"60 * * * *", "60 is out of range (0-59)"},
      {"* * 0 * *", "0 is out of range (1-31)"},
      {"* * * 13 *", "13 is out of range (1-12)"},
      {"10-5 * * * *", "10-5 is out of range (0-59)"},
      {"5-70/5 * * * *", "5-70/5 is out of range (0-59)"},
      {"*/0 * * * *", "step can't be 0: */0"},
      {"*/x * * * *", "bad step: */x"},
      {"1/ * * * *", "bad step: 1/"},
      {"*/99999999999 * * * *", "bad step: */99999999999"},
      {"-5 * * * *", "bad range: -5"},
      {"5- * * * *", "bad range: 5-"},
      {"- * * * *", "bad range: -"},
      {"+ * * * *", "bad value: +"},
      {"1,,2 * * * *", "bad value: "},
      {"* * * * mon", "bad value: mon"},
      {"* * * jan *", "bad value: jan"},
      {"* * * *", "cron needs 5 fields (minute hour day month weekday), got 4: * * * *"},
      {"hourly", "cron needs 5 fields (minute hour day month weekday), got 1: hourly"},
      {"* * * * * *", "cron needs 5 fields (minute hour day month weekday), got 6: * * * * * *"},
  };
  for (const auto& c : cases) {
    auto cron = parse(c.expr);
    ASSERT_FALSE(cron) << c.expr;
    EXPECT_EQ(cron.error(), c.error) << c.expr;
  }
}

TEST(Cron, FieldSets) {
  // Bit n stands for the value n, so a step of 15 from 0 sets bits 0, 15, 30 and 45.
  EXPECT_EQ(parse("*/15 * * * *")->minutes, (1ull << 0) | (1ull << 15) | (1ull << 30) | (1ull << 45));
  // A single number with a step stays that one minute; it does not go on to 20, 35 and 50.
  EXPECT_EQ(parse("5/15 * * * *")->minutes, 1ull << 5);
  EXPECT_EQ(parse("+5 * * * *")->minutes, 1ull << 5);
  // The step counts from the start of the range: 0, then 7, and 14 is already past 10. The list
  // then adds 58.
  EXPECT_EQ(parse("0-10/7,58 * * * *")->minutes, (1ull << 0) | (1ull << 7) | (1ull << 58));
  EXPECT_EQ(parse("  1   2 3 4 5  ")->hours, 1u << 2);
  // 7 is a second way to write Sunday and lands on bit 0, so 0-7 still fills just seven bits.
  EXPECT_EQ(parse("* * * * 7")->weekdays, 1u);
  EXPECT_EQ(parse("* * * * 0-7")->weekdays, 0x7Fu);
  const auto any = parse("* * * * *");
  EXPECT_TRUE(any->day_any && any->weekday_any);
  const auto step_one = parse("* * */1 * *");
  EXPECT_FALSE(step_one->day_any);
  EXPECT_EQ(step_one->days, 0xFFFFFFFEu);
}

TEST(Cron, MatchesLocalMinutes) {
  struct Case {
    std::string expr;
    int y, mo, d, h, mi;
    bool match;
  };
  // 2024-01-01 is a Monday; 2024-09-13 a Friday; 2024-03-31 the day Berlin moves its clocks on.
  const Case cases[] = {
      {"0 9 * * 1-5", 2024, 1, 1, 9, 0, true},   {"0 9 * * 1-5", 2024, 1, 6, 9, 0, false},
      {"0 9 * * 1-5", 2024, 1, 2, 9, 1, false},  {"0 0 1 * 1", 2024, 2, 1, 0, 0, true},
      {"0 0 1 * 1", 2024, 1, 8, 0, 0, true},     {"0 0 1 * 1", 2024, 1, 9, 0, 0, false},
      {"0 0 */1 * 1", 2024, 1, 10, 0, 0, true},  {"0 0 13 * 5", 2024, 9, 13, 0, 0, true},
      {"0 0 13 * 5", 2024, 2, 13, 0, 0, true},   {"0 0 13 * 5", 2024, 2, 16, 0, 0, true},
      {"0 0 13 * 5", 2024, 2, 14, 0, 0, false},  {"0 0 * * 5", 2024, 2, 13, 0, 0, false},
      {"0 0 * * 7", 2024, 1, 7, 0, 0, true},     {"0 0 * * 0", 2024, 1, 7, 0, 0, true},
      {"30 3 31 3 *", 2024, 3, 31, 3, 30, true}, {"*/15 * * * *", 2024, 3, 31, 12, 45, true},
      {"0 12 * 2 *", 2024, 3, 1, 12, 0, false},
  };
  // Both the expression and the test time are wall-clock values, so the same answers must hold in
  // each zone, even on the day the clocks change.
  in_each_zone([&] {
    for (const auto& c : cases) {
      const auto cron = parse(c.expr);
      ASSERT_TRUE(cron) << c.expr;
      const auto t = local_time(c.y, c.mo, c.d, c.h, c.mi);
      EXPECT_EQ(cron->matches_ts(t), c.match)
          << c.expr << " at " << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi;
      if (c.match) {
        EXPECT_TRUE(cron->matches_ts(t + 59)) << c.expr << ": every second of the minute matches";
      }
    }
  });
}

// ---------------------------------------------------------------------------------------------
// The widely used Python cron library as an oracle on random expressions. Two readings differ on
// purpose and are not generated: a single number with a step ("5/15", here minute 5 alone) and a
// day or weekday field that holds every value without being "*" ("*/1", "0-5,6": here the day and
// weekday then join by "or", there such a field counts as "*").

std::string random_field(std::mt19937& rng, unsigned lo, unsigned hi, bool day_like) {
  std::uniform_int_distribution<int> pick(0, 5);
  std::uniform_int_distribution<unsigned> value(lo, hi);
  auto item = [&]() -> std::string {
    switch (pick(rng)) {
      case 0: return "*";
      case 1: return std::to_string(value(rng));
      case 2: {
        unsigned a = value(rng), b = value(rng);
        // Ranges are put in order because `parse` refuses a backwards one.
        if (a > b) std::swap(a, b);
        return std::to_string(a) + "-" + std::to_string(b);
      }
      case 3: {
        unsigned a = value(rng), b = value(rng);
        if (a > b) std::swap(a, b);
        return std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(1 + rng() % 7);
      }
      case 4: return "*/" + std::to_string(day_like ? 2 + rng() % 6 : 1 + rng() % 20);
      default: return std::to_string(value(rng)) + "," + std::to_string(value(rng));
    }
  };
  for (;;) {
    std::string out = item();
    // A plain "*" gets no extra value: "*,5" would hold everything without being "*", the very
    // form to avoid in the day fields.
    if (rng() % 4 == 0 && out != "*") out += "," + std::to_string(value(rng));
    const auto set = field(out, lo, hi);
    // Sets the bits lo to hi: for 1 to 31 that is 0xFFFFFFFE, for 0 to 6 it is 0x7F. Minutes need
    // a shift by 60, hence the 64-bit type.
    const std::uint64_t all = ((std::uint64_t{1} << (hi + 1)) - 1) & ~((std::uint64_t{1} << lo) - 1);
    // Ranges and lists can fill the field by chance, as "0-6" does for weekdays; such a draw is
    // thrown away and made again.
    if (day_like && out != "*" && set && set->bits == all) continue;
    return out;
  }
}

TEST(Cron, AgreesWithThePythonLibraryOnRandomExpressions) {
  const char* python = "/usr/bin/python3";
  if (std::system((std::string(python) + " -c 'import croniter' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "python3-croniter is not installed (scripts/bootstrap installs it)";
  }
  // The fixed seed lets a failing case come up again on the next run of the same build.
  std::mt19937 rng(20241215);
  std::vector<std::string> exprs;
  for (int i = 0; i < 120; ++i) {
    exprs.push_back(random_field(rng, 0, 59, false) + " " + random_field(rng, 0, 23, false) + " " +
                    random_field(rng, 1, 31, true) + " " + random_field(rng, 1, 12, false) + " " +
                    random_field(rng, 0, 6, true));
  }
  // Minutes spread over four years, in UTC, read by both as wall-clock times.
  std::vector<std::time_t> times;
  for (int i = 0; i < 250; ++i)
    times.push_back(1704067200 + static_cast<std::time_t>(rng() % (4 * 366 * 1440)) * 60);

  testing::TempDir dir;
  const auto input = dir / "cases.txt";
  std::string lines;
  for (const auto& e : exprs) lines += e + "\n";
  // The script splits the file at this line. No generated field can contain two hyphens in a row,
  // so it can't be mistaken for an expression.
  lines += "--\n";
  for (auto t : times) lines += std::to_string(t) + "\n";
  testing::write_file(input, lines);
  // Prints one line per expression with one character per time, both in input order; the
  // comparison below relies on that order.
  const std::string script =
      "import sys, datetime\n"
      "from croniter import croniter\n"
      "exprs, times = open(sys.argv[1]).read().split('--\\n')\n"
      "times = [int(t) for t in times.split()]\n"
      "for e in exprs.splitlines():\n"
      "    print(''.join('1' if croniter.match(e, datetime.datetime.utcfromtimestamp(t)) else '0' for t in "
      "times))\n";
  testing::write_file(dir / "oracle.py", script);
  FILE* pipe =
      popen((std::string(python) + " " + (dir / "oracle.py").string() + " " + input.string()).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // The output has been read to its end before this waits for the child, so the child can't block
  // on a full pipe. A status other than 0 means the script failed and its output can't be relied
  // on.
  ASSERT_EQ(pclose(pipe), 0);

  // Python reads the times as UTC, so the matcher must too. The pointer allows TZ to be restored
  // before the final `tzset`; a plain local would restore it only after that call.
  auto env = std::make_unique<testing::ScopedEnv>();
  env->set("TZ", "UTC");
  tzset();
  std::size_t line_start = 0;
  for (const auto& e : exprs) {
    const auto line_end = out.find('\n', line_start);
    ASSERT_NE(line_end, std::string::npos) << "the oracle stopped before " << e;
    const std::string expected = out.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    const auto cron = parse(e);
    ASSERT_TRUE(cron) << e << ": " << cron.error();
    std::string got;
    for (auto t : times) got += cron->matches_ts(t) ? '1' : '0';
    // The offset of the first difference is also the index into `times`, as each time gives one
    // character. When the strings agree it equals the size, and the guard below keeps it from
    // being used as an index.
    const auto differ =
        std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
    EXPECT_EQ(got, expected) << e << ", first at t="
                             << (differ < static_cast<long>(times.size()) ? times[differ] : 0);
  }
  env.reset();
  tzset();
}

}  // namespace
}  // namespace talvo::scheduler
