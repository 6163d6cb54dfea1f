// What the task, worktree and project operations need of the layers above them, as a face the
// runtime implements and hands in. The operations themselves take the shared state
// (`agent::Shared&`) for everything below.
#pragma once

#include <string_view>

#include "store/registry.h"

namespace talvo::tasks {

class Host {
 public:
  virtual ~Host() = default;

  // Stops every agent living on the worktree (its holder and backend), closes the worktree's user
  // terminals and removes those agents' records and files. The caller holds the registry lock and
  // passes the registry; the supervisor is locked inside. Does not save the registry; never fails.
  virtual void kill_worktree_agents(registry::Registry& reg, std::string_view worktree_id) = 0;
};

}  // namespace talvo::tasks
