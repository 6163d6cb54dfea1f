// Bringing an agent from its registry record to a running, attached holder: registration, boot
// (a detached thread; its failure becomes "agent.boot_failed"), resume (awaited by the caller; its
// failure is returned) and the resume core shared with agentflow nodes; the rules a start needs
// (parking inherited option choices, the grok history replay, the readiness wait).
//
// Lock order: registry, then supervisor, always both through sync::lock_in_order. No lock is held
// while a holder starts or while waiting for it to become ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "agents/holder/holder.h"
#include "base/common/error.h"
#include "base/json/json.h"
#include "core/agents/supervisor.h"
#include "core/state/runtime_state.h"
#include "store/registry/registry.h"

namespace talvo::agent {

// Creates the agent's record (appended to `reg`) and marks it starting. The caller required the
// backend before it took the locks (the check runs the backend's program, and no child starts
// under a lock), holds both locks, saves the registry and announces the change.
Result<registry::AgentRec> register_agent(registry::Registry& reg, Supervisor& sup,
                                          std::string_view worktree_id, std::optional<std::string> session_id,
                                          std::string_view backend_id, std::optional<std::string> summary);

// Boots the agent on a detached thread with its current boot sequence number.
void boot_agent(const std::shared_ptr<state::RuntimeState>& shared, std::string agent_id,
                std::optional<std::string> expect);
// The boot with sequence number `seq`, on a detached thread; the future gives the failure message,
// or none when the agent booted, was gone or was superseded.
std::future<std::optional<std::string>> boot_agent_seq(const std::shared_ptr<state::RuntimeState>& shared,
                                                       std::string agent_id,
                                                       std::optional<std::string> expect, std::uint64_t seq);

// Resumes an agent without a running holder (returns at once when a start is under way).
Result<void> resume_agent(state::RuntimeState& shared, std::string_view agent_id);
// Marks a sleeping agent (no holder, no start under way) starting, its queue held, and gives the
// sequence number to resume it under (`resume_started_seq`, with no lock held); none when the
// agent needs no waking. A prompt entered under the same supervisor lock thus waits ahead of every
// prompt that arrives while the agent wakes. The caller holds the supervisor lock.
std::optional<std::uint64_t> mark_waking(Supervisor& sup, std::string_view agent_id);
// `resume_inner`, then the end of the resume (starting mark, queue release) while `seq` holds.
Result<void> resume_started_seq(state::RuntimeState& shared, std::string_view agent_id, std::uint64_t seq);
// The resume proper; the caller marked the agent starting and does the follow-up.
Result<void> resume_inner(state::RuntimeState& shared, std::string_view agent_id, std::uint64_t seq);

// Waits for the holder's ready signal; on time-out stops the holder. Errors of kind holder:
// "agent exited during startup: {}", "agent exited during startup", "agent didn't come up in time".
Result<void> wait_ready(std::chrono::seconds timeout, const holder::Handle& handle,
                        std::future<holder::Ready>& ready);

// Parks the agent's inherited option choices (the given state, else the backend's cached one),
// merged with those already parked. The caller holds the supervisor lock.
void park_inherited(state::RuntimeState& shared, Supervisor& sup, std::string_view agent_id,
                    const std::optional<Json>& inherited, std::string_view backend_id);
// For a grok-trait backend: the session's chat history as the agent's live transcript, unless it
// already has blocks. Never fails. Reads a file: boots read the history before they take the
// registry and supervisor locks (`read_disk_history`) and put it in under them (`put_disk_history`).
Blocks read_disk_history(const std::filesystem::path& start_dir, std::string_view session_id,
                         std::string_view backend_id);
void put_disk_history(state::RuntimeState& shared, std::string_view agent_id, Blocks blocks);
void replay_disk_history(state::RuntimeState& shared, const std::filesystem::path& start_dir,
                         std::string_view session_id, std::string_view agent_id, std::string_view backend_id);

// How long boot and resume wait for readiness; tests shorten them.
struct ReadyTimeouts {
  std::chrono::seconds boot{30};
  std::chrono::seconds boot_with_session{60};
  std::chrono::seconds resume{30};
};
// The limits in force.
ReadyTimeouts ready_timeouts();
void set_ready_timeouts_for_testing(ReadyTimeouts t);

}  // namespace talvo::agent
