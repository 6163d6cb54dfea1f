// Task references and the derived display values of a task, read from a workbench snapshot.
// Pure functions over the snapshot and the environment; none of them talks to the runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"

namespace talvo::cli {

// A <task> argument: exact id (case ignored), then "#N" / "N" of a source, then short id.
Result<Json> find_task(const Json& snap, std::string_view reference);
// The task of an optional reference, else the task of the caller's own worktree; `usage` is the
// error outside an agent.
Result<Json> resolve_task_or_current(const Json& snap, const std::optional<std::string>& reference,
                                     std::string_view usage);

// "#<first source id>" or the short id.
std::string task_ref(const Json& task);
// The title, else "<kind> #<id>" of the first source, else "(untitled)".
std::string task_title(const Json& task);
// The stage, "new" when absent.
std::string task_stage(const Json& task);
std::vector<Json> task_sources(const Json& task);
// The project worktrees bound to the task (hub roots excluded).
std::vector<Json> task_trees(const Json& snap, std::string_view task_id);
std::vector<std::string> task_project_ids(const Json& task);
// Project names joined by " + ", or "multi-repo".
std::string task_project_label(const Json& snap, const Json& task);
// canceled, done, error, needs you, running, in progress or todo.
std::string task_activity(const Json& snap, const Json& task);
// "task <short>  <title>  stage <stage>  <activity>  <projects>  <size>[  <url>]\n".
std::string task_line(const Json& snap, const Json& task);
// "github:issue#N" / "github:pr#N" (and the pull / issues / "/" forms) as a source object.
Result<Json> parse_source(std::string_view text);

}  // namespace talvo::cli
