// The agy backend's usage reader and its context meter. Under ".gemini/antigravity-cli" each
// conversation has a folder in "brain" whose ".system_generated/logs" holds its transcript
// ("transcript.jsonl", else "transcript_full.jsonl"); the summaries database names each
// conversation's workspace. All of it is one unit. The meter reads a single transcript from its
// end for the newest planner response that used tokens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "usage/source.h"

namespace talvo::usage::agy {

// At most one unit: every conversation's transcript, then the summaries database and its log.
std::vector<std::vector<stdfs::path>> units(const stdfs::path& home);

// The sessions of the unit, or the database query's or the first transcript's error.
Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit);

// {"sessionUpdate": "usage_update", "used", "size"} of the session's newest planner response with
// tokens, or none: also for a session id that is not one plain path component, so nothing outside
// the conversations folder is ever opened. Only reads one file.
std::optional<Json> latest_context(const stdfs::path& home, std::string_view session_id);

// The context window of a model in tokens.
std::uint64_t context_window(std::string_view model);

}  // namespace talvo::usage::agy
