/*
 * Keeps one slot per agent with its holder's channel and process handle, its prompt queue and a
 * boot number, and shares live transcripts by copy on write. Operations that start or queue
 * something create the slot on demand through slot(), while the const queries use find() and
 * report an unknown agent as absent, zero or empty. Channel, process and queue can end separately,
 * so each clean-up touches only the parts it names.
 */
#include "core/agents/supervisor.h"

#include <limits>

namespace talvo::agent {

void AgentSlot::on_sleep() {
  // A start that remembers the number from mark_starting can tell by comparison that it has been
  // overtaken.
  ++boot_seq;
  starting = false;
  queue.reset();
  // Dropping the only sender closes the channel: the read loop writes what is queued, then ends.
  sender.reset();
  // The slot gives up the handle before the kill, so a second call finds none and does nothing.
  if (auto h = std::exchange(handle, nullptr)) h->kill();
  holder_front.reset();
  promote_restart = false;
}

// Goes further than sleep, which leaves the commands, parked entries and hub note in place.
void AgentSlot::on_kill() {
  on_sleep();
  commands.reset();
  parked.clear();
  hub_note = false;
}

AgentSlot& Supervisor::slot(std::string_view agent_id) {
  auto it = slots.find(agent_id);
  if (it == slots.end()) it = slots.emplace(std::string(agent_id), AgentSlot{}).first;
  return it->second;
}

const AgentSlot* Supervisor::find(std::string_view agent_id) const {
  const auto it = slots.find(agent_id);
  return it == slots.end() ? nullptr : &it->second;
}

bool Supervisor::has_holder(std::string_view agent_id) const {
  const auto* s = find(agent_id);
  // Asks about the channel, where holder_alive asks about the process; the two answers can differ
  // while a holder is going down.
  return s != nullptr && s->sender && !s->sender->is_closed();
}

bool Supervisor::holder_alive(std::string_view agent_id) const {
  const auto* s = find(agent_id);
  return s != nullptr && s->handle && s->handle->alive();
}

bool Supervisor::is_starting(std::string_view agent_id) const {
  const auto* s = find(agent_id);
  return s != nullptr && s->starting;
}

bool Supervisor::can_steer(std::string_view agent_id) const {
  const auto* s = find(agent_id);
  return s != nullptr && s->steering;
}

std::uint64_t Supervisor::boot_seq_of(std::string_view agent_id) const {
  const auto* s = find(agent_id);
  return s == nullptr ? 0 : s->boot_seq;
}

std::uint64_t Supervisor::bump_boot_seq(std::string_view agent_id) { return ++slot(agent_id).boot_seq; }

std::uint64_t Supervisor::mark_starting(std::string_view agent_id) {
  AgentSlot& s = slot(agent_id);
  const std::uint64_t seq = ++s.boot_seq;
  s.starting = true;
  s.promote_restart = false;
  if (!s.queue) s.queue.emplace();
  // Holding makes prompts entered during the start wait. Those already waiting in an existing
  // queue are kept.
  s.queue->hold();
  return seq;
}

// Leaves the sender and queue alone; clearing a closed channel is the work of drop_dead_holder.
void Supervisor::kill_holder(std::string_view agent_id) {
  const auto it = slots.find(agent_id);
  if (it == slots.end()) return;
  if (auto h = std::exchange(it->second.handle, nullptr)) h->kill();
}

queue::PromptQueue& Supervisor::queue_of(std::string_view agent_id) {
  AgentSlot& s = slot(agent_id);
  if (!s.queue) s.queue.emplace();
  return *s.queue;
}

bool Supervisor::settle_turn(std::string_view agent_id) {
  const auto it = slots.find(agent_id);
  if (it == slots.end() || !it->second.queue) return false;
  // Read before settle() clears it. It is also true for a held queue with no turn in flight.
  const bool was_busy = it->second.queue->busy;
  it->second.queue->settle();
  return was_busy;
}

bool Supervisor::drop_dead_holder(std::string_view agent_id, CatalogStamps& stamps) {
  const auto it = slots.find(agent_id);
  // Acts only on a sender that exists and is closed, so a repeated call returns false. The waiting
  // prompts survive, unmarked, because the queue is settled and not reset.
  if (it == slots.end() || !it->second.sender || !it->second.sender->is_closed()) return false;
  it->second.sender.reset();
  if (const auto stamp = stamps.find(agent_id); stamp != stamps.end()) stamps.erase(stamp);
  if (it->second.queue) it->second.queue->settle();
  return true;
}

namespace {

const std::deque<queue::QueuedPrompt>* waiting_of(const Supervisor& sup, std::string_view agent_id) {
  const auto* s = sup.find(agent_id);
  return s == nullptr || !s->queue ? nullptr : &s->queue->waiting;
}

}  // namespace

std::size_t Supervisor::queue_len(std::string_view agent_id) const {
  const auto* waiting = waiting_of(*this, agent_id);
  return waiting == nullptr ? 0 : waiting->size();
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
      // A prompt without attachments still adds an empty list, so index i here matches index i of
      // queued_texts and queued_ids as long as the queue doesn't change.
      auto& list = out.emplace_back();
      for (const auto& a : p.attachments) list.push_back(transcript::to_json(a));
    }
  }
  return out;
}

void BackendProbeState::mark_changed() {
  changed = true;
  // Stops at the largest value, since wrapping to 0 would make a new generation look older than
  // the last.
  if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
  status = std::numeric_limits<std::uint32_t>::max();
  failed_at.reset();
}

// Returns blocks that may be changed in place, still owned by the table. With a use count of 1 the
// stored object is returned; with 2, say the table and one reader from blocks_of, the table gets a
// copy and the reader keeps the old state. Only a missing entry depends on create; an entry
// holding null is always filled.
Blocks* blocks_for_write(LiveTranscripts& live, std::string_view agent_id, bool create) {
  auto it = live.find(agent_id);
  if (it == live.end()) {
    if (!create) return nullptr;
    it = live.emplace(std::string(agent_id), std::make_shared<Blocks>()).first;
  } else if (!it->second) {
    it->second = std::make_shared<Blocks>();
  } else if (it->second.use_count() > 1) {
    // References are only taken under the table's lock, so a count that falls meanwhile at most
    // costs one needless copy.
    it->second = std::make_shared<Blocks>(*it->second);
  }
  return it->second.get();
}

// Holding the result makes the next blocks_for_write copy, so readers should let go of it soon.
std::shared_ptr<const Blocks> blocks_of(const LiveTranscripts& live, std::string_view agent_id) {
  const auto it = live.find(agent_id);
  return it == live.end() ? nullptr : it->second;
}

}  // namespace talvo::agent
