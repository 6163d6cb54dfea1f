// What the quota probes share to reach their vendors and the gateway app: one curl run per request,
// configured only through its standard input (so tokens never reach an argument list); the
// system proxy from `scutil`; secrets from the login keychain through `security`; JSON files of
// other programs; the clock; and a search for a member anywhere in a document.
//
// Every outside program runs in its own process group with a time limit that kills the group
// (`security` and `scutil` 10 s; curl its own limit plus a margin). Where the system has no
// `security` or `scutil` (Linux), a keychain read gives nothing and no proxy line is written.
// All calls block; any thread; nothing is shared between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/system/fs.h"

namespace talvo::quota {

// A fetched JSON value, or the failure as a whole sentence meant for the user.
using Fetched = std::expected<Json, std::string>;

// One HTTPS request to a vendor's quota endpoint: at most 10 s, through the user's proxy (the
// proxy variables, which curl reads itself, else the system proxy from `scutil`; never for a
// loopback URL). Each header is one whole header line; a body makes the request a POST. Errors:
// "Could not read quota — the token may have expired" for an HTTP status of 400 or more, "Quota
// lookup failed: {curl's message}", "response was not JSON: {parser's message}", and a refusal
// without starting curl when the URL, a header or the body holds a control character.
Fetched curl_json(std::string_view url, std::span<const std::string> headers,
                  std::optional<std::string_view> body = std::nullopt);

// One request to a program on this machine: never through a proxy, at most `seconds`. Errors are
// curl's own message, or "response was not JSON: {}".
Fetched curl_local_json(std::string_view url, std::uint64_t seconds);

// The system proxy out of what `scutil --proxy` prints: HTTPS, then SOCKS (as socks5h), then HTTP,
// each only when enabled with a host and a port.
std::optional<std::string> parse_scutil_proxy(std::string_view text);

// The configuration text `curl_json` gives curl for these values (the proxy decision included).
std::expected<std::string, std::string> curl_json_config(std::string_view url,
                                                         std::span<const std::string> headers,
                                                         std::optional<std::string_view> body);

// Runs `security` with `args` and gives its standard output, decoded and trimmed; nothing when it
// cannot start, fails or times out.
std::optional<std::string> security(const std::vector<std::string>& args);
// The password of the login keychain's generic-password item of `service` (an empty password is an
// empty text), or nothing.
std::optional<std::string> keychain(std::string_view service);

// A whole file of another program parsed as JSON, or nothing (missing, not a regular file,
// unreadable, over `cap` bytes, not UTF-8, not JSON). Never waits on the file.
std::optional<Json> read_json(const std::filesystem::path& file, std::uint64_t cap = fs::kOutsideCap);

// The system clock in whole seconds since the epoch; 0 before it.
std::uint64_t now_secs();

// The first object stored under `key` in `doc`: the top level first, then depth first through
// object members in key order (arrays are not searched). A copy, or nothing.
std::optional<Json> find_key(const Json& doc, std::string_view key);

}  // namespace talvo::quota
