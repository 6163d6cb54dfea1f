// Mounting repositories into a task, in process on a real runtime state over real repositories
// api and web (and a plain folder project): the refusals that change nothing, reference and
// feature mounts into a hub, a one-repository task and a plain worktree becoming a hub with their
// agents marked to restart and owed the hub note, and a second phase that finds the hub or the
// alias changed since the first.
#include "tasks/hubs/hub_mount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git/git_fixture.h"
#include "store/registry/task_hub_brief.h"
#include "support/agents.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/records.h"
#include "support/test_shared.h"
#include "tasks/hubs/hub_info.h"
#include "tasks/lifecycle/task_log.h"
#include "tasks/task_host.h"
#include "wire/bus.h"

namespace talvo::task_hub {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

class HubMountTest : public ::testing::Test {
 protected:
  HubMountTest() { env_.set("SHELL", "/bin/sh").unset("ENV"); }

  // Projects p-api and p-web (repositories on main, main worktrees "api-main" and "web-main"),
  // p-notes (a plain folder) and p-gone (its folder missing), then what `more` adds.
  void start(const std::function<void(registry::Registry&)>& more = {}) {
    gitfx::make_repo(api_);
    gitfx::make_repo(web_);
    stdfs::create_directories(base_ / "notes");
    registry::Registry reg;
    reg.projects.push_back(testing::kind_project("p-api", api_, protocol::ProjectKind::git, "api-main"));
    reg.projects.push_back(testing::kind_project("p-web", web_, protocol::ProjectKind::git, "web-main"));
    reg.projects.push_back(
        testing::kind_project("p-notes", base_ / "notes", protocol::ProjectKind::folder, "notes-main"));
    reg.projects.push_back(
        testing::kind_project("p-gone", base_ / "gone", protocol::ProjectKind::git, "gone-main"));
    if (more) more(reg);
    ASSERT_TRUE(reg.save(testing::test_layout(base_).root / "registry.json"));
    shared_ = testing::make_test_shared(base_, std::move(reg));
    events_.emplace(shared_->events.subscribe());
    host_.emplace(shared_);
  }

  // A hub task "t-hub" mounting api's main worktree as "api".
  void with_hub(registry::Registry& reg) {
    stdfs::create_directories(hub_dir_);
    reg.tasks.push_back(testing::hub_task(hub_dir_, "p-api", "api-main", "api"));
  }

  Result<MountedRepo> mount_with(const Json& params) {
    return mount(*shared_, *host_, params::Params(params));
  }
  MountedRepo mounted(const Json& params) {
    auto done = mount_with(params);
    EXPECT_TRUE(done) << params.dump() << ": " << gitfx::error_of(done);
    return done ? std::move(*done) : MountedRepo{};
  }
  registry::Registry memory() { return *shared_->registry.lock(); }
  registry::TaskRec task(const std::string& id) {
    auto reg = shared_->registry.lock();
    auto found = reg->task(id);
    EXPECT_TRUE(found) << id;
    return found ? **found : registry::TaskRec{};
  }
  std::size_t published(std::string_view topic) {
    return bus::list_events(shared_->bus, std::nullopt, std::nullopt, std::string(topic), 100).size();
  }
  std::pair<bool, bool> marks(const std::string& agent_id) {
    auto sup = shared_->supervisor.lock();
    const auto* slot = sup->find(agent_id);
    return slot == nullptr ? std::pair{false, false} : std::pair{slot->promote_restart, slot->hub_note};
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path api_ = base_ / "src/api";
  const stdfs::path web_ = base_ / "src/web";
  const stdfs::path hub_dir_ = base_ / "tasks" / "hub";
  std::shared_ptr<state::RuntimeState> shared_;
  std::optional<sync::Subscriber<protocol::Frame>> events_;
  // Declared last: its watchers end and its terminals close before the runtime state goes.
  std::optional<testing::TaskHost> host_;
};

registry::AgentRec agent_on(std::string id, std::string worktree_id) {
  registry::AgentRec a;
  a.id = std::move(id);
  a.worktree_id = std::move(worktree_id);
  a.backend = "fake";
  return a;
}

TEST_F(HubMountTest, RefusalsComeInOrderAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(start([&](registry::Registry& reg) {
    with_hub(reg);
    // A feature mount of web on feat/a in the hub (its folder is not needed to match by name).
    (*reg.project_mut("p-web"))
        ->worktrees.push_back(testing::named_worktree("web-feat", base_ / "wf", "feat/a"));
    reg.tasks.back().hub->mounts.push_back({"web", "p-web", "web-feat", true});
    // A one-repository task on a worktree of api, and an agent on a worktree of api that no task
    // has or mounts.
    stdfs::create_directories(base_ / "api-one");
    (*reg.project_mut("p-api"))
        ->worktrees.push_back(testing::named_worktree("api-one", base_ / "api-one", "one"));
    stdfs::create_directories(base_ / "api-side");
    (*reg.project_mut("p-api"))
        ->worktrees.push_back(testing::named_worktree("api-side", base_ / "api-side", "side"));
    registry::TaskRec one;
    one.id = "t-one";
    one.title = "One";
    one.worktree_id = "api-one";
    reg.tasks.push_back(one);
    reg.agents.push_back(agent_on("a-side", "api-side"));
  }));
  const struct {
    Json params;
    std::string error;
  } cases[] = {
      {Json::object(), "missing project"},
      {{{"project", "  "}, {"task_id", "t-hub"}}, "missing project"},
      {{{"project", "web"}, {"task_id", "t-hub"}, {"alias", "a/b"}}, R"(invalid mount alias: "a/b")"},
      {{{"project", "web"}, {"task_id", "t-hub"}, {"alias", "BRIEF.md"}},
       R"(invalid mount alias: "BRIEF.md")"},
      {{{"project", "nothing"}, {"task_id", "t-hub"}}, "unknown project"},
      // A branch of a folder project, before the task is looked up.
      {{{"project", "p-notes"}, {"branch", "x"}, {"task_id", "no-such-task"}}, "not a git repository"},
      {{{"project", "web"}, {"task_id", "no-such-task"}}, "unknown task"},
      {{{"project", "web"}}, "missing task_id"},
      // A worktree_id naming nothing is not replaced by the agent's worktree.
      {{{"project", "web"}, {"worktree_id", "/nowhere"}, {"agent_id", "a-side"}}, "missing task_id"},
      {{{"project", "api"}, {"agent_id", "a-side"}}, "That project is already the current workspace."},
      {{{"project", "web"}, {"agent_id", "a-side"}, {"alias", "api"}},
       R"(alias "api" is already used by this task's primary repo)"},
      {{{"project", "api"}, {"task_id", "t-one"}}, "That project is already part of this task."},
      {{{"project", "web"}, {"task_id", "t-one"}, {"alias", " api "}},
       R"(alias "api" is already used by this task's primary repo)"},
      {{{"project", "web"}, {"task_id", "t-hub"}, {"branch", "feat/b"}},
       "web is already mounted in this task; pass --alias to mount another branch"},
      {{{"project", "web"}, {"task_id", "t-hub"}, {"branch", "feat/b"}, {"alias", "api"}},
       R"(alias "api" is already used in this task)"},
      {{{"project", "p-notes"}, {"task_id", "t-hub"}, {"alias", "web"}},
       R"(alias "web" is already used in this task)"},
      {{{"project", "p-gone"}, {"task_id", "t-hub"}},
       fmt::format("Project \"gone\" folder is gone: {}", (base_ / "gone").string())},
  };
  const registry::Registry before = memory();
  for (const auto& c : cases) {
    auto done = mount_with(c.params);
    ASSERT_FALSE(done) << c.params.dump();
    EXPECT_EQ(done.error().fmt(), c.error) << c.params.dump();
  }
  EXPECT_EQ(memory().to_text(), before.to_text());
  EXPECT_EQ(testing::count_events(*events_, "registry.changed"), 0u);
  EXPECT_FALSE(stdfs::exists(hub_dir_ / "BRIEF.md"));
}

TEST_F(HubMountTest, ReferenceMountsJoinTheHubAndARepeatAnswersTheMountThere) {
  ASSERT_NO_FATAL_FAILURE(start([&](registry::Registry& reg) { with_hub(reg); }));
  const MountedRepo web = mounted({{"project", "web"}, {"task_id", "t-hub"}});
  EXPECT_FALSE(web.upgraded);
  ASSERT_TRUE(web.mount);
  EXPECT_EQ(web.mount->alias, "web");
  EXPECT_EQ(web.mount->worktree_id, "web-main");
  EXPECT_EQ(stdfs::read_symlink(hub_dir_ / "web"), web_);
  EXPECT_NE(gitfx::read_text(hub_dir_ / "BRIEF.md").find("| `web` |"), std::string::npos);

  // The same project again: the mount it has; under a new alias: a second reference mount.
  const MountedRepo again = mounted({{"project", "p-web"}, {"task_id", "hub"}});
  EXPECT_EQ(again.mount->alias, "web");
  const MountedRepo second = mounted({{"project", "web"}, {"task_id", "t-hub"}, {"alias", "site"}});
  EXPECT_EQ(second.mount->alias, "site");
  std::vector<registry::TaskMount> want{{"api", "p-api", "api-main", false},
                                        {"web", "p-web", "web-main", false},
                                        {"site", "p-web", "web-main", false}};
  EXPECT_EQ(task("t-hub").hub->mounts, want);
  EXPECT_EQ(testing::count_events(*events_, "registry.changed"), 3u);
  EXPECT_EQ(published("task.updated") + published("task.created"), 0u);

  // A folder project mounts by reference.
  EXPECT_EQ(mounted({{"project", "p-notes"}, {"task_id", "t-hub"}}).mount->alias, "notes");
}

TEST_F(HubMountTest, FeatureMountMakesTheBranchWorktreeRunsSetupAndTakesOverTheReference) {
  ASSERT_NO_FATAL_FAILURE(start([&](registry::Registry& reg) {
    with_hub(reg);
    (*reg.project_mut("p-api"))->setup_script = "touch set-up";
  }));
  // A note below the brief's end marker survives the mount's rewrite.
  stdfs::create_directories(hub_dir_);
  testing::write_file(hub_dir_ / "BRIEF.md",
                      fmt::format("an old header line\n{}\n\nagent notes\n", kMountsEnd));

  const MountedRepo feat = mounted({{"project", "api"}, {"task_id", "t-hub"}, {"branch", "feat/x"}});
  ASSERT_TRUE(feat.mount);
  EXPECT_EQ(feat.mount->alias, "api");
  EXPECT_TRUE(feat.mount->created_by_task);
  const registry::Registry reg = memory();
  const auto tree = reg.worktree(feat.mount->worktree_id);
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)->name, "feat/x");
  EXPECT_EQ((*tree)->task, "t-hub");
  EXPECT_FALSE((*tree)->is_main);
  EXPECT_EQ(gitfx::head_branch((*tree)->path), "feat/x");
  EXPECT_EQ(stdfs::read_symlink(hub_dir_ / "api"), (*tree)->path);
  EXPECT_EQ(task("t-hub").hub->mounts.size(), 1u);
  const std::string brief = gitfx::read_text(hub_dir_ / "BRIEF.md");
  const auto notes = brief.find("agent notes");
  ASSERT_NE(notes, std::string::npos) << brief;
  EXPECT_GT(notes, brief.find(kMountsEnd)) << brief;
  EXPECT_NE(brief.find("| `api` |"), std::string::npos) << brief;
  EXPECT_EQ(brief.find("an old header line"), std::string::npos) << brief;

  // The setup runs in the new worktree and ends ok.
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto r = shared_->registry.lock();
        auto t = r->worktree(feat.mount->worktree_id);
        return t && (*t)->setup == protocol::Setup::ok();
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(stdfs::exists((*tree)->path / "set-up"));

  // The same branch again (also written with "origin/"): the mount it has, no new worktree.
  const std::size_t trees = memory().projects[0].worktrees.size();
  for (const char* branch : {"feat/x", "origin/feat/x"}) {
    const MountedRepo again = mounted({{"project", "api"}, {"task_id", "t-hub"}, {"branch", branch}});
    EXPECT_EQ(again.mount->worktree_id, feat.mount->worktree_id) << branch;
  }
  EXPECT_EQ(memory().projects[0].worktrees.size(), trees);
}

TEST_F(HubMountTest, OneRepositoryTaskBecomesAHubAndItsAgentsKeepTheirWorktree) {
  stdfs::path feature;
  ASSERT_NO_FATAL_FAILURE(start([&](registry::Registry& reg) {
    feature = gitfx::add_git_worktree(api_, base_ / "api-one", "one");
    (*reg.project_mut("p-api"))->worktrees.push_back(testing::named_worktree("api-one", feature, "one"));
    registry::TaskRec one;
    one.id = "t-one";
    one.title = "Ship one";
    one.project_id = "p-api";
    one.worktree_id = "api-one";
    one.stage = registry::Stage::in_progress;
    reg.tasks.push_back(one);
    reg.agents.push_back(agent_on("a-one", "api-one"));
    reg.agents.push_back(agent_on("a-other", "api-main"));
  }));
  const MountedRepo up = mounted({{"project", "web"}, {"task_id", "t-one"}});
  EXPECT_TRUE(up.upgraded);
  const registry::TaskRec t = task("t-one");
  EXPECT_FALSE(t.worktree_id);
  ASSERT_TRUE(t.hub);
  EXPECT_EQ(t.hub->slug, "ship-one");
  EXPECT_EQ(t.hub->mounts, (std::vector<registry::TaskMount>{{"api", "p-api", "api-one", true},
                                                             {"web", "p-web", "web-main", false}}));
  EXPECT_EQ(stdfs::read_symlink(t.hub->root_dir / "api"), feature);
  const registry::Registry reg = memory();
  EXPECT_EQ((*reg.worktree("api-one"))->task, "t-one");
  EXPECT_EQ((*reg.agent("a-one"))->worktree_id, "api-one");
  EXPECT_EQ(marks("a-one"), std::pair(true, true));
  EXPECT_EQ(marks("a-other"), std::pair(false, false));

  const auto updated = bus::list_events(shared_->bus, std::nullopt, std::nullopt, "task.updated", 10);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].data.at("changes"), Json::array({"mounts"}));
  EXPECT_FALSE(updated[0].dedup_key);
}

TEST_F(HubMountTest, PlainWorktreeGetsANewTaskAndTheCallingAgentMovesIntoTheHub) {
  ASSERT_NO_FATAL_FAILURE(start([&](registry::Registry& reg) {
    reg.agents.push_back(agent_on("a-main", "api-main"));
    reg.agents.push_back(agent_on("a-beside", "api-main"));
  }));
  const MountedRepo made = mounted({{"project", "web"}, {"agent_id", "a-main"}});
  EXPECT_TRUE(made.upgraded);
  const registry::TaskRec t = task(made.task_id);
  EXPECT_EQ(t.title, "api + web");
  EXPECT_FALSE(t.title_locked);
  EXPECT_EQ(t.stage, registry::Stage::in_progress);
  EXPECT_EQ(t.hub->mounts, (std::vector<registry::TaskMount>{{"api", "p-api", "api-main", false},
                                                             {"web", "p-web", "web-main", false}}));
  const registry::Registry reg = memory();
  EXPECT_EQ((*reg.agent("a-main"))->worktree_id, t.hub->root_worktree_id);
  EXPECT_EQ((*reg.agent("a-beside"))->worktree_id, "api-main");
  EXPECT_FALSE((*reg.worktree("api-main"))->task);
  EXPECT_EQ(marks("a-main"), std::pair(true, true));
  EXPECT_EQ(marks("a-beside"), std::pair(false, false));
  EXPECT_NE(gitfx::read_text(shared_->paths.agents_dir() / "a-main.json").find(t.hub->root_worktree_id),
            std::string::npos);
  const auto created = bus::list_events(shared_->bus, std::nullopt, std::nullopt, "task.created", 10);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].dedup_key, "task:" + made.task_id + ":created");

  // From inside the hub folder the next mount goes into that hub.
  const MountedRepo inside = mounted({{"project", "p-notes"}, {"worktree_id", t.hub->root_dir.string()}});
  EXPECT_EQ(inside.task_id, made.task_id);
  EXPECT_FALSE(inside.upgraded);
}

// The worktree a new task was made from is only that task's reference mount: a caller working there
// still acts for the task, in its next mount (no second task is made), its log and its hub info.
TEST_F(HubMountTest, ACallerOnAWorktreeTheTaskMountsByReferenceActsForThatTask) {
  ASSERT_NO_FATAL_FAILURE(start([&](registry::Registry& reg) {
    stdfs::create_directories(base_ / "api-side");
    (*reg.project_mut("p-api"))
        ->worktrees.push_back(testing::named_worktree("api-side", base_ / "api-side", "side"));
    reg.agents.push_back(agent_on("a-side", "api-side"));
  }));
  const std::string side = (base_ / "api-side").string();
  const MountedRepo made = mounted({{"project", "web"}, {"worktree_id", side}});
  ASSERT_TRUE(made.upgraded);
  ASSERT_EQ(task(made.task_id).title, "api + web");

  const auto mount_task = [&](const Json& params) -> Result<std::string> {
    auto done = mount_with(params);
    if (!done) return fail(std::move(done.error()));
    return done->task_id;
  };
  const auto log_task = [&](Json params) -> Result<std::string> {
    params["text"] = "on it";
    auto logged = tasks::task_log(*shared_, params::Params(params));
    if (!logged) return fail(std::move(logged.error()));
    return logged->task.id;
  };
  const auto info_task = [&](const Json& params) -> Result<std::string> {
    auto info = hub_info(*shared_, params::Params(params));
    if (!info) return fail(std::move(info.error()));
    return (*info)["task"]["id"].get<std::string>();
  };
  const struct {
    std::string lookup;
    std::function<Result<std::string>()> run;
  } cases[] = {
      {"a second mount from the folder",
       [&] {
         return mount_task({{"project", "p-notes"}, {"worktree_id", side}});
       }},
      {"a mount by the agent there",
       [&] {
         return mount_task({{"project", "p-notes"}, {"agent_id", "a-side"}});
       }},
      {"the log by worktree",
       [&] {
         return log_task({{"worktree_id", "api-side"}});
       }},
      {"the log by agent",
       [&] {
         return log_task({{"from_agent", "a-side"}});
       }},
      {"the hub info by worktree",
       [&] {
         return info_task({{"worktree_id", "api-side"}});
       }},
      {"the hub info by agent",
       [&] {
         return info_task({{"agent_id", "a-side"}});
       }},
  };
  for (const auto& c : cases) {
    auto found = c.run();
    ASSERT_TRUE(found) << c.lookup << ": " << gitfx::error_of(found);
    EXPECT_EQ(*found, made.task_id) << c.lookup;
  }
  EXPECT_EQ(memory().tasks.size(), 1u);
  EXPECT_EQ(task(made.task_id).hub->mounts,
            (std::vector<registry::TaskMount>{{"api", "p-api", "api-side", false},
                                              {"web", "p-web", "web-main", false},
                                              {"notes", "p-notes", "notes-main", false}}));
}

// An alias that cannot name the mount's link is refused before anything is made, and a mount that
// fails later records nothing: the task's next mounts work, also from the registry read back from
// its file.
TEST_F(HubMountTest, AMountThatFailsRecordsNothing) {
  ASSERT_NO_FATAL_FAILURE(start([&](registry::Registry& reg) { with_hub(reg); }));
  testing::write_file(hub_dir_ / "taken", "mine\n");
  const std::string too_long(256, 'a');
  const struct {
    std::string alias;
    std::string error;
  } cases[] = {
      {too_long, fmt::format("invalid mount alias: \"{}\"", too_long)},
      {"taken", fmt::format("path already exists: {}", (hub_dir_ / "taken").string())},
  };
  for (const auto& c : cases) {
    const std::string before = memory().to_text();
    auto refused = mount_with({{"project", "web"}, {"task_id", "t-hub"}, {"alias", c.alias}});
    ASSERT_FALSE(refused) << c.alias;
    EXPECT_EQ(refused.error().fmt(), c.error);
    EXPECT_EQ(memory().to_text(), before) << c.alias;
  }
  EXPECT_EQ(testing::count_events(*events_, "registry.changed"), 0u);

  // The longest name a link can have is a good alias.
  const std::string longest(255, 'b');
  mounted({{"project", "web"}, {"task_id", "t-hub"}, {"alias", longest}});
  EXPECT_EQ(stdfs::read_symlink(hub_dir_ / longest), web_);
  const std::vector<registry::TaskMount> two{{"api", "p-api", "api-main", false},
                                             {longest, "p-web", "web-main", false}};
  EXPECT_EQ(task("t-hub").hub->mounts, two);

  auto loaded = registry::Registry::load(shared_->paths.registry());
  ASSERT_TRUE(loaded) << loaded.error().fmt();
  EXPECT_EQ((*loaded->task("t-hub"))->hub->mounts, two);
  host_.reset();
  events_.reset();
  shared_ = testing::make_test_shared(base_, std::move(*loaded));
  host_.emplace(shared_);
  mounted({{"project", "p-notes"}, {"task_id", "t-hub"}});
  EXPECT_EQ(task("t-hub").hub->mounts.size(), 3u);
}

// A branch mount that fails after its worktree was made takes the worktree back, and the branch
// when it made that too: the same mount, retried, works.
// A mount fails after git made its worktree (the alias names a file of the hub folder) or inside
// git (a post-checkout hook refuses the checkout git made): either way the worktree and the branch
// made for it are gone before the answer, and a retry mounts the branch.
TEST_F(HubMountTest, AFailedBranchMountLeavesNoWorktreeAndNoBranchItMade) {
  ASSERT_NO_FATAL_FAILURE(start([&](registry::Registry& reg) { with_hub(reg); }));
  gitfx::sh(web_, {"branch", "kept"});
  gitfx::sh(web_, {"branch", "held"});
  testing::write_file(hub_dir_ / "taken", "mine\n");
  const stdfs::path hook = web_ / ".git/hooks/post-checkout";
  const std::string taken = fmt::format("path already exists: {}", (hub_dir_ / "taken").string());
  const struct {
    std::string branch;
    bool existed;       // the branch was there before the mount
    bool hook;          // git's hook refuses, else the alias is taken
    std::string alias;  // the retry's
  } cases[] = {{"feat/z", false, false, "web-z"},
               {"kept", true, false, "web-kept"},
               {"feat/m", false, true, "web-m"},
               {"held", true, true, "web-held"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    const std::string before = memory().to_text();
    const std::string listed = gitfx::sh(web_, {"worktree", "list", "--porcelain"});
    if (c.hook) testing::write_program(hook, "echo checkout refused by hook >&2\nexit 1\n");
    auto refused = mount_with({{"project", "web"},
                               {"task_id", "t-hub"},
                               {"branch", c.branch},
                               {"alias", c.hook ? c.alias : "taken"}});
    stdfs::remove(hook);
    ASSERT_FALSE(refused);
    if (c.hook) {
      EXPECT_NE(refused.error().fmt().find("checkout refused by hook"), std::string::npos)
          << refused.error().fmt();
      EXPECT_NE(refused.error().fmt().find(c.branch), std::string::npos) << refused.error().fmt();
    } else {
      EXPECT_EQ(refused.error().fmt(), taken);
    }
    EXPECT_EQ(memory().to_text(), before);
    EXPECT_EQ(gitfx::sh(web_, {"worktree", "list", "--porcelain"}), listed);
    EXPECT_EQ(gitfx::sh_ok(web_, {"rev-parse", "--verify", "--quiet", "refs/heads/" + c.branch}), c.existed);

    const MountedRepo again =
        mounted({{"project", "web"}, {"task_id", "t-hub"}, {"branch", c.branch}, {"alias", c.alias}});
    ASSERT_TRUE(again.mount);
    EXPECT_TRUE(again.mount->created_by_task);
    EXPECT_EQ(gitfx::head_branch(again.mount->path), c.branch);
  }
}

TEST_F(HubMountTest, ClosedTaskWithoutWorktreeIsReopenedAroundItsProject) {
  ASSERT_NO_FATAL_FAILURE(start([&](registry::Registry& reg) {
    registry::TaskRec done;
    done.id = "t-done";
    done.title = "Done one";
    done.project_id = "p-api";
    done.stage = registry::Stage::done;
    done.done_ts = 5;
    done.archived_ts = 6;
    reg.tasks.push_back(done);
  }));
  EXPECT_TRUE(mounted({{"project", "web"}, {"task_id", "t-done"}}).upgraded);
  const registry::TaskRec t = task("t-done");
  EXPECT_EQ(t.stage, registry::Stage::in_progress);
  EXPECT_FALSE(t.done_ts || t.canceled_ts || t.archived_ts);
  EXPECT_EQ(t.hub->mounts, (std::vector<registry::TaskMount>{{"api", "p-api", "api-main", false},
                                                             {"web", "p-web", "web-main", false}}));
}

TEST_F(HubMountTest, SecondPhaseFindsTheAliasTakenOrTheHubGone) {
  ASSERT_NO_FATAL_FAILURE(start([&](registry::Registry& reg) { with_hub(reg); }));
  const Json wanted{{"project", "web"}, {"task_id", "t-hub"}, {"alias", "shared"}};
  auto first = plan_mount(*shared_, params::Params(wanted));
  ASSERT_TRUE(first) << gitfx::error_of(first);
  auto second = plan_mount(*shared_, params::Params(wanted));
  ASSERT_TRUE(second);
  ASSERT_TRUE(finish_mount(*shared_, *host_, std::move(*first)));
  auto late = finish_mount(*shared_, *host_, std::move(*second));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().fmt(), R"(alias "shared" is already used in this task)");
  EXPECT_EQ(task("t-hub").hub->mounts.size(), 2u);

  auto planned = plan_mount(*shared_, params::Params(Json{{"project", "p-notes"}, {"task_id", "t-hub"}}));
  ASSERT_TRUE(planned);
  (*shared_->registry.lock()->task_mut("t-hub"))->hub.reset();
  auto gone = finish_mount(*shared_, *host_, std::move(*planned));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().fmt(), "task has no hub");
}

}  // namespace
}  // namespace talvo::task_hub
