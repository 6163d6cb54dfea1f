// Task hubs through the socket of a real runtime over real repositories: "task_create_hub" builds
// the hub folder (brief, contracts, one link per repository) and announces the new task, and
// "task_hub_info" reports each mount's live git state: branch, uncommitted work, commits ahead of
// and behind its upstream, whether a feature branch reached its base (a squash merge counts) and
// whether its folder is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/repo_runtime.h"
#include "support/fake_program.h"

namespace talvo::e2e {
namespace {

namespace gitfx = testing::gitfx;

// Three projects: api (a clone of a bare origin, its main one commit ahead of origin's and one
// behind, with an untracked file), web (no remote) and a second folder named web. web has two
// feature worktrees, one squash-merged into main and one not, and a third whose folder is gone;
// the task "t-feature" mounts those three.
class HubsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(tmp_ / "api-origin");
    const gitfx::Origin origin = gitfx::make_origin(tmp_ / "api-origin");
    api_ = tmp_ / "src" / "api";
    stdfs::create_directories(api_.parent_path());
    stdfs::rename(origin.clone, api_);
    gitfx::commit_file(tmp_ / "api-origin" / "seed", "upstream.txt", "theirs\n", "upstream work");
    gitfx::sh(tmp_ / "api-origin" / "seed", {"push", "-q", "origin", "main"});
    gitfx::sh(api_, {"fetch", "-q", "origin"});
    gitfx::commit_file(api_, "local.txt", "ours\n", "local work");
    testing::write_file(api_ / "scratch.txt", "untracked\n");

    web_ = gitfx::make_repo(tmp_ / "src" / "web");
    web2_ = gitfx::make_repo(tmp_ / "other" / "web");
    gitfx::squash_merged_worktree(web_, tmp_ / "web-done", "feat/done", "done.txt");
    gitfx::add_git_worktree(web_, tmp_ / "web-open", "feat/open");
    gitfx::commit_file(tmp_ / "web-open", "open.txt", "open\n", "open work");

    registry::Registry reg;
    reg.projects.push_back(testing::kind_project("p-api", api_, protocol::ProjectKind::git, "w-api"));
    reg.projects.push_back(testing::kind_project("p-web", web_, protocol::ProjectKind::git, "w-web"));
    reg.projects.push_back(testing::kind_project("p-web2", web2_, protocol::ProjectKind::git, "w-web2"));
    reg.projects[1].base_branch = "main";
    auto& web_trees = reg.projects[1].worktrees;
    web_trees.push_back(testing::named_worktree("w-done", tmp_ / "web-done", "feat/done"));
    web_trees.push_back(testing::named_worktree("w-open", tmp_ / "web-open", "feat/open"));
    web_trees.push_back(testing::named_worktree("w-gone", tmp_ / "web-gone", "feat/gone"));
    reg.tasks.push_back(testing::hub_task(tmp_ / "hubs" / "feature", "p-web", "w-done", "done"));
    reg.tasks.back().id = "t-feature";
    auto& mounts = reg.tasks.back().hub->mounts;
    mounts[0].created_by_task = true;
    mounts.push_back({"open", "p-web", "w-open", true});
    mounts.push_back({"gone", "p-web", "w-gone", true});
    settings::Settings set;
    set.tasks_hub_root = tmp_ / "hubs";
    ASSERT_NO_FATAL_FAILURE(s_.start_on(tmp_ / "data", reg, set));
  }
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  // The mount views of the reply, by alias.
  static std::map<std::string, Json> by_alias(const Json& info) {
    std::map<std::string, Json> out;
    for (const Json& m : info["mounts"]) out[m["alias"].get<std::string>()] = m;
    return out;
  }

  TempDir tmp_;
  stdfs::path api_, web_, web2_;
  RuntimeSession s_;
};

TEST_F(HubsE2E, CreateBuildsTheHubFolderAndInfoReportsItsMounts) {
  const Json made = s_.changed("task_create_hub", {{"project_ids", {"p-api", "web"}}, {"brief", "Ship v2"}});
  const std::string task_id = made.value("task_id", "");
  ASSERT_FALSE(task_id.empty()) << made.dump();
  EXPECT_EQ(made["task"]["id"], task_id);
  EXPECT_EQ(made["task"]["title"], "api + web");
  const stdfs::path hub = tmp_ / "hubs" / "api-web";
  EXPECT_TRUE(stdfs::is_directory(hub / "contracts"));
  EXPECT_EQ(stdfs::read_symlink(hub / "api"), api_);
  EXPECT_EQ(stdfs::read_symlink(hub / "web"), web_);
  std::vector<std::string> entries;
  for (const auto& e : stdfs::directory_iterator(hub)) entries.push_back(e.path().filename().string());
  std::ranges::sort(entries);
  EXPECT_EQ(entries, (std::vector<std::string>{"BRIEF.md", "api", "contracts", "web"}));
  const std::string brief = gitfx::read_text(hub / "BRIEF.md");
  EXPECT_NE(brief.find("| `api` | api | `main` | reference | `" + api_.string() + "` |\n"), std::string::npos)
      << brief;
  EXPECT_NE(brief.find("| `web` | web | `main` | reference | `" + web_.string() + "` |\n"), std::string::npos)
      << brief;
  EXPECT_NE(brief.find("## Brief\n\nShip v2\n"), std::string::npos) << brief;

  // Saved with its root worktree, and announced.
  const auto created = s_.bus_events("task.created", 1);
  ASSERT_EQ(created.size(), 1u);
  const auto saved = registry::Registry::from_text(gitfx::read_text(tmp_ / "data" / "registry.json"));
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->task(task_id));
  EXPECT_EQ((*saved->worktree(made["worktree_id"].get<std::string>()))->path, hub);

  // The hub's git state, found through its root worktree.
  const Json info = s_.ok("task_hub_info", {{"worktree_id", made["worktree_id"]}});
  EXPECT_EQ(info["task"]["id"], task_id);
  const auto mounts = by_alias(info);
  ASSERT_EQ(mounts.size(), 2u) << info.dump();
  const Json& api = mounts.at("api");
  EXPECT_EQ(api["branch"], "main");
  EXPECT_EQ(api["dirty"], true);
  EXPECT_EQ(api["ahead"], 1);
  EXPECT_EQ(api["behind"], 1);
  EXPECT_EQ(api["is_main"], true);
  EXPECT_EQ(api["merged"], false);
  EXPECT_EQ(api["lost"], false);
  EXPECT_EQ(api["path"], api_.string());
  const Json& web = mounts.at("web");
  EXPECT_EQ(web["branch"], "main");
  EXPECT_EQ(web["dirty"], false);
  EXPECT_EQ(web["ahead"], 0);
  EXPECT_EQ(web["behind"], 0);
  EXPECT_EQ(web["project"], "web");

  // Two folders named web get web and web-2.
  const Json three = s_.changed("task_create_hub", {{"project_ids", {"p-api", "p-web", "p-web2"}}});
  const Json three_info = s_.ok("task_hub_info", {{"task_id", three["task_id"]}});
  std::vector<std::string> aliases;
  for (const Json& m : three_info["mounts"]) aliases.push_back(m["alias"]);
  EXPECT_EQ(aliases, (std::vector<std::string>{"api", "web", "web-2"}));
}

TEST_F(HubsE2E, InfoTellsMergedFeatureBranchesAndLostMounts) {
  const Json info = s_.ok("task_hub_info", {{"task_id", "t-feature"}});
  const auto mounts = by_alias(info);
  ASSERT_EQ(mounts.size(), 3u) << info.dump();
  const Json& done = mounts.at("done");
  EXPECT_EQ(done["branch"], "feat/done");
  EXPECT_EQ(done["merged"], true);
  EXPECT_EQ(done["is_main"], false);
  EXPECT_EQ(done["created_by_task"], true);
  const Json& open = mounts.at("open");
  EXPECT_EQ(open["branch"], "feat/open");
  EXPECT_EQ(open["merged"], false);
  EXPECT_EQ(open["ahead"], 0);
  const Json& gone = mounts.at("gone");
  EXPECT_EQ(gone["lost"], true);
  EXPECT_EQ(gone["branch"], nullptr);
  EXPECT_EQ(gone["path"], (tmp_ / "web-gone").string());
  EXPECT_EQ(info["plan_runs"], Json::array());

  // Refused for what names nothing.
  EXPECT_EQ(s_.refused("task_hub_info", {{"task_id", "nothing"}}), "unknown_task: unknown task");
  EXPECT_EQ(s_.refused("task_hub_info", {{"agent_id", "nobody"}}), "unknown_agent: unknown agent");
  EXPECT_EQ(s_.refused("task_create_hub", {{"project_ids", {"nothing"}}}),
            "unknown_project: unknown project");
}

// The most memory the process `pid` held resident so far (its VmHWM), in bytes; 0 when unknown.
std::uint64_t peak_resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A hub's BRIEF.md that a person or an agent replaced by a link to the zero device, a fifo or a
// file far over the cap of a hub's files: "task_update" (which rewrites the brief) and
// "task_complete" (which keeps it for the undo) answer at once, and the runtime holds none of it.
// The link and the fifo give way to the new brief; the large file is left as it is, and the
// update refused naming it.
TEST_F(HubsE2E, ABriefThatIsNoPlainFileOrIsTooLargeIsNeverReadWhole) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> plant;
    bool too_large;
  };
  constexpr std::uintmax_t kHuge = std::uintmax_t{2} << 30;
  const std::vector<Case> cases = {
      {"a link to the zero device", [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p); }, false},
      {"a fifo", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a sparse file of 2 GiB",
       [&](const stdfs::path& p) {
         testing::write_file(p, "");
         stdfs::resize_file(p, kHuge);
       },
       true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Json made =
        s_.changed("task_create_hub", {{"project_ids", {"p-api"}}, {"title", "Ship " + std::to_string(i)}});
    const std::string task_id = made.value("task_id", "");
    const stdfs::path brief = stdfs::path(made["task"]["hub"]["root_dir"].get<std::string>()) / "BRIEF.md";
    const auto plant = [&] {
      stdfs::remove(brief);
      c.plant(brief);
    };
    plant();

    const Call update = s_.call("task_update", {{"task_id", task_id}, {"title", "Shipped"}}, 20s);
    ASSERT_TRUE(update.answered) << "task_update did not answer";
    if (c.too_large) {
      EXPECT_NE(update.refusal().find(brief.string() + ": larger than 4 MiB"), std::string::npos)
          << update.refusal();
      EXPECT_EQ(stdfs::file_size(brief), kHuge);
    } else {
      EXPECT_FALSE(update.err) << update.refusal();
      EXPECT_TRUE(s_.saw_change(update));
      ASSERT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(brief)));
      EXPECT_NE(gitfx::read_text(brief).find("# Shipped"), std::string::npos);
      plant();
    }

    const Call done = s_.call("task_complete", {{"task_id", task_id}}, 20s);
    ASSERT_TRUE(done.answered) << "task_complete did not answer";
    EXPECT_FALSE(done.err) << done.refusal();
    EXPECT_TRUE(s_.saw_change(done));
    EXPECT_TRUE(done.body["task"]["archived_ts"].is_number()) << done.body.dump();
    EXPECT_LT(peak_resident(s_.rt->pid()), std::uint64_t{1} << 30);
  }
}

// ---- mounting and unmounting

TEST_F(HubsE2E, FeatureMountRunsSetupAndUnmountKeepsWorkUntilForced) {
  s_.changed("set_project_settings", {{"project_id", "p-web2"}, {"setup_script", "touch set-up"}});
  const Json made = s_.changed("task_create_hub", {{"project_ids", {"p-api", "p-web"}}, {"title", "Ship"}});
  const std::string task_id = made.value("task_id", "");
  const stdfs::path hub = tmp_ / "hubs" / "ship";
  testing::write_file(hub / "BRIEF.md", gitfx::read_text(hub / "BRIEF.md") + "\nnotes of an agent\n");

  const Json feat =
      s_.changed("task_mount", {{"task_id", "ship"}, {"project", "p-web2"}, {"branch", "feat/x"}});
  EXPECT_EQ(feat["upgraded"], false);
  EXPECT_EQ(feat["mount"]["alias"], "web-2");
  EXPECT_EQ(feat["mount"]["created_by_task"], true);
  const stdfs::path folder = feat["mount"]["path"].get<std::string>();
  EXPECT_EQ(gitfx::head_branch(folder), "feat/x");
  EXPECT_EQ(stdfs::read_symlink(hub / "web-2"), folder);
  EXPECT_TRUE(
      testing::eventually([&] { return stdfs::exists(folder / "set-up"); }, talvo::testing::kPatience));
  EXPECT_NE(gitfx::read_text(hub / "BRIEF.md").find("notes of an agent"), std::string::npos);

  // An untracked file keeps it mounted; "force" takes worktree, link and row away.
  stdfs::remove(folder / "set-up");
  testing::write_file(folder / "scratch.txt", "work\n");
  EXPECT_EQ(
      s_.refused("task_unmount", {{"task_id", task_id}, {"alias", "web-2"}}),
      "dirty: Won't unmount \"web-2\" until you deal with it. 0 uncommitted, 1 untracked, 0 commits not "
      "on any other ref.");
  EXPECT_TRUE(stdfs::exists(folder / "scratch.txt"));
  EXPECT_EQ(s_.refused("task_unmount", {{"task_id", task_id}, {"alias", "WEB-2"}}),
            "error: unknown mount alias: WEB-2");
  const Json gone = s_.changed("task_unmount", {{"task_id", task_id}, {"alias", "web-2"}, {"force", true}});
  EXPECT_EQ(gone["ok"], true);
  EXPECT_EQ(gone["task"]["hub"]["mounts"].size(), 2u);
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(hub / "web-2")));
  const Json info = s_.ok("task_hub_info", {{"task_id", task_id}});
  EXPECT_EQ(by_alias(info).count("web-2"), 0u);
}

TEST_F(HubsE2E, AHubWhoseFolderWentReopensWithItsFeatureWorktrees) {
  const Json made = s_.changed("task_create_hub", {{"project_ids", {"p-api", "p-web"}}, {"title", "Ship"}});
  const std::string task_id = made.value("task_id", "");
  const Json feat =
      s_.changed("task_mount", {{"task_id", task_id}, {"project", "p-web2"}, {"branch", "feat/x"}});
  const stdfs::path folder = feat["mount"]["path"].get<std::string>();
  const Json done = s_.changed("task_complete", {{"task_id", task_id}});
  EXPECT_TRUE(done["task"]["archived_ts"].is_number()) << done.dump();
  EXPECT_FALSE(stdfs::exists(tmp_ / "hubs" / "ship"));
  EXPECT_FALSE(stdfs::exists(folder));
  testing::write_file(tmp_ / "hubs" / "ship" / "note.txt", "someone else's\n");

  const Json reopened = s_.changed("task_reopen", {{"task_id", task_id}});
  EXPECT_EQ(reopened["task"]["stage"], "in_progress");
  const Json info = s_.ok("task_hub_info", {{"task_id", task_id}});
  const stdfs::path hub = reopened["task"]["hub"]["root_dir"].get<std::string>();
  EXPECT_EQ(hub, tmp_ / "hubs" / "ship-2") << reopened.dump();
  const auto mounts = by_alias(info);
  ASSERT_EQ(mounts.count("web-2"), 1u) << info.dump();
  EXPECT_EQ(mounts.at("web-2")["branch"], "feat/x");
  EXPECT_EQ(gitfx::head_branch(stdfs::read_symlink(hub / "web-2")), "feat/x");
  EXPECT_EQ(mounts.count("api") + mounts.count("web"), 2u);
  EXPECT_EQ(gitfx::read_text(tmp_ / "hubs" / "ship" / "note.txt"), "someone else's\n");
}

// A hub create or reopen killed at the rename of the new folder's brief leaves a folder that holds
// only what the runtime writes there, its brief's temporary file among it: the next start takes it
// back whole, keeps nothing aside, and the request sent again makes the hub.
TEST_F(HubsE2E, AHubFolderKilledAtItsBriefsRenameIsTakenBackWhole) {
  struct Case {
    const char* method;
    bool archived_first;  // the hub is made and completed first, then reopened
  };
  const stdfs::path hubs = tmp_ / "hubs";
  const stdfs::path data = tmp_ / "data";
  for (const Case& c : {Case{"task_create_hub", false}, Case{"task_reopen", true}}) {
    SCOPED_TRACE(c.method);
    Json params{{"project_ids", {"p-api", "p-web"}}, {"title", "Ship"}};
    if (c.archived_first) {
      const std::string task_id = s_.changed("task_create_hub", params).value("task_id", "");
      ASSERT_TRUE(s_.changed("task_complete", {{"task_id", task_id}})["task"]["archived_ts"].is_number());
      params = {{"task_id", task_id}};
    }
    ASSERT_FALSE(stdfs::exists(hubs / "ship"));
    s_.quit();
    s_.env = killed_before_rename((hubs / "ship" / "BRIEF.md").string(), 1);
    ASSERT_NO_FATAL_FAILURE(s_.restart());
    (void)s_.call(c.method, params);
    const auto ended = s_.rt->wait_exit();
    ASSERT_TRUE(ended) << "the runtime is still up";
    ASSERT_EQ(ended->signal, SIGKILL) << s_.stderr_tail();
    ASSERT_TRUE(stdfs::is_regular_file(hubs / "ship" / "BRIEF.md.tmp"));

    s_.env.clear();
    ASSERT_NO_FATAL_FAILURE(s_.restart());
    const std::string record = gitfx::read_text(data / "makings.json");
    EXPECT_EQ(record.find("kept"), std::string::npos) << record;
    EXPECT_EQ(record.find("ship"), std::string::npos) << record;
    for (const auto& e : stdfs::directory_iterator(hubs))
      EXPECT_EQ(e.path().filename().string().find("ship"), std::string::npos) << e.path() << " is left";
    EXPECT_FALSE(s_.snapshot().contains("kept_worktrees"));

    const Json again = s_.changed(c.method, params);
    EXPECT_TRUE(stdfs::is_regular_file(hubs / "ship" / "BRIEF.md")) << again.dump();
    const std::string task_id = again.value("task_id", params.value("task_id", ""));
    ASSERT_TRUE(s_.changed("task_delete", {{"task_id", task_id}, {"force", true}}).is_object());
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A hub's complete killed between moving its two feature mounts aside is finished at the next start
// only as the complete would go on: when the mount it had not moved yet holds new work by then, the
// complete is refused as it would have been, and the mount it had moved goes back in its place,
// the task open as before; sent again once the work is dealt with, the complete goes through.
TEST_F(HubsE2E, AHubsCompleteCutShortIsTakenBackWhenWorkAppearsInAMountItHadNotMoved) {
  const std::string task_id =
      s_.changed("task_create_hub", {{"project_ids", Json::array()}, {"title", "Ship"}}).value("task_id", "");
  std::vector<stdfs::path> folders;
  for (const char* project : {"p-api", "p-web"}) {
    const Json made =
        s_.changed("task_mount", {{"task_id", task_id}, {"project", project}, {"branch", "feat/y"}});
    folders.emplace_back(made["mount"]["path"].get<std::string>());
  }
  const stdfs::path data = tmp_ / "data";
  s_.quit();
  s_.env = killed_before_rename((data / "worktrees").string(), 2);
  ASSERT_NO_FATAL_FAILURE(s_.restart());
  (void)s_.call("task_complete", {{"task_id", task_id}});
  const auto ended = s_.rt->wait_exit();
  ASSERT_TRUE(ended) << "the runtime is still up";
  ASSERT_EQ(ended->signal, SIGKILL) << s_.stderr_tail();
  ASSERT_FALSE(stdfs::exists(folders[0])) << "the kill came before the first mount was moved";
  ASSERT_TRUE(stdfs::exists(folders[1]));
  testing::write_file(folders[1] / "new.txt", "written while the runtime was down\n");

  s_.env.clear();
  ASSERT_NO_FATAL_FAILURE(s_.restart());
  EXPECT_TRUE(stdfs::is_directory(folders[0])) << s_.stderr_tail();
  EXPECT_EQ(gitfx::head_branch(folders[0]), "feat/y");
  EXPECT_EQ(gitfx::read_text(folders[1] / "new.txt"), "written while the runtime was down\n");
  EXPECT_TRUE(testing::eventually([&] {
    return gitfx::read_text(data / "removals.json") == "{\"removals\":[]}\n";
  })) << s_.stderr_tail();
  const Json info = s_.ok("task_hub_info", {{"task_id", task_id}});
  const auto mounts = by_alias(info);
  EXPECT_EQ(mounts.size(), 2u) << info.dump();
  for (const auto& [alias, mount] : mounts) EXPECT_EQ(mount["branch"], "feat/y") << alias;

  EXPECT_EQ(s_.call("task_complete", {{"task_id", task_id}}).err.value_or(protocol::Err{}).code, "dirty");
  stdfs::remove(folders[1] / "new.txt");
  EXPECT_TRUE(s_.changed("task_complete", {{"task_id", task_id}})["task"]["archived_ts"].is_number());
  EXPECT_FALSE(stdfs::exists(folders[0]));
  EXPECT_FALSE(stdfs::exists(folders[1]));
}

}  // namespace
}  // namespace talvo::e2e
