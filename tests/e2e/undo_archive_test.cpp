// Restoring an archived task through the socket of a real runtime over real repositories: the
// client sends back the undo record it was given, and the task returns with its hub folder and
// brief, feature worktrees on their branches and sleeping agents whose conversations page back,
// also after the runtime restarted.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

}  // namespace
}  // namespace talvo::e2e
