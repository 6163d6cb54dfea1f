// Restoring an archived task through the socket of a real runtime over real repositories: the
// client sends back the undo record it was given, and the task returns with its hub folder and
// brief, feature worktrees on their branches and sleeping agents whose conversations page back,
// also after the runtime restarted. A restore or reopen that a stop cuts short while it makes its
// worktrees leaves none behind that the registry does not know: the next start, or the request
// itself before the exit, takes them back, and the reopen works after the restart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/repo_runtime.h"

namespace talvo::e2e {
namespace {

namespace gitfx = testing::gitfx;

// Two projects, api and web; web has a local branch feat/x of its own. Task "t1" is archived and
// has no hub.
class UndoArchiveE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = gitfx::make_repo(tmp_ / "src" / "api");
    web_ = gitfx::make_repo(tmp_ / "src" / "web");
    feat_x_ = gitfx::unpushed_branch(web_, "feat/x", "x.txt");
    registry::Registry reg;
    reg.projects.push_back(testing::kind_project("p-api", api_, protocol::ProjectKind::git, "w-api"));
    reg.projects.push_back(testing::kind_project("p-web", web_, protocol::ProjectKind::git, "w-web"));
    registry::TaskRec task;
    task.id = "t1";
    task.title = "Fix login";
    task.stage = registry::Stage::done;
    task.archived_ts = 100;
    reg.tasks.push_back(task);
    settings::Settings set;
    set.tasks_hub_root = tmp_ / "hubs";
    ASSERT_NO_FATAL_FAILURE(s_.start_on(tmp_ / "data", reg, set));
  }
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  // The record as the archive hands it to a client: api on a new branch and web on feat/x, both
  // made for the task; the lead on web and a second agent in the hub folder, each with its
  // session and conversation.
  static Json record() {
    return Json::parse(R"({
      "task_id": "t1", "title": "Fix login", "prev_stage": "in_progress", "hub_slug": "fix-login",
      "brief_text": "# Fix login\n",
      "mounts": [
        {"alias": "api", "project_id": "p-api", "branch": "feat/api", "created_by_task": true,
         "worktree_name": "api-feat"},
        {"alias": "web", "project_id": "p-web", "branch": "feat/x", "created_by_task": true,
         "worktree_name": "web-x"}],
      "agents": [
        {"backend": "claude", "session_id": "s-lead", "is_lead": true, "mount_alias": "web",
         "summary": "", "auto_allow": false, "skip_permissions": false,
         "transcript": [{"kind": "user", "text": "fix the login"}, {"kind": "assistant", "text": "found it"}]},
        {"backend": "codex", "session_id": "s-helper", "summary": "", "is_lead": false,
         "auto_allow": false, "skip_permissions": false,
         "transcript": [{"kind": "user", "text": "write the brief"}]}]})");
  }

  // "kind: text" of each block of the agent's newest transcript page.
  std::vector<std::string> page(const std::string& agent_id) {
    const Json body = s_.ok("agent_transcript", {{"agent_id", agent_id}});
    std::vector<std::string> out;
    for (const Json& b : body["blocks"]) out.push_back(b.value("kind", "") + ": " + b.value("text", ""));
    return out;
  }

  TempDir tmp_;
  stdfs::path api_, web_;
  std::string feat_x_;
  RuntimeSession s_;
};

TEST_F(UndoArchiveE2E, RecordRestoresHubWorktreesAndSleepingAgents) {
  EXPECT_EQ(s_.refused("task_undo_archive", {{"task_id", "t1"}}), "error: no undo data for task t1");

  const Json body = s_.changed("task_undo_archive", {{"undo", record()}});
  EXPECT_EQ(body["ok"], true);
  const Json& task = body["task"];
  EXPECT_EQ(task["stage"], "in_progress");
  const stdfs::path hub = tmp_ / "hubs" / "fix-login";
  ASSERT_TRUE(task.contains("hub")) << task;
  EXPECT_EQ(task["hub"]["slug"], "fix-login");

  std::map<std::string, Json> mounts;
  for (const Json& m : task["hub"]["mounts"]) mounts[m["alias"].get<std::string>()] = m;
  ASSERT_EQ(mounts.size(), 2u) << task;
  for (const auto& [alias, branch] :
       std::map<std::string, std::string>{{"api", "feat/api"}, {"web", "feat/x"}}) {
    SCOPED_TRACE(alias);
    const stdfs::path folder = stdfs::read_symlink(hub / alias);
    EXPECT_EQ(gitfx::sh(folder, {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
    EXPECT_TRUE(mounts[alias]["created_by_task"].get<bool>());
  }
  EXPECT_EQ(gitfx::sh(stdfs::read_symlink(hub / "web"), {"rev-parse", "HEAD"}), feat_x_);
  const std::string brief = gitfx::read_text(hub / "BRIEF.md");
  EXPECT_NE(brief.find("| `api` |"), std::string::npos) << brief;
  EXPECT_NE(brief.find("| `web` |"), std::string::npos) << brief;

  // Both agents sleep, the lead on web's new worktree and the other in the hub folder.
  const Json snap = s_.snapshot();
  std::map<std::string, std::string> agent_of;  // worktree id -> agent id
  for (const Json& a : snap["agents"]) {
    EXPECT_EQ(a["status"], "idle") << a;
    agent_of[a["worktree_id"].get<std::string>()] = a["id"].get<std::string>();
  }
  ASSERT_EQ(agent_of.size(), 2u) << snap["agents"];
  const std::string lead = agent_of[mounts["web"]["worktree_id"].get<std::string>()];
  const std::string helper = agent_of[task["hub"]["root_worktree_id"].get<std::string>()];
  ASSERT_FALSE(lead.empty());
  ASSERT_FALSE(helper.empty());
  EXPECT_EQ(task["lead_agent_id"], lead);

  const std::vector<std::string> lead_talk = {"user: fix the login", "assistant: found it"};
  const std::vector<std::string> helper_talk = {"user: write the brief"};
  EXPECT_EQ(page(lead), lead_talk);
  EXPECT_EQ(page(helper), helper_talk);

  // The conversations were written where a new runtime finds them.
  s_.quit();
  ASSERT_NO_FATAL_FAILURE(s_.restart());
  EXPECT_EQ(page(lead), lead_talk);
  EXPECT_EQ(page(helper), helper_talk);

  // The task is no longer archived: the same record is refused now.
  EXPECT_EQ(s_.refused("task_undo_archive", {{"undo", record()}}), "error: This task isn't archived.");
}

// ---- a stop while worktrees are being made

// Three repositories, api, web and db; web has the user's own branch feat/x. db's post-checkout
// hook, the first time it runs, says so through the FIFO "arrived" and then waits on the FIFO
// "gate", which the test never opens while the runtime lives: the making of db's worktree is held
// there when the stop comes. Task "t3" is archived; its hub mounted api (feat/api, new), web
// (feat/x) and db (feat/db, new), all made for it. Task "t1" is archived without hub, on db's new
// branch feat/one.
struct StopCase {
  std::string name;
  std::string method;  // the request the stop cuts short
  std::string task;
  int signal = SIGKILL;
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class StoppedMakingE2E : public ::testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override {
    api_ = gitfx::make_repo(tmp_ / "src" / "api");
    web_ = gitfx::make_repo(tmp_ / "src" / "web");
    db_ = gitfx::make_repo(tmp_ / "src" / "db");
    feat_x_ = gitfx::unpushed_branch(web_, "feat/x", "x.txt");
    for (const char* fifo : {"arrived", "gate"}) ASSERT_EQ(::mkfifo((tmp_ / fifo).c_str(), 0600), 0);
    const stdfs::path hook = db_ / ".git" / "hooks" / "post-checkout";
    testing::write_file(hook, "#!/bin/sh\n[ -e '" + (tmp_ / "once").string() + "' ] && exit 0\n: > '" +
                                  (tmp_ / "once").string() + "'\necho in > '" + (tmp_ / "arrived").string() +
                                  "'\nread line < '" + (tmp_ / "gate").string() + "'\n");
    stdfs::permissions(hook, stdfs::perms::owner_all);

    registry::Registry reg;
    reg.projects.push_back(testing::kind_project("p-api", api_, protocol::ProjectKind::git, "w-api"));
    reg.projects.push_back(testing::kind_project("p-web", web_, protocol::ProjectKind::git, "w-web"));
    reg.projects.push_back(testing::kind_project("p-db", db_, protocol::ProjectKind::git, "w-db"));
    registry::TaskRec hub;
    hub.id = "t3";
    hub.title = "Three repos";
    hub.stage = registry::Stage::done;
    hub.archived_ts = 100;
    hub.mount_history = {{"api", "p-api", "feat/api", true},
                         {"web", "p-web", "feat/x", true},
                         {"db", "p-db", "feat/db", true}};
    reg.tasks.push_back(hub);
    registry::TaskRec single;
    single.id = "t1";
    single.title = "One repo";
    single.project_id = "p-db";
    single.branch = "feat/one";
    single.stage = registry::Stage::done;
    single.archived_ts = 100;
    reg.tasks.push_back(single);
    settings::Settings set;
    set.tasks_hub_root = tmp_ / "hubs";
    ASSERT_NO_FATAL_FAILURE(s_.start_on(tmp_ / "data", reg, set));
  }
  void TearDown() override {
    // A hook nobody ended (a runtime killed outright leaves it) goes on and ends.
    const int gate = ::open((tmp_ / "gate").c_str(), O_WRONLY | O_NONBLOCK);
    if (gate >= 0) ::close(gate);
    if (s_.c) s_.quit();
  }

  // The record the archive handed the client.
  static Json record(const std::string& task) {
    if (task == "t1") {
      return Json{{"task_id", "t1"},
                  {"title", "One repo"},
                  {"prev_stage", "in_progress"},
                  {"single_project_id", "p-db"},
                  {"single_branch", "feat/one"},
                  {"mounts", Json::array()},
                  {"agents", Json::array()}};
    }
    Json mounts = Json::array();
    for (const auto& [alias, branch] : std::vector<std::pair<std::string, std::string>>{
             {"api", "feat/api"}, {"web", "feat/x"}, {"db", "feat/db"}}) {
      mounts.push_back({{"alias", alias},
                        {"project_id", "p-" + alias},
                        {"branch", branch},
                        {"created_by_task", true},
                        {"worktree_name", alias}});
    }
    return Json{{"task_id", "t3"},           {"title", "Three repos"}, {"prev_stage", "in_progress"},
                {"hub_slug", "three-repos"}, {"mounts", mounts},       {"agents", Json::array()}};
  }

  // Waits until db's hook says it runs: true when it did before the runtime ended.
  bool hook_runs(int arrived) {
    pollfd p{arrived, POLLIN, 0};
    while (::poll(&p, 1, 200) == 0) {
      if (s_.rt->wait_exit(std::chrono::milliseconds(0))) return false;
    }
    return (p.revents & POLLIN) != 0;
  }

  // The worktrees git lists in the three repositories that the registry does not know.
  std::vector<std::string> unknown_worktrees() {
    std::set<std::string> known;
    const Json snap = s_.snapshot();
    for (const Json& p : snap["projects"]) {
      for (const Json& w : p["worktrees"])
        known.insert(stdfs::weakly_canonical(w.value("path", "")).string());
    }
    std::vector<std::string> out;
    for (const stdfs::path& repo : {api_, web_, db_}) {
      std::istringstream listed(gitfx::sh(repo, {"worktree", "list", "--porcelain"}));
      for (std::string line; std::getline(listed, line);) {
        if (!line.starts_with("worktree ")) continue;
        const std::string path = stdfs::weakly_canonical(line.substr(9)).string();
        if (!known.contains(path)) out.push_back(path);
      }
    }
    return out;
  }

  TempDir tmp_;
  stdfs::path api_, web_, db_;
  std::string feat_x_;
  RuntimeSession s_;
};

TEST_P(StoppedMakingE2E, NothingLeftInTheWayOfTheReopen) {
  const StopCase& c = GetParam();
  const int arrived = ::open((tmp_ / "arrived").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(arrived, 0);
  Json params{{"task_id", c.task}};
  if (c.method == "task_undo_archive") params = Json{{"undo", record(c.task)}};
  ASSERT_TRUE(s_.c->send(protocol::Frame::req("stopped", c.method, params)));
  const bool held = hook_runs(arrived);
  ::close(arrived);
  ASSERT_TRUE(held) << "db's hook never ran; the runtime's standard error:\n" << s_.stderr_tail();

  // The stop comes while the hook still waits at the gate, which stays shut.
  ASSERT_EQ(::kill(s_.rt->pid(), c.signal), 0);
  ASSERT_TRUE(s_.rt->wait_exit());
  ASSERT_NO_FATAL_FAILURE(s_.restart());

  EXPECT_EQ(unknown_worktrees(), std::vector<std::string>{}) << s_.stderr_tail();
  const Json reopened = s_.changed("task_reopen", {{"task_id", c.task}});
  EXPECT_EQ(reopened.value("task", Json::object()).value("stage", ""), "in_progress") << reopened;
  EXPECT_EQ(unknown_worktrees(), std::vector<std::string>{});
  // What the user had stays: web's own branch where it was, each repository's main checkout.
  EXPECT_EQ(gitfx::sh(web_, {"rev-parse", "feat/x"}), feat_x_);
  for (const stdfs::path& repo : {api_, web_, db_}) EXPECT_EQ(gitfx::head_branch(repo), "main");
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedMakingE2E,
                         ::testing::Values(StopCase{"HubUndoKilled", "task_undo_archive", "t3", SIGKILL},
                                           StopCase{"HubUndoTerminated", "task_undo_archive", "t3", SIGTERM},
                                           StopCase{"HubReopenKilled", "task_reopen", "t3", SIGKILL},
                                           StopCase{"HubReopenTerminated", "task_reopen", "t3", SIGTERM},
                                           StopCase{"SingleUndoKilled", "task_undo_archive", "t1", SIGKILL},
                                           StopCase{"SingleUndoTerminated", "task_undo_archive", "t1",
                                                    SIGTERM},
                                           StopCase{"SingleReopenKilled", "task_reopen", "t1", SIGKILL},
                                           StopCase{"SingleReopenTerminated", "task_reopen", "t1", SIGTERM}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace talvo::e2e
