// The kimi backend's usage reader. Under ".kimi-code" each session folder
// ("sessions/<workspace>/<session>") holds one wire log per agent ("agents/<agent>/wire.jsonl");
// its usage records of turn scope are booked to that session, whose working folder comes from
// "session_index.jsonl", else from the workspace's root in "workspaces.json". Every unit carries
// both index files, so a change to either re-reads every session.
#pragma once

#include <filesystem>
#include <vector>

#include "usage/source.h"

namespace talvo::usage::kimi {

// One unit per session folder with at least one wire log: its logs, then the index files.
std::vector<std::vector<stdfs::path>> units(const stdfs::path& home);

// The unit's sessions, or the first file's error. A record whose "time" is not a number is
// skipped, never booked at second 0.
Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit);

}  // namespace talvo::usage::kimi
