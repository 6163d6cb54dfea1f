#include "flow/starts/steps.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/sync/task_group.h"
#include "base/system/proc.h"
#include "store/root/procs.h"

namespace talvo::flow {
namespace steps_impl {

// The steps' threads; the exit path stops and joins the group with every other.
sync::TaskGroup& step_threads() {
  static auto* group = new sync::TaskGroup("flow-steps");  // never destroyed: steps may run at exit
  return *group;
}

// The programs the steps run, with the process-group book holding their groups; the exit path
// ends them.
proc::RunSet& step_runs() {
  // Never destroyed: the exit path ends it while the process's statics go away.
  static auto* runs =
      new proc::RunSet([](pid_t group) { procs::add(group); }, [](pid_t group) { procs::remove(group); });
  return *runs;
}

// How long git gets to clean up after SIGTERM (its lock files, a worktree it was still making)
// before the exit path kills it.
constexpr auto kStopGrace = std::chrono::milliseconds(300);

}  // namespace steps_impl

Result<void> run_step(state::RuntimeState& shared, std::string_view name,
                      std::function<void(state::RuntimeState&)> body) {
  // A fault in the body ends the step, not the process: what it reserved stays until the next start.
  return steps_impl::step_threads().start(
      name,
      [held = shared.shared_from_this(), body = std::move(body)](std::stop_token) {
        const proc::RunSet::Bind bound(steps_impl::step_runs());
        body(*held);
      },
      [label = std::string(name)](std::string_view, std::string_view fault) {
        log::write_stderr(fmt::format("agentflow: step {} failed: {}\n", label, fault));
      });
}

bool steps_stopping() { return steps_impl::step_threads().stopping(); }

void end_steps() { steps_impl::step_runs().end(steps_impl::kStopGrace); }

bool step_cut() { return proc::RunSet::ended_here(); }

void wait_for_steps(sync::Deadline deadline) {
  sync::TaskGroup& group = steps_impl::step_threads();
  // A step may begin another (a run's start, its first node's): waited for in the next round.
  do {
    (void)group.join(deadline);
  } while (group.running() > 0 && sync::Clock::now() < deadline);
}

}  // namespace talvo::flow
