// The backend list (one probe of every backend, shared by every caller that asks while it runs,
// kept in memory until the next one) and the scheduling of per-backend option probes: when one is
// due, how concurrent callers share it, and how a run is cleared when its task goes away.
//
// Safe from any thread. The probe cache, the probe states and the option cache are each locked
// only for short bookkeeping, one at a time, never across a wait. Option probes run on threads of
// this module's own group, one probe per backend at a time (the backend's option-probe lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/sync/basics.h"
#include "core/state/probe.h"
#include "core/state/runtime_state.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// Probes every backend (built-ins, then the user's own) and keeps the new list. Callers that
// arrive while a probe runs wait for it and get its list; one that arrives after it ended starts
// the next. Fails with the probe's failure, or "backend probe cancelled" when it ended without one.
// What the callers of a backend-list probe get when its run ended without a value.
inline constexpr std::string_view kBackendProbeCancelled = "backend probe cancelled";
Result<std::vector<backend::BackendProbe>> probe_backends_singleflight(state::RuntimeState& shared);

// Keeps `list` as the backend list and marks stale every backend whose program appeared or whose
// version changed; those whose options were ever cached are probed again at once, in the
// background.
void apply_backend_probes(state::RuntimeState& shared, const std::vector<backend::BackendProbe>& list);

// `list_backends` {refresh?}: {"backends": [...]}: the kept list, or a fresh probe when none is
// kept or `refresh` is JSON true (which also empties the latest-version and require caches).
Result<Reply> list_backends(Runtime& rt, const Params& params);

// `upgrade_backend` {id}: {"backend", "backends"}: runs the backend's own update, puts its fresh
// probe into the backend list (probing every backend first when no list is kept) and, when the
// backend works after it, marks its options stale and probes them again in the background. The
// update's errors pass through unchanged and leave the list and the probe states alone.
Result<Reply> upgrade_backend(Runtime& rt, const Params& params);

// What one option probe of a backend does: reads its options into the caches and records the
// outcome in its probe state. `read_backend_config` unless a test installs another; null puts it
// back.
using ConfigReader = std::function<Result<void>(state::RuntimeState& shared, const std::string& backend_id)>;
void set_config_reader(ConfigReader reader);

struct ProbeDue {
  bool due = false;
  bool cooling = false;  // a failure less than 60 s ago, with nothing changed since
};

// Whether backend state `state` (null: none yet) needs an option probe, given what the backend's
// fingerprint and version are now and how old a probe may grow.
ProbeDue check_probe_state(const agent::BackendProbeState* state, std::optional<std::uint64_t> fingerprint,
                           const std::optional<std::string>& version, std::chrono::seconds max_age);

// The backend's configuration fingerprint now; nothing for an unknown id.
std::optional<std::uint64_t> current_fingerprint(state::RuntimeState& shared, std::string_view backend_id);
// The backend's version in the kept backend list.
std::optional<std::string> known_backend_version(state::RuntimeState& shared, std::string_view backend_id);

// Runs an option probe of the backend when one is due (always when `force`d), or joins the one
// running. A forced call never returns the outcome of a probe that was already running when it
// arrived. Fails with the probe's error, or "backend config probe cancelled" when the probe's task
// ended without an outcome.
Result<void> run_backend_probe(state::RuntimeState& shared, const std::string& backend_id, bool force);

// `run_backend_probe` on a thread of the probe group, its outcome dropped: the caller does not
// wait.
void start_backend_probe(state::RuntimeState& shared, std::string backend_id, bool force);

namespace detail {
// Sets how long a failed probe cools down (60 s; tests shorten it).
void set_cool_down(std::chrono::milliseconds cool_down);
// Waits until every option-probe thread started so far has ended (tests).
void join_probe_tasks(sync::Deadline deadline);
}  // namespace detail

}  // namespace talvo::runtime
