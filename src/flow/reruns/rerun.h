// Running one node of a run again inside the same run and chain: its folders go back to how they
// were when the node started, what came after it is set aside (superseded, or canceled for the
// fan-out chains it produced), batches and wait-all joins fed by the set-aside work reopen, and a
// finished run is running again. The node is queued with the event that started it last time.
//
// A run that works in folders of its own (no task in the definition, no mounts) is restored chain
// by chain and what follows the node is decided by time; every other run works in registry
// worktrees (its task's or its mounts'), which are reset where the node and what is downstream of
// it worked, and what follows is decided by the graph.
//
// The engine lock is never held across the restore's git: the rerun checks the run under the
// lock and marks it busy (`Steps::runs`: no other rerun or recycle of it meanwhile), lets the lock
// go while the folders are put back (the registry lock is taken only around registry reads), then
// takes the lock again, checks the run once more (a cancel, a new run in the folder, the run limit)
// and changes it. The restore steps never touch the run record; what they did on disk stays when
// they fail, or when the run changed meanwhile. A rerun whose save fails answers the save's error
// with the run left as it was (its folders as the restore left them): nothing it set aside is
// stopped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/common/error.h"
#include "core/flows/flow_engine.h"
#include "core/state/runtime_state.h"

namespace talvo::flow {

// What a rerun restores from: a copy of the run taken when the rerun began, the chain and node,
// what the node's execution recorded when it started, and the nodes downstream of it.
struct RerunPoint {
  const Run& run;
  std::string scope;
  std::string node;
  std::optional<std::string> base_sha;
  std::map<std::string, std::string> base_heads;  // by registry worktree id
  std::optional<std::string> worktree_id;
  std::uint64_t started_ts = 0;
  std::set<std::string> downstream;  // without the node itself
};

// Where the other live runs work, read under the engine lock for a restore that runs without it.
struct OtherRuns {
  struct Place {
    std::string run_id;
    std::uint64_t created_ts = 0;
    std::vector<std::string> folders;  // the run's and its chains'
    // (worktree id, folder) of the run, its mounts and its chains
    std::vector<std::pair<std::optional<std::string>, std::string>> trees;
    std::vector<std::string> exec_worktrees;
  };
  std::vector<Place> runs;

  // The newest that works in the folder, in its own folder or one of its chains' (as
  // `Engine::live_run_at`).
  const Place* at_folder(const std::filesystem::path& folder) const;
  // The first that works in the worktree or its folder (its own, a mount's, a chain's) or has an
  // execution in the worktree.
  const Place* occupying(const std::string& worktree_id, const std::filesystem::path& folder) const;
};
// The live runs but `run_id`; the caller holds the engine lock.
OtherRuns other_runs(const Engine& engine, std::string_view run_id);

// The registry worktree of the chain's folder, recreating the folder when it went: a multi run's
// root folder is made again, a worktree chain's worktree is added again on its branch (or a new
// branch from the checkpoint). "The original folder is gone: <folder>" when it cannot be.
Result<std::string> restore_scope_worktree(state::RuntimeState& shared, const Run& run,
                                           std::string_view scope,
                                           const std::optional<std::string>& checkpoint);

// Restores the chain's folder and its ancestors' (registering them again) and resets the chain's
// folder to the node's base commit in a worktree run; (chain id, worktree id) per chain visited.
Result<std::vector<std::pair<std::string, std::string>>> restore_own_folders(state::RuntimeState& shared,
                                                                             const OtherRuns& others,
                                                                             const RerunPoint& at);

// Resets every registry worktree the node and its downstream executions worked in to the head
// recorded when the node started, after checking that no other running run occupies one and that
// none has uncommitted changes.
Result<void> reset_shared_worktrees(state::RuntimeState& shared, const OtherRuns& others,
                                    const RerunPoint& at);

// The request: reruns the node in the chain ("root" when none), taking the engine lock itself,
// twice (before and after the restore's git).
Result<std::string> rerun(state::RuntimeState& shared, std::string_view run_id, std::string_view node,
                          const std::optional<std::string>& scope);

}  // namespace talvo::flow
