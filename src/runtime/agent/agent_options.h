// Reading and changing one agent's session options (its model, mode, reasoning effort and any
// other option the agent offers) for the client's pickers.
//
// A change takes one of three ways. An agent without a holder (asleep, or still starting) gets
// the change parked: the supervisor applies it once the session is up. An agent whose session
// offers the choice gets a "set_config" line, and the request waits for the holder's answer on
// the event channel. A model that only the backend's catalog offers (added after the session
// opened) needs the session reloaded: the agent is restarted on its own session with the choice
// parked, provided it is idle and its session can be loaded again.
//
// Locks: the registry, then the supervisor, released before any wait; the option cache, the
// config states, the catalog stamps and the probe states are taken one at a time for single
// reads. Safe from any thread.
#pragma once

#include <chrono>

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `agent_config` {agent_id}: {"cached", "can_reload", "config"}. "config" is the running
// session's option state (with the backend's newer catalog models flagged "reload_required"),
// else the saved state carried onto the backend's cached catalog, else null; "cached" is false
// only for the running session's state. An unknown agent answers "config" null.
Result<Reply> agent_config(Runtime& rt, const Params& params);

// `set_agent_config` {agent_id, config_id, value?}: sets one option. Answers the parked, answered
// or reloading state, or a refusal with its "code" when a reload cannot happen now; fails with
// "the agent didn't answer the switch" when the holder gives no answer in time. A parked or
// reloading choice is saved before it is parked or the agent stopped: a save that fails is the
// error and changes nothing; an answered one is the holder's, recorded whatever the save does.
Result<Reply> set_agent_config(Runtime& rt, const Params& params);

// How long a change sent to a holder waits for its answer (20 s); tests shorten it.
void set_switch_wait_for_testing(std::chrono::milliseconds wait);

}  // namespace talvo::runtime
