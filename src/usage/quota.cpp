/*
 * Turns the usage reports of several vendors, already parsed as JSON, into lists of quota windows,
 * and builds or merges the per-vendor records that carry them. The readers look fields up through
 * null-tolerant helpers, so a missing or wrongly typed field drops one window or one detail and
 * the rest still comes through. Where order matters, a reader collects windows with a sort key and
 * passes them to a shared stable sort; the others keep the order in which they read. Nothing is
 * kept between calls: readers that need the current time take it as an argument, and only the
 * building of a live record reads the clock itself.
 */
#include "usage/quota.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/common/saturate.h"
#include "base/common/text.h"
#include "usage/ledger.h"
#include "usage/quota_http.h"

namespace talvo::quota {
namespace {

// Sort key for a window whose length is unknown: the largest value, so that it lands after every
// window with a shorter known length.
constexpr auto kNoLength = std::numeric_limits<std::int64_t>::max();

// Accepts null so that a lookup can be passed in directly. Integers convert to double; digits
// inside a JSON string do not read.
std::optional<double> number(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

double clamp_percent(double p) { return std::clamp(p, 0.0, 100.0); }

// The used share of a fraction that is left.
double used_of_remaining(double remaining) {
  // The inner clamp bounds the fraction before it is inverted: 0.25 left gives 75 percent used,
  // and 1.2 left gives 0 rather than a negative share.
  return clamp_percent((1.0 - std::clamp(remaining, 0.0, 1.0)) * 100.0);
}

// Orders by the key alone and then drops it. The sort is stable, so windows with equal keys stay
// in the order the caller added them.
template <class Key>
std::vector<QuotaWindow> sorted(std::vector<std::pair<Key, QuotaWindow>> pairs) {
  std::ranges::stable_sort(pairs, {}, &std::pair<Key, QuotaWindow>::first);
  std::vector<QuotaWindow> out;
  out.reserve(pairs.size());
  for (auto& p : pairs) out.push_back(std::move(p.second));
  return out;
}

// Keeps a missing time missing, where a default of zero would show up as a reset in 1970.
std::optional<std::string> iso_of(std::optional<std::int64_t> secs) {
  if (!secs) return std::nullopt;
  return iso_utc(*secs);
}

}  // namespace

// A reading without windows is not an error, so merge_stale lets it through and does not bring
// older windows back over it.
BackendQuota live(std::string id, std::optional<std::string> plan, std::vector<QuotaWindow> windows) {
  const Status status = windows.empty() ? Status::unavailable : Status::ok;
  return BackendQuota{.id = std::move(id),
                      .status = status,
                      .plan = std::move(plan),
                      .windows = std::move(windows),
                      .as_of = iso_now()};
}

BackendQuota failed(std::string id, std::string message) {
  return BackendQuota{.id = std::move(id), .status = Status::error, .message = std::move(message)};
}

// Whole days are tested before hours, so 1440 gives "1d" and not "24h". 1500 is no whole number of
// days and gives "25h"; 90 gives "90m".
std::string window_label(std::optional<std::int64_t> minutes) {
  if (!minutes) return "quota";
  const std::int64_t m = *minutes;
  if (m == 300) return "5h";
  if (m == 10080) return "7d";
  if (m % 1440 == 0) return fmt::format("{}d", m / 1440);
  if (m % 60 != 0) return fmt::format("{}m", m);
  return fmt::format("{}h", m / 60);
}

std::string iso_utc(std::int64_t seconds) {
  constexpr std::int64_t kDay = 86400;
  std::int64_t days = seconds / kDay;
  std::int64_t rem = seconds % kDay;
  // C++ division truncates toward zero, so a time before 1970 leaves a negative remainder.
  // Borrowing a day fixes it: -1 becomes day -1 with 86399 seconds, which prints as
  // 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += kDay;
    --days;
  }
  // Days since 1970-01-01 to a civil date, in eras of 400 years.
  const std::int64_t z = days + 719468;
  // Rounds toward the earlier era for negative day numbers too, so that the day within the era
  // stays between 0 and 146096: z = -1 gives era -1 and day 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years are counted from March here, which puts the leap day at the end of the year and lets one
  // linear formula cover the uneven month lengths. January and February are therefore months 10
  // and 11 of the year before, hence the added 1 in the year below. Day 0 gives doy 306 and mp 10,
  // which is January 1, 1970.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rem / 3600, rem % 3600 / 60,
                     rem % 60);
}

std::string iso_now() { return iso_utc(static_cast<std::int64_t>(now_secs())); }

std::vector<BackendQuota> merge_stale(std::vector<BackendQuota> fresh,
                                      const std::vector<BackendQuota>& previous) {
  for (auto& record : fresh) {
    // Only errors are replaced. An error with no usable earlier record stays an error.
    if (record.status != Status::error) continue;
    const auto kept = std::ranges::find_if(previous, [&](const BackendQuota& p) {
      return p.id == record.id && p.status == Status::ok && !p.windows.empty();
    });
    if (kept == previous.end()) continue;
    // The copy keeps the older record's ok status and its "as_of", so the age of the windows stays
    // visible beside the new message. Being ok with windows, the result can serve as the previous
    // record again and carry them through a run of failures.
    BackendQuota merged = *kept;
    merged.message = std::move(record.message);
    record = std::move(merged);
  }
  return fresh;
}

std::optional<std::int64_t> json_int(const Json& v) {
  // Unsigned values must be tested first, because is_number_integer is true for them as well, and
  // reading one above the signed maximum as signed would wrap to a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> json_time(const Json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // For an integer, json_int fails only when an unsigned value is above the signed maximum, so
    // the fallback is that end.
    return json_int(v).value_or(std::numeric_limits<std::int64_t>::max());
  }
  if (!v.is_number_float()) return std::nullopt;
  // 2^63: the first value past the range, and the negative end itself.
  constexpr double kEnd = 9223372036854775808.0;
  const double d = v.get<double>();
  // The comparison is made in double because converting an out-of-range double to an integer is
  // undefined. 1e19 gives the maximum; 1.5 passes both tests and does not read.
  if (d >= kEnd) return std::numeric_limits<std::int64_t>::max();
  if (d < -kEnd) return std::numeric_limits<std::int64_t>::min();
  return std::nullopt;
}

bool ends_within(std::int64_t at, std::uint64_t now, std::uint64_t margin) {
  // The negative case comes first, since the cast would turn it into a huge time that never seems
  // to end. With now 1000 and margin 300, 1300 is within and 1301 is not. A plain + could wrap for
  // a large margin, hence sat::add.
  return at < 0 || static_cast<std::uint64_t>(at) <= sat::add(now, margin);
}

std::optional<std::int64_t> kimi_num(const Json& v) {
  // JSON numbers take the same path as json_int, so a fraction does not read.
  if (!v.is_string()) return json_int(v);
  std::string_view s = v.get_ref<const std::string&>();
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign, a space or a decimal point makes the whole text unreadable; no leading part is
  // taken.
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Read as a negative number so that the smallest value fits.
  std::int64_t value = 0;
  // "42" runs 0, -4, -42 and is negated at the end. Either step reports overflow instead of
  // wrapping.
  for (const char c : s) {
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  if (negative) return value;
  // The smallest value has no positive counterpart, so 9223372036854775808 without a minus sign is
  // out of range and negating it would overflow.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

// The pointer leads into `v`, so it is good only while that document lives unchanged. A key
// holding JSON null is found, not missing, so callers still check the type.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Each step goes through member, so a value on the way that is not an object ends the walk just as
// a missing key does. An empty path gives `v` itself.
const Json* at_path(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* at = &v;
  for (const auto key : path) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::vector<QuotaWindow> claude_windows(const Json& reply) {
  std::vector<QuotaWindow> out;
  // The label is fixed by the key, not derived from a length. The percentage is passed on as
  // reported, without clamping.
  for (const auto& [key, label] : {std::pair{"five_hour", "5h"}, std::pair{"seven_day", "7d"}}) {
    const Json* w = member(reply, key);
    if (w == nullptr || !w->is_object()) continue;
    const auto used = number(member(*w, "utilization"));
    if (!used) continue;
    out.push_back(
        QuotaWindow{.label = label, .used_percent = *used, .resets_at = text_of(member(*w, "resets_at"))});
  }
  if (const Json* limits = member(reply, "limits"); limits != nullptr && limits->is_array()) {
    for (const auto& e : *limits) {
      // A limit that names no model is skipped, since the model's display name is the only label
      // it could have.
      auto label = text_of(at_path(e, {"scope", "model", "display_name"}));
      const auto used = number(member(e, "percent"));
      if (!label || !used) continue;
      out.push_back(QuotaWindow{
          .label = std::move(*label), .used_percent = *used, .resets_at = text_of(member(e, "resets_at"))});
    }
  }
  return out;
}

std::vector<QuotaWindow> codex_rpc_windows(const Json& rate_limits) {
  std::vector<std::pair<std::int64_t, QuotaWindow>> pairs;
  for (const auto* key : {"primary", "secondary"}) {
    const Json* w = member(rate_limits, key);
    if (w == nullptr || !w->is_object()) continue;
    const Json* length = member(*w, "windowDurationMins");
    const auto minutes = length ? json_int(*length) : std::nullopt;
    const auto used = number(member(*w, "usedPercent"));
    if (!used) continue;
    const Json* resets = member(*w, "resetsAt");
    // A primary of 10080 minutes and a secondary of 300 come out as "5h", then "7d". A window
    // without a readable length is kept, labelled "quota".
    pairs.emplace_back(minutes.value_or(kNoLength),
                       QuotaWindow{.label = window_label(minutes),
                                   .used_percent = *used,
                                   .resets_at = iso_of(resets ? json_int(*resets) : std::nullopt)});
  }
  return sorted(std::move(pairs));
}

std::vector<QuotaWindow> codex_log_windows(const Json& rate_limits, std::uint64_t now) {
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  std::vector<QuotaWindow> out;
  for (const auto* key : {"primary", "secondary"}) {
    const Json* w = member(rate_limits, key);
    if (w == nullptr || !w->is_object()) continue;
    const Json* length = member(*w, "window_minutes");
    const auto used = number(member(*w, "used_percent"));
    if (!used) continue;
    std::optional<std::int64_t> reset;
    // The absolute time wins. The relative one is used when "resets_at" is missing or is not an
    // integer in range.
    if (const Json* at = member(*w, "resets_at")) reset = json_int(*at);
    if (!reset) {
      if (const Json* in = member(*w, "resets_in_seconds")) {
        if (const auto secs = json_int(*in)) {
          // Saturates at the last time a count of seconds holds.
          const auto from = static_cast<std::int64_t>(std::min<std::uint64_t>(now, kLatest));
          // Testing against the room left avoids the overflow the addition itself could cause;
          // `from` is never negative, so the subtraction cannot overflow. With now 1000 and 600
          // seconds to go, the reset is 1600.
          reset = *secs > kLatest - from ? kLatest : from + *secs;
        }
      }
    }
    out.push_back(QuotaWindow{.label = window_label(length ? json_int(*length) : std::nullopt),
                              .used_percent = *used,
                              .resets_at = iso_of(reset)});
  }
  return out;
}

std::optional<QuotaWindow> kimi_window(const Json& quota, std::int64_t minutes) {
  const Json* limit_v = member(quota, "limit");
  const auto limit = limit_v ? kimi_num(*limit_v) : std::nullopt;
  // The limit is the divisor below, so zero or less gives no window.
  if (!limit || *limit <= 0) return std::nullopt;
  std::optional<double> used;
  // A "used" that does not read counts as absent, and the figure then comes from "remaining":
  // limit 100 with 75 remaining is 25 used, so 25 percent. Overuse such as 120 of 100 is clamped
  // to 100.
  if (const Json* u = member(quota, "used"); u != nullptr && kimi_num(*u)) {
    used = static_cast<double>(*kimi_num(*u));
  } else if (const Json* r = member(quota, "remaining"); r != nullptr && kimi_num(*r)) {
    used = static_cast<double>(*limit) - static_cast<double>(*kimi_num(*r));
  }
  if (!used) return std::nullopt;
  const Json* reset = member(quota, "resetTime");
  // The second name is tried only when the first key is absent altogether, not when its value is
  // no text.
  if (reset == nullptr) reset = member(quota, "resetAt");
  return QuotaWindow{.label = window_label(minutes),
                     .used_percent = clamp_percent(*used / static_cast<double>(*limit) * 100.0),
                     .resets_at = text_of(reset)};
}

std::vector<QuotaWindow> kimi_windows(const Json& reply) {
  std::vector<std::pair<std::int64_t, QuotaWindow>> pairs;
  if (const Json* limits = member(reply, "limits"); limits != nullptr && limits->is_array()) {
    for (const auto& e : *limits) {
      const Json* window = member(e, "window");
      const Json* duration = window ? member(*window, "duration") : nullptr;
      const auto length = duration ? kimi_num(*duration) : std::nullopt;
      if (!length) continue;
      const auto unit = text_of(member(*window, "timeUnit")).value_or("");
      // The unit is matched by substring, and a length with a missing or other unit is taken as
      // minutes. 5 with HOUR becomes 300 and is labelled "5h"; 18000 with SECOND gives the same
      // 300, and leftover seconds are dropped.
      std::int64_t minutes = *length;
      bool overflow = false;
      if (unit.find("HOUR") != std::string::npos) {
        overflow = __builtin_mul_overflow(*length, 60, &minutes);
      } else if (unit.find("DAY") != std::string::npos) {
        overflow = __builtin_mul_overflow(*length, 1440, &minutes);
      } else if (unit.find("SECOND") != std::string::npos) {
        minutes = *length / 60;
      }
      const Json* detail = member(e, "detail");
      // After an overflow `minutes` holds a wrapped value, so the entry is dropped before it can
      // become a label or a sort key.
      if (overflow || detail == nullptr) continue;
      if (auto w = kimi_window(*detail, minutes)) pairs.emplace_back(minutes, std::move(*w));
    }
  }
  // Added last, so a limit that also spans 10080 minutes comes before the overall figure in the
  // stable sort.
  if (const Json* usage = member(reply, "usage")) {
    if (auto w = kimi_window(*usage, 10080)) pairs.emplace_back(10080, std::move(*w));
  }
  return sorted(std::move(pairs));
}

std::optional<QuotaWindow> cursor_window(const Json& usage) {
  const auto used = number(at_path(usage, {"planUsage", "totalPercentUsed"}));
  if (!used) return std::nullopt;
  std::optional<std::string> resets;
  if (const Json* end = member(usage, "billingCycleEnd")) {
    // The end is in milliseconds, as a number or as digits in a string: 86400000 becomes
    // 1970-01-02T00:00:00Z. Zero or less leaves the reset out but keeps the window.
    if (const auto ms = kimi_num(*end); ms && *ms > 0) resets = iso_utc(*ms / 1000);
  }
  return QuotaWindow{.label = "30d", .used_percent = clamp_percent(*used), .resets_at = std::move(resets)};
}

namespace {

// Ties a bucket id prefix to its place in the output, its short label and its longer description.
// The rank sets the display order and is independent of the order of the table.
struct AgyFamily {
  std::string_view prefix;
  int rank;
  std::string_view base;
  std::string_view detail;
};
// The first match wins, so "gemini-" must stay after the longer prefixes that begin with it, or
// their buckets would all be labelled "Gemini".
constexpr AgyFamily kAgyFamilies[] = {
    {"gemini-argon-", 2, "Argon", "Gemini Argon"},
    {"gemini-carbon-", 1, "Carbon", "Gemini Carbon"},
    {"gemini-", 0, "Gemini", "Gemini Models"},
    {"3p-", 3, "3P", "Claude and GPT models"},
};

// Appends at most one window, keyed by family rank and then window rank. For example, an id
// starting with "gemini-argon-" and a "weekly" window give the label "Argon 7d" and the key (2,
// 1).
void agy_bucket(std::uint64_t now, std::string_view group, const Json& bucket,
                std::vector<std::pair<std::pair<int, int>, QuotaWindow>>& out) {
  // Only a literal JSON true disables the bucket; other values, such as the text "true", leave it
  // in.
  if (const Json* disabled = member(bucket, "disabled"); disabled != nullptr && *disabled == true) return;
  const auto remaining = number(member(bucket, "remainingFraction"));
  if (!remaining || !std::isfinite(*remaining)) return;
  const auto id = text_of(member(bucket, "bucketId"));
  const std::string group_name(text::trim(group));
  // An id outside the table ranks after all listed families and takes the group's name as its
  // label base.
  int family_rank = 4;
  std::string base = group_name;
  std::string family_detail = group_name;
  for (const auto& f : kAgyFamilies) {
    if (id && id->starts_with(f.prefix)) {
      family_rank = f.rank;
      base = f.base;
      family_detail = f.detail;
      break;
    }
  }
  const auto window = text_of(member(bucket, "window")).value_or("");
  // A window name that is not recognised is kept as the label's suffix, ranks last in its family
  // and has no length, so its reset time is never dropped below.
  int window_rank = 2;
  std::string suffix = window;
  std::optional<std::int64_t> length;
  if (window == "5h") {
    window_rank = 0;
    length = 18000;
  } else if (window == "7d" || window == "weekly") {
    window_rank = 1;
    suffix = "7d";
    length = 604800;
  }
  std::string label;
  if (!base.empty() && !suffix.empty()) {
    label = fmt::format("{} {}", base, suffix);
  } else if (!base.empty()) {
    label = base;
  } else if (!suffix.empty()) {
    label = suffix;
  } else {
    label = id && !id->empty() ? *id : "quota";
  }
  std::optional<std::string> detail;
  // The reply's own group name is preferred here, while the label takes the family's short name
  // when one matched.
  if (!group_name.empty()) {
    detail = group_name;
  } else if (!family_detail.empty()) {
    detail = family_detail;
  }
  auto resets = text_of(member(bucket, "resetTime"));
  const auto description = text_of(member(bucket, "description")).value_or("");
  if (resets && *remaining >= 1.0 && description.empty() && length) {
    // A full bucket's reset time is only its window's length from now: no news worth showing.
    if (const auto at = usage::parse_iso8601(*resets)) {
      const std::int64_t expected = static_cast<std::int64_t>(now) + *length;
      // The minute either way absorbs small clock and request delays. With now 1000 and a 5h
      // window the expected reset is 19000, so 18940 to 19060 is dropped. A reset text that does
      // not parse is kept.
      if (*at >= expected - 60 && *at <= expected + 60) resets.reset();
    }
  }
  out.emplace_back(std::pair{family_rank, window_rank},
                   QuotaWindow{.label = std::move(label),
                               .used_percent = used_of_remaining(*remaining),
                               .resets_at = std::move(resets),
                               .detail = std::move(detail)});
}

}  // namespace

std::vector<QuotaWindow> agy_summary_windows(std::uint64_t now, const Json& reply) {
  std::vector<std::pair<std::pair<int, int>, QuotaWindow>> pairs;
  const Json* groups = member(reply, "groups");
  const auto has_buckets = [](const Json& g) {
    const Json* b = member(g, "buckets");
    return b != nullptr && b->is_array() && !b->empty();
  };
  // One group with a non-empty bucket list is enough to choose the groups, and the top-level
  // "buckets" are then ignored, even if every grouped bucket is skipped.
  if (groups != nullptr && groups->is_array() && std::ranges::any_of(*groups, has_buckets)) {
    for (const auto& g : *groups) {
      const auto name = text_of(member(g, "displayName")).value_or("");
      const Json* buckets = member(g, "buckets");
      if (buckets == nullptr || !buckets->is_array()) continue;
      for (const auto& b : *buckets) agy_bucket(now, name, b, pairs);
    }
  } else if (const Json* buckets = member(reply, "buckets"); buckets != nullptr && buckets->is_array()) {
    // With no group name, the label and detail come from the family table, or from the window and
    // id when no prefix matches.
    for (const auto& b : *buckets) agy_bucket(now, "", b, pairs);
  }
  return sorted(std::move(pairs));
}

std::vector<QuotaWindow> agy_model_windows(const Json& reply) {
  // The smallest fraction seen so far, with the reset time of the same model, so that the two
  // figures shown belong together.
  struct Least {
    double fraction;
    std::optional<std::string> resets;
  };
  std::optional<Least> five_hour;
  std::optional<Least> weekly;
  const Json* models = member(reply, "models");
  if (models != nullptr && models->is_object()) {
    for (const auto& [id, model] : models->items()) {
      if (!text::ascii_lower(id).starts_with("gemini-")) continue;
      // Pointers let one loop body update both minima; each key feeds its own.
      for (auto [key, least] : {std::pair{"quotaInfo", &five_hour}, std::pair{"weeklyQuotaInfo", &weekly}}) {
        const Json* info = member(model, key);
        if (info == nullptr) continue;
        const auto fraction = number(member(*info, "remainingFraction"));
        // The comparison is strict, so on a tie the first model met keeps its reset time.
        // Fractions 0.8 and 0.25 leave 0.25, shown as 75 percent used.
        if (fraction && (!*least || *fraction < (*least)->fraction))
          *least = Least{*fraction, text_of(member(*info, "resetTime"))};
      }
    }
  }
  std::vector<QuotaWindow> out;
  for (const auto& [least, label] : {std::pair{&five_hour, "Gemini"}, std::pair{&weekly, "Gemini 7d"}}) {
    // No model reported this kind of quota, so no window is made up for it.
    if (!*least) continue;
    out.push_back(QuotaWindow{.label = label,
                              .used_percent = used_of_remaining((*least)->fraction),
                              .resets_at = (*least)->resets,
                              .detail = "Gemini Models"});
  }
  return out;
}

}  // namespace talvo::quota
