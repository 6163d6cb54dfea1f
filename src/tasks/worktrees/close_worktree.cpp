#include "tasks/worktrees/close_worktree.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "git/git.h"
#include "github/close.h"
#include "github/github.h"
#include "store/registry/registry.h"
#include "tasks/records/ops.h"
#include "tasks/records/task_hub.h"
#include "tasks/worktrees/teardown.h"
#include "wire/snapshot.h"

namespace talvo::tasks {
namespace close_worktree_impl {

namespace stdfs = std::filesystem;

// The run occupying the worktree when it is running now; a paused or finished one stays.
std::optional<std::string> running_run(agent::Shared& shared, std::string_view worktree_id) {
  auto run = shared.flows.view()->wt_run(worktree_id);
  if (!run || run->status != "running") return std::nullopt;
  return run->run_id;
}

// What git needs, copied out under the registry lock.
struct OnDisk {
  stdfs::path repo;
  stdfs::path folder;
  std::optional<std::string> base;
};

// The worktree as the checks found it.
struct Found {
  std::string project_id;
  std::optional<std::string> task_id;
  std::optional<OnDisk> disk;  // none on the lost path
};

Result<Found> check(registry::Registry& reg, std::string_view worktree_id) {
  if (reg.task_by_hub_root(worktree_id) != nullptr) {
    return fail(error::Error::msg("Archive a multi-repo task with task_complete."));
  }
  auto tree = reg.worktree(worktree_id);
  if (!tree) return fail(std::move(tree.error()));
  auto project = reg.project_for_worktree(worktree_id);
  if (!project) return fail(std::move(project.error()));
  Found found{(*project)->id, (*tree)->task, std::nullopt};
  if ((*tree)->lost) return found;
  if ((*project)->kind == protocol::ProjectKind::folder) {
    return fail(error::Error::msg("close a folder Worktree by unloading the Project"));
  }
  if ((*tree)->is_main) return fail(error::Error::cannot_remove_main());
  std::error_code ec;
  if (!stdfs::exists((*tree)->path, ec)) {
    (void)reg.mark_lost(worktree_id);
    return fail(error::Error::lost());
  }
  found.disk = OnDisk{(*project)->path, (*tree)->path, (*project)->base_branch};
  return found;
}

// Removes the worktree from disk once what git would refuse and, unless forced, unsaved work were
// checked, its agents' processes stopped in between; the branch it was on when it belongs to a task
// ("HEAD" when detached, none when git could not tell). A failure after the stop leaves the agents
// asleep in the registry.
Result<std::optional<std::string>> close_on_disk(agent::Shared& shared, Host& host,
                                                 std::string_view worktree_id, const OnDisk& disk,
                                                 bool of_task, bool force) {
  const std::vector<DeleteEntry> entries{{disk.repo, disk.folder, disk.base}};
  if (auto removable = check_disk_trees(entries); !removable) return fail(std::move(removable.error()));
  if (!force) {
    if (auto saved = git::unsaved_work(disk.folder, disk.base); !saved) {
      return fail(std::move(saved.error()));
    } else if (saved->uncommitted != 0 || saved->untracked != 0 || saved->unreferenced != 0) {
      return fail(error::Error::dirty(
          saved->uncommitted, saved->untracked, saved->unreferenced,
          fmt::format("Won't remove this worktree until you deal with it. {} uncommitted, {} untracked, {} "
                      "commits not on any other ref.",
                      saved->uncommitted, saved->untracked, saved->unreferenced)));
    }
  }
  std::optional<std::string> branch;
  if (of_task) branch = git::current_branch(disk.folder);
  stop_agents(shared, host, {std::string(worktree_id)});
  if (auto removed = remove_disk_trees(shared, entries, force); !removed) {
    keep_stopped_agents(shared);
    return fail(std::move(removed.error()));
  }
  return branch;
}

// Drops the worktree's records (its agents stopped first) and archives the closed task that owned
// it, then saves; the caller holds the registry lock.
Result<void> drop_records(agent::Shared& shared, Host& host, registry::Registry& reg,
                          std::string_view worktree_id, const std::optional<std::string>& task_id) {
  const auto affected = task_hub::affected_hubs_for_worktree(reg, worktree_id);
  host.kill_worktree_agents(reg, worktree_id);
  reg.drop_worktree(worktree_id);
  if (task_id) {
    if (auto task = reg.task_mut(*task_id); task && (*task)->closed() && !(*task)->archived_ts) {
      (*task)->archived_ts = registry::now_ms();
    }
  }
  task_hub::cleanup_unlinked_mounts(reg, affected);
  return reg.save(shared.paths.registry());
}

}  // namespace close_worktree_impl

Result<ClosedWorktree> close_worktree(agent::Shared& shared, Host& host, const params::Params& params) {
  using namespace close_worktree_impl;
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  const bool force = params.flag("force");
  const auto run_id = running_run(shared, *worktree_id);

  // A task's worktree is closed in its turn among the task's removals: after a complete or a delete
  // of the task it answers what that one did, also when that one already dropped the worktree's
  // record.
  std::optional<std::string> owner;
  std::optional<TaskTurn> turn;
  {
    auto reg = shared.registry.lock();
    if (auto tree = reg->worktree(*worktree_id)) {
      owner = (*tree)->task;
    } else if (turn.emplace(TaskTurn::AfterDropOf{*worktree_id}); turn->queued()) {
      owner = turn->task_id();
    } else {
      turn.reset();
    }
  }
  if (owner) {
    if (!turn) turn.emplace(*owner);
    turn->take();
    if (auto answer = turn->overtaken_answer(shared, *owner)) return fail(std::move(*answer));
    if (auto answer = turn->closed_answer(*worktree_id)) return fail(std::move(*answer));
  }
  // What this close takes away, for a close of the same worktree that waits behind it.
  const auto closing = [&](const registry::Registry& reg) {
    if (!turn) return;
    turn->dropping({*worktree_id});
    if (auto tree = reg.worktree(*worktree_id)) turn->closed(*worktree_id, (*tree)->name);
  };

  Found found;
  {
    auto reg = shared.registry.lock();
    auto checked = check(*reg, *worktree_id);
    if (!checked) return fail(std::move(checked.error()));
    found = std::move(*checked);
    if (!found.disk) {
      closing(*reg);
      if (auto dropped = drop_records(shared, host, *reg, *worktree_id, found.task_id); !dropped) {
        return fail(std::move(dropped.error()));
      }
    }
  }

  if (found.disk) {
    auto branch = close_on_disk(shared, host, *worktree_id, *found.disk, found.task_id.has_value(), force);
    if (!branch) return fail(std::move(branch.error()));
    auto reg = shared.registry.lock();
    if (found.task_id && *branch && **branch != "HEAD") {
      if (auto task = reg->task_mut(*found.task_id)) (*task)->branch = std::move(**branch);
    }
    closing(*reg);
    if (auto dropped = drop_records(shared, host, *reg, *worktree_id, found.task_id); !dropped) {
      return fail(std::move(dropped.error()));
    }
  }

  if (run_id) host.doom(*run_id);
  github::prune_cached(shared, found.project_id);
  emit_registry(shared);
  return ClosedWorktree{!found.disk, registry::snapshot_bare(*shared.registry.lock())};
}

}  // namespace talvo::tasks
