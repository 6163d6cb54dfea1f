#include "runtime/exit.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "agents/holder/holder.h"
#include "base/common/log.h"
#include "base/sync/locks.h"
#include "base/sync/task_group.h"
#include "base/system/proc.h"
#include "core/makings/makings.h"
#include "flow/starts/steps.h"
#include "github/gh.h"
#include "store/root/procs.h"
#include "wire/server.h"

namespace talvo::runtime {
namespace {

sync::Mutex<sync::Unordered<"exit hooks">>& hooks_mutex() {
  static sync::Mutex<sync::Unordered<"exit hooks">> mu;
  return mu;
}

std::vector<std::function<void()>>& hooks() {
  static std::vector<std::function<void()>> list;
  return list;
}

std::atomic<bool> g_exiting{false};

// How long the exit path waits for the runtime's threads to wind down; the rest are left.
constexpr auto kJoinGrace = std::chrono::seconds(1);
// How long git making a request's worktree gets to clean up after SIGTERM before it is killed, and
// how long the exit then waits for those requests to take back what they made.
constexpr auto kMakingStopGrace = std::chrono::milliseconds(300);
constexpr auto kMakingSettleGrace = std::chrono::seconds(10);
// How long every other child gets after SIGTERM before it is killed (git's grace above), and how
// long the exit then waits for their owners to reap them.
constexpr auto kChildStopGrace = std::chrono::milliseconds(300);
constexpr auto kChildReapGrace = std::chrono::seconds(1);

}  // namespace

void add_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex());
  hooks().push_back(std::move(hook));
}

bool exiting() { return g_exiting.load(); }

void exit(int code) {
  if (g_exiting.exchange(true)) {
    // Another thread is already ending the process.
    for (;;) ::pause();
  }
  // A `gh` run outlives the process otherwise; ending it also frees the thread waiting on it. It
  // comes first, so that nothing started while the hooks run (a request waiting on the status)
  // starts another.
  github::end_runs();
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(hooks_mutex());
    run = hooks();
  }
  for (auto& hook : run) hook();
  // So does the git of the agentflow engine's steps (a run start making the run's worktree, a
  // node's checkpoint commit, a recycle), with the hooks git runs: the steps commit nothing then,
  // and the next start settles what they worked on from the disk.
  flow::end_steps();
  // And the git of the requests that change a repository (a commit whose hook runs long, a
  // rerun's reset), so that none holds up the wait for the requests below.
  procs::end_requests(kChildStopGrace);
  // And the git of a request that is making worktrees: the request then takes back what it made
  // and has not registered, which the exit waits for, up to a bound (what is left is taken back at
  // the next start).
  if (!makings::end(kMakingStopGrace, sync::deadline_after(kMakingSettleGrace))) {
    log::write_stderr("exit: a request making worktrees did not settle; the next start takes them back\n");
  }
  // Every other child the runtime started (git and gh for requests and loops, curl, setup scripts,
  // backend probes, user terminals) but the agents' backends and their terminals, which the end
  // below kills; from here on a child is killed as it starts.
  if (const std::size_t left = proc::end_children(kChildStopGrace, kChildReapGrace); left > 0) {
    log::write_stderr(fmt::format("exit: {} child process(es) were killed but not reaped yet\n", left));
  }
  // Every connection reads no more requests from here on, and the answers made before go out
  // first (a quit's among them), each written by its connection as its client takes it.
  sync::ask_all_groups_to_stop();
  if (const std::size_t waiting = server::answers_unwritten(); waiting > 0) {
    server::life(fmt::format("exit: {} answer(s) made before the exit wait for their clients", waiting));
  }
  // Also with none waiting now: a quit that arrives meanwhile is answered, and the connections
  // closing learn when to stop waiting for their clients.
  if (const std::size_t left = server::answer_before_exit(sync::deadline_after(server::kAnswerGrace));
      left > 0) {
    server::life(fmt::format("exit: {} answer(s) not written: their clients did not take them", left));
  }
  // Only a thread still running once the answers had their time is reported as left running.
  (void)sync::stop_all_groups(sync::deadline_after(kJoinGrace));
  holder::kill_all();
  // Whatever is left: a child started meanwhile, one whose owner let it be.
  (void)proc::end_children(std::chrono::milliseconds(0), std::chrono::milliseconds(0), true);
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace talvo::runtime
