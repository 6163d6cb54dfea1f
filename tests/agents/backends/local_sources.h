// The outside services of the backend look-ups served from a folder of files (file:// addresses),
// so no test reaches the network. The addresses in use before, and an empty latest-version cache,
// come back when the object ends.
#pragma once

#include <filesystem>
#include <string>

#include "agents/backends/backend_latest.h"

namespace talvo::testing {

class LocalSources {
 public:
  // Each service at its own sub-folder of `web`.
  explicit LocalSources(const std::filesystem::path& web) : saved_(backend::sources()) {
    const std::string base = "file://" + web.string();
    backend::Sources s;
    s.npm = base + "/npm";
    s.pypi = base + "/pypi-host";
    s.github_api = base + "/gh";
    s.github = base + "/ghdl";
    s.acp_registry = base + "/acp";
    s.grok_manifest = base + "/store";
    s.cursor = base + "/cursor";
    s.agy = base + "/agy";
    backend::set_sources(s);
    backend::invalidate_latest_cache();
  }
  ~LocalSources() {
    backend::set_sources(saved_);
    backend::invalidate_latest_cache();
  }
  LocalSources(const LocalSources&) = delete;
  LocalSources& operator=(const LocalSources&) = delete;

 private:
  backend::Sources saved_;
};

}  // namespace talvo::testing
