// A task's plan flow through the socket of a real runtime: the planner names the task by the start
// of its id, each start saves the next revision under the task and starts a run, a revision hands
// the running run the amended plan, and the snapshot shows the task's plan runs. A run paused by a
// replan request resumes under the amended plan, starting the entry node the plan added.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "store/registry/registry.h"
#include "support/records.h"

namespace talvo::e2e {
namespace {

constexpr const char* kPlanTask = "t-abcdef123";
constexpr const char* kOtherTask = "t-bcdef1234";

Json plan_def(const std::vector<std::string>& gates) {
  Json nodes = Json::array();
  for (const auto& id : gates) nodes.push_back(Json{{"id", id}, {"kind", "approval"}});
  return Json{{"id", "plan1"}, {"name", "Plan"}, {"rev", 7}, {"nodes", nodes}, {"edges", Json::array()}};
}

class FlowReworkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const stdfs::path repo = testing::gitfx::make_repo(tmp_ / "repo");
    stdfs::create_directories(tmp_ / "task");
    registry::Registry reg;
    auto project = testing::one_tree_project(repo, "w-main", "repo");
    reg.tasks.push_back(testing::task_on_own_worktree(project, kPlanTask, "w-task", tmp_ / "task", "task"));
    stdfs::create_directories(tmp_ / "other");
    reg.tasks.push_back(
        testing::task_on_own_worktree(project, kOtherTask, "w-other", tmp_ / "other", "other"));
    reg.projects.push_back(std::move(project));
    ASSERT_NO_FATAL_FAILURE(s_.start_on(tmp_ / "data", reg));
  }
  void TearDown() override {
    if (s_.c) s_.quit();
  }
  Json plan_runs() {
    const Json snap = s_.snapshot();
    for (const auto& task : snap["tasks"]) {
      if (task["id"] == kPlanTask && task.contains("plan_runs")) return task["plan_runs"];
    }
    return Json::array();
  }

  // The folder the run works in, from its state file.
  stdfs::path run_workdir(const Json& run_id) {
    auto text = fs::read_file(tmp_ / "data/flows/runs" / run_id.get<std::string>() / "state.json");
    if (!text) return {};
    return Json::parse(*text)["workdir"].get<std::string>();
  }

  TempDir tmp_;
  RuntimeSession s_;
};

TEST_F(FlowReworkE2E, APlanNamedByItsTaskPrefixIsSavedStartedAndRevised) {
  const Json first =
      s_.ok("task_plan", {{"def", plan_def({"a"})}, {"task_id", "t-abcd"}, {"notify_agent", " "}});
  EXPECT_EQ(first["task_id"], kPlanTask);
  EXPECT_EQ(first["rev"], 1);
  EXPECT_EQ(first["queued"], false);
  EXPECT_EQ(first["revised"], false);
  ASSERT_TRUE(first["run_id"].is_string()) << first;
  EXPECT_TRUE(stdfs::exists(tmp_ / "data/tasks" / kPlanTask / "plans/plan1.json"));

  // The definition may come as the params themselves; its task id serves as the flag.
  Json direct = plan_def({"a"});
  direct["task_id"] = "t-abcd";
  EXPECT_EQ(s_.ok("task_plan", direct)["rev"], 2);

  const Json revised =
      s_.ok("task_plan", {{"def", plan_def({"a", "b"})}, {"task_id", "t-abcd"}, {"revise", true}});
  EXPECT_EQ(revised["revised"], true);
  EXPECT_EQ(revised["rev"], 3);
  EXPECT_EQ(revised["task_id"], kPlanTask);

  const Json runs = plan_runs();
  ASSERT_EQ(runs.size(), 2u) << runs;
  EXPECT_EQ(runs[0]["flow_id"], "plan1");
  EXPECT_EQ(runs[0]["status"], "running");

  EXPECT_EQ(s_.refused("task_plan", {{"task_id", kPlanTask}}), "error: missing def");
  EXPECT_EQ(s_.refused("task_plan", {{"def", plan_def({"a"})}, {"task_id", "t-zz"}}).substr(0, 12),
            "unknown_task");
}

TEST_F(FlowReworkE2E, TwoTasksPlanningTheSameIdEachRunAndReviseTheirOwn) {
  // Each task starts its plan twice, so that both plans are stored when either starts.
  std::map<std::string, std::vector<Json>> runs;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [task, gate] : {std::pair{kPlanTask, "a"}, std::pair{kOtherTask, "x"}}) {
      const Json started = s_.ok("task_plan", {{"def", plan_def({gate})}, {"task_id", task}});
      ASSERT_TRUE(started["run_id"].is_string()) << started;
      runs[task].push_back(started["run_id"]);
    }
  }
  for (const auto& [task, folder] : {std::pair{kPlanTask, "task"}, std::pair{kOtherTask, "other"}}) {
    SCOPED_TRACE(task);
    for (const auto& run : runs[task]) EXPECT_TRUE(stdfs::equivalent(run_workdir(run), tmp_ / folder)) << run;
    const Json revised =
        s_.ok("task_plan", {{"def", plan_def({"a", "x", "y"})}, {"task_id", task}, {"revise", true}});
    EXPECT_EQ(revised["revised"], true);
    EXPECT_NE(std::ranges::find(runs[task], revised["run_id"]), runs[task].end()) << revised;
    EXPECT_EQ(revised["task_id"], task);
    EXPECT_EQ(revised["rev"], 3);
  }
}

TEST_F(FlowReworkE2E, ARunPausedForAReplanResumesUnderTheRevisionAndStartsTheAddedEntryNode) {
  const std::string run_id =
      s_.ok("task_plan", {{"def", plan_def({"a"})}, {"task_id", kPlanTask}})["run_id"].get<std::string>();
  s_.quit();
  const stdfs::path state_file = tmp_ / "data/flows/runs" / run_id / "state.json";
  Json state = Json::parse(*fs::read_file(state_file));
  state["paused"] = true;
  state["replan"] = Json{{"node", "a"}, {"event_id", "ev-1"}, {"reason", "the plan missed a step"}};
  ASSERT_TRUE(fs::write_atomic(state_file, state.dump()));
  ASSERT_NO_FATAL_FAILURE(s_.restart());

  const Json revised = s_.ok("flow_revise", {{"run_id", run_id}, {"def", plan_def({"a", "added"})}});
  EXPECT_EQ(revised["rev"], 2);
  EXPECT_EQ(revised["task_id"], kPlanTask);
  const Json after = s_.ok("flow_run_state", {{"run_id", run_id}});
  EXPECT_EQ(after["paused"], false);
  EXPECT_FALSE(after.contains("replan") && !after["replan"].is_null()) << after;
  bool started = false;
  for (const auto& e : after["executions"]) {
    if (e["node"] != "added") continue;
    started = true;
    EXPECT_EQ(e["last_trigger"]["summary"], "Agentflow revised — starting newly added entry node");
    EXPECT_EQ(e["status"], "pending");
  }
  EXPECT_TRUE(started) << after;
}

}  // namespace
}  // namespace talvo::e2e
