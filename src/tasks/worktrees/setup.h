// A project's setup script in its worktrees: the script runs in the worktree's user terminal
// "setup" as `exec /bin/sh -ec "$VESK_SETUP_SCRIPT"`, with the script in VESK_SETUP_SCRIPT and the
// project folder in VESK_PROJECT_ROOT, and the worktree's "setup" state says how far it got:
// running from the moment a launch is decided until a watcher records ok, failed with the exit
// status, or interrupted (the terminal did not start, or ended without an exit status).
//
// "running" always has a watcher behind it: whoever sets it either launches the script or, when
// the launch does not happen after all, turns it into interrupted (`drop_setup_launch`) or takes
// its whole change back (a refused save, `registry::Change`). The watcher is a thread of the
// host's setup group that only waits; it takes the registry lock once the outcome is in, and a
// runtime that stops first leaves the state to its next start, which loads a running setup as
// interrupted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/common/error.h"
#include "core/state/runtime_state.h"
#include "store/registry/registry.h"
#include "store/registry/status.h"
#include "tasks/records/host.h"

namespace talvo::tasks {

// The terminal id a worktree's setup script runs under.
inline constexpr std::string_view kSetupTerminal = "setup";

// Everything a launch needs, copied out of the registry so it can start with the lock released.
struct SetupLaunch {
  std::string worktree_id;
  std::filesystem::path folder;       // the worktree's
  std::filesystem::path project_dir;  // the project's own folder
  std::string script;                 // exactly as the project stores it
};

// Whether the project has a script to run: set and not blank.
bool has_setup_script(const registry::ProjectRec& project);

// The script a worktree just made for `project` starts with, or none, leaving its setup absent:
// none when the project has no script, when the folder was reclaimed from another git worktree
// (it is set up already), or when the worktree checks out a pull request from a fork, whose code
// runs only when the user asks for it with "run_setup".
std::optional<std::string> setup_for_new_worktree(const registry::ProjectRec& project, bool reclaimed,
                                                  bool from_fork);

// Turns a running setup of the worktree into interrupted: for a caller that set it running and
// then does not launch after all. The caller holds the registry lock; nothing is saved.
void drop_setup_launch(registry::Registry& reg, std::string_view worktree_id);

// Starts the script in the worktree's "setup" terminal of the host's hub (closing one still open
// there) and a watcher that records the outcome; returns at once. The caller has set the state to
// running and saved, and holds no registry lock. A terminal that cannot start, or a watcher that
// cannot, ends as interrupted (the terminal is closed then).
void launch_setup(state::RuntimeState& shared, Host& host, SetupLaunch launch);

// Writes the outcome on the worktree when its record still exists, saves (`registry::save_kept`:
// the outcome stays in memory and a failed save is tried again by the tick) and then, with the
// lock released, sends "registry.changed". A worktree that is gone gets nothing written or sent.
void record_setup(state::RuntimeState& shared, std::string_view worktree_id, protocol::Setup outcome);

// "run_setup": starts the project's script again in the worktree and returns without waiting for
// it. Refusals, in order: a task hub's root ("This multi-repo task hub root has no setup
// script."), unknown_worktree, no script or a blank one ("This project has no setup script."), a
// setup still running ("Setup is still running."), lost ("worktree path is gone") for a worktree
// marked lost or whose folder is gone. A failed save is returned, the setup left as it was, and
// nothing is launched.
Result<void> run_setup(state::RuntimeState& shared, Host& host, std::string_view worktree_id);

}  // namespace talvo::tasks
