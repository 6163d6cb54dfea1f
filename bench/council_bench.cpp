// Councils next to their floors, measured in the same run:
// - BM_CouncilRun: a council run of 3 members over a repository of 10,000 files with uncommitted
//   changes, from the request until every member runs (the caller's snapshot, each member's
//   detached worktree filled from it, its registry records and agent), against the same git
//   commands run by hand (the snapshot, then per member `worktree add --detach`, `read-tree` and
//   `reset`);
// - BM_SchemaCheck: checking a 10,000-item array against an item schema, against parsing the same
//   array's text with the JSON library.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/backends/backend.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "council/schema.h"
#include "council/start.h"
#include "git/git.h"
#include "store/registry/registry.h"
#include "support/data_root.h"
#include "support/git_setup.h"
#include "support/ratios.h"

namespace {

namespace stdfs = std::filesystem;
using talvo::Json;
using talvo::bench::must;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10'000;
constexpr int kMembers = 3;
constexpr std::size_t kItems = 10'000;

// A repository of `kFiles` committed files, two of them changed and one new file not yet added.
stdfs::path make_big_repo(const stdfs::path& root) {
  talvo::bench::private_git_config(root);
  const stdfs::path repo = root / "repo";
  for (int d = 0; d < kFiles / 100; ++d) {
    const stdfs::path dir = repo / fmt::format("d{}", d);
    stdfs::create_directories(dir);
    for (int f = 0; f < 100; ++f) std::ofstream(dir / fmt::format("f{}.txt", f)) << d << ' ' << f << '\n';
  }
  must(repo, {"init", "-q", "-b", "main"});
  must(repo, {"add", "-A"});
  must(repo, {"commit", "-q", "-m", "files"});
  std::ofstream(repo / "d0/f0.txt") << "changed\n";
  std::ofstream(repo / "d1/f1.txt") << "changed\n";
  std::ofstream(repo / "new.txt") << "new\n";
  return repo;
}

talvo::registry::Registry registry_of(const stdfs::path& repo) {
  talvo::registry::Registry reg;
  talvo::registry::ProjectRec p;
  p.id = "p1";
  p.path = repo;
  talvo::registry::WorktreeRec w;
  w.id = "w1";
  w.path = repo;
  w.name = "repo";
  w.is_main = true;
  p.worktrees.push_back(w);
  reg.projects.push_back(p);
  return reg;
}

// The repository, made once per run and removed at exit.
const stdfs::path& big_repo() {
  static talvo::bench::TempRoot root("talvo-council-bench-repo");
  static const stdfs::path repo = make_big_repo(root.dir);
  return repo;
}

bool all_running(talvo::state::RuntimeState& shared, const std::string& run_id) {
  auto engine = shared.councils.lock();
  const auto it = engine->runs.find(run_id);
  if (it == engine->runs.end()) return true;
  for (const auto& m : it->second.members) {
    if (m.state == talvo::council::MemberState::starting) return false;
  }
  return true;
}

void BM_CouncilRun(benchmark::State& state) {
  talvo::bench::TempRoot root("talvo-council-bench");
  const stdfs::path& repo = big_repo();
  auto shared = talvo::bench::shared_state_in(root.dir, registry_of(repo));
  talvo::council::CouncilDef def;
  def.id = "review";
  def.name = "Review";
  // Members on user-defined backends whose program exists: their agents register; their boots,
  // which nothing waits for here, end at once.
  std::vector<talvo::backend::CustomBackend> backends;
  for (int i = 0; i < kMembers; ++i) {
    talvo::backend::CustomBackend b;
    b.id = fmt::format("bench{}", i);
    b.name = b.id;
    b.command = "/bin/true";
    backends.push_back(b);
    def.members.push_back({b.id, {}, {}, {}});
  }
  talvo::backend::set_custom(backends);
  shared->settings.lock()->councils.push_back(def);
  for (auto _ : state) {
    const Json params{{"id", "review"}, {"prompt", "Look."}, {"worktree_id", "w1"}};
    const auto t0 = Clock::now();
    auto started = talvo::council::run(*shared, talvo::params::Params(params));
    if (!started) {
      state.SkipWithError(started.error().fmt().c_str());
      return;
    }
    const std::string run_id = (*started)["run_id"];
    while (!all_running(*shared, run_id)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    for (const auto& m : shared->councils.lock()->runs[run_id].members) {
      if (m.state == talvo::council::MemberState::failed) {
        state.SkipWithError(("a member failed to start: " + m.error.value_or("")).c_str());
        return;
      }
    }
  }
}

void BM_CouncilRun_Floor(benchmark::State& state) {
  talvo::bench::TempRoot root("talvo-council-bench");
  const stdfs::path& repo = big_repo();
  int round = 0;
  for (auto _ : state) {
    ++round;
    const auto t0 = Clock::now();
    const std::string head = *talvo::git::git(repo, {"rev-parse", "--verify", "HEAD"});
    const std::string tree = *talvo::git::snapshot_tree(repo);
    for (int m = 0; m < kMembers; ++m) {
      const stdfs::path wt = root.dir / fmt::format("wt-{}-{}", round, m);
      must(repo, {"worktree", "add", "-q", "--detach", wt.string(), head.substr(0, head.find('\n'))});
      must(wt, {"read-tree", "--reset", "-u", tree});
      must(wt, {"reset", "-q", "--mixed"});
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

const std::string& items_text() {
  static const std::string text = [] {
    Json items = Json::array();
    for (std::size_t i = 0; i < kItems; ++i)
      items.push_back(
          Json{{"id", i}, {"name", fmt::format("item {}", i)}, {"tags", Json::array({"a", "b"})}});
    return items.dump();
  }();
  return text;
}

void BM_SchemaCheck(benchmark::State& state) {
  const Json value = Json::parse(items_text());
  const Json schema = Json::parse(R"({"type": "array", "items": {"type": "object",
      "required": ["id", "name"], "properties": {"id": {"type": "integer", "minimum": 0},
      "name": {"type": "string"}, "tags": {"type": "array", "items": {"type": "string"}}}}})");
  for (auto _ : state) benchmark::DoNotOptimize(talvo::council::validate(schema, value));
}

void BM_SchemaCheck_Floor(benchmark::State& state) {
  const std::string& text = items_text();  // made before anything is timed
  for (auto _ : state) benchmark::DoNotOptimize(talvo::json::parse(text));
}

BENCHMARK(BM_CouncilRun_Floor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CouncilRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SchemaCheck_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SchemaCheck)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
