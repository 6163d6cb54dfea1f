// The agent supervisor's tables: which agents are being started, which have a live session
// holder, their prompt queues, the focused agent, the steering set and the live transcripts.
//
// This is the minimal form the runtime core reads (snapshot decoration, focus, shutdown); the
// supervisor itself — booting, holders, the prompt queue's turn logic — extends it. A Supervisor
// is a plain value kept behind the shared state's supervisor lock; nothing here locks on its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/queue.h"
#include "core/transcript.h"
#include "store/registry_records.h"

namespace talvo::agent {

struct Supervisor {
  std::optional<std::string> focused;  // the agent the workbench shows
  std::set<std::string> starting;      // boots and resumes under way
  std::set<std::string> holders;       // agents with a registered holder channel
  std::set<std::string> steering;      // agents whose live session accepts steering
  std::map<std::string, queue::PromptQueue> queues;
  std::map<std::string, std::uint64_t> last_activity;  // Unix milliseconds
  std::map<std::string, std::uint32_t> keep_alive;

  bool has_holder(std::string_view agent_id) const { return holders.contains(std::string(agent_id)); }
  bool is_starting(std::string_view agent_id) const { return starting.contains(std::string(agent_id)); }
  // The agent's queue, made empty when it has none.
  queue::PromptQueue& queue_of(std::string_view agent_id);
  // The number of waiting prompts, steered ones included; 0 without a queue.
  std::size_t queue_len(std::string_view agent_id) const;
  // Releases the agent's queue and clears its steering marks (waiting prompts stay); whether it
  // was busy (false without a queue).
  bool settle_turn(std::string_view agent_id);
  // The queued prompts' texts, ids and attachment lists (each attachment in its JSON form), in
  // queue order; empty when the agent has no queue.
  std::vector<std::string> queued_texts(std::string_view agent_id) const;
  std::vector<std::uint64_t> queued_ids(std::string_view agent_id) const;
  std::vector<std::vector<Json>> queued_attachments(std::string_view agent_id) const;
};

// The live transcripts of running agents, behind a lock of its own (taken after the supervisor's).
using LiveTranscripts = std::map<std::string, std::vector<transcript::Block>>;

// Per-backend state of the requirement check. A change of the backend's definition marks it so
// the next check probes afresh.
struct BackendProbeState {
  bool changed = false;
  std::uint64_t generation = 0;
  std::uint32_t status = 0;

  // Changed flag set, generation raised by one (saturating), status all ones.
  void mark_changed();
};

// Puts the agent to sleep (its holder and backend child stop; its queue and starting mark go)
// and forgets its cached live state. The registry record stays.
void kill_agent(Supervisor& sup, LiveTranscripts& live, const registry::AgentRec& agent);

}  // namespace talvo::agent
