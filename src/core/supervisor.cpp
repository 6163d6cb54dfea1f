/*
 * Looks up and changes per-agent entries in the supervisor's tables, keyed by agent id. The
 * read-only accessors go through one lookup that creates nothing, while queue_of adds an entry for
 * an unknown agent. No function here takes a lock, so the caller holds the supervisor's lock
 * throughout, and for kill_agent the live transcripts' lock as well.
 */
#include "core/supervisor.h"

#include <limits>

namespace talvo::agent {
namespace {

// Null means the agent has no queue entry. The pointer leads into sup.queues and dangles once that
// entry is erased.
const std::deque<queue::QueuedPrompt>* waiting_of(const Supervisor& sup, std::string_view agent_id) {
  const auto it = sup.queues.find(std::string(agent_id));
  return it == sup.queues.end() ? nullptr : &it->second.waiting;
}

}  // namespace

queue::PromptQueue& Supervisor::queue_of(std::string_view agent_id) { return queues[std::string(agent_id)]; }

std::size_t Supervisor::queue_len(std::string_view agent_id) const {
  const auto* waiting = waiting_of(*this, agent_id);
  return waiting == nullptr ? 0 : waiting->size();
}

// The busy flag is read before settle(), because the answer is about the state before the release.
bool Supervisor::settle_turn(std::string_view agent_id) {
  const auto it = queues.find(std::string(agent_id));
  if (it == queues.end()) return false;
  const bool was_busy = it->second.busy;
  it->second.settle();
  return was_busy;
}

std::vector<std::string> Supervisor::queued_texts(std::string_view agent_id) const {
  std::vector<std::string> out;
  if (const auto* q = waiting_of(*this, agent_id)) {
    for (const auto& p : *q) out.push_back(p.text);
  }
  return out;
}

std::vector<std::uint64_t> Supervisor::queued_ids(std::string_view agent_id) const {
  std::vector<std::uint64_t> out;
  if (const auto* q = waiting_of(*this, agent_id)) {
    for (const auto& p : *q) out.push_back(p.id);
  }
  return out;
}

std::vector<std::vector<Json>> Supervisor::queued_attachments(std::string_view agent_id) const {
  std::vector<std::vector<Json>> out;
  if (const auto* q = waiting_of(*this, agent_id)) {
    for (const auto& p : *q) {
      auto& list = out.emplace_back();
      for (const auto& a : p.attachments) list.push_back(transcript::to_json(a));
    }
  }
  return out;
}

void BackendProbeState::mark_changed() {
  changed = true;
  // At the maximum the counter stays put; wrapping to 0 would make it repeat old generations.
  if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
  status = std::numeric_limits<std::uint32_t>::max();
}

void kill_agent(Supervisor& sup, LiveTranscripts& live, const registry::AgentRec& agent) {
  const std::string& id = agent.id;
  sup.holders.erase(id);
  sup.starting.erase(id);
  sup.steering.erase(id);
  sup.queues.erase(id);
  sup.keep_alive.erase(id);
  live.erase(id);
}

}  // namespace talvo::agent
