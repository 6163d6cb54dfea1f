// The GitHub polls against their floors, in the same run.
//
// BM_GithubTick: one tick over 50 watched projects whose repositories have not changed, so each
// poll is one conditional request answered 304; its floor, BM_GithubTick_Floor, is the same 50
// runs of the fake gh alone. BM_GithubFullSync: the first sync of a repository with 1,000 open
// issues (ten pages); its floor, BM_GithubFullSync_Floor, runs the fake gh for each page of the
// open pull requests and of the open issues, until a page comes short, and parses each with the
// JSON library alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/system/fs.h"
#include "base/system/proc.h"
#include "github/gh.h"
#include "github/github.h"
#include "github/github_state.h"
#include "github/poll.h"
#include "github/sync.h"
#include "store/registry/registry.h"
#include "support/data_root.h"
#include "support/ratios.h"

namespace {

namespace stdfs = std::filesystem;
using talvo::Json;
using Clock = std::chrono::steady_clock;

constexpr int kProjects = 50;
constexpr int kIssues = 1000;

stdfs::path fake_gh() { return stdfs::path(TALVO_SOURCE_DIR) / "tests" / "peers" / "fake-gh.mjs"; }

std::string updated(int n) {
  return "2029-01-01T00:00:" + std::string(n < 10 ? "0" : "") + std::to_string(n % 60) + "Z";
}

// Points this process at the fake with a repository of `issues` open issues; the state file's path.
stdfs::path use_fake(const stdfs::path& dir, int issues) {
  Json items = Json::array();
  for (int n = 1; n <= issues; ++n) {
    items.push_back(Json{{"number", n},
                         {"kind", "issue"},
                         {"title", "Issue " + std::to_string(n)},
                         {"state", "open"},
                         {"updated_at", updated(n)},
                         {"body", "Something to do."}});
  }
  const stdfs::path state = dir / "gh-state.json";
  (void)talvo::fs::write_atomic(state, Json{{"repo", "acme/app"}, {"mode", ""}, {"items", items}}.dump());
  ::setenv("VESK_GH_BIN", fake_gh().c_str(), 1);
  ::setenv("FAKE_GH_STATE", state.c_str(), 1);
  ::unsetenv("FAKE_GH_LOG");
  return state;
}

talvo::registry::Registry watched(const stdfs::path& dir) {
  talvo::registry::Registry reg;
  for (int i = 0; i < kProjects; ++i) {
    talvo::registry::ProjectRec p;
    p.id = "p" + std::to_string(i);
    p.path = dir / p.id;
    stdfs::create_directories(p.path);
    reg.projects.push_back(p);
    talvo::registry::TaskRec t;
    t.id = "t" + std::to_string(i);
    t.project_id = p.id;
    t.sources = {{"github", "issue", "1", ""}};
    reg.tasks.push_back(t);
  }
  return reg;
}

void BM_GithubTick_Floor(benchmark::State& state) {
  talvo::bench::TempRoot root("talvo-github-tick-floor");
  use_fake(root.dir, 1);
  talvo::proc::Command cmd;
  cmd.program = fake_gh();
  cmd.args = {"api", "repos/acme/app/issues?state=all&sort=updated&direction=asc&per_page=100", "--include"};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kProjects; ++i) (void)talvo::proc::run(cmd);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

void BM_GithubTick(benchmark::State& state) {
  talvo::bench::TempRoot root("talvo-github-tick");
  use_fake(root.dir, 1);
  auto shared = talvo::bench::shared_state_in(root.dir, watched(root.dir));
  // A full sync, then one incremental to learn each repository's tag.
  for (int i = 0; i < kProjects; ++i) {
    for (int round = 0; round < 2; ++round)
      (void)talvo::github::poll_project(*shared, "p" + std::to_string(i), 0, true);
  }
  for (auto _ : state) {
    // Every project's last attempt lies five minutes back again.
    for (int i = 0; i < kProjects; ++i) {
      talvo::github::states().update(talvo::github::key(root.dir / ("p" + std::to_string(i))),
                                     [](talvo::github::RepoState& s) { s.last_ok = s.last_try = 1; });
    }
    const auto t0 = Clock::now();
    talvo::github::tick(*shared, talvo::registry::now_ms());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

// The least a program must do for the sync's lists: `gh api` answers one page a run, and only a
// page that comes short tells that the list ended, so it runs gh for every page of the open pull
// requests and of the open issues up to the first short one (here the one page of no pull
// requests and eleven of issues), one after the other, and parses each page it reads.
void BM_GithubFullSync_Floor(benchmark::State& state) {
  talvo::bench::TempRoot root("talvo-github-sync-floor");
  use_fake(root.dir, kIssues);
  const auto all_pages = [&](const std::string& path) {
    std::size_t items = 0;
    for (int page = 1;; ++page) {
      talvo::proc::Command cmd;
      cmd.program = fake_gh();
      cmd.cwd = root.dir;
      cmd.args = {"api", page == 1 ? path : path + "&page=" + std::to_string(page)};
      auto out = talvo::proc::run(cmd);
      if (!out || !out->success()) return std::optional<std::size_t>();
      const Json list = Json::parse(out->out);
      items += list.size();
      if (list.size() < 100) return std::optional<std::size_t>(items);
    }
  };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto pulls = all_pages("repos/acme/app/pulls?state=open&per_page=100");
    const auto issues = all_pages("repos/acme/app/issues?state=open&per_page=100");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!pulls || !issues || *pulls + *issues != kIssues)
      return state.SkipWithError("the floor missed items");
  }
}

void BM_GithubFullSync(benchmark::State& state) {
  talvo::bench::TempRoot root("talvo-github-sync");
  use_fake(root.dir, kIssues);
  int n = 0;
  for (auto _ : state) {
    const stdfs::path folder = root.dir / ("f" + std::to_string(++n));
    stdfs::create_directories(folder);
    (void)talvo::github::repo_of(folder);  // the repository lookup is no part of the sync's lists
    const auto t0 = Clock::now();
    auto poll = talvo::github::sync(folder, true, 0, {});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!poll || poll->view.items.size() != kIssues) return state.SkipWithError("the sync missed items");
  }
}

BENCHMARK(BM_GithubTick_Floor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GithubTick)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GithubFullSync_Floor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GithubFullSync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
