// The `council` tool: list and read councils, start a run that fans one self-contained prompt out
// to members of several vendors, follow it, read answers and transcripts, cancel, clean up, open a
// member's tree in the sidebar, submit a member's JSON, and replace an instruction. The check is
// here; each action is the client's council operation, which renders the answer as text.
#pragma once

#include "base/json/json.h"
#include "cli/call.h"
#include "cli/run.h"
#include "mcp/server.h"

namespace talvo::mcp {

// The tool's definition for `tools/list`.
Json council_tool();

// The action and the arguments without "action", otherwise as sent. Fails with the action list,
// "<action> needs <key>" (missing or null) or, for any "member" that is not a whole number from 1,
// "<action>: member is a number from status, starting at 1".
Check council_call(Json arguments);

// Carries out a checked council call.
cli::Out council_perform(const cli::Call& call, const Checked& checked, const cli::Pause& pause);

}  // namespace talvo::mcp
