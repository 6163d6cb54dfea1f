// The subscription-quota probes of six backends and the runner that starts them together. Each
// probe finds the user's sign-in where the vendor's own program keeps it (the login keychain, a
// credentials file, the codex program itself), asks the vendor's quota service with it and yields
// one record, or nothing when the user is not signed in. A token only ever goes to its own
// vendor's address. Every call blocks; run them on threads that may wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/common/error.h"
#include "core/state/quota.h"
#include "store/root/paths.h"

namespace talvo::quota {

// The configured service addresses. There are no built-in ones: a vendor whose address is not
// configured gives, once its sign-in is found, an error record "no quota address configured" and
// is never asked.
paths::QuotaAddresses addresses(const paths::RuntimeConfig& config);

// What a run of the probes needs: where to reach the vendors and the user's home folder (the
// credentials files and codex's session logs live there; none without one).
struct ProbeSetup {
  paths::QuotaAddresses addresses;
  std::optional<std::filesystem::path> home;
};

std::optional<BackendQuota> claude(const ProbeSetup& setup);
std::optional<BackendQuota> cursor(const ProbeSetup& setup);
std::optional<BackendQuota> kimi(const ProbeSetup& setup);
std::optional<BackendQuota> grok(const ProbeSetup& setup);
std::optional<BackendQuota> codex(const ProbeSetup& setup);
// Answers from a good reading less than 600 s old unless `refresh`; stores every good reading.
std::optional<BackendQuota> agy(const ProbeSetup& setup, bool refresh);

// The newest entry of `dir` that passes `test`, by the greatest file name; unreadable entries are
// skipped.
template <class Test>
std::optional<std::filesystem::path> newest_child(const std::filesystem::path& dir, Test test);
// The newest codex session log under <home>/.codex/sessions/<year>/<month>/<day>/*.jsonl.
std::optional<std::filesystem::path> newest_codex_session(const std::filesystem::path& home);
// The record of the rate limits in the newest codex session log (the last 256 KiB of it).
std::optional<BackendQuota> codex_from_log(const std::filesystem::path& home);

// Runs the six probes on threads of their own (agy alone receives `refresh`) and gives their
// records in the order claude, codex, kimi, grok, cursor, agy; a probe that yields nothing or
// fails abnormally adds nothing. Fails when a probe thread cannot be started.
Result<std::vector<BackendQuota>> probe_all_with_refresh(const ProbeSetup& setup, bool refresh);

namespace detail {
// Tests: empties the agy cache, or moves its stored reading `age` into the past.
void forget_agy_cache();
void age_agy_cache(std::chrono::seconds age);
// Tests: how long the codex app server is given to answer (15 s).
void set_codex_wait(std::chrono::milliseconds wait);
}  // namespace detail

template <class Test>
std::optional<std::filesystem::path> newest_child(const std::filesystem::path& dir, Test test) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::filesystem::path> best;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (!test(path)) continue;
    if (!best || path.filename().string() > best->filename().string()) best = path;
  }
  return best;
}

}  // namespace talvo::quota
