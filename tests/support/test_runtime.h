// A runtime object for tests on a private data root under `dir`: accounts, start-up probes and
// latest-version look-ups off.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "runtime/runtime.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::testing {

// The runtime, or a failed expectation and null.
inline std::shared_ptr<runtime::Runtime> make_test_runtime(
    const std::filesystem::path& dir, std::shared_ptr<notify::Notifier> notifier = nullptr) {
  auto rt = runtime::Runtime::create(test_layout(dir), test_config(), std::move(notifier));
  EXPECT_TRUE(rt.has_value()) << rt.error().fmt();
  return rt ? *rt : nullptr;
}

// Seeds the registry of `rt` with task "t1" on its own worktree "w-fix" (folder `fix`, branch
// "fix-x") of project "p-api" (repository `api`), where agent "a-in" works, and task "t2" with no
// worktree, and saves it. True when the save succeeded.
inline bool seed_task_on_worktree(runtime::Runtime& rt, const std::filesystem::path& api,
                                  const std::filesystem::path& fix) {
  auto reg = rt.shared().registry.lock();
  auto project = kind_project("p-api", api, protocol::ProjectKind::git, "api-main");
  auto tree = named_worktree("w-fix", fix, "fix-x");
  tree.task = "t1";
  project.worktrees.push_back(tree);
  reg->projects.push_back(std::move(project));
  for (const char* id : {"t1", "t2"}) {
    registry::TaskRec task;
    task.id = id;
    task.project_id = "p-api";
    task.title = std::string("Task ") + id;
    task.stage = registry::Stage::in_progress;
    reg->tasks.push_back(std::move(task));
  }
  reg->tasks[0].worktree_id = "w-fix";
  registry::AgentRec agent;
  agent.id = "a-in";
  agent.worktree_id = "w-fix";
  agent.backend = "claude";
  reg->agents.push_back(agent);
  return reg->save(rt.shared().paths.registry()).has_value();
}

}  // namespace talvo::testing
