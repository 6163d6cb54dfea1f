// Putting a rerun node's folders back: the run's own folders chain by chain, or the registry
// worktrees of its task or mounts.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/makings/makings.h"
#include "flow/reruns/rerun.h"
#include "flow/starts/workspace.h"
#include "git/git.h"
#include "store/registry/registry.h"
#include "store/root/procs.h"

namespace talvo::flow {
namespace restore_impl {

namespace stdfs = std::filesystem;

error::Error restore_msg(std::string text) { return error::Error::msg(std::move(text)); }

// Appends the id unless it is absent or listed already.
void push_wt(std::vector<std::string>& ids, const std::optional<std::string>& id) {
  // The linear search keeps the ids in the order they were first added, so adding b, a, b gives b,
  // a. The shared reset checks and resets in that same order.
  if (id && std::ranges::find(ids, *id) == ids.end()) ids.push_back(*id);
}

// One worktree the shared reset puts back.
struct ResetEntry {
  std::string alias;
  stdfs::path folder;
  // Known for each entry: a worktree with no recorded commit never becomes a ResetEntry.
  std::string commit;
};

// What the shared reset knows of one listed worktree: its alias, folder and whether it is git.
struct ResetPlace {
  std::string alias;
  stdfs::path folder;
  // Stays false unless the mount or its project is known to be git; a place with false is passed
  // over before its folder or commit is looked at.
  bool check = false;
};

// Adds, for the node and each downstream node that ran in the chain and targets an alias, the
// worktree the alias names (`worktree_of`).
template <typename WorktreeOf>
void push_targets(std::vector<std::string>& ids, const RerunPoint& at, const WorktreeOf& worktree_of) {
  // The node is put in by hand because `downstream` leaves it out.
  std::vector<std::string> nodes{at.node};
  nodes.insert(nodes.end(), at.downstream.begin(), at.downstream.end());
  for (const auto& id : nodes) {
    const auto node = std::ranges::find(at.run.def.nodes, id, &NodeDef::id);
    // A node that the run's definition does not hold, that has no target, or that targets "root"
    // names no alias, so it adds nothing here.
    if (node == at.run.def.nodes.end() || !node->target || *node->target == "root") continue;
    // An execution of any status counts, but only in the rerun's chain; the same node run in
    // another chain does not bring its worktree in.
    const bool ran = std::ranges::any_of(
        at.run.executions, [&](const Execution& e) { return e.scope == at.scope && e.node == id; });
    if (ran) push_wt(ids, worktree_of(*node->target));
  }
}

}  // namespace restore_impl

// Copies ids, paths and timestamps by value, so the result stays usable after the caller lets the
// engine lock go. It is a snapshot: a run that starts later is not in it.
OtherRuns other_runs(const Engine& engine, std::string_view run_id) {
  OtherRuns out;
  for (const auto& [id, run] : engine.runs) {
    if (id == run_id || !run.live()) continue;
    OtherRuns::Place place{.run_id = id, .created_ts = run.created_ts};
    place.folders.push_back(run.workdir);
    place.trees.emplace_back(run.worktree_id, run.workdir);
    // Mount paths go into `trees` only. `at_folder` therefore does not see them, while `occupying`
    // does.
    for (const auto& m : run.mounts) place.trees.emplace_back(m.worktree_id, m.path);
    for (const auto& s : run.scopes) {
      place.folders.push_back(s.workdir);
      place.trees.emplace_back(s.worktree_id, s.workdir);
    }
    for (const auto& e : run.executions) {
      if (e.worktree_id) place.exec_worktrees.push_back(*e.worktree_id);
    }
    out.runs.push_back(std::move(place));
  }
  return out;
}

// Scans all places and keeps the one with the greatest `created_ts`: with runs created at 100 and
// 200 in the same folder, the one from 200 is returned. On a tie the earlier entry stays. Null
// means no listed run works there, and the pointer is valid only as long as `runs` is unchanged.
const OtherRuns::Place* OtherRuns::at_folder(const stdfs::path& folder) const {
  const Place* best = nullptr;
  for (const auto& run : runs) {
    const bool here =
        std::ranges::any_of(run.folders, [&](const std::string& f) { return git::same_path(f, folder); });
    if (here && (best == nullptr || run.created_ts > best->created_ts)) best = &run;
  }
  return best;
}

const OtherRuns::Place* OtherRuns::occupying(const std::string& worktree_id,
                                             const stdfs::path& folder) const {
  for (const auto& run : runs) {
    const bool used =
        std::ranges::any_of(run.trees,
                            [&](const auto& tree) {
                              // An absent worktree id never equals the one asked for, so a run
                              // without a registered worktree is still found by its folder.
                              return tree.first == worktree_id || git::same_path(tree.second, folder);
                            }) ||
        std::ranges::find(run.exec_worktrees, worktree_id) != run.exec_worktrees.end();
    if (used) return &run;
  }
  return nullptr;
}

Result<std::string> restore_scope_worktree(state::RuntimeState& shared, const Run& run,
                                           std::string_view scope,
                                           const std::optional<std::string>& checkpoint) {
  using namespace restore_impl;
  // A copy of the run is dressed up as the chain, with the chain's id, folder and branch, so that
  // the helper for whole runs can serve a single chain. For run r12 and chain c1 the copy's id is
  // r12-c1; the root chain keeps r12. The caller's run is not touched.
  Run chain = run;
  if (scope != "root") chain.id = fmt::format("{}-{}", run.id, scope);
  chain.workdir = run.scope_workdir(scope);
  const auto found = std::ranges::find(run.scopes, scope, &Scope::id);
  chain.branch = found != run.scopes.end() ? found->branch : std::nullopt;
  const stdfs::path folder = chain.workdir;
  const Workdir::Mode mode = run.def.workdir.mode;
  std::error_code ec;
  // A folder that still exists needs neither branch nor checkpoint; it goes straight to the
  // registering step.
  if (stdfs::is_directory(folder, ec)) return ensure_fixed_or_worktree(shared, chain);
  if (mode == Workdir::Mode::multi && scope == "root") {
    stdfs::create_directories(folder, ec);
    return ensure_fixed_or_worktree(shared, chain);
  }
  // Something other than a folder at this path, such as a plain file, also fails the directory
  // test above. It must not count as gone, or a worktree would be added on top of it.
  const bool gone = !stdfs::exists(stdfs::status(folder, ec));
  // All conditions must hold to add the worktree again. A root chain in a borrowed folder is
  // excluded, and so is a chain lacking a repo, branch or checkpoint; these end in the error
  // below.
  if (mode == Workdir::Mode::worktree && !(scope == "root" && run.borrowed) && chain.repo && chain.branch &&
      checkpoint && gone) {
    // Put back through the makings record, kept by the run: the branch where it is, else a new
    // one from the checkpoint.
    auto want = makings::Want::on_branch(*chain.repo, folder, *chain.branch, *checkpoint);
    want.keeper = makings::Keeper::run;
    want.run = run.id;
    if (auto added = makings::make(want); !added) return fail(std::move(added.error()));
    return ensure_fixed_or_worktree(shared, chain);
  }
  return fail(restore_msg(fmt::format("The original folder is gone: {}", folder.string())));
}

Result<std::vector<std::pair<std::string, std::string>>> restore_own_folders(state::RuntimeState& shared,
                                                                             const OtherRuns& others,
                                                                             const RerunPoint& at) {
  using namespace restore_impl;
  const Run& run = at.run;
  std::vector<std::pair<std::string, std::string>> restored;
  std::set<std::string> seen;
  // Walks from the node's chain up through the parents, so with c2 under c1 the pairs come out as
  // c2, then c1. The walk ends at a chain that has no parent or is not listed among the scopes.
  std::optional<std::string> current = at.scope;
  while (current) {
    // Parents that form a loop would keep this walk going forever; meeting a chain twice ends it
    // with an error.
    if (!seen.insert(*current).second)
      return fail(restore_msg(fmt::format("This run has no chain {}.", *current)));
    const std::string folder = run.scope_workdir(*current);
    // Asked for each chain just before its own folder is restored, so a conflict at an ancestor
    // leaves the chains below it already restored.
    if (const auto* other = others.at_folder(folder))
      return fail(restore_msg(fmt::format("This folder is still in use by run {}.", other->run_id)));
    // Only the node's own chain goes back to the node's base commit; an ancestor uses its own
    // checkpoint, since the node's commit belongs to a different folder.
    const auto checkpoint = *current == at.scope ? at.base_sha : run.scope_checkpoint(*current);
    auto id = restore_scope_worktree(shared, run, *current, checkpoint);
    if (!id) return fail(std::move(id.error()));
    restored.emplace_back(*current, std::move(*id));
    const auto chain = std::ranges::find(run.scopes, *current, &Scope::id);
    current = chain != run.scopes.end() ? chain->parent : std::nullopt;
  }
  // In the other modes the folders are only made available and registered; their contents are not
  // reset.
  if (run.def.workdir.mode != Workdir::Mode::worktree) return restored;
  // The reset would lose unsaved work, in a hidden run worktree as in a visible one: git is asked
  // at this moment (a status a view saw a moment ago says nothing of an edit since), and a status
  // git does not give resets nothing.
  if (at.scope == "root") {
    const auto dirty = git::is_dirty_flag(run.workdir);
    if (!dirty) return fail(std::move(dirty.error()));
    // The message drops the first character of the run id, so r12 reads as run-12.
    if (*dirty)
      return fail(restore_msg(
          fmt::format("Commit or stash your changes in run-{} first.", std::string_view(run.id).substr(1))));
  }
  if (at.base_sha) {
    // Booked while git and its hooks run: the exit ends them, and the next start what a kill left.
    const procs::Booked booked;
    // Moves the chain's checked-out branch back to the base commit and overwrites tracked files;
    // git leaves untracked files in place.
    auto reset = git::git(run.scope_workdir(at.scope), {"reset", "--hard", *at.base_sha});
    if (!reset) return fail(std::move(reset.error()));
  }
  return restored;
}

// Works in three stages: collect the worktree ids, resolve them to folders and commits under the
// registry lock, then run git without it. Every refusal about occupied or dirty worktrees comes
// before the first reset.
Result<void> reset_shared_worktrees(state::RuntimeState& shared, const OtherRuns& others,
                                    const RerunPoint& at) {
  using namespace restore_impl;
  const Run& run = at.run;
  std::vector<std::string> ids;
  push_wt(ids, at.worktree_id);
  for (const auto& e : run.executions) {
    if (e.scope != at.scope || !at.downstream.contains(e.node)) continue;
    // With the node started at 500, a downstream execution from 600 counts whatever its status,
    // while one from 300 counts only if it is blocked or done.
    if (e.started_ts >= at.started_ts || e.status == ExecStatus::blocked || e.status == ExecStatus::done)
      push_wt(ids, e.worktree_id);
  }
  std::vector<ResetEntry> resets;
  {
    // Held to the end of this block only; `resets` carries copies out, so the git calls below do
    // not keep the registry waiting.
    auto reg = shared.registry.lock();
    // Set only when the run has no mounts. The loop below relies on this to choose between the
    // run's mounts and the task's worktrees.
    std::optional<registry::TaskRec> task;
    if (!run.mounts.empty()) {
      push_targets(ids, at, [&](const std::string& alias) -> std::optional<std::string> {
        const auto m = std::ranges::find(run.mounts, alias, &RunMount::alias);
        return m != run.mounts.end() ? std::optional(m->worktree_id) : std::nullopt;
      });
      // With a single mount there is no doubt which worktree is meant. With several and no id
      // found, the list stays empty and nothing is reset.
      if (ids.empty() && run.mounts.size() == 1) push_wt(ids, run.mounts.front().worktree_id);
    } else {
      auto found = reg->task_mut(run.def.task_id.value_or(""));
      if (!found) return fail(std::move(found.error()));
      task = **found;
      if (task->hub) {
        push_targets(ids, at, [&](const std::string& alias) -> std::optional<std::string> {
          const auto m = std::ranges::find(task->hub->mounts, alias, &registry::TaskMount::alias);
          return m != task->hub->mounts.end() ? std::optional(m->worktree_id) : std::nullopt;
        });
      } else {
        push_wt(ids, task->worktree_id);
      }
    }
    const auto is_git = [](const Result<const registry::ProjectRec*>& p) {
      // A failed project lookup counts as not git, so that worktree is skipped instead of failing
      // the rerun.
      return p && (*p)->kind == protocol::ProjectKind::git;
    };
    for (const auto& id : ids) {
      std::optional<ResetPlace> place;
      if (!task) {
        const auto m = std::ranges::find(run.mounts, id, &RunMount::worktree_id);
        if (m != run.mounts.end()) place = ResetPlace{m->alias, m->path, m->is_git};
      } else {
        if (auto still = reg->task(task->id); !still) return fail(std::move(still.error()));
        bool check = false;
        std::string alias;
        if (task->hub) {
          const auto m = std::ranges::find(task->hub->mounts, id, &registry::TaskMount::worktree_id);
          // An id taken from an execution may not be among the task's mounts; it is passed over,
          // not refused.
          if (m == task->hub->mounts.end()) continue;
          alias = m->alias;
          check = is_git(reg->project(m->project_id));
        } else {
          if (task->worktree_id != id) continue;
          alias = "worktree";
          check = is_git(reg->project_for_worktree(id));
        }
        auto wt = reg->worktree(id);
        if (!wt) return fail(std::move(wt.error()));
        place = ResetPlace{alias, (*wt)->path, check};
      }
      if (!place || !place->check) continue;
      std::error_code ec;
      if (!stdfs::is_directory(place->folder, ec))
        return fail(restore_msg(fmt::format("Worktree folder is missing: {}", place->folder.string())));
      std::optional<std::string> commit;
      // The head recorded for this worktree wins; `base_sha` stands in only for the node's own
      // worktree. With heads w1=a and w2=b, base c and own worktree w3, w1 goes to a, w3 to c, and
      // a w4 has no commit and is left alone.
      if (const auto head = at.base_heads.find(id); head != at.base_heads.end()) {
        commit = head->second;
      } else if (at.worktree_id == id) {
        commit = at.base_sha;
      }
      if (!commit) continue;
      // Comes after the skips above, so another run blocks the rerun only over a worktree that
      // would really be reset.
      if (const auto* other = others.occupying(id, place->folder))
        return fail(restore_msg(fmt::format("Target \"{}\" is currently occupied by active run {}.",
                                            place->alias, other->run_id)));
      resets.push_back(ResetEntry{place->alias, place->folder, *commit});
    }
  }
  // A separate pass ahead of the resets: if the second of two worktrees is dirty, the first has
  // not been reset either.
  for (const auto& r : resets) {
    // A status git does not give says nothing of the folder's changes: nothing is reset.
    const auto dirty = git::is_dirty_flag(r.folder);
    if (!dirty) return fail(std::move(dirty.error()));
    if (*dirty)
      return fail(restore_msg(
          fmt::format("Mount worktree {} has unmanaged dirty changes. Commit or stash them before rerunning.",
                      r.folder.string())));
  }
  const procs::Booked booked;
  // Stops at the first failure; worktrees reset before it stay reset.
  for (const auto& r : resets) {
    auto reset = git::git(r.folder, {"reset", "--hard", r.commit});
    if (!reset) return fail(std::move(reset.error()));
    git::forget_branch_dirty(r.folder);
  }
  return {};
}

}  // namespace talvo::flow
