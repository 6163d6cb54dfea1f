/*
 * Takes one mount out of a task's hub in phases, so that git never runs under a registry lock held
 * here. The first phase resolves the task and copies the mount, and a `Removal` is filled only for
 * a feature mount whose worktree is still on disk. Git checks follow with no lock held, then the
 * agents stop, and `remove_disk_trees` gets the folder together with the `records` callback that
 * edits and saves the registry. Between phases only the task id, the alias and copies are carried,
 * never registry pointers, which is why `find_mount` runs again.
 */
#include "tasks/hubs/hub_unmount.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "git/git.h"
#include "store/registry/registry.h"
#include "tasks/records/ops.h"
#include "tasks/records/task_hub.h"
#include "tasks/records/task_hub_resolve.h"
#include "tasks/worktrees/teardown.h"
#include "wire/snapshot.h"

namespace talvo::task_hub {
namespace hub_unmount_impl {

namespace stdfs = std::filesystem;

Result<std::string> required(const params::Params& params, std::string_view key) {
  auto value = params.trimmed(key);
  if (!value) return fail(error::Error::msg(fmt::format("missing {}", key)));
  return std::move(*value);
}

// Every worktree a running agentflow run works in.
std::set<std::string, std::less<>> running_worktrees(state::RuntimeState& shared) {
  const auto runs = shared.flows.view()->live_runs();
  std::set<std::string, std::less<>> out;
  for (const auto& run : runs) {
    // A live run can have another status; such a run does not hold up an unmount.
    if (run.status != "running") continue;
    if (run.worktree_id) out.insert(*run.worktree_id);
    out.insert(run.chain_worktree_ids.begin(), run.chain_worktree_ids.end());
    out.insert(run.execution_worktree_ids.begin(), run.execution_worktree_ids.end());
  }
  return out;
}

// The task's hub and its mount of that alias, looked up anew.
Result<std::pair<registry::TaskRec*, registry::TaskMount>> find_mount(registry::Registry& reg,
                                                                      std::string_view task_id,
                                                                      const std::string& alias) {
  auto task = reg.task_mut(task_id);
  if (!task) return fail(std::move(task.error()));
  if (!(*task)->hub) return fail(error::Error::msg("This task has no multi-repo hub."));
  const auto& mounts = (*task)->hub->mounts;
  const auto found = std::ranges::find(mounts, alias, &registry::TaskMount::alias);
  if (found == mounts.end()) return fail(error::Error::msg(fmt::format("unknown mount alias: {}", alias)));
  // The mount is copied, so it may outlive the lock. The task pointer leads into the registry and
  // is good only while the caller holds the lock.
  return std::pair{*task, *found};
}

// A feature mount's worktree to take off the disk.
struct Removal {
  stdfs::path repo;
  stdfs::path folder;
  std::optional<std::string> base;
};

Result<void> check_saved(const Removal& removal, std::string_view alias) {
  auto counts = git::unsaved_work(removal.folder, removal.base);
  // A count that fails refuses the unmount too, since unknown work must not pass as saved.
  if (!counts) return fail(std::move(counts.error()));
  // One count above zero is enough: 0 uncommitted, 1 untracked and 0 unreferenced still refuses.
  if (counts->uncommitted == 0 && counts->untracked == 0 && counts->unreferenced == 0) return {};
  return fail(error::Error::dirty(
      counts->uncommitted, counts->untracked, counts->unreferenced,
      fmt::format(
          "Won't unmount \"{}\" until you deal with it. {} uncommitted, {} untracked, {} commits not on "
          "any other ref.",
          alias, counts->uncommitted, counts->untracked, counts->unreferenced)));
}

}  // namespace hub_unmount_impl

Result<Unmounted> unmount(state::RuntimeState& shared, tasks::Host& host, const params::Params& params) {
  using namespace hub_unmount_impl;
  auto task_ref = required(params, "task_id");
  if (!task_ref) return fail(std::move(task_ref.error()));
  auto alias = required(params, "alias");
  if (!alias) return fail(std::move(alias.error()));
  const bool force = params.flag("force");
  const auto running = running_worktrees(shared);

  std::string task_id;
  registry::TaskMount mount;
  std::optional<Removal> removal;
  {
    auto reg = shared.registry.lock();
    auto task = resolve_task(*reg, *task_ref);
    if (!task) return fail(std::move(task.error()));
    auto found = find_mount(*reg, (*task)->id, *alias);
    if (!found) return fail(std::move(found.error()));
    // Later phases look the task up by this id, not by the text sent, so they all work on the same
    // task.
    task_id = (*task)->id;
    mount = found->second;
    // A reference mount skips this block: its worktree stays, so a running run in it is no
    // obstacle and `removal` remains empty.
    if (mount.created_by_task) {
      if (!force && running.contains(mount.worktree_id)) {
        return fail(
            error::Error::msg(fmt::format("Mount \"{}\" is used by an active Agentflow run.", *alias)));
      }
      auto tree = reg->worktree(mount.worktree_id);
      auto project = reg->project(mount.project_id);
      std::error_code ec;
      // With the error code, a path that cannot be examined counts as not there instead of
      // throwing.
      if (tree && project && !(*tree)->lost && stdfs::exists((*tree)->path, ec)) {
        removal = Removal{(*project)->path, (*tree)->path, (*project)->base_branch};
      }
    }
  }

  std::vector<tasks::DeleteEntry> entries;
  if (removal) entries.push_back({removal->repo, removal->folder, removal->base});
  // Runs before the agents are stopped, so a refusal here leaves them working.
  if (auto removable = tasks::check_disk_trees(entries); !removable)
    return fail(std::move(removable.error()));
  if (removal && !force) {
    if (auto saved = check_saved(*removal, *alias); !saved) return fail(std::move(saved.error()));
  }

  // The mount's agents stop before its folder moves; their records and files go only once the
  // removal succeeded.
  std::vector<registry::AgentRec> stopped;
  {
    auto reg = shared.registry.lock();
    // The mount may have gone while git ran without the lock; the call then ends before an agent
    // is stopped.
    auto found = find_mount(*reg, task_id, *alias);
    if (!found) return fail(std::move(found.error()));
    mount = found->second;
    if (mount.created_by_task) stopped = host.stop_worktree_agents(*reg, mount.worktree_id);
  }
  // Done after the lock is released; a handle that cannot be written does not end the unmount.
  for (const auto& agent : stopped) (void)registry::persist_handle(shared.paths, agent);

  // The records change while the mount's folder is aside, before git forgets it: a save that fails
  // puts the folder back and takes the change back, with the brief written again as it was.
  Unmounted out;
  // Takes the registry lock itself, so `remove_disk_trees` must be called with none held.
  const auto records = [&]() -> Result<void> {
    auto reg = shared.registry.lock();
    registry::Change change(*reg);
    std::optional<tasks::DroppedAgents> agents;
    if (mount.created_by_task) {
      // Built before the worktree's record is dropped, and kept so that `forget` can follow the
      // save.
      agents.emplace(*reg, std::vector<std::string>{mount.worktree_id});
      reg->drop_worktree(mount.worktree_id);
    }
    // Looked up only after the drop, which may move the task in memory.
    auto task = reg->task_mut(task_id);
    if (!task || !(*task)->hub) {
      // The agents and the worktree record may already be dropped in memory here, so this undoes
      // them before failing.
      change.take_back();
      if (!task) return fail(std::move(task.error()));
      return fail(error::Error::msg("This task has no multi-repo hub."));
    }
    registry::TaskHub& hub = *(*task)->hub;
    // An alias that is no longer listed is no error; the list just stays as it is.
    std::erase_if(hub.mounts, [&](const registry::TaskMount& m) { return m.alias == *alias; });
    // Must follow the erase, so the lead is derived without this mount, and precede the commit, so
    // it is saved with it.
    reg->sync_task_lead(task_id);
    if (auto saved = commit_with_brief(change, *reg, shared.paths.registry(), task_id); !saved)
      return fail(std::move(saved.error()));
    const registry::TaskRec& t = **reg->task(task_id);
    // The link goes only after the save, so a failed save leaves it in place.
    remove_symlink(t.hub->root_dir / *alias);
    if (agents) agents->forget(host);
    out.task = registry::build_task_view(*reg, t);
    out.snapshot = registry::snapshot_bare(*reg);
    return {};
  };
  // A stop before the save leaves only the worktree's records to drop, which the next start does
  // for every removal (the mount goes with them): the record names nothing more to finish.
  tasks::Serving serves;
  serves.request = tasks::Serving::Request::unmount;
  serves.task_id = task_id;
  serves.worktree_id = mount.worktree_id;
  serves.force = force;
  if (auto removed = tasks::remove_disk_trees(shared, entries, force, serves, records); !removed) {
    tasks::keep_stopped_agents(shared);
    return fail(std::move(removed.error()));
  }
  // Reached only when the removal succeeded, with the lock from `records` released again.
  tasks::emit_registry(shared);
  return out;
}

}  // namespace talvo::task_hub
