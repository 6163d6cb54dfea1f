// Inside the registry: the agents looked up by id and by worktree, and the rule that picks a
// task's lead agent, shared by `sync_task_lead` and the passes of the load-time migrations that
// visit every task. Not for use outside src/store/registry*.cpp.
//
// An index holds pointers into the agent list it was built from; it is valid while that list is
// not changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/registry/registry_records.h"

namespace talvo::registry::detail {

class AgentIndex {
 public:
  explicit AgentIndex(const std::vector<AgentRec>& agents);

  // The first agent with `id`, or nullptr.
  const AgentRec* find(std::string_view id) const;
  // The agents working in `worktree_id`, in list order.
  const std::vector<const AgentRec*>& on(std::string_view worktree_id) const;
  // The oldest top-level agent among `agents` (smallest created_ts, then smallest id, then list
  // order), or nullptr.
  static const AgentRec* oldest_top_level(const std::vector<const AgentRec*>& agents);

 private:
  std::unordered_map<std::string_view, const AgentRec*> by_id_;
  std::unordered_map<std::string_view, std::vector<const AgentRec*>> by_worktree_;
};

// Re-derives the task's lead: a lead living on one of the task's owned worktrees stays, otherwise
// the oldest top-level agent on them (none without one). Whether the lead changed.
bool sync_lead(TaskRec& task, const AgentIndex& agents);

}  // namespace talvo::registry::detail
