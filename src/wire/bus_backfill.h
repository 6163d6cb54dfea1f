// The one change the agentflow engine makes to a stored event: adding a finished node's outcome
// to an event that node emitted. This is the minimal form the event bus needs (for
// Bus::patch_event and its tests); the agentflow module owns it and builds its node closing on it.
// Pure function; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "wire/bus_event.h"

namespace talvo::flow {

// Object data gains "reply_summary" (when the reply summary is not empty) and "checkpoint" (when
// given), neither replacing a key already there; any other data (text, null, ...) is kept as it
// is. A blank summary becomes the summary of the reply summary, whatever the data.
void apply_outcome_backfill(bus::BusEvent& event, std::string_view reply_summary,
                            std::optional<std::string_view> checkpoint);

}  // namespace talvo::flow
