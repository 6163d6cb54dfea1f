// A private folder for one benchmark iteration and the shared state of a runtime on it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/state/shared.h"

namespace talvo::bench {

// A fresh folder under the temporary folder, removed with everything in it at the end of its
// scope.
struct TempRoot {
  explicit TempRoot(std::string_view name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  std::filesystem::path dir;
};

// The shared state of a runtime whose data root and folders lie under `dir`, holding `reg`, with
// nothing started and no outside lookups.
inline std::shared_ptr<agent::Shared> shared_state_in(const std::filesystem::path& dir,
                                                      registry::Registry reg = {}) {
  paths::Paths p;
  p.root = dir / "data";
  p.worktrees = dir / "worktrees";
  p.projects = dir / "projects";
  p.tasks = dir / "tasks";
  p.adapters = dir / "adapters";
  std::filesystem::create_directories(p.root);
  paths::RuntimeConfig config;
  config.accounts = false;
  config.probe_at_start = false;
  config.latest_lookups = false;
  return std::make_shared<agent::Shared>(std::move(p), std::move(config), nullptr, std::move(reg),
                                         settings::Settings{});
}

}  // namespace talvo::bench
