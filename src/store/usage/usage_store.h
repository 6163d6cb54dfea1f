// The usage ledger, kept in usage.json in the data root: every agent session's tokens and dollars
// per local day and model, the change stamp of every source file read so far, the folders and
// roots that attribute a session to a project, and the price table's date.
//
// Plain values. The runtime holds one immutable `Store` behind a shared pointer; a scan copies it,
// changes the copy and publishes it whole. The file is compact JSON in the records' declaration
// order (13 counters in every `Totals`, a missing base written as null), read back with the strict
// codec: a key given twice, a missing required key or a value of the wrong type makes the whole
// document unreadable.
//
// Counters add with saturation: a sum that would pass 2^64 - 1 stays there; amounts likewise stay
// within the largest finite double, so the ledger never holds a number JSON cannot write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/common/error.h"
#include "base/common/saturate.h"
#include "base/json/json.h"

namespace talvo::usage {

namespace stdfs = std::filesystem;

// The ledger's format number.
inline constexpr std::uint32_t kStoreVersion = 3;

// `a + b` kept finite: an operand or a sum past the largest double stays at it (with its sign), and
// an amount that is not a number counts as 0.
double add_amount(double a, double b);

// What one usage record spent, as a reader hands it to the ledger: `input` is net of cached
// tokens, `cache_write` includes `cache_write_1h`, `cost` is the backend's own dollar figure.
struct TokenCounts {
  std::optional<double> cost;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t cache_write_1h = 0;
};

// Token counts and their dollar values for one day and model, or a sum of them.
struct Totals {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t cache_write_1h = 0;
  double usd = 0;
  double usd_in = 0;
  double usd_out = 0;
  double usd_cache_read = 0;
  double usd_cache_write = 0;
  double usd_saved = 0;
  std::uint64_t unpriced = 0;  // tokens of records with neither a price nor a reported cost
  std::uint64_t unpriced_cache_read = 0;

  // Adds every counter of `other` (saturating) and every amount.
  void add(const Totals& other);

  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const Totals&, const Totals&) = default;
};

struct DayRow {
  std::string day;    // local date, yyyy-mm-dd
  std::string model;  // "unknown" when the source named none
  Totals totals;

  OJson to_ojson() const;
  friend bool operator==(const DayRow&, const DayRow&) = default;
};

struct SessionUsage {
  std::string backend;
  std::string session_id;
  std::string cwd;
  std::optional<std::uint64_t> base;  // prompt tokens of the earliest request, when tracked
  std::vector<DayRow> days;           // by day, then model

  OJson to_ojson() const;
  friend bool operator==(const SessionUsage&, const SessionUsage&) = default;
};

// A source file's change stamp: modification time in whole seconds (0 when unknown or before the
// epoch) and length, and the file's identity (device and inode) and change time in nanoseconds,
// which a file replaced or written over and given back its length and time does not keep (stamps
// written before these were kept have none). A stamp taken in the second its file was changed, or
// the one after, is `unsure`: the file may have changed again within that second without changing
// the stamp, so it is checked again at the next scan (and read again when nothing tells it stayed
// as it was read).
struct Stamp {
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> dev;
  std::optional<std::uint64_t> ino;
  std::optional<std::int64_t> ctime;
  bool unsure = false;

  OJson to_ojson() const;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct Store {
  std::uint32_t version = kStoreVersion;
  std::map<std::string, SessionUsage> sessions;       // "{backend}:{session id}"
  std::map<std::string, Stamp, std::less<>> sources;  // file path -> its stamp when last read
  std::map<std::string, std::string> dirs;            // folder -> project name
  std::set<std::string> roots;                        // folders whose first level names the project
  std::string prices;                                 // the price table's date the amounts used

  // The ledger at `path`. A missing file is an empty ledger, silently. A file that does not read
  // (not UTF-8, not JSON, not a ledger) is moved to "usage.json.corrupt-<secs>" beside it with
  // one line on standard error, and the ledger starts empty. A session record that does not read
  // (or whose key repeats) is left out alone, with one line on standard error, and the sources
  // are forgotten so that the next scan reads every log again. A file that exists but cannot be read
  // gives one line on standard error and an empty ledger; `save` refuses while it stays unreadable.
  // Another version keeps its sessions and forgets its sources, so the next scan reads everything.
  static Store load(const stdfs::path& path);

  // Writes the file form through "<path>.tmp" and a rename. Refused, with nothing written, while
  // a file at `path` exists but cannot be read.
  Saved save(const stdfs::path& path) const;

  // The file form: compact, declaration order, no final line feed.
  std::string to_text() const;
  OJson to_ojson() const;

  friend bool operator==(const Store&, const Store&) = default;
};

void decode(const Json& v, Totals& out, json::Reader& r);
void decode(const Json& v, DayRow& out, json::Reader& r);
void decode(const Json& v, SessionUsage& out, json::Reader& r);
void decode(const Json& v, Stamp& out, json::Reader& r);
// Every key optional (a missing version reads as 0); a key repeated in any object is an error.
void decode(const Json& v, Store& out, json::Reader& r);

}  // namespace talvo::usage
