// The agentflow engine's work beside its state (core/flows/flow_engine.h): finding events recorded in
// run journals.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/state/runtime_state.h"
#include "wire/bus_event.h"

namespace talvo::flow {

// The event with this id, or with this prefix (6 bytes or more) when exactly one recorded event
// begins with it, from the "event" entries of every run journal under `runs_dir`. An exact match
// ends the scan; everything unreadable counts as not found. Needs no lock: journals only grow by
// whole lines (a torn last line does not parse) or are replaced whole by a rename.
std::optional<bus::BusEvent> find_event_in_run_journals(const std::filesystem::path& runs_dir,
                                                        std::string_view id);

// The same over the data root's runs.
std::optional<bus::BusEvent> find_event_in_journals(state::RuntimeState& shared, std::string_view id);

}  // namespace talvo::flow
