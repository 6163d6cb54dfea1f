// The `browser` tool: real pages in the workbench's Browser panel beside the agent's conversation.
// The server drives no page itself: it checks and normalises the arguments, sends one "browser"
// request with the calling agent, the action and the arguments, and hands back the runtime's text
// (with the screenshots it names attached, see `content`).
#pragma once

#include <optional>
#include <string>

#include "base/json/json.h"
#include "cli/call.h"
#include "cli/run.h"
#include "mcp/server.h"

namespace talvo::mcp {

// The tool's definition for `tools/list`.
Json tool();

// The action and the arguments as the runtime gets them: "action" and "text_only" removed (a
// read's text_only travels as "text"), a numeric target, to or tab as its text, a scroll's missing
// "to" as "down", and an open's relative url joined to `worktree` (the caller's worktree folder).
// Fails with the action list, "<action> needs <key>" or "type needs text".
Check browser_call(Json arguments, const std::optional<std::string>& worktree);

// Sends the "browser" request for the calling agent (VESK_AGENT_ID); the answer's "text".
cli::Out browser_perform(const cli::Call& call, const Checked& checked);

}  // namespace talvo::mcp
