// Making a hub and reading one, in process on a real runtime state: what "task_create_hub" builds,
// saves and announces, how it names the task, the folder and the mounts, the refusals that leave
// everything as it was, and how "task_hub_info" finds a task and reports mounts that git cannot
// ask about. The git state of live mounts is covered over the socket (tests/e2e/hubs_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git/git_fixture.h"
#include "support/agents.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"
#include "tasks/hubs/hub_create.h"
#include "tasks/hubs/hub_info.h"
#include "tasks/lifecycle/projects.h"
#include "tasks/task_host.h"
#include "wire/bus.h"

namespace talvo::task_hub {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// Calls create_hub and hub_info directly on a RuntimeState built over a temp folder holding six
// registered projects. The tests create through create or created and look up through info, then
// compare four places: the registry in memory, its saved file, the folders under base_/tasks, and
// the two ways of announcing, registry.changed frames and task.created bus events. Each test
// starts from a new fixture, while hubs, slugs and events pile up within one test. The tests keep
// their own registry guards in short blocks, so that the lock is free again before the next call
// takes it.
class HubOpsTest : public ::testing::Test {
 public:
  HubOpsTest() {
    // api, web and a second folder named web; then the projects' folders the lookups may name.
    for (const char* dir : {"src/api", "src/web", "other/web", "src/db", "src/ui", "src/cli"}) {
      stdfs::create_directories(base_ / dir);
    }
    registry::Registry reg;
    // The main worktree's id is built as id + "-main", so "p-api" gets "p-api-main". The tests
    // spell these ids out.
    const auto add = [&](std::string id, const char* dir) {
      reg.projects.push_back(
          testing::kind_project(id, base_ / dir, protocol::ProjectKind::git, id + "-main"));
    };
    add("p-api", "src/api");
    add("p-web", "src/web");
    // Ends in the same folder name as p-web, which makes both projects show as "web" and forces
    // the alias clash that ends in "web-2".
    add("p-web2", "other/web");
    add("p-db", "src/db");
    add("p-ui", "src/ui");
    add("p-cli", "src/cli");
    // Must come before the move below, which empties reg. It also puts a registry file on disk for
    // the refusal tests to compare with.
    EXPECT_TRUE(reg.save(testing::test_layout(base_).root / "registry.json"));
    shared_ = testing::make_test_shared(base_, std::move(reg));
    // Subscribed last, so the counts in the tests start after the setup.
    events_.emplace(shared_->events.subscribe());
  }

  Result<CreatedHub> create(const Json& params) { return create_hub(*shared_, params::Params(params)); }
  // Records a failure and hands back an empty CreatedHub instead of stopping, because gtest's
  // ASSERT macros can't be used in a function that returns a value.
  CreatedHub created(const Json& params) {
    auto made = create(params);
    EXPECT_TRUE(made) << params.dump() << ": " << gitfx::error_of(made);
    return made ? std::move(*made) : CreatedHub{};
  }
  Result<Json> info(const Json& params) { return hub_info(*shared_, params::Params(params)); }
  // Returns a copy taken while the guard is held, so callers can read it without the lock. An
  // unknown id fails the test and gives a default record.
  registry::TaskRec task(const std::string& id) {
    auto reg = shared_->registry.lock();
    auto found = reg->task(id);
    EXPECT_TRUE(found) << id;
    return found ? **found : registry::TaskRec{};
  }
  // The task must have a hub, as t.hub is dereferenced without a check. The order is that of the
  // mounts.
  std::vector<std::string> aliases(const std::string& task_id) {
    std::vector<std::string> out;
    const registry::TaskRec t = task(task_id);
    for (const auto& m : t.hub->mounts) out.push_back(m.alias);
    return out;
  }
  std::size_t created_events() {
    return bus::list_events(shared_->bus, std::nullopt, std::nullopt, "task.created", 100).size();
  }

  // Declared before base_, which is computed from it. Members are destroyed in reverse order, so
  // the temp folder also outlives the runtime state that works in it.
  testing::TempDir dir_;
  // Canonical, because the tests compare link targets and root paths exactly and the system's temp
  // folder may itself be reached through a link.
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  std::shared_ptr<state::RuntimeState> shared_;
  std::optional<sync::Subscriber<protocol::Frame>> events_;
};

TEST_F(HubOpsTest, CreateBuildsTheHubMountsEachProjectOnceAndAnnouncesIt) {
  // Six entries make three mounts: "p-api" by id, "web" by name, which goes to p-web as the first
  // of the two so named, the src/api path, dropped as a repeat of p-api, and "p-web2". The number
  // 7 and the blank string are skipped.
  const CreatedHub made =
      created({{"project_ids", {"p-api", "web", (base_ / "src/api").string(), "p-web2", 7, " "}},
               {"goal", "  Agree on the schema "}});
  const registry::TaskRec t = task(made.task_id);
  // Joined from the project names, not the aliases, so "web" appears twice although the third
  // mount is "web-2". A title derived this way isn't locked.
  EXPECT_EQ(t.title, "api + web + web");
  EXPECT_FALSE(t.title_locked);
  EXPECT_EQ(t.brief, "Agree on the schema");
  EXPECT_EQ(t.stage, registry::Stage::in_progress);
  EXPECT_GT(t.created_ts, 0u);
  EXPECT_EQ(t.stage_ts, t.created_ts);
  // The projects are tied to the task through the hub's mounts alone; the single-project fields
  // stay empty.
  EXPECT_FALSE(t.project_id || t.worktree_id || t.branch);
  ASSERT_TRUE(t.hub);
  EXPECT_EQ(t.hub->slug, "api-web-web");
  const stdfs::path hub = base_ / "tasks" / "api-web-web";
  EXPECT_EQ(t.hub->root_dir, hub);
  EXPECT_EQ(t.hub->mounts, (std::vector<registry::TaskMount>{{"api", "p-api", "p-api-main", false},
                                                             {"web", "p-web", "p-web-main", false},
                                                             {"web-2", "p-web2", "p-web2-main", false}}));
  EXPECT_EQ(made.task.id, made.task_id);

  // The reply's worktree is the hub folder's root worktree, which the registry's lookup finds.
  EXPECT_EQ(made.worktree_id, t.hub->root_worktree_id);
  {
    auto reg = shared_->registry.lock();
    const auto root = reg->worktree(made.worktree_id);
    ASSERT_TRUE(root);
    EXPECT_EQ((*root)->path, hub);
    EXPECT_EQ((*root)->name, "api + web + web");
    EXPECT_EQ((*root)->task, made.task_id);
    EXPECT_TRUE((*root)->is_main && (*root)->hidden);
    // The newest lineup holds the resolved project ids in mount order, without the repeat and the
    // skipped entries.
    EXPECT_EQ(reg->recent_lineups.front(), (std::vector<std::string>{"p-api", "p-web", "p-web2"}));
  }

  // The folder: brief, contracts and one link per mount, every mount listed as a reference.
  EXPECT_TRUE(stdfs::is_directory(hub / "contracts"));
  EXPECT_EQ(stdfs::read_symlink(hub / "web-2"), base_ / "other/web");
  const std::string brief = gitfx::read_text(hub / "BRIEF.md");
  for (const char* alias : {"api", "web", "web-2"}) {
    // Targets such as src/api and other/web lie two levels below base_, so one check fits all
    // three aliases.
    EXPECT_EQ(stdfs::read_symlink(hub / alias).parent_path().parent_path(), base_) << alias;
    EXPECT_NE(brief.find(fmt::format("| `{}` |", alias)), std::string::npos) << brief;
  }
  // Searching on from at + 1 counts every occurrence; one per mount is expected, since none of
  // these worktrees was made for the task.
  std::size_t references = 0;
  for (auto at = brief.find("| reference |"); at != std::string::npos;
       at = brief.find("| reference |", at + 1)) {
    ++references;
  }
  EXPECT_EQ(references, 3u) << brief;
  EXPECT_NE(brief.find("## Brief\n\nAgree on the schema\n"), std::string::npos) << brief;

  // Saved, then announced.
  auto saved = registry::Registry::from_text(gitfx::read_text(shared_->paths.registry()));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->task(made.task_id));
  EXPECT_EQ(testing::count_events(*events_, "registry.changed"), 1u);
  const auto announced = bus::list_events(shared_->bus, std::nullopt, std::nullopt, "task.created", 10);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].dedup_key, "task:" + made.task_id + ":created");
}

TEST_F(HubOpsTest, UnloadingAMountedProjectRewritesTheBriefWithoutItsRow) {
  const CreatedHub made = created({{"project_ids", {"p-api", "p-web"}}});
  const stdfs::path hub = task(made.task_id).hub->root_dir;
  ASSERT_NE(gitfx::read_text(hub / "BRIEF.md").find("| `api` |"), std::string::npos);

  testing::TaskHost host(shared_);
  ASSERT_TRUE(tasks::unload_project(*shared_, host, "p-api", false));

  const std::string brief = gitfx::read_text(hub / "BRIEF.md");
  EXPECT_EQ(brief.find("| `api` |"), std::string::npos) << brief;
  EXPECT_NE(brief.find("| `web` |"), std::string::npos) << brief;
  // symlink_status looks at the link itself, so a leftover link would be noticed even if its
  // target were gone.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(hub / "api")));
  EXPECT_EQ(aliases(made.task_id), std::vector<std::string>{"web"});
}

TEST_F(HubOpsTest, WantedAliasesWinAndRefusedOnesFallBackToAutomatic) {
  // Wanted aliases are settled for all projects before automatic ones are handed out. In the last
  // row p-web2 takes "api", so p-api falls back to "api-2" although it is mounted first. The
  // mounts keep the order of project_ids.
  const struct {
    Json aliases;
    std::vector<std::string> want;
  } cases[] = {
      {Json::object(), {"api", "web", "web-2"}},
      // The second web project wants "web": the first one gets the automatic "web-2".
      {{{"p-web2", "web"}}, {"api", "web-2", "web"}},
      // Refused, non-string or keyed by anything but the exact id: automatic.
      {{{"p-api", "BRIEF.md"}, {"p-web", "a/b"}, {"p-web2", 3}, {"web", "site"}}, {"api", "web", "web-2"}},
      // Trimmed; the first project to want an alias gets it.
      {{{"p-api", " shared "}, {"p-web", "shared"}}, {"shared", "web", "web-2"}},
      {{{"p-web2", "api"}}, {"api-2", "web", "api"}},
  };
  for (const auto& c : cases) {
    // Every case adds another hub to the same state. Aliases need to be unique within one hub
    // only, so each case starts with all names free.
    const CreatedHub made = created({{"project_ids", {"p-api", "p-web", "p-web2"}}, {"aliases", c.aliases}});
    EXPECT_EQ(aliases(made.task_id), c.want) << c.aliases.dump();
  }
}

TEST_F(HubOpsTest, TitlesSlugsAndTheTitleLock) {
  // The rows share one state and depend on their order: the second "Ship v2" gets "ship-v2-2"
  // because the first holds the slug. Three names are joined, but four projects give "api + 3
  // more". In the third row project_ids wins and projects is ignored, or it would say "4 more". A
  // boolean title_locked decides the lock; "yes" isn't one, so the given title locks it.
  const struct {
    Json params;
    std::string title;
    bool locked;
    std::string slug;  // "" for the task-id form
  } cases[] = {
      {Json::object(), "Multi-repo task", false, "multi-repo-task"},
      {{{"projects", {"p-api", "p-web", "p-db", "p-ui", "p-cli"}}}, "api + 4 more", false, "api-4-more"},
      {{{"project_ids", {"p-api", "p-db", "p-ui", "p-cli"}}, {"projects", {"p-web"}}},
       "api + 3 more",
       false,
       "api-3-more"},
      {{{"title", " Ship v2 "}}, "Ship v2", true, "ship-v2"},
      {{{"title", "Ship v2"}}, "Ship v2", true, "ship-v2-2"},
      {{{"title", "  "}, {"name", "Named"}, {"title_locked", false}}, "Named", false, "named"},
      {{{"title_locked", true}}, "Multi-repo task", true, "multi-repo-task-2"},
      {{{"title_locked", "yes"}, {"title", "x"}}, "x", true, "x"},
      {{{"title", "!!! ???"}}, "!!! ???", true, ""},
  };
  for (const auto& c : cases) {
    const CreatedHub made = created(c.params);
    const registry::TaskRec t = task(made.task_id);
    EXPECT_EQ(t.title, c.title) << c.params.dump();
    EXPECT_EQ(t.title_locked, c.locked) << c.params.dump();
    const std::string slug = c.slug.empty() ? "task-" + made.task_id.substr(0, 8) : c.slug;
    EXPECT_EQ(t.hub->slug, slug) << c.params.dump();
    EXPECT_TRUE(stdfs::is_regular_file(base_ / "tasks" / slug / "BRIEF.md")) << slug;
  }
  // A folder left under the tasks hub root takes its name like a hub does.
  stdfs::create_directories(base_ / "tasks" / "leftover");
  EXPECT_EQ(task(created({{"title", "Leftover"}}).task_id).hub->slug, "leftover-2");
}

TEST_F(HubOpsTest, RefusalsLeaveTheRegistryAndTheDiskAlone) {
  {
    // These edits stay in memory and aren't saved, so the file read below is still the one from
    // the setup.
    auto reg = shared_->registry.lock();
    (*reg->project_mut("p-db"))->worktrees.clear();
    (*reg->project_mut("p-ui"))->worktrees[0].lost = true;
  }
  // The record isn't marked lost here; the refusal has to come from looking at the disk.
  stdfs::remove(base_ / "src/cli");
  const std::string before = gitfx::read_text(shared_->paths.registry());
  // Where a row has two projects the good one comes first, showing that one bad project refuses
  // the whole hub, not just its own mount.
  const struct {
    Json projects;
    std::string error;
  } cases[] = {
      {{"p-api", "nothing"}, "unknown project"},
      {{"p-api", "p-db"}, "unknown worktree"},
      // Marked lost: refused although the folder is there.
      {{"p-ui"}, "Project \"ui\" folder is gone: " + (base_ / "src/ui").string()},
      {{"p-api", "cli"}, "Project \"cli\" folder is gone: " + (base_ / "src/cli").string()},
  };
  for (const auto& c : cases) {
    // The title would give the slug "refused", the folder looked for after the loop.
    const auto got = create({{"project_ids", c.projects}, {"title", "Refused"}});
    EXPECT_EQ(gitfx::error_of(got), c.error) << c.projects.dump();
  }
  EXPECT_TRUE(shared_->registry.lock()->tasks.empty());
  EXPECT_EQ(gitfx::read_text(shared_->paths.registry()), before);
  EXPECT_FALSE(stdfs::exists(base_ / "tasks" / "refused"));
  EXPECT_EQ(testing::count_events(*events_, "registry.changed"), 0u);
  EXPECT_EQ(created_events(), 0u);
}

TEST_F(HubOpsTest, AFolderThatCannotBeMadeOrASaveThatFailsRegistersNothingAndAnnouncesNothing) {
  // A regular file where the hub root belongs makes creating the folder fail, before anything is
  // registered.
  testing::write_file(base_ / "tasks", "a file where the hubs go\n");
  const auto blocked = create({{"project_ids", {"p-api"}}});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), error::Kind::io);
  EXPECT_TRUE(shared_->registry.lock()->tasks.empty());
  stdfs::remove(base_ / "tasks");

  stdfs::remove(shared_->paths.registry());
  // A non-empty folder at the registry's path can be neither opened for writing nor replaced by a
  // renamed file, so the hub folder can be made but the save fails.
  stdfs::create_directories(shared_->paths.registry() / "in-the-way");
  const auto unsaved = create({{"project_ids", {"p-api"}}});
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().kind(), error::Kind::io);
  // Nothing of it stays for a later save, nor the hub folder it made; nothing announced.
  EXPECT_TRUE(shared_->registry.lock()->tasks.empty());
  // The hub root itself may stay behind as long as it is empty. The exists check goes first
  // because is_empty throws on a missing path.
  EXPECT_TRUE(!stdfs::exists(base_ / "tasks") || stdfs::is_empty(base_ / "tasks"));
  EXPECT_EQ(testing::count_events(*events_, "registry.changed"), 0u);
  EXPECT_EQ(created_events(), 0u);
}

TEST_F(HubOpsTest, InfoFindsTheTaskByEachParamInOrder) {
  const CreatedHub a = created({{"project_ids", {"p-api", "p-web"}}, {"title", "Alpha"}});
  const CreatedHub b = created({{"project_ids", {"p-db"}}, {"title", "Beta"}});
  const stdfs::path b_dir = base_ / "tasks" / "beta";
  // A second path to Beta's folder, to show that a worktree_id given as a path is matched after
  // following links.
  stdfs::create_directory_symlink(b_dir, base_ / "beta-link");
  {
    auto reg = shared_->registry.lock();
    // A feature mount of Beta, an agent on it and an agent on a worktree no task is bound to.
    (*reg->project_mut("p-ui"))
        ->worktrees.push_back(testing::named_worktree("w-feature", base_ / "src/ui", "feature"));
    (*reg->task_mut(b.task_id))->hub->mounts.push_back({"ui", "p-ui", "w-feature", true});
    registry::AgentRec on_beta;
    on_beta.id = "a-beta";
    on_beta.worktree_id = "w-feature";
    reg->agents.push_back(on_beta);
    // Copied from on_beta, then moved to p-cli-main, which neither hub mounts.
    registry::AgentRec unbound = on_beta;
    unbound.id = "a-unbound";
    unbound.worktree_id = "p-cli-main";
    reg->agents.push_back(unbound);
  }
  // task_id is tried first, then agent_id, then worktree_id. A blank or non-string value passes to
  // the next, as with " " and 5 in the fifth row, but a usable value that matches nothing ends the
  // search: "a-nobody" is refused although the worktree_id beside it would find Alpha. Task names
  // match trimmed and in any letter case.
  const struct {
    Json params;
    std::string want;  // the task's title, or the refusal
  } cases[] = {
      {{{"task_id", a.task_id}}, "Alpha"},
      {{{"task_id", " beta "}}, "Beta"},
      {{{"task_id", "ALPHA"}, {"agent_id", "a-beta"}}, "Alpha"},
      {{{"agent_id", "a-beta"}, {"worktree_id", a.worktree_id}}, "Beta"},
      {{{"task_id", " "}, {"agent_id", 5}, {"worktree_id", a.worktree_id}}, "Alpha"},
      {{{"worktree_id", "w-feature"}}, "Beta"},
      {{{"worktree_id", b_dir.string()}}, "Beta"},
      {{{"worktree_id", b_dir.string() + "/"}}, "Beta"},
      {{{"worktree_id", (base_ / "beta-link").string()}}, "Beta"},
      // A mounted worktree's folder, read as a path.
      {{{"worktree_id", (base_ / "src/web").string()}}, "Alpha"},
      {{{"task_id", "no-such-task"}}, "unknown task"},
      {{{"agent_id", "a-nobody"}, {"worktree_id", a.worktree_id}}, "unknown agent"},
      {{{"agent_id", "a-unbound"}}, "unknown task"},
      {{{"worktree_id", (base_ / "src/cli").string()}}, "unknown task"},
      {Json::object(), "unknown task"},
  };
  for (const auto& c : cases) {
    const auto got = info(c.params);
    // Folds both outcomes into one string, so a row that gets the wrong one shows the title or the
    // error it got.
    EXPECT_EQ(got ? (*got)["task"]["title"].get<std::string>() : got.error().fmt(), c.want)
        << c.params.dump();
  }
}

TEST_F(HubOpsTest, InfoReportsMountsGitCannotBeAskedAbout) {
  const CreatedHub made = created({{"project_ids", {"p-api", "p-web", "p-web2"}}, {"title", "Gone"}});
  {
    // One kind of trouble per mount. web becomes a plain folder, which has no git state but still
    // has its path. web-2 loses its worktree record, and its mount is put back afterwards so that
    // it points at nothing.
    auto reg = shared_->registry.lock();
    (*reg->project_mut("p-web"))->kind = protocol::ProjectKind::folder;
    (void)reg->drop_worktree("p-web2-main");
    (*reg->task_mut(made.task_id))->hub->mounts.push_back({"web-2", "p-web2", "p-web2-main", false});
    // Erased straight from the vector, so the hub's mount of p-api stays and names a project that
    // is gone. p-api is first because the fixture adds it first.
    reg->projects.erase(reg->projects.begin());  // p-api leaves; its worktree record with it
  }
  const auto got = info({{"task_id", made.task_id}});
  ASSERT_TRUE(got) << got.error().fmt();
  const Json& mounts = (*got)["mounts"];
  // Builds the expected row with the git fields at their resting values. is_main can be taken from
  // the path here because the one mount that still has a path is a main worktree.
  const auto view = [](std::string alias, std::string project_id, std::string project,
                       std::string worktree_id, std::string path, bool lost) {
    return Json{{"alias", alias},
                {"project_id", project_id},
                {"project", project},
                {"worktree_id", worktree_id},
                {"path", path},
                {"branch", nullptr},
                {"is_main", !path.empty()},
                {"created_by_task", false},
                {"dirty", false},
                {"ahead", 0},
                {"behind", 0},
                {"merged", false},
                {"lost", lost}};
  };
  // Without its project, api shows the project id as the name, while web-2 still finds "web". Both
  // have an empty path and count as lost; the plain folder doesn't.
  EXPECT_EQ(mounts, (Json{view("api", "p-api", "p-api", "p-api-main", "", true),
                          view("web", "p-web", "web", "p-web-main", (base_ / "src/web").string(), false),
                          view("web-2", "p-web2", "web", "p-web2-main", "", true)}));
  EXPECT_EQ((*got)["plan_runs"], Json::array());
  EXPECT_EQ((*got)["task"]["id"], made.task_id);

  // A task without hub: its view and no mounts.
  std::string plain;
  {
    // Added straight to the registry, bypassing create_hub, so the task has no hub. The id is
    // declared outside the block to outlive the guard.
    auto reg = shared_->registry.lock();
    plain = reg->add_task_opt("p-db", "Plain", std::nullopt, {});
  }
  const auto bare = info({{"task_id", plain}});
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["mounts"], Json::array());
  EXPECT_EQ((*bare)["task"]["title"], "Plain");
}

}  // namespace
}  // namespace talvo::task_hub
