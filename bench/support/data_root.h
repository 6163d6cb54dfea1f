// A private folder for one benchmark iteration and the state of a runtime on it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/state/runtime_state.h"

namespace talvo::bench {

namespace detail {

// The folders of the TempRoots alive now; whatever is still here when the program exits (a root
// held by a world that is never destroyed) is removed then.
struct LiveRoots {
  std::mutex lock;
  std::set<std::filesystem::path> dirs;

  static LiveRoots& get() {
    static auto* roots = [] {
      auto* made = new LiveRoots;
      std::atexit([] {
        auto& live = get();
        std::lock_guard hold(live.lock);
        for (const auto& dir : live.dirs) {
          std::error_code ec;
          std::filesystem::remove_all(dir, ec);
        }
        live.dirs.clear();
      });
      return made;
    }();
    return *roots;
  }
};

}  // namespace detail

// A fresh folder under the temporary folder, removed with everything in it at the end of its
// scope, or when the program exits if that comes first.
struct TempRoot {
  explicit TempRoot(std::string_view name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto& live = detail::LiveRoots::get();
    std::lock_guard hold(live.lock);
    live.dirs.insert(dir);
  }
  ~TempRoot() {
    {
      auto& live = detail::LiveRoots::get();
      std::lock_guard hold(live.lock);
      live.dirs.erase(dir);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  std::filesystem::path dir;
};

// The state of a runtime whose data root and folders lie under `dir`, holding `reg`, with
// nothing started and no outside lookups.
inline std::shared_ptr<state::RuntimeState> shared_state_in(const std::filesystem::path& dir,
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
  return std::make_shared<state::RuntimeState>(std::move(p), std::move(config), nullptr, std::move(reg),
                                               settings::Settings{});
}

}  // namespace talvo::bench
