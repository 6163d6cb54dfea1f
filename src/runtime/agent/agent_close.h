// Closing agents for good: their holders stop, the supervisor forgets them, their records leave
// the registry and their files under the data root go. One agent by request, or every agent of a
// worktree for the operations that close, archive or forget that worktree.
//
// Safe from any thread. Lock order: registry, then supervisor; the worktree-wide operations are
// given the registry by a caller that holds its lock and must not hold the supervisor lock.
#pragma once

#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "runtime/methods.h"
#include "store/registry/registry.h"

namespace talvo::runtime {

// `close_agent` {agent_id}: stops the agent, deletes its handle file, transcript cache and
// attachments folder, removes its record and saves the registry. Replies {"ok": true} with the
// registry snapshot. unknown_agent; a failed save is the error (kind io) and the agent is left as
// it was, running or asleep, with its record and files.
Result<Reply> close_agent(Runtime& rt, const Params& params);

// Every agent of the worktree stopped and forgotten by the supervisor, their handle files and
// transcript caches deleted and their records removed from `reg`; then the worktree's user
// terminals closed. The caller saves, announces and does its own follow-up (attachments, council
// drafts, task leads). `kill_worktree_agents` also forgets the agents' promoted-chat entries.
void kill_worktree_agents(Runtime& rt, registry::Registry& reg, std::string_view worktree_id);
void kill_worktree_agents_with(Runtime& rt, registry::Registry& reg, std::string_view worktree_id);
// Every agent of the worktree put to sleep (its holder and backend stopped, its record, handle file
// and transcripts kept, so it can be resumed; a running turn left idle), then the worktree's user
// terminals closed. The caller saves and, once it let the registry lock go, writes the handle files
// of the records given back.
std::vector<registry::AgentRec> stop_worktree_agents(Runtime& rt, registry::Registry& reg,
                                                     std::string_view worktree_id);

}  // namespace talvo::runtime
