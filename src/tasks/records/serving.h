// The request a removal of worktrees serves, as it is kept beside each folder it hides in the
// removals record (core/removals/removals.h, `Records::serves`).
//
// A request that removes worktrees and changes the registry (a task's close, shelve or delete, a
// worktree's close, a hub's unmount, the auto-archive sweep, the unload of a managed project with
// its folder) hides the folders first, then saves
// its change. A stop between the two leaves the folders hidden and the change unsaved; the next
// start finishes the request from this record. So the record names the request, the task (or the
// worktree) it acts on, how it was asked (by whom, why, forced or not) and what it read outside
// the registry before it hid anything: the branch a task without hub keeps and the mounts a hub
// remembers, which the hidden folders no longer tell; and, for an unload, which folder it hid,
// since the project names its folder by its path alone.
//
// Values only; no state, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "store/registry/registry.h"

namespace talvo::tasks {

struct Serving {
  enum class Request : std::uint8_t { complete, cancel, shelve, remove, archive, close, unmount, unload };
  Request request = Request::complete;
  std::string task_id;                     // the task the request acts on; empty when none
  std::optional<std::string> worktree_id;  // close, unmount: the worktree it removes
  std::optional<std::string> project_id;   // unload: the project whose folder it removes
  // unload: the project's folder as the request found it, by its device and inode (the path the
  // project names may hold another folder once this one is aside).
  std::optional<std::uint64_t> folder_device;
  std::optional<std::uint64_t> folder_inode;
  std::string by = "user";            // cancel: the canceling agent's id, or "user"
  std::optional<std::string> reason;  // cancel: why, when given
  bool force = false;
  std::optional<std::string> branch;               // the branch a task without hub keeps
  std::vector<registry::TaskMountMemory> history;  // the mounts a hub remembers

  // The record's form: {"request": "<the request's method>", ...}.
  Json to_json() const;
  // The record read back; none when it is no such record (one of a later version, or damaged).
  static std::optional<Serving> read(const Json& v);
  friend bool operator==(const Serving&, const Serving&) = default;
};

// The request's method ("task_complete", "task_cancel", ...), as logs and records name it.
std::string_view name(Serving::Request request);

}  // namespace talvo::tasks
