// Which project a session's working folder belongs to, for one scan or one overview: the ledger's
// learned folders first (the deepest folder that holds it wins), else the usage roots (the first
// folder level below the deepest root that holds it). Folders are compared on whole components,
// so /a/bc is not under /a/b.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/registry/registry_records.h"
#include "store/usage/usage_store.h"

namespace talvo::usage {

struct Scope {
  std::vector<std::pair<stdfs::path, std::string>> dirs;  // the ledger's folders, in key order
  std::vector<stdfs::path> roots;                         // given and learned roots, sorted, unique
  std::set<std::string> names;                            // folder names of the registry's projects

  Scope(const Store& store, const std::vector<registry::ProjectRec>& projects,
        const std::vector<stdfs::path>& given_roots);

  // The project name of `folder`, or none.
  std::optional<std::string> project(const stdfs::path& folder) const;
};

// The last component of `path` as text (invalid UTF-8 replaced); the whole path when it has none.
std::string project_name(const stdfs::path& path);

// Adds every registry project's folders (its path, its worktree folder, each worktree's path) that
// `dirs` does not hold yet, mapped to the project's name. True when anything was added.
bool absorb_registry(Store& store, const std::vector<registry::ProjectRec>& projects);
// Adds the roots' texts to `roots`. True when any was new.
bool absorb_roots(Store& store, const std::vector<stdfs::path>& roots);

}  // namespace talvo::usage
