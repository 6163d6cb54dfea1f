// The quota model and the readers of the vendors' reports, as pure functions: labels and times,
// the record shapes and their JSON, the merge that keeps last good windows, and each vendor's
// window rules and order.
#include "usage/quota.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "usage/quota_http.h"

namespace talvo::quota {
namespace {

// Lets each case hold its input as JSON text, close to what a vendor's report would contain, and
// hands the readers a parsed document.
Json quota_doc(std::string_view text) { return Json::parse(text); }

// Reduces windows to their labels in the order given, so one comparison checks which windows came
// back, how they were named and how they were sorted.
std::vector<std::string> labels(const std::vector<QuotaWindow>& windows) {
  std::vector<std::string> out;
  for (const auto& w : windows) out.push_back(w.label);
  return out;
}

TEST(QuotaModel, WindowLabels) {
  // The label uses the largest unit that divides the minutes without remainder: 4320 is exactly 3
  // days, so "3d", while 90 is no whole number of hours and stays "90m". Zero divides by
  // everything and so lands on days, giving "0d". The sign does not change the choice, as -60
  // gives "-1h". A missing length has its own word, "quota", which is different from a length of
  // zero.
  const std::pair<std::optional<std::int64_t>, std::string> cases[] = {
      {std::nullopt, "quota"},
      {300, "5h"},
      {10080, "7d"},
      {1440, "1d"},
      {43200, "30d"},
      {0, "0d"},
      {90, "90m"},
      {120, "2h"},
      {-60, "-1h"},
      {4320, "3d"},
      {59, "59m"},
  };
  // The -999 appears only in the failure text, to mark the row without a length; no row in the
  // table uses that number.
  for (const auto& [minutes, label] : cases)
    EXPECT_EQ(window_label(minutes), label) << minutes.value_or(-999);
}

TEST(QuotaModel, IsoUtc) {
  // The rows sit where calendar arithmetic tends to slip: one second before the epoch must fall
  // back to the previous day instead of rounding toward zero, 2000 is a leap year although it is
  // divisible by 100, and years 1 and 9999 are the ends of the four-digit range, with year 1
  // needing zero padding.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1735689600, "2025-01-01T00:00:00Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(iso_utc(secs), text) << secs;
}

TEST(QuotaModel, RecordShapesAndJson) {
  // A reading that succeeded but held no windows counts as unavailable, not ok, yet it still
  // carries the time it was taken.
  const auto empty = live("kimi", std::nullopt, {});
  EXPECT_EQ(empty.status, Status::unavailable);
  ASSERT_TRUE(empty.as_of);
  const auto one = live("kimi", "pro", {QuotaWindow{.label = "5h", .used_percent = 42}});
  EXPECT_EQ(one.status, Status::ok);
  EXPECT_TRUE(one.as_of);
  // The time comes from the moment of the call, so the expected text borrows it from the record
  // itself. Keys come out in alphabetical order, absent plan, message and reset are written as
  // null, and the integer 42 prints as 42.0 because the percentage is stored as a double.
  EXPECT_EQ(
      one.to_json().dump(),
      R"({"as_of":")" + *one.as_of +
          R"(","id":"kimi","message":null,"plan":"pro","status":"ok","windows":[{"label":"5h","resets_at":null,"used_percent":42.0}]})");

  // A failed record has no time and no windows, only the message. The dash in the message must
  // come through as plain UTF-8, not as an escape.
  const auto err = failed("cursor", "Could not read quota — the token may have expired");
  EXPECT_EQ(
      err.to_json().dump(),
      R"({"as_of":null,"id":"cursor","message":"Could not read quota — the token may have expired","plan":null,"status":"error","windows":[]})");

  // The source, display name and detail keys appear in the JSON only when they are set; the two
  // dumps above lack them entirely instead of showing null. The status is left out here on purpose
  // of the initializer, and the dump shows that it defaults to ok.
  const BackendQuota gateway{.id = "orrin:x",
                             .windows = {QuotaWindow{.label = "7d", .used_percent = 1.5, .detail = "pool"}},
                             .source = "orrin",
                             .display_name = "X"};
  EXPECT_EQ(
      gateway.to_json().dump(),
      R"({"as_of":null,"display_name":"X","id":"orrin:x","message":null,"plan":null,"source":"orrin","status":"ok","windows":[{"detail":"pool","label":"7d","resets_at":null,"used_percent":1.5}]})");
}

TEST(QuotaModel, MergeKeepsLastGoodWindows) {
  const QuotaWindow w1{.label = "5h", .used_percent = 10};
  const QuotaWindow w2{.label = "7d", .used_percent = 20};
  const BackendQuota good{
      .id = "cursor", .status = Status::ok, .plan = "pro", .windows = {w1, w2}, .as_of = "old"};
  // Status ok but no windows: such a record has nothing worth keeping, so the merge must not
  // choose it over a fresh error.
  const BackendQuota good_empty{.id = "cursor", .status = Status::ok, .as_of = "old"};
  const BackendQuota unavailable{.id = "cursor", .status = Status::unavailable, .as_of = "old"};
  const auto fresh_error = failed("cursor", "now failing");
  const auto fresh_kimi = live("kimi", std::nullopt, {w1});

  // The expected result of a merge is the old record with its plan, windows, ok status and old
  // time untouched, and only the message taken from the fresh failure. The old time is what tells
  // a reader that the figures are not current.
  auto kept = good;
  kept.message = "now failing";
  struct Case {
    const char* name;
    std::vector<BackendQuota> fresh;
    std::vector<BackendQuota> previous;
    std::vector<BackendQuota> want;
  };
  // The output follows the fresh list in order and length; the previous list only supplies
  // replacements for fresh errors of the same id. In the second row the search has to pass over an
  // unavailable record, stop at the good one and not be swayed by the empty one after it. A
  // backend found only in the previous list is dropped, so a removed backend does not linger.
  const Case cases[] = {
      {"error keeps the good windows", {fresh_kimi, fresh_error}, {good}, {fresh_kimi, kept}},
      {"first good one of its id", {fresh_error}, {unavailable, good, good_empty}, {kept}},
      {"previous without windows", {fresh_error}, {good_empty}, {fresh_error}},
      {"previous unavailable", {fresh_error}, {unavailable}, {fresh_error}},
      {"no previous list", {fresh_kimi, fresh_error}, {}, {fresh_kimi, fresh_error}},
      {"a good fresh record passes", {fresh_kimi}, {live("kimi", "old", {w2})}, {fresh_kimi}},
      {"missing backends are not carried", {fresh_kimi}, {good}, {fresh_kimi}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_stale(c.fresh, c.previous), c.want) << c.name;
}

TEST(QuotaReaders, Numbers) {
  // Whole numbers are accepted as JSON integers or as text with an optional sign. The text must be
  // digits to the end, so a leading space, a lone sign and "2.5" give nothing rather than a
  // partial value. The lowest 64-bit value still fits, while one past the highest gives nothing
  // instead of wrapping.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"300", 300},
      {"-7", -7},
      {"\"300\"", 300},
      {"\"+5\"", 5},
      {"\"-9223372036854775808\"", std::numeric_limits<std::int64_t>::min()},
      {"\"9223372036854775808\"", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"2.5", std::nullopt},
      {"\"2.5\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"+\"", std::nullopt},
      {"\" 3\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(kimi_num(quota_doc(text)), want) << text;
  // The general integer reader is stricter than the Kimi one and does not accept digits inside a
  // text.
  EXPECT_EQ(json_int(quota_doc("\"3\"")), std::nullopt);
}

TEST(QuotaReaders, Claude) {
  // Each entry is judged separately. The five-hour one is skipped because its utilization is a
  // text, and the limit without a model name is skipped because it could not be labelled. Sonnet's
  // numeric reset time costs it only the reset, not the window.
  const auto windows = claude_windows(quota_doc(R"({
    "five_hour": {"utilization": "37"},
    "seven_day": {"utilization": 12.5, "resets_at": "2025-06-01T10:00:00+00:00"},
    "limits": [
      {"scope": {"model": {"display_name": "Opus"}}, "percent": 120},
      {"scope": {"model": {}}, "percent": 3},
      {"scope": {"model": {"display_name": "Sonnet"}}, "percent": 7, "resets_at": 5}
    ]})"));
  // The 120 percent is passed through as reported; this reader does not clamp, unlike the Kimi and
  // Cursor ones.
  const std::vector<QuotaWindow> want = {
      {.label = "7d", .used_percent = 12.5, .resets_at = "2025-06-01T10:00:00+00:00"},
      {.label = "Opus", .used_percent = 120},
      {.label = "Sonnet", .used_percent = 7},
  };
  EXPECT_EQ(windows, want);
  EXPECT_EQ(labels(claude_windows(quota_doc(R"({"five_hour":{"utilization":37},"seven_day":null})"))),
            std::vector<std::string>{"5h"});
}

TEST(QuotaReaders, CodexAppServerSortsByLength) {
  struct Case {
    const char* name;
    std::string limits;
    std::vector<std::string> labels;
  };
  // Windows are ordered by length, not by their primary or secondary slot. A missing or fractional
  // length counts as unknown, which is labelled "quota" and sorts last, even behind three days. A
  // percentage that is not a number drops the window altogether, leaving just the zero-length one
  // in the last row.
  const Case cases[] = {
      {"weekly primary, 5h secondary",
       R"({"primary":{"windowDurationMins":10080,"usedPercent":12.0,"resetsAt":0},"secondary":{"windowDurationMins":300,"usedPercent":3}})",
       {"5h", "7d"}},
      {"unknown length last",
       R"({"primary":{"usedPercent":1},"secondary":{"windowDurationMins":4320,"usedPercent":2}})",
       {"3d", "quota"}},
      {"fractional length",
       R"({"primary":{"windowDurationMins":2.5,"usedPercent":1},"secondary":{"windowDurationMins":90,"usedPercent":2}})",
       {"90m", "quota"}},
      {"no percent",
       R"({"primary":{"windowDurationMins":120,"usedPercent":"5"},"secondary":{"windowDurationMins":0,"usedPercent":2}})",
       {"0d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(labels(codex_rpc_windows(quota_doc(c.limits))), c.labels) << c.name;
  // The reset arrives as seconds since the epoch and leaves as ISO text, and an integer percentage
  // is read as well as a floating one.
  const auto w = codex_rpc_windows(
      quota_doc(R"({"primary":{"windowDurationMins":300,"usedPercent":12,"resetsAt":1735689600}})"));
  ASSERT_EQ(w.size(), 1U);
  EXPECT_EQ(w[0].resets_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(w[0].used_percent, 12.0);
}

TEST(QuotaReaders, CodexLogResets) {
  // A fixed clock, 2025-01-01T00:00:00Z, makes the relative resets below exact.
  const std::uint64_t now = 1735689600;
  struct Case {
    const char* name;
    std::string window;
    std::optional<std::string> resets_at;
  };
  // An integer absolute time wins over the relative wait, and 0 counts as a real time, giving
  // 1970. A fractional one is ignored, so the 60 second wait applies. In the last row now plus the
  // wait would overflow a signed 64-bit count, so the sum stops at the largest value, which is the
  // year 292277026596.
  const Case cases[] = {
      {"in seconds from now", R"({"used_percent":1,"resets_in_seconds":3600})", "2025-01-01T01:00:00Z"},
      {"fractional resets_at falls back", R"({"used_percent":1,"resets_at":1.5,"resets_in_seconds":60})",
       "2025-01-01T00:01:00Z"},
      {"absolute", R"({"used_percent":1,"resets_at":0,"resets_in_seconds":60})", "1970-01-01T00:00:00Z"},
      {"none", R"({"used_percent":1})", std::nullopt},
      {"a wait past the last time a count of seconds holds",
       R"({"used_percent":1,"resets_in_seconds":9223372036854775807})", "292277026596-12-04T15:30:07Z"},
  };
  for (const auto& c : cases) {
    const auto w = codex_log_windows(quota_doc(R"({"primary":)" + c.window + "}"), now);
    ASSERT_EQ(w.size(), 1U) << c.name;
    EXPECT_EQ(w[0].resets_at, c.resets_at) << c.name;
    EXPECT_EQ(w[0].label, "quota") << c.name;
  }
  // Here primary stays ahead of secondary even though it is longer; the log reader does not sort
  // as the app server reader does.
  EXPECT_EQ(
      labels(codex_log_windows(
          quota_doc(
              R"({"primary":{"window_minutes":10080,"used_percent":1},"secondary":{"window_minutes":300,"used_percent":2}})"),
          now)),
      (std::vector<std::string>{"7d", "5h"}));
  EXPECT_TRUE(codex_log_windows(quota_doc(R"({"plan_type":"plus"})"), now).empty());
}

TEST(QuotaReaders, KimiWindows) {
  struct Case {
    const char* name;
    std::string quota;
    std::optional<double> used;
    std::optional<std::string> resets_at = std::nullopt;
  };
  // The percentage is used / limit, or (limit - remaining) / limit when used is absent: 100 and 25
  // give 75. In the second row 50 of 200 gives 25, where the remaining 0 would have given 100. A
  // limit of 0 yields no window, since there is nothing to divide by. A resetTime key that is
  // present blocks resetAt even when its value is unusable.
  const Case cases[] = {
      {"texts of digits", R"({"limit":"100","remaining":"25"})", 75},
      {"used first", R"({"limit":200,"used":50,"remaining":0})", 25},
      {"clamped", R"({"limit":10,"used":30})", 100},
      {"limit 0", R"({"limit":0,"used":0})", std::nullopt},
      {"neither used nor remaining", R"({"limit":10})", std::nullopt},
      {"resetTime wins even when not a text", R"({"limit":10,"used":1,"resetTime":5,"resetAt":"x"})", 10},
      {"resetAt", R"({"limit":10,"used":1,"resetAt":"x"})", 10, "x"},
  };
  for (const auto& c : cases) {
    const auto w = kimi_window(quota_doc(c.quota), 300);
    ASSERT_EQ(w.has_value(), c.used.has_value()) << c.name;
    if (!w) continue;
    EXPECT_EQ(w->used_percent, *c.used) << c.name;
    EXPECT_EQ(w->resets_at, c.resets_at) << c.name;
    EXPECT_EQ(w->label, "5h") << c.name;
  }

  // Duration and unit are pasted in as raw JSON, so a caller can pass a quoted text, a bare number
  // or null. The doubled braces are fmt's escape for literal ones.
  const auto limit = [](std::string_view duration, std::string_view unit) {
    return fmt::format(R"({{"window":{{"duration":{},"timeUnit":{}}},"detail":{{"limit":10,"used":1}}}})",
                       duration, unit);
  };
  // Units are converted to whole minutes before labelling: 18000 seconds become 300 minutes, "5h",
  // while 59 seconds round down to 0 and show as "0d". Names work with or without the TIME_UNIT_
  // prefix, and a null unit means minutes.
  const std::pair<std::string, std::string> units[] = {
      {limit("5", "\"TIME_UNIT_HOUR\""), "5h"},
      {limit("18000", "\"TIME_UNIT_SECOND\""), "5h"},
      {limit("59", "\"TIME_UNIT_SECOND\""), "0d"},
      {limit("1", "\"TIME_UNIT_DAY\""), "1d"},
      {limit("7200", "\"SECOND\""), "2h"},
      {limit("90", "\"MINUTE\""), "90m"},
      {limit("\"300\"", "null"), "5h"},
  };
  for (const auto& [element, label] : units)
    EXPECT_EQ(labels(kimi_windows(quota_doc(R"({"limits":[)" + element + "]}"))),
              std::vector<std::string>{label})
        << element;

  // The limits arrive as 7 days, 300 and 1440 minutes and must come out shortest first. The last
  // two elements vanish, one for its zero limit and the other for having no window.
  const auto ordered = kimi_windows(
      quota_doc(R"({"usage":{"limit":100,"used":50},"limits":[)" + limit("7", "\"DAY\"") + "," +
                limit("300", "null") + "," + limit("1440", "null") + "," +
                R"({"window":{"duration":1},"detail":{"limit":0}},{"detail":{"limit":1,"used":1}}]})"));
  EXPECT_EQ(labels(ordered), (std::vector<std::string>{"5h", "1d", "7d", "7d"}));
  // Two windows are labelled "7d", so the percentage tells them apart: 50 belongs to the overall
  // usage, which comes last, while the limit elements have 10.
  EXPECT_EQ(ordered.back().used_percent, 50.0);
}

TEST(QuotaReaders, CursorWindow) {
  struct Case {
    const char* name;
    std::string usage;
    std::optional<double> used;
    std::optional<std::string> resets_at = std::nullopt;
  };
  // The cycle end is in milliseconds, as an integer or a text of digits, and is cut down to whole
  // seconds, so the trailing 999 disappears. Zero, negative, floating or unreadable ends lose only
  // the reset; the window itself depends on the percentage alone.
  const Case cases[] = {
      {"no percent", R"({"billingCycleEnd":1735689600000})", std::nullopt},
      {"clamped low", R"({"planUsage":{"totalPercentUsed":-3}})", 0},
      {"clamped high", R"({"planUsage":{"totalPercentUsed":250}})", 100},
      {"end as number", R"({"planUsage":{"totalPercentUsed":5},"billingCycleEnd":1735689600000})", 5,
       "2025-01-01T00:00:00Z"},
      {"end as text", R"({"planUsage":{"totalPercentUsed":5},"billingCycleEnd":"1735689600999"})", 5,
       "2025-01-01T00:00:00Z"},
      {"end zero", R"({"planUsage":{"totalPercentUsed":5},"billingCycleEnd":0})", 5},
      {"end negative", R"({"planUsage":{"totalPercentUsed":5},"billingCycleEnd":-5})", 5},
      {"end floating", R"({"planUsage":{"totalPercentUsed":5},"billingCycleEnd":1735689600000.0})", 5},
      {"end not an integer", R"({"planUsage":{"totalPercentUsed":5},"billingCycleEnd":"soon"})", 5},
  };
  for (const auto& c : cases) {
    const auto w = cursor_window(quota_doc(c.usage));
    ASSERT_EQ(w.has_value(), c.used.has_value()) << c.name;
    if (!w) continue;
    EXPECT_EQ(w->label, "30d");
    EXPECT_EQ(w->used_percent, *c.used) << c.name;
    EXPECT_EQ(w->resets_at, c.resets_at) << c.name;
  }
}

TEST(QuotaReaders, AgySummary) {
  const std::uint64_t now = 1735689600;
  // Exactly seven days after now, which is the reset a weekly window would have if it started at
  // this moment.
  const std::string week_later = iso_utc(static_cast<std::int64_t>(now) + 604800);
  // Gives a value only when the reply produced exactly one window, so an unwanted extra window
  // fails a case just as a missing one does.
  const auto one = [&](const std::string& reply) {
    const auto w = agy_summary_windows(now, quota_doc(reply));
    return w.size() == 1 ? std::optional(w[0]) : std::nullopt;
  };
  struct Case {
    const char* name;
    std::string reply;
    std::optional<QuotaWindow> want;
  };
  // Used is (1 - remaining) * 100, so 0.25 left gives 75, and a fraction of 2 is held at 0 instead
  // of going negative. A full weekly bucket whose reset is a whole week away loses that reset, but
  // a description or any use keeps it. The label falls back step by step: family and window,
  // window alone, bucket id, then "quota".
  const Case cases[] = {
      {"group named for a model",
       R"({"groups":[{"displayName":" Gemini 2.5 Pro ","buckets":[{"bucketId":"gemini-2.5-pro","window":"5h","remainingFraction":0.25}]}]})",
       QuotaWindow{.label = "Gemini 5h", .used_percent = 75, .detail = "Gemini 2.5 Pro"}},
      {"3p weekly, full, no description",
       R"({"buckets":[{"bucketId":"3p-all","window":"weekly","remainingFraction":1.0,"resetTime":")" +
           week_later + R"("}]})",
       QuotaWindow{.label = "3P 7d", .used_percent = 0, .detail = "Claude and GPT models"}},
      {"with a description the reset stays",
       R"({"buckets":[{"bucketId":"3p-all","window":"weekly","remainingFraction":1.0,"description":"d","resetTime":")" +
           week_later + R"("}]})",
       QuotaWindow{
           .label = "3P 7d", .used_percent = 0, .resets_at = week_later, .detail = "Claude and GPT models"}},
      {"not full the reset stays",
       R"({"buckets":[{"bucketId":"3p-all","window":"weekly","remainingFraction":0.5,"resetTime":")" +
           week_later + R"("}]})",
       QuotaWindow{
           .label = "3P 7d", .used_percent = 50, .resets_at = week_later, .detail = "Claude and GPT models"}},
      {"disabled",
       R"({"buckets":[{"bucketId":"gemini-x","window":"5h","remainingFraction":0.5,"disabled":true}]})",
       std::nullopt},
      {"no fraction", R"({"buckets":[{"bucketId":"gemini-x","window":"5h"}]})", std::nullopt},
      {"unknown family and window",
       R"({"buckets":[{"bucketId":"other","window":"monthly","remainingFraction":2}]})",
       QuotaWindow{.label = "monthly", .used_percent = 0}},
      {"nothing but an id", R"({"buckets":[{"bucketId":"other","remainingFraction":0.5}]})",
       QuotaWindow{.label = "other", .used_percent = 50}},
      {"nothing at all", R"({"buckets":[{"remainingFraction":0.5}]})",
       QuotaWindow{.label = "quota", .used_percent = 50}},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.reply), c.want) << c.name;

  // The two plain Gemini windows come first, shorter before longer, although the input has them
  // the other way round. Carbon and Argon take their labels from the bucket id and keep their
  // input order, so a 7d window precedes a 5h one there.
  EXPECT_EQ(labels(agy_summary_windows(now, quota_doc(R"({"buckets":[
      {"bucketId":"gemini-carbon-1","window":"7d","remainingFraction":0.5},
      {"bucketId":"gemini-pro","window":"7d","remainingFraction":0.5},
      {"bucketId":"gemini-argon-1","window":"5h","remainingFraction":0.5},
      {"bucketId":"gemini-pro","window":"5h","remainingFraction":0.5}]})"))),
            (std::vector<std::string>{"Gemini 5h", "Gemini 7d", "Carbon 7d", "Argon 5h"}));
  // Groups without buckets fall back to the top-level list.
  EXPECT_EQ(
      labels(agy_summary_windows(
          now,
          quota_doc(
              R"({"groups":[{"displayName":"g","buckets":[]}],"buckets":[{"bucketId":"3p-x","window":"5h","remainingFraction":0.5}]})"))),
      std::vector<std::string>{"3P 5h"});
}

TEST(QuotaReaders, AgyModels) {
  // All Gemini models fold into one window that shows the one with the least left. The prefix is
  // matched without regard to case, so 0.1 from "GEMINI-b" beats 0.4 and gives 90 percent used;
  // "gemini-c" ties with it and does not replace its reset. The exhausted Claude model must not
  // count, and the weekly fraction of 1.5 is held at 0 used.
  const auto windows = agy_model_windows(quota_doc(R"({"models":{
      "claude-x":{"quotaInfo":{"remainingFraction":0.0}},
      "gemini-a":{"quotaInfo":{"remainingFraction":0.4,"resetTime":"a"}},
      "GEMINI-b":{"quotaInfo":{"remainingFraction":0.1,"resetTime":"b"}},
      "gemini-c":{"quotaInfo":{"remainingFraction":0.1,"resetTime":"c"},"weeklyQuotaInfo":{"remainingFraction":1.5}}}})"));
  const std::vector<QuotaWindow> want = {
      {.label = "Gemini", .used_percent = 90, .resets_at = "b", .detail = "Gemini Models"},
      {.label = "Gemini 7d", .used_percent = 0, .detail = "Gemini Models"},
  };
  EXPECT_EQ(windows, want);
  EXPECT_TRUE(
      agy_model_windows(quota_doc(R"({"models":{"claude-x":{"quotaInfo":{"remainingFraction":0.5}}}})"))
          .empty());
}

TEST(QuotaHelpers, FindKeyAndScutilProxy) {
  // A match has to be an object, so the text "no" at the top is passed over. The search then goes
  // down through each branch in key order: "a" is exhausted before "b" is tried, which is why the
  // deeper match wins over the shallower one written first.
  EXPECT_EQ(
      find_key(
          quota_doc(R"({"rate_limits":"no","b":{"rate_limits":{"x":1}},"a":{"c":{"rate_limits":{"y":2}}}})"),
          "rate_limits"),
      quota_doc(R"({"y":2})"));
  // A match at the current level wins before any branch is entered, even though "a" sorts ahead of
  // the key. The two checks after this one show that arrays are not entered, neither at the top
  // nor below an object.
  EXPECT_EQ(find_key(quota_doc(R"({"rate_limits":{"top":1},"a":{"rate_limits":{"x":1}}})"), "rate_limits"),
            quota_doc(R"({"top":1})"));
  EXPECT_EQ(find_key(quota_doc(R"([{"rate_limits":{}}])"), "rate_limits"), std::nullopt);
  EXPECT_EQ(find_key(quota_doc(R"({"a":[{"rate_limits":{}}]})"), "rate_limits"), std::nullopt);

  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<dictionary> {\n  HTTPSEnable : 1\n  HTTPSPort : 8443\n  HTTPSProxy : proxy.local\n}\n",
       "http://proxy.local:8443"},
      {"HTTPSEnable : 1\r\nHTTPSProxy : h\r\nSOCKSEnable : 1\r\nSOCKSProxy : s\r\nSOCKSPort : 1080\r\n",
       "socks5h://s:1080"},
      {"HTTPEnable : 1\nHTTPProxy : p\nHTTPPort : 80\nHTTPSEnable : 0\n", "http://p:80"},
      {"HTTPEnable : 0\nHTTPProxy : p\nHTTPPort : 80\n", std::nullopt},
      {"HTTPEnable : 1\nHTTPProxy : p\nHTTPPort : \n", std::nullopt},
      {"HTTPEnable : 1\nHTTPProxy : a\nHTTPProxy : b\nHTTPPort : 1\n", "http://b:1"},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_scutil_proxy(text), want) << text;
}

}  // namespace
}  // namespace talvo::quota
