// Hub info cost: "task_hub_info" for a hub of 10 feature mounts (`task_hub::hub_info`: the task
// found, its mounts copied, then per mount its branch and dirty state, its upstream counts and its
// merge check), cold, against its floor, BM_HubInfo_Floor: a shell loop that runs
// `git status --porcelain` once in each of the same 10 folders.
//
// The mounts are real: linked worktrees of one repository, each on a branch of its own with a
// commit and an edited file, made once per run in a temporary folder and removed at exit. Before
// each iteration (outside the timed part) every folder's cached git state is dropped with
// git::forget_branch_dirty, so each request runs git for every mount as a first one does.
#include <stdlib.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/system/proc.h"
#include "core/state/runtime_state.h"
#include "git/git.h"
#include "support/data_root.h"
#include "support/git_setup.h"
#include "support/ratios.h"
#include "tasks/hubs/hub_info.h"

namespace {

namespace stdfs = std::filesystem;
namespace git = talvo::git;
namespace registry = talvo::registry;
using Clock = std::chrono::steady_clock;

constexpr int kMounts = 10;

using talvo::bench::must;

// A repository with 10 linked worktrees and the state of a runtime whose registry has the
// repository as a project and a hub task mounting the 10 worktrees.
struct Hub {
  stdfs::path root;
  std::vector<stdfs::path> dirs;
  std::shared_ptr<talvo::state::RuntimeState> shared;

  Hub() {
    std::string tmpl = (stdfs::temp_directory_path() / "talvo-hub-info-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    talvo::bench::private_git_config(root);
    const stdfs::path repo = root / "repo";
    talvo::bench::repo_with_one_commit(repo);

    registry::Registry reg;
    registry::ProjectRec project;
    project.id = "p-repo";
    project.path = repo;
    project.base_branch = "main";
    project.worktrees.push_back({.id = "w-main", .path = repo, .name = "repo", .is_main = true});
    registry::TaskRec task;
    task.id = "t-hub";
    task.title = "Bench hub";
    task.hub = registry::TaskHub{"bench-hub", root / "tasks" / "bench-hub", "w-hub-root", std::nullopt, {}};
    for (int i = 0; i < kMounts; ++i) {
      const stdfs::path wt = root / fmt::format("wt{}", i);
      must(repo, {"worktree", "add", "-q", "-b", fmt::format("b{}", i), wt.string()});
      std::ofstream(wt / fmt::format("own{}.txt", i)) << i << '\n';
      must(wt, {"add", "-A"});
      must(wt, {"commit", "-q", "-m", "own work"});
      std::ofstream(wt / "README") << "changed\n";
      dirs.push_back(wt);
      const std::string id = fmt::format("w{}", i);
      project.worktrees.push_back({.id = id, .path = wt, .name = fmt::format("b{}", i)});
      task.hub->mounts.push_back({fmt::format("m{}", i), "p-repo", id, true});
    }
    reg.projects.push_back(std::move(project));
    reg.tasks.push_back(std::move(task));

    shared = talvo::bench::shared_state_in(root, std::move(reg));
  }
  ~Hub() {
    shared.reset();
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

Hub& hub() {
  static Hub h;
  return h;
}

void BM_HubInfo(benchmark::State& state) {
  Hub& h = hub();
  const talvo::Json params{{"task_id", "t-hub"}};
  for (auto _ : state) {
    for (const auto& d : h.dirs) git::forget_branch_dirty(d);
    const auto t0 = Clock::now();
    auto info = talvo::task_hub::hub_info(*h.shared, talvo::params::Params(params));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!info || (*info)["mounts"].size() != kMounts) state.SkipWithError("hub info failed");
  }
  state.SetItemsProcessed(state.iterations() * kMounts);
}

// Floor: one `git status --porcelain` per mounted folder, from a shell loop.
void BM_HubInfo_Floor(benchmark::State& state) {
  Hub& h = hub();
  talvo::proc::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "for d in \"$@\"; do git -C \"$d\" status --porcelain >/dev/null; done", "sh"};
  for (const auto& d : h.dirs) cmd.args.push_back(d.string());
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto out = talvo::proc::run(cmd);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!out || !out->success()) state.SkipWithError("shell loop failed");
  }
  state.SetItemsProcessed(state.iterations() * kMounts);
}

BENCHMARK(BM_HubInfo_Floor)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HubInfo)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
