// The folders runs work in: a new worktree and branch of one project, a hub folder with one
// worktree or folder per project, or the hub, worktree or project of the task a run follows.
// New worktrees are made through the makings record (core/makings/makings.h), kept by their run,
// and recorded hidden in the registry, which is locked only around its reads and writes, never
// across git. The run start's batch keeps the worktrees the run's saved state names; the others (a
// start that failed, or that a stop cut short before the run's first save) are taken back with
// their records when it settles or at the next start. Other work done before a failing step stays
// (the hub folder, its links, stand-in records of plain folders).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "core/flows/flow_engine.h"
#include "core/state/runtime_state.h"

namespace talvo::flow {

// A run's own worktree: run-<short id> on vesk/run-<short id> (or the branch of the pull request
// that is the task's first source), recorded under the project and moved onto the task.
struct SingleWorkspace {
  std::filesystem::path folder;
  std::string worktree_id;
  std::filesystem::path repo;
  std::string branch;
};
Result<SingleWorkspace> create_single_worktree_for_run(state::RuntimeState& shared,
                                                       const std::optional<std::string>& task_id,
                                                       std::string_view run_id, std::string_view project_ref);

// Where a run of a multi-repository definition, or of one that follows its task, works.
struct RunWorkspace {
  std::filesystem::path workdir;
  std::string worktree_id;
  std::vector<RunMount> mounts;
  bool touched = false;
  bool borrowed = false;
};
// `run_dir` is the run's folder (`Engine::run_dir`), where its hub folder goes. Runs git and its
// hooks: called with no engine lock held.
Result<RunWorkspace> setup_multi_run_workspace(state::RuntimeState& shared,
                                               const std::optional<std::filesystem::path>& run_dir,
                                               const std::optional<std::string>& task_id,
                                               const std::vector<std::string>& projects,
                                               std::string_view run_id);

}  // namespace talvo::flow

namespace talvo::flow {

// Start-up, once the runs are loaded: removes the run worktrees that run starts cut short left
// behind (a stop while git made the worktree, before the run was saved). Takes the engine lock
// itself, only to read what runs keep and to hold the ids it sweeps, never across git. For each git project
// of the registry, a linked worktree goes when its branch is vesk/run-<short id>[-<alias>], no state of that
// run is on disk, its folder is where a run start puts it (`state::RuntimeState::worktree_dest`, named after
// the branch), no run state or registry record names its folder, and git would remove it (not locked). It
// goes through the removals (moved aside, deleted in the background), then its branch with it unless a run, a
// task or another worktree still has that branch. Each removal and each refusal is logged. A run being
// started meanwhile keeps its worktree: its id is known to the engine before its git runs, and the sweep
// holds the id of each worktree it takes out
// (`Steps::swept`), so no new run draws it. Takes the registry lock itself, only around a copy.
void sweep_unsaved_run_worktrees(state::RuntimeState& shared);

// Start-up, before requests are served: forgets the hidden records of run hub folders
// (flows/runs/<id>/hub) whose run was never saved (no state.json, none loaded): a stop between a
// multi-repository start's record of its hub folder and the run's first save left them, and the
// engine's load removed the run's folder. Takes the registry lock itself; each record forgotten is
// logged, and one whose save fails is forgotten at a later start.
void forget_unsaved_hubs(state::RuntimeState& shared);

// The registry worktree of an existing run's folder: the fixed folder's or hub folder's stand-in,
// or for a worktree run the worktree recorded at its folder, recorded again (hidden, under the
// project at the run's repository) when it went missing. "The Project this run belonged to is
// gone." when no project holds the run's repository. Takes the registry lock itself.
Result<std::string> ensure_fixed_or_worktree(state::RuntimeState& shared, const Run& run);

}  // namespace talvo::flow
