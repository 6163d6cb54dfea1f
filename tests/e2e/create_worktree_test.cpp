// Starting work through the socket of a real runtime, on a clone of a bare origin: the worktree a
// request gets or gets back, the task it is bound to and the one "task.created" a new task is
// announced with, and the agentflow guard in front of it all.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "e2e/repo_runtime.h"

namespace talvo::e2e {
namespace {

namespace gitfx = testing::gitfx;

class CreateWorktreeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = gitfx::make_origin(base_);
    registry::Registry reg;
    reg.projects.push_back(testing::kind_project("p1", origin_.clone, protocol::ProjectKind::git, "w-main"));
    reg.projects[0].setup_script = "touch ran.txt";
    // The agent of an agentflow node: its requests stay inside the node.
    registry::AgentRec node;
    node.id = "node-agent";
    node.worktree_id = "w-main";
    node.backend = "claude";
    node.flow = protocol::FlowTag{"f1", "run1", "build", ""};
    reg.agents.push_back(node);
    // Its run is live, waiting at that node (the agents of runs that are not live are forgotten).
    const std::string repo = origin_.clone.string();
    const Json run = {
        {"id", "run1"},
        {"flow_id", "f1"},
        {"def", {{"id", "f1"}, {"nodes", Json::array({{{"id", "build"}, {"kind", "approval"}}})}}},
        {"status", "running"},
        {"created_ts", 1},
        {"workdir", repo},
        {"scopes", Json::array({{{"id", "root"}, {"workdir", repo}}})},
        {"executions",
         Json::array(
             {{{"scope", ""}, {"node", "build"}, {"agent_id", "node-agent"}, {"status", "pending"}}})}};
    testing::write_file(base_ / "data/flows/runs/run1/state.json", run.dump());
    ASSERT_NO_FATAL_FAILURE(s_.start_on(base_ / "data", reg));
  }
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  // The worktree of the snapshot with that id, or null.
  static Json worktree_in(const Json& snapshot, const std::string& id) {
    for (const auto& p : snapshot["projects"]) {
      for (const auto& w : p["worktrees"]) {
        if (w.value("id", "") == id) return w;
      }
    }
    return nullptr;
  }
  std::string registry_file() { return gitfx::read_text(base_ / "data" / "registry.json"); }

  testing::TempDir tmp_;
  const stdfs::path base_ = stdfs::canonical(tmp_.path());
  gitfx::Origin origin_;
  RuntimeSession s_;
};

TEST_F(CreateWorktreeE2E, NewReusedAndReclaimedWorktrees) {
  // An automatic branch alone names the branch, the label and the worktree.
  const Json made = s_.changed("create_worktree", Json{{"project_id", "p1"}, {"auto_branch", true}});
  const std::string id = made.value("worktree_id", "");
  const std::string task = made.value("task_id", "");
  EXPECT_EQ(made["existing_branch"], false);
  const Json w = worktree_in(made["snapshot"], id);
  const std::string branch = w.value("name", "");
  EXPECT_TRUE(std::regex_match(branch, std::regex("task-[0-9a-f]{6}"))) << made.dump();
  EXPECT_EQ(gitfx::head_branch(w.value("path", "")), branch);
  EXPECT_EQ(w["setup"], (Json{{"state", "running"}})) << "a new worktree starts the project's setup";

  // The new task is announced once, under its key.
  const auto events = s_.bus_events("task.created", 1);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].value("dedup_key", ""), "task:" + task + ":created");
  EXPECT_EQ(events[0]["subject"].value("task_id", ""), task);

  // The task's live worktree comes back, the registry file unwritten (once the setup's end is saved).
  EXPECT_EQ(s_.settled_setup(id), (Json{{"state", "ok"}}));
  const std::string file = registry_file();
  const Json again =
      s_.ok("create_worktree", Json{{"project_id", "p1"}, {"auto_branch", true}, {"task_id", task}});
  EXPECT_EQ(again.value("worktree_id", ""), id);
  EXPECT_EQ(again.value("task_id", ""), task);
  EXPECT_EQ(again["existing_branch"], true);
  EXPECT_EQ(registry_file(), file);

  // A branch that worktree is on answers with it and makes no task.
  const Json same =
      s_.ok("create_worktree", Json{{"project_id", "p1"}, {"label", "Other"}, {"branch", branch}});
  EXPECT_EQ(same.value("worktree_id", ""), id);
  EXPECT_EQ(same.value("task_id", ""), task);
  EXPECT_EQ(same["existing_branch"], true);
  EXPECT_EQ(same["snapshot"]["tasks"].size(), 1U);
  EXPECT_EQ(registry_file(), file);

  // A live checkout the registry does not know is moved in with its work, and runs no setup.
  const stdfs::path stray = gitfx::live_checkout(origin_.clone, base_ / "stray", "stray", "work.txt");
  const Json reclaimed =
      s_.changed("create_worktree", Json{{"project_id", "p1"}, {"label", "S"}, {"branch", "stray"}});
  EXPECT_EQ(reclaimed["existing_branch"], true);
  const Json moved = worktree_in(reclaimed["snapshot"], reclaimed.value("worktree_id", ""));
  EXPECT_FALSE(moved.contains("setup")) << moved.dump();
  EXPECT_TRUE(stdfs::exists(stdfs::path(moved.value("path", "")) / "work.txt"));
  EXPECT_FALSE(stdfs::exists(stray));
  EXPECT_EQ(s_.bus_events("task.created", 3, 1s).size(), 2U) << "one for each task made";
}

TEST_F(CreateWorktreeE2E, RefusalsReadAsTheClientSeesThem) {
  const struct {
    Json params;
    std::string refusal;
  } cases[] = {
      {Json{{"label", "x"}, {"branch", "b"}}, "error: missing project_id"},
      {Json{{"project_id", "p1"}, {"label", "x"}}, "error: label and branch are required"},
      {Json{{"project_id", "nope"}, {"auto_branch", true}}, "unknown_project: unknown project"},
      {Json{{"project_id", "p1"}, {"auto_branch", true}, {"task_id", "nope"}}, "unknown_task: unknown task"},
      {Json{{"project_id", "p1"}, {"label", "x"}, {"branch", "-x"}}, "git: git: bad git argument: -x"},
      {Json{{"project_id", "p1"}, {"auto_branch", true}, {"caller_agent_id", " node-agent "}},
       "error: Operation \"create_worktree\" is forbidden inside flow node \"build\" (run run1)."},
  };
  const std::string file = registry_file();
  for (const auto& c : cases) {
    const std::string got = s_.refused("create_worktree", c.params);
    EXPECT_TRUE(got.starts_with(c.refusal)) << c.params.dump() << " -> " << got;
  }
  EXPECT_EQ(registry_file(), file);
}

}  // namespace
}  // namespace talvo::e2e
