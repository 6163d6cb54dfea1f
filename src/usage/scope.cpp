/*
 * Decides which project a session's folder belongs to. The absorb functions first add the
 * registry's folders and the roots to the ledger, and a Scope built afterwards copies them, so
 * later additions need a new Scope. A lookup tries the known project folders first, and only when
 * none holds the folder does it take a name from the path below a root.
 */
#include "usage/scope.h"

#include <algorithm>

#include "base/common/text.h"
#include "usage/source.h"

namespace talvo::usage {
namespace {

// The components of `folder` below `prefix` when `prefix` holds it on whole components.
std::optional<stdfs::path::iterator> scope_rest(const stdfs::path& prefix, const stdfs::path& folder) {
  auto f = folder.begin();
  for (const auto& part : prefix) {
    if (part.empty()) continue;  // a trailing "/" adds an empty component
    while (f != folder.end() && f->empty()) ++f;
    // Whole components are compared, so "/w/app" holds "/w/app/src" but not "/w/apple".
    if (f == folder.end() || *f != part) return std::nullopt;
    ++f;
  }
  // Points into `folder`, so it is good only while that path lives; it equals the end when both
  // are the same folder.
  return f;
}

std::size_t scope_depth(const stdfs::path& p) {
  std::size_t n = 0;
  for (const auto& part : p) n += part.empty() ? 0 : 1;
  return n;
}

}  // namespace

std::string project_name(const stdfs::path& path) {
  registry::ProjectRec rec;
  rec.path = path;
  return rec.dir_name();
}

Scope::Scope(const Store& store, const std::vector<registry::ProjectRec>& projects,
             const std::vector<stdfs::path>& given_roots) {
  for (const auto& [folder, name] : store.dirs) dirs.emplace_back(folder, name);
  roots = given_roots;
  for (const auto& root : store.roots) roots.emplace_back(root);
  std::ranges::sort(roots);
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  for (const auto& p : projects) names.insert(project_name(p.path));
}

std::optional<std::string> Scope::project(const stdfs::path& folder) const {
  const std::string* best = nullptr;
  std::size_t best_depth = 0;
  for (const auto& [dir, name] : dirs) {
    if (!scope_rest(dir, folder)) continue;
    const std::size_t depth = scope_depth(dir);
    // The deepest folder wins; at equal depth the later entry does.
    if (best == nullptr || depth >= best_depth) {
      best = &name;
      best_depth = depth;
    }
  }
  if (best != nullptr) return *best;
  std::optional<stdfs::path::iterator> rest;
  std::size_t root_depth = 0;
  for (const auto& root : roots) {
    auto below = scope_rest(root, folder);
    if (!below) continue;
    const std::size_t depth = scope_depth(root);
    if (!rest || depth >= root_depth) {
      rest = below;
      root_depth = depth;
    }
  }
  if (!rest) return std::nullopt;
  // With root "/w", "/w/app/src" gives "app", while "/w" itself gives none.
  for (auto it = *rest; it != folder.end(); ++it) {
    if (!it->empty()) return text::lossy_utf8(it->native());
  }
  return std::nullopt;
}

bool absorb_registry(Store& store, const std::vector<registry::ProjectRec>& projects) {
  bool added = false;
  const auto learn = [&](const stdfs::path& folder, const std::string& name) {
    // The insertion stands left of `||` so that it runs even once `added` is true. A folder
    // already known keeps its first name.
    added = store.dirs.try_emplace(path_key(folder), name).second || added;
  };
  for (const auto& p : projects) {
    const std::string name = project_name(p.path);
    learn(p.path, name);
    if (p.worktree_dir) learn(*p.worktree_dir, name);
    for (const auto& wt : p.worktrees) learn(wt.path, name);
  }
  return added;
}

bool absorb_roots(Store& store, const std::vector<stdfs::path>& roots) {
  bool added = false;
  for (const auto& root : roots) added = store.roots.insert(path_key(root)).second || added;
  return added;
}

}  // namespace talvo::usage
