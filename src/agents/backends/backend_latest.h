// The latest published version of each built-in backend's program, looked up in package
// registries, release feeds and vendors' install scripts through `curl`, and the process-wide
// cache of the answers (a found version is kept 900 s, a miss 60 s, so an offline machine does not
// pay the time-outs on every refresh).
//
// Every look-up blocks its caller for at most curl's own 3 s limit (killed after 4 s) per
// request, at most two requests per backend. Safe from any thread: the cache and the table of
// addresses sit behind mutexes held only to read or change an entry, never across a request.
// Nothing here fails: a failed look-up is no version known.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace talvo::backend {

// Where look-ups and install scripts are fetched from: the base of each outside service, without a
// trailing "/". Tests point them at a folder of files (file:// addresses).
struct Sources {
  std::string npm = "https://registry.npmjs.org";
  std::string pypi = "https://pypi.org";
  std::string github_api = "https://api.github.com";
  std::string github = "https://github.com";
  std::string acp_registry = "https://cdn.agentclientprotocol.com";
  std::string grok_manifest = "https://storage.googleapis.com";
  std::string grok_install = "https://x.ai";
  std::string cursor = "https://cursor.com";
  std::string agy = "https://antigravity.google";
  std::string kimi = "https://code.kimi.com";
  std::string hermes = "https://hermes-agent.nousresearch.com";
};

// The addresses in use.
Sources sources();
// Replaces them for the rest of the process (tests).
void set_sources(Sources s);

// The body of a successful `curl` request of `address`; nothing on any failure or a blank body.
std::optional<std::string> curl_get(const std::string& address);
// `curl_get`, parsed as one JSON document.
std::optional<Json> curl_json(const std::string& address);

// The published version texts of the registries and feeds.
std::optional<std::string> npm_latest(std::string_view package);
std::optional<std::string> pypi_latest();
std::optional<std::string> github_latest(std::string_view repository);
std::optional<std::string> acp_registry_latest(std::string_view agent_id);

// The version an install script announces.
std::optional<std::string> scan_cursor_script(std::string_view script);
std::optional<std::string> scan_agy_script(std::string_view script);

// The raw published version of built-in backend `id` (`installed` is the installed version
// line, which decides kimi's source order); nothing for any other id.
std::optional<std::string> fetch_latest_version(std::string_view id, std::string_view installed);

// The latest published version of `id`, reduced by `extract_version`: from the cache when fresh,
// else fetched and cached (a miss too).
std::optional<std::string> latest_version(std::string_view id, std::string_view installed);

// What the cache holds for `id` at any age: nothing without an entry, else the entry's version
// (possibly none).
std::optional<std::optional<std::string>> cached_latest(std::string_view id);
// Removes the entry of `id`.
void forget_latest(std::string_view id);
// Empties the cache.
void invalidate_latest_cache();

namespace detail {
// Moves every cache entry `by` into the past, so tests can let entries expire.
void age_latest_cache(std::chrono::steady_clock::duration by);
}  // namespace detail

}  // namespace talvo::backend
