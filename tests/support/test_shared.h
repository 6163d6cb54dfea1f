// The state of a runtime for tests below the runtime, on a private data root under `dir`:
// accounts, start-up probes and latest-version look-ups off.
#pragma once

#include <filesystem>
#include <memory>

#include "core/state/runtime_state.h"

namespace talvo::testing {

inline paths::Paths test_layout(const std::filesystem::path& dir) {
  paths::Paths p;
  p.root = dir / "data";
  p.worktrees = dir / "worktrees";
  p.projects = dir / "projects";
  p.tasks = dir / "tasks";
  p.adapters = dir / "adapters";
  return p;
}

inline paths::RuntimeConfig test_config() {
  paths::RuntimeConfig config;
  config.accounts = false;
  config.probe_at_start = false;
  config.latest_lookups = false;
  config.relay_url = "wss://relay.invalid/ws";
  return config;
}

// Runtime state with an empty registry and default settings, its data root made.
inline std::shared_ptr<state::RuntimeState> make_test_shared(const std::filesystem::path& dir,
                                                             registry::Registry registry = {}) {
  auto layout = test_layout(dir);
  std::filesystem::create_directories(layout.root);
  return std::make_shared<state::RuntimeState>(std::move(layout), test_config(), nullptr, std::move(registry),
                                               settings::Settings{});
}

}  // namespace talvo::testing
