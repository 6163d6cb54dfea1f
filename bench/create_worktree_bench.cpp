// Starting work: 20 "create_worktree" requests on new branches of one repository (the request's
// whole path: the checks, the git work, the registration and the registry save) against its floor,
// BM_CreateWorktree_Floor: a shell loop of `git worktree add -b` making the same 20 worktrees of
// the same repository. Each iteration starts on a fresh copy of the repository and a fresh data
// root; only the 20 creations are timed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/system/proc.h"
#include "core/state/runtime_state.h"
#include "support/data_root.h"
#include "support/git_setup.h"
#include "support/quiet_host.h"
#include "support/ratios.h"
#include "tasks/worktrees/create_worktree.h"

namespace {

namespace stdfs = std::filesystem;
using talvo::Json;
using Clock = std::chrono::steady_clock;

constexpr int kWorktrees = 20;
constexpr int kFiles = 300;

// The repository every iteration copies: main with a few hundred files in one commit.
const stdfs::path& template_repo() {
  static talvo::bench::TempRoot root("talvo-create-worktree-bench");
  static const stdfs::path repo = [] {
    talvo::bench::private_git_config(root.dir);
    talvo::bench::repo_with_files(root.dir / "repo", kFiles);
    return root.dir / "repo";
  }();
  return repo;
}

stdfs::path copy_repo(const stdfs::path& dir) {
  const stdfs::path repo = dir / "repo";
  stdfs::copy(template_repo(), repo, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  return repo;
}

// The state of a runtime on `dir` whose one project "p1" is `repo`, with nothing started.
std::shared_ptr<talvo::state::RuntimeState> make_shared_state(const stdfs::path& dir,
                                                              const stdfs::path& repo) {
  talvo::registry::Registry reg;
  talvo::registry::ProjectRec project;
  project.id = "p1";
  project.path = repo;
  talvo::registry::WorktreeRec main_tree;
  main_tree.id = "w-main";
  main_tree.path = repo;
  main_tree.name = "main";
  main_tree.is_main = true;
  project.worktrees.push_back(main_tree);
  reg.projects.push_back(std::move(project));
  return talvo::bench::shared_state_in(dir, std::move(reg));
}

void BM_CreateWorktree(benchmark::State& state) {
  talvo::bench::QuietHost host;
  for (auto _ : state) {
    talvo::bench::TempRoot root("talvo-create-worktree-bench");
    const stdfs::path repo = copy_repo(root.dir);
    auto shared = make_shared_state(root.dir, repo);
    const auto t0 = Clock::now();
    for (int i = 0; i < kWorktrees; ++i) {
      const Json params{{"project_id", "p1"}, {"label", "Work"}, {"branch", fmt::format("b{}", i)}};
      auto made = talvo::tasks::create_worktree(*shared, host, talvo::params::Params(params));
      if (!made) {
        state.SkipWithError(made.error().fmt().c_str());
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWorktrees);
}

void BM_CreateWorktree_Floor(benchmark::State& state) {
  for (auto _ : state) {
    talvo::bench::TempRoot root("talvo-create-worktree-bench");
    const stdfs::path repo = copy_repo(root.dir);
    talvo::proc::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c",
                "i=0; while [ $i -lt \"$2\" ]; do git -C \"$1\" worktree add -q -b b$i \"$1/../wt/b$i\" "
                ">/dev/null || exit 1; i=$((i+1)); done",
                "sh", repo.string(), std::to_string(kWorktrees)};
    const auto t0 = Clock::now();
    auto out = talvo::proc::run(cmd);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!out || !out->success()) {
      state.SkipWithError("git worktree add loop failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWorktrees);
}

BENCHMARK(BM_CreateWorktree_Floor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CreateWorktree)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
