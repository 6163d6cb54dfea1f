// The runtime's face for task operations in tests: a real terminal hub and setup group, and an
// agent stop that stops nobody (the tests here run no agents).
#pragma once

#include <string_view>
#include <utility>

#include "tasks/host.h"

namespace talvo::testing {

class TaskHost : public tasks::Host {
 public:
  explicit TaskHost(term::Events events) : hub(std::move(events)) {}
  void kill_worktree_agents(registry::Registry& /*reg*/, std::string_view /*worktree_id*/) override {}
  term::Hub& terms() override { return hub; }
  sync::TaskGroup& setup_watchers() override { return watchers; }

  term::Hub hub;
  // Declared last: stopped and joined before the hub closes the terminals.
  sync::TaskGroup watchers{"setup"};
};

}  // namespace talvo::testing
