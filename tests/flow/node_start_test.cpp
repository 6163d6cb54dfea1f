#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "flow/runs.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace {

// A run whose agent node "impl" is queued with a trigger, working in worktree w1 (or in no
// worktree); the workbench has no default backend and no probe results.
class NodeStartTest : public ::testing::Test {
 protected:
  NodeStartTest() {
    std::filesystem::create_directories(dir_.path() / "repo");
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(dir_.path() / "repo"));
    shared_ = testing::make_test_shared(dir_.path(), std::move(reg));
  }

  // Starts "impl" with the backend; its execution afterwards.
  Execution start(std::optional<std::string> backend, std::optional<std::string> worktree_id) {
    flow::Run run;
    run.id = "r" + std::to_string(10000000 + ++runs_);
    run.flow_id = "f";
    run.def.nodes.resize(1);
    run.def.nodes[0].id = "impl";
    run.def.nodes[0].backend = std::move(backend);
    run.workdir = (dir_.path() / "repo").string();
    run.worktree_id = std::move(worktree_id);
    Scope root;
    root.id = "root";
    root.workdir = run.workdir;
    run.scopes.push_back(root);
    Execution& e = run.exec_or_new("root", "impl");
    e.last_trigger.emplace();
    e.last_trigger->topic = "run.started";
    const std::string id = run.id;
    {
      auto engine = shared_->flows.lock();
      engine->runs.emplace(id, std::move(run));
      trigger_exec(*shared_, *engine, id, "root", "impl");
    }
    // A backend whose check runs its program is checked on a step: the start is over once the
    // execution leaves the queue.
    const auto left_queue = [&] {
      return shared_->flows.lock()->runs.at(id).exec_mut("root", "impl")->status != ExecStatus::queued;
    };
    EXPECT_TRUE(testing::eventually(left_queue, std::chrono::seconds(60))) << "the start never ended";
    return *shared_->flows.lock()->runs.at(id).exec_mut("root", "impl");
  }

  testing::TempDir dir_;
  std::shared_ptr<state::RuntimeState> shared_;
  int runs_ = 0;
};

TEST_F(NodeStartTest, AStartThatCannotMakeTheAgentFailsWithItsReason) {
  struct Case {
    std::string what;
    std::optional<std::string> backend;
    std::optional<std::string> worktree_id;
    std::string want;
  };
  const Case cases[] = {
      {"an unknown backend", "nope", "w1", "Couldn't start: unknown backend: nope"},
      {"no backend anywhere", std::nullopt, "w1",
       "Couldn't start: This node has no backend and the workbench has no default. Set one on the node."},
      {"no working directory", "codex", std::nullopt, "Couldn't start: This run has no working directory."},
  };
  testing::ScopedEnv env;
  env.set("VESK_BACKEND_BIN_CODEX", "/bin/true");
  for (const auto& c : cases) {
    const Execution e = start(c.backend, c.worktree_id);
    EXPECT_EQ(e.status, ExecStatus::failed) << c.what;
    EXPECT_EQ(e.last_text, c.want) << c.what;
    EXPECT_EQ(e.rounds, 1u) << c.what << ": the round was counted";
    EXPECT_FALSE(e.agent_id) << c.what;
  }
  EXPECT_TRUE(shared_->registry.lock()->agents.empty()) << "no agent was left behind";
}

// The agent is registered before the registry is saved: a save that fails takes it away again.
TEST_F(NodeStartTest, ASaveThatFailsUnregistersTheNewAgent) {
  testing::ScopedEnv env;
  env.set("VESK_BACKEND_BIN_CODEX", "/bin/true");
  std::filesystem::remove(shared_->paths.registry());
  std::filesystem::create_directories(shared_->paths.registry() / "blocker");
  const Execution e = start("codex", "w1");
  EXPECT_EQ(e.status, ExecStatus::failed);
  EXPECT_EQ(e.last_text, "Couldn't start: Is a directory (os error 21)");
  EXPECT_FALSE(e.agent_id);
  EXPECT_TRUE(shared_->registry.lock()->agents.empty()) << "the agent was left registered";
}

}  // namespace
}  // namespace talvo::flow
