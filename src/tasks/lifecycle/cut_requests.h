// Finishing at start the requests a stop cut short between hiding worktrees and saving the registry.
//
// A request that removes worktrees and changes the registry (a task's complete, cancel, shelve or
// delete, a worktree's close, a hub's unmount, the auto-archive sweep) records what it serves
// beside each folder it hides (tasks/records/serving.h), then saves its change. When the runtime
// ends between the two, the next start finds folders hidden, the registry still keeping their
// worktrees, and the request never answered. Each such request is finished as it was asked, on
// the registry its save never changed: the task closed, shelved, deleted or archived, the worktree
// closed, announced as the request announces. One that cannot be finished (a worktree it had not
// moved yet holds work its check refuses, git refuses a removal, the task changed) is taken back
// instead: its hidden folders go back where they were and the task is as it was before the request,
// which can be sent again; the log says why. A failed save ends the pass with that error: the
// folders stay hidden and recorded until a start that can save.
//
// What is left (removals that serve no request, or one this version cannot read) loses its
// worktree records as every removal cut short does (`finish_cut_removals`).
//
// What the finished requests announce on the event bus (their task events, the runs they fail) is
// held back for the caller to run once the events stored before the stop are routed: an event
// published before that would be taken as routed ahead of them.
//
// Runs once, at start, before the removals record is taken up and before requests are served.
#pragma once

#include <functional>
#include <vector>

#include "base/common/error.h"
#include "core/state/runtime_state.h"
#include "tasks/records/host.h"

namespace talvo::tasks {

struct CutRequests {
  Result<void> finished;  // a failed save: the hidden folders stay recorded for a later start
  std::vector<std::function<void()>> announcements;

  // Runs the announcements, in the order of the requests, once.
  void announce();
};

CutRequests finish_cut_requests(state::RuntimeState& shared, Host& host);

}  // namespace talvo::tasks
