#include "store/flows/flow_graph.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace talvo::flow {

namespace {

// Breadth-first over the edges `follow` allows, from `start`, each id once. `forward` walks from
// `from` to `to`, otherwise backwards; `stop` is added but not expanded.
template <class Follow>
std::set<std::string> graph_walk(const FlowDef& def, std::string_view start, bool forward,
                                 std::optional<std::string_view> stop, Follow follow) {
  std::unordered_map<std::string_view, std::vector<std::size_t>> out_of;
  for (std::size_t i = 0; i < def.edges.size(); ++i) {
    if (follow(i)) out_of[forward ? def.edges[i].from : def.edges[i].to].push_back(i);
  }
  std::set<std::string> seen{std::string(start)};
  std::deque<std::string> queue{std::string(start)};
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    if (stop && id == *stop) continue;
    const auto edges = out_of.find(id);
    if (edges == out_of.end()) continue;
    for (const std::size_t i : edges->second) {
      const std::string& next = forward ? def.edges[i].to : def.edges[i].from;
      if (seen.insert(next).second) queue.push_back(next);
    }
  }
  return seen;
}

// The edges between known nodes, by node position.
struct Link {
  std::size_t from, to, index;
  bool soft;
};

// The strongly connected component of each node over all links (iterative, linear).
std::vector<std::size_t> components(std::size_t n, const std::vector<std::vector<std::size_t>>& out,
                                    const std::vector<Link>& links) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> index(n, kNone), low(n, 0), comp(n, kNone);
  std::vector<bool> on_stack(n, false);
  std::vector<std::size_t> stack;
  std::vector<std::pair<std::size_t, std::size_t>> frames;  // (node, next link to look at)
  std::size_t next_index = 0;
  std::size_t next_comp = 0;
  for (std::size_t root = 0; root < n; ++root) {
    if (index[root] != kNone) continue;
    frames.emplace_back(root, 0);
    index[root] = low[root] = next_index++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!frames.empty()) {
      auto& [v, at] = frames.back();
      if (at < out[v].size()) {
        const std::size_t w = links[out[v][at++]].to;
        if (index[w] == kNone) {
          index[w] = low[w] = next_index++;
          stack.push_back(w);
          on_stack[w] = true;
          frames.emplace_back(w, 0);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      const std::size_t done = v;
      frames.pop_back();
      if (!frames.empty()) low[frames.back().first] = std::min(low[frames.back().first], low[done]);
      if (low[done] != index[done]) continue;
      while (true) {
        const std::size_t w = stack.back();
        stack.pop_back();
        on_stack[w] = false;
        comp[w] = next_comp;
        if (w == done) break;
      }
      ++next_comp;
    }
  }
  return comp;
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
  std::unordered_set<std::string_view> entered;
  for (std::size_t i = 0; i < def.edges.size(); ++i) {
    if (!back.contains(i)) entered.insert(def.edges[i].to);
  }
  std::vector<std::string> out;
  for (const auto& n : def.nodes) {
    if (!entered.contains(n.id)) out.push_back(n.id);
  }
  return out;
}

std::set<std::size_t> back_edges(const FlowDef& def) {
  std::set<std::size_t> out;
  const std::size_t n = def.nodes.size();
  if (n == 0 || def.edges.empty()) return out;
  std::unordered_map<std::string_view, std::size_t> pos;
  for (std::size_t i = 0; i < n; ++i) pos[def.nodes[i].id] = i;
  std::vector<Link> links;
  for (std::size_t i = 0; i < def.edges.size(); ++i) {
    const auto& e = def.edges[i];
    const auto f = pos.find(e.from);
    const auto t = pos.find(e.to);
    if (f == pos.end() || t == pos.end()) continue;
    const bool soft = e.max_traversals.has_value() || def.nodes[f->second].wait_all;
    links.push_back({f->second, t->second, i, soft});
  }
  std::vector<std::vector<std::size_t>> out_all(n), out_hard(n);
  for (std::size_t l = 0; l < links.size(); ++l) {
    out_all[links[l].from].push_back(l);
    if (!links[l].soft) out_hard[links[l].from].push_back(l);
  }

  // 1. Cycles of hard edges alone are cut where a depth-first pass in definition order closes them.
  constexpr std::uint8_t kNew = 0, kOpen = 1, kDone = 2;
  std::vector<std::uint8_t> state(n, kNew);
  std::vector<bool> hard_back(links.size(), false);
  std::vector<std::pair<std::size_t, std::size_t>> frames;
  for (std::size_t root = 0; root < n; ++root) {
    if (state[root] != kNew) continue;
    state[root] = kOpen;
    frames.emplace_back(root, 0);
    while (!frames.empty()) {
      auto& [v, at] = frames.back();
      if (at == out_hard[v].size()) {
        state[v] = kDone;
        frames.pop_back();
        continue;
      }
      const std::size_t l = out_hard[v][at++];
      const std::size_t w = links[l].to;
      if (state[w] == kOpen) {
        hard_back[l] = true;
      } else if (state[w] == kNew) {
        state[w] = kOpen;
        frames.emplace_back(w, 0);
      }
    }
  }

  // 2. The nodes in an order that every other hard edge follows: a node all of whose incoming
  // edges come from placed nodes first, else one only whose marked loops are still open, else one
  // whose edges out of joins are too (definition order among equals), so that backward edges are
  // loops before edges out of joins before hard edges.
  enum Level : std::uint8_t { kHard, kJoin, kLoop };
  const auto level = [&](const Link& l) {
    return !l.soft ? kHard : def.edges[l.index].max_traversals ? kLoop : kJoin;
  };
  std::vector<std::array<std::size_t, 3>> waiting(n, {0, 0, 0});
  for (std::size_t l = 0; l < links.size(); ++l) {
    if (!hard_back[l] && links[l].from != links[l].to) ++waiting[links[l].to][level(links[l])];
  }
  // ready[0]: nothing waits; ready[1]: only loops wait; ready[2]: no hard edge waits.
  std::array<std::deque<std::size_t>, 3> ready;
  const auto offer = [&](std::size_t v) {
    const auto& w = waiting[v];
    if (w[kHard] != 0) return;
    if (w[kJoin] == 0 && w[kLoop] == 0) ready[0].push_back(v);
    if (w[kJoin] == 0 && w[kLoop] != 0) ready[1].push_back(v);
    if (w[kJoin] != 0) ready[2].push_back(v);
  };
  for (std::size_t v = 0; v < n; ++v) offer(v);
  std::vector<std::size_t> step(n, 0);
  std::vector<bool> placed_at(n, false);
  for (std::size_t placed = 0; placed < n;) {
    std::size_t v = n;
    for (auto& queue : ready) {
      while (!queue.empty() && placed_at[queue.front()]) queue.pop_front();
      if (!queue.empty()) {
        v = queue.front();
        queue.pop_front();
        break;
      }
    }
    if (v == n) break;  // cannot happen: the hard edges left form no cycle
    placed_at[v] = true;
    step[v] = placed++;
    for (const std::size_t l : out_all[v]) {
      const std::size_t w = links[l].to;
      if (hard_back[l] || w == v || placed_at[w]) continue;
      --waiting[w][level(links[l])];
      offer(w);
    }
  }

  // 3. A backward edge is a back edge when it closes a cycle: both ends in one strongly connected
  // component over all edges.
  const auto comp = components(n, out_all, links);
  for (const auto& l : links) {
    if (l.from == l.to || (step[l.from] >= step[l.to] && comp[l.from] == comp[l.to])) out.insert(l.index);
  }
  return out;
}

}  // namespace talvo::flow
