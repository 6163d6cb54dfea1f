/*
 * Tests the ledger that sums token counts and dollars per local day and model, together with the
 * time parsing and price lookup it rests on. A typical ledger case feeds requests through put,
 * then consumes the ledger with into_days and compares the rows; the base is read from the ledger
 * itself. The time zone is state of the whole process, so a guard has to outlive the puts and
 * local_day calls whose day depends on it. Expected dollars are worked out by hand from the rates,
 * so a change in the price table means changing numbers here too.
 */
#include "usage/ledger.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "usage/prices.h"

namespace talvo::usage {
namespace {

// Sets the process's time zone while it lives.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // getenv points into the environment, which setenv may change, so the old value is copied
    // before TZ is overwritten.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // An absent TZ and an empty one mean different things to the C library, so a variable that was
  // not there is removed again rather than set to empty text. Without tzset the library could go
  // on using the guard's zone.
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would put the old zone back a second time, perhaps while another guard is in force.
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

// The stamp must be one that parse_iso8601 accepts, as the optional is dereferenced without a
// check.
std::int64_t at(const char* iso) { return *parse_iso8601(iso); }

TEST(UsageLedger, BooksEachRequestOnItsLocalDay) {
  struct Case {
    const char* zone;
    const char* instant;
    const char* day;
  };
  const std::vector<Case> cases = {
      {"America/Los_Angeles", "2026-03-02T07:30:00Z", "2026-03-01"},  // 23:30 local, already 2 March in UTC
      {"America/Los_Angeles", "2026-03-02T08:30:00Z", "2026-03-02"},  // 00:30 local
      {"Asia/Tokyo", "2026-03-01T15:30:00Z", "2026-03-02"},           // 00:30 local, still 1 March in UTC
      {"Asia/Tokyo", "2026-03-01T14:30:00Z", "2026-03-01"},           // 23:30 local
      {"America/Los_Angeles", "2026-07-02T06:30:00Z", "2026-07-01"},  // 23:30 under daylight saving
      {"UTC", "1969-12-31T23:59:59Z", "1969-12-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.instant);
    // Lives for one case, so the next one starts from the zone the process had before.
    ZoneGuard zone(c.zone);
    Ledger ledger;
    // The counts stand in the order reported cost, input, output, cache reads, cache writes, and
    // the one-hour part of those writes.
    ledger.put(at(c.instant), "claude-opus-4-5", TokenCounts{std::nullopt, 10, 0, 0, 0, 0}, true);
    const auto days = std::move(ledger).into_days();
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].day, c.day);
  }
}

// A time from another program's file can be anything a count of seconds holds: the day of one far
// outside the calendar is the first or last day a four-digit year allows, and reading it overflows
// nothing.
TEST(UsageLedger, TimesOutsideTheCalendarBookOnItsEdges) {
  // Tokyo is nine hours ahead of UTC, so adding its offset to the largest count, or to one 3600
  // seconds below it, would pass 64 bits. The last check makes sure that an ordinary instant still
  // gets its proper day: 15:30Z is 00:30 on the next day there.
  ZoneGuard zone("Asia/Tokyo");
  EXPECT_EQ(local_day(std::numeric_limits<std::int64_t>::max()), "9999-12-31");
  EXPECT_EQ(local_day(std::numeric_limits<std::int64_t>::max() - 3600), "9999-12-31");
  EXPECT_EQ(local_day(std::numeric_limits<std::int64_t>::min()), "0000-01-01");
  EXPECT_EQ(local_day(at("2026-03-01T15:30:00Z")), "2026-03-02");
}

// A run of requests, one after another into one ledger, books each on the day and model it books
// on alone: also where the run passes a local midnight or a change of the zone's offset at any
// second, and where the model changes. A copy made within the run books into rows of its own.
TEST(UsageLedger, ARunOfRequestsBooksEachAsItWouldAlone) {
  struct Case {
    const char* zone;
    const char* from;
    int step;   // seconds between requests
    int count;  // requests
  };
  // Each run is long enough to cross its change: 200 requests 7 seconds apart from 23:30:00Z end
  // at 23:53:13Z, past the midnight at 23:40:28Z. In the POSIX zone texts a positive offset lies
  // west of Greenwich, so AAA+3 is three hours behind UTC and its change at 2:07:13 local time
  // comes at 05:07:13Z.
  const std::vector<Case> cases = {
      {"America/Los_Angeles", "2026-03-08T09:40:00Z", 60, 40},  // daylight saving from 10:00Z
      {"America/Los_Angeles", "2026-11-01T08:50:00Z", 60, 20},  // and back at 09:00Z
      {"Asia/Kolkata", "2026-03-01T18:20:00Z", 60, 20},         // local midnight at 18:30Z
      {"Australia/Lord_Howe", "2026-04-04T14:50:00Z", 60, 20},  // half an hour back at 15:00Z
      // An offset of 0:19:32: local midnight at 23:40:28Z, inside a quarter hour.
      {"ODD-0:19:32", "2026-01-01T23:30:00Z", 7, 200},
      // Changes at 05:07:13Z and 03:52:41Z, inside a quarter hour, on Sundays.
      {"AAA+3BBB+2,M3.2.0/2:07:13,M11.1.0/1:52:41", "2026-03-08T04:50:00Z", 13, 150},
      {"AAA+3BBB+2,M3.2.0/2:07:13,M11.1.0/1:52:41", "2026-11-01T03:40:00Z", 13, 150},
  };
  const char* const models[] = {"claude-opus-4-5", "gpt-5.5", ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " from " + c.from);
    ZoneGuard zone(c.zone);
    // Per day and model: the input tokens and the dollars.
    using Row = std::pair<std::uint64_t, double>;
    using Rows = std::map<std::pair<std::string, std::string>, Row>;
    // Assigns rather than adds, so if into_days gave two rows for one day and model, the first
    // would be lost and the comparison with the expected sums would fail.
    const auto rows_of = [](Ledger&& ledger) {
      Rows out;
      for (const auto& d : std::move(ledger).into_days())
        out[{d.day, d.model}] = {d.totals.input, d.totals.usd};
      return out;
    };
    Rows whole;
    Ledger ledger;
    // Made halfway, then given the second half too: it ends as the whole run.
    std::optional<Ledger> copy;
    for (int k = 0; k < c.count; ++k) {
      const std::int64_t when = at(c.from) + std::int64_t{k} * c.step;
      // Three requests in a row share a model before it changes: k of 0 to 2 takes the first, 3 to
      // 5 the second, 6 to 8 the empty name, and 9 the first again.
      const std::string model = models[(k / 3) % 3];
      // The input differs from request to request, so one that lands in a wrong row changes the
      // sums of both rows.
      const TokenCounts counts{std::nullopt, 1000 + static_cast<std::uint64_t>(k), 10, 0, 0, 0};
      // Taken before request k is put, so the copy holds exactly the requests before it; with 40
      // requests these are 0 to 19. From here on both ledgers get the same puts, and neither may
      // write into the other's rows.
      if (k == c.count / 2) copy = ledger;
      ledger.put(when, model, counts, true);
      if (copy) copy->put(when, model, counts, true);
      // Alone, on the day of its instant.
      Ledger alone;
      alone.put(when, model, counts, true);
      const Rows one = rows_of(std::move(alone));
      ASSERT_EQ(one.size(), 1u);
      const auto& [key, booked] = *one.begin();
      EXPECT_EQ(key.first, local_day(when));
      // A row met for the first time starts at zero tokens and zero dollars.
      Row& row = whole[key];
      row.first += booked.first;
      // The rows are compared without a tolerance below, so the dollars are added one request at a
      // time, in the order of the puts, with add_amount.
      row.second = add_amount(row.second, booked.second);
    }
    EXPECT_EQ(rows_of(std::move(ledger)), whole);
    EXPECT_EQ(rows_of(std::move(*copy)), whole);
  }
}

TEST(UsageLedger, PricesCountsAndSavings) {
  ZoneGuard zone("UTC");
  struct Case {
    const char* name;
    const char* model;
    TokenCounts counts;
    std::optional<Totals> expect;  // none: nothing booked
    // Null where the row keeps the name as it was given. That holds for the dated, capitalised
    // name too: it is priced under its plain name but booked under its own.
    const char* booked_model = nullptr;
  };
  // Fields that a case does not fill keep their defaults, so they are compared as well: a cost
  // that spills into another field fails the case.
  auto totals = [](auto fill) {
    Totals t;
    fill(t);
    return t;
  };
  const std::vector<Case> cases = {
      {"nothing and a zero cost", "gpt-5.5", {0.0, 0, 0, 0, 0, 0}, std::nullopt},
      {"nothing without a cost", "gpt-5.5", {std::nullopt, 0, 0, 0, 0, 0}, std::nullopt},
      {"only a cost", "mystery", {0.5, 0, 0, 0, 0, 0}, totals([](Totals& t) { t.usd = 0.5; })},
      {"empty model is unknown",
       "",
       {std::nullopt, 5, 0, 0, 0, 0},
       totals([](Totals& t) {
         t.input = 5;
         t.unpriced = 5;
       }),
       "unknown"},
      {"cache writes without write rates cost the input rate, 70 + 30 tokens",
       "gpt-5.5",
       {std::nullopt, 0, 0, 0, 100, 30},
       totals([](Totals& t) {
         t.cache_write = 100;
         // The one-hour writes are part of the 100, not on top of them.
         t.cache_write_1h = 30;
         t.usd = t.usd_cache_write = 100 * 5 / 1e6;
       })},
      {"7.75 dollars of writes and 4.5 saved",
       "claude-opus-4-5",
       {std::nullopt, 0, 0, 1'000'000, 1'000'000, 400'000},
       totals([](Totals& t) {
         t.cache_read = 1'000'000;
         t.cache_write = 1'000'000;
         t.cache_write_1h = 400'000;
         t.usd_cache_read = 0.5;
         // 600,000 ordinary writes at 6.25 dollars a million are 3.75, and 400,000 one-hour writes
         // at 10 are 4.
         t.usd_cache_write = 7.75;
         t.usd = 8.25;
         // A million cache reads cost 0.5 where plain input would have cost 5.
         t.usd_saved = 4.5;
       })},
      {"input and output at their rates",
       "Claude-Opus-4-5-20251101",
       {std::nullopt, 1'000'000, 1'000'000, 0, 0, 0},
       totals([](Totals& t) {
         t.input = t.output = 1'000'000;
         t.usd_in = 5;
         t.usd_out = 25;
         t.usd = 30;
       })},
      {"a reported cost fills usd alone and still saves",
       "claude-opus-4-5",
       {0.1, 10, 0, 1'000'000, 0, 0},
       totals([](Totals& t) {
         t.input = 10;
         t.cache_read = 1'000'000;
         // One reported sum cannot be split by kind of token, so the dollars per kind stay zero;
         // the saving still comes from the table's rates.
         t.usd = 0.1;
         t.usd_saved = 4.5;
       })},
      {"unpriced without a cost", "mystery", {std::nullopt, 10, 5, 3, 2, 0}, totals([](Totals& t) {
         t.input = 10;
         t.output = 5;
         t.cache_read = 3;
         t.cache_write = 2;
         // Input, output, cache reads and cache writes together: 10 + 5 + 3 + 2.
         t.unpriced = 20;
         t.unpriced_cache_read = 3;
       })},
      {"unpriced with a cost", "mystery", {0.25, 10, 5, 3, 2, 0}, totals([](Totals& t) {
         t.input = 10;
         t.output = 5;
         t.cache_read = 3;
         t.cache_write = 2;
         t.usd = 0.25;
         // The reported cost settles what the tokens cost, so unpriced stays zero, but without
         // rates the saving on the 3 cache reads remains unknown.
         t.unpriced_cache_read = 3;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    ledger.put(at("2026-01-05T12:00:00Z"), c.model, c.counts, true);
    const auto days = std::move(ledger).into_days();
    // A request with neither tokens nor a cost must not leave an empty row behind.
    if (!c.expect) {
      EXPECT_TRUE(days.empty());
      continue;
    }
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].model, c.booked_model != nullptr ? c.booked_model : c.model);
    const Totals& got = days[0].totals;
    const Totals& want = *c.expect;
    EXPECT_EQ(got.input, want.input);
    EXPECT_EQ(got.output, want.output);
    EXPECT_EQ(got.cache_read, want.cache_read);
    EXPECT_EQ(got.cache_write, want.cache_write);
    EXPECT_EQ(got.cache_write_1h, want.cache_write_1h);
    EXPECT_NEAR(got.usd, want.usd, 1e-9);
    EXPECT_NEAR(got.usd_in, want.usd_in, 1e-9);
    EXPECT_NEAR(got.usd_out, want.usd_out, 1e-9);
    EXPECT_NEAR(got.usd_cache_read, want.usd_cache_read, 1e-9);
    EXPECT_NEAR(got.usd_cache_write, want.usd_cache_write, 1e-9);
    EXPECT_NEAR(got.usd_saved, want.usd_saved, 1e-9);
    EXPECT_EQ(got.unpriced, want.unpriced);
    EXPECT_EQ(got.unpriced_cache_read, want.unpriced_cache_read);
  }
}

// Costs a backend reports that pass the largest double stay at it: the ledger only holds amounts
// its file can write.
TEST(UsageLedger, ReportedCostsSaturate) {
  constexpr double kMax = std::numeric_limits<double>::max();
  const std::int64_t when = at("2026-03-01T12:00:00Z");
  Ledger ledger;
  // The second amount already takes the sum past the largest double, about 1.8e308, and the third
  // is infinite by itself.
  for (const double cost : {1e308, 1e308, std::numeric_limits<double>::infinity()})
    ledger.put(when, "m", TokenCounts{cost, 1, 0, 0, 0, 0}, true);
  // Added to the sum, this would turn it into NaN. The dollars stay as they were, yet the
  // request's token still counts, which makes 4 in the end.
  ledger.put(when, "m", TokenCounts{std::nan(""), 1, 0, 0, 0, 0}, true);
  const auto days = std::move(ledger).into_days();
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].totals.usd, kMax);
  EXPECT_EQ(days[0].totals.input, 4u);
}

TEST(UsageLedger, BaseIsTheEarliestPromptAndTheSmallerOnATie) {
  const TokenCounts big{std::nullopt, 100, 0, 0, 0, 0};
  const TokenCounts small{std::nullopt, 40, 0, 0, 0, 0};
  // Its prompt is zero tokens, so it cannot become the base even when it comes first.
  const TokenCounts output_only{std::nullopt, 0, 9, 0, 0, 0};
  struct Put {
    std::int64_t secs;
    TokenCounts counts;
    bool may_set = true;
  };
  struct Case {
    const char* name;
    std::vector<Put> puts;
    bool track = true;
    // The second and the prompt tokens of the base; none where no put may set one.
    std::optional<std::pair<std::int64_t, std::uint64_t>> base;
  };
  const std::vector<Case> cases = {
      {"same second keeps the smaller", {{10, big}, {10, small}}, true, std::pair{10, 40}},
      {"same second, smaller first", {{10, small}, {10, big}}, true, std::pair{10, 40}},
      {"a later smaller prompt does not replace", {{10, big}, {11, small}}, true, std::pair{10, 100}},
      {"an earlier one replaces", {{10, big}, {9, big}}, true, std::pair{9, 100}},
      {"no prompt sets none", {{5, output_only}, {10, big}}, true, std::pair{10, 100}},
      {"the record may not set it", {{5, small, false}, {10, big}}, true, std::pair{10, 100}},
      {"not tracked", {{10, big}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    // Set before the first put, since the base is gathered while requests are booked.
    ledger.track_base = c.track;
    for (const auto& p : c.puts) ledger.put(p.secs, "m", p.counts, p.may_set);
    EXPECT_EQ(ledger.base, c.base);
  }
}

TEST(UsageTime, ParsesIsoStampsWithAZone) {
  // The accepted stamps all name this instant: 04:04:05 at +0100 is an hour back, 22:04:05 at
  // -05:00 five hours on into the next day. A fraction is dropped, not rounded, so .999 changes
  // nothing.
  const std::int64_t want = days_from_civil(2026, 1, 2) * 86400 + 3 * 3600 + 4 * 60 + 5;
  struct Case {
    const char* text;
    std::optional<std::int64_t> secs;
  };
  const std::vector<Case> cases = {
      {"2026-01-02T03:04:05Z", want},
      {"2026-01-02 03:04:05.999+00:00", want},
      {"2026-01-02T04:04:05+0100", want},
      {"2026-01-01T22:04:05-05:00", want},
      {"2026-01-02T03:04:05.Z", want},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-01-02T03:04:05.123", std::nullopt},
      {"2026-13-02T03:04:05Z", std::nullopt},
      {"2026-01-32T03:04:05Z", std::nullopt},
      {"2026-01-02T24:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05Zx", std::nullopt},
      {"2026-01-02T03:04:05+01", std::nullopt},
      {"2026/01/02T03:04:05Z", std::nullopt},
      {"2026-01-02", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_iso8601(c.text), c.secs);
  }
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // The day after a leap day in a century year: 30 years of 365 days, 7 leap days before 2000,
  // then 31 + 29 days make 11017.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
}

TEST(UsagePrices, LooksModelsUpUnderTheirPlainName) {
  struct Case {
    std::string model;
    std::uint64_t prompt;
    std::optional<double> input;  // none: no price
    std::optional<double> cache_write_1h = std::nullopt;
  };
  // A name loses its outer spaces, its capitals, what stands before the last slash, a [1m] mark
  // and a date of eight digits. Four digits are no date, so that name finds no price. A prompt of
  // exactly 200,000 tokens still pays the lower rate; one token more pays the higher.
  const std::vector<Case> cases = {
      {"Claude-Opus-4-5-20251101", 0, 5},
      {"anthropic/claude-sonnet-4-5", 0, 3},
      {"a/b/claude-sonnet-4-5", 0, 3},
      {"claude-opus-4-6[1m]", 0, 5},
      {"claude-opus-4-20250514[1m]", 0, 15},
      {"  gpt-5.5 ", 0, 5},
      {"claude-opus-4-5-2025", 0, std::nullopt},
      {"gpt-5.4-mini", 0, std::nullopt},
      {"-20250101", 0, std::nullopt},
      {"gemini-2.5-pro", 200'000, 1.25},
      {"gemini-2.5-pro", 200'001, 2.5},
      {"claude-haiku-5-5", 100'001, 0.5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " at " + std::to_string(c.prompt));
    const auto rates = prices::price(c.model, c.prompt);
    // Stops the test on a mismatch, as the lines below dereference both optionals.
    ASSERT_EQ(rates.has_value(), c.input.has_value());
    if (!rates) continue;
    EXPECT_EQ(rates->input, *c.input);
    if (c.cache_write_1h) {
      EXPECT_EQ(rates->cache_write_1h, c.cache_write_1h);
    }
  }
  // Cutting the date leaves nothing, and an empty name has no price.
  EXPECT_EQ(prices::lookup_name("-20250101"), "");
  // These two checks pin the table itself, so replacing it means updating them along with the
  // rates expected above.
  EXPECT_EQ(prices::table().fetched, "2026-12-04");
  EXPECT_EQ(prices::table().models.size(), 32u);
}

}  // namespace
}  // namespace talvo::usage
