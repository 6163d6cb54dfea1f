// What the task, worktree and project operations need of the layers above them, as a face the
// runtime implements and hands in. The operations themselves take the runtime state
// (`state::RuntimeState&`) for everything below.
#pragma once

#include <string_view>
#include <vector>

#include "base/sync/task_group.h"
#include "store/registry/registry.h"
#include "workspace/term.h"

namespace talvo::tasks {

class Host {
 public:
  virtual ~Host() = default;

  // Stops the processes of every agent living on the worktree (its holder and backend) and closes
  // the worktree's user terminals, keeping the agents' records, handle files and transcripts: the
  // agents stay in the registry, asleep, and can be resumed. Removals call it before they touch the
  // disk and drop the agents (`kill_worktree_agents`) only once the removal succeeded. The caller
  // holds the registry lock and passes the registry; the supervisor is locked inside. Does not save
  // the registry and writes no file; never fails. Gives the stopped agents' records, whose handle
  // files the caller writes once it let the registry lock go.
  virtual std::vector<registry::AgentRec> stop_worktree_agents(registry::Registry& reg,
                                                               std::string_view worktree_id) = 0;
  // Stops every agent living on the worktree (its holder and backend), closes the worktree's user
  // terminals and removes those agents' records and files. The caller holds the registry lock and
  // passes the registry; the supervisor is locked inside. Does not save the registry; never fails.
  virtual void kill_worktree_agents(registry::Registry& reg, std::string_view worktree_id) = 0;
  // The same stop, for the auto-archive sweep: the agents' promoted-chat entries are left alone.
  virtual void kill_worktree_agents_with(registry::Registry& reg, std::string_view worktree_id) = 0;

  // Fails the agentflow run (status failed, event "run.failed") when it exists and is not over;
  // anything else is left alone. Takes the agentflow lock itself: call with no lock held. Never
  // fails.
  virtual void doom(std::string_view run_id) = 0;

  // The user terminals of the worktrees, where setup scripts run.
  virtual term::Hub& terms() = 0;
  // The threads that wait for a setup script's end and record how it ended; stopped with the
  // runtime's other groups on its way out.
  virtual sync::TaskGroup& setup_watchers() = 0;
};

}  // namespace talvo::tasks
