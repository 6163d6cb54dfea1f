/*
 * Decides whether an agent marked for a restart can take it now, checking the slot, the registry
 * record, the queue and then work outside turns.
 */
#include "agents/supervisor/supervise.h"

#include "agents/acp/acp_term.h"
#include "agents/holder/holder.h"

namespace talvo::agent {

bool take_promote_restart(Supervisor& sup, std::string_view agent_id, const registry::AgentRec& rec) {
  const auto it = sup.slots.find(agent_id);
  if (it == sup.slots.end() || !it->second.promote_restart) return false;
  AgentSlot& slot = it->second;
  if (slot.starting) return false;
  if (!sup.has_holder(agent_id) || !rec.can_reload || !rec.grok_session_id) {
    slot.promote_restart = false;
    return false;
  }
  if (rec.status == protocol::AgentStatus::running || rec.status == protocol::AgentStatus::needs)
    return false;
  if (slot.queue && (slot.queue->busy || !slot.queue->waiting.empty())) return false;
  const holder::Offturn off = holder::offturn(agent_id);
  if (!off.tasks.empty() || !off.terminals.empty() || off.busy) return false;
  if (acp_term::terms().any_live(agent_id)) return false;
  // Cleared before answering true, so one mark grants one restart and the caller has to act on the
  // answer.
  slot.promote_restart = false;
  return true;
}

}  // namespace talvo::agent
