// Bringing an existing agent (back) to life: restarting it on its saved backend session, clearing
// it onto a fresh one, booting it again after its holder died, and waking it from sleep.
//
// Safe from any thread. Restart, clear and respawn take the registry lock, then the supervisor
// lock, and release both before they announce the change and start the boot; none of them waits
// for the agent to come up. Wake holds only the supervisor lock, and none while it resumes.
#pragma once

#include <string_view>

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// Stops the agent and boots it again: with `clear` false on its saved session, its conversation
// kept on screen; with `clear` true on a fresh session, its transcript cache and session dropped.
// Replies {"ok": true} with a complete snapshot. unknown_agent; lost for a lost agent; a failed
// save of the record (saved before the agent is stopped) is the error, and nothing is stopped.
Result<Reply> reopen_agent(Runtime& rt, std::string_view agent_id, bool clear);

// `restart_agent` {agent_id}: `reopen_agent` keeping the session.
Result<Reply> restart_agent(Runtime& rt, const Params& params);
// `clear_agent` {agent_id}: `reopen_agent` onto a fresh session.
Result<Reply> clear_agent(Runtime& rt, const Params& params);
// `respawn` {agent_id}: boots an agent whose holder is gone; an agent that is alive or starting is
// left alone. Replies {"ok": true} with a complete snapshot.
Result<Reply> respawn_agent(Runtime& rt, const Params& params);
// `wake_agent` {agent_id}: resumes a sleeping agent and waits for it. Replies {"ok": true,
// "woke": whether this request had to resume it}; the resume's error otherwise.
Result<Reply> wake_agent(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
