// What a user finds of agentflow runs' worktrees after a restart that no run owns: the checks the
// tests of run starts and recycles cut short by a kill share. A run owns what the state.json of its
// folder (flows/runs/<id>/) names: its workdir, its mounts' and chains' folders and branches.
#pragma once

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/json/json.h"
#include "base/system/fs.h"
#include "git/git_fixture.h"
#include "store/registry/registry.h"

namespace talvo::e2e {

namespace run_trees_impl {

namespace stdfs = std::filesystem;

inline std::string placed(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::weakly_canonical(p, ec);
  return (ec ? p : c).lexically_normal().string();
}

// The folders and branches the runs saved under the data root name.
struct Owned {
  std::set<std::string> folders;
  std::set<std::string> branches;
};

inline Owned owned_by_runs(const stdfs::path& data) {
  Owned out;
  std::error_code ec;
  for (stdfs::directory_iterator it(data / "flows" / "runs", ec), end; !ec && it != end; it.increment(ec)) {
    const Json state = Json::parse(fs::read_file(it->path() / "state.json").value_or("{}"), nullptr, false);
    if (!state.is_object()) continue;
    const auto keep = [&](const Json& item, const char* folder, const char* branch) {
      if (item.contains(folder) && item[folder].is_string())
        out.folders.insert(placed(item[folder].get<std::string>()));
      if (item.contains(branch) && item[branch].is_string())
        out.branches.insert(item[branch].get<std::string>());
    };
    keep(state, "workdir", "branch");
    for (const Json& m : state.value("mounts", Json::array())) keep(m, "path", "branch");
    for (const Json& s : state.value("scopes", Json::array())) keep(s, "workdir", "branch");
  }
  return out;
}

}  // namespace run_trees_impl

// In words, what of run worktrees no saved run owns (empty when nothing): a worktree git lists on
// a branch "vesk/run-*", such a branch that no worktree has checked out and that holds no commit
// of its own (none that "main" lacks), a hidden registry record of a run's worktree ("run-*") or of
// its hub folder (flows/runs/<id>/hub).
inline std::string unowned_run_trees(const stdfs::path& data, const std::vector<stdfs::path>& repos) {
  using namespace run_trees_impl;
  namespace gitfx = testing::gitfx;
  const Owned owned = owned_by_runs(data);
  std::ostringstream wrong;
  for (const auto& repo : repos) {
    std::set<std::string> checked_out;
    std::istringstream listed(gitfx::sh(repo, {"worktree", "list", "--porcelain"}));
    std::string at;
    for (std::string line; std::getline(listed, line);) {
      if (line.starts_with("worktree ")) at = placed(line.substr(9));
      if (!line.starts_with("branch refs/heads/")) continue;
      const std::string branch = line.substr(18);
      checked_out.insert(branch);
      if (branch.starts_with("vesk/run-") && !owned.folders.contains(at))
        wrong << "git lists " << at << " on " << branch << ", which no run owns\n";
    }
    for (const auto& branch : gitfx::local_branches(repo)) {
      if (!branch.starts_with("vesk/run-") || checked_out.contains(branch) || owned.branches.contains(branch))
        continue;
      if (gitfx::sh(repo, {"rev-list", "--count", "main.." + branch}) == "0")
        wrong << "the branch " << branch << " of " << repo.string()
              << " is left, with no run and no commit\n";
    }
  }
  auto reg = registry::Registry::load(data / "registry.json");
  if (!reg) return wrong.str() + "registry.json cannot be read: " + reg.error().fmt() + "\n";
  for (const auto& p : reg->projects) {
    for (const auto& w : p.worktrees) {
      if (w.hidden && w.name.starts_with("run-") && !owned.folders.contains(placed(w.path)))
        wrong << "the registry keeps the hidden worktree " << w.path.string() << ", which no run owns\n";
    }
    // A run's hub folder, which the registry knows as a hidden folder of its own.
    if (p.hidden && p.path.parent_path().parent_path() == data / "flows" / "runs" &&
        !owned.folders.contains(placed(p.path)))
      wrong << "the registry keeps the hidden folder " << p.path.string() << ", which no run owns\n";
  }
  return wrong.str();
}

}  // namespace talvo::e2e
