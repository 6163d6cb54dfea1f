// The grok backend's usage reader. Grok writes one "usage.json" per session folder, in a project
// folder under ".grok/sessions" named by the percent-encoded working folder (or naming it in its
// ".cwd" file). Each file is one record: its turns booked at their end with the cost grok computed
// (unless it says the cost is partial), and a base only when the first turn made exactly one call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "usage/ledger.h"
#include "usage/source.h"

namespace talvo::usage::grok {

// At most one unit: per project folder its ".cwd", then its sessions' "usage.json" files.
std::vector<std::vector<stdfs::path>> units(const stdfs::path& home);

// One record per "usage.json" that booked anything, in unit order, or the first file's error. A
// project's folder comes from its ".cwd" when the unit holds it; a project whose ".cwd" exists but
// was left out of the unit is left out with it.
Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit);

// Books each model of a "modelUsage" object, in model-name order, at `unix_secs`.
void add_model_usage(Ledger& ledger, std::int64_t unix_secs, const Json& model_usage, bool partial);

}  // namespace talvo::usage::grok
