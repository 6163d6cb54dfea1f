// Walks over an agentflow definition's graph: which edges close a cycle (back edges) and, over the
// other (forward) edges, the incoming edges of a node, what a node reaches, what reaches it and
// which nodes the run enters at.
//
// A cycle is cut where the definition marks a loop (an edge with max_traversals), else at an
// edge that leaves a wait-all join, else following definition order. Every walk computes the back
// edges afresh from the definition it is given; ids that name no node are walked like the others
// where an edge names them. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/flows/flow_def.h"

namespace talvo::flow {

// Indices (positions in `edges`) of the back edges.
std::set<std::size_t> back_edges(const FlowDef& def);

// Indices, in definition order, of the forward edges into the node.
std::vector<std::size_t> forward_incoming_edges(const FlowDef& def, std::string_view node_id);

// Ids reachable from `start` over forward edges, `start` included; `stop` is included when reached
// but its edges are not followed.
std::set<std::string> forward_reachable_from(const FlowDef& def, std::string_view start,
                                             std::optional<std::string_view> stop = std::nullopt);

// Ids from which the node is reached over forward edges, the node included.
std::set<std::string> upstream_forward_ancestors(const FlowDef& def, std::string_view node_id);

// Ids, in definition order, of the nodes no forward edge points at.
std::vector<std::string> entry_nodes(const FlowDef& def);

}  // namespace talvo::flow
