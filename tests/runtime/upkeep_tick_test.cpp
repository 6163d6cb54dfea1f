// The tick's task upkeep on a real runtime over real repositories: the auto-archive sweep of a
// done task once it is old enough, and the base-branch fetch that announces only a moved base.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "git/git_fixture.h"
#include "runtime/loops.h"
#include "support/agents.h"
#include "support/base/patience.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_runtime.h"
#include "tasks/worktrees/git_requests.h"

namespace talvo::runtime {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;
using testing::eventually;

constexpr std::uint64_t kDay = 86'400'000;

// A runtime started on a registry saved beforehand, its loops ticking every 20 ms.
class UpkeepTick : public ::testing::Test {
 protected:
  void TearDown() override {
    release_ = true;  // a held fetch ends before the loops are waited for
    if (rt_) rt_->stop();
    EXPECT_TRUE(eventually([] { return loop_threads() == 0; }, talvo::testing::kPatience));
  }

  void start(const registry::Registry& reg, LoopWork work = {}) {
    ASSERT_TRUE(reg.save(testing::test_layout(base_).root / "registry.json").has_value());
    rt_ = testing::make_test_runtime(base_);
    ASSERT_NE(rt_, nullptr);
    events_.emplace(rt_->shared().events.subscribe());
    BackgroundOptions options;
    options.work = std::move(work);
    // Counts the ticks: the GitHub poll is the step before the base fetches.
    options.work.github_tick = [this](state::RuntimeState&, std::uint64_t) { ++ticks_; };
    options.times.tick_period = std::chrono::milliseconds(20);
    // A folder is fetched again a few times a second.
    options.times.fetch_spacing = std::chrono::milliseconds(300);
    ASSERT_TRUE(start_background(*rt_, std::move(options)).has_value());
  }

  // The "registry.changed" frames seen so far, in all.
  std::size_t changes() {
    seen_ += testing::count_events(*events_, "registry.changed");
    return seen_;
  }

  testing::TempDir dir_;
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  std::shared_ptr<Runtime> rt_;
  std::optional<sync::Subscriber<protocol::Frame>> events_;
  std::size_t seen_ = 0;
  std::atomic<int> ticks_{0};
  std::atomic<int> fetches_{0};
  // A fetch that holds until released, and the most fetches ever running at once.
  std::atomic<bool> release_{true};
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_{0};
};

TEST_F(UpkeepTick, ArchivesAnOldDoneTaskWhoseWorkIsSaved) {
  const stdfs::path repo = gitfx::make_repo(base_ / "src/api");
  const stdfs::path clean = gitfx::add_git_worktree(repo, base_ / "wt/clean", "feat/clean");
  const stdfs::path messy = gitfx::add_git_worktree(repo, base_ / "wt/messy", "feat/messy");
  testing::write_file(messy / "scratch.txt", "x\n");
  registry::Registry reg;
  registry::ProjectRec project = testing::kind_project("p1", repo, protocol::ProjectKind::git, "w-main");
  std::vector<registry::TaskRec> tasks = {
      testing::task_on_own_worktree(project, "t-clean", "w-clean", clean, "c"),
      testing::task_on_own_worktree(project, "t-messy", "w-messy", messy, "m")};
  for (auto& task : tasks) {
    task.stage = registry::Stage::done;
    task.done_ts = registry::now_ms() - 8 * kDay;
  }
  reg.projects.push_back(project);
  reg.tasks = tasks;
  ASSERT_NO_FATAL_FAILURE(start(reg));

  const auto archived = [&](std::string_view id) {
    return (*rt_->shared().registry.lock()->task(id))->archived_ts.has_value();
  };
  ASSERT_TRUE(eventually([&] { return archived("t-clean"); }, talvo::testing::kPatience));
  EXPECT_FALSE(stdfs::exists(clean));
  EXPECT_EQ(gitfx::local_branches(repo), (std::vector<std::string>{"feat/clean", "feat/messy", "main"}));
  EXPECT_EQ((*rt_->shared().registry.lock()->task("t-clean"))->branch, "feat/clean");
  EXPECT_TRUE(eventually([&] { return changes() >= 1; }));

  // Later ticks leave the task with an untracked file alone and announce nothing more.
  const int after = ticks_.load();
  ASSERT_TRUE(eventually([&] { return ticks_.load() >= after + 3; }));
  EXPECT_EQ(changes(), 1u);
  EXPECT_FALSE(archived("t-messy"));
  EXPECT_TRUE(stdfs::exists(messy / "scratch.txt"));
}

TEST_F(UpkeepTick, ABaseFetchAnnouncesOnlyAMovedBase) {
  const gitfx::Origin origin = gitfx::make_origin(base_);
  gitfx::add_git_worktree(origin.clone, base_ / "wt/feat", "feat");
  registry::Registry reg;
  registry::ProjectRec project =
      testing::kind_project("p1", origin.clone, protocol::ProjectKind::git, "w-main");
  project.base_branch = "main";
  project.worktrees.push_back(testing::named_worktree("w-feat", base_ / "wt/feat", "feat"));
  reg.projects.push_back(project);

  // The fetches are the runtime's own, counted. The counter outlives the fetch threads, which the
  // fixture waits for.
  LoopWork work;
  work.fetch_base = [this](const BaseFetch& f) {
    const bool moved = tasks::fetch_base_moved({f.folder, f.base});
    ++fetches_;
    return moved;
  };
  ASSERT_NO_FATAL_FAILURE(start(reg, std::move(work)));
  ASSERT_TRUE(eventually([&] { return fetches_.load() >= 3; }));
  EXPECT_EQ(changes(), 0u) << "nothing new on origin";

  const stdfs::path seed = origin.clone.parent_path() / "seed";
  gitfx::commit_file(seed, "new.txt", "new\n", "moved on");
  gitfx::sh(seed, {"push", "-q", "origin", "main"});
  ASSERT_TRUE(eventually([&] { return changes() >= 1; }));
  const int after = fetches_.load();
  ASSERT_TRUE(eventually([&] { return fetches_.load() >= after + 3; }));
  EXPECT_EQ(changes(), 1u);
  EXPECT_EQ(gitfx::sh(origin.clone, {"rev-parse", "origin/main"}), gitfx::sh(seed, {"rev-parse", "HEAD"}));
}

// A fetch slower than the spacing holds off the next fetch of its folder until it ends: fetches of
// one folder never overlap, however long one takes.
TEST_F(UpkeepTick, ASlowFetchIsNeverJoinedByASecond) {
  release_ = false;
  LoopWork work;
  work.base_fetches = [this](state::RuntimeState&) {
    return std::vector<BaseFetch>{{base_ / "slow", "main"}};
  };
  work.fetch_base = [this](const BaseFetch&) {
    const int now = ++in_flight_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    (void)eventually([this] { return release_.load(); }, std::chrono::seconds(30));
    --in_flight_;
    ++fetches_;
    return false;
  };
  ASSERT_NO_FATAL_FAILURE(start(registry::Registry{}, std::move(work)));
  ASSERT_TRUE(eventually([&] { return in_flight_.load() == 1; }));
  // Ticks well past several spacings of 300 ms while the first fetch hangs.
  const int after = ticks_.load();
  ASSERT_TRUE(eventually([&] { return ticks_.load() >= after + 60; }, talvo::testing::kPatience));
  EXPECT_EQ(most_.load(), 1);
  EXPECT_EQ(fetches_.load(), 0);
  release_ = true;
  // Once it ends, the folder is fetched again.
  ASSERT_TRUE(eventually([&] { return fetches_.load() >= 2; }));
  EXPECT_EQ(most_.load(), 1);
}

}  // namespace
}  // namespace talvo::runtime
