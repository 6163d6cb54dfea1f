// The members every ACP session that the runtime opens for an agent carries beside the usual
// ones: the MCP server entry that points the agent at the runtime's own command-line client (its
// `mcp` mode), and for the claude backend its metadata with the session instructions appended to
// its system prompt. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace talvo::browser {

// The instructions every agent session receives: four paragraphs (browser, file paths in replies,
// the task tool, the flow tool) joined with line feeds, without a trailing one.
std::string_view session_instructions();
// The first of them: using the runtime's browser (also a note on prompts that mention the web).
std::string_view browser_paragraph();

// {"mcpServers": [] or [the server entry], "_meta": {...} for claude when it has content}, from
// the agent child's environment `env` (name, value pairs; the first occurrence of a name counts).
// The server entry is built only when `env` holds VESK_BIN, VESK_SOCK and VESK_AGENT_ID;
// `second_version` is true when the session is opened under ACP protocol version 2.
Json session_extra_for(std::string_view backend, const std::vector<std::pair<std::string, std::string>>& env,
                       bool second_version);

}  // namespace talvo::browser
