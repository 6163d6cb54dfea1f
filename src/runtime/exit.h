// The one way out of the runtime after start-up. Whoever calls `exit` first (the SIGTERM
// handler, the stop waiter, a failing socket server) ends the `gh` runs going on and refuses new
// ones, runs the exit hooks, ends the git of the agentflow engine's steps, ends the git of requests
// making worktrees and waits (bounded) for them to take back what they made, ends every other
// child but the agents' (SIGTERM, then SIGKILL, and waits a moment for them to be reaped), stops
// every task group, gives the answers already made a few seconds to reach their clients and the
// threads a second more to end (those that do not are reported and left), kills the agents'
// children and terminals and whatever child is left, flushes and ends the process; later callers
// wait for that to happen. No child the runtime started outlives it.
#pragma once

#include <functional>

namespace talvo::runtime {

// Registers work that must run before the process ends (in registration order). Hooks must not
// block for long and must not call `exit`.
void add_exit_hook(std::function<void()> hook);

// Runs the hooks once, stops and joins the task groups, and ends the process with `code`. Never
// returns.
[[noreturn]] void exit(int code);

// True once `exit` began (a SIGTERM's exit sets no stop notification).
bool exiting();

}  // namespace talvo::runtime
