/*
 * Checks how a flow's edges are split into forward and back edges, and the walks that follow the
 * forward ones. Small graphs are built from letters; back_edges then returns positions in the
 * definition's edge list, and the incoming, reachable, ancestor and entry queries leave those
 * edges out. A table fixes which edge of a loop is cut, one drawn graph fixes the walks, and
 * random graphs check the properties that tie them together.
 */
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/flows/flow_graph.h"

namespace talvo::flow {
namespace {

// A case may give just the two ends, as in {"a", "b"}, and the edge then has no limit.
struct E {
  std::string from, to;
  bool limited = false;  // carries max_traversals
};

// Nodes named by the letters of `nodes`; a node whose letter is upper case waits for all.
FlowDef graph(const std::string& nodes, const std::vector<E>& edges) {
  FlowDef def;
  def.id = "g";
  for (char c : nodes) {
    NodeDef n;
    // Ids are lower case even for a waiting node, so edges name node 'B' as "b".
    n.id = std::string(1, static_cast<char>(std::tolower(c)));
    n.wait_all = std::isupper(static_cast<unsigned char>(c)) != 0;
    def.nodes.push_back(n);
  }
  // Edges keep the order of the list, so an expected index is the position in the case's own edge
  // list.
  for (const auto& e : edges) {
    EdgeDef d;
    d.from = e.from;
    d.to = e.to;
    d.on = "completed";
    if (e.limited) d.max_traversals = 2;
    def.edges.push_back(d);
  }
  return def;
}

TEST(FlowGraph, BackEdgesCutCyclesWhereTheDefinitionSays) {
  struct Case {
    std::string name;
    FlowDef def;
    std::set<std::size_t> back;
  };
  // The loop a to b to a shows the order of preference. With nothing else to go by, edge 1 is cut
  // because it runs against the definition order. A limit on edge 0 moves the cut there, and so
  // does making a the join, since edge 0 then leaves a join. An edge to an earlier node with no
  // path back, such as b to c in "cab", closes no loop and stays forward.
  const Case cases[] = {
      {"self loop", graph("a", {{"a", "a"}}), {0}},
      {"two nodes, definition order", graph("ab", {{"a", "b"}, {"b", "a"}}), {1}},
      {"the limited edge is the loop", graph("ab", {{"a", "b", true}, {"b", "a"}}), {0}},
      {"an edge out of a join is soft", graph("aB", {{"a", "b"}, {"b", "a"}}), {1}},
      {"join placed late", graph("Ab", {{"a", "b"}, {"b", "a"}}), {0}},
      {"cross edge is forward", graph("abc", {{"a", "b"}, {"a", "c"}, {"c", "b"}}), {}},
      {"later to earlier without a path back", graph("cab", {{"a", "b"}, {"b", "c"}}), {}},
      {"review loop", graph("abcd", {{"a", "b"}, {"b", "c"}, {"c", "b", true}, {"c", "d"}}), {2}},
      {"unknown ids take no part", graph("ab", {{"a", "x"}, {"x", "a"}, {"a", "b"}}), {}},
      {"no edges", graph("ab", {}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(back_edges(c.def), c.back) << c.name;
}

TEST(FlowGraph, ForwardWalks) {
  // a -> b -> d, a -> c -> d, d -> e, e -> b (a loop back), f alone.
  const auto def =
      graph("abcDef", {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}, {"d", "e"}, {"e", "b", true}});
  // Everything below rests on edge 5 being cut, so the test stops if it isn't.
  ASSERT_EQ(back_edges(def), (std::set<std::size_t>{5}));
  EXPECT_EQ(forward_incoming_edges(def, "d"), (std::vector<std::size_t>{2, 3}));
  // Edge 5 also enters b but is a back edge, so edge 0 alone is returned.
  EXPECT_EQ(forward_incoming_edges(def, "b"), (std::vector<std::size_t>{0}));
  EXPECT_EQ(forward_reachable_from(def, "b"), (std::set<std::string>{"b", "d", "e"}));
  // The walk includes the stop node d but doesn't go past it, so e is missing.
  EXPECT_EQ(forward_reachable_from(def, "a", "d"), (std::set<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(upstream_forward_ancestors(def, "d"), (std::set<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(upstream_forward_ancestors(def, "a"), (std::set<std::string>{"a"}));
  // f has no edges at all and still counts as an entry node.
  EXPECT_EQ(entry_nodes(def), (std::vector<std::string>{"a", "f"}));
  // Ids named only by edges are walked too.
  const auto loose = graph("a", {{"a", "x"}});
  EXPECT_EQ(forward_reachable_from(loose, "a"), (std::set<std::string>{"a", "x"}));
}

// On random graphs with cycles: the forward edges form no cycle, so every node reaches the run
// through an entry node, and the walks agree with each other.
TEST(FlowGraph, RandomGraphsWithCycles) {
  // The seed is fixed, so a round number in a failure message names the same graph on the next
  // run.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 1 + rng() % 7;
    std::string nodes;
    // About one node in four is a join. With at most 7 nodes the letters stay within a to g.
    for (std::size_t i = 0; i < n; ++i) nodes += static_cast<char>((rng() % 4 == 0 ? 'A' : 'a') + i);
    std::vector<E> edges;
    // Up to 2n + 1 edges, so 15 for 7 nodes; self loops and repeated edges can occur.
    const std::size_t m = rng() % (2 * n + 2);
    for (std::size_t i = 0; i < m; ++i) {
      edges.push_back({std::string(1, static_cast<char>('a' + rng() % n)),
                       std::string(1, static_cast<char>('a' + rng() % n)), rng() % 5 == 0});
    }
    const auto def = graph(nodes, edges);
    const auto back = back_edges(def);
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << ", graph " << json::dump(def.to_json()["edges"]));

    // Kahn's algorithm over the forward edges must place every node.
    std::vector<int> indegree(n, 0);
    for (std::size_t i = 0; i < def.edges.size(); ++i) {
      if (!back.contains(i)) ++indegree[def.edges[i].to[0] - 'a'];
    }
    std::vector<std::size_t> ready;
    for (std::size_t v = 0; v < n; ++v) {
      if (indegree[v] == 0) ready.push_back(v);
    }
    std::size_t placed = 0;
    while (!ready.empty()) {
      const auto v = ready.back();
      ready.pop_back();
      ++placed;
      // The decrement comes last in the condition, so it runs just for forward edges leaving v.
      // Repeated edges were counted one by one and are taken off one by one.
      for (std::size_t i = 0; i < def.edges.size(); ++i) {
        if (!back.contains(i) && static_cast<std::size_t>(def.edges[i].from[0] - 'a') == v &&
            --indegree[def.edges[i].to[0] - 'a'] == 0) {
          ready.push_back(def.edges[i].to[0] - 'a');
        }
      }
    }
    EXPECT_EQ(placed, n) << "the forward edges hold a cycle";

    // Every back edge closes a cycle: its source is reachable from its target.
    for (auto i : back) {
      const auto& e = def.edges[i];
      // Starting with the target already seen lets a self loop pass at once. This search follows
      // all edges, back edges included.
      std::set<std::string> seen{e.to};
      std::vector<std::string> stack{e.to};
      while (!stack.empty()) {
        const auto id = stack.back();
        stack.pop_back();
        for (const auto& x : def.edges) {
          if (x.from == id && seen.insert(x.to).second) stack.push_back(x.to);
        }
      }
      EXPECT_TRUE(seen.contains(e.from)) << "back edge " << i << " closes no cycle";
    }

    const auto entries = entry_nodes(def);
    // A graph with at least one node and no forward cycle must have a node without incoming
    // forward edges.
    EXPECT_FALSE(entries.empty());
    std::set<std::string> from_entries;
    for (const auto& entry : entries) {
      EXPECT_TRUE(forward_incoming_edges(def, entry).empty()) << entry;
      const auto reach = forward_reachable_from(def, entry);
      from_entries.insert(reach.begin(), reach.end());
    }
    for (const auto& node : def.nodes) {
      EXPECT_TRUE(from_entries.contains(node.id)) << node.id << " is reached from no entry node";
      // Ancestors include the node itself, which also reaches itself, so that pair passes too.
      for (const auto& up : upstream_forward_ancestors(def, node.id)) {
        EXPECT_TRUE(forward_reachable_from(def, up).contains(node.id)) << up << " does not reach " << node.id;
      }
    }
  }
}

}  // namespace
}  // namespace talvo::flow
