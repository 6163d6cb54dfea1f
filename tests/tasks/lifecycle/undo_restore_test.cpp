// Restoring archived tasks from their undo records, in process on a real runtime state over real
// repositories: a hub comes back with its folder, brief, feature worktrees on their branches,
// reference mounts and sleeping agents; a one-repository task gets its worktree back; records a
// client crafted are refused before anything is made, and a failed restore keeps the table's copy.
#include "tasks/lifecycle/undo_restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agents/transcript/transcript_cache.h"
#include "git/git_fixture.h"
#include "store/registry/task_hub_brief.h"
#include "support/agents.h"
#include "support/base/patience.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::task_hub {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// Projects api and web, each with its main worktree; web has the local branch feat/x with a commit
// of its own. Task "t1" ("Fix login") is archived and has no hub; task "t-live" is not archived.
class UndoRestoreTest : public ::testing::Test {
 protected:
  UndoRestoreTest() {
    gitfx::make_repo(api_);
    gitfx::make_repo(web_);
    feat_x_commit_ = gitfx::unpushed_branch(web_, "feat/x", "x.txt");
    registry::Registry reg;
    reg.projects.push_back(testing::kind_project("p-api", api_, protocol::ProjectKind::git, "api-main"));
    reg.projects.push_back(testing::kind_project("p-web", web_, protocol::ProjectKind::git, "web-main"));
    registry::TaskRec t1;
    t1.id = "t1";
    t1.title = "Fix login";
    t1.stage = registry::Stage::done;
    t1.archived_ts = 50;
    reg.tasks.push_back(t1);
    registry::TaskRec live;
    live.id = "t-live";
    live.title = "Live";
    reg.tasks.push_back(live);
    EXPECT_TRUE(reg.save(testing::test_layout(base_).root / "registry.json"));
    shared_ = testing::make_test_shared(base_, std::move(reg));
    events_.emplace(shared_->events.subscribe());
  }

  // The hub record of "t1": api by reference, web on feat/x made for the task; a lead agent on
  // web with a conversation in its session, and one in the hub folder with a conversation but no
  // session.
  static UndoTaskArchive hub_record() {
    UndoTaskArchive r;
    r.task_id = "t1";
    r.title = "Fix login";
    r.prev_stage = registry::Stage::in_progress;
    r.prev_last_update = registry::TaskUpdateSummary{7, "progress", "half way", "me"};
    r.hub_slug = "fix-login";
    r.hub_root_worktree_id = "w-root";
    r.brief_text =
        fmt::format("# Fix login\n\n{}\n{}\n\n## Notes\n\nkeep the cookie\n", kMountsStart, kMountsEnd);
    r.mounts = {{"api", "p-api", std::nullopt, false, "api"}, {"web", "p-web", "feat/x", true, "web-x"}};
    UndoAgent lead;
    lead.backend = "claude";
    lead.session_id = "sess-1";
    lead.summary = "fixing";
    lead.is_lead = true;
    lead.config = Json{{"model", "big"}};
    lead.mount_alias = "web";
    lead.transcript = {transcript::Block::User{"fix it", {}, {}}, transcript::Block::Assistant{"on it", {}}};
    UndoAgent helper;
    helper.backend = "codex";
    helper.transcript = {transcript::Block::User{"look around", {}, {}}};
    r.agents = {lead, helper};
    return r;
  }

  Result<Restored> restore_with(const Json& params) { return undo_archive(*shared_, params::Params(params)); }
  Result<Restored> restore(const UndoTaskArchive& record) {
    return restore_with({{"undo", record.to_json()}});
  }
  registry::Registry memory() { return *shared_->registry.lock(); }
  registry::TaskRec task_of(std::string_view id) { return **shared_->registry.lock()->task(id); }
  std::size_t held(std::string_view task_id) {
    return shared_->undo_archives.with([&](const UndoArchives& t) { return t.find(task_id) != nullptr; });
  }
  stdfs::path hub_dir(const std::string& slug) const { return base_ / "tasks" / slug; }
  static std::string branch_at(const stdfs::path& folder) {
    return gitfx::sh(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  }
  // The agents living on the worktree.
  std::vector<registry::AgentRec> agents_on(const std::string& worktree_id) {
    std::vector<registry::AgentRec> out;
    const registry::Registry reg = memory();
    for (const auto& a : reg.agents)
      if (a.worktree_id == worktree_id) out.push_back(a);
    return out;
  }
  std::shared_ptr<const agent::Blocks> live_of(const std::string& agent_id) {
    return shared_->live_transcripts.with(
        [&](const agent::LiveTranscripts& live) { return agent::blocks_of(live, agent_id); });
  }

  testing::TempDir dir_;
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path api_ = base_ / "src/api";
  const stdfs::path web_ = base_ / "src/web";
  std::string feat_x_commit_;
  std::shared_ptr<state::RuntimeState> shared_;
  std::optional<sync::Subscriber<protocol::Frame>> events_;
};

TEST_F(UndoRestoreTest, HubComesBackWithFolderBriefWorktreesAndSleepingAgents) {
  const UndoTaskArchive record = hub_record();
  shared_->undo_archives.lock()->store(record);
  auto done = restore(record);
  ASSERT_TRUE(done) << gitfx::error_of(done);

  const registry::Registry reg = memory();
  const registry::TaskRec& task = **reg.task("t1");
  EXPECT_EQ(task.stage, registry::Stage::in_progress);
  EXPECT_FALSE(task.archived_ts);
  EXPECT_EQ(task.last_update, record.prev_last_update);
  ASSERT_TRUE(task.hub);
  const stdfs::path dir = hub_dir("fix-login");
  EXPECT_EQ(task.hub->slug, "fix-login");
  EXPECT_EQ(task.hub->root_dir, dir);
  EXPECT_EQ(task.hub->root_worktree_id, "w-root");
  ASSERT_EQ(task.hub->mounts.size(), 2u);
  EXPECT_EQ(task.hub->mounts[0], (registry::TaskMount{"api", "p-api", "api-main", false}));
  const registry::TaskMount web = task.hub->mounts[1];
  EXPECT_EQ(web.alias, "web");
  EXPECT_TRUE(web.created_by_task);

  // The feature worktree is on its branch, with the branch's own commit, bound to the task.
  const registry::WorktreeRec& tree = **reg.worktree(web.worktree_id);
  EXPECT_EQ(tree.name, "web-x");
  EXPECT_EQ(tree.task, "t1");
  EXPECT_FALSE(tree.is_main);
  EXPECT_EQ(branch_at(tree.path), "feat/x");
  EXPECT_EQ(gitfx::sh(tree.path, {"rev-parse", "HEAD"}), feat_x_commit_);
  EXPECT_EQ(stdfs::read_symlink(dir / "web"), tree.path);
  EXPECT_EQ(stdfs::read_symlink(dir / "api"), api_);
  EXPECT_TRUE(stdfs::is_directory(dir / "contracts"));
  const std::string brief = gitfx::read_text(dir / "BRIEF.md");
  EXPECT_NE(brief.find("| `web` |"), std::string::npos) << brief;
  EXPECT_NE(brief.find("keep the cookie"), std::string::npos) << brief;
  EXPECT_EQ(reg.recent_lineups.front(), (std::vector<std::string>{"p-api", "p-web"}));

  // The lead sleeps on web in its session with its transcript cached; the helper in the hub
  // folder has its blocks in memory only.
  const auto on_web = agents_on(web.worktree_id);
  ASSERT_EQ(on_web.size(), 1u);
  const registry::AgentRec& lead = on_web[0];
  EXPECT_EQ(task.lead_agent_id, lead.id);
  EXPECT_EQ(lead.status, protocol::AgentStatus::idle);
  EXPECT_EQ(lead.grok_session_id, "sess-1");
  EXPECT_EQ(lead.config, record.agents[0].config);
  EXPECT_TRUE(lead.summary_locked);
  EXPECT_FALSE(lead.grok_pid);
  EXPECT_TRUE(stdfs::exists(*shared_->paths.agent_handle(lead.id)));
  EXPECT_EQ(transcript::load_cached(*shared_->paths.agent_transcript(lead.id), "sess-1"),
            record.agents[0].transcript);
  ASSERT_NE(live_of(lead.id), nullptr);
  EXPECT_EQ(*live_of(lead.id), record.agents[0].transcript);

  const auto in_hub = agents_on("w-root");
  ASSERT_EQ(in_hub.size(), 1u);
  EXPECT_EQ(in_hub[0].backend, "codex");
  EXPECT_FALSE(in_hub[0].summary_locked);
  EXPECT_FALSE(stdfs::exists(*shared_->paths.agent_transcript(in_hub[0].id)));
  ASSERT_NE(live_of(in_hub[0].id), nullptr);
  EXPECT_EQ(*live_of(in_hub[0].id), record.agents[1].transcript);

  // Saved, announced, and the table's copy gone although the record came with the request.
  auto saved = registry::Registry::from_text(gitfx::read_text(shared_->paths.registry()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->agents.size(), 2u);
  EXPECT_EQ(done->task.id, "t1");
  EXPECT_EQ(testing::count_events(*events_, "registry.changed"), 1u);
  EXPECT_FALSE(held("t1"));
}

TEST_F(UndoRestoreTest, OneRepositoryTaskGetsItsWorktreeBack) {
  UndoTaskArchive record;
  record.task_id = "t1";
  record.prev_stage = registry::Stage::in_review;
  record.prev_done_ts = 9;
  record.single_project_id = "p-web";
  record.single_branch = "feat/x";
  record.single_worktree_name = "web-x";
  UndoAgent a;
  a.backend = "claude";
  record.agents = {a};
  shared_->undo_archives.lock()->store(record);

  auto done = restore_with({{"undo", nullptr}, {"task_id", " t1 "}});
  ASSERT_TRUE(done) << gitfx::error_of(done);
  const registry::Registry reg = memory();
  const registry::TaskRec& task = **reg.task("t1");
  EXPECT_EQ(task.stage, registry::Stage::in_review);
  EXPECT_EQ(task.done_ts, 9u);
  EXPECT_FALSE(task.hub);
  ASSERT_TRUE(task.worktree_id);
  const registry::WorktreeRec& tree = **reg.worktree(*task.worktree_id);
  EXPECT_EQ(tree.name, "web-x");
  EXPECT_EQ(tree.task, "t1");
  EXPECT_EQ(branch_at(tree.path), "feat/x");
  EXPECT_EQ(agents_on(*task.worktree_id).size(), 1u);
  EXPECT_FALSE(held("t1"));
}

TEST_F(UndoRestoreTest, WithoutABranchNoWorktreeComesBack) {
  // A detached head was recorded without a branch: the task without hub comes back with no
  // worktree and none of its agents; a hub's feature mount is left out and its agents move to
  // the hub folder.
  UndoTaskArchive single;
  single.task_id = "t1";
  single.single_project_id = "p-web";
  UndoAgent a;
  a.backend = "claude";
  a.mount_alias = "web";
  single.agents = {a};
  auto plain = restore(single);
  ASSERT_TRUE(plain) << gitfx::error_of(plain);
  EXPECT_FALSE((*memory().task("t1"))->worktree_id);
  EXPECT_TRUE(memory().agents.empty());

  UndoTaskArchive hub = hub_record();
  hub.mounts[1].branch.reset();
  shared_->registry.lock()->task_mut("t1").value()->archived_ts = 60;
  auto restored = restore(hub);
  ASSERT_TRUE(restored) << gitfx::error_of(restored);
  const registry::TaskRec task = task_of("t1");
  ASSERT_EQ(task.hub->mounts.size(), 1u);
  EXPECT_EQ(task.hub->mounts[0].alias, "api");
  EXPECT_EQ(agents_on("w-root").size(), 2u);
  EXPECT_FALSE(stdfs::exists(base_ / "worktrees"));
}

TEST_F(UndoRestoreTest, RefusalsChangeNothingAndKeepTheTableCopy) {
  auto with_mount = [](std::string alias, std::optional<std::string> branch) {
    UndoTaskArchive r = hub_record();
    r.mounts[1].alias = std::move(alias);
    r.mounts[1].branch = std::move(branch);
    return r;
  };
  UndoTaskArchive not_archived = hub_record();
  not_archived.task_id = "t-live";
  UndoTaskArchive gone_project = hub_record();
  gone_project.mounts[1].project_id = "p-gone";
  UndoTaskArchive bad_single;
  bad_single.task_id = "t1";
  bad_single.single_project_id = "p-web";
  bad_single.single_branch = "..";
  // The second feature mount's bad branch keeps the first one's worktree from being made.
  UndoTaskArchive second_bad = hub_record();
  second_bad.mounts.push_back({"api2", "p-api", "-x", true, "api2"});
  Json both_keys = hub_record().to_json();
  both_keys["mounts"][1]["created_by_space"] = true;
  Json null_mounts = hub_record().to_json();
  null_mounts["mounts"] = nullptr;

  shared_->undo_archives.lock()->store(with_mount("web", "-x"));
  const struct {
    Json params;
    std::string error;
  } cases[] = {
      {Json::object(), "missing task_id or undo"},
      {{{"task_id", "  "}}, "missing task_id or undo"},
      {{{"undo", nullptr}, {"task_id", 5}}, "missing task_id or undo"},
      {{{"task_id", "t-live"}}, "no undo data for task t-live"},
      {{{"undo", null_mounts}}, "invalid undo payload: mounts: invalid type: null, expected a sequence"},
      {{{"undo", both_keys}},
       "invalid undo payload: mounts[1].created_by_space: duplicate field `created_by_task`"},
      {{{"undo", not_archived.to_json()}}, "This task isn't archived."},
      {{{"undo", with_mount("../x", "feat/x").to_json()}}, R"(invalid mount alias: "../x")"},
      {{{"undo", with_mount("contracts", "feat/x").to_json()}}, R"(invalid mount alias: "contracts")"},
      {{{"task_id", "t1"}}, "bad git argument: -x"},
      {{{"undo", with_mount("web", "..").to_json()}}, "fatal: '..' is not a valid branch name"},
      {{{"undo", second_bad.to_json()}}, "bad git argument: -x"},
      {{{"undo", bad_single.to_json()}}, "fatal: '..' is not a valid branch name"},
      {{{"undo", gone_project.to_json()}}, "unknown project"},
  };
  const std::string before = memory().to_text();
  for (const auto& c : cases) {
    auto done = restore_with(c.params);
    ASSERT_FALSE(done) << c.params.dump();
    EXPECT_NE(done.error().fmt().find(c.error), std::string::npos) << done.error().fmt();
  }
  EXPECT_EQ(memory().to_text(), before);
  EXPECT_FALSE(stdfs::exists(base_ / "worktrees"));
  EXPECT_FALSE(stdfs::exists(base_ / "tasks"));
  EXPECT_FALSE(stdfs::exists(base_ / "x"));
  EXPECT_EQ(gitfx::sh(web_, {"worktree", "list", "--porcelain"}).find("feat"), std::string::npos);
  EXPECT_TRUE(held("t1"));
  EXPECT_EQ(testing::count_events(*events_, "registry.changed"), 0u);
}

// A restore that fails once it has made a worktree, at git (api's post-checkout hook refuses the
// second mount) or after it (another request restored the task while the worktrees were made),
// takes back every worktree it made with the branches made for them, and keeps the branch that was
// there before; the same restore then succeeds.
TEST_F(UndoRestoreTest, AFailedRestoreTakesBackEveryWorktreeItMadeAndARetrySucceeds) {
  const stdfs::path hook = api_ / ".git/hooks/post-checkout";
  const struct {
    std::string what;
    std::string task_id;
    std::string web_branch;  // made for the task unless it exists
    std::string hook;        // api's post-checkout hook while the restore runs
    bool restored_meanwhile;
    std::string error;
  } cases[] = {
      {"the hook refuses the second mount", "t1", "feat/x", "echo no api >&2; exit 1", false, "no api"},
      {"restored by another request meanwhile", "t2", "feat/new",
       "touch '" + (base_ / "made").string() + "'; while [ ! -e '" + (base_ / "go").string() +
           "' ]; do sleep 0.01; done",
       true, "This task isn't archived."},
  };
  {
    registry::TaskRec t2;
    t2.id = "t2";
    t2.stage = registry::Stage::done;
    t2.archived_ts = 50;
    shared_->registry.lock()->tasks.push_back(t2);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UndoTaskArchive record = hub_record();
    record.task_id = c.task_id;
    record.hub_slug = "hub-" + c.task_id;
    record.hub_root_worktree_id = "w-root-" + c.task_id;
    record.agents.clear();
    record.mounts = {{"web", "p-web", c.web_branch, true, "web-" + c.task_id},
                     {"api", "p-api", "feat/api-" + c.task_id, true, "api-" + c.task_id}};
    const bool web_branch_was_there =
        gitfx::sh_ok(web_, {"rev-parse", "--verify", "refs/heads/" + c.web_branch});
    testing::write_file(hook, "#!/bin/sh\n" + c.hook + "\n");
    stdfs::permissions(hook, stdfs::perms::owner_all);
    const std::string before = memory().to_text();

    std::thread other;
    if (c.restored_meanwhile) {
      other = std::thread([&] {
        ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(base_ / "made"); }));
        shared_->registry.lock()->task_mut(c.task_id).value()->archived_ts.reset();
        testing::write_file(base_ / "go", "");
      });
    }
    auto failed = restore(record);
    if (other.joinable()) other.join();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().fmt().find(c.error), std::string::npos) << failed.error().fmt();
    if (c.restored_meanwhile) {
      shared_->registry.lock()->task_mut(c.task_id).value()->archived_ts = 50;
    }
    EXPECT_EQ(memory().to_text(), before);
    ASSERT_TRUE(shared_->remover.wait_idle(sync::deadline_after(testing::kPatience)));
    EXPECT_EQ(gitfx::sh(web_, {"worktree", "list", "--porcelain"}).find("refs/heads/" + c.web_branch),
              std::string::npos);
    EXPECT_EQ(gitfx::sh(api_, {"worktree", "list", "--porcelain"}).find("refs/heads/feat/api-" + c.task_id),
              std::string::npos);
    EXPECT_FALSE(gitfx::sh_ok(api_, {"rev-parse", "--verify", "refs/heads/feat/api-" + c.task_id}));
    EXPECT_EQ(gitfx::sh_ok(web_, {"rev-parse", "--verify", "refs/heads/" + c.web_branch}),
              web_branch_was_there);

    stdfs::remove(hook);
    auto retried = restore(record);
    ASSERT_TRUE(retried) << gitfx::error_of(retried);
    const registry::TaskRec task = task_of(c.task_id);
    ASSERT_TRUE(task.hub);
    ASSERT_EQ(task.hub->mounts.size(), 2u);
    for (const auto& mount : task.hub->mounts) {
      const stdfs::path folder = (*memory().worktree(mount.worktree_id))->path;
      EXPECT_EQ(branch_at(folder), mount.alias == "web" ? c.web_branch : "feat/api-" + c.task_id);
    }
  }
}

TEST_F(UndoRestoreTest, FailedSaveKeepsTheTableCopy) {
  // The registry file cannot be replaced: the restore fails at its very end, after the worktrees,
  // the hub folder and the agents were made, and the record stays for another try.
  const UndoTaskArchive record = hub_record();
  shared_->undo_archives.lock()->store(record);
  stdfs::remove(shared_->paths.registry());
  testing::write_file(shared_->paths.registry() / "in-the-way", "x");
  auto done = restore_with({{"task_id", "t1"}});
  ASSERT_FALSE(done);
  EXPECT_TRUE(held("t1"));
  EXPECT_EQ(testing::count_events(*events_, "registry.changed"), 0u);
}

TEST_F(UndoRestoreTest, CraftedOrTakenHubNamesGetAFreshFolderUnderTheHubRoot) {
  struct Case {
    const char* name;
    std::string slug;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"escaping", "../../x", [] {}, "fix-login"},
      {"absolute", "/tmp/x", [] {}, "fix-login"},
      {"upper case", "Fix", [] {}, "fix-login"},
      {"a file of that name", "free", [&] { testing::write_file(hub_dir("free"), "x"); }, "fix-login"},
      {"another task's hub", "mine",
       [&] {
         auto reg = shared_->registry.lock();
         reg->task_mut("t-live").value()->hub =
             registry::TaskHub{"mine", hub_dir("mine"), "w-other", std::nullopt, {}};
       },
       "fix-login"},
      {"free", "open", [] {}, "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(base_ / "tasks" / "fix-login");
    {
      auto reg = shared_->registry.lock();
      registry::TaskRec& t1 = *reg->task_mut("t1").value();
      t1.archived_ts = 1;
      t1.hub.reset();
    }
    c.arrange();
    UndoTaskArchive record = hub_record();
    record.hub_slug = c.slug;
    record.mounts.pop_back();
    record.agents.clear();
    auto done = restore(record);
    ASSERT_TRUE(done) << gitfx::error_of(done);
    const registry::TaskRec task = task_of("t1");
    EXPECT_EQ(task.hub->slug, c.want);
    EXPECT_EQ(task.hub->root_dir, hub_dir(c.want));
    EXPECT_TRUE(stdfs::exists(hub_dir(c.want) / "BRIEF.md"));
  }
  EXPECT_FALSE(stdfs::exists(base_ / "x"));
  EXPECT_FALSE(stdfs::exists("/tmp/x/BRIEF.md"));
}

TEST_F(UndoRestoreTest, HubRootWrittenWithATrailingSlashHoldsTheHub) {
  shared_->settings.lock()->tasks_hub_root = stdfs::path((base_ / "hubs").string() + "/");
  auto done = restore(hub_record());
  ASSERT_TRUE(done) << gitfx::error_of(done);
  EXPECT_TRUE(stdfs::exists(base_ / "hubs" / "fix-login" / "BRIEF.md"));
  EXPECT_EQ(stdfs::read_symlink(base_ / "hubs" / "fix-login" / "api"), api_);
}

TEST_F(UndoRestoreTest, RecordedWorldThatChangedMeanwhile) {
  // Another worktree took the root id; the reference project is gone (its agent moves to the hub
  // folder); two agents claim the lead (the later wins).
  {
    auto reg = shared_->registry.lock();
    reg->projects[0].worktrees[0].id = "w-root";
  }
  UndoTaskArchive record = hub_record();
  record.mounts.push_back({"docs", "p-gone", std::nullopt, false, "docs"});
  UndoAgent docs_agent;
  docs_agent.backend = "docs-bot";
  docs_agent.mount_alias = "docs";
  docs_agent.is_lead = true;
  record.agents.push_back(docs_agent);
  auto done = restore(record);
  ASSERT_TRUE(done) << gitfx::error_of(done);

  const registry::Registry reg = memory();
  const registry::TaskRec& task = **reg.task("t1");
  EXPECT_NE(task.hub->root_worktree_id, "w-root");
  EXPECT_EQ(task.hub->mounts.size(), 2u);
  const auto in_hub = agents_on(task.hub->root_worktree_id);
  ASSERT_EQ(in_hub.size(), 2u);
  EXPECT_EQ(in_hub[1].backend, "docs-bot");
  EXPECT_EQ(task.lead_agent_id, in_hub[1].id);
  EXPECT_FALSE(stdfs::exists(task.hub->root_dir / "docs"));
}

}  // namespace
}  // namespace talvo::task_hub
