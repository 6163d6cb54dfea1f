/*
 * Checks the rules a flow must meet before it is accepted, and the steps that bring older or
 * incomplete definitions into shape. A fixture supplies real folders and a registry of projects
 * and tasks, because the rules on workdirs and node targets depend on both. Case tables feed JSON
 * through the fixture into validate and compare the whole message, with empty text for a pass. The
 * remaining tests cover a large graph, normalize_def, migrate_loaded_def, and how projects, plan
 * folders and mount aliases are worked out.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/flows/flow_graph.h"
#include "store/flows/flow_validate.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/records.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

// Projects "app" (p1, folder .../app) and "web" (p2, folder .../other/app, so its alias collides),
// task "t-hub" with a hub mounting p1 as "api", task "t-one" on p1's worktree w1, task "t-none"
// without any folder.
struct ValidateFixture {
  testing::TempDir dir;
  registry::Registry reg;

  ValidateFixture() {
    // The folders must really exist, since the checks on workdirs and plan roots look at the disk.
    stdfs::create_directories(dir / "app");
    stdfs::create_directories(dir / "other/app");
    stdfs::create_directories(dir / "hub");
    auto p1 = testing::one_tree_project(dir / "app");
    auto p2 = testing::one_tree_project(dir / "other/app", "w2");
    p2.id = "p2";
    p2.alias = "web";
    reg.projects = {p1, p2};
    reg.tasks.push_back(testing::hub_task(dir / "hub", "p1", "w1", "api"));
    registry::TaskRec one;
    one.id = "t-one";
    one.worktree_id = "w1";
    reg.tasks.push_back(one);
    registry::TaskRec none;
    none.id = "t-none";
    reg.tasks.push_back(none);
  }

  FlowDef def(const std::string& json) const {
    auto d = FlowDef::from_value(Json::parse(json));
    // EXPECT is used because ASSERT can't appear in a function that returns a value. After a
    // failure an empty definition is returned, so the rest of the table still runs.
    EXPECT_TRUE(d) << json << ": " << (d ? "" : d.error().fmt());
    return d.value_or(FlowDef{});
  }

  // Turns a pass into empty text, so accepted and refused definitions can be compared in the same
  // way.
  std::string check(const std::string& json) const {
    auto ok = validate(def(json), reg);
    return ok ? "" : ok.error().fmt();
  }
};

// A workdir that passes, for cases about something else.
std::string fixed_at(const ValidateFixture& f) {
  // Gives just the key and its value, without outer braces, so that a case can splice it between
  // its other keys.
  return R"("workdir": {"mode": "fixed", "path": ")" + f.dir.path().string() + R"("})";
}

// validate reports the first fault it meets, so a case must be right in everything checked before
// its own rule. The third case has no nodes and also a run limit of 0, and the message is about
// the nodes; the fourth adds a node, and the run limit is reported.
TEST(FlowValidate, EveryMessageInCheckOrder) {
  ValidateFixture f;
  const std::string w = fixed_at(f);
  // An agent node needs a prompt, so this is about the least that passes the node checks.
  const std::string agent = R"({"id": "a", "prompt": "go"})";
  struct Case {
    std::string def;
    // The whole message, not a fragment, so any change of wording must be made here too.
    std::string error;
  };
  // What a node target may name depends on where the flow runs. A hub task offers its mounts, and
  // a task with a single worktree offers just root. A multi workdir offers aliases taken from the
  // folder names, so app and web, both in folders called app, become app and app-2. A multi
  // workdir without projects has no aliases to compare with, so only the form of the target is
  // checked: "x y" and ".." fail, while "x" would pass.
  const std::vector<Case> cases = {
      {R"({"id": "a b", "nodes": []})", R"(Flow id must be letters, digits, -_. (≤64): "a b")"},
      {R"({"id": "..", "nodes": []})", R"(Flow id must be letters, digits, -_. (≤64): "..")"},
      {R"({"id": "f", "nodes": [], "max_concurrent_runs": 0})", "An agentflow needs at least one node."},
      {R"({"id": "f", "nodes": [)" + agent + R"(], "max_concurrent_runs": 0})",
       "max_concurrent_runs must be at least 1"},
      {R"({"id": "f", "nodes": [)" + agent + R"(]})", "workdir is required when task_id is not set."},
      {R"({"id": "f", "workdir": {"mode": "fixed", "path": "/nope"}, "nodes": [)" + agent + "]}",
       "Folder doesn't exist: /nope"},
      {R"({"id": "f", "workdir": {"mode": "worktree", "project": "zzz"}, "nodes": [)" + agent + "]}",
       "No Project named zzz."},
      {R"({"id": "f", "workdir": {"mode": "multi", "projects": ["app", "zzz"]}, "nodes": [)" + agent + "]}",
       "No Project named zzz."},
      {R"({"id": "f", "task_id": "t-none", "nodes": [)" + agent + "]}",
       "This task has no active worktree or multi-repo hub yet. Start the task first."},
      {R"({"id": "f", "task_id": "t-gone", "nodes": [)" + agent + "]}", "unknown task"},
      {R"({"id": "f", "task_id": "t-one", "workdir": {"mode": "worktree", "project": "app"}, "nodes": [)" +
           agent + "]}",
       "A task-scoped agentflow cannot use worktree mode."},
      {R"({"id": "f", "task_id": "t-one", "workdir": {"mode": "fixed", "path": "/nope"}, "nodes": [)" +
           agent + "]}",
       "Folder doesn't exist: /nope"},
      {R"({"id": "f", )" + w + R"(, "nodes": [{"id": "a b"}]})",
       R"(Node id must be letters, digits, -_. (≤64): "a b")"},
      {R"({"id": "f", )" + w + R"(, "nodes": [{"id": ".."}]})",
       R"(Node id must be letters, digits, -_. (≤64): "..")"},
      {R"({"id": "f", )" + w + R"(, "nodes": [{"id": "."}]})",
       R"(Node id must be letters, digits, -_. (≤64): ".")"},
      {R"({"id": "f", )" + w + R"(, "nodes": [)" + agent + "," + agent + "]}", "Two nodes share the id a."},
      {R"({"id": "f", "task_id": "t-one", "nodes": [{"id": "a", "prompt": "p", "target": "api"}]})",
       R"(a: node target "api" is not available on a single-repo task (omit target or use "root", or mount another project first).)"},
      {R"({"id": "f", "task_id": "t-hub", "nodes": [{"id": "a", "prompt": "p", "target": "web"}]})",
       R"(a: unknown mount target "web" (not mounted in task "t-hub").)"},
      {R"({"id": "f", "workdir": {"mode": "multi", "projects": ["app", "web"]}, "nodes": [{"id": "a", "prompt": "p", "target": "x"}]})",
       R"(a: unknown multi-repo target "x" (use one of: app, app-2).)"},
      {R"({"id": "f", "workdir": {"mode": "multi"}, "nodes": [{"id": "a", "prompt": "p", "target": "x y"}]})",
       R"(a: invalid target "x y".)"},
      {R"({"id": "f", "workdir": {"mode": "multi"}, "nodes": [{"id": "a", "prompt": "p", "target": ".."}]})",
       R"(a: invalid target "..".)"},
      {R"({"id": "f", )" + w + R"(, "nodes": [{"id": "a", "prompt": "p", "target": "api"}]})",
       R"(a: node target "api" requires multi-repo workdir or task_id.)"},
      {R"({"id": "f", )" + w + R"(, "nodes": [{"id": "a", "prompt": "p", "cron": "60 * * * *"}]})",
       "a: bad cron — 60 is out of range (0-59)"},
      {R"({"id": "f", )" + w + R"(, "nodes": [{"id": "a", "kind": "council", "council": "  "}]})",
       "a is a council node; pick a council."},
      {R"({"id": "f", )" + w +
           R"(, "nodes": [{"id": "a", "kind": "council", "council": "c", "outcomes": ["x"]}]})",
       "a is a council node; it can't carry a backend or outcomes."},
      {R"({"id": "f", )" + w + R"(, "nodes": [{"id": "a", "kind": "approval", "prompt": " "}]})",
       "a is an approval node; it can't carry a prompt, cron, backend, council or outcomes."},
      {R"({"id": "f", )" + w + R"(, "nodes": [{"id": "a", "prompt": "  "}]})", "a has no prompt."},
      {R"({"id": "f", )" + w +
           R"(, "nodes": [{"id": "a", "prompt": "p", "event": "github.issue.picked", "stage": "done"}]})",
       "a: stage and changes filters only work on event: task.updated."},
      {R"({"id": "f", )" + w +
           R"(, "nodes": [{"id": "a", "prompt": "p", "event": "task.updated", "changes": ["title", "color"]}]})",
       "a: color isn't a task change. Pick from title, body, labels, assignees, milestone, reopened, "
       "pr_opened, "
       "pr_merged, pr_closed, sources, stage, brief, notes."},
      {R"({"id": "f", )" + w + R"(, "nodes": [)" + agent +
           R"(], "edges": [{"from": "x", "to": "a", "on": "completed"}]})",
       "An edge points at a node that isn't there: x"},
      {R"({"id": "f", )" + w + R"(, "nodes": [)" + agent +
           R"(], "edges": [{"from": "a", "to": "y", "on": "completed"}]})",
       "An edge points at a node that isn't there: y"},
      {R"({"id": "f", )" + w + R"(, "nodes": [)" + agent +
           R"(], "edges": [{"from": "a", "to": "a", "on": "completed", "max_traversals": 0}]})",
       "a → a: max times per run must be at least 1."},
      {R"({"id": "f", )" + w + R"(, "nodes": [)" + agent +
           R"(], "edges": [{"from": "a", "to": "a", "on": "stuck"}]})",
       R"(a → a: edge condition "stuck" has been removed; nodes asking for user input resume automatically.)"},
      {R"({"id": "f", )" + w + R"(, "nodes": [)" + agent +
           R"(], "edges": [{"from": "a", "to": "a", "on": "joined"}]})",
       R"(a → a: edge condition "joined" has been retired; configure wait_all on the converging target node instead.)"},
      {R"({"id": "f", )" + w + R"(, "nodes": [)" + agent +
           R"(], "edges": [{"from": "a", "to": "a", "on": "approved"}]})",
       "a → a: can't route on approved — an outcome has to be declared on the source node first; approved / "
       "rejected "
       "belong to approval nodes."},
      {R"({"id": "f", )" + w + R"(, "nodes": [)" + agent +
           R"(], "edges": [{"from": "a", "to": "a", "on": "event: "}]})",
       "a → a: can't route on event:  — an outcome has to be declared on the source node first; approved / "
       "rejected "
       "belong to approval nodes."},
      {R"({"id": "f", )" + w +
           R"(, "nodes": [{"id": "a", "kind": "approval"}], "edges": [{"from": "a", "to": "a", "on": "failed"}]})",
       "a → a: can't route on failed — an outcome has to be declared on the source node first; approved / "
       "rejected "
       "belong to approval nodes."},
      {R"({"id": "f", )" + w +
           R"(, "nodes": [{"id": "a", "prompt": "p", "outcomes": ["ok"]}], "edges": [{"from": "a", "to": "a", "on": "outcome:no"}]})",
       "a → a: can't route on outcome:no — an outcome has to be declared on the source node first; approved "
       "/ "
       "rejected belong to approval nodes."},
  };
  for (const auto& c : cases) EXPECT_EQ(f.check(c.def), c.error) << c.def;
}

TEST(FlowValidate, AcceptedDefinitions) {
  ValidateFixture f;
  const std::string w = fixed_at(f);
  // These sit just inside the rules: a 64-character id, the target root outside a multi workdir,
  // and app-2 for the second project in a folder called app. The last case covers the edge
  // conditions by kind of node: a declared outcome or a named event from an agent, rejected from
  // an approval node and exhausted from a council. Its limit of 1 is the lowest allowed.
  const std::vector<std::string> good = {
      R"({"id": ")" + std::string(64, 'x') + R"(", )" + w +
          R"(, "nodes": [{"id": "a", "prompt": "p", "target": "root"}]})",
      R"({"id": "f", "workdir": {"mode": "worktree", "project": "app"}, "nodes": [{"id": "a", "prompt": "p", "target": "root"}]})",
      R"({"id": "f", "workdir": {"mode": "multi", "projects": ["app", "web"]}, "nodes": [{"id": "a", "prompt": "p", "target": "app-2"}]})",
      R"({"id": "f", "workdir": {"mode": "multi"}, "nodes": [{"id": "a", "prompt": "p", "target": "any.alias"}]})",
      R"({"id": "f", "task_id": "t-hub", "nodes": [{"id": "a", "prompt": "p", "target": "api"}]})",
      R"({"id": "f", "task_id": "t-one", "nodes": [{"id": "a", "prompt": "p", "target": "root"}]})",
      R"({"id": "f", )" + w +
          R"(, "nodes": [{"id": "a", "prompt": "p", "event": "task.updated", "changes": ["title", "labels"], "stage": "done"}]})",
      R"({"id": "f", )" + w +
          R"(, "nodes": [{"id": "a", "prompt": "p", "outcomes": ["ok"]}, {"id": "g", "kind": "approval"},
          {"id": "c", "kind": "council", "council": "k"}],
          "edges": [{"from": "a", "to": "g", "on": "outcome:ok"}, {"from": "a", "to": "g", "on": "event:x.y"},
                    {"from": "g", "to": "c", "on": "rejected"}, {"from": "c", "to": "a", "on": "exhausted", "max_traversals": 1}]})",
  };
  for (const auto& d : good) EXPECT_EQ(f.check(d), "") << d;
}

// 10,000 nodes in a chain, with a hard edge back every ten nodes and a loop from the last to the
// first, pass the checks with every back edge found (what it costs is held by
// bench/flow_large_bench).
TEST(FlowValidate, ALargeDefinitionIsChecked) {
  ValidateFixture f;
  FlowDef def;
  def.id = "big";
  // Points at an existing folder, so that validate gets past the workdir and on to the nodes and
  // edges.
  def.workdir.mode = Workdir::Mode::fixed;
  def.workdir.path = f.dir.path().string();
  constexpr std::size_t kNodes = 10'000;
  for (std::size_t i = 0; i < kNodes; ++i) {
    NodeDef n;
    n.id = "n" + std::to_string(i);
    n.prompt = "go";
    def.nodes.push_back(std::move(n));
  }
  // Written as i + 1 < kNodes because each step links node i to the next one; the last node has no
  // successor in the chain.
  for (std::size_t i = 0; i + 1 < kNodes; ++i) {
    def.edges.push_back(EdgeDef{def.nodes[i].id, def.nodes[i + 1].id, "completed", std::nullopt});
    // True for i = 9, 19 and so on up to 9989, which makes 999 edges back. i = 9999 is never
    // reached, as the loop ends at 9998.
    if (i % 10 == 9)
      def.edges.push_back(EdgeDef{def.nodes[i + 1].id, def.nodes[i].id, "failed", std::nullopt});
  }
  // Added last, so its index is def.edges.size() - 1, which is looked up below.
  def.edges.push_back(EdgeDef{def.nodes.back().id, def.nodes.front().id, "failed", 2});

  const auto ok = validate(def, f.reg);
  const auto back = back_edges(def);
  const auto entries = entry_nodes(def);
  ASSERT_TRUE(ok) << ok.error().fmt();
  // 999 edges within the chain plus the closing loop make 1000, which is 10,000 / 10.
  EXPECT_EQ(back.size(), kNodes / 10);
  EXPECT_TRUE(back.contains(def.edges.size() - 1));
  // The closing loop enters n0 but is a back edge, so n0 still has no forward edge coming in and
  // starts the run.
  EXPECT_EQ(entries, std::vector<std::string>{"n0"});
}

TEST(FlowValidate, NormalizeTranslatesTopicsAndFillsThePlanFolder) {
  ValidateFixture f;
  auto def = f.def(R"({"id": "f", "task_id": "t-one", "nodes": [{"id": "a", "event": "github.pr.merged"},
                      {"id": "b", "event": "github.issue.opened", "provider": "gitlab"}]})");
  ASSERT_TRUE(normalize_def(def, f.reg));
  // The old topic names its provider, so translating it also fills in github when the node has
  // none.
  EXPECT_EQ(def.nodes[0].event, "pr.merged");
  EXPECT_EQ(def.nodes[0].provider, "github");
  EXPECT_EQ(def.nodes[1].event, "task.created");
  // A provider that was already set is kept, even though the old topic began with github.
  EXPECT_EQ(def.nodes[1].provider, "gitlab");
  // The definition gave no workdir, so it takes the folder of the task's worktree.
  EXPECT_EQ(def.workdir, Workdir::fixed((f.dir / "app").string()));

  // A workdir that is already set wins over the hub folder of the task. The path isn't checked at
  // this point: nothing here creates /kept.
  auto chosen =
      f.def(R"({"id": "f", "task_id": "t-hub", "workdir": {"mode": "fixed", "path": "/kept"}, "nodes": []})");
  ASSERT_TRUE(normalize_def(chosen, f.reg));
  EXPECT_EQ(chosen.workdir, Workdir::fixed("/kept"));

  // This task has neither a worktree nor a hub, so there is no folder to fill in and the call
  // fails.
  auto homeless =
      f.def(R"({"id": "f", "task_id": "t-none", "nodes": [{"id": "a", "event": "github.pr.opened"}]})");
  auto refused = normalize_def(homeless, f.reg);
  ASSERT_FALSE(refused);
  // Topics are translated before the folder is looked up, so a refused definition has already been
  // changed in part. A caller can't treat it as untouched after an error.
  EXPECT_EQ(homeless.nodes[0].event, "pr.opened");
}

TEST(FlowValidate, MigrateLoadedDefNotesRetiredTopicsAndEdges) {
  ValidateFixture f;
  auto def = f.def(R"({"id": "f", "nodes": [{"id": "a", "event": "github.issue.closed"}],
                      "edges": [{"from": "a", "to": "a", "on": "joined"}, {"from": "a", "to": "a", "on": "completed"}]})");
  // Must exist before the call, or the notes would be written without being captured.
  testing::StderrCapture err;
  const auto migrated = migrate_loaded_def(def);
  EXPECT_EQ(migrated.nodes[0].event, "task.done");
  EXPECT_EQ(migrated.nodes[0].provider, "github");
  // Retired edges stay in the migrated definition and cause just a note, so edge positions don't
  // shift.
  EXPECT_EQ(migrated.edges, def.edges);
  // Waits for words from the last note before the whole text is compared, so that the comparison
  // doesn't run on half of the output. The completed edge produces no note.
  ASSERT_TRUE(err.wait_for("ignoring at runtime"));
  EXPECT_EQ(err.text(),
            "flow f: migrating legacy event subscription \"github.issue.closed\" -> \"task.done\" (provider: "
            "github)\n"
            "flow f: legacy edge a → a uses deprecated on: \"joined\"; ignoring at runtime\n");
}

TEST(FlowValidate, ProjectsPlanRootsAndAliases) {
  ValidateFixture f;
  // The result holds project ids in the order the workdir names them, not in registry order. The
  // unknown zzz is left out without an error.
  EXPECT_EQ(flow_projects(f.reg, Workdir::multi({"web", "zzz", "app"})),
            (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ(flow_projects(f.reg, Workdir::worktree("zzz")), std::vector<std::string>{});
  // A fixed folder is traced back to its project by path: other/app is the folder of p2.
  EXPECT_EQ(flow_projects(f.reg, Workdir::fixed((f.dir / "other/app").string())),
            std::vector<std::string>{"p2"});

  auto hub = resolve_task_plan_root(f.reg, "t-hub");
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->dir, f.dir / "hub");
  // The plan root of a hub task is the hub itself, with its own worktree id, and not w1, the
  // worktree passed for the mounted project.
  EXPECT_EQ(hub->worktree_id, "w-hub-root");
  auto one = resolve_task_plan_root(f.reg, "t-one");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->worktree_id, "w1");
  // The folder is still on the disk, so the mark in the registry is enough for the worktree to be
  // refused, with the same message as for a missing folder.
  f.reg.projects[0].worktrees[0].lost = true;
  EXPECT_EQ(resolve_task_plan_root(f.reg, "t-one").error().fmt(),
            "Task worktree folder doesn't exist: " + (f.dir / "app").string());
  // Here the folder itself goes while the registry stays as it was. stdfs::remove deletes a folder
  // only when it is empty, so nothing may be put into the hub before this.
  stdfs::remove(f.dir / "hub");
  EXPECT_EQ(resolve_task_plan_root(f.reg, "t-hub").error().fmt(),
            "Task hub folder doesn't exist: " + (f.dir / "hub").string());

  // Numbering starts at 2 and goes on until a name is free: app and app-2 are taken, so app-3 is
  // chosen.
  EXPECT_EQ(unique_mount_alias({"app", "app-2"}, "app"), "app-3");
  // A blank alias becomes "repo", and the line below shows that this stand-by name is numbered
  // like any other.
  EXPECT_EQ(unique_mount_alias({}, "  "), "repo");
  EXPECT_EQ(unique_mount_alias({"repo"}, ""), "repo-2");
}

}  // namespace
}  // namespace talvo::flow
