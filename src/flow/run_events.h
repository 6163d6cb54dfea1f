// Run and node events: what happens to a run or one of its node executions goes to the event bus
// (and to clients as "bus.event") and into the run's journal, through one call. These events never
// pass through the publish hook, so a run's event neither starts another run nor routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/flow_engine.h"
#include "core/shared.h"
#include "wire/bus_event.h"

namespace talvo::flow {

// Publishes the event of source "flow" whose subject carries the run's task and projects, the run
// id and the node (its agent, of that chain's execution, as the source's agent), and journals the
// stored event. None when the bus failed or stored nothing; a run the engine does not hold still
// gets its event and journal line. The caller holds the engine lock.
std::optional<bus::BusEvent> publish_run_event(agent::Shared& shared, const Engine& engine,
                                               std::string_view run_id, std::string_view topic,
                                               std::optional<std::string_view> node,
                                               std::optional<std::string_view> scope, std::string summary,
                                               Json data);

// `publish_run_event` for an event that must route even when the bus cannot store it: the event
// built here instead (fresh id, now, the same source, subject, summary and data) when publishing
// gave none.
bus::BusEvent publish_for_routing(agent::Shared& shared, const Engine& engine, std::string_view run_id,
                                  std::string_view topic, std::optional<std::string_view> node,
                                  std::optional<std::string_view> scope, std::string summary, Json data);

}  // namespace talvo::flow
