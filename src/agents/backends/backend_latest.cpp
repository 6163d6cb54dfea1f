// Latest published versions: the registry readers, the per-backend sources and the cache.
#include "agents/backends/backend_latest.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "agents/backends/backend.h"
#include "agents/backends/backend_run.h"
#include "base/common/text.h"
#include "base/sync/locks.h"

namespace talvo::backend {
namespace {

using Clock = std::chrono::steady_clock;

// Finds the newest published version of a backend's program and remembers the answer per id.
// `latest_version` is the cached way in: on a missing or stale entry it calls
// `fetch_latest_version`, which picks one or two sources by id, and their readers all go through
// `curl_get` and pull a version text out of JSON or an install script. The raw text is reduced to
// a plain version just before it is stored. The base addresses and the cache are process-wide,
// each behind its own mutex.
constexpr auto kCurlLimit = std::chrono::seconds(4);
constexpr auto kFoundFresh = std::chrono::seconds(900);
constexpr auto kMissFresh = std::chrono::seconds(60);

struct SourceTable {
  sync::Mutex<sync::Unordered<"latest version sources">> mu;
  Sources value;
};

SourceTable& source_table() {
  // Allocated once and never freed, so a thread still running during process exit does not meet a
  // destroyed mutex or table.
  static auto* table = new SourceTable();
  return *table;
}

// An empty `version` records a failed look-up. `at` comes from the steady clock, so changes to the
// system's wall time do not alter an entry's age.
struct Entry {
  Clock::time_point at;
  std::optional<std::string> version;
};

struct LatestCache {
  sync::Mutex<sync::Unordered<"latest version cache">> mu;
  // The transparent comparison lets `find` take a `string_view` without building a string.
  std::map<std::string, Entry, std::less<>> entries;
};

LatestCache& latest_cache() {
  static auto* cache = new LatestCache();
  return *cache;
}

// Yields nothing for a value that is not an object, a missing key or a member of another type, so
// the number 2 is not taken as the text "2".
std::optional<std::string> string_member(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "-" and "/" are not token characters, so "lab/2025.09.18-ab12" splits into "lab", "2025.09.18"
// and "ab12".
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

std::optional<std::string> grok_manifest_latest() {
  const auto doc = curl_json(sources().grok_manifest + "/grok-build-public-artifacts/cli/version.json");
  if (!doc || !doc->is_object()) return std::nullopt;
  // Once `stable_version` is present it decides alone: if it is not a string the result is
  // nothing, and `version` is not tried.
  if (doc->contains("stable_version")) return string_member(*doc, "stable_version");
  return string_member(*doc, "version");
}

std::optional<std::string> github_tag_latest(std::string_view repository) {
  const auto doc = curl_json(sources().github_api + "/repos/" + std::string(repository) + "/tags?per_page=1");
  // The check for an empty array must come before `front()`, which needs at least one element.
  if (!doc || !doc->is_array() || doc->empty()) return std::nullopt;
  return string_member(doc->front(), "name");
}

std::optional<std::string> script_latest(const std::string& address,
                                         std::optional<std::string> (*scan)(std::string_view)) {
  const auto body = curl_get(address);
  if (!body) return std::nullopt;
  return scan(*body);
}

}  // namespace

// Returns a copy, so callers can build addresses and wait for a request without holding the lock.
Sources sources() {
  auto& t = source_table();
  const std::lock_guard lock(t.mu);
  return t.value;
}

void set_sources(Sources s) {
  auto& t = source_table();
  const std::lock_guard lock(t.mu);
  t.value = std::move(s);
}

std::optional<std::string> curl_get(const std::string& address) {
  proc::Command cmd;
  cmd.program = "curl";
  // With -f curl exits with an error on an HTTP failure status, so an error page is not read as an
  // answer; -L follows redirects.
  cmd.args = {"-fsSL",
              "--max-time",
              "3",
              "-A",
              "vesk",
              "-H",
              "Accept: application/vnd.github+json, application/json;q=0.9, */*;q=0.8",
              address};
  // The outer limit of 4 s is longer than curl's own 3 s, so curl normally stops by itself and the
  // kill is a backstop.
  auto run = output_within(std::move(cmd), kCurlLimit);
  if (!run || !run->status.success()) return std::nullopt;
  std::string body = text::lossy_utf8(run->out);
  if (text::trim(body).empty()) return std::nullopt;
  return body;
}

std::optional<Json> curl_json(const std::string& address) {
  const auto body = curl_get(address);
  if (!body) return std::nullopt;
  auto doc = json::parse(*body);
  if (!doc) return std::nullopt;
  return std::move(doc->root());
}

// A scoped name goes into the path as it is: "@openai/codex" gives the base address followed by
// /@openai/codex/latest.
std::optional<std::string> npm_latest(std::string_view package) {
  const auto doc = curl_json(sources().npm + "/" + std::string(package) + "/latest");
  return doc ? string_member(*doc, "version") : std::nullopt;
}

std::optional<std::string> pypi_latest() {
  const auto doc = curl_json(sources().pypi + "/pypi/kimi-cli/json");
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto info = doc->find("info");
  return info == doc->end() ? std::nullopt : string_member(*info, "version");
}

// The tag is returned as published, including a prefix such as "v"; `latest_version` does the
// reduction.
std::optional<std::string> github_latest(std::string_view repository) {
  const auto doc = curl_json(sources().github_api + "/repos/" + std::string(repository) + "/releases/latest");
  return doc ? string_member(*doc, "tag_name") : std::nullopt;
}

std::optional<std::string> acp_registry_latest(std::string_view agent_id) {
  const auto doc = curl_json(sources().acp_registry + "/registry/v1/latest/registry.json");
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto agents = doc->find("agents");
  if (agents == doc->end() || !agents->is_array()) return std::nullopt;
  for (const auto& agent : *agents) {
    if (!agent.is_object()) continue;
    const auto id = agent.find("id");
    if (id == agent.end() || !id->is_string() || id->get<std::string>() != agent_id) continue;
    // The first agent with a matching id ends the search, even when it has no version string.
    // Entries that are malformed or lack a string id are skipped above.
    return string_member(agent, "version");
  }
  return std::nullopt;
}

std::optional<std::string> scan_cursor_script(std::string_view script) {
  std::size_t i = 0;
  while (i < script.size()) {
    if (!is_token_char(script[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < script.size() && is_token_char(script[end])) ++end;
    const std::string_view token = script.substr(i, end - i);
    // Moves past the token before the checks, so each `continue` below still makes progress.
    i = end;
    if (token.size() <= 2 || !token.starts_with("202")) continue;
    auto version = extract_version(token);
    if (!version) continue;
    // The prefix test lets through 2020 to 2023 as well; this one keeps majors from 2024 on, so a
    // token such as "2023.1" is passed over.
    if (const auto parsed = parse_version(*version); parsed && parsed->major > 2023) return version;
  }
  return std::nullopt;
}

std::optional<std::string> scan_agy_script(std::string_view script) {
  std::size_t start = 0;
  // For "ab\ncd" (5 characters) `start` goes 0, 3, 6 and the loop ends. When the text ends in a
  // newline, `start` equals the size once and the last line is empty, which the word test rejects.
  while (start <= script.size()) {
    std::size_t end = script.find('\n', start);
    if (end == std::string_view::npos) end = script.size();
    const std::string_view line = text::trim(script.substr(start, end - start));
    start = end + 1;
    const std::string lower = text::ascii_lower(line);
    // Only lines with one of these words are considered, in any letter case, so unrelated numbers
    // in the script are not taken for a version.
    if (lower.find("version") == std::string::npos && lower.find("install") == std::string::npos &&
        lower.find("https://") == std::string::npos) {
      continue;
    }
    auto version = extract_version(line);
    if (!version) continue;
    const auto parsed = parse_version(*version);
    // 0.0.0 does not count as an announced version, and the scan goes on to later lines.
    if (parsed && (parsed->major != 0 || parsed->minor != 0 || parsed->patch != 0)) return version;
  }
  return std::nullopt;
}

std::optional<std::string> fetch_latest_version(std::string_view id, std::string_view installed) {
  static const std::map<std::string_view, std::string_view> kNpm = {
      {"claude", "@anthropic-ai/claude-code"},
      {"codex", "@openai/codex"},
      {"gemini", "@google/gemini-cli"},
      {"copilot", "@github/copilot"},
      {"opencode", "opencode-ai"},
      {"cline", "cline"},
      {"kilo", "@kilocode/cli"},
      {"qwen", "@qwen-code/qwen-code"},
      {"dsh", "@deepseek-ai/dsh"},
      {"pi", "@earendil-works/pi-coding-agent"},
  };
  // These backends have npm as their single source: a failure there is final and no second request
  // follows.
  if (const auto it = kNpm.find(id); it != kNpm.end()) return npm_latest(it->second);
  const Sources s = sources();
  // Runs `b` only when `a` found nothing, which keeps a look-up to at most two requests.
  auto first_of = [](auto a, auto b) -> std::optional<std::string> {
    if (auto v = a()) return v;
    return b();
  };
  if (id == "kimi") {
    auto npm = [] { return npm_latest("@moonshot-ai/kimi-code"); };
    // A program installed from PyPI reports itself as "kimi, version ...".
    if (installed.find("kimi, version") != std::string_view::npos) return first_of(pypi_latest, npm);
    // An empty or unrecognised installed line ends up here, with npm asked first.
    return first_of(npm, pypi_latest);
  }
  if (id == "grok") return first_of(grok_manifest_latest, [] { return npm_latest("@xai-official/grok"); });
  if (id == "goose") {
    return first_of([] { return github_latest("aaif-goose/goose"); },
                    [] { return acp_registry_latest("goose"); });
  }
  if (id == "hermes") {
    return first_of([] { return github_latest("NousResearch/hermes-agent"); },
                    [] { return github_tag_latest("NousResearch/hermes-agent"); });
  }
  if (id == "cursor") {
    // `s` is captured by reference, which holds because `first_of` runs the lambda before this
    // function returns.
    return first_of([&] { return script_latest(s.cursor + "/install", scan_cursor_script); },
                    [] { return acp_registry_latest("cursor"); });
  }
  if (id == "agy") {
    return first_of([&] { return script_latest(s.agy + "/cli/install.sh", scan_agy_script); },
                    [] { return github_latest("google-antigravity/antigravity-cli"); });
  }
  return std::nullopt;
}

// Entries are keyed by `id` alone, so a fresh one is returned whatever `installed` says; that text
// matters only when a fetch happens.
std::optional<std::string> latest_version(std::string_view id, std::string_view installed) {
  auto& cache = latest_cache();
  {
    const std::lock_guard lock(cache.mu);
    if (const auto it = cache.entries.find(id); it != cache.entries.end()) {
      const auto fresh_for = it->second.version ? kFoundFresh : kMissFresh;
      // An entry aged exactly 900 s, or 60 s for a miss, is already stale.
      if (Clock::now() - it->second.at < fresh_for) return it->second.version;
    }
  }
  // Fetched without the lock: two probes of one backend at once may both fetch, the later wins.
  std::optional<std::string> found;
  // A text from which no version can be extracted leaves `found` empty and is cached as a miss,
  // for the shorter time.
  if (const auto raw = fetch_latest_version(id, installed)) found = extract_version(*raw);
  const std::lock_guard lock(cache.mu);
  // The time is taken after the fetch, so the entry's age counts from the answer and not from the
  // start of the request.
  cache.entries.insert_or_assign(std::string(id), Entry{Clock::now(), found});
  return found;
}

std::optional<std::optional<std::string>> cached_latest(std::string_view id) {
  auto& cache = latest_cache();
  const std::lock_guard lock(cache.mu);
  const auto it = cache.entries.find(id);
  if (it == cache.entries.end()) return std::nullopt;
  // An empty version still fills the outer optional, so a remembered miss stays distinct from
  // having no entry.
  return it->second.version;
}

void forget_latest(std::string_view id) {
  auto& cache = latest_cache();
  const std::lock_guard lock(cache.mu);
  // Erasing through the iterator avoids building a string key, since erasing by a `string_view`
  // key needs C++23.
  if (const auto it = cache.entries.find(id); it != cache.entries.end()) cache.entries.erase(it);
}

void invalidate_latest_cache() {
  auto& cache = latest_cache();
  const std::lock_guard lock(cache.mu);
  cache.entries.clear();
}

namespace detail {
void age_latest_cache(std::chrono::steady_clock::duration by) {
  auto& cache = latest_cache();
  const std::lock_guard lock(cache.mu);
  // Moving by 61 s makes a just-stored miss stale while a just-stored version stays fresh; that
  // one needs 900 s.
  for (auto& [id, entry] : cache.entries) entry.at -= by;
}
}  // namespace detail

}  // namespace talvo::backend
