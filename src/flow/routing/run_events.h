// Run and node events: what happens to a run or one of its node executions goes to the event bus
// (and to clients as "bus.event") and into the run's journal, through one call. These events never
// pass through the publish hook, so a run's event neither starts another run nor routes.
//
// A node's reply can be tens of megabytes: the events stored, sent and journaled carry it bounded
// (`bounded_reply`), while the event handed to routing, the execution's `last_text`, its transcript
// and so the node's output keep it whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "core/flows/flow_engine.h"
#include "core/state/runtime_state.h"
#include "wire/bus_event.h"

namespace talvo::flow {

// The most of a reply that an event or a journal line carries, in bytes.
inline constexpr std::size_t kReplyBound = 64 * 1024;

// The reply as events and journal lines carry it: unchanged up to `kReplyBound` bytes, else its
// start of at most `kReplyBound` bytes, cut before a character rather than inside it, followed by
// "… (N bytes in all; the whole reply is in the node's output)" with N the whole reply's size.
std::string bounded_reply(std::string_view reply);

// An event of the execution read back from its run's journal with the whole reply in its "text"
// again, from the execution's state, when the journal holds that reply bounded; any other event
// unchanged.
void restore_whole_reply(bus::BusEvent& event, const Execution& e);

// Publishes the event of source "flow" whose subject carries the run's task and projects, the run
// id and the node (its agent, of that chain's execution, as the source's agent), and journals the
// stored event. None when the bus failed or stored nothing; a run the engine does not hold still
// gets its event and journal line. The data's replies are bounded in all it stores and returns:
// its "text", each "branches" entry's "text" and each "members" entry's "last_text". The caller
// holds the engine lock.
std::optional<bus::BusEvent> publish_run_event(state::RuntimeState& shared, const Engine& engine,
                                               std::string_view run_id, std::string_view topic,
                                               std::optional<std::string_view> node,
                                               std::optional<std::string_view> scope, std::string summary,
                                               Json data);

// `publish_run_event` for an event that must route even when the bus cannot store it: the event
// built here instead (fresh id, now, the same source, subject, summary and data) when publishing
// gave none. The event returned carries the data's replies whole, as routing hands them on.
bus::BusEvent publish_for_routing(state::RuntimeState& shared, const Engine& engine, std::string_view run_id,
                                  std::string_view topic, std::optional<std::string_view> node,
                                  std::optional<std::string_view> scope, std::string summary, Json data);

}  // namespace talvo::flow
