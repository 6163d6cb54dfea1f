// The pi backend's usage reader. Its session files are JSON lines in the folders under
// ".pi/agent/sessions", all of them one unit. A file's "session" line names its session and working
// folder; every line with an id counts once across the whole unit (the first file that holds it),
// and its usage, inside its message or at top level, is booked with the cost the file reports.
#pragma once

#include <filesystem>
#include <vector>

#include "usage/source.h"

namespace talvo::usage::pi {

// At most one unit: every session file, folder by folder.
std::vector<std::vector<stdfs::path>> units(const stdfs::path& home);

// The sessions of the unit, or the first file's error.
Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit);

}  // namespace talvo::usage::pi
