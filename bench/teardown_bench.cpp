// Completing a task hub of 8 feature mounts (the whole teardown: the plan under the locks, the
// unsaved-work check of every worktree, the removals, the registry save and the hub folder)
// against its floor, BM_TeardownHub_Floor: a shell loop of `git status --porcelain` and `git
// worktree remove` over the same 8 worktrees. Each iteration starts on a fresh copy of the
// repository with its 8 worktrees and a fresh data root; only the teardown is timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/system/proc.h"
#include "core/state/runtime_state.h"
#include "support/data_root.h"
#include "support/git_setup.h"
#include "support/quiet_host.h"
#include "support/ratios.h"
#include "tasks/records/task_hub.h"
#include "tasks/worktrees/teardown.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMounts = 8;
constexpr int kFiles = 300;

// The repository every iteration copies: main with a few hundred files in one commit.
const stdfs::path& template_repo() {
  static talvo::bench::TempRoot root("talvo-teardown-bench");
  static const stdfs::path repo = [] {
    talvo::bench::private_git_config(root.dir);
    talvo::bench::repo_with_files(root.dir / "repo", kFiles);
    return root.dir / "repo";
  }();
  return repo;
}

// A copy of the repository under `dir` with one worktree per mount on its own branch; their
// folders.
std::vector<stdfs::path> repo_with_worktrees(const stdfs::path& dir) {
  const stdfs::path repo = dir / "repo";
  stdfs::copy(template_repo(), repo, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  std::vector<stdfs::path> trees;
  for (int i = 0; i < kMounts; ++i) {
    trees.push_back(dir / "wt" / fmt::format("m{}", i));
    talvo::bench::must(repo, {"worktree", "add", "-q", "-b", fmt::format("m{}", i), trees.back().string()});
  }
  return trees;
}

// The state of a runtime on `dir` with project "p1" at the repository and task "t1" whose
// hub (its folder made) mounts every worktree as a feature mount.
std::shared_ptr<talvo::state::RuntimeState> hub_state(const stdfs::path& dir,
                                                      const std::vector<stdfs::path>& trees) {
  namespace registry = talvo::registry;
  registry::Registry reg;
  registry::ProjectRec project;
  project.id = "p1";
  project.path = dir / "repo";
  project.base_branch = "main";
  registry::WorktreeRec main_tree;
  main_tree.id = "w-main";
  main_tree.path = project.path;
  main_tree.name = "main";
  main_tree.is_main = true;
  project.worktrees.push_back(main_tree);
  const stdfs::path hub_dir = dir / "tasks" / "bench";
  registry::TaskRec task;
  task.id = "t1";
  task.title = "Bench";
  task.hub = registry::TaskHub{
      "bench", hub_dir, "w-root", talvo::task_hub::make_root_worktree("t1", "Bench", hub_dir, "w-root"), {}};
  for (int i = 0; i < kMounts; ++i) {
    registry::WorktreeRec tree;
    tree.id = fmt::format("w{}", i);
    tree.path = trees[static_cast<std::size_t>(i)];
    tree.name = fmt::format("m{}", i);
    tree.task = "t1";
    project.worktrees.push_back(tree);
    task.hub->mounts.push_back({fmt::format("m{}", i), "p1", tree.id, true});
  }
  reg.projects.push_back(std::move(project));
  reg.tasks.push_back(std::move(task));
  if (!talvo::task_hub::ensure_synthetic_root(reg.tasks.back(), reg)) std::abort();
  return talvo::bench::shared_state_in(dir, std::move(reg));
}

void BM_TeardownHub(benchmark::State& state) {
  talvo::bench::QuietHost host;
  for (auto _ : state) {
    talvo::bench::TempRoot root("talvo-teardown-bench");
    auto shared = hub_state(root.dir, repo_with_worktrees(root.dir));
    const auto t0 = Clock::now();
    auto done = talvo::tasks::teardown_task_sandbox(*shared, host, "t1",
                                                    talvo::tasks::TeardownIntent::complete(), false);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!done) {
      state.SkipWithError(done.error().fmt().c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMounts);
}

void BM_TeardownHub_Floor(benchmark::State& state) {
  for (auto _ : state) {
    talvo::bench::TempRoot root("talvo-teardown-bench");
    const auto trees = repo_with_worktrees(root.dir);
    talvo::proc::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c",
                "repo=$1; shift; for d in \"$@\"; do git -C \"$d\" status --porcelain >/dev/null || exit 1; "
                "git -C \"$repo\" worktree remove \"$d\" || exit 1; done",
                "sh", (root.dir / "repo").string()};
    for (const auto& tree : trees) cmd.args.push_back(tree.string());
    const auto t0 = Clock::now();
    auto out = talvo::proc::run(cmd);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!out || !out->success()) {
      state.SkipWithError("git status and worktree remove loop failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMounts);
}

BENCHMARK(BM_TeardownHub_Floor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TeardownHub)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
