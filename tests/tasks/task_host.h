// The runtime's face for task operations in tests: a real terminal hub and setup group, an agent
// stop that stops nobody (the tests here run no agents) but records the worktrees it is given, and
// a run failure that only records the run ids it is given.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tasks/records/host.h"

namespace talvo::testing {

class TaskHost : public tasks::Host {
 public:
  explicit TaskHost(term::Events events) : hub(std::move(events)) {}
  std::vector<registry::AgentRec> stop_worktree_agents(registry::Registry& /*reg*/,
                                                       std::string_view worktree_id) override {
    stopped.emplace_back(worktree_id);
    return {};
  }
  void kill_worktree_agents(registry::Registry& /*reg*/, std::string_view worktree_id) override {
    killed.emplace_back(worktree_id);
  }
  void kill_worktree_agents_with(registry::Registry& reg, std::string_view worktree_id) override {
    kill_worktree_agents(reg, worktree_id);
  }
  void doom(std::string_view run_id) override { doomed.emplace_back(run_id); }
  term::Hub& terms() override { return hub; }
  sync::TaskGroup& setup_watchers() override { return watchers; }

  std::vector<std::string> doomed;
  std::vector<std::string> stopped;  // worktree ids
  std::vector<std::string> killed;   // worktree ids
  term::Hub hub;
  // Declared last: stopped and joined before the hub closes the terminals.
  sync::TaskGroup watchers{"setup"};
};

}  // namespace talvo::testing
