// The project requests over the socket against a real runtime and real repositories: importing,
// managed projects, project settings and unloading.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/repo_runtime.h"
#include "git/git_fixture.h"
#include "store/registry/registry.h"
#include "store/settings/settings.h"
#include "support/base/temp_dir.h"
#include "support/records.h"

namespace talvo::e2e {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// A runtime whose projects root is `<tmp>/projects`, on the registry it is given.
class ProjectsE2e : public ::testing::Test {
 protected:
  // Symlinks in the temp path are resolved first because the tests compare paths in answers as
  // strings. On macOS, for instance, the temp folder is reached through a link, so one folder
  // could otherwise have two spellings.
  void SetUp() override { root_ = stdfs::canonical(tmp_.path()); }

  // Each test calls this itself, after it has built its repositories and registry, because the
  // runtime is handed the registry as it starts.
  void start(const registry::Registry& reg) {
    settings::Settings set;
    set.projects_root = projects();
    ASSERT_NO_FATAL_FAILURE(s_.start_on(root_ / "data", reg, set));
  }

  // A test that fails before start() has no client, so there is nothing to quit.
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  stdfs::path projects() const { return root_ / "projects"; }

  // Members are destroyed in reverse order, so the session goes before the temp folder its runtime
  // works in.
  TempDir tmp_;
  stdfs::path root_;
  RuntimeSession s_;
};

// The project of a snapshot with that id, or null.
Json project_in(const Json& answer, const std::string& id) {
  for (const auto& p : answer["snapshot"]["projects"]) {
    if (p["id"] == id) return p;
  }
  // This becomes a JSON null, which lets a caller check that a project is gone with is_null().
  return nullptr;
}

// Looks up a worktree's id by its exact path text. When none matches, the returned text names the
// folder, so a failed comparison shows what was sought and cannot pass as a null id.
std::string worktree_at(const Json& project, const stdfs::path& folder) {
  for (const auto& w : project["worktrees"]) {
    if (w["path"] == folder.string()) return w["id"];
  }
  return "(none at " + folder.string() + ")";
}

TEST_F(ProjectsE2e, ImportCreatesThenFocusesAndNamesTheWorktreeToSelect) {
  const stdfs::path repo = gitfx::make_repo(root_ / "repo");
  const stdfs::path linked = gitfx::add_git_worktree(repo, root_ / "repo-feature", "feature");
  const stdfs::path other = gitfx::make_repo(root_ / "other");
  const stdfs::path plain = root_ / "plain";
  stdfs::create_directories(plain);
  // The registry starts empty, so each project counted below comes from an import in this test.
  start({});

  // A new project through its linked worktree: both worktrees registered, the linked one selected.
  const Json first = s_.changed("import_project", {{"path", linked.string()}});
  const std::string id = first["project_id"];
  const Json project = project_in(first, id);
  // The import was given the linked worktree's path, yet the project is recorded under the
  // repository's main folder.
  EXPECT_EQ(project["path"], repo.string());
  EXPECT_EQ(project["kind"], "git");
  EXPECT_EQ(first["created"], true);
  EXPECT_EQ(first["focused"], false);
  EXPECT_EQ(first["preselect_worktree"], worktree_at(project, linked));
  EXPECT_EQ(project["worktrees"].size(), 2u);

  // One repeated import and the worktree its answer should preselect; a JSON null means no
  // preselection.
  struct Case {
    stdfs::path path;
    Json preselect;
  };
  const Case again[] = {
      {linked, worktree_at(project, linked)},  // a registered linked worktree
      {repo, nullptr},                         // the repository's main folder
  };
  for (const auto& c : again) {
    // call() is used instead of changed() because the same Call is needed afterwards, for its
    // error, its body and the check that a change was announced.
    const Call r = s_.call("import_project", {{"path", c.path.string()}});
    ASSERT_FALSE(r.err) << r.err->message;
    EXPECT_EQ(r.body["project_id"], id) << c.path;
    EXPECT_EQ(r.body["created"], false) << c.path;
    EXPECT_EQ(r.body["focused"], true) << c.path;
    EXPECT_EQ(r.body["preselect_worktree"], c.preselect) << c.path;
    EXPECT_EQ(r.body["snapshot"]["projects"].size(), 1u);
    // Focusing a project that is already there is also announced as a change, though nothing was
    // created.
    EXPECT_TRUE(s_.saw_change(r)) << c.path;
  }

  // A new repository by its main folder selects its main worktree.
  const Json second = s_.changed("import_project", {{"path", other.string()}});
  EXPECT_EQ(second["created"], true);
  // Compare the repeated import of `repo` above: the main folder gives a worktree to select when
  // the project is new, and null when it already exists.
  EXPECT_EQ(second["preselect_worktree"], worktree_at(project_in(second, second["project_id"]), other));

  // A plain folder is a "folder" project of one worktree, selected both times.
  const Json folder = s_.changed("import_project", {{"path", plain.string()}});
  const Json folder_project = project_in(folder, folder["project_id"]);
  EXPECT_EQ(folder_project["kind"], "folder");
  ASSERT_EQ(folder_project["worktrees"].size(), 1u);
  EXPECT_EQ(folder["preselect_worktree"], folder_project["worktrees"][0]["id"]);
  const Json folder_again = s_.changed("import_project", {{"path", plain.string()}});
  EXPECT_EQ(folder_again["focused"], true);
  EXPECT_EQ(folder_again["preselect_worktree"], folder_project["worktrees"][0]["id"]);
  // Three projects remain after six imports: `repo`, `other` and `plain`. The repeats added none.
  EXPECT_EQ(folder_again["snapshot"]["projects"].size(), 3u);

  const std::string missing = (root_ / "missing").string();
  const std::string refused = s_.refused("import_project", {{"path", missing}});
  // Just the start is compared, since the rest of the message is the reason for the failure and
  // may differ between systems.
  EXPECT_TRUE(refused.starts_with("io: " + missing + ": ")) << refused;
  // A path of the wrong JSON type is refused in the same words as an absent one.
  EXPECT_EQ(s_.refused("import_project", {{"path", 7}}), "error: missing path");
}

TEST_F(ProjectsE2e, ManagedProjectsStartAsARepositoryWithOneInitCommit) {
  start({});
  const Json made = s_.changed("create_managed_project", {{"name", "  web  "}});
  // The blanks around "  web  " are trimmed before the name becomes a folder, so the project lands
  // in `web`.
  const stdfs::path folder = projects() / "web";
  EXPECT_EQ(made["path"], folder.string());
  const Json project = project_in(made, made["project_id"]);
  EXPECT_EQ(project["managed"], true);
  EXPECT_EQ(project["kind"], "git");
  // Git's own default branch depends on the machine's configuration, so the name is checked
  // explicitly.
  EXPECT_EQ(gitfx::sh(folder, {"branch", "--show-current"}), "main");
  // The log prints one line per commit, so comparing the whole output also proves that there is
  // exactly one. Author and committer are both checked, as git can take them from different
  // settings.
  EXPECT_EQ(gitfx::sh(folder, {"log", "--format=%an <%ae> %cn <%ce> %s"}),
            "Vesk <vesk@localhost.invalid> Vesk <vesk@localhost.invalid> init");

  // Only JSON false skips the repository.
  s_.changed("create_managed_project", {{"name", "loose"}, {"git_init", "false"}});
  // The text "false" is not the JSON value false, so the repository is still made.
  EXPECT_TRUE(stdfs::exists(projects() / "loose/.git"));
  const Json plain = s_.changed("create_managed_project", {{"name", "notes"}, {"git_init", false}});
  EXPECT_EQ(project_in(plain, plain["project_id"])["kind"], "folder");
  EXPECT_FALSE(stdfs::exists(projects() / "notes/.git"));

  // Each name breaks the rule in its own way: a leading dot after a blank, a path separator, 65
  // characters, a control character, and nothing but blanks.
  for (const std::string& name :
       std::vector<std::string>{" .x", "a/b", std::string(65, 'n'), "bell\a", "  "}) {
    EXPECT_EQ(s_.refused("create_managed_project", {{"name", name}}),
              "error: name has to be a plain folder name")
        << name;
  }
  EXPECT_EQ(s_.refused("create_managed_project", {{"git_init", true}}), "error: missing name");

  // The folder from the first request is still there, so the same name is refused. The path comes
  // back both in the message and as data, where a client can read it without parsing text.
  const Call again = s_.call("create_managed_project", {{"name", "web"}});
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err->code, "occupied_path");
  EXPECT_EQ(again.err->message, "path already exists: " + folder.string());
  EXPECT_EQ(again.err->data, (Json{{"path", folder.string()}}));
  // `web`, `loose` and `notes` are registered; the refused requests left no project behind.
  EXPECT_EQ(s_.ok("snapshot", Json::object())["projects"].size(), 3u);
}

TEST_F(ProjectsE2e, SettingsRefusalsReadWhole) {
  const stdfs::path repo = gitfx::make_repo(root_ / "repo");
  const stdfs::path plain = root_ / "notes";
  stdfs::create_directories(plain);
  registry::Registry reg;
  reg.projects = {testing::one_tree_project(repo, "w1"), testing::one_tree_project(plain, "w2")};
  // Ids must differ for the requests below to reach one project or the other: `p1` is the
  // repository, `p2` the plain folder.
  reg.projects[1].id = "p2";
  reg.projects[1].kind = protocol::ProjectKind::folder;
  start(reg);

  struct Case {
    Json params;
    std::string refusal;
  };
  // The first case shows that even an empty setup script is refused for a folder project. The
  // second has two faults, an unknown branch and a taken alias, and the branch is the one
  // reported. The third shows that aliases clash regardless of case: "Notes" collides with the
  // project in the folder `notes`.
  const Case cases[] = {
      {{{"project_id", "p2"}, {"setup_script", ""}}, "not_git: not a git repository"},
      {{{"project_id", "p1"}, {"base_branch", "nope"}, {"alias", "NOTES"}}, "error: no branch named nope"},
      {{{"project_id", "p1"}, {"alias", "Notes"}}, "error: Another project is already called \"Notes\"."},
      {{{"project_id", "p9"}, {"alias", "x"}}, "unknown_project: unknown project"},
      {{{"alias", "x"}}, "error: missing project_id"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(s_.refused("set_project_settings", c.params), c.refusal) << c.params.dump();

  const Call set = s_.call("set_project_settings",
                           {{"project_id", "p1"}, {"alias", "Core\nrepo"}, {"base_branch", "main"}});
  ASSERT_FALSE(set.err) << set.err->message;
  EXPECT_TRUE(s_.saw_change(set));
  const Json p1 = project_in(set.body, "p1");
  // The line break in "Core\nrepo" becomes a space, so the alias stays on one line, and the
  // project's displayed name follows it.
  EXPECT_EQ(p1["alias"], "Core repo");
  EXPECT_EQ(p1["name"], "Core repo");
  EXPECT_EQ(p1["base_branch"], "main");
}

TEST_F(ProjectsE2e, UnloadDeletesOnlyAManagedFolderAndHubTasksStay) {
  const stdfs::path repo = gitfx::make_repo(root_ / "repo");
  const stdfs::path hub = root_ / "hubs" / "joint";
  stdfs::create_directories(hub);
  // The link stands for the hub's mount on disk; the task record below names the same mount,
  // `web`.
  stdfs::create_directory_symlink(repo, hub / "web");
  registry::Registry reg;
  reg.projects = {testing::one_tree_project(repo, "w1")};
  reg.tasks = {testing::hub_task(hub, "p1", "w1", "web")};
  // The agent sits in the worktree of the project to be unloaded, so the test can see whether it
  // leaves with it.
  registry::AgentRec agent;
  agent.id = "a-web";
  agent.worktree_id = "w1";
  agent.backend = "claude";
  reg.agents = {agent};
  start(reg);

  // One value of delete_dir and whether the managed folder should be gone afterwards. A null here
  // means the parameter is left out of the request.
  struct Case {
    std::string name;
    Json delete_dir;
    bool deleted;
  };
  // Deleting needs the JSON value true: the text "true", an absent parameter and false all keep
  // the folder.
  const Case cases[] = {
      {"kept-text", "true", false},
      {"kept-absent", nullptr, false},
      {"kept-false", false, false},
      {"gone", true, true},
  };
  for (const auto& c : cases) {
    const Json made = s_.changed("create_managed_project", {{"name", c.name}});
    Json params{{"project_id", made["project_id"]}};
    if (!c.delete_dir.is_null()) params["delete_dir"] = c.delete_dir;
    const Call r = s_.call("unload_project", params);
    ASSERT_FALSE(r.err) << r.err->message;
    EXPECT_EQ(r.body["ok"], true);
    EXPECT_TRUE(project_in(r.body, made["project_id"]).is_null());
    EXPECT_TRUE(s_.saw_change(r)) << c.name;
    // Existence and deletion must be opposites. For "gone", exists is false and deleted is true,
    // so they differ and the check passes; a folder left behind would make both true.
    EXPECT_NE(stdfs::exists(projects() / c.name), c.deleted) << c.name;
  }

  // An imported project keeps its folder; the hub task that mounted it stays without the mount.
  const Json gone = s_.changed("unload_project", {{"project_id", "p1"}, {"delete_dir", true}});
  // delete_dir was true here as well, but the folder was not made by the runtime, so its content
  // survives.
  EXPECT_TRUE(stdfs::exists(repo / "README"));
  EXPECT_TRUE(gone["snapshot"]["projects"].empty());
  EXPECT_TRUE(gone["snapshot"]["agents"].empty());
  ASSERT_EQ(gone["snapshot"]["tasks"].size(), 1u);
  const Json& task = gone["snapshot"]["tasks"][0];
  EXPECT_EQ(task["id"], "t-hub");
  EXPECT_EQ(task["hub"]["mounts"], Json::array());
  // exists() on a plain path follows a link and answers for its target. symlink_status() asks
  // about the link itself, which is what must have been removed.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(hub / "web")));
  EXPECT_TRUE(stdfs::is_directory(hub));

  // Unloading is not repeatable: once the project has left the registry, its id is unknown.
  EXPECT_EQ(s_.refused("unload_project", {{"project_id", "p1"}}), "unknown_project: unknown project");
  EXPECT_EQ(s_.refused("unload_project", {{"delete_dir", true}}), "error: missing project_id");
  EXPECT_EQ(s_.ok("discover_projects", Json::object()), (Json{{"projects", Json::array()}}));
}

}  // namespace
}  // namespace talvo::e2e
