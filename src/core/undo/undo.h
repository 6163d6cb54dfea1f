// The undo record of an archived task: what completing or canceling a task took away (its stage
// and times, its hub with the mounts, or its own worktree, and its agents with their
// conversations), kept so that the task can be brought back. The archive hands the record to its
// client and keeps a copy in the runtime's undo table; a restore takes the record from the client
// or from the table.
//
// A record is a plain value that owns everything in it; copies are deep. The JSON form written is
// an object per record with the keys below (members that are none, and an agent's empty
// transcript, left out); the reader skips unknown keys at every level and fails on a missing
// required member, a member of the wrong type, a null where none is not allowed, or a mount that
// gives both "created_by_task" and its older name "created_by_space".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "core/agents/transcript.h"
#include "store/registry/registry.h"

namespace talvo::task_hub {

// One mount of the archived hub.
struct UndoMount {
  std::string alias;
  std::string project_id;
  // A feature mount's branch, from which a restore makes its worktree again; none: not restored.
  std::optional<std::string> branch;
  bool created_by_task = false;  // a feature mount; false for a reference mount
  std::string worktree_name;     // the mount's worktree record's name, else the alias

  Json to_json() const;
  friend bool operator==(const UndoMount&, const UndoMount&) = default;
};

// One agent that lived on one of the task's worktrees.
struct UndoAgent {
  std::string backend;
  std::optional<std::string> session_id;  // the backend's session id
  std::optional<std::filesystem::path> session_cwd;
  std::optional<std::string> title_override;
  std::string summary;
  bool is_lead = false;
  bool auto_allow = false;
  bool skip_permissions = false;
  std::optional<Json> config;  // the agent's option values, kept as they were
  // The alias of the hub mount the agent worked in; none for the hub's own folder and for a task
  // without hub.
  std::optional<std::string> mount_alias;
  std::vector<transcript::Block> transcript;  // the conversation at archive time

  Json to_json() const;
  friend bool operator==(const UndoAgent&, const UndoAgent&) = default;
};

// The whole record. A task with hub fills the hub members and `mounts`; one without fills the
// three `single_` members. When both are present, the hub members count.
struct UndoTaskArchive {
  std::string task_id;
  std::optional<std::string> title;  // the display title at archive time
  registry::Stage prev_stage;
  std::optional<std::uint64_t> prev_done_ts;
  std::optional<std::uint64_t> prev_canceled_ts;
  std::optional<registry::TaskUpdateSummary> prev_last_update;
  std::optional<std::string> hub_slug;
  std::optional<std::string> hub_root_worktree_id;
  std::optional<std::string> brief_text;
  std::optional<std::string> single_project_id;
  std::optional<std::string> single_branch;
  std::optional<std::string> single_worktree_name;
  std::vector<UndoMount> mounts;
  std::vector<UndoAgent> agents;

  Json to_json() const;
  friend bool operator==(const UndoTaskArchive&, const UndoTaskArchive&) = default;
};

// Reads a record from a request's JSON value; the failure's text names the field and what is
// wrong with it.
Result<UndoTaskArchive> read_undo(const Json& v);

// The runtime's recent undo records by task id: in memory only, at most `kMax`. Kept behind its
// own plain mutex in the runtime state, held only for one call.
class UndoArchives {
 public:
  static constexpr std::size_t kMax = 8;

  // Keeps the record under its task id, replacing that task's older one. A new task id in a full
  // table first drops one held record (the first the map yields, not by age); replacing never
  // drops another.
  void store(UndoTaskArchive record);
  // The record held for the task, if any; the table keeps it.
  const UndoTaskArchive* find(std::string_view task_id) const;
  // Removes the task's record; whether there was one.
  bool drop(std::string_view task_id);
  std::size_t size() const { return records_.size(); }

 private:
  std::map<std::string, UndoTaskArchive, std::less<>> records_;
};

}  // namespace talvo::task_hub
