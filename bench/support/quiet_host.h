// The task operations' face for benchmarks that run no agents, no runs and no setup scripts: it
// is never asked to stop or fail anything that exists, and has no terminals.
#pragma once

#include <cstdlib>
#include <string_view>
#include <vector>

#include "tasks/records/host.h"

namespace talvo::bench {

class QuietHost : public tasks::Host {
 public:
  std::vector<registry::AgentRec> stop_worktree_agents(registry::Registry& /*reg*/,
                                                       std::string_view /*worktree_id*/) override {
    return {};
  }
  void kill_worktree_agents(registry::Registry& /*reg*/, std::string_view /*worktree_id*/) override {}
  void kill_worktree_agents_with(registry::Registry& /*reg*/, std::string_view /*worktree_id*/) override {}
  void doom(std::string_view /*run_id*/) override {}
  term::Hub& terms() override { std::abort(); }
  sync::TaskGroup& setup_watchers() override { std::abort(); }
};

}  // namespace talvo::bench
