/*
 * Books token usage into rows per local day and model, prices it, and converts between Unix
 * seconds, civil dates and ISO 8601 text. A reader gets a session's ledger from `session_ledger`,
 * calls `put` per request and finishes with `into_sessions`, which empties the ledgers into sorted
 * day rows. `merge_session` relies on that sorting to walk two records of a session side by side.
 * Within a ledger, `put` goes through `row` and `entry`, which share the last lookups in `kept_`;
 * these point into `days`, so both are cleared together.
 */
#include "usage/ledger.h"

#include <ctime>
#include <string>
#include <tuple>

#include "base/common/saturate.h"
#include "usage/prices.h"

namespace talvo::usage {
namespace {

constexpr double kPerMillion = 1'000'000.0;
constexpr std::int64_t kDaySecs = 86'400;

// Rounds toward negative infinity, where C++ division rounds toward zero: one second before 1970
// gives -1 / 86400 = 0, but must fall on day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The civil date of a day count since 1970-01-01.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so that the leap day ends its year. Day 0 of 1970 becomes 719468,
  // which is era 4, day 135080 of it, year 369, day 306: January 1 of 4 * 400 + 369 + 1 = 1970.
  z += 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  // Takes the leap days out before dividing by 365. The last term matters on the era's final day
  // only, 146096, which would otherwise give year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// The local zone's offset from UTC at that instant, in seconds.
std::int64_t local_offset(std::int64_t unix_secs) {
  const auto t = static_cast<std::time_t>(unix_secs);
  std::tm local{};
  // An instant the C library cannot convert is dated in UTC.
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// A signed decimal integer filling the whole text (a leading sign allowed).
std::optional<std::int64_t> whole_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // There is no overflow check: the callers pass at most four characters.
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

bool two_digits(std::string_view s, std::size_t at, std::int64_t& out) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

}  // namespace

// The inverse of `civil_from_days`, with January and February counted as months 10 and 11 of the
// year before. `(153 * mp + 2) / 5` is the number of days before month `mp`: 0 for March, 31 for
// April, 61 for May.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

namespace {

// Days outside the years 0000-9999 are booked on the nearest one (a zone's offset is under a day).
constexpr std::int64_t kFirst = -62'167'219'200 + kDaySecs;  // 0000-01-02T00:00:00Z
constexpr std::int64_t kLast = 253'402'300'799 - kDaySecs;   // 9999-12-30T23:59:59Z

// "yyyy-mm-dd" of a day count since 1970-01-01 in the years 0000-9999.
std::string day_text(std::int64_t days) {
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civil_from_days(days, y, m, d);
  const auto year = static_cast<unsigned>(y);
  // The zero-padded fixed width makes text order the same as date order, which the `days` map and
  // `merge_session` sort by.
  std::string out = "0000-00-00";
  out[0] = static_cast<char>('0' + year / 1000 % 10);
  out[1] = static_cast<char>('0' + year / 100 % 10);
  out[2] = static_cast<char>('0' + year / 10 % 10);
  out[3] = static_cast<char>('0' + year % 10);
  out[5] = static_cast<char>('0' + m / 10);
  out[6] = static_cast<char>('0' + m % 10);
  out[8] = static_cast<char>('0' + d / 10);
  out[9] = static_cast<char>('0' + d % 10);
  return out;
}

}  // namespace

std::string local_day(std::int64_t unix_secs) {
  if (unix_secs < kFirst) return "0000-01-01";
  if (unix_secs > kLast) return "9999-12-31";
  // The offset is added before dividing: 84600 (23:30 UTC) at +3600 gives 88200, which is day 1,
  // not day 0.
  return day_text(floor_div(unix_secs + local_offset(unix_secs), kDaySecs));
}

std::optional<std::int64_t> parse_iso8601(std::string_view s) {
  // The length is tested first, so the fixed positions read here and below exist.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':' ||
      (s[10] != 'T' && s[10] != ' ')) {
    return std::nullopt;
  }
  const auto year = whole_int(s.substr(0, 4));
  const auto month = whole_int(s.substr(5, 2));
  const auto day = whole_int(s.substr(8, 2));
  const auto hour = whole_int(s.substr(11, 2));
  const auto minute = whole_int(s.substr(14, 2));
  const auto second = whole_int(s.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The lower bounds are needed because `whole_int` takes a sign, so "-1" reads as a number.
  // Second 60, a leap second, is let through and lands on the next minute's first second.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60 ||
      *hour < 0 || *minute < 0 || *second < 0) {
    return std::nullopt;
  }
  std::size_t at = 19;
  // A fraction is skipped, not rounded.
  if (at < s.size() && s[at] == '.') {
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == s.size()) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[at] == 'Z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    const std::int64_t sign = s[at] == '+' ? 1 : -1;
    std::int64_t oh = 0;
    std::int64_t om = 0;
    if (!two_digits(s, at + 1, oh)) return std::nullopt;
    at += 3;
    if (at < s.size() && s[at] == ':') ++at;
    if (!two_digits(s, at, om)) return std::nullopt;
    at += 2;
    // The offset is subtracted at the end to reach UTC: 10:20:30+01:00 becomes 09:20:30Z.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  return days_from_civil(*year, *month, *day) * kDaySecs + *hour * 3600 + *minute * 60 + *second - offset;
}

void Ledger::put(std::int64_t unix_secs, std::string_view model, const TokenCounts& c, bool may_set_base) {
  // The whole prompt, cached parts included. `cache_write_1h` is left out because it is a share of
  // `cache_write`.
  const std::uint64_t prompt = sat::add(sat::add(c.input, c.cache_read), c.cache_write);
  const std::uint64_t total = sat::add(prompt, c.output);
  if (total == 0 && (!c.cost || *c.cost == 0)) return;
  if (prompt != 0 && may_set_base && track_base) {
    // On equal times the smaller prompt wins, so the base does not depend on the order requests
    // arrive in.
    if (!base || unix_secs < base->first || (unix_secs == base->first && prompt < base->second)) {
      base = std::pair{unix_secs, prompt};
    }
  }
  Totals& t = row(unix_secs, model.empty() ? std::string_view("unknown") : model);
  t.input = sat::add(t.input, c.input);
  t.output = sat::add(t.output, c.output);
  t.cache_read = sat::add(t.cache_read, c.cache_read);
  t.cache_write = sat::add(t.cache_write, c.cache_write);
  t.cache_write_1h = sat::add(t.cache_write_1h, c.cache_write_1h);
  const prices::Entry* priced = entry(model);
  const prices::Rates* rates = priced != nullptr ? &prices::rates_of(*priced, prompt) : nullptr;
  // A reported cost, even 0, goes before the price table. It adds to `usd` only, so the four
  // partial amounts may sum to less than `usd`.
  if (c.cost) {
    t.usd = add_amount(t.usd, *c.cost);
  } else if (rates) {
    // Of 1000 written tokens with 400 at the one-hour rate, 600 remain here. The comparison keeps
    // the unsigned subtraction from wrapping.
    const std::uint64_t write5 = c.cache_write > c.cache_write_1h ? c.cache_write - c.cache_write_1h : 0;
    // A missing write rate falls back to the input rate, and a missing one-hour rate to the rate
    // chosen here.
    const double write5_rate = rates->cache_write.value_or(rates->input);
    const double write1h_rate = rates->cache_write_1h.value_or(write5_rate);
    const double in = static_cast<double>(c.input) * rates->input / kPerMillion;
    const double out = static_cast<double>(c.output) * rates->output / kPerMillion;
    const double read = static_cast<double>(c.cache_read) * rates->cache_read / kPerMillion;
    const double write =
        (static_cast<double>(write5) * write5_rate + static_cast<double>(c.cache_write_1h) * write1h_rate) /
        kPerMillion;
    t.usd = add_amount(t.usd, add_amount(add_amount(in, out), add_amount(read, write)));
    t.usd_in = add_amount(t.usd_in, in);
    t.usd_out = add_amount(t.usd_out, out);
    t.usd_cache_read = add_amount(t.usd_cache_read, read);
    t.usd_cache_write = add_amount(t.usd_cache_write, write);
  } else {
    t.unpriced = sat::add(t.unpriced, total);
  }
  // Reached with a reported cost too: savings always come from the table's rates, so without them
  // the cache reads are counted as unpriced.
  if (!rates) {
    t.unpriced_cache_read = sat::add(t.unpriced_cache_read, c.cache_read);
    return;
  }
  // With input at 3 and cache reads at 0.3 per million, a million cached tokens save 2.7.
  t.usd_saved = add_amount(
      t.usd_saved, (rates->input - rates->cache_read) * static_cast<double>(c.cache_read) / kPerMillion);
}

std::vector<DayRow> Ledger::into_days() && {
  std::vector<DayRow> out;
  out.reserve(days.size());
  for (auto& [key, totals] : days) out.push_back(DayRow{key.first, key.second, totals});
  days.clear();
  // `kept_.row` points into the map just cleared, so it must go as well.
  kept_ = Kept();
  return out;
}

std::int64_t Ledger::offset_at(std::int64_t unix_secs) {
  constexpr std::int64_t kQuarter = 900;
  const std::int64_t quarter = floor_div(unix_secs, kQuarter);
  if (quarter != kept_.quarter) {
    const std::int64_t first = local_offset(quarter * kQuarter);
    // The offset changes inside this quarter hour: each instant is looked up alone.
    if (local_offset(quarter * kQuarter + kQuarter - 1) != first) return local_offset(unix_secs);
    // Stored only when both ends of the quarter hour agree; otherwise the earlier quarter stays
    // kept and still holds for its own instants.
    kept_.quarter = quarter;
    kept_.offset = first;
  }
  return kept_.offset;
}

Totals& Ledger::row(std::int64_t unix_secs, std::string_view model) {
  // Days at the limits bypass `kept_`, and `local_day` picks the nearest bookable date.
  if (unix_secs < kFirst || unix_secs > kLast) return days[{local_day(unix_secs), std::string(model)}];
  const std::int64_t day = floor_div(unix_secs + offset_at(unix_secs), kDaySecs);
  // Comparing the day number avoids building the date text for a repeated day and model.
  if (kept_.row != nullptr && kept_.day == day && kept_.model == model) return *kept_.row;
  Totals& t = days[{day_text(day), std::string(model)}];
  kept_.day = day;
  kept_.model.assign(model);
  // Map nodes do not move on insertion, so the pointer survives new rows until `into_days`.
  kept_.row = &t;
  return t;
}

const prices::Entry* Ledger::entry(std::string_view model) {
  // `looked_up` is needed beside the name: an empty model equals the initial `priced`, and a null
  // entry is a kept result too.
  if (!kept_.looked_up || kept_.priced != model) {
    kept_.entry = prices::entry_of(model);
    kept_.priced.assign(model);
    kept_.looked_up = true;
  }
  return kept_.entry;
}

Ledger& session_ledger(SessionMap& sessions, const std::string& session_id, std::string_view cwd) {
  auto it = sessions.find(session_id);
  if (it == sessions.end()) it = sessions.emplace(session_id, std::pair{std::string(cwd), Ledger{}}).first;
  return it->second.second;
}

namespace {

// Leaves out `cache_write_1h`, already within `cache_write`.
std::uint64_t row_tokens(const Totals& t) {
  return sat::add(sat::add(t.input, t.output), sat::add(t.cache_read, t.cache_write));
}

}  // namespace

void merge_session(SessionUsage& kept, SessionUsage&& fresh) {
  std::vector<DayRow> rows;
  rows.reserve(kept.days.size() + fresh.days.size());
  bool kept_won = false;
  auto old = kept.days.begin();
  auto now = fresh.days.begin();
  const auto key = [](const DayRow& r) { return std::tie(r.day, r.model); };
  while (old != kept.days.end() || now != fresh.days.end()) {
    // A row only the kept record has also sets `kept_won`, since the new read no longer covers
    // everything. The end tests come first, so no end iterator is dereferenced.
    if (now == fresh.days.end() || (old != kept.days.end() && key(*old) < key(*now))) {
      kept_won = true;
      rows.push_back(std::move(*old++));
    } else if (old == kept.days.end() || key(*now) < key(*old)) {
      rows.push_back(std::move(*now++));
    } else {
      // One row is chosen rather than both summed, as the two reads may cover the same requests:
      // 500 kept against 450 new stays 500, not 950.
      if (row_tokens(old->totals) > row_tokens(now->totals)) {
        kept_won = true;
        rows.push_back(std::move(*old));
      } else {
        rows.push_back(std::move(*now));
      }
      ++old;
      ++now;
    }
  }
  kept.days = std::move(rows);
  if (!kept_won) {
    kept.base = fresh.base;
    kept.cwd = std::move(fresh.cwd);
  } else {
    if (!kept.base) kept.base = fresh.base;
    if (kept.cwd.empty()) kept.cwd = std::move(fresh.cwd);
  }
}

std::vector<SessionUsage> into_sessions(std::string_view backend, SessionMap&& sessions) {
  std::vector<SessionUsage> out;
  for (auto& [id, entry] : sessions) {
    auto& [cwd, ledger] = entry;
    // A session gets its map entry before `put` may ignore its requests, so a ledger can be empty
    // here.
    if (ledger.days.empty()) continue;
    std::optional<std::uint64_t> base;
    if (ledger.base) base = ledger.base->second;
    out.push_back(
        SessionUsage{std::string(backend), id, std::move(cwd), base, std::move(ledger).into_days()});
  }
  return out;
}

}  // namespace talvo::usage
