// Searching a task hub of three mounted repositories of 30,000 committed files each, next to what
// git alone does over the same repositories, measured in the same run:
// - name search (`task_hub::search_mount_targets`, the best 40 fuzzy matches across the hub)
//   against `git ls-files -z --cached --others --exclude-standard` (the listing the search takes,
//   untracked files included) in each repository, one after the other, with the paths that hold
//   the query as a substring kept;
// - content search (`task_hub::grep_files_with_meta`, 200 hits shared among the sources) against
//   `git grep -F -n` in each repository, one after the other.
// The repositories and the hub folder are made once per run in a private temporary folder and
// removed at exit.
#include <stdlib.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/system/proc.h"
#include "support/git_setup.h"
#include "support/ratios.h"
#include "tasks/records/hub_files.h"

namespace {

namespace stdfs = std::filesystem;
namespace task_hub = talvo::task_hub;

constexpr int kMounts = 3;
constexpr int kFilesPerMount = 30'000;
constexpr std::string_view kNameQuery = "handler";
constexpr std::string_view kContentQuery = "needle";

using talvo::bench::private_git_config;

// Three repositories linked into one hub folder.
struct HubTree {
  stdfs::path root;
  stdfs::path hub;
  std::vector<task_hub::MountTarget> targets;

  HubTree() {
    std::string tmpl = (stdfs::temp_directory_path() / "talvo-hub-search-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    private_git_config(root);
    hub = root / "hub";
    stdfs::create_directories(hub / "contracts");
    std::ofstream(hub / "BRIEF.md") << "# Bench hub\n";
    for (int m = 0; m < kMounts; ++m) {
      const std::string alias = fmt::format("repo{}", m);
      const stdfs::path repo = root / "repos" / alias;
      talvo::bench::repo_of_word_files(repo, kFilesPerMount);
      stdfs::create_directory_symlink(repo, hub / alias);
      targets.push_back({alias, repo, true});
    }
  }
  ~HubTree() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

const HubTree& tree() {
  static const HubTree t;
  return t;
}

std::string git_out(const stdfs::path& dir, std::vector<std::string> args) {
  talvo::proc::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  cmd.cwd = dir;
  auto out = talvo::proc::run(cmd);
  if (!out || !out->success()) return {};
  return std::move(out->out);
}

void BM_HubNameSearch(benchmark::State& state) {
  const auto& t = tree();
  for (auto _ : state) {
    auto found = task_hub::search_mount_targets(t.hub, t.targets, kNameQuery, 40, std::nullopt);
    if (!found || found->size() != 40) state.SkipWithError("name search failed");
    benchmark::DoNotOptimize(found);
  }
}

// Floor: in each repository, the listing the search must take (committed and untracked files, the
// ignored left out) with a substring filter over its entries.
void BM_HubNameSearch_Floor(benchmark::State& state) {
  const auto& t = tree();
  for (auto _ : state) {
    std::size_t kept = 0;
    for (const auto& target : t.targets) {
      kept += talvo::bench::lines_holding(
          git_out(target.path, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"}), kNameQuery,
          '\0');
    }
    if (kept == 0) state.SkipWithError("floor found nothing");
    benchmark::DoNotOptimize(kept);
  }
}

void BM_HubContentSearch(benchmark::State& state) {
  const auto& t = tree();
  for (auto _ : state) {
    auto found = task_hub::grep_files_with_meta(t.hub, t.targets, kContentQuery, 200);
    if (!found || found->hits.size() != 200) state.SkipWithError("content search failed");
    benchmark::DoNotOptimize(found);
  }
}

// Floor: `git grep -F -n` in each repository.
void BM_HubContentSearch_Floor(benchmark::State& state) {
  const auto& t = tree();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& target : t.targets) {
      bytes += git_out(target.path, {"grep", "-F", "-n", "-e", std::string(kContentQuery)}).size();
    }
    if (bytes == 0) state.SkipWithError("floor found nothing");
    benchmark::DoNotOptimize(bytes);
  }
}

// The work is git's, in child processes: the iterations are counted by wall time, not by this
// thread's CPU time (a few milliseconds of it per second of search).
BENCHMARK(BM_HubNameSearch_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HubNameSearch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HubContentSearch_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HubContentSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
