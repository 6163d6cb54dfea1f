#include "tasks/worktrees/close_worktree.h"

#include <filesystem>
#include <functional>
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
std::optional<std::string> running_run(state::RuntimeState& shared, std::string_view worktree_id) {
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

// What the close does to the records, given the branch the task keeps (none to keep the task's own).
using Records = std::function<Result<void>(const std::optional<std::string>& branch)>;

// Removes the worktree from disk once what git would refuse and, unless forced, unsaved work were
// checked, its agents' processes stopped in between; `records` runs while the folder is aside,
// before git forgets it, given the branch it was on when it belongs to a task ("HEAD" when
// detached, none when git could not tell): its failure puts the folder back. A failure after the
// stop leaves the agents asleep in the registry.
Result<void> close_on_disk(state::RuntimeState& shared, Host& host, std::string_view worktree_id,
                           const OnDisk& disk, const std::optional<std::string>& task_id, bool force,
                           const Records& records) {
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
  if (task_id) branch = git::current_branch(disk.folder);
  stop_agents(shared, host, {std::string(worktree_id)});
  Serving serves;
  serves.request = Serving::Request::close;
  serves.task_id = task_id.value_or("");
  serves.worktree_id = std::string(worktree_id);
  serves.force = force;
  serves.branch = branch;
  if (auto removed = remove_disk_trees(shared, entries, force, serves, [&] { return records(branch); });
      !removed) {
    keep_stopped_agents(shared);
    return fail(std::move(removed.error()));
  }
  return {};
}

// Drops the worktree's records with its agents' and archives the closed task that owned it (that
// task keeps `branch` when one is given), then saves; once saved, the agents are stopped and their
// files removed, the hub links that pointed at the worktree cleared, and `saved` is told the
// worktree's name. A failed save takes all of it back. The caller holds the registry lock.
Result<void> drop_records(state::RuntimeState& shared, Host& host, registry::Registry& reg,
                          std::string_view worktree_id, const std::optional<std::string>& task_id,
                          const std::optional<std::string>& branch,
                          const std::function<void(const std::optional<std::string>& name)>& saved) {
  registry::Change change(reg);
  std::optional<std::string> name;
  if (auto tree = reg.worktree(worktree_id)) name = (*tree)->name;
  if (task_id && branch && *branch != "HEAD") {
    if (auto task = reg.task_mut(*task_id)) (*task)->branch = *branch;
  }
  const auto affected = task_hub::affected_hubs_for_worktree(reg, worktree_id);
  DroppedAgents agents(reg, {std::string(worktree_id)});
  reg.drop_worktree(worktree_id);
  if (task_id) {
    if (auto task = reg.task_mut(*task_id); task && (*task)->closed() && !(*task)->archived_ts) {
      (*task)->archived_ts = registry::now_ms();
    }
  }
  if (auto committed = change.commit(shared.paths.registry()); !committed) return committed;
  saved(name);
  agents.forget(host);
  task_hub::cleanup_unlinked_mounts(reg, affected);
  return {};
}

// What follows a close once its records are saved: the run that was running in the worktree fails,
// the project's cached GitHub state is pruned and clients hear of the change.
void after_close(state::RuntimeState& shared, Host& host, const std::optional<std::string>& run_id,
                 const std::string& project_id) {
  if (run_id) host.doom(*run_id);
  github::prune_cached(shared, project_id);
  emit_registry(shared);
}

}  // namespace close_worktree_impl

Result<ClosedWorktree> close_worktree(state::RuntimeState& shared, Host& host, const params::Params& params) {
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
  // What this close took away, for a close of the same worktree that waits behind it.
  const auto closing = [&](const std::optional<std::string>& name) {
    if (!turn) return;
    turn->dropping({*worktree_id});
    if (name) turn->closed(*worktree_id, *name);
  };

  Found found;
  {
    auto reg = shared.registry.lock();
    auto checked = check(*reg, *worktree_id);
    if (!checked) return fail(std::move(checked.error()));
    found = std::move(*checked);
    if (!found.disk) {
      if (auto dropped = drop_records(shared, host, *reg, *worktree_id, found.task_id, std::nullopt, closing);
          !dropped) {
        return fail(std::move(dropped.error()));
      }
    }
  }

  if (found.disk) {
    std::optional<TaskTurn::Across> across;
    if (turn) across.emplace(*turn, kHooklessGit);
    const auto records = [&](const std::optional<std::string>& branch) -> Result<void> {
      auto reg = shared.registry.lock();
      return drop_records(shared, host, *reg, *worktree_id, found.task_id, branch, closing);
    };
    if (auto closed = close_on_disk(shared, host, *worktree_id, *found.disk, found.task_id, force, records);
        !closed) {
      return fail(std::move(closed.error()));
    }
  }

  after_close(shared, host, run_id, found.project_id);
  return ClosedWorktree{!found.disk, registry::snapshot_bare(*shared.registry.lock())};
}

Result<void> finish_cut_close_worktree(state::RuntimeState& shared, Host& host, const Serving& cut) {
  using namespace close_worktree_impl;
  if (!cut.worktree_id) return {};
  const auto run_id = running_run(shared, *cut.worktree_id);
  std::string project_id;
  {
    auto reg = shared.registry.lock();
    auto project = reg->project_for_worktree(*cut.worktree_id);
    if (!project) return {};
    project_id = (*project)->id;
    const std::optional<std::string> task_id =
        cut.task_id.empty() ? std::nullopt : std::optional(cut.task_id);
    if (auto dropped =
            drop_records(shared, host, *reg, *cut.worktree_id, task_id, cut.branch, [](const auto&) {});
        !dropped) {
      return dropped;
    }
  }
  after_close(shared, host, run_id, project_id);
  return {};
}

}  // namespace talvo::tasks
