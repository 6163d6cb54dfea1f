// The quota model's constructors, labels and times, the merge that keeps a vendor's last good
// windows through a failed reading, and the readers that turn each vendor's report into windows.
// Readers skip what they cannot read and never fail as a whole. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "core/state/quota.h"

namespace talvo::quota {

// Status ok with windows, unavailable without; "as_of" now.
BackendQuota live(std::string id, std::optional<std::string> plan, std::vector<QuotaWindow> windows);
// Status error with `message`; no plan, windows or "as_of".
BackendQuota failed(std::string id, std::string message);

// "quota" without minutes; "5h", "7d"; whole days "{}d"; else "{}m" or whole hours "{}h".
std::string window_label(std::optional<std::int64_t> minutes);
// YYYY-MM-DDTHH:MM:SSZ of seconds since the epoch (proleptic Gregorian, negative seconds too).
std::string iso_utc(std::int64_t seconds);
// now_secs as an ISO 8601 UTC text.
std::string iso_now();

// Each fresh error record is replaced by the first previous record of its id that is ok with
// windows, carrying the fresh message; everything else passes unchanged, in the fresh order.
std::vector<BackendQuota> merge_stale(std::vector<BackendQuota> fresh,
                                      const std::vector<BackendQuota>& previous);

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> json_int(const Json& v);
// A time in whole seconds as a vendor's file gives it: a JSON integer, or a number past either end
// of the signed 64-bit range, which stays at that end. A fraction within the range does not read.
std::optional<std::int64_t> json_time(const Json& v);
// Whether a sign-in that ends at `at` (Unix seconds) has at most `margin` seconds left at `now`,
// compared without passing either end of the range.
bool ends_within(std::int64_t at, std::uint64_t now, std::uint64_t margin);
// A JSON integer within range, or a text of an optional sign and decimal digits within range.
std::optional<std::int64_t> kimi_num(const Json& v);
// The member `key` of an object, or null (missing, or `v` not an object).
const Json* member(const Json& v, std::string_view key);
// The text of a value that is a string.
std::optional<std::string> text_of(const Json* v);
// The value at a chain of member names, or null when a member on the way is missing.
const Json* at_path(const Json& v, std::initializer_list<std::string_view> path);

// The claude usage answer: "five_hour" (5h), "seven_day" (7d), then each of "limits".
std::vector<QuotaWindow> claude_windows(const Json& reply);
// The codex app server's rateLimits: primary and secondary, shortest first, unknown lengths last.
std::vector<QuotaWindow> codex_rpc_windows(const Json& rate_limits);
// A codex session log's rate_limits: primary then secondary; "resets_in_seconds" counts from `now`.
std::vector<QuotaWindow> codex_log_windows(const Json& rate_limits, std::uint64_t now);
// One kimi quota object as a window of `minutes`.
std::optional<QuotaWindow> kimi_window(const Json& quota, std::int64_t minutes);
// The kimi usage answer's limits and overall usage (7d), shortest first.
std::vector<QuotaWindow> kimi_windows(const Json& reply);
// The cursor usage answer's one "30d" window.
std::optional<QuotaWindow> cursor_window(const Json& usage);
// The agy quota summary's buckets, by model family and then by window.
std::vector<QuotaWindow> agy_summary_windows(std::uint64_t now, const Json& reply);
// The agy model list's smallest gemini quota fractions: "Gemini" and "Gemini 7d".
std::vector<QuotaWindow> agy_model_windows(const Json& reply);

}  // namespace talvo::quota
