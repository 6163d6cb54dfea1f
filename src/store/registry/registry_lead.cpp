/*
 * Indexes the agents by id and by worktree, then uses that index to re-derive a task's lead. A
 * current lead still on an owned worktree is kept; otherwise the agents of all owned worktrees are
 * pooled and the oldest top-level one wins. The index's keys and values point into the agent list,
 * so it must be rebuilt once that list changes.
 */
#include "store/registry/registry_lead.h"

#include <algorithm>
#include <tuple>

namespace talvo::registry::detail {

AgentIndex::AgentIndex(const std::vector<AgentRec>& agents) {
  by_id_.reserve(agents.size());
  for (const auto& a : agents) {
    // `emplace` ignores a repeated id, so the first agent keeps it, while the worktree list below
    // still gets both.
    by_id_.emplace(a.id, &a);
    by_worktree_[a.worktree_id].push_back(&a);
  }
}

const AgentRec* AgentIndex::find(std::string_view id) const {
  const auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

const std::vector<const AgentRec*>& AgentIndex::on(std::string_view worktree_id) const {
  static const std::vector<const AgentRec*> kNone;
  const auto it = by_worktree_.find(worktree_id);
  return it == by_worktree_.end() ? kNone : it->second;
}

const AgentRec* AgentIndex::oldest_top_level(const std::vector<const AgentRec*>& agents) {
  const AgentRec* best = nullptr;
  for (const AgentRec* a : agents) {
    if (!a->top_level()) continue;
    // With (created_ts, id) pairs (5, "b") and (5, "a"), "a" wins; the strict `<` leaves full ties
    // to the earlier entry.
    if (best == nullptr || std::tie(a->created_ts, a->id) < std::tie(best->created_ts, best->id)) best = a;
  }
  return best;
}

bool sync_lead(TaskRec& task, const AgentIndex& agents) {
  const std::vector<std::string> owned = task.owned_worktree_ids();
  const auto is_owned = [&](std::string_view id) {
    return std::find(owned.begin(), owned.end(), id) != owned.end();
  };
  if (task.lead_agent_id) {
    if (const AgentRec* lead = agents.find(*task.lead_agent_id);
        lead != nullptr && is_owned(lead->worktree_id)) {
      return false;
    }
  }
  std::vector<const AgentRec*> candidates;
  for (const auto& id : owned) {
    const auto& on = agents.on(id);
    candidates.insert(candidates.end(), on.begin(), on.end());
  }
  // Between full ties the earlier agent of the list wins, so restore list order first.
  std::sort(candidates.begin(), candidates.end());
  // Stays empty without a candidate, which clears a stale lead.
  std::optional<std::string> lead;
  if (const AgentRec* best = AgentIndex::oldest_top_level(candidates)) lead = best->id;
  if (lead == task.lead_agent_id) return false;
  task.lead_agent_id = std::move(lead);
  return true;
}

}  // namespace talvo::registry::detail
