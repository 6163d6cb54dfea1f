/*
 * Pins down how a flow definition is read, written and refused, along with the small helpers for
 * ids, labels and hints. Definitions enter through from_text or from_value and leave through
 * to_text and to_ojson, which keep a fixed key order, or through to_json, whose keys come out
 * sorted. The tests compare these forms with each other and with literal text, so a changed
 * default, key name or key order fails a comparison. The tests share no state.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/flows/flow_def.h"

namespace talvo::flow {
namespace {

// Table cases go through this, so from_value is handed a ready value and the text reader of
// FlowDef stays out of the result.
Json parsed(const std::string& text) { return Json::parse(text); }

// Keeps the order in which the object yields its keys, so comparing the result checks order as
// well as presence.
std::vector<std::string> keys_of(const OJson& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// Keys with a plain default are written out, while optional ones that hold nothing, such as
// task_id or a node's backend, stay out of the text.
TEST(FlowDefRecord, SmallestDefinitionTakesEveryDefaultAndWritesTheFileForm) {
  auto def = FlowDef::from_text(R"({"id": "a", "nodes": [{"id": "n"}]})");
  // Stops the test on failure, because the lines below dereference def. The error is formatted
  // only when the check fails.
  ASSERT_TRUE(def) << def.error().fmt();
  EXPECT_EQ(def->name, "");
  EXPECT_EQ(def->rev, 0u);
  EXPECT_FALSE(def->task_id);
  EXPECT_EQ(def->workdir, Workdir::fixed(""));
  EXPECT_EQ(def->max_concurrent_runs, 3u);
  EXPECT_EQ(def->max_executions, 50u);
  EXPECT_FALSE(def->enabled);
  EXPECT_TRUE(def->edges.empty());
  EXPECT_EQ(def->nodes[0].kind, NodeKind::agent);

  // Compared byte for byte, so the two-space indent, the 0.0 form of positions and the lack of a
  // final newline are all part of the file form.
  EXPECT_EQ(def->to_text(), R"({
  "id": "a",
  "name": "",
  "rev": 0,
  "workdir": {
    "mode": "fixed",
    "path": ""
  },
  "max_concurrent_runs": 3,
  "max_executions": 50,
  "enabled": false,
  "nodes": [
    {
      "id": "n",
      "name": "",
      "kind": "agent",
      "wait_all": false,
      "prompt": "",
      "outcomes": [],
      "pos": {
        "x": 0.0,
        "y": 0.0
      }
    }
  ],
  "edges": []
})");
  EXPECT_EQ(json::dump_pretty(def->to_ojson()), def->to_text());
}

// The node's known keys are given in exactly the reverse of the written order, so the expected
// order cannot come from the input. The key "unknown" is read without complaint and dropped.
TEST(FlowDefRecord, EveryNodeKeyWrittenInOrderAndReadBackEqual) {
  const std::string full = R"({"id": "f", "name": "F", "rev": 4, "space_id": "t1",
    "workdir": {"mode": "multi", "projects": ["p", "q"]}, "max_concurrent_runs": 1, "max_executions": 9,
    "enabled": true,
    "nodes": [{"pos": {"y": 2, "x": 1.5}, "outcomes": ["ok"], "council": "c", "changes": ["title"],
               "stage": "in_review", "provider": "github", "event": "task.updated", "cron": "* * * * *",
               "prompt": "p", "force_off": true, "fast": {"level": 2}, "mode": "m", "effort": "e", "model": "x",
               "backend": "b", "wait_all": true, "target": "root", "kind": "council", "name": "N", "id": "n",
               "unknown": [1]}],
    "edges": [{"from": "n", "to": "n", "on": "completed", "max_traversals": 2}]})";
  auto def = FlowDef::from_text(full);
  ASSERT_TRUE(def) << def.error().fmt();
  // The input says space_id, which is read as another name for task_id and written back as
  // task_id.
  EXPECT_EQ(def->task_id, "t1");
  const OJson node = def->to_ojson()["nodes"][0];
  EXPECT_EQ(keys_of(node), (std::vector<std::string>{
                               "id",       "name",  "kind",    "target",    "wait_all", "backend", "model",
                               "effort",   "mode",  "fast",    "force_off", "prompt",   "cron",    "event",
                               "provider", "stage", "changes", "council",   "outcomes", "pos"}));
  EXPECT_EQ(keys_of(def->to_ojson()),
            (std::vector<std::string>{"id", "name", "rev", "task_id", "workdir", "max_concurrent_runs",
                                      "max_executions", "enabled", "nodes", "edges"}));
  // The whole number 2 comes back as 2.0, and x is written before y although the input gives y
  // first.
  EXPECT_EQ(json::dump(node["pos"]), R"({"x":1.5,"y":2.0})");
  EXPECT_EQ(json::dump(def->to_ojson()["edges"][0]),
            R"({"from":"n","to":"n","on":"completed","max_traversals":2})");

  // Both readers must rebuild an equal record: the text one from the ordered form, the value one
  // from the sorted form.
  auto again = FlowDef::from_text(def->to_text());
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_EQ(*again, *def);
  auto from_value = FlowDef::from_value(def->to_json());
  ASSERT_TRUE(from_value) << from_value.error().fmt();
  EXPECT_EQ(*from_value, *def);
}

TEST(FlowDefRecord, NullsAndLeftOutKeys) {
  struct Case {
    std::string def;
    std::string expect;  // a fragment of the compact value form
  };
  // A null counts as a missing key, so "fast": null vanishes while "fast": false is kept. In the
  // same way max_traversals 0 is written and differs from a limit that was left out.
  const Case cases[] = {
      {R"({"id": "a", "task_id": null, "nodes": []})", R"("name":"","nodes":[],"rev":0)"},
      {R"({"id": "a", "nodes": [{"id": "n", "kind": null, "fast": null, "changes": []}]})",
       R"({"id":"n","kind":"agent","name":"","outcomes":[],"pos":{"x":0.0,"y":0.0},"prompt":"","wait_all":false})"},
      {R"({"id": "a", "nodes": [{"id": "n", "fast": false}]})", R"("fast":false)"},
      {R"({"id": "a", "nodes": [{"id": "n", "fast": "on"}]})", R"("fast":"on")"},
      {R"({"id": "a", "nodes": [], "edges": [{"from": "a", "to": "b", "on": "x", "max_traversals": 0}]})",
       R"({"from":"a","max_traversals":0,"on":"x","to":"b"})"},
      {R"({"id": "a", "nodes": [], "edges": [{"from": "a", "to": "b", "on": "x"}]})",
       R"({"from":"a","on":"x","to":"b"})"},
      {R"({"id": "a", "nodes": [], "workdir": {"mode": "multi"}})", R"({"mode":"multi","projects":[]})"},
      {R"({"id": "a", "nodes": [], "name": null, "rev": null, "workdir": null})",
       R"("max_executions":50,"name":"","nodes":[],"rev":0,"workdir":{"mode":"fixed","path":""})"},
  };
  for (const auto& c : cases) {
    auto def = FlowDef::from_value(parsed(c.def));
    ASSERT_TRUE(def) << c.def << ": " << def.error().fmt();
    // Because keys are sorted and the text is compact, a fragment with neighbouring keys also
    // proves that no other key stands between them. The whole node object in the second case shows
    // that empty changes are left out.
    EXPECT_NE(json::dump(def->to_json()).find(c.expect), std::string::npos)
        << c.def << "\n  gave " << json::dump(def->to_json());
    // No case sets a task, and one gives it as null; in neither form may the key be written.
    EXPECT_EQ(json::dump(def->to_json()).find("task_id"), std::string::npos) << c.def;
  }
}

TEST(FlowDefRecord, RefusedDefinitionsNameTheirFault) {
  struct Case {
    std::string def;
    // A fragment of the expected message; empty marks a definition that must be accepted.
    std::string error;
  };
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold, so it must be refused
  // rather than wrap to 0. Variant names are case-sensitive, 3.0 is no integer even though it is
  // whole, and task_id beside space_id counts as a repeated key even when both hold the same text.
  const Case cases[] = {
      {R"({"id": "a"})", "missing field `nodes`"},
      {R"({"id": "a", "nodes": [], "task_id": "t", "space_id": "t"})", "duplicate field `task_id`"},
      {R"({"id": "a", "nodes": [], "edges": [{"from": "a", "to": "b", "on": "x", "max_traversals": 4294967296}]})",
       "4294967296"},
      {R"({"id": "a", "nodes": [], "workdir": {"mode": "Fixed", "path": "/x"}})",
       "unknown variant `Fixed`, expected one of `worktree`, `multi`, `fixed`"},
      {R"({"id": "a", "nodes": [], "workdir": {"mode": "fixed"}})", "missing field `path`"},
      {R"({"id": "a", "nodes": [], "workdir": {"path": "/x"}})", "missing field `mode`"},
      {R"({"id": "a", "nodes": [{"id": "n", "kind": "gate"}]})", "unknown variant `gate`"},
      {R"({"id": "a", "nodes": [{"id": "n", "stage": "Done"}]})", "unknown variant `Done`"},
      {R"({"id": "a", "nodes": [{"id": "n", "pos": {"x": 1}}]})", "missing field `y`"},
      {R"({"id": "a", "nodes": [], "rev": 3.0})", "floating point"},
      {R"({"id": "a", "nodes": [], "max_executions": -1})", "-1"},
      {R"({"id": "a", "nodes": [], "enabled": null})", ""},  // null on a defaulted key reads as absent
  };
  for (const auto& c : cases) {
    auto def = FlowDef::from_value(parsed(c.def));
    if (c.error.empty()) {
      EXPECT_TRUE(def) << c.def;
      continue;
    }
    ASSERT_FALSE(def) << c.def;
    EXPECT_NE(def.error().fmt().find(c.error), std::string::npos) << c.def << ": " << def.error().fmt();
  }
  // The text reader also names the key repeated in the text, and where it is.
  auto repeated = FlowDef::from_text("{\"id\": \"a\", \"id\": \"b\", \"nodes\": []}");
  ASSERT_FALSE(repeated);
  // rfind with position 0 tests for a prefix, which leaves the rest of the position text free.
  EXPECT_EQ(repeated.error().fmt().rfind("duplicate field `id` at line 1", 0), 0u) << repeated.error().fmt();
}

TEST(FlowDefRecord, SortByIdComparesBytes) {
  std::vector<FlowDef> defs(3);
  defs[0].id = "b";
  defs[1].id = "a.b";
  defs[2].id = "a";
  // "a" is a prefix of "a.b" and so sorts before it.
  sort_by_id(defs);
  EXPECT_EQ(defs[0].id + " " + defs[1].id + " " + defs[2].id, "a a.b b");
}

TEST(FlowDefHelpers, IdRuleShortIdsLabelsAndHints) {
  // 64 characters is the longest id allowed; the loop below starts at 65.
  EXPECT_TRUE(id_ok(std::string(64, 'a')));
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a b"), std::string("é")}) {
    EXPECT_FALSE(id_ok(bad)) << bad;
  }
  // id_ok looks at length and characters alone, so ".." passes. def_id_ok also refuses "." and
  // "..", which mean folders when used in a path.
  EXPECT_TRUE(id_ok(".."));
  EXPECT_FALSE(def_id_ok(".."));
  EXPECT_FALSE(def_id_ok("."));
  EXPECT_TRUE(def_id_ok("a.b"));

  // The leading r is dropped and the next eight characters are kept; an id of another form gives
  // empty text.
  EXPECT_EQ(short_id("r0123456789ab"), "01234567");
  EXPECT_EQ(short_id("run-xyz"), "");

  NodeDef n;
  n.id = "n1";
  // A name of blanks counts as no name, so the label falls back to the id. A name with other
  // characters is returned untrimmed.
  n.name = "  ";
  EXPECT_EQ(n.label(), "n1");
  n.name = " Review ";
  EXPECT_EQ(n.label(), " Review ");

  // The hint begins with the last part of the folder path, which is empty for an empty path, so
  // the separator then comes first.
  EXPECT_EQ(flow_hint(Workdir::fixed("")), " · fixed folder");
  EXPECT_EQ(flow_hint(Workdir::fixed("/w/app")), "app · fixed folder");
  EXPECT_EQ(flow_hint(Workdir::worktree("p1")), "p1 · worktree");
  EXPECT_EQ(flow_hint(Workdir::multi({"a", "b"})), "a, b · multi-repo");
  EXPECT_EQ(flow_hint(Workdir::multi({})), "Follow triggering task");

  EXPECT_EQ(normalize_legacy_event_topic("github.pr.picked"), "task.picked");
  EXPECT_EQ(normalize_legacy_event_topic("github.issue.opened"), "task.created");
  // The match is case-sensitive, and a topic that isn't a legacy one gives nullopt, not the topic
  // unchanged.
  EXPECT_EQ(normalize_legacy_event_topic("GitHub.pr.opened"), std::nullopt);
}

}  // namespace
}  // namespace talvo::flow
