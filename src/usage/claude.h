// The claude backend's usage reader. Its logs sit under ".claude/projects" in the home folder: one
// folder per project, holding each session's main log "<session>.jsonl" and a folder "<session>"
// whose "subagents" folder holds the subagents' logs. A unit is every log of one session name
// across the project folders, subagent logs first; records are counted once per message id (the
// last copy read wins) and booked to the session their "sessionId" names.
#pragma once

#include <filesystem>
#include <vector>

#include "usage/source.h"

namespace talvo::usage::claude {

// The units under `home`, in session-name order, each with its files' stamps; none when the folder
// is missing. A project folder that cannot be opened gives one line on standard error while it
// stays so.
std::vector<Listed> listed(const stdfs::path& home);

// The same without the stamps.
std::vector<std::vector<stdfs::path>> units(const stdfs::path& home);

// The sessions of one unit, or the error of the first file at fault.
Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit);

}  // namespace talvo::usage::claude
