// The event reactor: the one reader of the runtime's event channel that turns agent events into
// progress elsewhere. Every frame goes to the agent event intake first (runtime/intake.h), then to
// the agentflow and council reactions, one frame at a time in channel order.
//
// It runs on a thread of the reactors' group and ends at the first of: the runtime's stop, the
// event channel closing (the runtime state is gone), or the group's stop at the process's exit. It
// keeps only a weak hold on the runtime state, so it never keeps a finished runtime alive.
#pragma once

#include <cstddef>
#include <memory>

#include "base/common/error.h"
#include "core/state/runtime_state.h"

namespace talvo::runtime {

// Subscribes to the event channel at once (frames sent after the call are all seen) and starts
// the reactor; fails only when no thread can be started. A reactor that falls behind the channel
// still gets every agent-control frame (turn done, status, need, boot failed, holder gone) in
// order; for the other frames it lost it runs the agentflow resynchronisation.
Result<void> start_event_reactor(const std::shared_ptr<state::RuntimeState>& shared);

// Reactor threads still running, in the whole process (tests wait for none).
std::size_t reactor_threads();

}  // namespace talvo::runtime
