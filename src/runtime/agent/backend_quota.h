// Subscription quotas for clients: the backends' quota records, kept in memory and refreshed in
// the background once two minutes old, next to the local gateway app's records and routing view,
// which are read afresh for every request. One probe run at a time serves every caller that asks
// while it runs (the quota flight). Safe from any thread; the quota cache and flight are held only
// to copy, replace or join, never across a wait.
#pragma once

#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/sync/basics.h"
#include "core/state/quota.h"
#include "core/state/runtime_state.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// What the callers of a quota probe run get when it ended without a value.
inline constexpr std::string_view kQuotaProbeCancelled = "quota probe cancelled";

// Probes every vendor (agy answering from its own cache unless `refresh`), merges the result with
// the kept list so a vendor failing now keeps its last good windows, and keeps the merged list.
// Fails with the runner's failure (the kept list stays), or "quota probe cancelled".
Result<std::vector<quota::BackendQuota>> probe_quota_singleflight(state::RuntimeState& shared, bool refresh);

// The request: params `refresh` (only JSON true counts).
Result<Reply> backend_quota(Runtime& rt, const Params& params);

namespace detail {
// Tests: waits for the background quota refreshes started so far.
void join_quota_refreshes(sync::Deadline deadline);
}  // namespace detail

}  // namespace talvo::runtime
