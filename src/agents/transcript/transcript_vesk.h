// Calls of the system's own tools in tool blocks: recognising, in a tool call of an agent, a run of
// the command-line client (`$VESK_BIN …`, or the program by its file name) or a call of the MCP
// server's council tool, and naming it for the tool block's `vesk` field.
//
// Pure functions of the tagged update of a tool call. The work per update is bounded: the walk
// looks at most seven levels deep and reads at most 4096 characters per command, and the search
// for the client's names is one pass over each text however many occurrences it holds.
#pragma once

#include <optional>
#include <string>

#include "base/json/json.h"

namespace talvo::transcript {

// The value for a tool block's `vesk` field: "mcp-council" (with the call's main arguments when it
// has them) for the council tool, else the client command the call ran without its program word
// (an action command preferred over a read-only one), else nothing.
std::optional<std::string> vesk_call(const Json& tagged);

// True when the call's "title" or "_meta" names the council tool.
bool mcp_council_call(const Json& tagged);

// "mcp-council " followed by {"action","id","member","prompt","run_id"} of the call's "rawInput"
// (the prompt cut to 240 characters), or nothing when "rawInput" has no text "action".
std::optional<std::string> council_args_tag(const Json& tagged);

}  // namespace talvo::transcript
