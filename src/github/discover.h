// Project discovery: folders the user works in with other coding agents and tools, offered as
// projects to import.
//
// Stand-in until discovery reads other agents' local histories and databases: it knows the
// candidate record and the call, and finds no candidates. Touches nothing; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace talvo::discover {

// A suggested project folder.
struct DiscoveredProject {
  std::string path;
  std::string name;                   // the folder's name
  std::optional<std::string> branch;  // its checked-out branch, when it is a repository
  std::int64_t last_active_ts = 0;    // ms since the Unix epoch
  bool already_imported = false;      // one of the known project folders

  // {"path", "name", "branch" (null when none), "last_active_ts", "already_imported"}.
  Json to_json() const;
  friend bool operator==(const DiscoveredProject&, const DiscoveredProject&) = default;
};

// At most 20 candidates, newest first, none inside an excluded root; "already_imported" set for
// the known folders. Blocks while it reads; never fails.
std::vector<DiscoveredProject> discover_projects(const std::filesystem::path& home,
                                                 const std::vector<std::filesystem::path>& excluded_roots,
                                                 const std::vector<std::filesystem::path>& known);

}  // namespace talvo::discover
