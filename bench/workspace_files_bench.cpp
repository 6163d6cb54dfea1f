// The workspace file requests and the backend list, each next to what the same work costs without
// the runtime, measured in the same run:
// - `search_files` (the best 40 fuzzy name matches) on a repository of 100,000 committed files
//   against the same listing of its files, tracked and untracked but not ignored (which the
//   request must list), with the paths that hold the query as a substring kept;
// - `grep_files` (200 hits) on the same repository against `git grep -n` of the same query;
// - `list_backends {"refresh":true}` over 16 backends (the ten built-ins on fake programs that answer
//   after 20 to 110 ms, and six of the user's own) against the slowest fake alone.
// The requests run on a runtime object over a private data root; the repository, the fakes and the
// data root are made once per run in a private temporary folder and removed at exit.
#include <stdlib.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "agents/backends/backend.h"
#include "base/system/proc.h"
#include "runtime/agent/backend_list.h"
#include "runtime/methods/workspace_handlers.h"
#include "runtime/runtime.h"
#include "support/git_setup.h"
#include "support/ratios.h"

namespace {

namespace stdfs = std::filesystem;
namespace runtime = talvo::runtime;
using talvo::Json;

constexpr int kFiles = 100'000;
constexpr std::string_view kNameQuery = "handler";
constexpr std::string_view kContentQuery = "needle";
constexpr int kCustomBackends = 6;

using talvo::bench::private_git_config;

struct WorkspaceTree {
  stdfs::path root;
  stdfs::path repo;
  stdfs::path slowest;  // the fake that answers last
  std::shared_ptr<runtime::Runtime> rt;

  WorkspaceTree() {
    std::string tmpl = (stdfs::temp_directory_path() / "talvo-workspace-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    private_git_config(root);
    repo = root / "repo";
    talvo::bench::repo_of_word_files(repo, kFiles);
    talvo::paths::RuntimeConfig config;
    config.accounts = false;
    config.probe_at_start = false;
    config.latest_lookups = false;
    config.relay_url = "wss://relay.invalid/ws";
    write_fakes(config);
    talvo::paths::Paths paths;
    paths.root = root / "data";
    paths.worktrees = root / "worktrees";
    paths.projects = root / "projects";
    paths.tasks = root / "tasks";
    paths.adapters = root / "adapters";
    auto made = runtime::Runtime::create(std::move(paths), std::move(config), nullptr);
    if (!made) {
      std::fprintf(stderr, "runtime: %s\n", made.error().fmt().c_str());
      std::abort();
    }
    rt = *made;
    talvo::registry::ProjectRec project;
    project.id = "p-bench";
    project.path = repo;
    talvo::registry::WorktreeRec tree;
    tree.id = "w-bench";
    tree.path = repo;
    tree.name = "bench";
    tree.is_main = true;
    project.worktrees.push_back(tree);
    rt->shared().registry.lock()->projects.push_back(std::move(project));
  }
  ~WorkspaceTree() {
    talvo::backend::set_custom({});
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }

  // A fake program, found on PATH, for each program the built-in backends' probes run (the n-th
  // answering after 20 + 10n ms; node, which the adapters' probes ask next, at once); the user's
  // own backends name a fake too (they are looked up, not run).
  void write_fakes(talvo::paths::RuntimeConfig& config) {
    namespace launch = talvo::backend::launch;
    const stdfs::path bin = root / "bin";
    stdfs::create_directories(bin);
    int n = 0;
    const auto fake = [&](const std::string& name, int ms) {
      const stdfs::path program = bin / name;
      std::ofstream(program) << fmt::format("#!/bin/sh\n/bin/sleep 0.{:03}\necho '{} 1.{}.0'\n", ms, name, n);
      stdfs::permissions(program, stdfs::perms::owner_all);
      return program;
    };
    fake("node", 0);
    for (const auto& spec : talvo::backend::builtins()) {
      const int ms = 20 + 10 * n;
      std::visit(
          [&](const auto& l) {
            using L = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<L, launch::Grok>) {
              config.grok_bin = fake(spec->id, ms / 2).string();  // asked twice
            } else if constexpr (std::is_same_v<L, launch::Program>) {
              fake(l.program, ms);
            } else if constexpr (std::is_same_v<L, launch::Adapter>) {
              fake(l.cli, ms);
              const stdfs::path entry = *spec->adapter_entry(root / "adapters");
              stdfs::create_directories(entry.parent_path());
              std::ofstream(entry) << "\n";
            }
          },
          spec->launch);
      slowest = bin / "slowest";
      ++n;
    }
    fake("slowest", 20 + 10 * (n - 1));
    std::vector<talvo::backend::CustomBackend> own;
    for (int i = 0; i < kCustomBackends; ++i) {
      talvo::backend::CustomBackend b;
      b.id = fmt::format("own-{}", i);
      b.name = b.id;
      b.command = fake(b.id, 0).filename().string();
      own.push_back(std::move(b));
    }
    talvo::backend::set_custom(own);
    ::setenv("PATH", fmt::format("{}:{}", bin.string(), std::getenv("PATH")).c_str(), 1);
  }
};

WorkspaceTree& tree() {
  static WorkspaceTree t;
  return t;
}

std::string run_out(const stdfs::path& dir, std::string program, std::vector<std::string> args) {
  talvo::proc::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.cwd = dir;
  auto out = talvo::proc::run(cmd);
  if (!out || !out->success()) return {};
  return std::move(out->out);
}

talvo::Result<runtime::Reply> ask(talvo::Result<runtime::Reply> (*handler)(runtime::Runtime&,
                                                                           const talvo::params::Params&),
                                  const Json& params) {
  return handler(*tree().rt, talvo::params::Params(params));
}

void BM_SearchFiles(benchmark::State& state) {
  tree();
  for (auto _ : state) {
    auto found = ask(runtime::search_files, Json{{"worktree_id", "w-bench"}, {"query", kNameQuery}});
    if (!found || found->body["hits"].size() != 40) state.SkipWithError("name search failed");
    benchmark::DoNotOptimize(found);
  }
}

// Floor: `git ls-files --cached --others --exclude-standard` with a substring filter over its
// lines. A plain `git ls-files` lists the tracked files alone, which is less than the request must.
void BM_SearchFiles_Floor(benchmark::State& state) {
  const auto& t = tree();
  for (auto _ : state) {
    const std::size_t kept = talvo::bench::lines_holding(
        run_out(t.repo, "git", {"ls-files", "--cached", "--others", "--exclude-standard"}), kNameQuery);
    if (kept == 0) state.SkipWithError("floor found nothing");
    benchmark::DoNotOptimize(kept);
  }
}

void BM_GrepFiles(benchmark::State& state) {
  tree();
  for (auto _ : state) {
    auto found = ask(runtime::grep_files, Json{{"worktree_id", "w-bench"}, {"query", kContentQuery}});
    if (!found || found->body["hits"].size() != 200) state.SkipWithError("content search failed");
    benchmark::DoNotOptimize(found);
  }
}

// Floor: `git grep -n` of the same query.
void BM_GrepFiles_Floor(benchmark::State& state) {
  const auto& t = tree();
  for (auto _ : state) {
    const std::string out = run_out(t.repo, "git", {"grep", "-n", "-e", std::string(kContentQuery)});
    if (out.empty()) state.SkipWithError("floor found nothing");
    benchmark::DoNotOptimize(out);
  }
}

void BM_ListBackends(benchmark::State& state) {
  tree();
  for (auto _ : state) {
    auto listed = ask(runtime::list_backends, Json{{"refresh", true}});
    std::size_t ok = 0;
    if (listed) {
      for (const Json& b : listed->body["backends"]) ok += b.value("ok", false) ? 1 : 0;
    }
    if (ok != talvo::backend::builtins().size() + kCustomBackends) state.SkipWithError("a backend failed");
  }
}

// Floor: the slowest fake alone answering `--version`.
void BM_ListBackends_Floor(benchmark::State& state) {
  const auto& t = tree();
  for (auto _ : state) {
    if (run_out(t.root, t.slowest.string(), {"--version"}).empty()) state.SkipWithError("the fake failed");
  }
}

// The searches' work is git's, in child processes: their iterations are counted by wall time, not
// by this thread's CPU time.
BENCHMARK(BM_SearchFiles_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepFiles_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListBackends_Floor)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListBackends)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
