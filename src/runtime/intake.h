// Where the runtime learns what its agents did: the holder read loops turn holder lines into
// "agent.*" event frames, and `ingest` turns each of them into changes of the agent's record
// (status, activity, unread marks, summary, stored options), of the supervisor's turn state and
// prompt queue (the next queued prompt goes out when a turn ends), of the option and command
// caches, into notifications, reports to waiting agents, and the automatic restart of a holder
// that died between turns.
//
// Called by the event reactor, one frame at a time in channel order. Work that could stall it (a
// title read from disk, a delayed restart, the reports to waiting agents) runs on threads of the
// intake's own group, which end with the runtime's stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "core/state/runtime_state.h"
#include "wire/protocol.h"

namespace talvo::runtime {

// Acts on an event frame whose method is one of the agent topics and whose params name the agent
// ("agent_id" as a text); every other frame is ignored.
void ingest(const std::shared_ptr<state::RuntimeState>& shared, const protocol::Frame& frame);

// Remembers an agent's slash commands in the command cache under its backend and project; dropped
// when the agent or the project of its worktree is unknown.
void remember_agent_commands(state::RuntimeState& shared, std::string_view agent_id,
                             std::vector<Json> commands);

// The wait before the n-th automatic restart: 1 s for n of 0 or 1, then 4^(n-1) s, at most 60 s.
std::chrono::seconds keepalive_backoff(std::uint32_t n);

// Forgets the restart counts of agents whose holder has stayed attached for `settle_ms`.
void clear_settled_keepalive(state::RuntimeState& shared, std::uint64_t settle_ms);

// Threads of the intake's own group still running, in the whole process (tests wait for none).
std::size_t intake_threads();

}  // namespace talvo::runtime
