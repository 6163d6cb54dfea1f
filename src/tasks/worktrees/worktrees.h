// Renaming, adopting and ordering the worktrees of the user's projects, and finding the git
// worktrees a project could adopt.
//
// `rename_worktree`, `join_worktrees` and `reorder` each hold the registry lock from the lookup to
// the save and take the registry snapshot of the reply under it; "registry.changed" goes out after
// the lock is released, and only when the save succeeded (a failed save is returned and takes the
// change back: nothing of it stays for a later save). `joinable_worktrees` blocks on git and takes
// no lock: call it with the folders copied out of the registry beforehand.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "core/state/runtime_state.h"
#include "wire/views.h"

namespace talvo::tasks {

// A git worktree of a project that the registry does not know yet.
struct Joinable {
  std::string path;
  std::optional<std::string> branch;  // without "refs/heads/"; none when detached

  // {"path", "branch"}, "branch" null when detached.
  Json to_json() const;
  friend bool operator==(const Joinable&, const Joinable&) = default;
};

// The git worktrees of the repository at `project_dir`, in git's order, without its main worktree
// and without those at the same place as one of `registered` (links and trailing separators
// resolved). An entry whose folder has no text form (not UTF-8) is left out: its text could not
// name it. Runs git; git's failure is the error.
Result<std::vector<Joinable>> joinable_worktrees(const std::filesystem::path& project_dir,
                                                 const std::vector<std::filesystem::path>& registered);

// Gives the worktree (of a project or a hub root) the name `name` trimmed. Refuses an empty name,
// a task hub's root ("Rename a multi-repo task with task_update."), an unknown worktree and a
// main worktree. Gives the snapshot taken after the change.
Result<protocol::Snapshot> rename_worktree(state::RuntimeState& shared, std::string_view worktree_id,
                                           std::string_view name);

struct Joined {
  std::vector<std::string> worktree_ids;  // in the order of the paths
  protocol::Snapshot snapshot;
};

// Adopts each folder of `paths`, in order, as a worktree of the project (an already registered
// folder gives its existing id), after switching folder projects that became repositories to git.
// The first refusal ends it and takes back the worktrees adopted before it; nothing is announced.
// No paths: nothing is looked up, but the registry is still saved and announced.
Result<Joined> join_worktrees(state::RuntimeState& shared, std::string_view project_id,
                              const std::vector<std::string>& paths);

// Puts the records named in `ids` first, in the order of their first mention, and keeps the rest
// after them in their previous order; ids that name no record change nothing.
template <class Rec>
void order_by_ids(std::vector<Rec>& records, const std::vector<std::string>& ids) {
  std::unordered_map<std::string_view, std::size_t> rank;
  for (std::size_t i = 0; i < ids.size(); ++i) rank.try_emplace(ids[i], i);
  const auto key = [&](const Rec& r) {
    const auto found = rank.find(r.id);
    return found == rank.end() ? ids.size() : found->second;
  };
  std::ranges::stable_sort(records, [&](const Rec& a, const Rec& b) { return key(a) < key(b); });
}

// Orders the worktrees of the project `project_id` (which must exist) by `ids`, or the projects
// when no project is named.
Result<protocol::Snapshot> reorder(state::RuntimeState& shared, const std::vector<std::string>& ids,
                                   const std::optional<std::string>& project_id);

}  // namespace talvo::tasks
