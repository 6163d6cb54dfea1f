// The records in which the runtime shows its state to clients: the snapshot with its project,
// worktree, task, hub, mount and agent views; the file, search, change, commit, diff and file
// content records of the workspace and git requests; and the agentflow views (definitions, runs,
// plan runs, the run working in a worktree, outside integrations).
//
// Every record is a plain value (`TaskPlanRuns` shares its list, which nothing changes once made,
// so it reads as one too). `to_json` gives the form sent to clients: a Json value, so keys come out
// in ascending byte order whatever order the fields are declared in (a plan run is written as its
// text, `text`, with the same keys in the same order, and a task's plan runs are handed to the
// answer as that text, `json::written`: a form to write, not to read). Keys follow three omission
// rules, noted field by field: "when present" (an absent optional leaves the key out, null is never
// written), "when not empty" (an empty list, map or text leaves it out) and "only when true" (false
// leaves it out); every other key is always written, an empty list as [].
//
// The views are write-only, with one exception: `ReplanInfo` is also stored in a run's state file
// (`to_ojson`, declaration order) and read back strictly (`decode`).
//
// Nothing here locks or does I/O; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "git/git_views.h"
#include "store/registry/registry_records.h"
#include "store/registry/status.h"

namespace talvo::protocol {

// ---------------------------------------------------------------------------------------------
// Agentflows

// A run of an agentflow definition, in a summary or as the start of a run-list row.
struct RunSummary {
  std::string id;
  std::string status;
  std::string pip;
  std::uint64_t created_ts = 0;
  std::optional<std::uint64_t> ended_ts;  // when present
  std::optional<std::string> task_id;     // when present

  Json to_json() const;
  // Writes the six keys (same rules) at the top level of `row`, an object the caller completes
  // with the row's own keys.
  void write_into(Json& row) const;
  friend bool operator==(const RunSummary&, const RunSummary&) = default;
};

// One agentflow definition in a snapshot.
struct FlowSummary {
  std::string id;
  std::string name;
  std::uint64_t rev = 0;
  bool enabled = false;
  std::string pip;
  std::vector<RunSummary> runs;     // most recent first
  std::string hint;                 // when not empty
  std::optional<std::string> cron;  // when present

  Json to_json() const;
  friend bool operator==(const FlowSummary&, const FlowSummary&) = default;
};

// A pending request to plan a task again. Also a field of a run's state file.
struct ReplanInfo {
  std::string node;
  std::string event_id;
  std::string reason;

  Json to_json() const;
  // {"node", "event_id", "reason"} in that order.
  OJson to_ojson() const;
  friend bool operator==(const ReplanInfo&, const ReplanInfo&) = default;
};
// An object (keys in any order, unknown keys skipped, all three required) or an array of exactly
// the three texts in key order; anything else expects "struct ReplanInfo".
void decode(const Json& v, ReplanInfo& out, json::Reader& r);

// One node of a plan run.
struct TaskPlanNodeView {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<std::string> target;  // when present
  bool wait_all = false;
  std::string status;
  std::optional<std::string> outcome;         // when present
  std::optional<std::string> agent_id;        // when present
  std::optional<std::string> council_run_id;  // when present
  std::optional<std::string> worktree_id;     // when present
  std::optional<std::string> checkpoint;      // when present
  std::uint32_t rounds = 0;

  Json to_json() const;
  friend bool operator==(const TaskPlanNodeView&, const TaskPlanNodeView&) = default;
};

// One run of a task's plan.
struct TaskPlanRunView {
  std::string flow_id;
  std::string flow_name;
  std::string run_id;
  std::string status;
  bool paused = false;
  std::string pip;
  std::uint64_t started_ts = 0;
  std::optional<std::uint64_t> finished_ts;  // when present
  std::optional<std::string> stuck_node;     // when present
  std::optional<ReplanInfo> replan;          // when present
  std::vector<TaskPlanNodeView> nodes;

  // Its JSON text (compact, keys sorted). A plan run is only ever written as text: the agentflow
  // view writes it once when the run changes and every answer that shows it copies that text.
  std::string text() const;
  friend bool operator==(const TaskPlanRunView&, const TaskPlanRunView&) = default;
};

// A plan run with its text, kept by the agentflow view until the run changes.
struct KeptPlanRun {
  TaskPlanRunView view;
  std::string text;  // `view.text()`

  explicit KeptPlanRun(TaskPlanRunView run) : view(std::move(run)), text(view.text()) {}
};

// A task's plan runs as the agentflow view made them: the runs and the text of their JSON array,
// joined from the runs' kept texts. Both are shared and never changed, so the view keeps them
// until one of the task's runs changes and every snapshot, task row and hub answer that shows the
// task holds them instead of a copy of every run and node, and writes the kept text instead of
// the runs. Compares by the runs it lists; an empty one lists none.
class TaskPlanRuns {
 public:
  using List = std::vector<TaskPlanRunView>;
  struct Shown {
    List runs;
    std::string text;  // the JSON array of `runs`, one object per run in its order
  };

  TaskPlanRuns() = default;
  explicit TaskPlanRuns(std::shared_ptr<const Shown> shown) : shown_(std::move(shown)) {}
  // Writes each run's text now.
  explicit TaskPlanRuns(List runs);

  // The runs and their joined text, from runs whose texts are kept.
  static Shown join(const std::vector<std::shared_ptr<const KeptPlanRun>>& runs);

  const List& list() const;
  // The JSON array of the runs: "[]" when there are none.
  const std::string& text() const;
  bool empty() const { return list().empty(); }
  std::size_t size() const { return list().size(); }
  List::const_iterator begin() const { return list().begin(); }
  List::const_iterator end() const { return list().end(); }

  // The list's JSON, its text handed over as it is (`json::written`); a plain [] when empty.
  Json to_json() const;
  friend bool operator==(const TaskPlanRuns& a, const TaskPlanRuns& b) { return a.list() == b.list(); }
  friend bool operator==(const TaskPlanRuns& a, const List& b) { return a.list() == b; }

 private:
  std::shared_ptr<const Shown> shown_;
};

// The agentflow run that works in a worktree.
struct WorktreeRun {
  std::string flow_id;
  std::string flow_name;
  std::string run_id;
  std::string status;
  std::string pip;
  std::optional<std::string> stuck_node;  // when present

  Json to_json() const;
  friend bool operator==(const WorktreeRun&, const WorktreeRun&) = default;
};

// One configured outside integration that can start agentflows.
struct IntegrationInfo {
  std::string provider;
  std::string label;
  std::vector<std::string> topics;

  Json to_json() const;
  friend bool operator==(const IntegrationInfo&, const IntegrationInfo&) = default;
};

// What was kept when a worktree being made was taken back, because its add had not made it: the
// folder (moved aside) holding files the add did not write, or the branch holding commits no
// other ref has. Listed until the folder and the branch are gone.
struct KeptWorktreeView {
  std::string was;  // the folder that was being made
  std::string repo;
  std::optional<std::string> path;    // where its folder is now, when it was kept
  std::optional<std::string> branch;  // the branch left, when it was
  std::string why;
  std::string request;
  std::uint64_t at_ms = 0;

  Json to_json() const;
  friend bool operator==(const KeptWorktreeView&, const KeptWorktreeView&) = default;
};

// ---------------------------------------------------------------------------------------------
// The snapshot and its entity views

struct WorktreeView {
  std::string id;
  std::string path;  // displayed text
  std::string name;
  bool is_main = false;
  bool lost = false;  // marked lost, or the folder was missing when the view was built
  bool dirty = false;
  bool merged = false;                   // only when true
  std::optional<std::string> branch;     // when present
  std::optional<std::string> task;       // when present
  std::optional<WorktreeRun> run;        // when present
  std::optional<protocol::Setup> setup;  // when present

  Json to_json() const;
  friend bool operator==(const WorktreeView&, const WorktreeView&) = default;
};

struct ProjectView {
  std::string id;
  std::string path;                  // displayed text
  std::string name;                  // the display name
  std::optional<std::string> alias;  // as stored; when present
  ProjectKind kind = ProjectKind::git;
  std::optional<std::string> base_branch;   // when present
  std::optional<std::string> worktree_dir;  // displayed text; when present
  std::optional<std::string> setup_script;  // when present
  bool managed = false;
  std::vector<WorktreeView> worktrees;

  Json to_json() const;
  friend bool operator==(const ProjectView&, const ProjectView&) = default;
};

struct TaskMountView {
  std::string alias;
  std::string project_id;
  std::string project_name;  // the project id itself when no project has it
  std::string worktree_id;
  std::string path;                   // empty when no worktree record has that id
  std::optional<std::string> branch;  // when present
  bool is_main = false;
  bool created_by_task = false;
  bool dirty = false;
  bool merged = false;  // only when true
  bool lost = false;

  Json to_json() const;
  friend bool operator==(const TaskMountView&, const TaskMountView&) = default;
};

struct TaskHubView {
  std::string slug;
  std::string root_dir;  // displayed text
  std::string root_worktree_id;
  std::vector<TaskMountView> mounts;

  Json to_json() const;
  friend bool operator==(const TaskHubView&, const TaskHubView&) = default;
};

struct TaskView {
  std::string id;
  std::optional<std::string> project_id;  // when present
  std::optional<std::string> title;       // when present
  bool title_locked = false;
  std::optional<std::string> brief;  // when present
  std::vector<registry::WorkItemRef> sources;
  std::optional<std::uint64_t> done_ts;      // when present
  std::optional<std::uint64_t> canceled_ts;  // when present
  std::uint64_t created_ts = 0;
  registry::Stage stage;
  std::uint64_t stage_ts = 0;
  std::optional<std::string> worktree_id;                  // when present
  std::optional<std::string> branch;                       // when present
  std::optional<std::string> lead_agent_id;                // when present
  std::optional<registry::TaskUpdateSummary> last_update;  // when present
  std::optional<std::uint64_t> archived_ts;                // when present
  std::optional<TaskHubView> hub;                          // when present
  std::vector<registry::TaskMountMemory> mount_history;    // when not empty
  TaskPlanRuns plan_runs;                                  // when not empty

  Json to_json() const;
  friend bool operator==(const TaskView&, const TaskView&) = default;
};

// One thing that keeps an agent busy outside a turn. Lists compare item by item (==), which is
// how the session holder tells whether its list changed.
struct BgItem {
  std::string kind;
  std::string id;
  std::string label;
  bool cancellable = false;

  Json to_json() const;
  friend bool operator==(const BgItem&, const BgItem&) = default;
};

struct AgentView {
  std::string id;
  std::string worktree_id;
  std::string summary;
  std::optional<std::string> title_override;  // when present
  std::optional<std::string> session_id;      // when present
  AgentStatus status = AgentStatus::idle;
  bool unread_done = false;
  std::uint32_t unread = 0;
  std::uint64_t last_activity = 0;
  std::uint64_t created_ts = 0;
  std::uint64_t queue_len = 0;
  std::vector<std::string> queued;
  std::vector<std::uint64_t> queued_ids;
  // Each queued prompt's attachments, each already in its own JSON form; when not empty.
  std::vector<std::vector<Json>> queued_attachments;
  std::string backend;
  bool starting = false;
  bool alive = false;
  bool stale = false;
  bool can_reload = false;
  bool can_steer = false;
  std::optional<FlowTag> flow;                // when present
  std::optional<std::string> flow_editor;     // when present
  std::optional<std::string> council_editor;  // when present
  bool auto_allow = false;
  bool force_off = false;                 // only when true
  bool skip_permissions = false;          // only when true
  std::optional<std::string> spawned_by;  // when present
  std::vector<std::string> notify;        // when not empty
  std::vector<BgItem> background;         // when not empty

  Json to_json() const;
  friend bool operator==(const AgentView&, const AgentView&) = default;
};

// The whole picture a client shows.
struct Snapshot {
  std::vector<ProjectView> projects;
  std::vector<AgentView> agents;
  std::vector<TaskView> tasks;
  std::vector<FlowSummary> flows;
  std::vector<std::vector<std::string>> recent_lineups;
  std::map<std::string, std::string> lineup_aliases;  // when not empty
  std::vector<IntegrationInfo> integrations;
  std::vector<KeptWorktreeView> kept_worktrees;  // when not empty

  Json to_json() const;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

}  // namespace talvo::protocol
