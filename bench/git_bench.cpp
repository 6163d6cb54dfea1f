// The git layer's hot paths next to their floors, measured in the same run:
// - branch and dirty state of 50 worktrees, cold (cache dropped, one `git status` each) against a
//   shell loop of `git status --porcelain` over the same worktrees, and cached against a look-up
//   of the same 50 answers in a hash map;
// - fuzzy ranking of 100,000 paths (the quick-open box asks for the best 40), against a plain
//   substring scan of the same paths.
#include <stdlib.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/system/proc.h"
#include "git/git.h"
#include "support/git_setup.h"
#include "support/ratios.h"

namespace {

namespace stdfs = std::filesystem;
namespace git = talvo::git;

constexpr int kWorktrees = 50;
constexpr int kFilesPerRepo = 200;
constexpr std::size_t kPaths = 100'000;

using talvo::bench::must;
using talvo::bench::private_git_config;

// One repository with 50 linked worktrees, each with one modified file, made once per run and
// removed at exit.
struct Worktrees {
  stdfs::path root;
  std::vector<stdfs::path> dirs;

  Worktrees() {
    std::string tmpl = (stdfs::temp_directory_path() / "talvo-git-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    private_git_config(root);

    const stdfs::path repo = root / "repo";
    stdfs::create_directories(repo / "src");
    must(repo, {"init", "-q", "-b", "main"});
    for (int i = 0; i < kFilesPerRepo; ++i)
      std::ofstream(repo / "src" / fmt::format("f{}.txt", i)) << i << '\n';
    must(repo, {"add", "-A"});
    must(repo, {"commit", "-q", "-m", "files"});
    for (int i = 0; i < kWorktrees; ++i) {
      const stdfs::path wt = root / fmt::format("wt{}", i);
      must(repo, {"worktree", "add", "-q", "-b", fmt::format("b{}", i), wt.string()});
      std::ofstream(wt / "src/f0.txt") << "changed\n";
      dirs.push_back(wt);
    }
  }
  ~Worktrees() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

const Worktrees& worktrees() {
  static const Worktrees w;
  return w;
}

void BM_BranchAndDirty_Cold(benchmark::State& state) {
  const auto& w = worktrees();
  for (auto _ : state) {
    for (const auto& d : w.dirs) {
      git::forget_branch_dirty(d);
      benchmark::DoNotOptimize(git::branch_and_dirty(d));
    }
  }
  state.SetItemsProcessed(state.iterations() * kWorktrees);
}

void BM_BranchAndDirty_Cached(benchmark::State& state) {
  const auto& w = worktrees();
  // Stretch the 2.5 s window so every lookup of the run is served from the cache.
  git::detail::set_time_unit(std::chrono::hours(1));
  for (const auto& d : w.dirs) (void)git::branch_and_dirty(d);
  for (auto _ : state) {
    for (const auto& d : w.dirs) benchmark::DoNotOptimize(git::branch_and_dirty(d));
  }
  git::detail::set_time_unit(std::chrono::seconds(1));
  state.SetItemsProcessed(state.iterations() * kWorktrees);
}

// Floor of the cached look-ups: the same 50 answers kept in a hash map by folder, looked up.
void BM_BranchAndDirty_Cached_Floor(benchmark::State& state) {
  const auto& w = worktrees();
  std::unordered_map<std::string, git::BranchDirty> kept;
  for (const auto& d : w.dirs) kept.emplace(d.string(), git::branch_and_dirty(d));
  for (auto _ : state) {
    for (const auto& d : w.dirs) benchmark::DoNotOptimize(kept.find(d.string())->second);
  }
  state.SetItemsProcessed(state.iterations() * kWorktrees);
}

// Floor of the cold look-ups: the same statuses from a shell loop, one `git status --porcelain`
// per worktree.
void BM_BranchAndDirty_Cold_Floor(benchmark::State& state) {
  const auto& w = worktrees();
  talvo::proc::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "for d in \"$@\"; do git -C \"$d\" status --porcelain >/dev/null; done", "sh"};
  for (const auto& d : w.dirs) cmd.args.push_back(d.string());
  for (auto _ : state) {
    auto out = talvo::proc::run(cmd);
    if (!out || !out->success()) state.SkipWithError("shell loop failed");
  }
  state.SetItemsProcessed(state.iterations() * kWorktrees);
}

// 100,000 plausible repository paths: a few folder levels, words joined by "_" or camel case.
const std::vector<std::string>& paths() {
  static const std::vector<std::string> all = [] {
    static constexpr const char* kWords[] = {
        "src",  "lib",    "core",   "util",   "parser",  "render", "main",   "test",  "config", "model",
        "view", "widget", "server", "client", "handler", "types",  "buffer", "cache", "index",  "query"};
    static constexpr const char* kExt[] = {".rs", ".ts", ".cpp", ".h", ".md", ".json"};
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<std::size_t> ext(0, std::size(kExt) - 1);
    std::uniform_int_distribution<int> depth(1, 5);
    std::vector<std::string> out;
    out.reserve(kPaths);
    for (std::size_t i = 0; i < kPaths; ++i) {
      std::string p;
      for (int d = depth(rng); d > 0; --d) p += std::string(kWords[word(rng)]) + "/";
      const std::string first = kWords[word(rng)];
      std::string second = kWords[word(rng)];
      if (i % 2 == 1) second[0] = static_cast<char>(second[0] - 'a' + 'A');  // camelCase
      p += first + (i % 2 == 0 ? "_" : "") + second + std::to_string(i % 97) + kExt[ext(rng)];
      out.push_back(std::move(p));
    }
    return out;
  }();
  return all;
}

void BM_FuzzyScore_100k(benchmark::State& state, const char* query) {
  const auto& all = paths();
  for (auto _ : state) benchmark::DoNotOptimize(git::score_files(all, query, 40));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}

// Floor: a plain substring scan of the same paths.
void BM_FuzzyScore_100k_Floor(benchmark::State& state, const char* query) {
  const auto& all = paths();
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const auto& p : all) hits += p.find(query) != std::string::npos;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}

BENCHMARK(BM_BranchAndDirty_Cold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BranchAndDirty_Cached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BranchAndDirty_Cached_Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BranchAndDirty_Cold_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FuzzyScore_100k, short, "mrs")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FuzzyScore_100k, long, "parserhandler")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FuzzyScore_100k_Floor, short, "mrs")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FuzzyScore_100k_Floor, long, "parserhandler")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
