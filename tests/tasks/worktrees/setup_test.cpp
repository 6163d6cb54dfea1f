// A project's setup script in a worktree: the request that starts it, the real terminal it runs in
// and the watcher that records how it ended. Each case runs on a real runtime state whose registry
// is saved in a temporary data root, so it sees what the runtime keeps in memory, what it wrote
// and what it announced; the scripts run under /bin/sh in real terminals of a real hub.
#include "tasks/worktrees/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/git_fixture.h"
#include "support/agents.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/records.h"
#include "support/test_shared.h"
#include "tasks/task_host.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
using SetupState = protocol::Setup;
using testing::eventually;

using SetupHost = testing::TaskHost;

// The name repeats the id, and leaving `setup` out gives a worktree with no outcome recorded yet,
// which is not the same as an interrupted one.
registry::WorktreeRec setup_tree(std::string id, stdfs::path path,
                                 std::optional<SetupState> setup = std::nullopt) {
  registry::WorktreeRec w;
  w.id = std::move(id);
  w.path = std::move(path);
  w.name = w.id;
  w.setup = setup;
  return w;
}

// Waits for the script's end: stays true while it keeps running until `go` appears in the folder.
const std::string kWaitForGo = testing::until_exists("go");

// A case calls start() first, because the runtime state, the event subscriber and the host are
// empty until then. After that it compares three views of one run: memory() for the live registry,
// saved() for the file and announced() for the events. A watcher writes the outcome after
// run_setup has returned, so a case waits on watchers_done() before it checks how a script ended.
class SetupTest : public ::testing::Test {
 protected:
  // A POSIX shell may read a startup file named by ENV, so the variable is cleared to keep the
  // developer's own settings out of the scripts' terminals.
  SetupTest() { env_.set("SHELL", "/bin/sh").unset("ENV"); }

  // Project "p1" (its main worktree "w-main") with the script and the worktree "w1" in its own
  // folder, plus whatever `more` adds.
  void start(std::optional<std::string> script, std::vector<registry::ProjectRec> more = {},
             std::vector<registry::TaskRec> tasks = {}) {
    // Both folders must exist: run_setup refuses a worktree whose path is gone, and the script
    // needs its folder to start in.
    stdfs::create_directories(project_dir_);
    stdfs::create_directories(tree_dir_);
    registry::Registry reg;
    auto p1 = testing::one_tree_project(project_dir_, "w-main");
    p1.setup_script = std::move(script);
    p1.worktrees.push_back(setup_tree("w1", tree_dir_));
    reg.projects.push_back(std::move(p1));
    for (auto& p : more) reg.projects.push_back(std::move(p));
    reg.tasks = std::move(tasks);
    // The file is written before the state exists, so cases that expect no save still have a file
    // to read. An ASSERT in a helper leaves only the helper, which is why callers wrap start() in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(reg.save(testing::test_layout(base_).root / "registry.json"));
    shared_ = testing::make_test_shared(base_, std::move(reg));
    // Subscribing comes before the host is built and before any run, so no announcement of a
    // launch can be missed.
    events_.emplace(shared_->events.subscribe());
    host_.emplace(shared_);
  }

  // Changes memory only; the new script reaches the file with the next save. The lock is released
  // on return, before the case calls run_setup.
  void set_script(std::string script) {
    auto reg = shared_->registry.lock();
    (*reg->project_mut("p1"))->setup_script = std::move(script);
  }

  // The temporary lock lives until the copy is made, so the caller gets a consistent registry that
  // a watcher can no longer change.
  registry::Registry memory() { return *shared_->registry.lock(); }
  // Parses the text with from_text and not with Registry::load, because load turns a running setup
  // into an interrupted one and would hide what was really written.
  registry::Registry saved() {
    auto loaded = registry::Registry::from_text(testing::gitfx::read_text(shared_->paths.registry()));
    EXPECT_TRUE(loaded) << loaded.error().fmt();
    return loaded ? *loaded : registry::Registry{};
  }
  // An empty result can mean a missing worktree or one with no setup recorded; the expectation
  // tells them apart by failing for the missing one.
  static std::optional<SetupState> setup_in(const registry::Registry& reg, std::string_view id) {
    auto tree = reg.worktree(id);
    EXPECT_TRUE(tree) << "no worktree " << id;
    return tree ? (*tree)->setup : std::nullopt;
  }
  // Counting takes the events off the subscriber, so each call reports only what arrived since the
  // call before. A case can call it just to start again from zero.
  std::size_t announced() { return testing::count_events(*events_, "registry.changed"); }
  bool terminal_open(std::string_view id) { return host_->hub.live(id, kSetupTerminal).has_value(); }

  // Waits until no watcher is left: every launch so far has recorded its outcome (or ended).
  bool watchers_done() {
    return eventually([&] { return host_->watchers.running() == 0; }, talvo::testing::kPatience);
  }

  // Members are destroyed in reverse order, so the temporary folder outlives the state, the host
  // and the scripts' terminals that use it.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  // Links are resolved so that paths printed by a script can be compared as text. It reads dir_,
  // so it has to be declared after it.
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path project_dir_ = base_ / "project";
  const stdfs::path tree_dir_ = base_ / "wt";
  std::shared_ptr<state::RuntimeState> shared_;
  std::optional<sync::Subscriber<protocol::Frame>> events_;
  // Declared last: its watchers end and its terminals close before the runtime state goes.
  std::optional<SetupHost> host_;
};

TEST_F(SetupTest, ScriptRunsInTheWorktreeWithItsEnvironmentAndItsExitStatusIsRecorded) {
  ASSERT_NO_FATAL_FAILURE(start("true"));
  // The outcome carries the exit status: the first script ends in failed(3) because of its
  // explicit `exit 3`, whatever printenv returned.
  struct Case {
    std::string script;
    SetupState outcome;
  };
  // One after the other on the same worktree: each run starts from the outcome of the one before.
  const Case cases[] = {
      // The script reaches the shell exactly as stored, blanks and all.
      {"  printenv VESK_SETUP_SCRIPT VESK_PROJECT_ROOT > env.txt; exit 3\n", SetupState::failed(3)},
      {"true", SetupState::ok()},
      // "-e": the first failing command ends it.
      {"touch first.txt\nfalse\ntouch second.txt", SetupState::failed(1)},
      {"exit 0", SetupState::ok()},
  };
  for (const auto& c : cases) {
    set_script(c.script);
    (void)announced();
    // Success here means only that the launch was accepted; a script that goes on to fail still
    // gives a true result.
    ASSERT_TRUE(run_setup(*shared_, *host_, "w1")) << c.script;
    ASSERT_TRUE(watchers_done()) << c.script;
    EXPECT_EQ(setup_in(memory(), "w1"), c.outcome) << c.script;
    EXPECT_EQ(setup_in(saved(), "w1"), c.outcome) << c.script;
    // Once for running, once for the outcome.
    EXPECT_EQ(announced(), 2U) << c.script;
  }
  // printenv ends each value with a newline. The stored script already ends with one, so the file
  // holds the script, an empty line's worth of newline, then the project folder and its newline.
  EXPECT_EQ(testing::gitfx::read_text(tree_dir_ / "env.txt"),
            cases[0].script + "\n" + project_dir_.string() + "\n");
  // `touch first.txt` ran, `false` ended the script with status 1, and the second touch was never
  // reached.
  EXPECT_TRUE(stdfs::exists(tree_dir_ / "first.txt"));
  EXPECT_FALSE(stdfs::exists(tree_dir_ / "second.txt"));
  // The project folder is handed over as a variable only; the relative `env.txt` landed in the
  // worktree, which is the script's working folder.
  EXPECT_FALSE(stdfs::exists(project_dir_ / "env.txt"));
}

TEST_F(SetupTest, RunningSetupRefusesASecondRunUntilItEnds) {
  ASSERT_NO_FATAL_FAILURE(start(std::string(kWaitForGo)));
  ASSERT_TRUE(run_setup(*shared_, *host_, "w1"));
  // No wait is needed: running is in memory and in the file by the time run_setup returns, and the
  // script cannot end before `go` appears.
  EXPECT_EQ(setup_in(memory(), "w1"), SetupState::running());
  EXPECT_EQ(setup_in(saved(), "w1"), SetupState::running());
  ASSERT_TRUE(terminal_open("w1"));

  const auto again = run_setup(*shared_, *host_, "w1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), error::Kind::error);
  EXPECT_EQ(again.error().fmt(), "Setup is still running.");
  EXPECT_TRUE(terminal_open("w1")) << "the refusal must leave the first run alone";

  // The file lets the waiting script finish with status 0, which the watcher records as ok.
  testing::write_file(tree_dir_ / "go", "");
  ASSERT_TRUE(watchers_done());
  EXPECT_EQ(setup_in(memory(), "w1"), SetupState::ok());
  EXPECT_TRUE(run_setup(*shared_, *host_, "w1")) << "an ended setup can run again";
  // Lets the second run finish too, so that no script is still waiting when the fixture is torn
  // down.
  testing::write_file(tree_dir_ / "go", "");
  EXPECT_TRUE(watchers_done());
}

// Several worktrees here break two rules at once, so the message shows which check comes first:
// hub root, unknown id, no script, still running, lost.
TEST_F(SetupTest, RefusalsComeInOrderAndTouchNothing) {
  const stdfs::path hub_dir = base_ / "hub";
  stdfs::create_directories(hub_dir);
  registry::ProjectRec bare =
      testing::kind_project("p2", base_ / "p2", protocol::ProjectKind::git, "w2-main");
  // The folder exists and the setup counts as running, so the missing script is the reason that
  // has to win.
  bare.worktrees.push_back(setup_tree("w-bare", tree_dir_, SetupState::running()));
  registry::ProjectRec blank =
      testing::kind_project("p3", base_ / "p3", protocol::ProjectKind::git, "w3-main");
  // A script of nothing but blanks counts as no script, though the field is set.
  blank.setup_script = " \n\t ";
  blank.worktrees.push_back(setup_tree("w-blank", tree_dir_));
  registry::ProjectRec scripted =
      testing::kind_project("p4", base_ / "p4", protocol::ProjectKind::git, "w4-main");
  scripted.setup_script = "true";
  registry::WorktreeRec lost_running = setup_tree("w-lost-running", tree_dir_, SetupState::running());
  lost_running.lost = true;
  registry::WorktreeRec lost = setup_tree("w-lost", tree_dir_, SetupState::failed(2));
  lost.lost = true;
  // "w-gone" is not marked lost, yet its folder was never created: the refusal must come from
  // looking at the disk as well as from the flag.
  scripted.worktrees = {lost_running, lost, setup_tree("w-gone", base_ / "gone", SetupState::ok())};
  ASSERT_NO_FATAL_FAILURE(
      start("true", {bare, blank, scripted}, {testing::hub_task(hub_dir, "p1", "w1", "one")}));
  struct Case {
    std::string worktree;
    error::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"w-hub-root", error::Kind::error, "This multi-repo task hub root has no setup script."},
      {"nope", error::Kind::unknown_worktree, "unknown worktree"},
      {"w-bare", error::Kind::error, "This project has no setup script."},  // before "still running"
      {"w-blank", error::Kind::error, "This project has no setup script."},
      {"w-lost-running", error::Kind::error, "Setup is still running."},  // before "lost"
      {"w-lost", error::Kind::lost, "worktree path is gone"},
      {"w-gone", error::Kind::lost, "worktree path is gone"},
  };
  // Both are taken after start(), so they already include the added projects. Comparing the file
  // as text also catches a rewrite that would still parse to something similar.
  const registry::Registry before = memory();
  const std::string file_before = testing::gitfx::read_text(shared_->paths.registry());
  for (const auto& c : cases) {
    const auto r = run_setup(*shared_, *host_, c.worktree);
    ASSERT_FALSE(r) << c.worktree;
    EXPECT_EQ(r.error().kind(), c.kind) << c.worktree;
    EXPECT_EQ(r.error().fmt(), c.message) << c.worktree;
    EXPECT_FALSE(terminal_open(c.worktree)) << c.worktree;
  }
  EXPECT_EQ(memory(), before);
  EXPECT_EQ(testing::gitfx::read_text(shared_->paths.registry()), file_before);
  EXPECT_EQ(announced(), 0U);
  EXPECT_EQ(host_->watchers.running(), 0U);
}

// An interrupted setup is one that ended without an exit status, either because its terminal never
// started or because it was closed early.
TEST_F(SetupTest, TerminalThatDoesNotStartOrEndsWithoutAStatusLeavesInterrupted) {
  ASSERT_NO_FATAL_FAILURE(start(std::string(kWaitForGo)));
  // The launch's folder is gone by the time the terminal starts.
  {
    // Sets by hand what run_setup would have recorded before launching. It is neither saved nor
    // announced, so the interrupted state found in the file below can only come from the launch.
    auto reg = shared_->registry.lock();
    (*reg->worktree_mut("w1"))->setup = SetupState::running();
  }
  // Calls launch_setup directly because run_setup would refuse the missing folder before any
  // terminal was tried.
  launch_setup(*shared_, *host_, SetupLaunch{"w1", base_ / "gone", project_dir_, "true"});
  ASSERT_TRUE(watchers_done());
  EXPECT_EQ(setup_in(memory(), "w1"), SetupState::interrupted());
  EXPECT_EQ(setup_in(saved(), "w1"), SetupState::interrupted());
  // One event only: running was set by hand without an announcement, so just the outcome is
  // announced.
  EXPECT_EQ(announced(), 1U);

  // A terminal closed before its script ends delivers no status.
  ASSERT_TRUE(run_setup(*shared_, *host_, "w1"));
  ASSERT_TRUE(terminal_open("w1"));
  // `go` is never created in this case, so the kill is what ends the script, and an interrupted
  // state cannot be a normal exit seen late.
  host_->hub.kill("w1", kSetupTerminal);
  ASSERT_TRUE(watchers_done());
  EXPECT_EQ(setup_in(memory(), "w1"), SetupState::interrupted());
  EXPECT_EQ(setup_in(saved(), "w1"), SetupState::interrupted());
  // Two this time, one for running and one for interrupted, since run_setup made the launch.
  EXPECT_EQ(announced(), 2U);
}

// The record is dropped from memory alone while the script waits. When the script ends, the
// watcher finds no "w1" and must not bring it back, save or announce.
TEST_F(SetupTest, WorktreeRemovedWhileItsScriptRunsGetsNothingWritten) {
  ASSERT_NO_FATAL_FAILURE(start(std::string(kWaitForGo)));
  ASSERT_TRUE(run_setup(*shared_, *host_, "w1"));
  (void)shared_->registry.lock()->drop_worktree("w1");
  (void)announced();
  testing::write_file(tree_dir_ / "go", "");
  ASSERT_TRUE(watchers_done());
  EXPECT_FALSE(memory().worktree("w1"));
  EXPECT_EQ(announced(), 0U);
  // The file still holds what was saved before the removal: the watcher saved nothing.
  EXPECT_EQ(setup_in(saved(), "w1"), SetupState::running());
}

TEST_F(SetupTest, LaunchThatCannotBeWatchedDoesNotRunAndLeavesInterrupted) {
  ASSERT_NO_FATAL_FAILURE(start(std::string(kWaitForGo)));
  // A stopped watcher set takes no new watcher, so nobody could record how the script ends.
  host_->watchers.stop();
  // The request still succeeds. The state is already interrupted on return, so the checks below
  // need no wait.
  ASSERT_TRUE(run_setup(*shared_, *host_, "w1"));
  EXPECT_EQ(setup_in(memory(), "w1"), SetupState::interrupted());
  EXPECT_EQ(setup_in(saved(), "w1"), SetupState::interrupted());
  EXPECT_FALSE(terminal_open("w1"));
}

TEST_F(SetupTest, FailedSaveLaunchesNothingAndLeavesNoRunningBehind) {
  ASSERT_NO_FATAL_FAILURE(start("touch ran.txt"));
  {
    // A distinct earlier outcome shows that the failed save restores the old value; an empty one
    // could not be told from a cleared state.
    auto reg = shared_->registry.lock();
    (*reg->worktree_mut("w1"))->setup = SetupState::failed(3);
  }
  // A folder where registry.json goes: every save fails.
  stdfs::remove(shared_->paths.registry());
  stdfs::create_directories(shared_->paths.registry() / "blocker");
  ASSERT_FALSE(run_setup(*shared_, *host_, "w1"));
  EXPECT_EQ(setup_in(memory(), "w1"), SetupState::failed(3)) << "the setup is left as it was";
  EXPECT_FALSE(terminal_open("w1"));
  EXPECT_EQ(host_->watchers.running(), 0U);
  EXPECT_EQ(announced(), 0U);

  // Clears the way for saving again. `ran.txt` is checked only after the second request.
  stdfs::remove_all(shared_->paths.registry());
  ASSERT_TRUE(run_setup(*shared_, *host_, "w1")) << "a dropped launch must not count as running";
  ASSERT_TRUE(watchers_done());
  EXPECT_EQ(setup_in(memory(), "w1"), SetupState::ok());
  EXPECT_TRUE(stdfs::exists(tree_dir_ / "ran.txt"));
}

TEST_F(SetupTest, RuntimeStoppingWhileAScriptRunsLeavesItToTheNextLoadAsInterrupted) {
  ASSERT_NO_FATAL_FAILURE(start(std::string(kWaitForGo)));
  {
    auto reg = shared_->registry.lock();
    auto& trees = (*reg->project_mut("p1"))->worktrees;
    // Added in memory only; the save made by run_setup writes the whole registry, which puts them
    // in the file for the load below.
    trees.push_back(setup_tree("w-ok", tree_dir_, SetupState::ok()));
    trees.push_back(setup_tree("w-failed", tree_dir_, SetupState::failed(3)));
  }
  ASSERT_TRUE(run_setup(*shared_, *host_, "w1"));
  // Stopping ends the watcher while its script still waits, so it has no outcome to record and the
  // state stays running.
  EXPECT_TRUE(host_->watchers.stop_and_join(sync::deadline_after(talvo::testing::kPatience)).empty());
  EXPECT_EQ(setup_in(memory(), "w1"), SetupState::running());

  // load is what a new start would use: a running setup cannot have survived, so it becomes
  // interrupted, while finished outcomes and an empty one stay as they are.
  auto loaded = registry::Registry::load(shared_->paths.registry());
  ASSERT_TRUE(loaded) << loaded.error().fmt();
  EXPECT_EQ(setup_in(*loaded, "w1"), SetupState::interrupted());
  EXPECT_EQ(setup_in(*loaded, "w-ok"), SetupState::ok());
  EXPECT_EQ(setup_in(*loaded, "w-failed"), SetupState::failed(3));
  EXPECT_EQ(setup_in(*loaded, "w-main"), std::nullopt);
}

// The function returns the script to run, or nothing. Each refusing row differs from the first in
// one respect: the script is missing or blank, the folder is reclaimed, or it comes from a fork.
TEST(SetupForNewWorktree, OnlyAFreshFolderOfAProjectWithAScriptFromNoForkRunsIt) {
  struct Case {
    std::optional<std::string> script;
    bool reclaimed;
    bool from_fork;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {" make setup\n", false, false, " make setup\n"},  // as stored
      {std::nullopt, false, false, std::nullopt},
      {"", false, false, std::nullopt},
      {" \t\n", false, false, std::nullopt},
      {"make", true, false, std::nullopt},  // a reclaimed folder is set up already
      {"make", false, true, std::nullopt},  // a fork's code runs only when the user asks
  };
  for (const auto& c : cases) {
    registry::ProjectRec p;
    p.setup_script = c.script;
    EXPECT_EQ(setup_for_new_worktree(p, c.reclaimed, c.from_fork), c.want)
        << c.script.value_or("(none)") << " reclaimed " << c.reclaimed << " fork " << c.from_fork;
  }
}

TEST(DropSetupLaunch, OnlyARunningSetupBecomesInterrupted) {
  const std::optional<SetupState> states[] = {std::nullopt, SetupState::running(), SetupState::ok(),
                                              SetupState::failed(4), SetupState::interrupted()};
  // Every state gets a fresh registry, so one result cannot carry over into the next.
  for (const auto& state : states) {
    registry::Registry reg;
    auto p = testing::one_tree_project("/r/p1", "w-main");
    p.worktrees.push_back(setup_tree("w1", "/r/w1", state));
    reg.projects.push_back(p);
    drop_setup_launch(reg, "w1");
    // An id that is not registered is ignored and leaves "w1" alone.
    drop_setup_launch(reg, "nope");
    // For example, running becomes interrupted, but failed(4) stays failed(4) and an empty state
    // stays empty.
    const auto want =
        state == SetupState::running() ? std::optional<SetupState>(SetupState::interrupted()) : state;
    EXPECT_EQ((*reg.worktree("w1"))->setup, want);
  }
}

}  // namespace
}  // namespace talvo::tasks
