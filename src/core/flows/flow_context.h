// What a run tells about one of its chains: the context that run events and the events a node
// agent emits carry (the folder the node works in, its target, the chain's checkpoint and branch),
// and the text an event's data carries. Pure functions of a run record; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "core/flows/flow_records.h"

namespace talvo::flow {

// Sets the object's "context" to {"workdir", "target"} and, when known, "checkpoint" and
// "branch", replacing an earlier "context"; also puts the checkpoint at the top level when the
// data has none. Data that is not an object is left alone; a node or chain the run lacks falls
// back to the run's own folder and the target "root".
void attach_context(const Run& run, std::string_view scope, std::optional<std::string_view> node, Json& data);

// The context `attach_context` sets: {"workdir", "target"} and, when known, "checkpoint" and
// "branch".
Json chain_context(const Run& run, std::string_view scope, std::optional<std::string_view> node);
// What `attach_context` does with a context made by `chain_context`.
void apply_context(const Json& context, Json& data);

// The "text" string of event data; empty when there is none.
std::string payload_text(const Json& data);

}  // namespace talvo::flow
