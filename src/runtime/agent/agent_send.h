// The send request: a prompt from the user, another agent or a named outside sender, handed to an
// agent with its sender prefix and workbench notes, its attachments stored and resolved, and
// entered into the agent's prompt queue. The request does not wait for the turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/common/error.h"
#include "core/agents/queue.h"
#include "core/agents/supervisor.h"
#include "core/state/runtime_state.h"
#include "runtime/methods.h"
#include "store/registry/registry.h"

namespace talvo::runtime {

class Runtime;

// Replies {status, queued, queue_len} with a complete snapshot.
Result<Reply> send_agent(Runtime& rt, const Params& params);

// The agent's record and its worktree's, copied under the registry lock: unknown_agent; lost for
// a lost agent; the worktree lookup's error; lost for a worktree marked lost or whose folder is
// gone (which marks the worktree and its agents lost, in memory only).
Result<std::pair<registry::AgentRec, registry::WorktreeRec>> checked_agent(state::RuntimeState& shared,
                                                                           std::string_view agent_id);

// A prompt as the send request and deliveries entered it: the status it leaves, its queue id when
// it waits in the queue (none when it went to the holder), and the queue's length after it.
struct Entered {
  protocol::AgentStatus status = protocol::AgentStatus::idle;
  std::optional<std::uint64_t> queued_id;
  std::size_t queue_len = 0;
};
// Marks a sleeping agent waking (`agent::mark_waking`, its number in `wake`), enters the built
// prompt into the agent's queue and carries out the queue's decision (`agent::apply_effect`). The
// caller holds the supervisor lock, and resumes the agent with `wake_entered` once it released its
// locks, whatever this gives; a prompt that went out is saved through `save` once they are
// released. Fails with the entry's or the effect's error.
Result<Entered> enter_waking(state::RuntimeState& shared, agent::Supervisor& sup, std::string_view agent_id,
                             queue::QueuedPrompt prompt, std::optional<std::uint64_t>& wake,
                             agent::SaveAfterLocks& save);
// A prompt that only joined the queue leaves the agent's status as it was (an agent waiting for
// the user stays "needs"), and `entered` reports that status; one that went out sets the record's.
void keep_status_when_queued(registry::AgentRec& rec, Entered& entered);
// Resumes an agent that was marked waking (`agent::mark_waking`) before `entered` went into its
// held queue, with no lock held. On success `entered` reports the agent's status after the resume;
// on failure the prompt leaves the queue again, so a refused request sends nothing later.
Result<void> wake_entered(state::RuntimeState& shared, std::string_view agent_id, std::uint64_t seq,
                          Entered& entered);

}  // namespace talvo::runtime
