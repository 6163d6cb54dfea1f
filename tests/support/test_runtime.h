// A runtime object for tests on a private data root under `dir`: accounts, start-up probes and
// latest-version look-ups off.
#pragma once

#include <filesystem>
#include <memory>

#include "runtime/runtime.h"
#include "support/records.h"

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

// The runtime, or a failed expectation and null.
inline std::shared_ptr<runtime::Runtime> make_test_runtime(
    const std::filesystem::path& dir, std::shared_ptr<notify::Notifier> notifier = nullptr) {
  auto rt = runtime::Runtime::create(test_layout(dir), test_config(), std::move(notifier));
  EXPECT_TRUE(rt.has_value()) << rt.error().fmt();
  return rt ? *rt : nullptr;
}

}  // namespace talvo::testing
