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
// - Cold_SameGit: the cold snapshot next to a floor that runs the least git commands that give the
//   same git columns (each folder's status, three listings per repository) on six workers and
//   reads the columns from them, so the ratio is our own overhead.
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
#include <map>
#include <optional>
#include <set>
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

// One git run of the floor: its folder, its arguments and, once run, what it printed.
struct GitRun {
  std::string cwd;
  std::vector<std::string> args;  // without the program
  std::string out;
};

// Runs `run` with its output read through a pipe, spawned and waited for directly.
void run_git(GitRun& run) {
  std::vector<char*> argv{const_cast<char*>("git")};
  for (const auto& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addchdir_np(&fa, run.cwd.c_str());
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), environ) != 0) std::abort();
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  run.out.clear();
  char buf[16384];
  for (;;) {
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got > 0) {
      run.out.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Runs every one on six workers that each take the next one as soon as they are free.
void run_all(std::vector<GitRun>& runs) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < runs.size();) run_git(runs[i]);
  };
  std::vector<std::jthread> workers;
  for (int i = 0; i < 6; ++i) workers.emplace_back(work);
}

// What the snapshot answers for one worktree.
struct GitCols {
  std::optional<std::string> branch;
  bool dirty = false;
  bool merged = false;
  friend bool operator==(const GitCols&, const GitCols&) = default;
};

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

// The least git work for the snapshot's git columns of `reg`, run, and the columns read from it.
// Each worktree's dirty flag needs its own `git status`, which names its branch on the way
// (`-b`). Whether a linked worktree's branch is merged into its project's base is read for all
// the branches of a repository at once: one listing of the branches the base contains, one of
// those that contain the base with their trees (a tip ahead of the base is merged exactly when it
// holds the base's tree), and one walk over their reflogs (a tip the base contains is merged when
// its branch had commits of its own). A branch that neither contains the base nor is contained in
// it would need a patch check of its own; this fixture has none. The listings run beside the
// statuses on the same six workers.
std::map<std::string, GitCols> least_git(const registry::Registry& reg) {
  std::vector<GitRun> runs;
  struct Repo {
    std::size_t within, ahead, reflog;
  };
  std::vector<Repo> repos;
  for (const auto& p : reg.projects) {
    for (const auto& w : p.worktrees)
      runs.push_back({w.path.string(), {"--no-optional-locks", "status", "--porcelain=v1", "-b"}, {}});
    const std::string base = "refs/heads/" + *p.base_branch;
    Repo r{runs.size(), runs.size() + 1, runs.size() + 2};
    runs.push_back(
        {p.path.string(), {"for-each-ref", "--format=%(refname)", "--merged=" + base, "refs/heads/"}, {}});
    runs.push_back({p.path.string(),
                    {"for-each-ref", "--format=%(refname) %(tree)", "--contains=" + base, "refs/heads/"},
                    {}});
    GitRun reflog{p.path.string(), {"log", "-g", "--format=%gD%x09%gs"}, {}};
    for (const auto& w : p.worktrees) {
      if (!w.is_main) reflog.args.push_back("refs/heads/" + w.path.filename().string());
    }
    reflog.args.push_back("--");
    runs.push_back(std::move(reflog));
    repos.push_back(r);
  }
  run_all(runs);

  std::map<std::string, GitCols> cols;
  std::size_t at = 0;
  for (std::size_t k = 0; k < reg.projects.size(); ++k) {
    const auto& p = reg.projects[k];
    const Repo& r = repos[k];
    std::set<std::string> within, committed;
    std::map<std::string, std::string> ahead_tree;
    for (const auto& l : lines_of(runs[r.within].out)) within.insert(l.substr(11));
    for (const auto& l : lines_of(runs[r.ahead].out)) {
      const auto space = l.find(' ');
      ahead_tree[l.substr(11, space - 11)] = l.substr(space + 1);
    }
    for (const auto& l : lines_of(runs[r.reflog].out)) {
      const auto tab = l.find('\t');
      const auto subject = std::string_view(l).substr(tab + 1);
      if (subject.starts_with("commit") || subject.starts_with("cherry-pick"))
        committed.insert(l.substr(11, l.rfind("@{", tab) - 11));
    }
    for (const auto& w : p.worktrees) {
      GitCols c;
      for (const auto& l : lines_of(runs[at++].out)) {
        if (!l.starts_with("## ")) {
          c.dirty = true;
          continue;
        }
        c.branch = l.substr(3, l.find("...") == std::string::npos ? std::string::npos : l.find("...") - 3);
      }
      if (!w.is_main && c.branch) {
        if (within.contains(*c.branch)) {
          c.merged = committed.contains(*c.branch);
        } else if (const auto tree = ahead_tree.find(*c.branch); tree != ahead_tree.end()) {
          c.merged = tree->second == ahead_tree.at(*p.base_branch);
        }
      }
      cols[w.id] = c;
    }
    at += 3;
  }
  return cols;
}

// The git columns of a snapshot's JSON, by worktree id.
std::map<std::string, GitCols> cols_of(const talvo::Json& snapshot) {
  std::map<std::string, GitCols> cols;
  for (const auto& p : snapshot.at("projects")) {
    for (const auto& w : p.at("worktrees")) {
      GitCols c;
      if (w.contains("branch")) c.branch = w.at("branch").get<std::string>();
      c.dirty = w.at("dirty").get<bool>();
      c.merged = w.value("merged", false);
      cols[w.at("id").get<std::string>()] = c;
    }
  }
  return cols;
}

// The cold snapshot against the least git work that gives the same git columns (`least_git`),
// run on six workers without anything of ours around it. Both are timed in each iteration, one
// after the other; "x_floor" is the ratio of their totals, so what it shows is our own cost:
// spawning, waiting, parsing, the commands chosen and the order in which they can run.
void BM_Snapshot_Cold_SameGit(benchmark::State& state) {
  const registry::Registry reg = worktrees().registry_of(static_cast<int>(state.range(0)));
  const auto dirs = Worktrees::folders(reg);
  for (const auto& d : dirs) git::forget_branch_dirty(d);
  if (cols_of(snapshot_json(reg, false)) != least_git(reg))
    return state.SkipWithError("the least git work answers otherwise than the snapshot");
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, floor{};
  for (auto _ : state) {
    for (const auto& d : dirs) git::forget_branch_dirty(d);
    const auto start = Clock::now();
    benchmark::DoNotOptimize(snapshot_json(reg, false));
    const auto mid = Clock::now();
    benchmark::DoNotOptimize(least_git(reg));
    const auto end = Clock::now();
    ours += mid - start;
    floor += end - mid;
    state.SetIterationTime(std::chrono::duration<double>(mid - start).count());
  }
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
