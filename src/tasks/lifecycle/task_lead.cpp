/*
 * Two registry edits that share one shape: check the request, change the records and save, all
 * under a single registry lock, then announce once that lock is released. A request that is
 * refused or cannot be saved returns from inside the locked block, so it never reaches the
 * announcement.
 */
#include "tasks/lifecycle/task_lead.h"

#include <algorithm>
#include <string>
#include <utility>

#include "github/close.h"
#include "github/github.h"
#include "tasks/records/ops.h"
#include "tasks/records/task_hub.h"
#include "tasks/worktrees/teardown.h"
#include "wire/snapshot.h"

namespace talvo::tasks {

Result<LeadSet> task_set_lead(state::RuntimeState& shared, const params::Params& params) {
  auto task_id = params.text("task_id");
  if (!task_id) return fail(std::move(task_id.error()));
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));
  LeadSet out;
  {
    auto reg = shared.registry.lock();
    auto task = reg->task_mut(*task_id);
    if (!task) return fail(std::move(task.error()));
    const auto owned = (*task)->owned_worktree_ids();
    auto agent = reg->agent(*agent_id);
    if (!agent) return fail(std::move(agent.error()));
    const std::string& worktree_id = (*agent)->worktree_id;
    bool belongs = std::ranges::find(owned, worktree_id) != owned.end();
    // A worktree outside the owned list still counts when its own record names this task. One the
    // registry does not know leaves `belongs` false and ends in the refusal below.
    if (!belongs) {
      auto tree = reg->worktree(worktree_id);
      belongs = tree && (*tree)->task == *task_id;
    }
    if (!belongs) return fail(error::Error::msg("That agent does not belong to this task."));
    registry::Change change(*reg);
    (*task)->lead_agent_id = *agent_id;
    if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
    out.task = registry::build_task_view(*reg, **task);
    out.snapshot = registry::snapshot_bare(*reg);
  }
  emit_registry(shared);
  return out;
}

Result<protocol::Snapshot> remove_lost(state::RuntimeState& shared, Host& host,
                                       const params::Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  std::string project_id;
  {
    auto reg = shared.registry.lock();
    if (reg->task_by_hub_root(*worktree_id) != nullptr) {
      return fail(error::Error::msg("Archive a multi-repo task with task_complete."));
    }
    auto project = reg->project_for_worktree(*worktree_id);
    if (!project) return fail(error::Error::unknown_worktree());
    // Kept for the pruning after the lock, when the dropped worktree no longer leads to its
    // project.
    project_id = (*project)->id;
    registry::Change change(*reg);
    // Gathered while the record still exists; the cleanup that uses it waits for the save.
    const auto affected = task_hub::affected_hubs_for_worktree(*reg, *worktree_id);
    DroppedAgents agents(*reg, {std::string(*worktree_id)});
    reg->drop_worktree(*worktree_id);
    if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
    agents.forget(host);
    task_hub::cleanup_unlinked_mounts(*reg, affected);
  }
  github::prune_cached(shared, project_id);
  emit_registry(shared);
  // The lock is taken afresh, so this snapshot can also hold changes other requests made in
  // between.
  return registry::snapshot_bare(*shared.registry.lock());
}

}  // namespace talvo::tasks
