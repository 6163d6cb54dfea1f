// The crash walks of the requests that make or remove worktrees and folders (tests/e2e/crash_walk.h):
// a new worktree with and without a hook in its checkout, a chat promoted to a task, a new hub (by
// name, and by a mount from a folder of no task), a hub's mount and unmount of a feature branch,
// the undo and the reopen of an archived hub, the complete and the delete of an open one, the
// create of a managed project and the unload of one with its folder (also while another folder is
// made where the project's was), a council's start over one repository and over a hub of two, a
// worktree's close, and the start and the recycle of an agentflow run in a worktree of
// its own, each killed at every rename it makes, and each leaving after the restart nothing git
// keeps that no record knows, no hub or project folder no record knows, nothing half made or half
// removed, and a retry that works.
//
// Every walk runs in the suite, one trial per rename, a few trials side by side: each walk takes
// 2 s to 16 s in the checked build, and the e2e program's shards spread them. The trials of the optimised build set
// TALVO_CRASH_WALK_TRIALS (3 trials per rename) and also run the disabled kills at set times while
// git adds slowly (--gtest_also_run_disabled_tests), which take minutes, since each add waits
// seconds on git.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/crash_walk.h"
#include "e2e/run_trees.h"
#include "fixtures/fake-acp-agent/fake_agent.h"

namespace talvo::e2e {
namespace {

namespace gitfx = testing::gitfx;

// A copy of a repository made once per test program (on main, one commit), at `at`.
stdfs::path repo_copy(const stdfs::path& at) {
  static TempDir made;
  static const stdfs::path seed = gitfx::make_repo(made / "repo");
  stdfs::create_directories(at.parent_path());
  stdfs::copy(seed, at, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  return at;
}

// The registry of one project "p1" (worktree "w-main") on a copy of the repository at
// <root>/repo, which the walk checks.
registry::Registry one_repo(CrashRoot& root) {
  const stdfs::path repo = repo_copy(root.tmp / "repo");
  root.repos = {repo};
  registry::Registry reg;
  reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
  return reg;
}

// The registry as it is on disk.
registry::Registry on_disk(const CrashRoot& root) {
  auto reg = registry::Registry::load(root.data() / "registry.json");
  EXPECT_TRUE(reg.has_value());
  return reg ? std::move(*reg) : registry::Registry{};
}

// The worktrees of project `project_id` the registry keeps on `branch` (its visible ones).
int trees_on(const CrashRoot& root, const std::string& project_id, const std::string& branch) {
  int n = 0;
  for (const auto& p : on_disk(root).projects) {
    if (p.id != project_id) continue;
    for (const auto& w : p.worktrees) {
      std::error_code ec;
      if (!w.is_main && !w.hidden && stdfs::is_directory(w.path, ec) && gitfx::head_branch(w.path) == branch)
        ++n;
    }
  }
  return n;
}

// Whether an answer is one of the refusals a request sent again may get once its change is there.
void expect_ok_or(const Call& answer, const std::vector<std::string>& refusals_once_done) {
  ASSERT_TRUE(answer.answered) << "no answer";
  if (!answer.err) return;
  EXPECT_NE(std::ranges::find(refusals_once_done, answer.refusal()), refusals_once_done.end())
      << answer.refusal();
}

// ---- a new worktree, with and without a hook in its checkout

CrashWalk create_worktree(bool with_hook) {
  CrashWalk walk;
  walk.seed = [with_hook](CrashRoot& root) {
    const registry::Registry reg = one_repo(root);
    if (with_hook) {
      const stdfs::path hook = root.repos.front() / ".git" / "hooks" / "post-checkout";
      // It takes a while: a kill while it runs leaves it running on.
      testing::write_file(
          hook, "#!/bin/sh\nsleep 0.5\necho \"$1 $2\" >> \"$(git rev-parse --git-dir)/checked-out\"\n");
      stdfs::permissions(hook, stdfs::perms::owner_all);
    }
    ASSERT_NO_FATAL_FAILURE(root.start_on(root.data(), reg));
  };
  walk.request = [](CrashRoot&) {
    return WalkRequest{"create_worktree", {{"project_id", "p1"}, {"label", "Fix"}, {"branch", "fix/x"}}};
  };
  walk.copies = [](CrashRoot& root) { return trees_on(root, "p1", "fix/x"); };
  walk.retry = [](CrashRoot& root) {
    (void)root.ok("create_worktree", {{"project_id", "p1"}, {"label", "Fix"}, {"branch", "fix/x"}});
  };
  return walk;
}

TEST(CrashWalk, ANewWorktreeWhoseCheckoutRunsAHook) { walk_kills(create_worktree(true)); }
TEST(CrashWalk, ANewWorktree) { walk_kills(create_worktree(false)); }

// ---- a chat promoted to a task of its own

CrashWalk promote() {
  CrashWalk walk;
  walk.seed = [](CrashRoot& root) {
    registry::Registry reg = one_repo(root);
    // A chat in the project's own folder; it sleeps, so no agent runs.
    const registry::AgentRec chat = sleeping_agent("opencode", "s-1");
    reg.agents.push_back(chat);
    root.context["chat"] = chat.id;
    ASSERT_NO_FATAL_FAILURE(root.start_on(root.data(), reg));
  };
  const auto request = [](CrashRoot& root) {
    return WalkRequest{"task_promote", {{"agent_id", root.context["chat"]}, {"title", "Fix login"}}};
  };
  walk.request = request;
  // The task in progress on its own worktree, on its branch, with the chat moved there: whole (1),
  // not there (0) or in part (-1).
  walk.copies = [](CrashRoot& root) {
    const registry::Registry reg = on_disk(root);
    const auto chat = reg.agent(root.context["chat"].get<std::string>());
    if (!chat) return -1;
    int tasks = 0;
    for (const auto& t : reg.tasks) {
      if (t.title != "Fix login") continue;
      ++tasks;
      if (!t.worktree_id || (*chat)->worktree_id != *t.worktree_id || t.stage != registry::Stage::in_progress)
        return -1;
      const auto tree = reg.worktree(*t.worktree_id);
      std::error_code ec;
      if (!tree || !stdfs::is_directory((*tree)->path, ec) ||
          gitfx::head_branch((*tree)->path) != "task/fix-login")
        return -1;
    }
    const int trees = trees_on(root, "p1", "task/fix-login");
    if (tasks != trees) return -1;
    // Not moved: the chat is still where it was.
    if (tasks == 0) return (*chat)->worktree_id == "w-main" ? 0 : -1;
    return tasks;
  };
  walk.retry = [request](CrashRoot& root) {
    const WalkRequest again = request(root);
    expect_ok_or(root.call(again.method, again.params),
                 {"error: This agent is already running in a task worktree."});
  };
  return walk;
}

TEST(CrashWalk, AChatPromotedToATask) { walk_kills(promote()); }

// ---- task hubs: a mount, an undo and a reopen

// In words, what of hub folders no task knows (empty when nothing): a folder under the tasks hub
// root that is no task's hub folder, and an open hub task whose folder is gone.
std::string hub_folders_wrong(const CrashRoot& root) {
  std::ostringstream wrong;
  const registry::Registry reg = on_disk(root);
  std::set<std::string> known;
  for (const auto& t : reg.tasks) {
    if (!t.hub) continue;
    known.insert(crash_impl::placed(t.hub->root_dir));
    std::error_code ec;
    if (!t.closed() && !stdfs::is_directory(t.hub->root_dir, ec))
      wrong << "the hub folder " << t.hub->root_dir.string() << " of task " << t.id << " is gone\n";
  }
  std::error_code ec;
  for (stdfs::directory_iterator it(root.tmp / "hubs", ec), end; !ec && it != end; it.increment(ec)) {
    if (!known.contains(crash_impl::placed(it->path())))
      wrong << "the hub folder " << it->path().string() << " is left, which no task knows\n";
  }
  return wrong.str();
}

// Projects api and web; web has the user's own branch feat/x.
void seed_two(CrashRoot& root, registry::Registry reg) {
  const stdfs::path api = repo_copy(root.tmp / "src" / "api");
  const stdfs::path web = repo_copy(root.tmp / "src" / "web");
  gitfx::unpushed_branch(web, "feat/x", "x.txt");
  root.repos = {api, web};
  reg.projects.insert(reg.projects.begin(),
                      {testing::kind_project("p-api", api, protocol::ProjectKind::git, "w-api"),
                       testing::kind_project("p-web", web, protocol::ProjectKind::git, "w-web")});
  settings::Settings set;
  set.tasks_hub_root = root.tmp / "hubs";
  ASSERT_NO_FATAL_FAILURE(root.start_on(root.data(), reg, set));
}

// The mounts of task `task_id` on disk whose worktree is on its branch, when the task is open:
// every one of `aliases` (1), none (0) or some (-1).
int mounted(const CrashRoot& root, const std::string& task_id, const std::vector<std::string>& aliases) {
  const registry::Registry reg = on_disk(root);
  auto task = reg.task(task_id);
  if (!task || !(*task)->hub || (*task)->closed()) return 0;
  int found = 0;
  for (const auto& alias : aliases) {
    for (const auto& m : (*task)->hub->mounts) {
      auto tree = reg.worktree(m.worktree_id);
      std::error_code ec;
      if (m.alias == alias && tree && stdfs::is_directory((*tree)->path, ec)) ++found;
    }
  }
  if (found == 0) return 0;
  return found == static_cast<int>(aliases.size()) ? 1 : -1;
}

// The open tasks with a hub.
std::vector<std::string> hub_tasks(const CrashRoot& root) {
  std::vector<std::string> out;
  for (const auto& t : on_disk(root).tasks) {
    if (t.hub && !t.closed()) out.push_back(t.id);
  }
  return out;
}

// How many open hubs mount every one of `aliases`, each on a worktree that is there; -1 when one
// mounts only some.
int hubs_mounting(const CrashRoot& root, const std::vector<std::string>& aliases) {
  int n = 0;
  for (const auto& id : hub_tasks(root)) {
    const int found = mounted(root, id, aliases);
    if (found < 0) return -1;
    n += found;
  }
  return n;
}

// A new hub: made by name with reference mounts of api and web, or by a mount of web's new
// branch from api's own folder, which belongs to no task (its repository the first mount).
CrashWalk hub_create(bool by_mount) {
  CrashWalk walk;
  walk.seed = [](CrashRoot& root) { seed_two(root, {}); };
  const WalkRequest request =
      by_mount
          ? WalkRequest{"task_mount", {{"worktree_id", "w-api"}, {"project", "p-web"}, {"branch", "feat/y"}}}
          : WalkRequest{"task_create_hub", {{"project_ids", {"p-api", "p-web"}}, {"title", "Ship"}}};
  walk.request = [request](CrashRoot&) { return request; };
  walk.copies = [by_mount](CrashRoot& root) {
    const int hubs = hubs_mounting(root, {"api", "web"});
    if (hubs < 0 || hubs != static_cast<int>(hub_tasks(root).size())) return -1;
    // The new branch is checked out in the web mount alone.
    if (by_mount && trees_on(root, "p-web", "feat/y") != hubs) return -1;
    return hubs;
  };
  walk.also_wrong = hub_folders_wrong;
  // Sent again when the kill left no hub, as its user would.
  walk.retry = [request](CrashRoot& root) {
    if (hub_tasks(root).empty()) (void)root.ok(request.method, request.params);
  };
  return walk;
}

TEST(CrashWalk, ANewHubByName) { walk_kills(hub_create(false)); }
TEST(CrashWalk, ANewHubByAMountFromAFolderOfNoTask) { walk_kills(hub_create(true)); }

CrashWalk hub_mount() {
  CrashWalk walk;
  walk.seed = [](CrashRoot& root) { seed_two(root, {}); };
  walk.prepare = [](CrashRoot& root) {
    const Json made = root.changed("task_create_hub", {{"project_ids", {"p-api"}}, {"title", "Ship"}});
    root.context["task"] = made.value("task_id", "");
  };
  walk.request = [](CrashRoot& root) {
    return WalkRequest{"task_mount",
                       {{"task_id", root.context["task"]}, {"project", "p-web"}, {"branch", "feat/y"}}};
  };
  walk.copies = [](CrashRoot& root) {
    return mounted(root, root.context["task"], {"web"}) == 1 && trees_on(root, "p-web", "feat/y") == 1 ? 1
                                                                                                       : 0;
  };
  walk.also_wrong = hub_folders_wrong;
  walk.retry = [](CrashRoot& root) {
    (void)root.ok("task_mount",
                  {{"task_id", root.context["task"]}, {"project", "p-web"}, {"branch", "feat/y"}});
  };
  return walk;
}

TEST(CrashWalk, AHubMountOfAFeatureBranch) { walk_kills(hub_mount()); }

CrashWalk hub_unmount() {
  CrashWalk walk;
  walk.seed = [](CrashRoot& root) { seed_two(root, {}); };
  // A hub of api with web's new branch feat/y mounted.
  walk.prepare = [](CrashRoot& root) {
    const Json made = root.changed("task_create_hub", {{"project_ids", {"p-api"}}, {"title", "Ship"}});
    root.context["task"] = made.value("task_id", "");
    (void)root.changed("task_mount",
                       {{"task_id", root.context["task"]}, {"project", "p-web"}, {"branch", "feat/y"}});
  };
  const auto request = [](CrashRoot& root) {
    return WalkRequest{"task_unmount", {{"task_id", root.context["task"]}, {"alias", "web"}}};
  };
  walk.request = request;
  // Out (1): no web mount and no worktree on feat/y, the branch kept; still mounted (0); in part.
  walk.copies = [](CrashRoot& root) {
    const std::string task = root.context["task"];
    if (mounted(root, task, {"api"}) != 1) return -1;
    const int web = mounted(root, task, {"web"});
    const int trees = trees_on(root, "p-web", "feat/y");
    if (!git::local_branch_exists(root.repos[1], "feat/y").value()) return -1;
    if (web == 1 && trees == 1) return 0;
    return web == 0 && trees == 0 ? 1 : -1;
  };
  walk.also_wrong = hub_folders_wrong;
  walk.retry = [request](CrashRoot& root) {
    const WalkRequest again = request(root);
    expect_ok_or(root.call(again.method, again.params), {"error: unknown mount alias: web"});
  };
  return walk;
}

TEST(CrashWalk, AHubUnmountOfAFeatureBranch) { walk_kills(hub_unmount()); }

// Task "t3", archived, whose hub mounted api on the new branch feat/api and web on feat/x.
registry::Registry archived_hub() {
  registry::Registry reg;
  registry::TaskRec hub;
  hub.id = "t3";
  hub.title = "Two repos";
  hub.stage = registry::Stage::done;
  hub.archived_ts = 100;
  hub.mount_history = {{"api", "p-api", "feat/api", true}, {"web", "p-web", "feat/x", true}};
  reg.tasks.push_back(hub);
  return reg;
}

// With the brief the hub's folder held when it was archived, when `brief`.
Json undo_record(bool brief = false) {
  Json mounts = Json::array();
  for (const auto& [alias, branch] :
       std::vector<std::pair<std::string, std::string>>{{"api", "feat/api"}, {"web", "feat/x"}}) {
    mounts.push_back({{"alias", alias},
                      {"project_id", "p-" + alias},
                      {"branch", branch},
                      {"created_by_task", true},
                      {"worktree_name", alias}});
  }
  Json record{{"task_id", "t3"},         {"title", "Two repos"}, {"prev_stage", "in_progress"},
              {"hub_slug", "two-repos"}, {"mounts", mounts},     {"agents", Json::array()}};
  if (brief) record["brief_text"] = "# Two repos\n\nWhat was written below the mounts.\n";
  return record;
}

CrashWalk hub_undo(bool brief = false) {
  CrashWalk walk;
  walk.seed = [](CrashRoot& root) { seed_two(root, archived_hub()); };
  walk.request = [brief](CrashRoot&) {
    return WalkRequest{"task_undo_archive", {{"undo", undo_record(brief)}}};
  };
  walk.copies = [](CrashRoot& root) { return mounted(root, "t3", {"api", "web"}); };
  walk.also_wrong = hub_folders_wrong;
  walk.retry = [brief](CrashRoot& root) {
    expect_ok_or(root.call("task_undo_archive", {{"undo", undo_record(brief)}}),
                 {"error: This task isn't archived."});
  };
  return walk;
}

TEST(CrashWalk, TheUndoOfAnArchivedHub) { walk_kills(hub_undo()); }
TEST(CrashWalk, TheUndoOfAnArchivedHubWithItsBrief) { walk_kills(hub_undo(true)); }

CrashWalk hub_reopen() {
  CrashWalk walk;
  walk.seed = [](CrashRoot& root) { seed_two(root, archived_hub()); };
  walk.request = [](CrashRoot&) { return WalkRequest{"task_reopen", {{"task_id", "t3"}}}; };
  walk.copies = [](CrashRoot& root) { return mounted(root, "t3", {"api", "web"}); };
  walk.also_wrong = hub_folders_wrong;
  walk.retry = [](CrashRoot& root) { (void)root.ok("task_reopen", {{"task_id", "t3"}}); };
  return walk;
}

TEST(CrashWalk, TheReopenOfAnArchivedHub) { walk_kills(hub_reopen()); }

// The complete of an open hub that mounts api and web on new branches: killed at any rename, it is
// done or not, never half, and the mounts it remembers keep their branches. The agents have left
// thousands of files in its contracts folder, so that deleting the hub folder takes a while: a kill
// while the worktrees' deletions are recorded (after the registry's save) comes while the hub
// folder goes, which must leave it to the next start, never to no one.
CrashWalk hub_complete() {
  CrashWalk walk;
  walk.seed = [](CrashRoot& root) { seed_two(root, {}); };
  walk.prepare = [](CrashRoot& root) {
    const Json made = root.changed("task_create_hub", {{"project_ids", Json::array()}, {"title", "Ship"}});
    root.context["task"] = made.value("task_id", "");
    for (const char* project : {"p-api", "p-web"}) {
      (void)root.changed("task_mount",
                         {{"task_id", root.context["task"]}, {"project", project}, {"branch", "feat/y"}});
    }
    const registry::Registry reg = on_disk(root);
    auto task = reg.task(root.context["task"].get<std::string>());
    ASSERT_TRUE(task && (*task)->hub);
    for (int folder = 0; folder < 40; ++folder) {
      const stdfs::path notes = (*task)->hub->root_dir / "contracts" / fmt::format("notes-{}", folder);
      stdfs::create_directories(notes);
      for (int file = 0; file < 100; ++file)
        testing::write_file(notes / fmt::format("{}.md", file), "terms\n");
    }
  };
  walk.request = [](CrashRoot& root) {
    return WalkRequest{"task_complete", {{"task_id", root.context["task"]}}};
  };
  walk.settled = [](CrashRoot& root) {
    return crash_impl::record_list(root.data() / "removals.json", "removals").empty();
  };
  // Done (1): archived, its hub gone, its feature mounts remembered on their branch and their
  // worktrees gone; open with both mounted (0); anything else is a half.
  walk.copies = [](CrashRoot& root) {
    const registry::Registry reg = on_disk(root);
    auto task = reg.task(root.context["task"].get<std::string>());
    if (!task) return -1;
    if (mounted(root, (*task)->id, {"api", "web"}) == 1) return 0;
    const auto& history = (*task)->mount_history;
    const bool remembered =
        history.size() == 2 && std::ranges::all_of(history, [](const registry::TaskMountMemory& m) {
          return m.created_by_task && m.branch == "feat/y";
        });
    const bool done = (*task)->stage == registry::Stage::done && (*task)->archived_ts && !(*task)->hub;
    const bool trees_gone = trees_on(root, "p-api", "feat/y") == 0 && trees_on(root, "p-web", "feat/y") == 0;
    return done && remembered && trees_gone ? 1 : -1;
  };
  walk.also_wrong = hub_folders_wrong;
  walk.retry = [](CrashRoot& root) { (void)root.ok("task_complete", {{"task_id", root.context["task"]}}); };
  return walk;
}

TEST(CrashWalk, TheCompleteOfAHub) { walk_kills(hub_complete()); }

// The delete of the same hub: killed at any rename, the task is there with both mounts or gone with
// its worktrees and its hub folder, never half.
CrashWalk hub_delete() {
  CrashWalk walk = hub_complete();
  walk.request = [](CrashRoot& root) {
    return WalkRequest{"task_delete", {{"task_id", root.context["task"]}}};
  };
  walk.copies = [](CrashRoot& root) {
    const std::string id = root.context["task"].get<std::string>();
    const bool trees_gone = trees_on(root, "p-api", "feat/y") == 0 && trees_on(root, "p-web", "feat/y") == 0;
    if (!on_disk(root).task(id)) return trees_gone ? 1 : -1;
    return mounted(root, id, {"api", "web"}) == 1 ? 0 : -1;
  };
  walk.retry = [](CrashRoot& root) {
    expect_ok_or(root.call("task_delete", {{"task_id", root.context["task"]}}),
                 {"unknown_task: unknown task"});
  };
  return walk;
}

TEST(CrashWalk, TheDeleteOfAHub) { walk_kills(hub_delete()); }

// ---- a council's start

// The member trees the council runs on disk hold.
std::vector<stdfs::path> member_trees(const CrashRoot& root) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(root.data() / "councils", ec), end; !ec && it != end; it.increment(ec)) {
    const Json state = Json::parse(fs::read_file(it->path() / "state.json").value_or("{}"), nullptr, false);
    if (!state.is_object() || !state.contains("members")) continue;
    for (const Json& m : state["members"]) {
      for (const Json& t : m.value("trees", Json::array())) out.emplace_back(t.value("path", ""));
    }
  }
  return out;
}

int council_runs(const CrashRoot& root) {
  int n = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(root.data() / "councils", ec), end; !ec && it != end; it.increment(ec)) {
    n += stdfs::exists(it->path() / "state.json") ? 1 : 0;
  }
  return n;
}

struct CouncilAgents {
  std::unique_ptr<testing::FakeAgent> member;
  std::unique_ptr<testing::FakeAgent> caller;
};

// A council of two members started by an agent in the one repository's folder, or from the folder
// of a task hub that mounts two repositories, whose members each get a tree of both and a hub
// folder of their own.
CrashWalk council_start(bool over_a_hub) {
  CrashWalk walk;
  walk.seed = [over_a_hub](CrashRoot& root) {
    stdfs::create_directories(root.tmp / "fm");
    stdfs::create_directories(root.tmp / "fc");
    auto made = std::make_shared<CouncilAgents>(
        std::make_unique<testing::FakeAgent>(root.tmp / "fm", agent_answering("Looks fine.")),
        std::make_unique<testing::FakeAgent>(root.tmp / "fc", agent_answering("noted")));
    settings::Settings set;
    set.custom_backends = {fake_backend(*made->member, "fmember"), fake_backend(*made->caller, "fcaller")};
    root.keep.push_back(made);
    if (over_a_hub) {
      const stdfs::path api = repo_copy(root.tmp / "src" / "api");
      const stdfs::path web = repo_copy(root.tmp / "src" / "web");
      root.repos = {api, web};
      registry::Registry reg;
      reg.projects = {testing::kind_project("p-api", api, protocol::ProjectKind::git, "w-api"),
                      testing::kind_project("p-web", web, protocol::ProjectKind::git, "w-web")};
      set.tasks_hub_root = root.tmp / "hubs";
      ASSERT_NO_FATAL_FAILURE(root.start_on(root.data(), reg, set));
      return;
    }
    registry::Registry reg = one_repo(root);
    const registry::AgentRec caller = sleeping_agent("fcaller", "s-1");
    reg.agents.push_back(caller);
    root.context["caller"] = caller.id;
    ASSERT_NO_FATAL_FAILURE(root.start_on(root.data(), reg, set));
  };
  walk.prepare = [over_a_hub](CrashRoot& root) {
    const Json members = Json::array({{{"backend", "fmember"}}, {{"backend", "fmember"}}});
    (void)root.ok("council_create", {{"name", "Review"}, {"members", members}});
    if (over_a_hub) {
      const Json hub =
          root.changed("task_create_hub", {{"project_ids", {"p-api", "p-web"}}, {"title", "Ship"}});
      root.context["hub"] = hub.value("worktree_id", "");
    }
  };
  const auto request = [over_a_hub](CrashRoot& root) {
    Json params{{"id", "review"}, {"prompt", "Check it."}, {"key", "k1"}};
    if (over_a_hub) {
      params["worktree_id"] = root.context["hub"];
    } else {
      params["agent_id"] = root.context["caller"];
    }
    return WalkRequest{"council_run", params};
  };
  walk.request = request;
  // Every member got its trees (one of each repository) and its agent, or failed.
  const std::size_t repos = over_a_hub ? 2 : 1;
  const auto set_up = [repos](CrashRoot& root) {
    std::error_code ec;
    for (stdfs::directory_iterator it(root.data() / "councils", ec), end; !ec && it != end;
         it.increment(ec)) {
      // A run whose first save a kill cut short was never stored.
      if (!stdfs::exists(it->path() / "state.json")) continue;
      const Json state = Json::parse(fs::read_file(it->path() / "state.json").value_or("{}"), nullptr, false);
      if (!state.is_object() || !state.contains("members")) return false;
      for (const Json& m : state["members"]) {
        const std::string now = m.value("state", "");
        if (now == "starting") return false;
        if (now != "failed" && m.value("trees", Json::array()).size() != repos) return false;
      }
    }
    return true;
  };
  walk.settled = [set_up](CrashRoot& root) { return council_runs(root) == 1 && set_up(root); };
  walk.also_known = member_trees;
  walk.copies = council_runs;
  walk.retry = [request, set_up](CrashRoot& root) {
    const WalkRequest again = request(root);
    (void)root.ok(again.method, again.params);
    EXPECT_TRUE(testing::eventually([&] { return set_up(root); }, std::chrono::milliseconds(120'000)));
  };
  // The members' agents write their own files as their turns go; the walk is of the trees.
  walk.groups = {"registry.json", "makings.json", "removals.json", "councils/", "worktrees/"};
  return walk;
}

TEST(CrashWalk, ACouncilsStart) { walk_kills(council_start(false)); }
TEST(CrashWalk, ACouncilsStartOverTwoRepositories) { walk_kills(council_start(true)); }

// ---- the unload of a managed project with its folder

// Project "p-app", managed, in a copy of the repository under the projects root, with thousands of
// files of its own, so that deleting the folder takes a while.
CrashWalk managed_unload() {
  CrashWalk walk;
  walk.seed = [](CrashRoot& root) {
    const stdfs::path app = repo_copy(root.tmp / "projects" / "app");
    for (int folder = 0; folder < 40; ++folder) {
      const stdfs::path src = app / "src" / fmt::format("part-{}", folder);
      stdfs::create_directories(src);
      for (int file = 0; file < 100; ++file) testing::write_file(src / fmt::format("{}.c", file), "int x;\n");
    }
    // It makes or removes no worktree: git's lists are not walked.
    registry::Registry reg;
    reg.projects.push_back(testing::kind_project("p-app", app, protocol::ProjectKind::git, "w-app"));
    reg.projects.back().managed = true;
    settings::Settings set;
    set.projects_root = root.tmp / "projects";
    ASSERT_NO_FATAL_FAILURE(root.start_on(root.data(), reg, set));
  };
  walk.request = [](CrashRoot&) {
    return WalkRequest{"unload_project", {{"project_id", "p-app"}, {"delete_dir", true}}};
  };
  walk.settled = [](CrashRoot& root) {
    return crash_impl::record_list(root.data() / "removals.json", "removals").empty();
  };
  // Unloaded with its folder (1), or there with it (0); anything else is a half.
  walk.copies = [](CrashRoot& root) {
    std::error_code ec;
    const bool there = stdfs::exists(root.tmp / "projects" / "app" / "src" / "part-0" / "0.c", ec);
    if (on_disk(root).project("p-app")) return there ? 0 : -1;
    return there ? -1 : 1;
  };
  walk.also_wrong = [](CrashRoot& root) {
    std::ostringstream wrong;
    std::error_code ec;
    for (stdfs::directory_iterator it(root.tmp / "projects", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != "app" || !on_disk(root).project("p-app"))
        wrong << "the folder " << it->path().string() << " is left, which no project knows\n";
    }
    return wrong.str();
  };
  walk.retry = [](CrashRoot& root) {
    expect_ok_or(root.call("unload_project", {{"project_id", "p-app"}, {"delete_dir", true}}),
                 {"unknown_project: unknown project"});
  };
  return walk;
}

TEST(CrashWalk, TheUnloadOfAManagedProjectWithItsFolder) { walk_kills(managed_unload()); }

// An unload of "p-app" with its folder killed at its registry save, which waits a while first
// (every rename onto registry.json is slowed), while a folder is made where the project's was:
// by a create of the same name, or by hand. The next start finishes the unload and never takes
// that folder for the project's: it moves nothing aside, deletes nothing of it and leaves no
// project pointing at it; a create's folder, which no save named, is taken back and the create
// sent again works.
TEST(CrashWalk, AnUnloadCutShortNeverTakesAFolderMadeWhereItsProjectsWas) {
  struct Case {
    std::string name;
    bool by_create;  // else made by hand, with a file of the user's
  };
  for (const Case& c : {Case{"a create of the same name", true}, Case{"a folder made by hand", false}}) {
    SCOPED_TRACE(c.name);
    CrashRoot root;
    const stdfs::path projects = root.tmp / "projects";
    const stdfs::path app = repo_copy(projects / "app");
    testing::write_file(app / "old.txt", "the project's\n");
    registry::Registry reg;
    reg.projects.push_back(testing::kind_project("p-app", app, protocol::ProjectKind::git, "w-app"));
    reg.projects.back().managed = true;
    settings::Settings set;
    set.projects_root = projects;
    const stdfs::path sent = root.tmp / "request-sent";
    const std::string registry_file = (root.data() / "registry.json").string();
    root.env = preloaded_shim({"TALVO_TEST_KILL_RENAME=" + registry_file + ":1",
                               "TALVO_TEST_KILL_RENAME_FROM=" + sent.string(),
                               "TALVO_TEST_SLOW_RENAME=" + registry_file + ":2500"});
    ASSERT_NO_FATAL_FAILURE(root.start_on(root.data(), reg, set));
    testing::write_file(sent, "");
    ASSERT_TRUE(root.c->send(
        protocol::Frame::req("unload", "unload_project", {{"project_id", "p-app"}, {"delete_dir", true}})));
    // The project's folder is aside; the unload's save waits.
    ASSERT_TRUE(testing::eventually([&] { return !stdfs::exists(app); }, std::chrono::milliseconds(120'000)));
    if (c.by_create) {
      ASSERT_TRUE(root.c->send(protocol::Frame::req("create", "create_managed_project", {{"name", "app"}})));
    } else {
      stdfs::create_directories(app);
      testing::write_file(app / "mine.txt", "the user's\n");
    }
    const auto ended = root.rt->wait_exit(std::chrono::milliseconds(120'000));
    ASSERT_TRUE(ended && ended->signal == SIGKILL) << "the runtime was not killed at the unload's save:\n"
                                                   << root.stderr_tail();
    const std::string killed_log = root.stderr_tail();
    root.env.clear();
    ASSERT_NO_FATAL_FAILURE(root.restart());

    EXPECT_FALSE(on_disk(root).project("p-app")) << "the killed runtime's standard error:\n"
                                                 << killed_log << "the restarted one's:\n"
                                                 << root.stderr_tail();
    for (const auto& p : on_disk(root).projects)
      EXPECT_NE(crash_impl::placed(p.path), crash_impl::placed(app));
    EXPECT_TRUE(testing::eventually(
        [&] { return crash_impl::record_list(root.data() / "removals.json", "removals").empty(); }));
    EXPECT_EQ(crash_impl::record_list(root.data() / "makings.json", "makings"), Json::array());
    EXPECT_EQ(crash_impl::record_list(root.data() / "makings.json", "kept"), Json::array());
    std::set<std::string> left;
    for (const auto& e : stdfs::directory_iterator(projects)) left.insert(e.path().filename().string());
    if (c.by_create) {
      EXPECT_EQ(left, std::set<std::string>{}) << root.stderr_tail();
      const Json made = root.ok("create_managed_project", {{"name", "app"}});
      EXPECT_EQ(crash_impl::placed(made.is_object() ? made.value("path", "") : ""), crash_impl::placed(app));
      EXPECT_TRUE(stdfs::exists(app / ".git"));
      EXPECT_FALSE(stdfs::exists(app / "old.txt"));
    } else {
      EXPECT_EQ(left, std::set<std::string>{"app"}) << root.stderr_tail();
      EXPECT_EQ(gitfx::read_text(app / "mine.txt"), "the user's\n");
    }
    root.quit();
  }
}

// ---- a managed project's create

// Project "web", a new repository under the projects root.
CrashWalk managed_create() {
  CrashWalk walk;
  walk.seed = [](CrashRoot& root) {
    settings::Settings set;
    set.projects_root = root.tmp / "projects";
    ASSERT_NO_FATAL_FAILURE(root.start_on(root.data(), registry::Registry{}, set));
  };
  walk.request = [](CrashRoot&) { return WalkRequest{"create_managed_project", {{"name", "web"}}}; };
  // The managed project at its folder with its repository (1), or neither (0); anything else is a
  // half.
  walk.copies = [](CrashRoot& root) {
    const stdfs::path web = root.tmp / "projects" / "web";
    int projects = 0;
    for (const auto& p : on_disk(root).projects) {
      if (crash_impl::placed(p.path) == crash_impl::placed(web)) projects += p.managed ? 1 : 100;
    }
    std::error_code ec;
    const bool there = stdfs::exists(web / ".git", ec);
    if (projects == 0) return there ? -1 : 0;
    return there && projects == 1 ? 1 : -1;
  };
  walk.also_wrong = [](CrashRoot& root) {
    std::ostringstream wrong;
    std::error_code ec;
    const registry::Registry reg = on_disk(root);
    for (stdfs::directory_iterator it(root.tmp / "projects", ec), end; !ec && it != end; it.increment(ec)) {
      if (!std::ranges::any_of(reg.projects, [&](const registry::ProjectRec& p) {
            return crash_impl::placed(p.path) == crash_impl::placed(it->path());
          }))
        wrong << "the folder " << it->path().string() << " is left, which no project knows\n";
    }
    return wrong.str();
  };
  walk.retry = [](CrashRoot& root) {
    const stdfs::path web = root.tmp / "projects" / "web";
    expect_ok_or(root.call("create_managed_project", {{"name", "web"}}),
                 {"occupied_path: path already exists: " + web.string()});
  };
  return walk;
}

TEST(CrashWalk, TheCreateOfAManagedProject) { walk_kills(managed_create()); }

// ---- a worktree's close

CrashWalk close_one() {
  CrashWalk walk;
  walk.seed = [](CrashRoot& root) {
    registry::Registry reg = one_repo(root);
    const stdfs::path fix =
        gitfx::add_git_worktree(root.repos.front(), root.worktrees() / "repo" / "fix-x", "fix/x");
    reg.projects[0].worktrees.push_back(testing::named_worktree("w-fix", fix, "fix-x"));
    ASSERT_NO_FATAL_FAILURE(root.start_on(root.data(), reg));
  };
  walk.request = [](CrashRoot&) { return WalkRequest{"close_worktree", {{"worktree_id", "w-fix"}}}; };
  walk.copies = [](CrashRoot& root) {
    const registry::Registry reg = on_disk(root);
    const bool recorded = reg.worktree("w-fix").has_value();
    const bool there = stdfs::exists(root.worktrees() / "repo" / "fix-x");
    if (recorded != there) return -1;
    return recorded ? 0 : 1;
  };
  walk.retry = [](CrashRoot& root) {
    expect_ok_or(root.call("close_worktree", {{"worktree_id", "w-fix"}}),
                 {"unknown_worktree: unknown worktree"});
  };
  return walk;
}

TEST(CrashWalk, AWorktreesClose) { walk_kills(close_one()); }

// ---- an agentflow run in a worktree of its own: its start and its recycle

// A worktree of project p1 of its own, or a hub folder that mounts p1 in one.
const Json kOwnWorktree = {{"mode", "worktree"}, {"project", "p1"}};
const Json kHubMount = {{"mode", "multi"}, {"projects", Json::array({"p1"})}};

// One approval gate, at most one run at a time, working in `workdir`.
Json gate_in(const Json& workdir) {
  return Json{{"id", "wt"},
              {"name", "Gate"},
              {"rev", 0},
              {"max_concurrent_runs", 1},
              {"workdir", workdir},
              {"nodes", Json::array({{{"id", "g"}, {"kind", "approval"}}})},
              {"edges", Json::array()}};
}

// The saved state of each run.
std::vector<Json> run_states(const CrashRoot& root) {
  std::vector<Json> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(root.data() / "flows" / "runs", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto text = fs::read_file(it->path() / "state.json");
    if (!text) continue;
    const Json state = Json::parse(*text, nullptr, false);
    if (state.is_object()) out.push_back(state);
  }
  return out;
}

// The status of the gate's execution in a run's state ("" when it has none).
std::string gate_status(const Json& state) {
  for (const Json& e : state.value("executions", Json::array())) {
    if (e.value("node", "") == "g") return e.value("status", "");
  }
  return "";
}

void seed_gate_run(CrashRoot& root, const Json& workdir) {
  ASSERT_NO_FATAL_FAILURE(root.start_on(root.data(), one_repo(root)));
  (void)root.ok("flow_put", {{"def", gate_in(workdir)}});
}

CrashWalk run_start(const Json& workdir) {
  CrashWalk walk;
  walk.seed = [workdir](CrashRoot& root) { seed_gate_run(root, workdir); };
  walk.request = [](CrashRoot&) { return WalkRequest{"flow_run", {{"id", "wt"}}}; };
  // Its gate waits: the run's first node is started and saved.
  walk.settled = [](CrashRoot& root) {
    const auto states = run_states(root);
    return states.size() == 1 && gate_status(states.front()) == "pending";
  };
  // The runs saved, each in its worktree; one whose worktree is gone is half a start.
  walk.copies = [](CrashRoot& root) {
    int n = 0;
    for (const Json& state : run_states(root)) {
      std::error_code ec;
      if (!stdfs::is_directory(state.value("workdir", ""), ec)) return -1;
      ++n;
    }
    return n;
  };
  walk.also_wrong = [](CrashRoot& root) { return unowned_run_trees(root.data(), root.repos); };
  // Sent again, it starts the run, or waits behind the one the first start made.
  walk.retry = [](CrashRoot& root) { (void)root.ok("flow_run", {{"id", "wt"}}); };
  return walk;
}

TEST(CrashWalk, AWorktreeRunsStart) { walk_kills(run_start(kOwnWorktree)); }
TEST(CrashWalk, AHubRunsStart) { walk_kills(run_start(kHubMount)); }

CrashWalk run_recycle() {
  CrashWalk walk;
  walk.seed = [](CrashRoot& root) { seed_gate_run(root, kOwnWorktree); };
  walk.prepare = [](CrashRoot& root) {
    const std::string run_id = root.ok("flow_run", {{"id", "wt"}}).value("run_id", "");
    root.context["run"] = run_id;
    ASSERT_TRUE(testing::eventually([&] {
      const auto states = run_states(root);
      return states.size() == 1 && gate_status(states.front()) == "pending";
    })) << root.stderr_tail();
    const Json state = run_states(root).front();
    root.context["folder"] = state.value("workdir", "");
    root.context["branch"] = state.value("branch", "");
  };
  const auto approve = [](CrashRoot& root) {
    return WalkRequest{"flow_approve", {{"run_id", root.context["run"]}, {"node_id", "g"}}};
  };
  walk.request = approve;
  // The run's worktree, its branch and its registry record are out.
  const auto out = [](CrashRoot& root) {
    const std::string folder = root.context["folder"];
    const auto branches = gitfx::local_branches(root.repos.front());
    return !stdfs::exists(folder) &&
           std::ranges::find(branches, root.context["branch"].get<std::string>()) == branches.end() &&
           fs::read_file(root.data() / "registry.json").value_or("").find(folder) == std::string::npos;
  };
  walk.settled = [out](CrashRoot& root) {
    const auto states = run_states(root);
    return states.size() == 1 && states.front().value("status", "") == "done" && out(root);
  };
  // The run is over and its places are out (the next start finishes a recycle a kill cut short),
  // or its gate still waits.
  walk.copies = [out](CrashRoot& root) {
    const auto states = run_states(root);
    if (states.size() != 1) return -1;
    const Json& state = states.front();
    if (state.value("status", "") == "running") return gate_status(state) == "pending" ? 0 : -1;
    if (state.value("status", "") != "done") return -1;
    return testing::eventually([&] { return out(root); }) ? 1 : -1;
  };
  // What the kill cut short the start finishes in the background once it serves requests: an
  // approval saved before the run's end is routed again and ends the run, an end saved before its
  // places were out is recycled again. The run ends up over and recycled, or its gate waits.
  walk.restarted = [](CrashRoot& root) {
    EXPECT_TRUE(testing::eventually([&] {
      const auto states = run_states(root);
      if (states.size() != 1) return false;
      const Json& state = states.front();
      const std::string status = state.value("status", "");
      return (status == "done" && !state.value("recycling", false)) ||
             (status == "running" && gate_status(state) == "pending");
    })) << root.stderr_tail();
  };
  walk.also_wrong = [](CrashRoot& root) { return unowned_run_trees(root.data(), root.repos); };
  walk.retry = [approve](CrashRoot& root) {
    const WalkRequest again = approve(root);
    expect_ok_or(root.call(again.method, again.params), {"error: This run is already over."});
  };
  return walk;
}

TEST(CrashWalk, AWorktreeRunsRecycle) { walk_kills(run_recycle()); }

// ---- kills at set times while git adds a worktree slowly

// Twenty kills while every rename git makes in a new worktree's admin folder takes two seconds, from
// 0.1 s to 2.2 s into a new worktree, the undo and the reopen of a hub and a promotion, five each.
// Trials of the optimised build, left out of the suite's run.
TEST(CrashWalk, DISABLED_KillsWhileGitAddsSlowly) {
  const std::vector<std::function<CrashWalk()>> walks = {[] { return create_worktree(false); },
                                                         [] { return hub_undo(); }, hub_reopen, promote};
  for (const auto& walk : walks) {
    for (const int ms : {100, 600, 1100, 1600, 2200})
      kill_into_slowed_add(walk(), std::chrono::milliseconds(ms), std::chrono::milliseconds(2000));
  }
}

}  // namespace
}  // namespace talvo::e2e
