// The codex backend's usage reader. Its rollouts are JSON-lines files named "rollout-*.jsonl" at
// any depth under ".codex/sessions"; each is a unit and one session. Token counts are cumulative:
// a turn books the growth since the previous count, and the first count of a file, or one whose
// total fell, books the turn's own last usage instead.
#pragma once

#include <filesystem>
#include <vector>

#include "usage/source.h"

namespace talvo::usage::codex {

// One unit per rollout under `home`, in the order the walk finds them, each with its stamp.
std::vector<Listed> listed(const stdfs::path& home);

// The same without the stamps.
std::vector<std::vector<stdfs::path>> units(const stdfs::path& home);

// One session per rollout of the list that booked anything, or the first file's error.
Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit);

}  // namespace talvo::usage::codex
