#include "tasks/lifecycle/task_delete.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/system/fs.h"
#include "tasks/records/ops.h"
#include "tasks/records/task_hub.h"
#include "tasks/records/tasks.h"
#include "tasks/worktrees/teardown.h"
#include "wire/snapshot.h"

namespace talvo::tasks {
namespace task_delete_impl {

namespace stdfs = std::filesystem;

// What the registry held when the delete began.
struct Doomed {
  std::vector<std::string> worktrees;  // every worktree of the task, to stop agents on
  std::vector<std::string> drop;       // the project worktrees among them that are not main
  std::vector<DeleteEntry> on_disk;    // those of git projects whose folder exists
  std::optional<stdfs::path> hub_dir;
  std::string hub_slug;
  std::vector<std::string> aliases;
  std::vector<std::string> runs;
  std::optional<std::string> project_id;
  std::string title;
};

Result<Doomed> collect(state::RuntimeState& shared, std::string_view task_id,
                       const std::vector<flow::Engine::LiveRun>& runs) {
  auto reg = shared.registry.lock();
  auto found = reg->task(task_id);
  if (!found) return fail(std::move(found.error()));
  const registry::TaskRec& task = **found;
  Doomed out;
  out.worktrees = task_worktree_set(*reg, task);
  out.project_id = task.project_id;
  out.title = title(task);
  if (task.hub) {
    out.hub_dir = task.hub->root_dir;
    out.hub_slug = task.hub->slug;
    for (const auto& mount : task.hub->mounts) out.aliases.push_back(mount.alias);
  }
  const std::set<std::string, std::less<>> set(out.worktrees.begin(), out.worktrees.end());
  out.runs = task_active_runs(runs, task.id, set, out.hub_dir);
  for (const auto& id : out.worktrees) {
    auto tree = reg->worktree(id);
    auto project = reg->project_for_worktree(id);
    if (!tree || !project || (*tree)->is_main) continue;
    out.drop.push_back(id);
    if (!(*tree)->lost && (*project)->kind == protocol::ProjectKind::git && fs::exists((*tree)->path)) {
      out.on_disk.push_back({(*project)->path, (*tree)->path, (*project)->base_branch});
    }
  }
  return out;
}

// A delete's answer, and what it announces.
struct Deleted {
  protocol::Snapshot snapshot;
  std::function<void()> announce;
};

// The delete, once its parameters are read.
Result<Deleted> delete_task(state::RuntimeState& shared, Host& host, const std::string& task_id, bool force) {
  // After a teardown of the task that this delete waited for, it deletes what that one left; after
  // another delete it answers so.
  TaskTurn turn(task_id);
  if (turn.deleted_by_another()) return fail(std::move(*turn.overtaken_answer(shared, task_id)));
  auto doomed = collect(shared, task_id, live_runs(shared));
  if (!doomed) return fail(std::move(doomed.error()));
  const TaskTurn::Across across(turn, kHooklessGit);
  if (auto removable = check_disk_trees(doomed->on_disk); !removable)
    return fail(std::move(removable.error()));
  if (!force && !doomed->on_disk.empty()) {
    if (auto clean = check_delete_clean(doomed->on_disk); !clean) return fail(std::move(clean.error()));
  }
  // The agents' processes stop before their folders move; their records and files go only once
  // every removal succeeded and the change is saved. The records change while the folders are
  // aside, before git forgets them: a save that fails puts the folders back and takes the change
  // back.
  protocol::Snapshot snapshot;
  const auto records = [&]() -> Result<void> {
    auto reg = shared.registry.lock();
    registry::Change change(*reg);
    DroppedAgents agents(*reg, doomed->worktrees);
    std::vector<task_hub::AffectedMount> unlinked;
    for (const auto& id : doomed->drop) {
      const auto affected = task_hub::affected_hubs_for_worktree(*reg, id);
      reg->drop_worktree(id);
      unlinked.insert(unlinked.end(), affected.begin(), affected.end());
    }
    drop_task_record(*reg, task_id);
    for (auto& project : reg->projects) {
      for (auto& tree : project.worktrees) {
        if (tree.task == task_id) tree.task.reset();
      }
    }
    if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
    turn.dropping(doomed->drop);
    turn.deleted(doomed->title);
    agents.forget(host);
    task_hub::cleanup_unlinked_mounts(*reg, unlinked);
    snapshot = registry::snapshot_bare(*reg);
    return {};
  };
  Serving serves;
  serves.request = Serving::Request::remove;
  serves.task_id = task_id;
  serves.force = force;
  stop_agents(shared, host, doomed->worktrees);
  std::optional<HubFolder> hub;
  if (doomed->hub_dir) hub = HubFolder{*doomed->hub_dir, doomed->aliases, doomed->hub_slug};
  if (auto removed = remove_disk_trees(shared, doomed->on_disk, force, serves, records, hub); !removed) {
    keep_stopped_agents(shared);
    return fail(std::move(removed.error()));
  }
  for (const auto& run_id : doomed->runs) host.doom(run_id);
  const auto announce = [&shared, task_id, project_id = doomed->project_id] {
    emit_registry(shared);
    publish(shared, draft("user", "task.deleted", task_id, deleted_key(task_id),
                          deleted_payload(task_id, project_id)));
  };
  return Deleted{std::move(snapshot), announce};
}

}  // namespace task_delete_impl

Result<protocol::Snapshot> task_delete(state::RuntimeState& shared, Host& host,
                                       const params::Params& params) {
  auto task_id = params.text("task_id");
  if (!task_id) return fail(std::move(task_id.error()));
  auto deleted = task_delete_impl::delete_task(shared, host, std::string(*task_id), params.flag("force"));
  if (!deleted) return fail(std::move(deleted.error()));
  deleted->announce();
  return std::move(deleted->snapshot);
}

Result<std::function<void()>> finish_cut_delete(state::RuntimeState& shared, Host& host, const Serving& cut) {
  auto deleted = task_delete_impl::delete_task(shared, host, cut.task_id, cut.force);
  if (!deleted) return fail(std::move(deleted.error()));
  return std::move(deleted->announce);
}

}  // namespace talvo::tasks
