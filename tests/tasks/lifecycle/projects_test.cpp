#include "tasks/lifecycle/projects.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "core/removals/removals.h"
#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/records.h"
#include "support/test_shared.h"
#include "tasks/worktrees/worktrees.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
namespace gitfx = testing::gitfx;

TEST(PlainFolderName, Table) {
  struct Case {
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"web", true},
      {"  web app \t", true},               // trimmed, inner blanks kept
      {"Ünïcode", true},                    //
      {"x.", true},                         // a dot, only not first
      {std::string(64, 'a'), true},         // 64 bytes
      {std::string(65, 'a'), false},        // 65 bytes
      {std::string(62, 'a') + "é", true},   // 64 bytes, 63 characters
      {std::string(63, 'a') + "é", false},  // 65 bytes, 64 characters
      {"", false},
      {"   ", false},
      {".x", false},
      {" .x", false},  // the first character after trimming
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\u0080b", false},  // the C1 controls count
      {"a\u009fb", false},
      {"a\u00a0b", true},  // just past them
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_folder_name(c.name), c.plain) << "name: " << c.name;
}

TEST(AliasTaken, ComparesIdFolderAndDisplayNameOfOtherVisibleProjects) {
  registry::Registry reg;
  const auto add = [&](std::string id, std::string path, std::optional<std::string> alias, bool hidden) {
    registry::ProjectRec p;
    p.id = std::move(id);
    p.path = std::move(path);
    p.alias = std::move(alias);
    p.hidden = hidden;
    reg.projects.push_back(std::move(p));
  };
  add("p-web", "/src/web", " Front ", false);
  add("p-api", "/src/API", std::nullopt, true);
  add("p-docs", "/src/docs", "   ", false);
  struct Case {
    std::string alias;
    bool taken;
  };
  const Case cases[] = {
      {"front", true},    // display name: the trimmed alias, any ASCII case
      {"WEB", true},      // folder name even when an alias is set
      {"P-DOCS", true},   // id
      {"docs", true},     // a blank alias leaves the folder name as display name
      {"api", false},     // a hidden project does not count
      {"p-api", false},   //
      {"fron", false},    // whole names only
      {" front", false},  // compared as given
      {"mine", false},    // the asking project itself never clashes
      {"/src/web", false},
  };
  add("p-mine", "/src/mine", "mine", false);
  for (const auto& c : cases) EXPECT_EQ(alias_taken(reg, "p-mine", c.alias), c.taken) << c.alias;
}

// Stops nothing; remembers which worktrees it was asked to clear, in order.
class UnloadHost : public Host {
 public:
  std::vector<registry::AgentRec> stop_worktree_agents(registry::Registry& /*reg*/,
                                                       std::string_view /*worktree_id*/) override {
    return {};
  }
  void kill_worktree_agents(registry::Registry& /*reg*/, std::string_view worktree_id) override {
    killed.emplace_back(worktree_id);
  }
  void kill_worktree_agents_with(registry::Registry& reg, std::string_view worktree_id) override {
    kill_worktree_agents(reg, worktree_id);
  }
  void doom(std::string_view /*run_id*/) override {}
  // Unloading starts no terminal, so the hub never has an event to send.
  term::Hub& terms() override { return hub; }
  sync::TaskGroup& setup_watchers() override { return watchers; }
  std::vector<std::string> killed;
  term::Hub hub{nullptr};
  sync::TaskGroup watchers{"setup"};
};

class ProjectsOps : public ::testing::Test {
 protected:
  void SetUp() override { root_ = stdfs::canonical(tmp_.path()); }

  void start(registry::Registry reg) { shared_ = testing::make_test_shared(root_, std::move(reg)); }
  registry::Registry registry() {
    return shared_->registry.with([](const registry::Registry& r) { return r; });
  }
  stdfs::path projects_root() const { return root_ / "projects"; }
  void start_settings_projects();

  TempDir tmp_;
  stdfs::path root_;
  std::shared_ptr<state::RuntimeState> shared_;
  UnloadHost host_;
};

registry::ProjectRec project_in_folder(std::string id, const stdfs::path& folder, std::string worktree_id,
                                       protocol::ProjectKind kind = protocol::ProjectKind::git) {
  registry::ProjectRec p = testing::one_tree_project(folder, std::move(worktree_id));
  p.id = std::move(id);
  p.kind = kind;
  return p;
}

// p1: a clone of an origin that also has the branch "remote-only"; pf: a plain folder; p2: a
// project folder named "web".
void ProjectsOps::start_settings_projects() {
  const auto origin = gitfx::make_origin(root_);
  gitfx::sh(root_ / "seed", {"push", "-q", "origin", "main:remote-only"});
  gitfx::sh(origin.clone, {"fetch", "-q", "origin"});
  const stdfs::path plain = root_ / "notes";
  stdfs::create_directories(plain);
  registry::Registry reg;
  reg.projects = {project_in_folder("p1", origin.clone, "w1"),
                  project_in_folder("pf", plain, "wf", protocol::ProjectKind::folder),
                  project_in_folder("p2", "/src/web", "w2")};
  start(reg);
}

TEST_F(ProjectsOps, SettingsRefusalsComeInOrderAndChangeNothing) {
  start_settings_projects();
  const registry::Registry before = registry();
  struct Case {
    std::string project;
    Json params;
    std::string error;
    std::string git_fails = {};  // the runs of git that fail while the settings are set
  };
  const Case cases[] = {
      {"pf", {{"setup_script", ""}}, "not a git repository"},
      {"pf", {{"alias", "ok"}, {"worktree_dir", "  "}}, "not a git repository"},
      {"pf", {{"base_branch", "main"}}, "not a git repository"},
      // The branch check comes before the alias check.
      {"p1", {{"alias", "web"}, {"base_branch", "nope"}}, "no branch named nope"},
      {"p1", {{"base_branch", "  nope "}}, "no branch named nope"},
      // A base git cannot look up is no missing one.
      {"p1", {{"base_branch", "main"}}, "git: git show-ref exited with status 128", "show-ref"},
      {"p1", {{"alias", "WEB"}, {"setup_script", "make"}}, "Another project is already called \"WEB\"."},
      {"p1", {{"alias", " p2\n"}}, "Another project is already called \"p2\"."},
      {"gone", {{"alias", "x"}}, "unknown project"},
  };
  for (const auto& c : cases) {
    std::optional<gitfx::FakeGit> fake;
    if (!c.git_fails.empty())
      fake.emplace(tmp_, "git-script").script(gitfx::failing(c.git_fails, "exit 128"));
    const auto r = set_project_settings(*shared_, c.project, ProjectSettings::read(params::Params(c.params)));
    fake.reset();
    EXPECT_EQ(gitfx::error_of(r), c.error) << c.params.dump();
    EXPECT_EQ(registry(), before) << c.params.dump();
  }
}

TEST_F(ProjectsOps, SettingsAreNormalisedSetClearedAndSaved) {
  start_settings_projects();
  const auto set = [&](const std::string& id, const Json& params) {
    return set_project_settings(*shared_, id, ProjectSettings::read(params::Params(params)));
  };

  // Only the alias is open to a plain folder; line breaks become spaces.
  ASSERT_TRUE(set("pf", {{"alias", "Docs\nsite\r"}, {"base_branch", 7}}));
  EXPECT_EQ(registry().projects[1].alias, "Docs site");

  const auto answer = set("p1", {{"alias", " Core "},
                                 {"base_branch", " remote-only "},
                                 {"setup_script", "  make setup\n"},
                                 {"worktree_dir", " ~/trees "}});
  ASSERT_TRUE(answer) << answer.error().fmt();
  EXPECT_EQ(answer->body, Json::object());
  const registry::ProjectRec p1 = registry().projects[0];
  EXPECT_EQ(p1.alias, "Core");
  EXPECT_EQ(p1.base_branch, "remote-only");
  EXPECT_EQ(p1.setup_script, "make setup");
  EXPECT_EQ(p1.worktree_dir, stdfs::path("~/trees"));
  EXPECT_EQ(answer->snapshot.projects[0].alias, "Core");
  EXPECT_EQ(*registry::Registry::load(shared_->paths.registry()), registry());

  // The current alias stays acceptable when another project has come to answer to it; another
  // case of it does not.
  shared_->registry.lock()->projects[2].alias = "Core";
  EXPECT_TRUE(set("p1", {{"alias", "Core"}}));
  EXPECT_EQ(gitfx::error_of(set("p1", {{"alias", "core"}})), "Another project is already called \"core\".");

  // Blank texts clear; a blank base branch is not looked up.
  ASSERT_TRUE(
      set("p1", {{"alias", " \n "}, {"base_branch", "   "}, {"setup_script", ""}, {"worktree_dir", " "}}));
  const registry::ProjectRec cleared = registry().projects[0];
  EXPECT_FALSE(cleared.alias || cleared.base_branch || cleared.setup_script || cleared.worktree_dir);
  EXPECT_EQ(*registry::Registry::load(shared_->paths.registry()), registry());
}

TEST_F(ProjectsOps, UnloadStopsAgentsPerWorktreeAndLeavesHubTasks) {
  const stdfs::path repo = gitfx::make_repo(root_ / "repo");
  gitfx::add_git_worktree(repo, root_ / "repo-feature", "feature");
  const stdfs::path hub = root_ / "hubs" / "joint";
  stdfs::create_directories(hub);
  stdfs::create_directory_symlink(repo, hub / "web");
  stdfs::create_directory_symlink(repo, hub / "api");

  registry::Registry reg;
  reg.projects = {project_in_folder("p1", repo, "w1"), project_in_folder("p2", root_ / "other", "w2")};
  registry::WorktreeRec linked;
  linked.id = "w1b";
  linked.path = root_ / "repo-feature";
  linked.name = "feature";
  linked.task = "t-single";
  reg.projects[0].worktrees.push_back(linked);
  registry::TaskRec single;
  single.id = "t-single";
  single.project_id = "p1";
  single.worktree_id = "w1b";
  reg.tasks.push_back(single);
  reg.tasks.push_back(testing::hub_task(hub, "p1", "w1", "web"));
  reg.tasks.back().hub->mounts.push_back({"api", "p2", "w2", false});
  start(reg);

  EXPECT_EQ(gitfx::error_of(unload_project(*shared_, host_, "p3", true)), "unknown project");
  EXPECT_TRUE(host_.killed.empty());

  const auto answer = unload_project(*shared_, host_, "p1", true);
  ASSERT_TRUE(answer) << answer.error().fmt();
  EXPECT_EQ(answer->body, (Json{{"ok", true}}));
  EXPECT_EQ(host_.killed, (std::vector<std::string>{"w1", "w1b"}));
  const registry::Registry after = registry();
  ASSERT_EQ(after.projects.size(), 1u);
  EXPECT_EQ(after.projects[0].id, "p2");
  ASSERT_EQ(after.tasks.size(), 1u);
  ASSERT_TRUE(after.tasks[0].hub);
  EXPECT_EQ(after.tasks[0].hub->mounts, (std::vector<registry::TaskMount>{{"api", "p2", "w2", false}}));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(hub / "web")));
  EXPECT_TRUE(stdfs::is_symlink(hub / "api"));
  EXPECT_EQ(answer->snapshot.projects.size(), 1u);
  EXPECT_EQ(*registry::Registry::load(shared_->paths.registry()), after);
  // Not managed: the folder stays whatever delete_dir says.
  EXPECT_TRUE(stdfs::exists(repo / "README"));
}

TEST_F(ProjectsOps, UnloadDeletesOnlyAManagedFolderBelowTheProjectsRoot) {
  const stdfs::path elsewhere = root_ / "elsewhere";
  struct Case {
    std::string name;
    stdfs::path folder;  // as the registry records it
    stdfs::path probe;   // a file that goes with the folder, or stays
    bool managed;
    bool delete_dir;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"managed below the root", projects_root() / "a", projects_root() / "a/x", true, true, true},
      {"without delete_dir", projects_root() / "b", projects_root() / "b/x", true, false, false},
      {"imported", projects_root() / "c", projects_root() / "c/x", false, true, false},
      {"outside the root", elsewhere / "d", elsewhere / "d/x", true, true, false},
      {"reached through a link", projects_root() / "e", elsewhere / "e/x", true, true, false},
      {"the root itself", projects_root(), projects_root() / "x", true, true, false},
      {"beside the root", root_ / "projects-2", root_ / "projects-2/x", true, true, false},
  };
  start({});
  for (const auto& c : cases) {
    testing::write_file(c.probe, "x\n");
    if (c.probe.parent_path() != c.folder) stdfs::create_directory_symlink(c.probe.parent_path(), c.folder);
    registry::ProjectRec p = project_in_folder("p-" + c.name, c.folder, "w-" + c.name);
    p.managed = c.managed;
    shared_->registry.lock()->projects.push_back(p);
    ASSERT_TRUE(unload_project(*shared_, host_, p.id, c.delete_dir)) << c.name;
    EXPECT_NE(stdfs::exists(c.probe), c.deleted) << c.name;
    EXPECT_FALSE(registry().project(p.id)) << c.name;
  }
}

// A managed folder goes aside and is recorded before the project's records go, and is deleted in
// the background: the unload answers while its deletion is held, with the folder named in the
// removals record, and a save that fails puts the folder back.
TEST_F(ProjectsOps, AnUnloadedManagedFolderIsRecordedBeforeTheSaveAndDeletedAfterTheAnswer) {
  start({});
  const stdfs::path folder = projects_root() / "app";
  testing::write_file(folder / "src" / "main.c", "int main(void) { return 0; }\n");
  registry::ProjectRec p = project_in_folder("p-app", folder, "w-app");
  p.managed = true;
  shared_->registry.lock()->projects.push_back(p);

  // The save fails: registry.json's place is taken by a folder.
  stdfs::create_directories(shared_->paths.registry());
  EXPECT_FALSE(unload_project(*shared_, host_, "p-app", true));
  EXPECT_TRUE(stdfs::exists(folder / "src" / "main.c")) << "the folder is back";
  EXPECT_TRUE(registry().project("p-app"));
  stdfs::remove(shared_->paths.registry());

  // The deletion is held until released; a check that fails on the way still releases it, so that
  // the remover's thread is never left waiting when the test ends.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Released {
    std::promise<void>& release;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) release.set_value();
    }
    ~Released() { now(); }
  } held{release};
  shared_->remover.set_before_delete([released](const stdfs::path&, std::stop_token) { released.wait(); });
  const auto answer = unload_project(*shared_, host_, "p-app", true);
  ASSERT_TRUE(answer) << answer.error().fmt();
  EXPECT_FALSE(stdfs::exists(folder));
  const auto recorded = removals::read_record(shared_->paths.removals());
  ASSERT_TRUE(recorded) << recorded.error().fmt();
  ASSERT_EQ(recorded->size(), 1u);
  EXPECT_EQ(recorded->front().from, folder);
  EXPECT_TRUE(stdfs::exists(recorded->front().folder / "src" / "main.c")) << "deleted after the answer";
  EXPECT_FALSE(registry().project("p-app"));

  held.now();
  ASSERT_TRUE(shared_->remover.wait_idle(sync::Deadline::max()));
  EXPECT_FALSE(stdfs::exists(recorded->front().folder));
  EXPECT_TRUE(removals::read_record(shared_->paths.removals())->empty());
}

TEST_F(ProjectsOps, ManagedProjectIsAFreshRepositoryOrFolder) {
  start({});
  const auto made = create_managed_project(*shared_, "  web app ", true);
  ASSERT_TRUE(made) << made.error().fmt();
  const stdfs::path folder = projects_root() / "web app";
  EXPECT_EQ(made->body["path"], folder.string());
  ASSERT_EQ(registry().projects.size(), 1u);
  const registry::ProjectRec web = registry().projects[0];
  EXPECT_EQ(made->body["project_id"], web.id);
  EXPECT_TRUE(web.managed);
  EXPECT_EQ(web.kind, protocol::ProjectKind::git);
  EXPECT_EQ(gitfx::sh(folder, {"branch", "--show-current"}), "main");
  EXPECT_EQ(gitfx::sh(folder, {"log", "--format=%an <%ae> %s"}),
            fmt::format("{} <{}> init", git::kSystemName, git::kSystemEmail));
  EXPECT_EQ(gitfx::sh(folder, {"status", "--porcelain"}), "");

  const auto again = create_managed_project(*shared_, "web app", true);
  EXPECT_EQ(gitfx::error_of(again), "path already exists: " + folder.string());
  EXPECT_EQ(again.error().code(), "occupied_path");

  const auto plain = create_managed_project(*shared_, "notes", false);
  ASSERT_TRUE(plain) << plain.error().fmt();
  const registry::ProjectRec notes = registry().projects.at(1);
  EXPECT_TRUE(notes.managed);
  EXPECT_EQ(notes.kind, protocol::ProjectKind::folder);
  EXPECT_FALSE(stdfs::exists(projects_root() / "notes/.git"));
  EXPECT_EQ(*registry::Registry::load(shared_->paths.registry()), registry());

  // A managed project whose folder the user deleted is made again by a create of its name, and
  // keeps its record; only a folder an unload still has aside refuses it.
  stdfs::remove_all(folder);
  const auto remade = create_managed_project(*shared_, "web app", true);
  ASSERT_TRUE(remade) << remade.error().fmt();
  EXPECT_EQ(remade->body["project_id"], web.id);
  EXPECT_EQ(registry().projects.size(), 2u);
  EXPECT_EQ(gitfx::sh(folder, {"branch", "--show-current"}), "main");
}

TEST_F(ProjectsOps, ManagedFolderInsideAnotherRepositoryIsRefused) {
  const stdfs::path outer = gitfx::make_repo(root_ / "outer");
  start({});
  shared_->settings.lock()->projects_root = outer / "projects";

  const auto refused = create_managed_project(*shared_, "inner", false);
  EXPECT_EQ(gitfx::error_of(refused), fmt::format("{} lies inside the repository {}",
                                                  (outer / "projects/inner").string(), outer.string()));
  EXPECT_TRUE(registry().projects.empty());

  // A project that already holds the outer repository is neither marked nor lost.
  shared_->registry.lock()->projects.push_back(project_in_folder("p-outer", outer, "w-outer"));
  EXPECT_FALSE(create_managed_project(*shared_, "inner-2", false));
  ASSERT_EQ(registry().projects.size(), 1u);
  EXPECT_FALSE(registry().projects[0].managed);

  // Its own repository makes it a project of its own.
  const auto own = create_managed_project(*shared_, "inner-3", true);
  ASSERT_TRUE(own) << own.error().fmt();
  EXPECT_EQ(registry().projects.back().path, outer / "projects/inner-3");
  EXPECT_TRUE(registry().projects.back().managed);
}

// An import of a repository's linked worktree and a join of it list the repository's worktrees
// with the registry lock free: while git's listing is held up (by its hooks, a slow disk; a gate
// of the test's git here), a third thread takes the registry. Every git run is
// written down, so the test knows when a request is past the point where it takes the registry
// lock if it waits under it: the fix-up of folder projects asks git about "inner" (a folder with
// a ".git" inside another repository) first.
TEST_F(ProjectsOps, ImportAndJoinWaitForAWorktreeListingWithTheRegistryFree) {
  const stdfs::path repo = gitfx::make_repo(root_ / "repo");
  const stdfs::path side = gitfx::add_git_worktree(repo, root_ / "repo-side", "side");
  const stdfs::path inner = gitfx::make_repo(root_ / "outer") / "inner";
  stdfs::create_directories(inner / ".git");
  registry::Registry reg;
  reg.projects = {project_in_folder("p1", repo, "w1"),
                  project_in_folder("p-inner", inner, "w-inner", protocol::ProjectKind::folder)};
  start(reg);

  const stdfs::path log = root_ / "git.log";
  const stdfs::path gate = root_ / "gate";
  const char* path = std::getenv("PATH");
  const std::string search = path != nullptr ? path : "";
  stdfs::create_directories(root_ / "bin");
  ASSERT_TRUE(fs::write_atomic(
      root_ / "bin/git",
      fmt::format("#!/bin/sh\npwd -P >> '{0}'\n"
                  "if [ \"$1 $2\" = 'worktree list' ]; then while [ -e '{2}' ]; do sleep 0.01; done; fi\n"
                  "PATH='{1}' exec git \"$@\"\n",
                  log.string(), search, gate.string())));
  stdfs::permissions(root_ / "bin/git", stdfs::perms::owner_all);
  testing::ScopedEnv env;
  env.set("PATH", (root_ / "bin").string() + ":" + search);
  const auto runs_in_inner = [&] {
    const std::string text = gitfx::read_text(log);
    std::size_t n = 0;
    for (std::size_t at = text.find(inner.string() + "\n"); at != std::string::npos;
         at = text.find(inner.string() + "\n", at + 1))
      ++n;
    return n;
  };

  const struct {
    std::string request;
    std::function<std::string()> run;  // the answer's gist, or the error
    std::string answer;
  } cases[] = {
      {"import_project",
       [&] {
         auto done = import_project(*shared_, side.string());
         if (!done) return done.error().fmt();
         return fmt::format("{} focused {}", done->body["project_id"].get<std::string>(),
                            done->body["focused"].get<bool>());
       },
       "p1 focused true"},
      {"join_worktrees",
       [&] {
         auto done = join_worktrees(*shared_, "p1", {side.string()});
         if (!done) return done.error().fmt();
         return fmt::format("{} joined", done->worktree_ids.size());
       },
       "1 joined"},
  };
  for (const auto& c : cases) {
    const std::size_t before = runs_in_inner();
    ASSERT_TRUE(fs::write_atomic(gate, ""));
    auto request = std::async(std::launch::async, c.run);
    // Past that first git run, a request that takes the registry lock first holds it.
    EXPECT_TRUE(testing::eventually([&] { return runs_in_inner() > before; })) << c.request << " ran no git";
    std::atomic<bool> taken{false};
    auto taker = std::async(std::launch::async, [&] {
      shared_->registry.with([](const registry::Registry&) {});
      taken = true;
    });
    EXPECT_TRUE(testing::eventually([&] { return taken.load(); }))
        << c.request << " held the registry lock while it waited for git's listing";
    EXPECT_EQ(request.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << c.request << " did not wait for git's listing";
    stdfs::remove(gate);
    EXPECT_EQ(request.get(), c.answer) << c.request;
    taker.get();
  }
}

}  // namespace
}  // namespace talvo::tasks
