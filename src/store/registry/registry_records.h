// The records of the registry: projects and their worktrees, tasks with their hubs, mounts, work
// items and log entries, agents, and the legacy spaces that older files still hold; the task stage
// with its lenient reader of typed text; and the small text and time helpers the records use.
//
// Every record is a plain value (copy it whole, compare it with ==). `to_ojson` gives the form
// written to registry.json (fields in declaration order, optional fields left out or written as
// null exactly as the file format says) and `write_pretty` writes that same form straight to pretty
// text without building it; `decode` reads it strictly (missing required keys,
// repeated keys, an older name beside its current name and wrong types are errors; unknown keys
// are skipped). The few records that also travel as in-memory values have `to_json` (keys sorted).
// Nothing here locks or does I/O; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "store/councils/council_tag.h"
#include "store/registry/status.h"

namespace talvo::registry {

namespace stdfs = std::filesystem;

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_ms();

// ---------------------------------------------------------------------------------------------
// Task stage

class Stage {
 public:
  // Declaration order is the order stages are listed to users. `new_` is the stage "new".
  enum Value : std::uint8_t {
    new_,
    planning,
    confirming,
    ready,
    in_progress,
    in_review,
    blocked,
    on_hold,
    done,
    canceled,
  };
  static constexpr std::size_t kCount = 10;

  constexpr Stage() = default;
  constexpr Stage(Value v) : v_(v) {}  // NOLINT: a stage is its value
  constexpr operator Value() const { return v_; }

  // Reads a stage that a person or an agent typed: Unicode white space trimmed, ASCII letters
  // lower-cased, "-" read as "_", then an exact match against the ten names or the words "hold",
  // "paused" (on_hold) and "cancelled" (canceled). None for anything else.
  static std::optional<Stage> parse(std::string_view typed);

  // The stage's JSON string ("new", "in_progress", ...).
  std::string_view name() const;
  // The ten JSON strings in declaration order.
  static const std::array<std::string_view, kCount>& names();

  Json to_json() const { return Json(std::string(name())); }

 private:
  Value v_ = new_;
};

// Strict: only the ten JSON strings, compared exactly.
void decode(const Json& v, Stage& out, json::Reader& r);

// ---------------------------------------------------------------------------------------------
// Work items, log entries, hubs and mounts

// A link from a task to an outside work item. Two references name the same item when source,
// kind and id are equal (`same_item`); the url takes no part.
struct WorkItemRef {
  std::string source;  // "github" for GitHub issues and pull requests
  std::string kind;    // for GitHub "issue" or "pr"
  std::string id;
  std::string url;

  bool same_item(const WorkItemRef& other) const {
    return source == other.source && kind == other.kind && id == other.id;
  }
  OJson to_ojson() const;
  void write_pretty(json::PrettyWriter& w) const;
  Json to_json() const;
  friend bool operator==(const WorkItemRef&, const WorkItemRef&) = default;
};
void decode(const Json& v, WorkItemRef& out, json::Reader& r);

// A task's latest log entry.
struct TaskUpdateSummary {
  std::uint64_t ts = 0;
  std::string kind;  // "progress", "decision", "blocker" or "milestone"
  std::string text;
  std::string by;

  OJson to_ojson() const;
  void write_pretty(json::PrettyWriter& w) const;
  Json to_json() const;
  friend bool operator==(const TaskUpdateSummary&, const TaskUpdateSummary&) = default;
};
void decode(const Json& v, TaskUpdateSummary& out, json::Reader& r);

// One repository mounted in a task hub.
struct TaskMount {
  std::string alias;
  std::string project_id;
  std::string worktree_id;
  bool created_by_task = false;  // the worktree was made for the task, so the task owns it

  OJson to_ojson() const;
  void write_pretty(json::PrettyWriter& w) const;
  friend bool operator==(const TaskMount&, const TaskMount&) = default;
};
// Reads the older key "created_by_space" as created_by_task.
void decode(const Json& v, TaskMount& out, json::Reader& r);

// A mount remembered after the hub's mounts were taken down.
struct TaskMountMemory {
  std::string alias;
  std::string project_id;
  std::optional<std::string> branch;
  bool created_by_task = false;

  OJson to_ojson() const;
  void write_pretty(json::PrettyWriter& w) const;
  Json to_json() const;
  friend bool operator==(const TaskMountMemory&, const TaskMountMemory&) = default;
};
void decode(const Json& v, TaskMountMemory& out, json::Reader& r);

// ---------------------------------------------------------------------------------------------
// Worktrees and projects

struct WorktreeRec {
  std::string id;
  stdfs::path path;
  std::string name;
  bool is_main = false;  // the project's own folder (or a task hub's folder)
  bool lost = false;     // the folder has gone
  bool hidden = false;
  std::optional<std::string> task;       // the task that owns the worktree
  std::optional<WorkItemRef> work_item;  // legacy link, read only; load turns it into a task
  std::optional<protocol::Setup> setup;  // the setup script's state here

  OJson to_ojson() const;
  void write_pretty(json::PrettyWriter& w) const;
  friend bool operator==(const WorktreeRec&, const WorktreeRec&) = default;
};
void decode(const Json& v, WorktreeRec& out, json::Reader& r);

// The folder of a multi-repository task.
struct TaskHub {
  std::string slug;
  stdfs::path root_dir;
  std::string root_worktree_id;
  std::optional<WorktreeRec> root_worktree;  // belongs to no project
  std::vector<TaskMount> mounts;

  OJson to_ojson() const;
  void write_pretty(json::PrettyWriter& w) const;
  friend bool operator==(const TaskHub&, const TaskHub&) = default;
};
void decode(const Json& v, TaskHub& out, json::Reader& r);

struct ProjectRec {
  std::string id;
  stdfs::path path;
  protocol::ProjectKind kind = protocol::ProjectKind::git;
  std::optional<std::string> alias;
  std::vector<WorktreeRec> worktrees;
  std::optional<std::string> base_branch;
  std::optional<stdfs::path> worktree_dir;
  std::optional<std::string> setup_script;
  bool managed = false;
  bool hidden = false;

  // The last component of `path` (invalid UTF-8 replaced); the whole path when it has none.
  std::string dir_name() const;
  // The trimmed alias when it is not empty, else dir_name().
  std::string display_name() const;

  OJson to_ojson() const;
  void write_pretty(json::PrettyWriter& w) const;
  friend bool operator==(const ProjectRec&, const ProjectRec&) = default;
};
// Reads the older key "workspaces" as worktrees.
void decode(const Json& v, ProjectRec& out, json::Reader& r);

// ---------------------------------------------------------------------------------------------
// Tasks

struct TaskRec {
  std::string id;
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  bool title_locked = false;
  std::optional<std::string> brief;
  std::vector<WorkItemRef> sources;
  std::optional<std::uint64_t> done_ts;
  std::optional<std::uint64_t> canceled_ts;
  std::uint64_t created_ts = 0;
  Stage stage;
  std::uint64_t stage_ts = 0;
  std::optional<std::string> worktree_id;
  std::optional<std::string> branch;
  std::optional<TaskHub> hub;
  std::vector<TaskMountMemory> mount_history;
  std::optional<std::string> lead_agent_id;
  std::optional<TaskUpdateSummary> last_update;
  std::optional<std::uint64_t> archived_ts;

  // The non-empty project ids the task touches, each once: its own, its hub mounts', then its
  // remembered mounts'.
  std::vector<std::string> project_ids() const;
  // The worktree ids the task owns, each once: the hub's root, the mounts made for the task, then
  // its own worktree.
  std::vector<std::string> owned_worktree_ids() const;

  // Closed: stage done or canceled, or a done or cancel time set.
  bool closed() const {
    return stage == Stage::done || stage == Stage::canceled || done_ts.has_value() || canceled_ts.has_value();
  }

  struct Closed {
    bool newly = false;    // the task was not closed this way before
    std::uint64_t at = 0;  // the closing time
  };
  // Closes the task as done or canceled (the other close time cleared) at max(now, stage_ts + 1),
  // saturating; any other stage changes nothing. A task already closed this way keeps its close
  // time ("newly" false, the kept time given back); the stage takes the closing one at the close
  // time when it differs.
  Closed mark_closed(Stage closing, std::uint64_t now);

  OJson to_ojson() const;
  void write_pretty(json::PrettyWriter& w) const;
  friend bool operator==(const TaskRec&, const TaskRec&) = default;
};
// Reads the older key "notes" as brief.
void decode(const Json& v, TaskRec& out, json::Reader& r);

// ---------------------------------------------------------------------------------------------
// Agents

// Gives the display name of a backend id, or none when the backend catalogue does not know it.
// The runtime plugs the catalogue in; without one, agents are labelled by their backend id.
using BackendNameFn = std::function<std::optional<std::string>(std::string_view backend_id)>;

struct AgentRec {
  std::string id;
  std::string worktree_id;
  std::string summary;
  std::optional<std::string> title_override;
  protocol::AgentStatus status = protocol::AgentStatus::idle;
  bool unread_done = false;
  std::uint32_t unread_count = 0;
  std::uint64_t last_activity = 0;
  std::uint64_t created_ts = 0;
  std::string backend;
  std::optional<std::string> grok_session_id;  // the backend's session id, for every backend
  std::optional<stdfs::path> session_cwd;
  std::optional<std::uint32_t> grok_pid;
  bool summary_locked = false;
  std::optional<protocol::FlowTag> flow;
  std::optional<std::string> flow_editor;
  std::optional<council::CouncilTag> council;
  std::optional<std::string> council_editor;
  bool auto_allow = false;
  bool force_off = false;
  bool skip_permissions = false;
  std::optional<Json> config;       // the session configuration, uninterpreted
  std::vector<std::string> notify;  // agents waiting for this agent's turn to end
  std::optional<std::string> spawned_by;

  // In memory only, never read or written: whether the live session can be reloaded.
  bool can_reload = false;

  // Top-level: none of flow, flow_editor, council, council_editor and spawned_by set.
  bool top_level() const;
  // The label for lists and notifications: the title, else the summary (one line, at most 48
  // characters), else the backend's display name, else the backend id, else "Agent".
  std::string display_label(const BackendNameFn& backend_name = {}) const;
  // last_activity = now_ms().
  void touch();

  OJson to_ojson() const;
  void write_pretty(json::PrettyWriter& w) const;
  // The same keys as the file, sorted, for answers to clients.
  Json to_json() const;
  friend bool operator==(const AgentRec&, const AgentRec&) = default;
};
// Reads the older keys "workspace_id", "title" and "title_locked".
void decode(const Json& v, AgentRec& out, json::Reader& r);

// ---------------------------------------------------------------------------------------------
// Legacy spaces (read only)

struct LegacySpaceMount {
  std::string alias;
  std::string project_id;
  std::string worktree_id;
  bool created_by_space = false;

  friend bool operator==(const LegacySpaceMount&, const LegacySpaceMount&) = default;
};
void decode(const Json& v, LegacySpaceMount& out, json::Reader& r);

struct LegacySpaceRec {
  std::string id;
  std::string name;
  std::string slug;
  stdfs::path root_dir;
  std::string root_worktree_id;
  std::optional<WorktreeRec> root_worktree;
  std::vector<LegacySpaceMount> mounts;
  std::uint64_t created_ts = 0;

  friend bool operator==(const LegacySpaceRec&, const LegacySpaceRec&) = default;
};
void decode(const Json& v, LegacySpaceRec& out, json::Reader& r);

// ---------------------------------------------------------------------------------------------
// Text helpers

// The key of a lineup: ids trimmed, empty ones and repeats dropped, sorted by bytes, joined "+".
std::string lineup_key(const std::vector<std::string>& ids);

// The text without the sender tag ("[from ... agent_id=...]", "[from Vesk · ...]" and the Chinese
// form) that a prompt from another agent or a command carries at its start.
std::string strip_source(std::string_view text);

// One line for a label: trimmed, the sender tag removed, white space runs as single spaces, cut
// to `max` characters (trailing white space removed) followed by "…" when longer.
std::string one_line_label(std::string_view text, std::size_t max);

}  // namespace talvo::registry
