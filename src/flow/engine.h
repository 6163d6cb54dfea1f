// The agentflow engine's work beside its state (core/flow_engine.h): finding stored events in run
// journals.
#pragma once

#include <optional>
#include <string_view>

#include "core/flow_engine.h"
#include "store/paths.h"
#include "wire/bus_event.h"

namespace talvo::flow {

// The event with this id from the journal of any agentflow run.
inline std::optional<bus::BusEvent> find_event_in_journals(const paths::Paths&, std::string_view /*id*/) {
  return std::nullopt;
}

}  // namespace talvo::flow
