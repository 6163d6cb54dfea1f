// Session updates the agent streams during a turn: shrinking their large payloads (long tool
// output, whole files, base64 media) before they reach the transcript and every client, while the
// conversation's own text stays whole; and reading the session title and the available commands
// out of an update. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/acp/acp.h"

namespace talvo::acp {

// Strings longer than this many bytes are cut; a "data" string longer than this is media.
inline constexpr std::size_t kLongestKeptText = 8192;
inline constexpr std::string_view kMediaOmitted = "[media omitted]";

// Cuts every string over the limit at a character boundary and appends "\n… (N bytes, truncated)";
// a "data" member over the limit becomes "[media omitted]".
void clamp_payload(Json& value);

// A copy of the update's params with its payload clamped, except the message, thought and user
// text, which is kept whole. Nothing when the message has no params.
std::optional<Json> map_update(const Rpc& msg);

// The trimmed title of a "session_info"/"session_info_update" update object.
std::optional<std::string> session_title_from_update(const Json& update);
// The title of a session update's params: looked for under "update", under "update"."update",
// then at the top.
std::optional<std::string> session_title(const Json& params);
// The "availableCommands" list of an "available_commands_update", looked for in the same places.
std::optional<std::vector<Json>> available_commands(const Json& params);

}  // namespace talvo::acp
