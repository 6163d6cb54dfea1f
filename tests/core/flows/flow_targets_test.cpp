/*
 * Checks where a flow works and what its scope is called: whether an event's projects fit a flow's
 * workdir, which folder a run's node resolves to, and the label taken from an event. Registries
 * and runs are built by hand over temporary folders, without an engine. The execution target test
 * keeps changing one run, so each step relies on the mounts, task and node targets set before it.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/flows/flow_targets.h"
#include "support/base/temp_dir.h"
#include "support/records.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

bus::BusEvent event_naming(std::vector<std::string> projects) {
  bus::BusEvent e;
  e.topic = "task.updated";
  e.subject.project_ids = std::move(projects);
  return e;
}

TEST(FlowTargets, ProjectMatchesFlowByWorkdirMode) {
  testing::TempDir dir;
  registry::Registry reg;
  reg.projects = {testing::one_tree_project(dir / "app")};
  auto p2 = testing::one_tree_project(dir / "web", "w2");
  // The second project needs its own id, or the cases could not tell the two apart.
  p2.id = "p2";
  reg.projects.push_back(p2);
  FlowDef def;
  struct Case {
    Workdir workdir;
    std::vector<std::string> named;
    bool match;
  };
  // A worktree flow refuses an event that names a second project as well, while a multi flow only
  // needs its own among those named. An empty multi list accepts even the unknown "p9". A fixed
  // folder is tied to the project that contains it; "/elsewhere" lies in none, so "p2" passes.
  const Case cases[] = {
      {Workdir::worktree("app"), {}, true},
      {Workdir::worktree("app"), {"p1"}, true},
      {Workdir::worktree("app"), {"p2"}, false},
      {Workdir::worktree("app"), {"p1", "p2"}, false},
      {Workdir::worktree("nope"), {}, false},
      {Workdir::multi({}), {"p9"}, true},
      {Workdir::multi({"web"}), {"p1", "p2"}, true},
      {Workdir::multi({"web"}), {"p1"}, false},
      {Workdir::fixed((dir / "app").string()), {"p1"}, true},
      {Workdir::fixed((dir / "app").string()), {"p2"}, false},
      {Workdir::fixed("/elsewhere"), {"p2"}, true},
  };
  for (const auto& c : cases) {
    def.workdir = c.workdir;
    EXPECT_EQ(project_matches_flow(reg, def, event_naming(c.named)), c.match)
        << json::dump(c.workdir.to_json()) << " with " << c.named.size() << " projects";
  }
}

TEST(FlowTargets, ExecutionTargetOfRunsAndPlanFlows) {
  testing::TempDir dir;
  stdfs::create_directories(dir / "run");
  stdfs::create_directories(dir / "hub");
  stdfs::create_directories(dir / "app");
  registry::Registry reg;
  reg.projects = {testing::one_tree_project(dir / "app")};
  reg.tasks.push_back(testing::hub_task(dir / "hub", "p1", "w1", "api"));
  registry::TaskRec single;
  single.id = "t-one";
  single.worktree_id = "w1";
  reg.tasks.push_back(single);

  flow::Run run;
  run.workdir = (dir / "run").string();
  run.worktree_id = "w-run";
  run.def.workdir = Workdir::worktree("app");
  NodeDef n;
  n.id = "n";
  run.def.nodes.push_back(n);
  // `n` is reused after being copied into the list, so only the second node, "m", has a target.
  n.id = "m";
  n.target = "api";
  run.def.nodes.push_back(n);

  auto root = resolve_run_execution_target(run, "n", reg);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->is_git);
  EXPECT_EQ(root->git_worktrees.size(), 1u);
  EXPECT_FALSE(root->task_target);
  EXPECT_EQ(resolve_run_execution_target(run, "m", reg).error().fmt(), R"(m: unknown mount target "api".)");

  // The "web" folder is never created, which the missing folder check below depends on.
  run.mounts = {{"api", "p1", "w1", (dir / "app").string(), std::nullopt, true},
                {"web", "p2", "w2", (dir / "gone").string(), std::nullopt, true}};
  run.task_id = "t-x";
  auto mounted = resolve_run_execution_target(run, "m", reg);
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mounted->dir, dir / "app");
  EXPECT_EQ(mounted->task_target, std::pair(std::string("t-x"), std::string("api")));
  EXPECT_FALSE(resolve_run_execution_target(run, "n", reg)->is_git)
      << "two mounts: the root is no repository";
  run.def.nodes[1].target = "web";
  EXPECT_EQ(resolve_run_execution_target(run, "m", reg).error().fmt(),
            "Mount folder doesn't exist: " + (dir / "gone").string());

  run.mounts.clear();
  // With the mounts gone, "api" is looked up in the hub task of the definition. That task also
  // wins over the run's own "t-x", as the root's task target shows.
  run.def.task_id = "t-hub";
  run.def.nodes[1].target = "api";
  auto hub = resolve_run_execution_target(run, "m", reg);
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->dir, dir / "app");
  EXPECT_TRUE(hub->is_git);
  auto hub_root = resolve_run_execution_target(run, "n", reg);
  EXPECT_EQ(hub_root->dir, dir / "hub");
  EXPECT_FALSE(hub_root->is_git);
  EXPECT_EQ(hub_root->task_target, std::pair(std::string("t-hub"), std::string("root")));

  run.def.task_id = "t-one";
  EXPECT_EQ(resolve_run_execution_target(run, "m", reg).error().fmt(),
            R"(m: unknown mount target "api" on single-repo task.)");
  EXPECT_TRUE(resolve_run_execution_target(run, "n", reg)->is_git);
}

// A summary with text in it comes first, then the first line of the event's text, then the topic.
// The text is trimmed but the summary is not: its two leading spaces count, leaving 118 of the 120
// characters for the x's.
TEST(FlowTargets, ScopeLabels) {
  bus::BusEvent e;
  e.topic = "task.created";
  EXPECT_EQ(scope_label(e), "task.created");
  e.data = Json{{"text", "\nsecond line has words"}};
  e.summary = "   ";
  EXPECT_EQ(scope_label(e), "task.created");
  e.data = Json{{"text", "  first  \r\nsecond"}};
  EXPECT_EQ(scope_label(e), "first");
  e.summary = "  " + std::string(300, 'x');
  EXPECT_EQ(scope_label(e), "  " + std::string(118, 'x'));
}

}  // namespace
}  // namespace talvo::flow
