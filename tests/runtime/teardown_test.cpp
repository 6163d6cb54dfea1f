// Tearing a task's sandbox down on a test runtime over real repositories: what refuses it (work on
// disk, and in a hub busy agents and live runs), what goes (agents, the worktrees the task made,
// the hub folder with its links but not what they point at) and what stays (reference worktrees),
// the undo record kept for complete and cancel, and the steps deleting and reopening a task use.
#include "tasks/worktrees/teardown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/transcript/transcript_cache.h"
#include "git/git.h"
#include "git/git_fixture.h"
#include "runtime/runtime.h"
#include "support/base/patience.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_runtime.h"
#include "tasks/lifecycle/auto_archive.h"
#include "tasks/lifecycle/task_delete.h"
#include "tasks/records/task_hub.h"
#include "tasks/worktrees/close_worktree.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// The runtime's face for the task operations, recording the runs it is asked to fail.
class RecordingHost : public Host {
 public:
  // Holds a reference, so the runtime has to outlive the host; the fixture therefore makes the
  // runtime first.
  explicit RecordingHost(runtime::Runtime& rt) : rt_(rt) {}
  // Notes the worktree, then lets the runtime really stop the agents. The on_stop hook runs before
  // this returns, while the caller still holds the registry, so a hook must not ask for the
  // registry lock. It can do what an agent might do at the last moment, such as write a file.
  std::vector<registry::AgentRec> stop_worktree_agents(registry::Registry& reg,
                                                       std::string_view worktree_id) override {
    stopped.emplace_back(worktree_id);
    auto agents = rt_.stop_worktree_agents(reg, worktree_id);
    if (on_stop) on_stop();
    return agents;
  }
  // Both ways of killing write to the same list, so the tests check whose agents were killed and
  // not which of the two calls did it. Stopping has a list of its own, because stopped agents keep
  // their records and can be resumed.
  void kill_worktree_agents(registry::Registry& reg, std::string_view worktree_id) override {
    killed.emplace_back(worktree_id);
    rt_.kill_worktree_agents(reg, worktree_id);
  }
  void kill_worktree_agents_with(registry::Registry& reg, std::string_view worktree_id) override {
    killed.emplace_back(worktree_id);
    rt_.kill_worktree_agents_with(reg, worktree_id);
  }
  // Not passed on to the runtime: the run is noted and stays in the engine as it was. A test that
  // places runs and goes on to another round has to take them out itself.
  void doom(std::string_view run_id) override {
    doomed.emplace_back(run_id);
    if (on_doom) on_doom();
  }
  term::Hub& terms() override { return rt_.terms(); }
  sync::TaskGroup& setup_watchers() override { return rt_.setup_watchers(); }

  std::vector<std::string> stopped;
  std::vector<std::string> killed;
  std::vector<std::string> doomed;
  std::function<void()> on_stop;  // runs once the agents of a worktree were stopped
  std::function<void()> on_doom;  // runs once a run was doomed

 private:
  runtime::Runtime& rt_;
};

// Tests that store a cached transcript give the same session id here and to save_cached.
registry::AgentRec agent_on(std::string id, std::string worktree_id, protocol::AgentStatus status,
                            std::optional<std::string> session = std::nullopt) {
  registry::AgentRec a;
  a.id = std::move(id);
  a.worktree_id = std::move(worktree_id);
  a.backend = "claude";
  a.status = status;
  a.summary = "Working on " + a.id;
  a.grok_session_id = std::move(session);
  return a;
}

class TeardownTest : public ::testing::Test {
 protected:
  // Registers no projects: single_task and hub_task add them along with the worktrees they need.
  // The host comes after the runtime because it refers to it.
  void SetUp() override {
    rt_ = testing::make_test_runtime(base_);
    ASSERT_TRUE(rt_);
    host_.emplace(*rt_);
    gitfx::make_repo(api_);
    gitfx::make_repo(web_);
  }

  state::RuntimeState& shared() { return rt_->shared(); }
  registry::Registry memory() { return *shared().registry.lock(); }
  // Changes memory and file under one hold of the lock, so tests that compare the two start from
  // equal states.
  void with_registry(const std::function<void(registry::Registry&)>& change) {
    auto reg = shared().registry.lock();
    change(*reg);
    ASSERT_TRUE(reg->save(shared().paths.registry()));
  }

  // Task "t1" titled "Fix x" on its own worktree "w-fix" of api, on branch fix/x.
  void single_task() {
    // The worktree is made in git before it is registered, so the record never names a folder that
    // git doesn't know.
    gitfx::add_git_worktree(api_, fix_, "fix/x");
    with_registry([&](registry::Registry& reg) {
      auto api = testing::kind_project("p-api", api_, protocol::ProjectKind::git, "api-main");
      // Adds w-fix to api as well as building the task, so it has to come before api is moved into
      // the registry.
      auto task = testing::task_on_own_worktree(api, "t1", "w-fix", fix_, "fix-x");
      reg.projects.push_back(std::move(api));
      task.title = "Fix x";
      task.stage_ts = 1000;
      // Deliberately not the branch the worktree is on, so a test can tell a branch read from git
      // from the one that was on the record.
      task.branch = "old-branch";
      reg.tasks.push_back(std::move(task));
    });
  }

  // Task "t-hub" whose hub (`hub_dir`, slug its name) mounts api's main worktree as "api"
  // (reference) and a worktree of web on feat/y made for it as "web"; with `shared_link` the hub's
  // contracts folder also links to a folder outside it.
  void hub_task(const stdfs::path& hub_dir, bool shared_link = true) {
    // Takes the folder as a parameter so that a test can place the hub outside the usual tasks
    // folder.
    gitfx::add_git_worktree(web_, feature_, "feat/y");
    with_registry([&](registry::Registry& reg) {
      reg.projects.push_back(testing::kind_project("p-api", api_, protocol::ProjectKind::git, "api-main"));
      auto web = testing::kind_project("p-web", web_, protocol::ProjectKind::git, "web-main");
      auto tree = testing::named_worktree("web-feat", feature_, "feat-y");
      // Ties the worktree to the task, as the last field of the mount below marks it as made for
      // the task. The api mount is a reference to a main worktree that other work shares.
      tree.task = "t-hub";
      web.worktrees.push_back(tree);
      reg.projects.push_back(std::move(web));
      reg.tasks.push_back(testing::hub_task(hub_dir, "p-api", "api-main", "api"));
      reg.tasks.back().hub->mounts.push_back({"web", "p-web", "web-feat", true});
      reg.tasks.back().title = "Cross";
      // Called last, once both mounts are on the task, and on the element in the registry, so that
      // the root it makes is recorded there.
      ASSERT_TRUE(task_hub::ensure_synthetic_root(reg.tasks.back(), reg));
    });
    testing::write_file(outside_ / "keep.txt", "keep\n");
    // The contracts folder exists by now. The link leads out of the hub, so a removal that
    // followed links would delete keep.txt.
    if (shared_link) stdfs::create_directory_symlink(outside_, hub_dir / "contracts" / "shared");
  }
  void hub_task() { hub_task(hub_dir_); }

  // Live runs placed in the engine, started in the order given.
  void place_runs(std::vector<flow::Run> runs) {
    // The start times 1, 2, 3 follow the order of the argument, not the ids, so a test can place
    // run-b before run-a and see whether the order of starting is kept. A run with an id already
    // in the engine is replaced.
    auto engine = shared().flows.lock();
    std::uint64_t started = 1;
    for (auto& run : runs) {
      run.created_ts = started++;
      engine->runs.insert_or_assign(run.id, std::move(run));
    }
  }

  // Goes through the recording host, so what was stopped, killed or doomed can be checked
  // afterwards.
  Result<TeardownResult> teardown(std::string_view task_id, TeardownIntent intent, bool force = false) {
    return teardown_task_sandbox(shared(), *host_, task_id, intent, force);
  }
  // Counts the records of all tasks, so 0 means that no teardown so far has left one.
  std::size_t held_undo() { return shared().undo_archives.lock()->size(); }

  testing::TempDir dir_;
  // Resolved, because the tests compare these paths as text with git's worktree list and with
  // error messages.
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path api_ = base_ / "src/api";
  const stdfs::path web_ = base_ / "src/web";
  const stdfs::path fix_ = base_ / "wt/fix-x";
  const stdfs::path feature_ = base_ / "wt/feat-y";
  const stdfs::path outside_ = base_ / "outside";
  // The last part of the path is the hub's slug, which the undo record is expected to carry as
  // "cross".
  const stdfs::path hub_dir_ = base_ / "tasks" / "cross";
  std::shared_ptr<runtime::Runtime> rt_;
  // Optional because the host needs the runtime, which exists only once SetUp has run.
  std::optional<RecordingHost> host_;
};

TEST_F(TeardownTest, ASingleRepoTaskIsRefusedOnlyForItsDirtyWorktree) {
  single_task();
  testing::write_file(fix_ / "scratch.txt", "work\n");
  with_registry([](registry::Registry& reg) {
    // A running agent doesn't hold up a task with a single repository: the message below names the
    // worktree alone. In a hub, a busy agent does refuse the teardown.
    reg.agents.push_back(agent_on("a-busy", "w-fix", protocol::AgentStatus::running));
  });
  const std::string before = memory().to_text();
  // Shelving is refused in the same words as completing and canceling, since it would free the
  // worktree too. scratch.txt is the 1 untracked file in the message.
  for (auto intent :
       {TeardownIntent::complete(), TeardownIntent::cancel("user", "why"), TeardownIntent::shelve()}) {
    auto refused = teardown("t1", intent);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), error::Kind::dirty);
    EXPECT_EQ(refused.error().fmt(),
              "Won't archive task \"Fix x\" until you deal with it: dirty worktrees: fix-x (0 uncommitted, 1 "
              "untracked, 0 unmerged commits).");
  }
  // Checked once for all three attempts: each must leave the registry, the agents and the undo
  // records alone.
  EXPECT_EQ(memory().to_text(), before);
  EXPECT_TRUE(host_->killed.empty());
  EXPECT_EQ(held_undo(), 0u);
}

TEST_F(TeardownTest, ACleanSingleRepoTaskLosesItsWorktreeAndAgentsAndKeepsAnUndoRecord) {
  single_task();
  // Now three names are in play: old-branch on the record, fix/x that the worktree was made on,
  // and fix/y that it is on. The last is the one to be kept.
  gitfx::sh(fix_, {"checkout", "-q", "-b", "fix/y"});
  const auto cache = shared().paths.agent_transcript("a-cached");
  ASSERT_TRUE(cache);
  transcript::save_cached(
      *cache, "s-cached",
      std::vector<transcript::Block>{transcript::Block(transcript::Block::User{"hi", {}, {}})});
  with_registry([](registry::Registry& reg) {
    // The two agents have their conversations in different places: a-busy in the live table,
    // a-cached in a cache file. The undo record has to collect both before the agents go.
    reg.agents.push_back(agent_on("a-busy", "w-fix", protocol::AgentStatus::running, "s-busy"));
    reg.agents.push_back(agent_on("a-cached", "w-fix", protocol::AgentStatus::idle, "s-cached"));
    (*reg.task_mut("t1"))->lead_agent_id = "a-busy";
  });
  {
    // The block lets go of the live table before the teardown, which reads it for a-busy.
    auto live = shared().live_transcripts.lock();
    agent::blocks_for_write(*live, "a-busy", true)
        ->push_back(transcript::Block(transcript::Block::Assistant{"done", {}}));
  }

  auto done = teardown("t1", TeardownIntent::complete());
  ASSERT_TRUE(done) << done.error().fmt();
  EXPECT_TRUE(done->closed_now);
  EXPECT_EQ(done->closed_ts, *done->task_view.done_ts);
  EXPECT_TRUE(done->removed_worktree);
  EXPECT_FALSE(stdfs::exists(fix_));
  // One entry for the worktree, although two agents were on it.
  EXPECT_EQ(host_->killed, std::vector<std::string>{"w-fix"});

  const registry::Registry after = memory();
  EXPECT_TRUE(after.agents.empty());
  EXPECT_FALSE(after.worktree("w-fix"));
  const registry::TaskRec& task = **after.task("t1");
  EXPECT_EQ(task.stage, registry::Stage::done);
  EXPECT_EQ(task.branch, "fix/y");  // where the worktree was, not where it started
  EXPECT_FALSE(task.worktree_id);
  EXPECT_FALSE(task.lead_agent_id);
  EXPECT_TRUE(task.archived_ts);
  // The file is parsed and written out again as text, so the comparison is about records, not
  // about how the file is laid out.
  EXPECT_EQ(registry::Registry::from_text(gitfx::read_text(shared().paths.registry()))->to_text(),
            after.to_text());

  ASSERT_TRUE(done->undo);
  const task_hub::UndoTaskArchive& undo = *done->undo;
  EXPECT_EQ(undo.prev_stage, registry::Stage::in_progress);
  EXPECT_EQ(undo.single_project_id, "p-api");
  EXPECT_EQ(undo.single_branch, "fix/y");
  EXPECT_EQ(undo.single_worktree_name, "fix-x");
  // The undo record describes either a single worktree or a hub; the fields of the other kind stay
  // empty.
  EXPECT_FALSE(undo.hub_slug);
  ASSERT_EQ(undo.agents.size(), 2u);
  // The order is that of the registry. a-busy is marked as the lead here because the task's own
  // lead_agent_id has been cleared.
  EXPECT_TRUE(undo.agents[0].is_lead);
  EXPECT_EQ(undo.agents[0].transcript.size(), 1u);  // from the live table
  EXPECT_FALSE(undo.agents[1].is_lead);
  EXPECT_EQ(undo.agents[1].transcript.size(), 1u);  // from the cache file
  const auto* held = shared().undo_archives.lock()->find("t1");
  ASSERT_TRUE(held);
  // The caller's record and the one held for a later undo must be the same.
  EXPECT_EQ(*held, undo);
}

TEST_F(TeardownTest, ADetachedHeadKeepsTheTasksBranch) {
  single_task();
  // A detached head has no branch name to read, so the one on the record is all there is to
  // remember, for the task and for the undo record alike.
  gitfx::sh(fix_, {"checkout", "-q", "--detach"});
  auto done = teardown("t1", TeardownIntent::cancel("a-1", "not needed"));
  ASSERT_TRUE(done) << done.error().fmt();
  EXPECT_EQ((*memory().task("t1"))->branch, "old-branch");
  ASSERT_TRUE(done->undo);
  EXPECT_EQ(done->undo->single_branch, "old-branch");
  EXPECT_EQ(done->task_view.stage, registry::Stage::canceled);
  const auto update = (*memory().task("t1"))->last_update;
  ASSERT_TRUE(update);
  // The reason and its author end up in the task's last update, with "Canceled: " put in front.
  EXPECT_EQ(update->text, "Canceled: not needed");
  EXPECT_EQ(update->by, "a-1");
  EXPECT_FALSE(done->reason_changed);  // canceled by this call
}

TEST_F(TeardownTest, ACleanHubGoesWithItsFeatureWorktreesWhileReferencesAndLinkTargetsStay) {
  hub_task();
  with_registry([](registry::Registry& reg) {
    reg.agents.push_back(agent_on("a-root", "w-hub-root", protocol::AgentStatus::idle));
    reg.agents.push_back(agent_on("a-web", "web-feat", protocol::AgentStatus::idle));
  });
  // Read before the teardown, since the hub folder is gone afterwards and the undo record has to
  // hold this text.
  const std::string brief = gitfx::read_text(hub_dir_ / "BRIEF.md");

  auto done = teardown("t-hub", TeardownIntent::complete());
  ASSERT_TRUE(done) << done.error().fmt();
  EXPECT_FALSE(stdfs::exists(feature_));
  // symlink_status looks at the path itself; a plain exists would also answer no for a link whose
  // target is missing.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(hub_dir_)));
  EXPECT_TRUE(stdfs::exists(api_ / "README"));
  EXPECT_TRUE(stdfs::exists(outside_ / "keep.txt"));

  const registry::Registry after = memory();
  EXPECT_TRUE(after.worktree("api-main"));
  EXPECT_FALSE(after.worktree("web-feat"));
  EXPECT_TRUE(after.agents.empty());
  const registry::TaskRec& task = **after.task("t-hub");
  EXPECT_FALSE(task.hub);
  // Both mounts are written to the history as the hub goes. Reopening the task makes its new hub
  // from this list, which is why the branch is kept with the mount.
  ASSERT_EQ(task.mount_history.size(), 2u);
  EXPECT_EQ(task.mount_history[1].branch, "feat/y");

  ASSERT_TRUE(done->undo);
  const task_hub::UndoTaskArchive& undo = *done->undo;
  EXPECT_EQ(undo.hub_slug, "cross");
  EXPECT_EQ(undo.hub_root_worktree_id, "w-hub-root");
  EXPECT_EQ(undo.brief_text, brief);
  EXPECT_FALSE(undo.single_project_id);
  ASSERT_EQ(undo.mounts.size(), 2u);
  // The reference is remembered as such, so bringing the hub back need not make a worktree for
  // api.
  EXPECT_EQ(undo.mounts[0].alias, "api");
  EXPECT_FALSE(undo.mounts[0].created_by_task);
  EXPECT_EQ(undo.mounts[1].branch, "feat/y");
  EXPECT_EQ(undo.mounts[1].worktree_name, "feat-y");
  ASSERT_EQ(undo.agents.size(), 2u);
  // An agent on the hub's root belongs to no mount; the one on web-feat is remembered by the
  // mount's alias.
  EXPECT_FALSE(undo.agents[0].mount_alias);
  EXPECT_EQ(undo.agents[1].mount_alias, "web");
}

TEST_F(TeardownTest, AHubIsRefusedForBusyAgentsAndLiveRunsAndForcedFailsItsRunsInEngineOrder) {
  hub_task();
  with_registry([](registry::Registry& reg) {
    // An agent with the status needs counts as busy as well. The message shows its title override,
    // not its summary.
    auto busy = agent_on("a-busy", "web-feat", protocol::AgentStatus::needs);
    busy.title_override = "Builder";
    reg.agents.push_back(busy);
  });
  // Three of the five runs count as the hub's: run-b names the task, run-a works in a folder below
  // the hub, and run-c, though paused, has an execution on a mounted worktree. run-x belongs to
  // another task and run-d is already done. They start in the order b, x, a, c, d, so the expected
  // b, a, c can't come from sorting by id.
  flow::Run by_task{.id = "run-b", .task_id = "t-hub"};
  flow::Run elsewhere{.id = "run-x", .task_id = "t-other"};
  flow::Run in_hub{.id = "run-a", .workdir = (hub_dir_ / "scratch").string()};
  flow::Run in_mount{.id = "run-c", .paused = true};
  in_mount.executions.push_back(flow::Execution{.scope = "main", .node = "n", .worktree_id = "web-feat"});
  flow::Run over{.id = "run-d", .status = flow::RunStatus::done, .task_id = "t-hub"};
  place_runs({by_task, elsewhere, in_hub, in_mount, over});

  auto refused = teardown("t-hub", TeardownIntent::complete());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::dirty);
  EXPECT_EQ(refused.error().fmt(),
            "Won't archive task \"Cross\" until you deal with it: running agents: Builder; active plan runs: "
            "run-b, "
            "run-a, run-c.");
  // The refusal came before the hub folder was touched.
  EXPECT_TRUE(stdfs::exists(hub_dir_ / "BRIEF.md"));

  auto forced = teardown("t-hub", TeardownIntent::complete(), true);
  ASSERT_TRUE(forced) << forced.error().fmt();
  // The same three runs, in the same order as the refusal listed them; being finished or elsewhere
  // still keeps the others out.
  EXPECT_EQ(host_->doomed, (std::vector<std::string>{"run-b", "run-a", "run-c"}));
  // A forced teardown may throw work away that no undo could bring back, and it keeps no record.
  EXPECT_FALSE(forced->undo);
  EXPECT_EQ(held_undo(), 0u);
  EXPECT_FALSE(stdfs::exists(hub_dir_));
}

TEST_F(TeardownTest, ForceShelveAndAnEmptySandboxKeepNoUndoRecord) {
  single_task();
  testing::write_file(fix_ / "scratch.txt", "work\n");
  // The untracked file would refuse this without force. It also leaves t1 closed, which the
  // shelving further down relies on.
  auto forced = teardown("t1", TeardownIntent::cancel("user", std::nullopt), true);
  ASSERT_TRUE(forced) << forced.error().fmt();
  EXPECT_FALSE(forced->undo);
  EXPECT_FALSE(stdfs::exists(fix_));

  with_registry([](registry::Registry& reg) {
    registry::TaskRec open;
    open.id = "t-open";
    open.title = "Open";
    open.stage = registry::Stage::in_progress;
    // A minute ahead of the clock, so shelving at the present time would set the stage time back.
    // The check afterwards asks for 50 of the 60 seconds, which leaves ten for the test to get
    // there.
    open.stage_ts = registry::now_ms() + 60'000;
    reg.tasks.push_back(open);
  });
  // The task has no worktree and no hub, so shelving comes down to a change of stage: on hold,
  // neither closed nor archived.
  auto shelved = teardown("t-open", TeardownIntent::shelve());
  ASSERT_TRUE(shelved) << shelved.error().fmt();
  EXPECT_FALSE(shelved->undo);
  EXPECT_FALSE(shelved->closed_now);
  EXPECT_FALSE(shelved->removed_worktree);
  const registry::TaskRec& task = **memory().task("t-open");
  EXPECT_EQ(task.stage, registry::Stage::on_hold);
  EXPECT_FALSE(task.archived_ts);
  EXPECT_GE(task.stage_ts, registry::now_ms() + 50'000);  // never earlier than it was

  // Shelving is for open tasks; a closed one is told to archive instead.
  auto closed = teardown("t1", TeardownIntent::shelve());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().fmt(), "This task is closed. Archive it to free the workspace.");

  // Completing works from on hold too. With no sandbox there is nothing to bring back, so no undo
  // record is made even without force.
  auto empty = teardown("t-open", TeardownIntent::complete());
  ASSERT_TRUE(empty) << empty.error().fmt();
  EXPECT_FALSE(empty->undo);
  EXPECT_FALSE(empty->removed_worktree);
  EXPECT_EQ(empty->task_view.stage, registry::Stage::done);
  EXPECT_EQ(held_undo(), 0u);
  EXPECT_EQ(teardown("nothing", TeardownIntent::complete()).error().kind(), error::Kind::unknown_task);
}

// The ways of removing a task's worktree that refuse or fail, each run the way its request runs it.
enum class Removal : std::uint8_t { complete, cancel, remove, sweep };

// Runs the requests that can remove a task's worktree through one call, so a test can put the same
// obstacle before each of them. The helpers check what must be left when a removal fails, and set
// two removals against each other.
class RemovalTest : public TeardownTest {
 protected:
  // The single task with its agent "a-1" on the worktree, its session "s-1" with a cached
  // conversation and a handle file, as an agent that can be resumed has them.
  void task_with_agent() {
    single_task();
    with_registry([](registry::Registry& reg) {
      reg.agents.push_back(agent_on("a-1", "w-fix", protocol::AgentStatus::idle, "s-1"));
      (*reg.task_mut("t1"))->lead_agent_id = "a-1";
    });
    // Written from the registry's record, so the agent has to be registered first. The handle file
    // and the cached transcript are what expect_resumable_agent looks for after a failed removal.
    ASSERT_TRUE(registry::persist_handle(shared().paths, **memory().agent("a-1")));
    transcript::save_cached(
        *shared().paths.agent_transcript("a-1"), "s-1",
        std::vector<transcript::Block>{transcript::Block(transcript::Block::User{"hi", {}, {}})});
  }

  // Runs the removal; the sweep answers an error when it archived nothing.
  Result<void> run(Removal how) {
    switch (how) {
      case Removal::complete:
      case Removal::cancel: {
        auto done = teardown("t1", how == Removal::complete ? TeardownIntent::complete()
                                                            : TeardownIntent::cancel("user", std::nullopt));
        if (!done) return fail(std::move(done.error()));
        return {};
      }
      case Removal::remove: {
        auto done = task_delete(shared(), *host_, params::Params(Json{{"task_id", "t1"}}));
        if (!done) return fail(std::move(done.error()));
        return {};
      }
      case Removal::sweep: {
        // The sweep takes only a closed task: closed long ago, for this run alone.
        with_registry([](registry::Registry& reg) {
          registry::TaskRec& task = **reg.task_mut("t1");
          task.stage = registry::Stage::done;
          task.done_ts = 1;
        });
        const auto archived = sweep_auto_archive(shared(), *host_, 1, 1'000'000);
        // Opens the task again if the sweep left it alone, in memory and on disk. Callers compare
        // the registry's text before and after, and would otherwise see the closing done above and
        // take it for the sweep's work.
        with_registry([](registry::Registry& reg) {
          registry::TaskRec& task = **reg.task_mut("t1");
          if (task.archived_ts) return;
          task.stage = registry::Stage::in_progress;
          task.done_ts.reset();
        });
        if (archived.empty()) return fail(error::Error::msg("nothing archived"));
        return {};
      }
    }
    // Each enumerator returns above; this gives the function a value on the path the compiler
    // can't rule out.
    return {};
  }

  // The agent is in the registry, in memory and on disk, asleep with its session, handle file and
  // cached conversation: it can be resumed.
  void expect_resumable_agent() {
    // Looks at memory and at the saved file in turn, since a removal that failed halfway might
    // have put back just one of them.
    for (const registry::Registry& reg :
         {memory(), *registry::Registry::from_text(gitfx::read_text(shared().paths.registry()))}) {
      auto agent = reg.agent("a-1");
      ASSERT_TRUE(agent);
      // Idle also holds for an agent that was running before: stopping puts it to sleep and keeps
      // its session.
      EXPECT_EQ((*agent)->status, protocol::AgentStatus::idle);
      EXPECT_EQ((*agent)->grok_session_id, "s-1");
    }
    EXPECT_TRUE(stdfs::exists(*shared().paths.agent_handle("a-1")));
    EXPECT_TRUE(stdfs::exists(*shared().paths.agent_transcript("a-1")));
    // Stopping is allowed here, killing is not: a killed agent could not be resumed.
    EXPECT_TRUE(host_->killed.empty());
  }

  // The single task with its agent, made again (on a new worktree of its branch) when `again`.
  void task_for_a_race(bool again) {
    if (again) {
      // The removals leave the branch in the repository, and the new worktree could not be made on
      // a branch of a name already taken.
      gitfx::sh(api_, {"branch", "-D", "fix/x"});
      with_registry([](registry::Registry& reg) {
        // The task may still be there, archived, and single_task registers p-api anew, so both go
        // first to avoid duplicates.
        std::erase_if(reg.tasks, [](const registry::TaskRec& t) { return t.id == "t1"; });
        reg.projects.clear();
      });
      // Without this the record of the round before would be held on, and a count of 1 would say
      // nothing about the present one.
      shared().undo_archives.lock()->drop("t1");
    }
    // Folders of the round before may still be waiting for deletion; the new worktree takes the
    // same path, so they are finished with first.
    ASSERT_TRUE(shared().remover.wait_idle(sync::deadline_after(testing::kPatience)));
    task_with_agent();
  }
  // Runs `first` until its removal moves the folder aside, then `second`, which has to wait for
  // it to end; then lets both run to their ends.
  void race(const std::function<void()>& first, const std::function<void()>& second) {
    // Two latches: the first tells that the removal has reached its move, the second holds it
    // there until the other request is seen waiting.
    std::latch moving(1);
    std::latch release(1);
    std::atomic<bool> held{false};
    shared().remover.set_before_move([&](const stdfs::path&) {
      // Holds the first move alone. Later ones pass at once, as they would otherwise count a latch
      // below zero.
      if (held.exchange(true)) return;
      moving.count_down();
      release.wait();
    });
    std::thread one(first);
    // The second request starts only now, when the first is sure to be under way.
    moving.wait();
    std::thread two(second);
    // Checked before the release, since afterwards the first could end before the second came and
    // the two would not overlap. It is not a fatal check: both threads still have to be released
    // and joined.
    EXPECT_TRUE(testing::eventually([&] { return teardowns_waiting("t1") == 1; }, talvo::testing::kPatience))
        << "the second removal did not wait";
    release.count_down();
    one.join();
    two.join();
    // The hook refers to local variables of this function, so it must be gone before they are.
    shared().remover.set_before_move(nullptr);
  }

  std::string worktree_list() { return gitfx::sh(api_, {"worktree", "list", "--porcelain"}); }
  // A removal first renames the folder to a name with ".removing-" in it, beside its old place,
  // and deletes it later. The parent folder is therefore where leftovers show; this does not look
  // any deeper.
  std::vector<stdfs::path> hidden_beside(const stdfs::path& folder) {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(folder.parent_path())) {
      if (e.path().filename().string().find(".removing-") != std::string::npos) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(RemovalTest, WhatGitWouldRefuseIsRefusedBeforeAnythingChanges) {
  task_with_agent();
  // A real repository with a README of its own, so the folder exists and is readable but belongs
  // to no worktree of api.
  const stdfs::path stranger = gitfx::make_repo(base_ / "stranger");
  struct Case {
    std::string name;
    std::function<void()> make;  // makes git refuse the worktree
    stdfs::path folder;          // the folder the record names then
    std::string says;
    std::function<void()> undo;
  };
  const std::vector<Case> cases{
      {"locked",
       [&] {
         // Git won't remove a locked worktree, so the removal has to find out before it stops any
         // agent.
         gitfx::sh(api_, {"worktree", "lock", fix_.string()});
       },
       fix_, "Worktree " + fix_.string() + " is locked",
       [&] {
         gitfx::sh(api_, {"worktree", "unlock", fix_.string()});
       }},
      {"missing from git's list",
       [&] {
         // Only the record is changed, so git still lists fix_ while the registry points at a
         // repository it knows nothing of.
         with_registry([&](registry::Registry& reg) { (*reg.worktree_mut("w-fix"))->path = stranger; });
       },
       stranger, stranger.string() + " is not a worktree of " + api_.string(),
       [&] { with_registry([&](registry::Registry& reg) { (*reg.worktree_mut("w-fix"))->path = fix_; }); }},
      // The folder moved elsewhere and a link left in its place: moving the link aside would leave
      // the real folder on disk, unlisted.
      {"a link to where the folder went",
       [&] {
         stdfs::rename(fix_, base_ / "moved");
         stdfs::create_directory_symlink(base_ / "moved", fix_);
       },
       fix_,
       fix_.string() + " is a link to " + (base_ / "moved").string() +
           "; move the worktree back with `git worktree move` or remove the link",
       [&] {
         // The link goes first, as it stands where the folder has to return to.
         stdfs::remove(fix_);
         stdfs::rename(base_ / "moved", fix_);
       }},
  };
  // The four removals run one after another on the same obstacle. That works because each refusal
  // leaves things as they were, and undo then clears the way for the next case.
  for (const auto& c : cases) {
    c.make();
    for (const Removal how : {Removal::complete, Removal::cancel, Removal::remove, Removal::sweep}) {
      SCOPED_TRACE(c.name + ", removal " + std::to_string(static_cast<int>(how)));
      // Three views of the state, taken anew for each removal: the registry in memory, its file,
      // and git's own list.
      const std::string before = memory().to_text();
      const std::string saved = gitfx::read_text(shared().paths.registry());
      const std::string listed = worktree_list();
      auto refused = run(how);
      ASSERT_FALSE(refused);
      // The sweep reports just what it archived, so run answers with a fixed message that says
      // nothing of the cause.
      if (how != Removal::sweep) {
        // Found at position 0, which means the message begins with this text; more may follow it.
        EXPECT_EQ(refused.error().fmt().find(c.says), 0u) << refused.error().fmt();
      }
      EXPECT_EQ(memory().to_text(), before);
      EXPECT_EQ(gitfx::read_text(shared().paths.registry()), saved);
      EXPECT_EQ(worktree_list(), listed);
      EXPECT_TRUE(stdfs::exists(c.folder / "README"));
      EXPECT_TRUE(hidden_beside(c.folder).empty());
      // Not even stopped: these obstacles are seen before the agents are touched, unlike work that
      // appears while they stop.
      EXPECT_TRUE(host_->stopped.empty());
      expect_resumable_agent();
      EXPECT_EQ(held_undo(), 0u);
    }
    c.undo();
  }
}

// What a request may do to the task while the sweep's git runs on its worktree, and how it is put
// back for the next case.
TEST_F(RemovalTest, ASweepRacedByAReopenATurnOrAnAgentStartKeepsTheWorktree) {
  task_with_agent();
  const auto set_agent = [&](protocol::AgentStatus status) {
    with_registry([&](registry::Registry& reg) { (*reg.agent_mut("a-1"))->status = status; });
  };
  // Takes back what mark_starting did, since no agent really starts here.
  const auto set_starting = [&](bool starting) {
    shared().supervisor.lock()->slot("a-1").starting = starting;
  };
  struct Case {
    std::string name;
    std::function<void()> race;
    std::function<void()> undo;
  };
  const std::vector<Case> cases{
      {"reopened",
       [&] {
         // Leaves the task as run would put it back after a sweep that archived nothing, so this
         // case has nothing to undo.
         with_registry([](registry::Registry& reg) {
           registry::TaskRec& task = **reg.task_mut("t1");
           task.stage = registry::Stage::in_progress;
           task.done_ts.reset();
         });
       },
       [] {}},
      {"a turn", [&] { set_agent(protocol::AgentStatus::running); },
       [&] { set_agent(protocol::AgentStatus::idle); }},
      {"an agent start", [&] { (void)shared().supervisor.lock()->mark_starting("a-1"); },
       [&] { set_starting(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string listed = worktree_list();
    // The hook runs after the sweep has picked the task and before the folder moves. A check made
    // at the start can't see the change, so the sweep has to look again afterwards and bring the
    // folder back.
    shared().remover.set_before_move([&](const stdfs::path&) { c.race(); });
    EXPECT_FALSE(run(Removal::sweep));
    shared().remover.set_before_move(nullptr);
    // The folder is back in its place, still git's, and the task keeps its records.
    EXPECT_TRUE(stdfs::exists(fix_ / "README"));
    EXPECT_TRUE(hidden_beside(fix_).empty());
    EXPECT_EQ(worktree_list(), listed);
    const registry::Registry after = memory();
    EXPECT_TRUE(after.worktree("w-fix"));
    EXPECT_FALSE((*after.task("t1"))->archived_ts);
    EXPECT_EQ((*after.task("t1"))->worktree_id, "w-fix");
    EXPECT_TRUE(after.agent("a-1"));
    // The list of folders to delete is empty again. An entry left in it would have the returned
    // worktree marked for deletion.
    EXPECT_EQ(gitfx::read_text(shared().paths.removals()), "{\"removals\":[]}\n");
    c.undo();
  }
  // Nothing racing, the same sweep archives the task.
  ASSERT_TRUE(run(Removal::sweep));
  // Shows that the races kept the worktree, and not some condition that would have stopped the
  // sweep anyway.
  EXPECT_FALSE(stdfs::exists(fix_));
}

// Runs the same test for a complete and for a delete, the two ways listed in the instantiation
// below.
class RemovalFailureTest : public RemovalTest, public ::testing::WithParamInterface<Removal> {};

TEST_P(RemovalFailureTest, ARemovalFailingAfterTheStopKeepsTheAgentsAsleepAndTheTaskAsItWas) {
  const Removal how = GetParam();
  {
    task_with_agent();
    // A running agent with a process id, so the test can see the stop both in the status and in
    // the handle file.
    with_registry([](registry::Registry& reg) {
      (*reg.agent_mut("a-1"))->status = protocol::AgentStatus::running;
      (*reg.agent_mut("a-1"))->grok_pid = 4242;
    });
    const stdfs::path handle = *shared().paths.agent_handle("a-1");
    // Written again because task_with_agent saved the handle before the process id was set.
    ASSERT_TRUE(registry::persist_handle(shared().paths, **memory().agent("a-1")));
    const auto pid_in_handle = [&] { return Json::parse(gitfx::read_text(handle))["grok_pid"]; };
    // The agent writes a file as it is stopped: the removal's own check then refuses. Its handle
    // file is rewritten only once the registry lock is let go.
    Json pid_while_locked;
    // Does two things at the moment of the stop: it makes the worktree dirty after the first check
    // has passed, and it reads the handle file while the registry is still held.
    host_->on_stop = [&] {
      testing::write_file(fix_ / "late.txt", "late\n");
      pid_while_locked = pid_in_handle();
    };
    auto failed = run(how);
    ASSERT_FALSE(failed);
    // The old id is still in the file during the stop and gone when the request has answered, so
    // the file was rewritten in between.
    EXPECT_EQ(pid_while_locked, Json(4242));
    EXPECT_TRUE(pid_in_handle().is_null());
    EXPECT_EQ(failed.error().kind(), error::Kind::dirty) << failed.error().fmt();
    EXPECT_EQ(host_->stopped, std::vector<std::string>{"w-fix"});
    expect_resumable_agent();
    const registry::Registry after = memory();
    // The failed removal must not close the task or take away its lead, although its agents were
    // stopped on the way.
    EXPECT_EQ((*after.task("t1"))->stage, registry::Stage::in_progress);
    EXPECT_EQ((*after.task("t1"))->lead_agent_id, "a-1");
    EXPECT_TRUE(after.worktree("w-fix"));
    EXPECT_TRUE(stdfs::exists(fix_ / "late.txt"));
    EXPECT_TRUE(hidden_beside(fix_).empty());
    EXPECT_EQ(held_undo(), 0u);

    // Once the work is dealt with, the same request goes through and keeps the conversation.
    host_->on_stop = nullptr;
    stdfs::remove(fix_ / "late.txt");
    // Only the teardown keeps an undo record, so the conversation can be checked there; for a
    // delete it is enough that it goes through.
    if (how == Removal::complete) {
      auto done = teardown("t1", TeardownIntent::complete());
      ASSERT_TRUE(done) << done.error().fmt();
      ASSERT_TRUE(done->undo);
      ASSERT_EQ(done->undo->agents.size(), 1u);
      EXPECT_EQ(done->undo->agents[0].session_id, "s-1");
      EXPECT_EQ(done->undo->agents[0].transcript.size(), 1u);
    } else {
      ASSERT_TRUE(run(how));
    }
    EXPECT_FALSE(memory().agent("a-1"));
    // The handle file outlives a failed removal and goes with the agent once one succeeds.
    EXPECT_FALSE(stdfs::exists(*shared().paths.agent_handle("a-1")));
  }
}

INSTANTIATE_TEST_SUITE_P(CompleteAndDelete, RemovalFailureTest,
                         ::testing::Values(Removal::complete, Removal::remove));

// Two removals of one task at once: the second waits for the first, then answers what the first
// did to the task and changes nothing (no second archive time, no second undo record).
TEST_F(RemovalTest, TheSecondOfTwoTeardownsAtOnceAnswersWhatTheFirstDid) {
  // The answer to the second request tells what the first one did. In the second case it therefore
  // says canceled, although the second asked to complete.
  const struct {
    std::string what;
    TeardownIntent first, second;
    std::string answer;
  } cases[] = {
      {"two completes", TeardownIntent::complete(), TeardownIntent::complete(),
       "Task \"Fix x\" was completed and archived by another request; nothing changed."},
      {"a cancel, then a complete", TeardownIntent::cancel("user", std::nullopt), TeardownIntent::complete(),
       "Task \"Fix x\" was canceled and archived by another request; nothing changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The address comparison is false for the first element and true for the rest, so only later
    // rounds clear away an earlier one. The macro is needed because an ASSERT in the helper ends
    // the helper and not this test.
    ASSERT_NO_FATAL_FAILURE(task_for_a_race(&c != cases));
    // Both start as failures, so a thread that never ran its request can't pass for a success.
    // They are read after the joins in race.
    Result<TeardownResult> first = fail(error::Error::msg("not run"));
    Result<TeardownResult> second = fail(error::Error::msg("not run"));
    race([&] { first = teardown("t1", c.first); }, [&] { second = teardown("t1", c.second); });

    ASSERT_TRUE(first) << first.error().fmt();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().fmt(), c.answer);
    EXPECT_FALSE(stdfs::exists(fix_));
    const registry::Registry after = memory();
    // The same time as in the first answer: the second request did not archive the task again.
    EXPECT_EQ((*after.task("t1"))->archived_ts, first->task_view.archived_ts);
    EXPECT_EQ((*after.task("t1"))->stage, c.first.kind == TeardownIntent::Kind::cancel
                                              ? registry::Stage::canceled
                                              : registry::Stage::done);
    EXPECT_EQ(registry::Registry::from_text(gitfx::read_text(shared().paths.registry()))->to_text(),
              after.to_text());
    // Exactly one, as task_for_a_race dropped the record of the round before.
    EXPECT_EQ(held_undo(), 1u);
  }
}

// A delete of the task or a close of its worktree while another removal of the task is under way
// waits for it, then acts on what it left: a delete after a complete deletes the archived task; a
// close after a complete, and anything after a delete, answers what that one did and changes
// nothing. Nothing is left of the worktree either way.
TEST_F(RemovalTest, ARemovalDuringAnotherWaitsForItThenActsOnWhatItLeft) {
  // Drops the value of the result, so that the three requests have one type and fit in one table.
  const auto complete = [&]() -> Result<void> {
    auto done = teardown("t1", TeardownIntent::complete());
    if (!done) return fail(std::move(done.error()));
    return {};
  };
  const auto remove = [&] { return run(Removal::remove); };
  const auto close = [&]() -> Result<void> {
    auto closed = close_worktree(shared(), *host_, params::Params(Json{{"worktree_id", "w-fix"}}));
    if (!closed) return fail(std::move(closed.error()));
    return {};
  };
  const std::string completed =
      "Task \"Fix x\" was completed and archived by another request; nothing changed.";
  const std::string deleted = "Task \"Fix x\" was deleted by another request; nothing changed.";
  // A delete after a complete is the one pair in which the second succeeds, because the archived
  // task is still there to be deleted. In the others the second finds its work already done or its
  // task gone.
  const struct {
    std::string what;
    std::function<Result<void>()> first, second;
    std::optional<std::string> answer;  // the second's refusal; none: it succeeds
    bool task_kept;
  } cases[] = {
      {"a complete, then a delete", complete, remove, std::nullopt, false},
      {"a complete, then a close of its worktree", complete, close, completed, true},
      {"a delete, then a complete", remove, complete, deleted, false},
      {"a delete, then a close of its worktree", remove, close, deleted, false},
      {"two deletes", remove, remove, deleted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(task_for_a_race(&c != cases));
    Result<void> first = fail(error::Error::msg("not run"));
    Result<void> second = fail(error::Error::msg("not run"));
    // The second request waits inside race until the first has ended, so its answer rests on what
    // the first left.
    race([&] { first = c.first(); }, [&] { second = c.second(); });

    ASSERT_TRUE(first) << first.error().fmt();
    if (c.answer) {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().fmt(), *c.answer);
    } else {
      ASSERT_TRUE(second) << second.error().fmt();
    }
    EXPECT_EQ(memory().task("t1").has_value(), c.task_kept);
    EXPECT_FALSE(stdfs::exists(fix_));
    // Looks for the folder's name; the branch is written fix/x, with a slash, and can't match.
    EXPECT_EQ(worktree_list().find("fix-x"), std::string::npos);
    EXPECT_EQ(registry::Registry::from_text(gitfx::read_text(shared().paths.registry()))->to_text(),
              memory().to_text());
  }
}

// A close of the task's worktree that comes once a complete, a delete or a close of it has dropped
// the worktree's record, while that removal still ends the runs there, waits for it and answers
// what it did, as it does when it comes before the record went.
TEST_F(RemovalTest, ACloseAfterAnotherRemovalDroppedTheWorktreeAnswersWhatThatOneDid) {
  const auto complete = [&]() -> Result<void> {
    auto done = teardown("t1", TeardownIntent::complete());
    if (!done) return fail(std::move(done.error()));
    return {};
  };
  // Names the worktree and not the task, so the request has to find out which removal to wait for
  // even when the worktree's record has already gone.
  const auto close = [&]() -> Result<void> {
    auto closed = close_worktree(shared(), *host_, params::Params(Json{{"worktree_id", "w-fix"}}));
    if (!closed) return fail(std::move(closed.error()));
    return {};
  };
  const struct {
    std::string what;
    std::function<Result<void>()> removal;
    std::string answer;
  } cases[] = {
      {"a complete", complete,
       "Task \"Fix x\" was completed and archived by another request; nothing changed."},
      {"a delete", [&] { return run(Removal::remove); },
       "Task \"Fix x\" was deleted by another request; nothing changed."},
      {"a close", close, "Worktree \"fix-x\" was closed by another request; nothing changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(task_for_a_race(&c != cases));
    // The task's run, and one in the worktree: each removal ends one after the record went.
    place_runs({flow::Run{.id = "run-t", .task_id = "t1"}, flow::Run{.id = "run-w", .worktree_id = "w-fix"}});
    // As in race, but held at the first run to be doomed, which comes later than the move of the
    // folder: the worktree's record is already dropped by then.
    std::latch dooming(1);
    std::latch release(1);
    std::atomic<bool> held{false};
    host_->on_doom = [&] {
      // A removal may doom more than one run; only the first is held.
      if (held.exchange(true)) return;
      dooming.count_down();
      release.wait();
    };
    Result<void> removed = fail(error::Error::msg("not run"));
    Result<void> closed = fail(error::Error::msg("not run"));
    std::atomic<bool> close_ended{false};
    std::thread one([&] { removed = c.removal(); });
    dooming.wait();
    EXPECT_FALSE(memory().worktree("w-fix")) << "the record goes before the runs are ended";
    std::thread two([&] {
      closed = close();
      close_ended = true;
    });
    // Also ends when the close has answered without waiting. The test then goes on at once to
    // release the removal and judge the answer.
    EXPECT_TRUE(testing::eventually([&] { return teardowns_waiting("t1") == 1 || close_ended.load(); },
                                    std::chrono::seconds(5)));
    release.count_down();
    one.join();
    two.join();
    // The hook refers to the latches of this round, so it goes before they do.
    host_->on_doom = nullptr;
    {
      // The recording host doesn't end the runs, so they are taken out here for the next round.
      // The block lets go of the engine straight away.
      auto engine = shared().flows.lock();
      engine->runs.erase("run-t");
      engine->runs.erase("run-w");
    }

    ASSERT_TRUE(removed) << removed.error().fmt();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().fmt(), c.answer);
  }
}

TEST_F(RemovalTest, ALargeWorktreeIsFreedAtOnceAndItsFolderDeletedAfterwards) {
  task_with_agent();
  // Keeps the files below from counting as untracked, which would refuse the teardown. Git reads
  // this file for linked worktrees too, so writing it in the main repository is enough.
  testing::write_file(api_ / ".git" / "info" / "exclude", "node_modules/\n");
  // 60 packages of 50 files, 3000 in all. The last one, pkg59/f49.js, is looked for later to show
  // that deletion has not begun.
  for (int pkg = 0; pkg < 60; ++pkg) {
    for (int file = 0; file < 50; ++file) {
      testing::write_file(
          fix_ / "node_modules" / ("pkg" + std::to_string(pkg)) / ("f" + std::to_string(file) + ".js"),
          "x\n");
    }
  }
  std::latch release(1);
  // Deletion can't start before the latch is released below, so a teardown that waited for it
  // would not come back at all.
  shared().remover.set_before_delete([&](const stdfs::path&, std::stop_token) { release.wait(); });

  auto done = teardown("t1", TeardownIntent::complete());
  ASSERT_TRUE(done) << done.error().fmt();
  // The request answered while the folder's files still wait to be deleted: the worktree is out of
  // its place and out of git, its branch free, the folder recorded for deletion.
  EXPECT_FALSE(stdfs::exists(fix_));
  EXPECT_EQ(worktree_list().find(fix_.string()), std::string::npos);
  // The branch can be checked out elsewhere while the old files are still on disk.
  EXPECT_FALSE(git::branch_occupied(api_, "fix/x").value());
  const auto hidden = hidden_beside(fix_);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(stdfs::exists(hidden[0] / "node_modules" / "pkg59" / "f49.js"));
  // The path is written down before the deletion, so the folder to delete is known from the file
  // and not just from memory.
  EXPECT_NE(gitfx::read_text(shared().paths.removals()).find(hidden[0].string()), std::string::npos);

  release.count_down();
  ASSERT_TRUE(shared().remover.wait_idle(sync::deadline_after(testing::kPatience)));
  EXPECT_FALSE(stdfs::exists(hidden[0]));
  // Once the folder is gone its entry goes too, leaving an empty list.
  EXPECT_EQ(gitfx::read_text(shared().paths.removals()), "{\"removals\":[]}\n");
}

// The parameter says whether the hub folder also holds a file that isn't the hub's.
class EarlierHubRootTest : public TeardownTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EarlierHubRootTest, AHubFolderUnderAnEarlierRootGoesOnlyWhenItHoldsNothingButTheHub) {
  // Beside the tasks folder that hub_dir_ lies in, not below it.
  const stdfs::path earlier = base_ / "earlier-tasks" / "cross";
  const bool extra = GetParam();
  {
    // Without the link to the outside folder, so that in the plain case the folder holds nothing
    // beyond the hub.
    hub_task(earlier, false);
    ASSERT_TRUE(stdfs::exists(earlier / "BRIEF.md"));
    if (extra) testing::write_file(earlier / "notes.txt", "mine\n");
    // Begins just before the teardown, so the text holds what the teardown itself logs.
    testing::StderrCapture log;
    auto done = teardown("t-hub", TeardownIntent::complete());
    // Succeeds in both cases. A folder that has to stay doesn't fail the teardown: the task loses
    // its hub all the same, and a log line names the file in the way.
    ASSERT_TRUE(done) << done.error().fmt();
    EXPECT_FALSE((*memory().task("t-hub"))->hub);
    EXPECT_TRUE(stdfs::exists(api_ / "README"));
    if (!extra) {
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(earlier)));
    } else {
      EXPECT_EQ(gitfx::read_text(earlier / "notes.txt"), "mine\n");
      EXPECT_TRUE(log.wait_for("hub folder " + earlier.string()));
      EXPECT_NE(log.text().find("it holds notes.txt"), std::string::npos) << log.text();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CleanOrWithAFileOfItsOwn, EarlierHubRootTest, ::testing::Bool());

TEST(CancelReason, IsSetOnceAndReportsANewReasonForACanceledTask) {
  // A change is reported only for a task that was canceled before, and then if the text or its
  // author differs. With "Canceled: dup" by user on the record, the reason dup from a-1 gives the
  // same text and still counts as changed. For a task canceled by this very call the answer is
  // false, even over an older reason, and the text is set. No reason leaves the update alone.
  const struct {
    std::string what;
    bool canceled_now;
    std::optional<registry::TaskUpdateSummary> before;
    std::optional<std::string> reason;
    bool changed;
    std::optional<std::string> text_after;
  } cases[] = {
      {"no reason", false, std::nullopt, std::nullopt, false, std::nullopt},
      {"first cancel", true, std::nullopt, "dup", false, "Canceled: dup"},
      {"same reason again", false, registry::TaskUpdateSummary{5, "decision", "Canceled: dup", "a-1"}, "dup",
       false, "Canceled: dup"},
      {"same text by another", false, registry::TaskUpdateSummary{5, "decision", "Canceled: dup", "user"},
       "dup", true, "Canceled: dup"},
      {"new reason", false, registry::TaskUpdateSummary{5, "decision", "Canceled: old", "a-1"}, "dup", true,
       "Canceled: dup"},
      {"canceled now over the same text", true,
       registry::TaskUpdateSummary{5, "decision", "Canceled: dup", "a-1"}, "dup", false, "Canceled: dup"},
  };
  for (const auto& c : cases) {
    registry::TaskRec task;
    task.last_update = c.before;
    EXPECT_EQ(apply_cancel_reason(task, c.canceled_now, 99, "a-1", c.reason), c.changed) << c.what;
    // Compared as optionals, so having no update at all is told apart from one with an empty text.
    EXPECT_EQ(task.last_update ? std::optional(task.last_update->text) : std::nullopt, c.text_after)
        << c.what;
    if (c.reason && task.last_update) {
      EXPECT_EQ(task.last_update->kind, "decision") << c.what;
    }
  }
}

TEST_F(TeardownTest, DeleteCheckNamesTheFirstDirtyWorktreeAndPassesMergedWork) {
  gitfx::add_git_worktree(api_, fix_, "fix/x");
  gitfx::add_git_worktree(web_, feature_, "feat/y");
  // fix/x has a commit of its own that main already has merged.
  gitfx::commit_file(fix_, "f.txt", "f\n", "fix");
  // Puts the commit of fix/x on main as well, so deleting the worktree would lose nothing and the
  // check passes.
  gitfx::sh(api_, {"merge", "-q", "--ff-only", "fix/x"});
  EXPECT_TRUE(check_delete_clean({{api_, fix_, "main"}, {web_, feature_, "main"}}));

  testing::write_file(feature_ / "a.txt", "a\n");
  // The first entry is fine and the second is not, so the check has to go on past the first to
  // find it.
  auto refused = check_delete_clean({{api_, fix_, "main"}, {web_, feature_, "main"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(),
            "Won't delete worktree " + feature_.string() +
                " until you deal with it. 0 uncommitted, 1 untracked, 0 commits not on any "
                "other ref.");
  EXPECT_TRUE(stdfs::exists(fix_));

  registry::Registry reg;
  // The id a appears twice to show that all records of that id are dropped and the rest keep their
  // order: a, b, a, c becomes b, c.
  for (const char* id : {"a", "b", "a", "c"}) reg.tasks.push_back(registry::TaskRec{.id = id});
  drop_task_record(reg, "a");
  ASSERT_EQ(reg.tasks.size(), 2u);
  EXPECT_EQ(reg.tasks[0].id, "b");
  EXPECT_EQ(reg.tasks[1].id, "c");
}

TEST_F(TeardownTest, AReopenedTaskGetsItsCheckoutBackOrANewWorktree) {
  const gitfx::Origin origin = gitfx::make_origin(base_);
  // The branch is on the origin and has no checkout in the clone, so restoring it has to start
  // from the remote's commit.
  gitfx::pushed_branch(origin, "remote-only", "r.txt");
  gitfx::add_git_worktree(origin.clone, fix_, "fix/x");
  // Handed over directly and not registered. The restore works from the project it is given, and
  // w-fix is how it can recognise the checkout it finds.
  registry::ProjectRec project =
      testing::kind_project("p-repo", origin.clone, protocol::ProjectKind::git, "main");
  project.base_branch = "main";
  project.worktrees.push_back(testing::named_worktree("w-fix", fix_, "fix-x"));

  // fix/x is already checked out in fix_, and git won't check a branch out twice, so the existing
  // worktree is given back by its id.
  auto reused = restore_task_worktree(shared(), {project, "fix/x", std::nullopt});
  ASSERT_TRUE(reused) << reused.error().fmt();
  EXPECT_EQ(reused->existing_worktree_id, "w-fix");
  EXPECT_TRUE(reused->reused);

  auto tracked = restore_task_worktree(shared(), {project, "remote-only", std::nullopt});
  ASSERT_TRUE(tracked) << tracked.error().fmt();
  EXPECT_FALSE(tracked->reused);
  EXPECT_EQ(tracked->branch, "remote-only");
  // r.txt was pushed with the branch; a new branch made from main under that name would lack it.
  EXPECT_TRUE(stdfs::exists(tracked->path / "r.txt"));
  EXPECT_EQ(gitfx::head_branch(tracked->path), "remote-only");

  auto fresh = restore_task_worktree(shared(), {project, "brand-new", std::nullopt});
  ASSERT_TRUE(fresh) << fresh.error().fmt();
  EXPECT_FALSE(fresh->reused);
  EXPECT_EQ(gitfx::head_branch(fresh->path), "brand-new");

  // Git would read a name with a leading dash as an option, and it allows no two dots in a row in
  // a branch name.
  for (const char* bad : {"-x", "a..b", ".."}) {
    auto refused = restore_task_worktree(shared(), {project, bad, std::nullopt});
    EXPECT_FALSE(refused) << bad;
  }
  EXPECT_FALSE(stdfs::exists(shared().paths.worktrees / "repo" / "-x"));
  testing::ScopedEnv env;
  // Points at a program that isn't there, so the outcome doesn't depend on whether the GitHub CLI
  // is installed on the machine.
  env.set("VESK_GH_BIN", "/nonexistent/gh");
  // fix/x has a worktree that could be reused, as seen above, yet with the number 12 given the
  // restore turns to the GitHub CLI first.
  auto pr = restore_task_worktree(shared(), {project, "fix/x", "12"});
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().fmt(), "GitHub CLI isn't installed.");
}

TEST_F(TeardownTest, DeletingATaskRefusesWorkThenTakesEverythingItOwns) {
  single_task();
  testing::write_file(fix_ / "scratch.txt", "work\n");
  with_registry([](registry::Registry& reg) {
    reg.agents.push_back(agent_on("a-1", "w-fix", protocol::AgentStatus::idle));
    // An agent on the main worktree, which the next line ties to the task, so the delete meets a
    // worktree that it must leave in place.
    reg.agents.push_back(agent_on("a-main", "api-main", protocol::AgentStatus::idle));
    (*reg.worktree_mut("api-main"))->task = "t1";
  });
  const auto del = [&](const Json& params) { return task_delete(shared(), *host_, params::Params(params)); };
  auto refused = del({{"task_id", "t1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(),
            "Won't delete worktree " + fix_.string() +
                " until you deal with it. 0 uncommitted, 1 untracked, 0 commits not on any "
                "other ref.");
  // The refused delete killed no agent.
  EXPECT_TRUE(host_->killed.empty());
  EXPECT_EQ(del(Json::object()).error().fmt(), "missing task_id");
  EXPECT_EQ(del({{"task_id", "nothing"}}).error().kind(), error::Kind::unknown_task);

  // Two runs of the task, one of them already done; only the live one has to be doomed.
  place_runs({flow::Run{.id = "run-t", .task_id = "t1"},
              flow::Run{.id = "run-over", .status = flow::RunStatus::done, .task_id = "t1"}});
  ASSERT_TRUE(del({{"task_id", "t1"}, {"force", true}}));
  EXPECT_FALSE(stdfs::exists(fix_));
  EXPECT_TRUE(stdfs::exists(api_ / "README"));
  EXPECT_EQ(host_->doomed, std::vector<std::string>{"run-t"});
  // Checked in memory and in the saved file, so the delete has to have written out what it did.
  for (const registry::Registry& reg :
       {memory(), *registry::Registry::from_text(gitfx::read_text(shared().paths.registry()))}) {
    EXPECT_FALSE(reg.task("t1"));
    EXPECT_FALSE(reg.worktree("w-fix"));
    ASSERT_TRUE(reg.worktree("api-main"));
    // A main worktree linked to the task stays, unbound, with its agents.
    EXPECT_FALSE((*reg.worktree("api-main"))->task);
    ASSERT_EQ(reg.agents.size(), 1u);
    EXPECT_EQ(reg.agents[0].id, "a-main");
  }
  const auto events = shared().bus.lock()->for_task("t1");
  // The refused attempts announced nothing, so the single event comes from the forced delete.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].topic, "task.deleted");
  EXPECT_EQ(events[0].data.value("project_id", ""), "p-api");
}

TEST_F(TeardownTest, DeletingAHubTaskRemovesItsLinksAndFolderButNotWhatTheyPointAt) {
  hub_task();
  // The run carries no task id and is tied to the task only by its folder below the hub. The
  // delete goes through without force and dooms it, where a teardown would have refused a live
  // run.
  place_runs({flow::Run{.id = "run-hub", .workdir = (hub_dir_ / "work").string()}});
  ASSERT_TRUE(task_delete(shared(), *host_, params::Params(Json{{"task_id", "t-hub"}})));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(hub_dir_)));
  EXPECT_FALSE(stdfs::exists(feature_));
  EXPECT_TRUE(stdfs::exists(api_ / "README"));
  // Reached from the hub through the link in contracts, so the link was removed and not followed.
  EXPECT_TRUE(stdfs::exists(outside_ / "keep.txt"));
  EXPECT_TRUE(memory().worktree("api-main"));
  EXPECT_EQ(host_->doomed, std::vector<std::string>{"run-hub"});
}

}  // namespace
}  // namespace talvo::tasks
