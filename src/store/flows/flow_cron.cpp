/*
 * Turns a cron text into bit sets and tests times against them. parse cuts the text at white space
 * and hands each piece with its bounds to field, which returns a 64-bit mask; parse then narrows
 * the masks into a Cron. matches_ts breaks a time into local fields and looks up one bit in each
 * mask. The first error ends the parse and is returned as text.
 */
#include "store/flows/flow_cron.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace talvo::scheduler {

namespace {

// A decimal number with an optional leading "+", at most 2^32 - 1; none for anything else.
std::optional<std::uint64_t> cron_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps n below 2^32 before the next multiplication, so the 64-bit
    // value can't wrap however long the text is.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return n;
}

// Empty pieces are kept: "1,,2" gives "1", "" and "2", and field then refuses the empty one as a
// bad value.
std::vector<std::string_view> cron_split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool cron_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::expected<FieldSet, std::string> field(std::string_view text, unsigned lo, unsigned hi) {
  FieldSet out;
  out.any = text == "*";
  for (const auto item : cron_split(text, ',')) {
    std::string_view range = item;
    std::uint64_t step = 1;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      const auto n = cron_number(item.substr(slash + 1));
      if (!n) return std::unexpected(fmt::format("bad step: {}", item));
      if (*n == 0) return std::unexpected(fmt::format("step can't be 0: {}", item));
      step = *n;
    }
    std::uint64_t start = lo;
    std::uint64_t end = hi;
    if (range == "*") {
      // lo..hi
    } else if (const auto dash = range.find('-'); dash != std::string_view::npos) {
      const auto a = dash == 0 ? std::nullopt : cron_number(range.substr(0, dash));
      const auto b = cron_number(range.substr(dash + 1));
      if (!a || !b) return std::unexpected(fmt::format("bad range: {}", item));
      start = *a;
      end = *b;
    } else {
      const auto n = cron_number(range);
      if (!n) return std::unexpected(fmt::format("bad value: {}", item));
      start = end = *n;
    }
    // This must come before the shifts below: with the bounds parse passes, no bit number exceeds
    // 59. A range that runs backwards, such as "50-10", is refused, not wrapped round.
    if (start < lo || start > end || end > hi) {
      return std::unexpected(fmt::format("{} is out of range ({}-{})", item, lo, hi));
    }
    // "10-30/15" sets bits 10 and 25; the next value, 40, is past the end.
    for (std::uint64_t v = start; v <= end; v += step) out.bits |= std::uint64_t{1} << v;
  }
  return out;
}

std::expected<Cron, std::string> parse(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && cron_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !cron_space(text[i])) ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  if (pieces.size() != 5) {
    return std::unexpected(
        fmt::format("cron needs 5 fields (minute hour day month weekday), got {}: {}", pieces.size(), text));
  }
  struct Bounds {
    unsigned lo, hi;
  };
  static constexpr Bounds kBounds[] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};
  FieldSet sets[5];
  for (std::size_t f = 0; f < 5; ++f) {
    auto set = field(pieces[f], kBounds[f].lo, kBounds[f].hi);
    if (!set) return std::unexpected(std::move(set.error()));
    sets[f] = *set;
  }
  Cron cron;
  cron.minutes = sets[0].bits;
  cron.hours = static_cast<std::uint32_t>(sets[1].bits);
  cron.days = static_cast<std::uint32_t>(sets[2].bits);
  cron.months = static_cast<std::uint16_t>(sets[3].bits);
  std::uint64_t weekdays = sets[4].bits;
  // tm_wday runs from 0 to 6, so bit 7 would never match. "5-7" has bits 0xE0 and becomes 0x61,
  // that is 5, 6 and 0.
  if (weekdays & (std::uint64_t{1} << 7)) weekdays = (weekdays | 1) & ~(std::uint64_t{1} << 7);
  cron.weekdays = static_cast<std::uint8_t>(weekdays);
  cron.day_any = sets[2].any;
  cron.weekday_any = sets[4].any;
  return cron;
}

bool Cron::matches_ts(std::time_t t) const {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return false;
  const auto has = [](std::uint64_t set, int v) { return v >= 0 && v < 64 && ((set >> v) & 1) != 0; };
  // tm_mon counts from 0, the month field from 1.
  if (!has(minutes, tm.tm_min) || !has(hours, tm.tm_hour) || !has(months, tm.tm_mon + 1)) return false;
  const bool d = has(days, tm.tm_mday);
  const bool w = has(weekdays, tm.tm_wday);
  // For "0 0 13 * 5" both day fields are restricted, so the 13th and each Friday match; for "0 0
  // 13 * *" w is true every day and d decides.
  return (!day_any && !weekday_any) ? (d || w) : (d && w);
}

}  // namespace talvo::scheduler
