// The gemini backend's usage reader. Gemini saves each chat as ".json" or ".jsonl" in the "chats"
// folder of a per-project folder under ".gemini/tmp", and names each project folder's root in its
// ".project_root" or in ".gemini/projects.json". All of it is one unit: messages are gathered by id
// across every file (the later file and line win) and the agent's replies are booked, thoughts
// counted as output.
#pragma once

#include <filesystem>
#include <vector>

#include "usage/source.h"

namespace talvo::usage::gemini {

// At most one unit: per project folder its ".project_root" and chats, then "projects.json".
std::vector<std::vector<stdfs::path>> units(const stdfs::path& home);

// The sessions of the unit, or the first file's error.
Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit);

}  // namespace talvo::usage::gemini
