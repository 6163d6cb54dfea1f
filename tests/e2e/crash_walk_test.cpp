// The crash walks of the requests that make or remove worktrees (tests/e2e/crash_walk.h): a new
// worktree whose checkout runs a hook, a hub's mount of a feature branch, the undo and the reopen
// of an archived hub, a council's start, a worktree's close, and the start and the recycle of an
// agentflow run in a worktree of its own, each killed at every rename it
// makes, and each leaving after the restart nothing git keeps that no record knows, nothing half
// made or half removed, and a retry that works.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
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

// ---- a new worktree, its checkout running a hook

CrashWalk create_with_hook() {
  CrashWalk walk;
  walk.seed = [](CrashRoot& root) {
    const stdfs::path repo = repo_copy(root.tmp / "repo");
    const stdfs::path hook = repo / ".git" / "hooks" / "post-checkout";
    // It takes a while: a kill while it runs leaves it running on.
    testing::write_file(
        hook, "#!/bin/sh\nsleep 0.5\necho \"$1 $2\" >> \"$(git rev-parse --git-dir)/checked-out\"\n");
    stdfs::permissions(hook, stdfs::perms::owner_all);
    root.repos = {repo};
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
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

TEST(CrashWalk, ANewWorktreeWhoseCheckoutRunsAHook) { walk_kills(create_with_hook()); }

// ---- task hubs: a mount, an undo and a reopen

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
  walk.retry = [](CrashRoot& root) {
    (void)root.ok("task_mount",
                  {{"task_id", root.context["task"]}, {"project", "p-web"}, {"branch", "feat/y"}});
  };
  return walk;
}

TEST(CrashWalk, AHubMountOfAFeatureBranch) { walk_kills(hub_mount()); }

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

Json undo_record() {
  Json mounts = Json::array();
  for (const auto& [alias, branch] :
       std::vector<std::pair<std::string, std::string>>{{"api", "feat/api"}, {"web", "feat/x"}}) {
    mounts.push_back({{"alias", alias},
                      {"project_id", "p-" + alias},
                      {"branch", branch},
                      {"created_by_task", true},
                      {"worktree_name", alias}});
  }
  return Json{{"task_id", "t3"},         {"title", "Two repos"}, {"prev_stage", "in_progress"},
              {"hub_slug", "two-repos"}, {"mounts", mounts},     {"agents", Json::array()}};
}

CrashWalk hub_undo() {
  CrashWalk walk;
  walk.seed = [](CrashRoot& root) { seed_two(root, archived_hub()); };
  walk.request = [](CrashRoot&) { return WalkRequest{"task_undo_archive", {{"undo", undo_record()}}}; };
  walk.copies = [](CrashRoot& root) { return mounted(root, "t3", {"api", "web"}); };
  walk.retry = [](CrashRoot& root) {
    expect_ok_or(root.call("task_undo_archive", {{"undo", undo_record()}}),
                 {"error: This task isn't archived."});
  };
  return walk;
}

TEST(CrashWalk, TheUndoOfAnArchivedHub) { walk_kills(hub_undo()); }

CrashWalk hub_reopen() {
  CrashWalk walk;
  walk.seed = [](CrashRoot& root) { seed_two(root, archived_hub()); };
  walk.request = [](CrashRoot&) { return WalkRequest{"task_reopen", {{"task_id", "t3"}}}; };
  walk.copies = [](CrashRoot& root) { return mounted(root, "t3", {"api", "web"}); };
  walk.retry = [](CrashRoot& root) { (void)root.ok("task_reopen", {{"task_id", "t3"}}); };
  return walk;
}

TEST(CrashWalk, TheReopenOfAnArchivedHub) { walk_kills(hub_reopen()); }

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

CrashWalk council_start() {
  CrashWalk walk;
  auto agents = std::make_shared<std::vector<CouncilAgents>>();
  walk.seed = [agents](CrashRoot& root) {
    const stdfs::path repo = repo_copy(root.tmp / "repo");
    root.repos = {repo};
    stdfs::create_directories(root.tmp / "fm");
    stdfs::create_directories(root.tmp / "fc");
    CouncilAgents made{std::make_unique<testing::FakeAgent>(root.tmp / "fm", agent_answering("Looks fine.")),
                       std::make_unique<testing::FakeAgent>(root.tmp / "fc", agent_answering("noted"))};
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
    const registry::AgentRec caller = sleeping_agent("fcaller", "s-1");
    reg.agents.push_back(caller);
    root.context["caller"] = caller.id;
    settings::Settings set;
    set.custom_backends = {fake_backend(*made.member, "fmember"), fake_backend(*made.caller, "fcaller")};
    agents->push_back(std::move(made));
    ASSERT_NO_FATAL_FAILURE(root.start_on(root.data(), reg, set));
  };
  walk.prepare = [](CrashRoot& root) {
    const Json members = Json::array({{{"backend", "fmember"}}, {{"backend", "fmember"}}});
    (void)root.ok("council_create", {{"name", "Review"}, {"members", members}});
  };
  const auto request = [](CrashRoot& root) {
    return WalkRequest{
        "council_run",
        {{"id", "review"}, {"prompt", "Check it."}, {"agent_id", root.context["caller"]}, {"key", "k1"}}};
  };
  walk.request = request;
  // Every member got its trees and its agent, or failed.
  const auto set_up = [](CrashRoot& root) {
    std::error_code ec;
    for (stdfs::directory_iterator it(root.data() / "councils", ec), end; !ec && it != end;
         it.increment(ec)) {
      // A run whose first save a kill cut short was never stored.
      if (!stdfs::exists(it->path() / "state.json")) continue;
      const Json state = Json::parse(fs::read_file(it->path() / "state.json").value_or("{}"), nullptr, false);
      if (!state.is_object() || !state.contains("members")) return false;
      for (const Json& m : state["members"]) {
        if (m.value("state", "") == "starting") return false;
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

TEST(CrashWalk, ACouncilsStart) { walk_kills(council_start()); }

// ---- a worktree's close

CrashWalk close_one() {
  CrashWalk walk;
  walk.seed = [](CrashRoot& root) {
    const stdfs::path repo = repo_copy(root.tmp / "repo");
    root.repos = {repo};
    const stdfs::path fix = gitfx::add_git_worktree(repo, root.worktrees() / "repo" / "fix-x", "fix/x");
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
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
  const stdfs::path repo = repo_copy(root.tmp / "repo");
  root.repos = {repo};
  registry::Registry reg;
  reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
  ASSERT_NO_FATAL_FAILURE(root.start_on(root.data(), reg));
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
  // An end saved before its places were out is recycled again once the runtime serves requests.
  walk.restarted = [](CrashRoot& root) {
    EXPECT_TRUE(testing::eventually([&] {
      const auto states = run_states(root);
      return states.size() == 1 && !states.front().value("recycling", false);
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

}  // namespace
}  // namespace talvo::e2e
