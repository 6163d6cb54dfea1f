// The `task` tool: show, edit, log, create, cancel, mount and unmount tasks and submit or revise a
// task's agentflow. The check (`task_call`) turns the arguments into the params the performer
// reads; the performer (`mcp_task`) runs the task commands' own operations (cli/task_ops.h), so
// the tool sends exactly what `vesk task` sends.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"
#include "cli/call.h"
#include "cli/run.h"
#include "mcp/server.h"

namespace talvo::mcp {

// The tool's definition for `tools/list`.
Json task_tool();

// The action and the params object: only the members the action reads, texts trimmed (a brief
// kept as given), a numeric task as its text, an edit's stage by its canonical name, a log's kind
// defaulting to "progress", a plan's definition as an object.
Check task_call(Json arguments);

// An agentflow definition under "def": an object, or JSON text of one. Failures name `action`.
Result<Json> parse_def_object(std::string_view action, const Json& args);

// "github:issue#N", "github:pr#N" and their "issues", "pull" and "/" forms, white space around
// allowed; anything else fails with the quoted text.
Result<void> validate_task_source(std::string_view source);

// Performs a checked task call with the given requests; the text the matching `vesk task`
// command prints, or its failure.
cli::Out mcp_task(const cli::Call& call, std::string_view action, const Json& params);

}  // namespace talvo::mcp
