// Work of the engine that runs a child (git and the hooks it runs, gh, a council's snapshot) is
// never done under the engine lock, since the child may call the runtime and wait for that very
// lock (a post-checkout hook running `vesk flow state`, an agent's pre-commit hook). Such a step
// is begun under the lock: it reserves what it works on in `Engine::steps` and hands its body to
// `run_step`, which runs it on a thread of its own with no lock held. The body runs the child,
// then takes the engine lock again (`shared.flows.lock()`, in its turn) and commits the outcome,
// taking into account what happened meanwhile (a cancel, a pause, a new round, the runtime
// stopping), and lets go of its reservation. A step whose child cannot run (no thread, the runtime
// stopping) is refused at once, and the caller takes its reservation back under the lock it holds.
//
// The checked build aborts when a child starts under the engine lock (`sync::Holds::no_children`
// on its rank, checked by `proc::run`), so every child the engine runs goes through here.
//
// A stop while a step's child runs: the process-group book holds the group of every child a step
// runs (git with the hooks it runs), so the next start ends what a runtime that was killed outright
// left running; the exit path ends them itself (`end_steps`). A step whose children the exit ended
// commits nothing (`step_cut`): what it worked on is left as the disk holds it, and the next start
// settles it from there (a run start still to be made, an execution still queued, a checkpoint
// recorded as under way, a recycle not done).
#pragma once

#include <functional>
#include <string_view>

#include "base/common/error.h"
#include "core/state/runtime_state.h"

namespace talvo::flow {

// Runs `body` on a thread of the "flow-steps" group (named `name`), with no lock held; the shared
// state lives until it ends. An error, and `body` never runs, when no thread can start (the
// runtime is stopping or the system refused one). Called with the engine lock held or not.
[[nodiscard]] Result<void> run_step(state::RuntimeState& shared, std::string_view name,
                                    std::function<void(state::RuntimeState&)> body);

// Whether the steps' group was asked to stop (the runtime is stopping): a step refused then is
// left to the next start, which finds what it would have worked on as it was.
bool steps_stopping();

// For the exit path: ends the children the steps have running (git and the hooks it runs), SIGTERM
// first and SIGKILL after a short grace, and kills every one a step starts later. Returns within
// the grace; the steps end on their own threads.
void end_steps();

// Whether the exit ended the children of the step running on this thread: what they left is no
// outcome of the step, which then commits nothing.
bool step_cut();

// For tests: waits, until `deadline`, for the steps running now, and those they begin, to end.
void wait_for_steps(sync::Deadline deadline);

}  // namespace talvo::flow
