// The auto-archive sweep on a registry over real repositories, with the time injected: each gate
// that keeps a closed task (busy agents in every state, a running agentflow run, unsaved work, its
// age, a folder project), and what archiving does to the disk, the records and the clients.
#include "tasks/lifecycle/auto_archive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/acp/acp_term.h"
#include "agents/holder/holder.h"
#include "base/sync/broadcast.h"
#include "base/sync/locks.h"
#include "core/flows/flow_engine.h"
#include "git/git_fixture.h"
#include "support/agents.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/records.h"
#include "support/test_shared.h"
#include "tasks/records/task_hub.h"
#include "tasks/task_host.h"
#include "wire/snapshot.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// Times are in milliseconds. The close sits at day 100, so a case can subtract a day from it
// without wrapping below zero, and with the one-week limit the task comes of age at day 107.
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kWeek = 7 * kDay;
constexpr std::uint64_t kClosed = 100 * kDay;

// Project "p1" (repository src/api on main, base branch main) with worktree "w1" of task "t1"
// (done at kClosed) on the branch "feat/t1", where agent "a1" (idle, last active at the close)
// works.
struct ArchiveWorld {
  // Declared first, because the paths below are built from it in order and members are destroyed
  // in reverse: the host, the subscriber and the shared state are gone before the directory.
  testing::TempDir dir;
  // Symlinks in the temp path are resolved up front, so the recorded paths have the same form as
  // the ones git prints.
  stdfs::path base = stdfs::canonical(dir.path());
  stdfs::path repo = base / "src/api";
  stdfs::path tree = base / "wt/t1";
  std::shared_ptr<state::RuntimeState> shared;
  std::optional<sync::Subscriber<protocol::Frame>> events;
  std::optional<testing::TaskHost> host;

  ArchiveWorld() {
    gitfx::make_repo(repo);
    gitfx::add_git_worktree(repo, tree, "feat/t1");
    registry::Registry reg;
    registry::ProjectRec project = testing::kind_project("p1", repo, protocol::ProjectKind::git, "w-main");
    project.base_branch = "main";
    registry::TaskRec task = testing::task_on_own_worktree(project, "t1", "w1", tree, "t1");
    task.stage = registry::Stage::done;
    task.done_ts = kClosed;
    reg.projects.push_back(project);
    reg.tasks.push_back(task);
    registry::AgentRec agent;
    agent.id = "a1";
    agent.worktree_id = "w1";
    agent.created_ts = kClosed - kDay;
    agent.last_activity = kClosed;
    reg.agents.push_back(agent);
    shared = testing::make_test_shared(base, std::move(reg));
    // Subscribed before any sweep can run, so whatever a sweep announces is there to be counted.
    events.emplace(shared->events.subscribe());
    host.emplace(shared);
  }

  // The time is a parameter, so a case picks the age exactly and no test has to wait.
  std::vector<std::string> sweep(std::uint64_t now, std::uint64_t max_age = kWeek) {
    return sweep_auto_archive(*shared, *host, max_age, now);
  }
  // Returns a copy: the lock is held only for this expression, so a reference would outlive it.
  // The task must exist, since the lookup is dereferenced unchecked.
  registry::TaskRec task() { return **shared->registry.lock()->task("t1"); }
  // Runs fn with the registry and the supervisor both locked. fn should work through the
  // references it gets; calling task() inside it would ask for the registry lock again.
  void change(const std::function<void(registry::Registry&, agent::Supervisor&)>& fn) {
    auto [reg, sup] = sync::lock_in_order(shared->registry, shared->supervisor);
    fn(*reg, *sup);
  }
};

TEST(AutoArchive, EachGateKeepsTheTask) {
  // One day past the limit (day 108 against 107), so age no longer keeps the task and only the
  // case's own change can.
  const std::uint64_t late = kClosed + 8 * kDay;
  using Change = std::function<void(ArchiveWorld&)>;
  const auto agent_change = [](std::function<void(registry::AgentRec&, agent::Supervisor&)> fn) -> Change {
    // fn is captured by value because the returned closure outlives the parameter.
    return [fn](ArchiveWorld& w) { w.change([&](auto& reg, auto& sup) { fn(**reg.agent_mut("a1"), sup); }); };
  };
  const struct {
    std::string name;
    Change change;
    std::uint64_t now;
  } cases[] = {
      {"too young", [](ArchiveWorld&) {}, kClosed + 6 * kDay},
      {"agent active two days ago",
       agent_change([](auto& a, auto&) { a.last_activity = kClosed + 6 * kDay; }), late},
      {"agent running", agent_change([](auto& a, auto&) { a.status = protocol::AgentStatus::running; }),
       late},
      {"agent needs the user", agent_change([](auto& a, auto&) { a.status = protocol::AgentStatus::needs; }),
       late},
      {"agent starting", agent_change([](auto&, auto& sup) { sup.slot("a1").starting = true; }), late},
      {"queued prompt", agent_change([](auto&, auto& sup) {
         // The agent's status stays idle here; the waiting prompt alone has to count as busy.
         sup.queue_of("a1").waiting.push_back({.text = "next", .id = 1});
       }),
       late},
      {"off-turn task",
       [](ArchiveWorld&) {
         holder::HoldState state;
         state.tasks = {"bg-1"};
         // This state is keyed by agent id and not tied to the world, so the loop below has to
         // forget it after the case.
         holder::recompute_offturn(state, "a1", holder::BusyMode::keep);
       },
       late},
      {"live agent terminal",
       [](ArchiveWorld& w) {
         // The sleep far outlasts the sweep, so the terminal is still live when the gate looks. A
         // failed ASSERT leaves only this lambda; the case still goes on to its sweep.
         auto term = acp_term::terms().create("a1", {}, {{"command", "sleep"}, {"args", {"30"}}}, w.base);
         ASSERT_TRUE(term.has_value()) << term.error();
       },
       late},
      {"untracked file", [](ArchiveWorld& w) { testing::write_file(w.tree / "scratch.txt", "x\n"); }, late},
      {"uncommitted change", [](ArchiveWorld& w) { testing::write_file(w.tree / "README", "changed\n"); },
       late},
      {"unmerged commit", [](ArchiveWorld& w) { gitfx::commit_file(w.tree, "f.txt", "f\n", "work"); }, late},
      {"running run of the task",
       [](ArchiveWorld& w) {
         // No status is set, so the case relies on the one a new Run starts with.
         flow::Run run;
         run.id = "r1";
         run.task_id = "t1";
         w.shared->flows.lock()->runs.emplace(run.id, run);
       },
       late},
      {"task reopened",
       [](ArchiveWorld& w) {
         // done_ts stays set, so a sweep that looked at the close time alone would still take this
         // task.
         w.change([](auto& reg, auto&) { (*reg.task_mut("t1"))->stage = registry::Stage::in_progress; });
       },
       late},
      {"already archived",
       [](ArchiveWorld& w) { w.change([](auto& reg, auto&) { (*reg.task_mut("t1"))->archived_ts = 1; }); },
       late},
      {"folder project",
       [](ArchiveWorld& w) {
         w.change([](auto& reg, auto&) { (*reg.project_mut("p1"))->kind = protocol::ProjectKind::folder; });
       },
       late},
      {"task on the main worktree",
       [](ArchiveWorld& w) {
         w.change([](auto& reg, auto&) { (*reg.task_mut("t1"))->worktree_id = "w-main"; });
       },
       late},
  };
  for (const auto& c : cases) {
    // A fresh world for each case keeps one change from hiding behind another.
    ArchiveWorld w;
    c.change(w);
    EXPECT_EQ(w.sweep(c.now), std::vector<std::string>{}) << c.name;
    EXPECT_TRUE(stdfs::exists(w.tree)) << c.name;
    EXPECT_TRUE(w.shared->registry.lock()->worktree("w1").has_value()) << c.name;
    EXPECT_EQ(testing::count_events(*w.events, "registry.changed"), 0u) << c.name;
    // Every case uses the agent id "a1", so a leftover hold or terminal would keep the next case's
    // task for the wrong reason. The checks above are EXPECTs, so a failure doesn't skip this
    // cleanup.
    holder::forget_offturn("a1");
    acp_term::terms().kill_owner("a1");
  }
}

// Activity at day 106 moves the due day from 107 to 113: day 108 is too early, and day 113,
// exactly seven days on, is enough. With the largest 64-bit maximum age, adding it to the last
// activity would wrap round to just below that activity and make the task look overdue.
TEST(AutoArchive, AgeFollowsTheLaterOfCloseAndAgentActivity) {
  ArchiveWorld w;
  w.change([](auto& reg, auto&) { (*reg.agent_mut("a1"))->last_activity = kClosed + 6 * kDay; });
  EXPECT_TRUE(w.sweep(kClosed + 8 * kDay).empty());
  // A huge maximum age is never reached.
  EXPECT_TRUE(
      w.sweep(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()).empty());
  EXPECT_EQ(w.sweep(kClosed + 13 * kDay), std::vector<std::string>{"t1"});
}

TEST(AutoArchive, ArchivesACleanMergedTaskKeepingItsBranch) {
  ArchiveWorld w;
  gitfx::commit_file(w.tree, "f.txt", "f\n", "work");
  // Without this merge into main the commit would trip the "unmerged commit" gate.
  gitfx::sh(w.repo, {"merge", "-q", "--no-ff", "-m", "merge", "feat/t1"});
  w.change([](auto& reg, auto&) { (*reg.task_mut("t1"))->lead_agent_id = "a1"; });

  EXPECT_EQ(w.sweep(kClosed + 8 * kDay), std::vector<std::string>{"t1"});
  EXPECT_FALSE(stdfs::exists(w.tree));
  EXPECT_EQ(gitfx::local_branches(w.repo), (std::vector<std::string>{"feat/t1", "main"}));
  const registry::TaskRec task = w.task();
  EXPECT_EQ(task.archived_ts, kClosed + 8 * kDay);
  EXPECT_EQ(task.branch, "feat/t1");
  EXPECT_FALSE(task.worktree_id);
  EXPECT_FALSE(task.lead_agent_id);
  {
    // The guard ends with this block; the second sweep below runs on this same thread and needs
    // the registry.
    auto reg = w.shared->registry.lock();
    EXPECT_FALSE(reg->worktree("w1").has_value());
    EXPECT_FALSE(reg->agent("a1").has_value());
  }
  EXPECT_EQ(w.host->killed, std::vector<std::string>{"w1"});
  EXPECT_EQ(testing::count_events(*w.events, "registry.changed"), 1u);
  // Read back from disk, to show that the archiving was saved and not just made in memory.
  auto saved = registry::Registry::from_text(gitfx::read_text(w.shared->paths.registry()));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved->task("t1"))->archived_ts, kClosed + 8 * kDay);

  // Nothing left to archive: no second announcement.
  EXPECT_TRUE(w.sweep(kClosed + 9 * kDay).empty());
  // Counts only what came since the previous count, which took the first sweep's event.
  EXPECT_EQ(testing::count_events(*w.events, "registry.changed"), 0u);
}

TEST(AutoArchive, ASnapshotAnswersWhileTheSweepRemovesAWorktree) {
  ArchiveWorld w;
  // git's worktree commands wait at a gate, as git busy with a large worktree would.
  testing::TempDir bin;
  const stdfs::path waiting = bin / "waiting";
  const stdfs::path open = bin / "open";
  // The arguments are padded with blanks so that "worktree" matches as a whole word in any
  // position. Other commands go straight through. The real git is run by its own path, as a plain
  // "git" would find this script again.
  testing::write_program(bin / "git", "case \" $* \" in *' worktree '*)\n  : > '" + waiting.string() +
                                          "'\n  " + testing::until_exists(open, "0.01") + ";;\nesac\nexec '" +
                                          gitfx::real_git() + "' \"$@\"\n");
  testing::ScopedEnv env;
  // Set after the world is built, so its own worktree setup doesn't stop at the gate.
  env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  std::vector<std::string> archived;
  std::thread sweep([&] { archived = w.sweep(kClosed + 8 * kDay); });
  // Kept for later instead of asserted here: returning while a std::thread is still joinable would
  // terminate the program.
  const bool gated = testing::eventually([&] { return stdfs::exists(waiting); });
  // A snapshot takes the registry lock: it answers while git is still busy.
  std::promise<void> answered;
  auto answer = answered.get_future();
  std::thread snapshot([&] {
    (void)registry::snapshot_bare(*w.shared->registry.lock());
    answered.set_value();
  });
  // A bounded wait, so a sweep that held the lock throughout would fail the test and not hang it.
  const bool prompt = answer.wait_for(talvo::testing::kPatience) == std::future_status::ready;
  // Opened before the joins, whatever the outcome, because the sweep can't finish until this file
  // exists.
  testing::write_file(open, "");
  snapshot.join();
  sweep.join();
  ASSERT_TRUE(gated);
  EXPECT_TRUE(prompt);
  EXPECT_EQ(archived, std::vector<std::string>{"t1"});
  EXPECT_FALSE(stdfs::exists(w.tree));
}

TEST(AutoArchive, AGoneOrLostWorktreeIsArchivedWithoutGit) {
  for (const bool mark_lost : {false, true}) {
    ArchiveWorld w;
    // Unsaved work in a folder nobody can reach any more does not hold the task.
    testing::write_file(w.tree / "scratch.txt", "x\n");
    if (mark_lost) {
      w.change([](auto& reg, auto&) { (*reg.worktree_mut("w1"))->lost = true; });
    } else {
      stdfs::remove_all(w.tree);
    }
    EXPECT_EQ(w.sweep(kClosed + 8 * kDay), std::vector<std::string>{"t1"}) << mark_lost;
    EXPECT_FALSE(w.shared->registry.lock()->worktree("w1").has_value()) << mark_lost;
    // The lost folder stays on disk with its scratch file; in the other round it was already
    // deleted.
    EXPECT_EQ(stdfs::exists(w.tree), mark_lost) << mark_lost;
  }
}

TEST(AutoArchive, AHubTaskArchivesOnlyTheMountsItMade) {
  ArchiveWorld w;
  const stdfs::path hub_dir = w.base / "tasks" / "hub";
  w.change([&](registry::Registry& reg, auto&) {
    registry::TaskRec hub = testing::hub_task(hub_dir, "p1", "w-main", "ref");
    hub.stage = registry::Stage::canceled;
    hub.canceled_ts = kClosed;
    // The final true marks "api" as a mount the hub made, unlike "ref", which points at the
    // project's main worktree. Reopening t1 below leaves the hub as the only task to archive.
    hub.hub->mounts.push_back({"api", "p1", "w1", true});
    (*reg.task_mut("t1"))->stage = registry::Stage::in_progress;
    (*reg.worktree_mut("w1"))->task = "t-hub";
    reg.tasks.push_back(hub);
    // Called on the record inside the registry, not on the local copy that was pushed.
    EXPECT_TRUE(task_hub::ensure_synthetic_root(reg.tasks.back(), reg));
  });
  // Checked first, so that the folder's absence after the sweep proves a removal.
  ASSERT_TRUE(stdfs::is_symlink(hub_dir / "api"));

  EXPECT_EQ(w.sweep(kClosed + 8 * kDay), std::vector<std::string>{"t-hub"});
  EXPECT_FALSE(stdfs::exists(w.tree));
  EXPECT_FALSE(stdfs::exists(hub_dir));
  // The hub's links were removed without following them into the repository.
  EXPECT_TRUE(stdfs::exists(w.repo / "README"));
  // Held to the end of the test, because the hub reference below points into the registry.
  auto reg = w.shared->registry.lock();
  EXPECT_TRUE(reg->worktree("w-main").has_value());
  EXPECT_FALSE(reg->worktree("w1").has_value());
  const registry::TaskRec& hub = **reg->task("t-hub");
  EXPECT_FALSE(hub.hub);
  EXPECT_TRUE(hub.archived_ts);
  // The history keeps a branch for the mount the hub made, and none for the referenced one.
  EXPECT_EQ(hub.mount_history, (std::vector<registry::TaskMountMemory>{{"ref", "p1", std::nullopt, false},
                                                                       {"api", "p1", "feat/t1", true}}));
}

}  // namespace
}  // namespace talvo::tasks
