// The backend list (one probe of every backend, shared by every caller that asks while it runs,
// kept in memory until the next one) and the scheduling of per-backend option probes: when one is
// due, how concurrent callers share it, and how a run is cleared when its task goes away.
//
// Safe from any thread. The probe cache, the probe states and the option cache are each locked
// only for short bookkeeping, one at a time, never across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/probe.h"
#include "core/shared.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// Probes every backend (built-ins, then the user's own) and keeps the new list. Callers that
// arrive while a probe runs wait for it and get its list; one that arrives after it ended starts
// the next. Fails with the probe's failure, or "backend probe cancelled" when it ended without one.
Result<std::vector<backend::BackendProbe>> probe_backends_singleflight(agent::Shared& shared);

}  // namespace talvo::runtime
