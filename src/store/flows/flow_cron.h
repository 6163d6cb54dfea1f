// Five-field cron expressions (minute hour day month weekday) of agentflow nodes: plain decimal
// numbers, "*", ranges "a-b", steps "/n" and lists joined by ",". No names, no seconds, no
// shortcuts. A single number with a step ("5/15") selects that number only.
//
// The day of the month and the weekday are joined by "or" when neither field is exactly "*", and
// by "and" otherwise ("*/1" is not "*"). Times are matched in local time, seconds ignored.
// Pure functions; safe from any thread (local time conversion through localtime_r).
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>

namespace talvo::scheduler {

struct Cron {
  std::uint64_t minutes = 0;  // bit n: minute n (0-59)
  std::uint32_t hours = 0;    // 0-23
  std::uint32_t days = 0;     // 1-31
  std::uint16_t months = 0;   // 1-12
  std::uint8_t weekdays = 0;  // 0-6, Sunday 0 (7 in the text is folded into 0)
  bool day_any = false;       // the day field was exactly "*"
  bool weekday_any = false;   // the weekday field was exactly "*"

  // Whether the local minute of `t` (seconds since the epoch) matches.
  bool matches_ts(std::time_t t) const;

  friend bool operator==(const Cron&, const Cron&) = default;
};

// The values of one field within lo..hi, and whether its text is exactly "*".
struct FieldSet {
  std::uint64_t bits = 0;
  bool any = false;
};

// One field's text; the error message names the item as written ("60 is out of range (0-59)",
// "step can't be 0: */0", "bad step: 1/", "bad range: -5", "bad value: mon").
std::expected<FieldSet, std::string> field(std::string_view text, unsigned lo, unsigned hi);

// The whole expression; the first failing field's message, or "cron needs 5 fields (minute hour
// day month weekday), got N: <text>".
std::expected<Cron, std::string> parse(std::string_view text);

}  // namespace talvo::scheduler
