// The task commands of `vesk task`: listing and showing tasks, creating, editing and logging them,
// finishing, removing, promoting and starting them, and mounting repositories into them. Each is
// written over the request function `Call` (cli/call.h), so the MCP server's task tool runs the
// same operations; the commands in cli/commands.h read the words and call these.
//
// Every operation asks for one `snapshot` first where it needs to resolve a task or project, then
// sends its one request; local checks come before any request. The texts returned are what the
// command prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "cli/call.h"
#include "cli/run.h"

namespace talvo::cli {

inline constexpr std::string_view kTaskDoneUsage = "usage: vesk task done <task>";
inline constexpr std::string_view kUnmountUsage = "usage: vesk task unmount <alias> [--force] [--task <t>]";

// ---- listing and showing

// `task list [--project <p>] [--all] [--stage <s>]`: one task line per task kept, or "no tasks".
Out task_list_via(const Call& call, const Args& words);
// The task sheet of `task show`: the task named by `reference`, else the caller's current task.
Out task_show_inner(const Call& call, const std::optional<std::string>& reference);

// ---- creating, editing, logging

struct TaskNewInput {
  std::optional<std::string> title;
  std::optional<std::string> brief;
  std::optional<std::string> project;  // a --project reference; the caller's project without one
  std::optional<std::string> source;   // "github:issue#N" / "github:pr#N"
};
// A single-project task: checks, `task_create`, the new task's id.
Out task_new_inner(const Call& call, const TaskNewInput& in);

struct TaskEditInput {
  std::optional<std::string> reference;  // else the caller's current task
  std::optional<std::string> title;
  std::optional<std::string> brief;
  std::optional<std::string> notes;  // sent only without a brief
  std::optional<std::string> stage;  // checked here, sent as typed
};
// `task_update`; "updated · <short id>".
Out task_edit_inner(const Call& call, const TaskEditInput& in);

// `task log`: the positional words decide task and text (see the command), `kind` is normalised
// and checked; "logged (<kind>) · <short id>".
Out task_log_rpc(const Call& call, const Args& positional, const std::optional<std::string>& kind);
// `task_log` for a task already resolved, with a kind already checked.
Out task_log_send(const Call& call, std::string_view task_id, std::string_view kind, std::string_view text);

// ---- finishing

struct TaskCancelInput {
  std::optional<std::string> reference;  // else the caller's current task
  std::optional<std::string> reason;
  bool keep_worktree = false;
  bool force = false;
};
// `task_cancel`; "canceled · <short id>".
Out task_cancel_inner(const Call& call, const TaskCancelInput& in);

// ---- mounts and hubs

// The hub-creation arguments: project references (order and duplicates kept), a name, a brief.
struct SpaceNewArgs {
  std::vector<std::string> projects;
  std::optional<std::string> name;
  std::optional<std::string> brief;

  friend bool operator==(const SpaceNewArgs&, const SpaceNewArgs&) = default;
};
SpaceNewArgs parse_space_new_args(const Args& words);
// Sends `task_create_hub` ("title" and "brief" only when given); the answer's task.
Result<Json> create_hub(const Call& call, const SpaceNewArgs& args);

struct TaskMountInput {
  std::string project;                   // as typed
  std::optional<std::string> reference;  // the task; else the caller's current task or the caller
  std::optional<std::string> branch;
  std::optional<std::string> alias;
  std::optional<std::string> title;
};
// `task_mount`; "mounted  <alias>  <project>  <branch>  [worktree|ref]  <path>[  (upgraded ...)]".
Out task_mount_inner(const Call& call, const TaskMountInput& in);

// The `task_unmount` params; `caller` is sent only when given and not blank (trimmed).
Json build_task_unmount_req(std::string_view task_id, std::string_view alias, bool force,
                            const std::optional<std::string>& caller);
// `task_unmount`; "unmounted  <alias>  (<title> · <short id>)".
Out task_unmount_inner(const Call& call, const std::optional<std::string>& reference,
                       const std::string& alias, bool force);

// ---- plans

// The `task_plan` params: "notify_agent" and "caller_agent_id" only when given.
Json build_task_plan_req(std::string_view task_id, Json def, bool revise,
                         const std::optional<std::string>& notify, const std::optional<std::string>& caller);
// Resolves the task (the reference, else the definition's task_id / space_id, else the caller's
// current task), sends `task_plan`: "<started|revised>  flow=<id>  rev=<n>  run=<id>  task=<short>".
Out task_plan_inner(const Call& call, Json def, const std::optional<std::string>& reference,
                    const std::optional<std::string>& notify, bool revise);

// ---- the hidden space command

// "task  <short id>  <title>  <hub root>[  [alias:branch, alias]]".
std::string format_hub_receipt(const Json& task);
// `space [<sub> ...]`: show (the default), info, new, mount/expand, unmount, plan, close, rename.
Out space_via(const Call& call, const Args& words);

// ---- the commands over a request function, each with the words after its subcommand word

Out task_show_via(const Call& call, const Args& words);
Out task_new_via(const Call& call, const Args& words);
Out task_edit_via(const Call& call, const Args& words);
Out task_log_via(const Call& call, const Args& words);
Out task_done_via(const Call& call, const Args& words);
Out task_cancel_via(const Call& call, const Args& words);
Out task_delete_via(const Call& call, const Args& words);
Out task_promote_via(const Call& call, const Args& words);
Out task_start_via(const Call& call, const Args& words);
Out task_mount_via(const Call& call, const Args& words);
Out task_unmount_via(const Call& call, const Args& words);
// Reads the definition (--file, else standard input) before anything else.
Out task_plan_via(const Call& call, const Args& words);

}  // namespace talvo::cli
