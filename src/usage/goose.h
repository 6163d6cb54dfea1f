// The goose backend's usage reader. Goose keeps its sessions in a SQLite database of its own, read
// only through `opencode::query`: per request from its usage ledger table when the database has
// one (even an empty one), else each session's accumulated totals, dated by the session's last
// update and booked under "unknown" without setting a base.
#pragma once

#include <filesystem>
#include <vector>

#include "usage/source.h"

namespace talvo::usage::goose {

// The goose sessions of the database that is the unit's first path, or the first failing query's
// error. A request whose time does not read as a number is skipped, never booked at second 0.
Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit);

}  // namespace talvo::usage::goose
