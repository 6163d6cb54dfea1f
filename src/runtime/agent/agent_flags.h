// Small changes to one agent's record: the skip-permissions flag of agy agents (which takes a
// restart of the agent on its saved session), answering permission requests without the user, a
// title that overrides the summary as the agent's label, and the mark that the user has seen the
// agent's latest turn.
//
// Safe from any thread. The skip-permissions request holds the registry lock, then the supervisor
// lock, through the restart; auto-allow holds them one after the other, never both; title and
// viewed mark take only the registry lock. None waits for a holder. Each but the viewed mark saves
// its change before it answers: a save that fails is the request's error and takes the change
// back. The viewed mark records what the user did: it is kept whatever the save does.
#pragma once

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `set_skip_permissions` {agent_id, on}: makes `on` the stored default (not for agentflow editors)
// and, when the agent's flag changes, restarts it keeping its conversation, queued prompts and
// parked option choices; its open permission requests show as cancelled. Replies {"ok": true} with
// a complete snapshot. Refuses lost agents, other backends and agentflow run agents; a save of the
// flag that fails is the error, before the agent is stopped.
Result<Reply> set_skip_permissions(Runtime& rt, const Params& params);
// `set_auto_allow` {agent_id, on (default false)}: saved, then told to a running holder. Replies
// {"ok": true} with the registry snapshot; holder "disconnected" when the holder cannot be told.
Result<Reply> set_auto_allow(Runtime& rt, const Params& params);
// `set_agent_title` {agent_id, title}: a blank or missing title clears it. Replies {"ok": true}
// with the registry snapshot.
Result<Reply> set_agent_title(Runtime& rt, const Params& params);
// `mark_viewed` {agent_id}: clears the agent's unread marks; an unknown agent is no error. Replies
// {"ok": true} with the registry snapshot.
Result<Reply> mark_viewed(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
