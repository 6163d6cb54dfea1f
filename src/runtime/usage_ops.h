// The usage requests: the overview of the usage ledger with the scan's state, and one running
// agent's session usage with, for claude agents, what fills its context window.
//
// The scan state's lock is held only to decide a refresh or copy; the store is read through the
// copied pointer while later scans replace it. Safe from any thread.
#pragma once

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `usage_overview` {refresh?}: {broken, rows, scanned_at, scanning}. With "refresh": true (only the
// JSON value true) a background scan of all backends starts when none runs and none ended in the
// last 30 s; the rows are always the ledger's as it stood before it.
Result<Reply> usage_overview(Runtime& rt, const Params& params);

// `session_usage` {agent_id}: waits for a scan of the agent's backend that starts after the call
// (asking a claude agent for its context usage meanwhile, for at most a second) and answers the
// session's view, with "context_breakdown" (or null) for claude agents; null when the agent has
// no session id or the ledger has no such session. "missing agent_id"; unknown_agent. The calls that arrive
// while a scan of that backend runs share the one scan after it, so however many wait, one scan runs and one
// waits per backend. It waits on someone else's scan: the method table runs it among the requests that wait,
// never on a worker the other requests need.
Result<Reply> session_usage(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
