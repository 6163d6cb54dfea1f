// The ledger arithmetic every usage reader shares: booking one request into a session's day rows
// (local day, model, prices, cache savings, the session's base), the civil-date helpers, and the
// session map a reader fills while it reads and turns into `SessionUsage` records at the end.
//
// Plain values used by one thread at a time; the day of a request is the local date at its
// instant (the time zone's offset then, daylight saving included).
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/usage/usage_store.h"

namespace talvo::usage {

namespace prices {
struct Entry;
}

class Ledger {
 public:
  // (time in Unix seconds, prompt tokens) of the earliest request that had a prompt.
  std::optional<std::pair<std::int64_t, std::uint64_t>> base;
  // (day, model); changed only by `put` and `into_days`.
  std::map<std::pair<std::string, std::string>, Totals> days;
  bool track_base = true;

  // Books one request (or one session's accumulated total). A request with no tokens and no cost
  // (or a cost of 0) is ignored. An empty model is booked as "unknown"; only the price lookup
  // normalises the name.
  void put(std::int64_t unix_secs, std::string_view model, const TokenCounts& counts, bool may_set_base);

  // The day rows in (day, model) order.
  std::vector<DayRow> into_days() &&;

 private:
  // What the last request booked looked up, so that a run of requests of one model within a
  // quarter hour looks nothing up again: the zone's offset over that quarter hour (when it was the
  // same at both its ends), the request's day and model with the row they went to, and the price
  // table's entry for the model. A copied or moved ledger starts with nothing kept.
  struct Kept {
    static constexpr std::int64_t kNone = INT64_MIN;
    std::int64_t quarter = kNone;
    std::int64_t offset = 0;
    std::int64_t day = kNone;
    std::string model;
    Totals* row = nullptr;
    std::string priced;
    const prices::Entry* entry = nullptr;
    bool looked_up = false;

    Kept() = default;
    Kept(const Kept&) {}
    Kept& operator=(const Kept&) {
      quarter = day = kNone;
      row = nullptr;
      looked_up = false;
      return *this;
    }
  };
  Kept kept_;

  // The zone's offset from UTC at `unix_secs`.
  std::int64_t offset_at(std::int64_t unix_secs);
  // The row of the request's day and `model`.
  Totals& row(std::int64_t unix_secs, std::string_view model);
  // The price table's entry for `model`, or null.
  const prices::Entry* entry(std::string_view model);
};

// Days since 1970-01-01 (negative before it) of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
// "yyyy-mm-dd" of the local calendar date at the instant `unix_secs`.
std::string local_day(std::int64_t unix_secs);
// Unix seconds of "2026-03-02T10:20:30.123+01:00" and its variants (space for "T", no fraction,
// "Z", an offset with or without ":"); none without a zone or with fields out of range.
std::optional<std::int64_t> parse_iso8601(std::string_view text);

// What a reader keeps while it reads: session id -> (the first working folder seen, its ledger).
using SessionMap = std::map<std::string, std::pair<std::string, Ledger>>;

// The entry of `session_id`, made with `cwd` and a fresh ledger when new; the folder of an
// existing entry stays.
Ledger& session_ledger(SessionMap& sessions, const std::string& session_id, std::string_view cwd);

// Folds a new read of a session into the record kept for it, so that usage once counted is not
// lost when a log shrinks or another log names the same session: per day and model the row with
// more tokens stays whole (the new one on a tie). The new read's base and folder are taken unless
// a kept row outweighed its own, and then only where the kept record has none.
void merge_session(SessionUsage& kept, SessionUsage&& fresh);

// One record per session in session-id order, each with `backend`; sessions without day rows are
// left out.
std::vector<SessionUsage> into_sessions(std::string_view backend, SessionMap&& sessions);

}  // namespace talvo::usage
