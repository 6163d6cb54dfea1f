// Snapshot latency: the registry's views, their git columns and the JSON a client receives
// (snapshot_bare + fill_git_mode + to_json) for 10, 50 and 200 worktrees, next to a floor measured
// in the same run: one `sh -c` loop that runs `git status --porcelain` in each of the same folders.
//
// The worktrees are real: linked worktrees of four repositories (50 views each: the main folder
// and 49 linked ones, every third with a commit of its own and every second with an edited file),
// made once per run in a temporary folder and removed at exit. The projects have a base branch,
// so every linked worktree also gets its merge check: a cold view runs `git status`, and the merge
// checks of one repository's worktrees share their ref, ancestry and reflog lookups.
//
// - Cold: the git layer's caches hold nothing for these folders. Before each iteration (outside
//   the timed part) every folder's cached branch, dirty flag and merge answer are dropped with
//   git::forget_branch_dirty, the layer's own invalidation, so each iteration runs git for every
//   view exactly as a first snapshot does. The operating system's file cache stays warm, for the
//   floor too.
// - Cold_SameGit: the cold snapshot next to a floor that runs exactly the git commands it ran
//   (recorded once, same arguments and folders) on six workers, so the ratio is our own overhead.
// - WarmFast: fast mode over a cache filled just before the timed loop. The git layer's fresh
//   window is stretched for the run so no entry ages into a background refresh; every view is
//   then answered from the cache and the time must not grow with the cost of git.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/system/proc.h"
#include "git/git.h"
#include "support/git_setup.h"
#include "support/ratios.h"
#include "wire/snapshot.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
namespace git = talvo::git;
namespace registry = talvo::registry;

constexpr int kRepos = 4;
constexpr int kViewsPerRepo = 50;
constexpr int kFilesPerRepo = 50;

using talvo::bench::must;
using talvo::bench::private_git_config;

struct Worktrees {
  stdfs::path root;
  std::vector<registry::ProjectRec> projects;  // each: the main worktree first, then the linked ones

  Worktrees() {
    std::string tmpl = (stdfs::temp_directory_path() / "talvo-snapshot-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    private_git_config(root);
    for (int r = 0; r < kRepos; ++r) projects.push_back(make_project(r));
  }
  ~Worktrees() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }

  registry::ProjectRec make_project(int r) {
    const stdfs::path repo = root / fmt::format("repo{}", r);
    stdfs::create_directories(repo / "src");
    must(repo, {"init", "-q", "-b", "main"});
    for (int i = 0; i < kFilesPerRepo; ++i)
      std::ofstream(repo / "src" / fmt::format("f{}.txt", i)) << i << '\n';
    must(repo, {"add", "-A"});
    must(repo, {"commit", "-q", "-m", "files"});

    registry::ProjectRec p;
    p.id = fmt::format("p{}", r);
    p.path = repo;
    p.base_branch = "main";
    p.worktrees.push_back(view(fmt::format("p{}-main", r), repo, true));
    for (int i = 1; i < kViewsPerRepo; ++i) {
      const stdfs::path wt = root / fmt::format("wt{}-{}", r, i);
      must(repo, {"worktree", "add", "-q", "-b", fmt::format("b{}", i), wt.string()});
      if (i % 3 == 0) {
        std::ofstream(wt / "src/own.txt") << i << '\n';
        must(wt, {"add", "-A"});
        must(wt, {"commit", "-q", "-m", "own work"});
      }
      if (i % 2 == 0) std::ofstream(wt / "src/f0.txt") << "changed\n";
      p.worktrees.push_back(view(fmt::format("p{}-{}", r, i), wt, false));
    }
    return p;
  }

  static registry::WorktreeRec view(std::string id, const stdfs::path& path, bool is_main) {
    registry::WorktreeRec w;
    w.id = std::move(id);
    w.path = path;
    w.name = path.filename().string();
    w.is_main = is_main;
    return w;
  }

  // A registry showing the first `n` worktrees, in repository order.
  registry::Registry registry_of(int n) const {
    registry::Registry reg;
    for (const auto& p : projects) {
      if (n <= 0) break;
      registry::ProjectRec part = p;
      part.worktrees.resize(std::min<std::size_t>(part.worktrees.size(), static_cast<std::size_t>(n)));
      n -= static_cast<int>(part.worktrees.size());
      reg.projects.push_back(std::move(part));
    }
    return reg;
  }

  static std::vector<stdfs::path> folders(const registry::Registry& reg) {
    std::vector<stdfs::path> out;
    for (const auto& p : reg.projects) {
      for (const auto& w : p.worktrees) out.push_back(w.path);
    }
    return out;
  }
};

const Worktrees& worktrees() {
  static const Worktrees w;
  return w;
}

// What the "snapshot" request does with the registry: bare views, git columns, the client's JSON.
talvo::Json snapshot_json(const registry::Registry& reg, bool fast) {
  talvo::protocol::Snapshot s = registry::snapshot_bare(reg);
  registry::fill_git_mode(s, fast);
  return s.to_json();
}

void BM_Snapshot_Cold(benchmark::State& state) {
  const registry::Registry reg = worktrees().registry_of(static_cast<int>(state.range(0)));
  const auto dirs = Worktrees::folders(reg);
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& d : dirs) git::forget_branch_dirty(d);
    state.ResumeTiming();
    benchmark::DoNotOptimize(snapshot_json(reg, false));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Snapshot_WarmFast(benchmark::State& state) {
  const registry::Registry reg = worktrees().registry_of(static_cast<int>(state.range(0)));
  git::detail::set_time_unit(std::chrono::hours(1));
  (void)snapshot_json(reg, false);  // fills the cache for every folder
  for (auto _ : state) benchmark::DoNotOptimize(snapshot_json(reg, true));
  git::detail::set_time_unit(std::chrono::seconds(1));
  if (registry::GIT_SWR_ACTIVE.load())
    state.SkipWithError("a background refresh ran: the cache was not warm");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The floor of both: `git status --porcelain` in each of the same folders, one shell loop.
void status_loop_floor(benchmark::State& state) {
  const registry::Registry reg = worktrees().registry_of(static_cast<int>(state.range(0)));
  talvo::proc::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "for d in \"$@\"; do git -C \"$d\" status --porcelain >/dev/null; done", "sh"};
  for (const auto& d : Worktrees::folders(reg)) cmd.args.push_back(d.string());
  for (auto _ : state) {
    auto out = talvo::proc::run(cmd, {.timeout = std::chrono::seconds(120)});
    if (!out || !out->success()) state.SkipWithError("shell loop failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Snapshot_Cold_Floor(benchmark::State& state) { status_loop_floor(state); }

// One git run as the snapshot made it: its folder and its arguments.
struct GitRun {
  std::string cwd;
  std::vector<std::string> args;  // without the program
};

// The git runs of one cold snapshot of `reg`, recorded by a `git` placed first on the PATH that
// notes its folder and arguments and then runs the real git.
std::vector<GitRun> record_cold_runs(const registry::Registry& reg) {
  const stdfs::path dir = worktrees().root / "recorder";
  const stdfs::path log = dir / "log";
  stdfs::remove_all(dir);
  stdfs::create_directories(log);
  talvo::proc::Command which;
  which.program = "/bin/sh";
  which.args = {"-c", "command -v git"};
  auto real = talvo::proc::run(which, {.timeout = std::chrono::seconds(10)});
  if (!real || !real->success()) std::abort();
  std::string real_git = real->out;
  while (!real_git.empty() && real_git.back() == '\n') real_git.pop_back();
  {
    std::ofstream script(dir / "git");
    script << "#!/bin/sh\nprintf '%s\\0' \"$PWD\" \"$@\" >\"" << log.string() << "/$$\"\nexec \"" << real_git
           << "\" \"$@\"\n";
  }
  stdfs::permissions(dir / "git", stdfs::perms::owner_all);

  const std::string old_path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  for (const auto& d : Worktrees::folders(reg)) git::forget_branch_dirty(d);
  (void)snapshot_json(reg, false);
  ::setenv("PATH", old_path.c_str(), 1);

  std::vector<GitRun> runs;
  for (const auto& entry : stdfs::directory_iterator(log)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::string> fields;
    for (std::string field; std::getline(in, field, '\0');) fields.push_back(field);
    if (fields.empty()) std::abort();
    runs.push_back({fields.front(), {fields.begin() + 1, fields.end()}});
  }
  return runs;
}

// Runs every recorded git command on six workers that each take the next one as soon as they are
// free, spawned and waited for directly, their output thrown away: git's own cost of the snapshot.
void replay(const std::vector<GitRun>& runs) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < runs.size();) {
      const GitRun& run = runs[i];
      std::vector<char*> argv{const_cast<char*>("git")};
      for (const auto& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      ::posix_spawn_file_actions_init(&fa);
      ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      ::posix_spawn_file_actions_addchdir_np(&fa, run.cwd.c_str());
      pid_t pid = 0;
      if (::posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), environ) != 0) std::abort();
      ::posix_spawn_file_actions_destroy(&fa);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  };
  std::vector<std::jthread> workers;
  for (int i = 0; i < 6; ++i) workers.emplace_back(work);
}

// The cold snapshot against its own floor: the same git commands (same arguments, same folders)
// as it runs, replayed on six workers without anything of ours around them. Both are timed in
// each iteration, one after the other; "x_floor" is the ratio of their totals, so what it shows
// is our own cost: spawning, waiting, parsing, the order in which the commands can run.
void BM_Snapshot_Cold_SameGit(benchmark::State& state) {
  const registry::Registry reg = worktrees().registry_of(static_cast<int>(state.range(0)));
  const auto dirs = Worktrees::folders(reg);
  const std::vector<GitRun> runs = record_cold_runs(reg);
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, floor{};
  for (auto _ : state) {
    for (const auto& d : dirs) git::forget_branch_dirty(d);
    const auto start = Clock::now();
    benchmark::DoNotOptimize(snapshot_json(reg, false));
    const auto mid = Clock::now();
    replay(runs);
    const auto end = Clock::now();
    ours += mid - start;
    floor += end - mid;
    state.SetIterationTime(std::chrono::duration<double>(mid - start).count());
  }
  state.counters["git_runs"] = static_cast<double>(runs.size());
  state.counters["floor_ms"] =
      std::chrono::duration<double, std::milli>(floor).count() / static_cast<double>(state.iterations());
  state.counters["x_floor"] = std::chrono::duration<double>(ours) / std::chrono::duration<double>(floor);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_Snapshot_WarmFast_Floor(benchmark::State& state) { status_loop_floor(state); }

BENCHMARK(BM_Snapshot_Cold)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Snapshot_Cold_Floor)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Snapshot_Cold_SameGit)
    ->Arg(10)
    ->Arg(50)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_Snapshot_WarmFast)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Snapshot_WarmFast_Floor)
    ->Arg(10)
    ->Arg(50)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// Ratios compare the real time per iteration.
int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
