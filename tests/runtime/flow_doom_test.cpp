/*
 * Plants one running and one ended run straight into the flow engine, dooms both and an unknown
 * id, and then reads the engine back to see which runs doom changed.
 */
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "support/base/temp_dir.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

TEST(FlowDoom, ARunningRunWhoseWorkspaceGoesFailsAndKeepsItsWorkspace) {
  testing::TempDir dir;
  auto rt = testing::make_test_runtime(dir.path());
  ASSERT_TRUE(rt);
  const auto add = [&](std::string id, flow::RunStatus status) {
    flow::Run run;
    run.id = id;
    run.flow_id = "f";
    run.status = status;
    run.workdir = (dir.path() / id).string();
    run.scopes.push_back(flow::Scope{.id = "root", .workdir = run.workdir});
    flow::Execution e;
    e.node = "n";
    e.scope = "root";
    e.status = flow::ExecStatus::pending;
    run.executions.push_back(e);
    // The guard is a temporary that ends with this statement, so no lock is held while doom runs.
    rt->shared().flows.lock()->runs.insert_or_assign(id, std::move(run));
  };
  add("r00000001", flow::RunStatus::running);
  add("r00000002", flow::RunStatus::done);
  rt->doom("r00000001");
  rt->doom("r00000002");
  // No run has this id; the last check shows that doom adds no entry for it.
  rt->doom("r00000003");
  // Taken after the last doom and held to the end, because `doomed` refers into the map.
  auto engine = rt->shared().flows.lock();
  const flow::Run& doomed = engine->runs.at("r00000001");
  EXPECT_EQ(doomed.status, flow::RunStatus::failed);
  EXPECT_TRUE(doomed.touched) << "a touched run's workspace is not recycled";
  EXPECT_EQ(doomed.executions[0].status, flow::ExecStatus::pending);
  EXPECT_EQ(engine->runs.at("r00000002").status, flow::RunStatus::done) << "an ended run stays as it ended";
  EXPECT_FALSE(engine->runs.at("r00000002").touched);
  EXPECT_FALSE(engine->runs.contains("r00000003"));
}

}  // namespace
}  // namespace talvo::runtime
