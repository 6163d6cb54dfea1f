/*
 * Tells a flow's loops from its forward edges and answers reachability questions on the forward
 * ones. back_edges lines the nodes up greedily, then returns the indices of the edges that run
 * against that order and close a cycle. The other public functions call it first and pass over
 * those indices, so a cyclic graph looks acyclic to them. Nothing is kept between calls, and the
 * indices fit def.edges only until that list changes.
 */
#include "store/flow_graph.h"

#include <deque>
#include <map>
#include <tuple>

namespace talvo::flow {

namespace {

// Breadth-first over the edges `follow` allows, from `start`, each id once. `forward` walks from
// `from` to `to`, otherwise backwards; `stop` is added but not expanded.
template <class Follow>
std::set<std::string> graph_walk(const FlowDef& def, std::string_view start, bool forward,
                                 std::optional<std::string_view> stop, Follow follow) {
  std::set<std::string> seen{std::string(start)};
  std::deque<std::string> queue{std::string(start)};
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    // Tested on leaving the queue, so `stop` is already in `seen`; a walk that starts at `stop`
    // returns that one id.
    if (stop && id == *stop) continue;
    for (std::size_t i = 0; i < def.edges.size(); ++i) {
      if (!follow(i)) continue;
      const auto& e = def.edges[i];
      const std::string& here = forward ? e.from : e.to;
      const std::string& next = forward ? e.to : e.from;
      if (here == id && seen.insert(next).second) queue.push_back(next);
    }
  }
  return seen;
}

}  // namespace

std::set<std::string> forward_reachable_from(const FlowDef& def, std::string_view start,
                                             std::optional<std::string_view> stop) {
  const auto back = back_edges(def);
  return graph_walk(def, start, /*forward=*/true, stop, [&](std::size_t i) { return !back.contains(i); });
}

std::set<std::string> upstream_forward_ancestors(const FlowDef& def, std::string_view node_id) {
  const auto back = back_edges(def);
  return graph_walk(def, node_id, /*forward=*/false, std::nullopt,
                    [&](std::size_t i) { return !back.contains(i); });
}

std::vector<std::size_t> forward_incoming_edges(const FlowDef& def, std::string_view node_id) {
  const auto back = back_edges(def);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < def.edges.size(); ++i) {
    if (!back.contains(i) && def.edges[i].to == node_id) out.push_back(i);
  }
  return out;
}

std::vector<std::string> entry_nodes(const FlowDef& def) {
  const auto back = back_edges(def);
  std::vector<std::string> out;
  for (const auto& n : def.nodes) {
    bool entered = false;
    // An edge from an unknown node still counts as entering, since back_edges never returns it.
    for (std::size_t i = 0; i < def.edges.size() && !entered; ++i) {
      entered = def.edges[i].to == n.id && !back.contains(i);
    }
    if (!entered) out.push_back(n.id);
  }
  return out;
}

std::set<std::size_t> back_edges(const FlowDef& def) {
  std::set<std::size_t> out;
  const std::size_t n = def.nodes.size();
  if (n == 0 || def.edges.empty()) return out;
  std::map<std::string_view, std::size_t> pos;
  for (std::size_t i = 0; i < n; ++i) pos[def.nodes[i].id] = i;
  // The edges between known nodes, by position.
  struct Link {
    std::size_t from, to, index;
    bool soft;
  };
  std::vector<Link> links;
  for (std::size_t i = 0; i < def.edges.size(); ++i) {
    const auto& e = def.edges[i];
    const auto f = pos.find(e.from);
    const auto t = pos.find(e.to);
    if (f == pos.end() || t == pos.end()) continue;
    // A soft edge has a traversal cap or leaves a wait_all node. The order below gives way on
    // these first and keeps to the hard ones where it can.
    const bool soft = e.max_traversals.has_value() || def.nodes[f->second].wait_all;
    links.push_back({f->second, t->second, i, soft});
  }

  constexpr std::size_t kUnplaced = static_cast<std::size_t>(-1);
  std::vector<std::size_t> step(n, kUnplaced);
  std::vector<bool> reached(n, false);
  for (std::size_t placed = 0; placed < n; ++placed) {
    std::size_t pick = kUnplaced;
    // (has a hard edge, not reached, hard count, counted count, position): smallest wins.
    std::tuple<bool, bool, std::size_t, std::size_t, std::size_t> best{};
    for (std::size_t v = 0; v < n; ++v) {
      if (step[v] != kUnplaced) continue;
      std::size_t hard = 0;
      std::size_t counted = 0;
      for (const auto& l : links) {
        if (l.to != v || l.from == v || step[l.from] != kUnplaced) continue;
        ++counted;
        if (!l.soft) ++hard;
      }
      if (counted == 0) {
        pick = v;
        break;
      }
      // False sorts before true, so a node held up by soft edges alone goes first. With a hard
      // A->B and a capped B->A, A's key is (false, true, 0, 1, 0) and B's is (true, true, 1, 1,
      // 1): A is placed, then B, and B->A becomes the back edge.
      const auto key = std::make_tuple(hard > 0, !reached[v], hard, counted, v);
      if (pick == kUnplaced || key < best) {
        pick = v;
        best = key;
      }
    }
    step[pick] = placed;
    for (const auto& l : links) {
      if (l.from == pick) reached[l.to] = true;
    }
  }

  for (const auto& l : links) {
    if (step[l.from] < step[l.to]) continue;
    const auto& e = def.edges[l.index];
    if (e.from == e.to) {
      out.insert(l.index);
      continue;
    }
    // Back when `from` is reached from `to` over any edges.
    const auto reach =
        graph_walk(def, e.to, /*forward=*/true, std::nullopt, [](std::size_t) { return true; });
    // Running against the order is not enough. With nodes W, A, B and hard edges A->B, B->A, A->W,
    // W wins the tie by position and is placed first, yet A->W stays forward because W does not
    // lead back to A.
    if (reach.contains(e.from)) out.insert(l.index);
  }
  return out;
}

}  // namespace talvo::flow
