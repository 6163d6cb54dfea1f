// Tearing a task's sandbox down on a test runtime over real repositories: what refuses it (work on
// disk, and in a hub busy agents and live runs), what goes (agents, the worktrees the task made,
// the hub folder with its links but not what they point at) and what stays (reference worktrees),
// the undo record kept for complete and cancel, and the steps deleting and reopening a task use.
#include "tasks/worktrees/teardown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/transcript/transcript_cache.h"
#include "git/git_fixture.h"
#include "runtime/runtime.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_runtime.h"
#include "tasks/lifecycle/task_delete.h"
#include "tasks/records/task_hub.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// The runtime's face for the task operations, recording the runs it is asked to fail.
class RecordingHost : public Host {
 public:
  explicit RecordingHost(runtime::Runtime& rt) : rt_(rt) {}
  void kill_worktree_agents(registry::Registry& reg, std::string_view worktree_id) override {
    killed.emplace_back(worktree_id);
    rt_.kill_worktree_agents(reg, worktree_id);
  }
  void kill_worktree_agents_with(registry::Registry& reg, std::string_view worktree_id) override {
    killed.emplace_back(worktree_id);
    rt_.kill_worktree_agents_with(reg, worktree_id);
  }
  void doom(std::string_view run_id) override { doomed.emplace_back(run_id); }
  term::Hub& terms() override { return rt_.terms(); }
  sync::TaskGroup& setup_watchers() override { return rt_.setup_watchers(); }

  std::vector<std::string> killed;
  std::vector<std::string> doomed;

 private:
  runtime::Runtime& rt_;
};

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
  void SetUp() override {
    rt_ = testing::make_test_runtime(base_);
    ASSERT_TRUE(rt_);
    host_.emplace(*rt_);
    gitfx::make_repo(api_);
    gitfx::make_repo(web_);
  }

  agent::Shared& shared() { return rt_->shared(); }
  registry::Registry memory() { return *shared().registry.lock(); }
  void with_registry(const std::function<void(registry::Registry&)>& change) {
    auto reg = shared().registry.lock();
    change(*reg);
    ASSERT_TRUE(reg->save(shared().paths.registry()));
  }

  // Task "t1" titled "Fix x" on its own worktree "w-fix" of api, on branch fix/x.
  void single_task() {
    gitfx::add_git_worktree(api_, fix_, "fix/x");
    with_registry([&](registry::Registry& reg) {
      auto api = testing::kind_project("p-api", api_, protocol::ProjectKind::git, "api-main");
      auto task = testing::task_on_own_worktree(api, "t1", "w-fix", fix_, "fix-x");
      reg.projects.push_back(std::move(api));
      task.title = "Fix x";
      task.stage_ts = 1000;
      task.branch = "old-branch";
      reg.tasks.push_back(std::move(task));
    });
  }

  // Task "t-hub" whose hub mounts api's main worktree as "api" (reference) and a worktree of web on
  // feat/y made for it as "web"; the hub folder also links to a folder outside it.
  void hub_task() {
    gitfx::add_git_worktree(web_, feature_, "feat/y");
    with_registry([&](registry::Registry& reg) {
      reg.projects.push_back(testing::kind_project("p-api", api_, protocol::ProjectKind::git, "api-main"));
      auto web = testing::kind_project("p-web", web_, protocol::ProjectKind::git, "web-main");
      auto tree = testing::named_worktree("web-feat", feature_, "feat-y");
      tree.task = "t-hub";
      web.worktrees.push_back(tree);
      reg.projects.push_back(std::move(web));
      reg.tasks.push_back(testing::hub_task(hub_dir_, "p-api", "api-main", "api"));
      reg.tasks.back().hub->mounts.push_back({"web", "p-web", "web-feat", true});
      reg.tasks.back().title = "Cross";
      ASSERT_TRUE(task_hub::ensure_synthetic_root(reg.tasks.back(), reg));
    });
    testing::write_file(outside_ / "keep.txt", "keep\n");
    stdfs::create_directory_symlink(outside_, hub_dir_ / "contracts" / "shared");
  }

  // Live runs placed in the engine, started in the order given.
  void place_runs(std::vector<flow::Run> runs) {
    auto engine = shared().flows.lock();
    std::uint64_t started = 1;
    for (auto& run : runs) {
      run.created_ts = started++;
      engine->runs.insert_or_assign(run.id, std::move(run));
    }
  }

  Result<TeardownResult> teardown(std::string_view task_id, TeardownIntent intent, bool force = false) {
    return teardown_task_sandbox(shared(), *host_, task_id, intent, force);
  }
  std::size_t held_undo() { return shared().undo_archives.lock()->size(); }

  testing::TempDir dir_;
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path api_ = base_ / "src/api";
  const stdfs::path web_ = base_ / "src/web";
  const stdfs::path fix_ = base_ / "wt/fix-x";
  const stdfs::path feature_ = base_ / "wt/feat-y";
  const stdfs::path outside_ = base_ / "outside";
  const stdfs::path hub_dir_ = base_ / "tasks" / "cross";
  std::shared_ptr<runtime::Runtime> rt_;
  std::optional<RecordingHost> host_;
};

TEST_F(TeardownTest, ASingleRepoTaskIsRefusedOnlyForItsDirtyWorktree) {
  single_task();
  testing::write_file(fix_ / "scratch.txt", "work\n");
  with_registry([](registry::Registry& reg) {
    reg.agents.push_back(agent_on("a-busy", "w-fix", protocol::AgentStatus::running));
  });
  const std::string before = memory().to_text();
  for (auto intent :
       {TeardownIntent::complete(), TeardownIntent::cancel("user", "why"), TeardownIntent::shelve()}) {
    auto refused = teardown("t1", intent);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), error::Kind::dirty);
    EXPECT_EQ(refused.error().fmt(),
              "Won't archive task \"Fix x\" until you deal with it: dirty worktrees: fix-x (0 uncommitted, 1 "
              "untracked, 0 unmerged commits).");
  }
  EXPECT_EQ(memory().to_text(), before);
  EXPECT_TRUE(host_->killed.empty());
  EXPECT_EQ(held_undo(), 0u);
}

TEST_F(TeardownTest, ACleanSingleRepoTaskLosesItsWorktreeAndAgentsAndKeepsAnUndoRecord) {
  single_task();
  gitfx::sh(fix_, {"checkout", "-q", "-b", "fix/y"});
  const auto cache = shared().paths.agent_transcript("a-cached");
  ASSERT_TRUE(cache);
  transcript::save_cached(
      *cache, "s-cached",
      std::vector<transcript::Block>{transcript::Block(transcript::Block::User{"hi", {}, {}})});
  with_registry([](registry::Registry& reg) {
    reg.agents.push_back(agent_on("a-busy", "w-fix", protocol::AgentStatus::running, "s-busy"));
    reg.agents.push_back(agent_on("a-cached", "w-fix", protocol::AgentStatus::idle, "s-cached"));
    (*reg.task_mut("t1"))->lead_agent_id = "a-busy";
  });
  {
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
  EXPECT_EQ(registry::Registry::from_text(gitfx::read_text(shared().paths.registry()))->to_text(),
            after.to_text());

  ASSERT_TRUE(done->undo);
  const task_hub::UndoTaskArchive& undo = *done->undo;
  EXPECT_EQ(undo.prev_stage, registry::Stage::in_progress);
  EXPECT_EQ(undo.single_project_id, "p-api");
  EXPECT_EQ(undo.single_branch, "fix/y");
  EXPECT_EQ(undo.single_worktree_name, "fix-x");
  EXPECT_FALSE(undo.hub_slug);
  ASSERT_EQ(undo.agents.size(), 2u);
  EXPECT_TRUE(undo.agents[0].is_lead);
  EXPECT_EQ(undo.agents[0].transcript.size(), 1u);  // from the live table
  EXPECT_FALSE(undo.agents[1].is_lead);
  EXPECT_EQ(undo.agents[1].transcript.size(), 1u);  // from the cache file
  const auto* held = shared().undo_archives.lock()->find("t1");
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, undo);
}

TEST_F(TeardownTest, ADetachedHeadKeepsTheTasksBranch) {
  single_task();
  gitfx::sh(fix_, {"checkout", "-q", "--detach"});
  auto done = teardown("t1", TeardownIntent::cancel("a-1", "not needed"));
  ASSERT_TRUE(done) << done.error().fmt();
  EXPECT_EQ((*memory().task("t1"))->branch, "old-branch");
  ASSERT_TRUE(done->undo);
  EXPECT_EQ(done->undo->single_branch, "old-branch");
  EXPECT_EQ(done->task_view.stage, registry::Stage::canceled);
  const auto update = (*memory().task("t1"))->last_update;
  ASSERT_TRUE(update);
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
  const std::string brief = gitfx::read_text(hub_dir_ / "BRIEF.md");

  auto done = teardown("t-hub", TeardownIntent::complete());
  ASSERT_TRUE(done) << done.error().fmt();
  EXPECT_FALSE(stdfs::exists(feature_));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(hub_dir_)));
  EXPECT_TRUE(stdfs::exists(api_ / "README"));
  EXPECT_TRUE(stdfs::exists(outside_ / "keep.txt"));

  const registry::Registry after = memory();
  EXPECT_TRUE(after.worktree("api-main"));
  EXPECT_FALSE(after.worktree("web-feat"));
  EXPECT_TRUE(after.agents.empty());
  const registry::TaskRec& task = **after.task("t-hub");
  EXPECT_FALSE(task.hub);
  ASSERT_EQ(task.mount_history.size(), 2u);
  EXPECT_EQ(task.mount_history[1].branch, "feat/y");

  ASSERT_TRUE(done->undo);
  const task_hub::UndoTaskArchive& undo = *done->undo;
  EXPECT_EQ(undo.hub_slug, "cross");
  EXPECT_EQ(undo.hub_root_worktree_id, "w-hub-root");
  EXPECT_EQ(undo.brief_text, brief);
  EXPECT_FALSE(undo.single_project_id);
  ASSERT_EQ(undo.mounts.size(), 2u);
  EXPECT_EQ(undo.mounts[0].alias, "api");
  EXPECT_FALSE(undo.mounts[0].created_by_task);
  EXPECT_EQ(undo.mounts[1].branch, "feat/y");
  EXPECT_EQ(undo.mounts[1].worktree_name, "feat-y");
  ASSERT_EQ(undo.agents.size(), 2u);
  EXPECT_FALSE(undo.agents[0].mount_alias);
  EXPECT_EQ(undo.agents[1].mount_alias, "web");
}

TEST_F(TeardownTest, AHubIsRefusedForBusyAgentsAndLiveRunsAndForcedFailsItsRunsInEngineOrder) {
  hub_task();
  with_registry([](registry::Registry& reg) {
    auto busy = agent_on("a-busy", "web-feat", protocol::AgentStatus::needs);
    busy.title_override = "Builder";
    reg.agents.push_back(busy);
  });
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
  EXPECT_TRUE(stdfs::exists(hub_dir_ / "BRIEF.md"));

  auto forced = teardown("t-hub", TeardownIntent::complete(), true);
  ASSERT_TRUE(forced) << forced.error().fmt();
  EXPECT_EQ(host_->doomed, (std::vector<std::string>{"run-b", "run-a", "run-c"}));
  EXPECT_FALSE(forced->undo);
  EXPECT_EQ(held_undo(), 0u);
  EXPECT_FALSE(stdfs::exists(hub_dir_));
}

TEST_F(TeardownTest, ForceShelveAndAnEmptySandboxKeepNoUndoRecord) {
  single_task();
  testing::write_file(fix_ / "scratch.txt", "work\n");
  auto forced = teardown("t1", TeardownIntent::cancel("user", std::nullopt), true);
  ASSERT_TRUE(forced) << forced.error().fmt();
  EXPECT_FALSE(forced->undo);
  EXPECT_FALSE(stdfs::exists(fix_));

  with_registry([](registry::Registry& reg) {
    registry::TaskRec open;
    open.id = "t-open";
    open.title = "Open";
    open.stage = registry::Stage::in_progress;
    open.stage_ts = registry::now_ms() + 60'000;
    reg.tasks.push_back(open);
  });
  auto shelved = teardown("t-open", TeardownIntent::shelve());
  ASSERT_TRUE(shelved) << shelved.error().fmt();
  EXPECT_FALSE(shelved->undo);
  EXPECT_FALSE(shelved->closed_now);
  EXPECT_FALSE(shelved->removed_worktree);
  const registry::TaskRec& task = **memory().task("t-open");
  EXPECT_EQ(task.stage, registry::Stage::on_hold);
  EXPECT_FALSE(task.archived_ts);
  EXPECT_GE(task.stage_ts, registry::now_ms() + 50'000);  // never earlier than it was

  auto closed = teardown("t1", TeardownIntent::shelve());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().fmt(), "This task is closed. Archive it to free the workspace.");

  auto empty = teardown("t-open", TeardownIntent::complete());
  ASSERT_TRUE(empty) << empty.error().fmt();
  EXPECT_FALSE(empty->undo);
  EXPECT_FALSE(empty->removed_worktree);
  EXPECT_EQ(empty->task_view.stage, registry::Stage::done);
  EXPECT_EQ(held_undo(), 0u);
  EXPECT_EQ(teardown("nothing", TeardownIntent::complete()).error().kind(), error::Kind::unknown_task);
}

TEST_F(TeardownTest, ARemovalFailingAfterTheKillsKeepsTheUndoRecordAndTheRegistry) {
  single_task();
  // The task's worktree record points at a clean repository that is no worktree of the project:
  // it passes the inspection and then git refuses to remove it.
  const stdfs::path stranger = gitfx::make_repo(base_ / "stranger");
  gitfx::sh(stranger, {"tag", "seen"});
  with_registry([&](registry::Registry& reg) {
    (*reg.worktree_mut("w-fix"))->path = stranger;
    reg.agents.push_back(agent_on("a-1", "w-fix", protocol::AgentStatus::idle));
  });
  auto failed = teardown("t1", TeardownIntent::complete());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), error::Kind::git) << failed.error().fmt();
  EXPECT_EQ(host_->killed, std::vector<std::string>{"w-fix"});
  EXPECT_TRUE(memory().worktree("w-fix"));
  EXPECT_EQ((*memory().task("t1"))->stage, registry::Stage::in_progress);
  const auto* held = shared().undo_archives.lock()->find("t1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->agents.size(), 1u);
}

TEST(CancelReason, IsSetOnceAndReportsANewReasonForACanceledTask) {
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
  gitfx::sh(api_, {"merge", "-q", "--ff-only", "fix/x"});
  EXPECT_TRUE(check_delete_clean({{api_, fix_, "main"}, {web_, feature_, "main"}}));

  testing::write_file(feature_ / "a.txt", "a\n");
  auto refused = check_delete_clean({{api_, fix_, "main"}, {web_, feature_, "main"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(),
            "Won't delete worktree " + feature_.string() +
                " until you deal with it. 0 uncommitted, 1 untracked, 0 commits not on any "
                "other ref.");
  EXPECT_TRUE(stdfs::exists(fix_));

  registry::Registry reg;
  for (const char* id : {"a", "b", "a", "c"}) reg.tasks.push_back(registry::TaskRec{.id = id});
  drop_task_record(reg, "a");
  ASSERT_EQ(reg.tasks.size(), 2u);
  EXPECT_EQ(reg.tasks[0].id, "b");
  EXPECT_EQ(reg.tasks[1].id, "c");
}

TEST_F(TeardownTest, AReopenedTaskGetsItsCheckoutBackOrANewWorktree) {
  const gitfx::Origin origin = gitfx::make_origin(base_);
  gitfx::pushed_branch(origin, "remote-only", "r.txt");
  gitfx::add_git_worktree(origin.clone, fix_, "fix/x");
  registry::ProjectRec project =
      testing::kind_project("p-repo", origin.clone, protocol::ProjectKind::git, "main");
  project.base_branch = "main";
  project.worktrees.push_back(testing::named_worktree("w-fix", fix_, "fix-x"));

  auto reused = restore_task_worktree(shared(), {project, "fix/x", std::nullopt});
  ASSERT_TRUE(reused) << reused.error().fmt();
  EXPECT_EQ(reused->existing_worktree_id, "w-fix");
  EXPECT_TRUE(reused->reused);

  auto tracked = restore_task_worktree(shared(), {project, "remote-only", std::nullopt});
  ASSERT_TRUE(tracked) << tracked.error().fmt();
  EXPECT_FALSE(tracked->reused);
  EXPECT_EQ(tracked->branch, "remote-only");
  EXPECT_TRUE(stdfs::exists(tracked->path / "r.txt"));
  EXPECT_EQ(gitfx::head_branch(tracked->path), "remote-only");

  auto fresh = restore_task_worktree(shared(), {project, "brand-new", std::nullopt});
  ASSERT_TRUE(fresh) << fresh.error().fmt();
  EXPECT_FALSE(fresh->reused);
  EXPECT_EQ(gitfx::head_branch(fresh->path), "brand-new");

  for (const char* bad : {"-x", "a..b", ".."}) {
    auto refused = restore_task_worktree(shared(), {project, bad, std::nullopt});
    EXPECT_FALSE(refused) << bad;
  }
  EXPECT_FALSE(stdfs::exists(shared().paths.worktrees / "repo" / "-x"));
  testing::ScopedEnv env;
  env.set("VESK_GH_BIN", "/nonexistent/gh");
  auto pr = restore_task_worktree(shared(), {project, "fix/x", "12"});
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().fmt(), "GitHub CLI isn't installed.");
}

TEST_F(TeardownTest, DeletingATaskRefusesWorkThenTakesEverythingItOwns) {
  single_task();
  testing::write_file(fix_ / "scratch.txt", "work\n");
  with_registry([](registry::Registry& reg) {
    reg.agents.push_back(agent_on("a-1", "w-fix", protocol::AgentStatus::idle));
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
  EXPECT_TRUE(host_->killed.empty());
  EXPECT_EQ(del(Json::object()).error().fmt(), "missing task_id");
  EXPECT_EQ(del({{"task_id", "nothing"}}).error().kind(), error::Kind::unknown_task);

  place_runs({flow::Run{.id = "run-t", .task_id = "t1"},
              flow::Run{.id = "run-over", .status = flow::RunStatus::done, .task_id = "t1"}});
  ASSERT_TRUE(del({{"task_id", "t1"}, {"force", true}}));
  EXPECT_FALSE(stdfs::exists(fix_));
  EXPECT_TRUE(stdfs::exists(api_ / "README"));
  EXPECT_EQ(host_->doomed, std::vector<std::string>{"run-t"});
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
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].topic, "task.deleted");
  EXPECT_EQ(events[0].data.value("project_id", ""), "p-api");
}

TEST_F(TeardownTest, DeletingAHubTaskRemovesItsLinksAndFolderButNotWhatTheyPointAt) {
  hub_task();
  place_runs({flow::Run{.id = "run-hub", .workdir = (hub_dir_ / "work").string()}});
  ASSERT_TRUE(task_delete(shared(), *host_, params::Params(Json{{"task_id", "t-hub"}})));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(hub_dir_)));
  EXPECT_FALSE(stdfs::exists(feature_));
  EXPECT_TRUE(stdfs::exists(api_ / "README"));
  EXPECT_TRUE(stdfs::exists(outside_ / "keep.txt"));
  EXPECT_TRUE(memory().worktree("api-main"));
  EXPECT_EQ(host_->doomed, std::vector<std::string>{"run-hub"});
}

}  // namespace
}  // namespace talvo::tasks
