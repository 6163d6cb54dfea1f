// Hooks that ask the runtime for a worktree of their own repository while git runs them, through
// the socket of a real runtime: a post-checkout hook of a new worktree (made by `create_worktree`
// or by an agentflow run's start) and a reference-transaction hook of a run's recycle, which
// deletes the run's branch, each run `vesk worktree new` once. Both requests are answered: the
// hook's worktree is made while the one that runs the hook waits for it, and the recycle leaves
// nothing of the run behind. A run start's hook that reads its own run finds it starting.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "git/git.h"
#include "support/fake_program.h"

namespace talvo::e2e {
namespace {

class HookCallsE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(s_.start({})); }
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  stdfs::path repo() { return s_.tmp / "repo"; }
  stdfs::path said() { return s_.tmp / "hook-said"; }

  // The repository's hook `name`: once `condition` (shell) holds, and only the first time, it asks
  // for the worktree `branch` of project p1 with `vesk worktree new` and writes what vesk printed,
  // then "exit <status>", to `said()`.
  void hook(const std::string& name, const std::string& condition, const std::string& branch) {
    testing::write_program(
        repo() / ".git/hooks" / name,
        fmt::format("{0} || exit 0\nmkdir '{1}.once' 2>/dev/null || exit 0\n"
                    "TALVO_HOME='{2}' '{3}' worktree new {4} --branch {4} --project p1 > '{1}.part' 2>&1\n"
                    "echo \"exit $?\" >> '{1}.part'\nmv '{1}.part' '{1}'\n",
                    condition, said().string(), s_.home.string(), testing::talvo_cli_program().string(),
                    branch));
  }

  // What the hook's request answered: the new worktree's folder, which must be on `branch`.
  void expect_hook_answered(const std::string& branch) {
    ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(said()); }, kTurn)) << s_.stderr_tail();
    const std::string text = fs::read_file(said()).value_or("");
    ASSERT_NE(text.find("exit 0"), std::string::npos) << text;
    const stdfs::path folder = std::string(text::trim(text.substr(0, text.find("exit 0"))));
    EXPECT_EQ(testing::gitfx::head_branch(folder), branch) << text;
  }

  bool branch_exists(const std::string& branch) { return git::local_branch_exists(repo(), branch).value(); }

  RepoRuntime s_;
};

Json gate_def(const std::string& id) {
  return Json{{"id", id},
              {"name", id},
              {"rev", 0},
              {"workdir", Json{{"mode", "worktree"}, {"project", "p1"}}},
              {"nodes", Json::array({{{"id", "g"}, {"kind", "approval"}}})},
              {"edges", Json::array()}};
}

TEST_F(HookCallsE2E, ACheckoutHookGetsAWorktreeOfItsRepositoryWhileACreateWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(hook("post-checkout", "true", "from-hook"));
  const Call made =
      s_.call("create_worktree", Json{{"project_id", "p1"}, {"label", "outer"}, {"branch", "outer"}}, kTurn);
  ASSERT_TRUE(made.answered && !made.err) << made.refusal() << "\n" << s_.stderr_tail();
  ASSERT_NO_FATAL_FAILURE(expect_hook_answered("from-hook"));
  EXPECT_TRUE(branch_exists("outer"));
}

TEST_F(HookCallsE2E, ACheckoutHookGetsAWorktreeOfItsRepositoryWhileARunStartWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(hook("post-checkout", "true", "from-hook"));
  s_.ok("flow_put", {{"def", gate_def("work")}});
  const Call started = s_.call("flow_run", {{"id", "work"}}, kTurn);
  ASSERT_TRUE(started.answered && !started.err) << started.refusal() << "\n" << s_.stderr_tail();
  const std::string run_id = started.body.value("run_id", "");
  ASSERT_FALSE(run_id.empty()) << started.body;
  ASSERT_NO_FATAL_FAILURE(expect_hook_answered("from-hook"));
  EXPECT_EQ(s_.ok("flow_run_state", {{"run_id", run_id}})["status"], "running");
}

// A run's own checkout hook reads the run it is making the worktree for (named by the branch it
// is on): the run is there, running and still starting, not gone.
TEST_F(HookCallsE2E, ARunStartsCheckoutHookReadsItsOwnRunAsStarting) {
  testing::write_program(
      repo() / ".git/hooks/post-checkout",
      fmt::format(
          "branch=$(git rev-parse --abbrev-ref HEAD)\ncase \"$branch\" in vesk/run-*) ;; *) exit 0 ;; esac\n"
          "run=r$(echo \"${{branch#vesk/run-}}\" | cut -c1-8)\n"
          "TALVO_HOME='{1}' '{2}' flow state \"$run\" > '{0}.part' 2>&1\n"
          "echo \"exit $?\" >> '{0}.part'\nmv '{0}.part' '{0}'\n",
          said().string(), s_.home.string(), testing::talvo_cli_program().string()));
  s_.ok("flow_put", {{"def", gate_def("work")}});
  const Call started = s_.call("flow_run", {{"id", "work"}}, kTurn);
  ASSERT_TRUE(started.answered && !started.err) << started.refusal() << "\n" << s_.stderr_tail();
  const std::string run_id = started.body.value("run_id", "");
  ASSERT_TRUE(stdfs::exists(said()));
  const std::string text = fs::read_file(said()).value_or("");
  EXPECT_NE(text.find("exit 0"), std::string::npos) << text;
  EXPECT_NE(text.find("run " + run_id), std::string::npos) << text;
  EXPECT_NE(text.find("running  [starting]"), std::string::npos) << text;
  EXPECT_EQ(text.find("gone"), std::string::npos) << text;
}

TEST_F(HookCallsE2E, ARecycleWhoseBranchDeleteHookGetsAWorktreeLeavesNothingOfTheRun) {
  s_.ok("flow_put", {{"def", gate_def("work")}});
  const std::string run_id = s_.ok("flow_run", {{"id", "work"}}).value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  const Json run = s_.ok("flow_run_state", {{"run_id", run_id}});
  const stdfs::path folder = run["workdir"].get<std::string>();
  const std::string branch = "vesk/" + folder.filename().string();
  ASSERT_TRUE(branch_exists(branch));
  // While git deletes a branch of a run, before the deletion is committed.
  ASSERT_NO_FATAL_FAILURE(hook("reference-transaction",
                               "[ \"$1\" = prepared ] && grep -q ' 0\\{40\\} refs/heads/vesk/'",
                               "from-hook"));

  s_.ok("flow_approve", {{"run_id", run_id}, {"node_id", "g"}, {"approve", true}});
  ASSERT_NO_FATAL_FAILURE(expect_hook_answered("from-hook"));
  EXPECT_TRUE(testing::eventually([&] { return !branch_exists(branch) && !stdfs::exists(folder); }, kTurn))
      << "the run's branch or folder is left; " << s_.stderr_tail();
  EXPECT_EQ(s_.ok("flow_run_state", {{"run_id", run_id}})["status"], "done");
}

// A reopen of a closed task whose checkout hook completes or deletes that same task: the hook's
// request goes ahead while the reopen's git waits for the hook, both answer, and the reopen says
// what the other did, leaving no worktree of its own.
TEST(HookCallsOwnTaskE2E, AReopenWhoseCheckoutHookEndsItsOwnTaskAnswers) {
  struct Case {
    const char* method;
    const char* reopen_says;
  };
  for (const Case& c :
       {Case{"task_complete", "Task \"Fix login\" was completed and archived by another request; nothing changed."},
        Case{"task_delete", "Task \"Fix login\" was deleted by another request; nothing changed."}}) {
    SCOPED_TRACE(c.method);
    RepoRuntime s;
    const stdfs::path repo = testing::gitfx::make_repo(s.tmp / "repo");
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
    registry::TaskRec task;
    task.id = "t1";
    task.project_id = "p1";
    task.title = "Fix login";
    task.branch = "fix/login";
    task.stage = registry::Stage::done;
    task.done_ts = 1000;
    task.archived_ts = 1000;
    reg.tasks.push_back(task);
    ASSERT_NO_FATAL_FAILURE(s.start_on(s.tmp / "data", reg, {}));
    // The hook speaks to the runtime's socket and writes how its request was answered.
    const stdfs::path said = s.tmp / "hook-said";
    testing::write_program(
        repo / ".git/hooks/post-checkout",
        fmt::format("python3 - > '{0}.part' 2>&1 <<'EOF'\n"
                    "import json, socket\n"
                    "s = socket.socket(socket.AF_UNIX)\ns.connect('{1}')\nf = s.makefile('rw')\n"
                    "def call(i, method, params):\n"
                    "    f.write(json.dumps({{'kind': 'req', 'v': 12, 'id': i, 'method': method, 'params': params}}) + '\\n')\n"
                    "    f.flush()\n"
                    "    for line in f:\n"
                    "        frame = json.loads(line)\n"
                    "        if frame.get('id') == i and frame.get('kind') in ('res', 'err'):\n"
                    "            return frame\n"
                    "call('h', 'handshake', {{'protocol': 12, 'client': 'vesk'}})\n"
                    "frame = call('1', '{2}', {{'task_id': 't1'}})\n"
                    "print(frame['kind'], frame.get('message', ''))\n"
                    "EOF\n"
                    "mv '{0}.part' '{0}'\n",
                    said.string(), (s.home / "runtime.sock").string(), c.method));

    // Well within git's own time-out, which is what a reopen waiting for its hook's request meets.
    const Call reopened = s.call("task_reopen", {{"task_id", "t1"}}, 50s);
    ASSERT_TRUE(reopened.answered) << s.stderr_tail();
    ASSERT_TRUE(stdfs::exists(said)) << s.stderr_tail();
    const std::string text = fs::read_file(said).value_or("");
    EXPECT_TRUE(text.starts_with("res")) << text;
    ASSERT_TRUE(reopened.err) << reopened.body;
    EXPECT_EQ(reopened.err->message, c.reopen_says);
    const std::string listed = testing::gitfx::sh(repo, {"worktree", "list", "--porcelain"});
    EXPECT_EQ(listed.find("fix/login"), std::string::npos) << listed;
    s.quit();
  }
}

}  // namespace
}  // namespace talvo::e2e
