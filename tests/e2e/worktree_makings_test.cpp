// Worktrees a kill cut short, through the socket of a real runtime over a real repository: a new
// worktree killed during its checkout's hook, in which the user then worked, keeps the user's file
// (moved aside) and commit (its branch left) where the next snapshot says; an add killed while git
// holds its entry locked leaves nothing that refuses the retry; a close killed between hiding the
// folder and the registry's save is finished by the next start, never shown lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/crash_walk.h"
#include "e2e/repo_runtime.h"

namespace talvo::e2e {
namespace {

namespace gitfx = testing::gitfx;

// Project "p1" on a repository; the worktrees the runtime makes go under the data root.
class WorktreeMakingsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = gitfx::make_repo(tmp_ / "repo");
    reg_.projects.push_back(testing::one_tree_project(repo_, "w-main", "repo"));
  }
  void TearDown() override {
    // A hook a killed runtime left waiting goes on and ends.
    const int gate = ::open((tmp_ / "gate").c_str(), O_WRONLY | O_NONBLOCK);
    if (gate >= 0) ::close(gate);
    if (s_.c) s_.quit();
  }

  stdfs::path data() const { return tmp_ / "data"; }

  // A post-checkout hook that, in a new worktree, says so through the FIFO "arrived" and then waits
  // on the FIFO "gate", which the test never opens while the runtime lives.
  void hold_checkouts_in_hook() {
    for (const char* fifo : {"arrived", "gate"}) ASSERT_EQ(::mkfifo((tmp_ / fifo).c_str(), 0600), 0);
    const stdfs::path hook = repo_ / ".git" / "hooks" / "post-checkout";
    const std::string once = (tmp_ / "once").string();
    testing::write_file(hook, "#!/bin/sh\ncase \"$PWD\" in '" + repo_.string() + "') exit 0;; esac\n[ -e '" +
                                  once + "' ] && exit 0\n: > '" + once + "'\necho in > '" +
                                  (tmp_ / "arrived").string() + "'\nread line < '" +
                                  (tmp_ / "gate").string() + "'\n");
    stdfs::permissions(hook, stdfs::perms::owner_all);
  }

  // Waits until the hook says it runs.
  bool hook_runs() {
    const int arrived = ::open((tmp_ / "arrived").c_str(), O_RDONLY | O_NONBLOCK);
    if (arrived < 0) return false;
    pollfd p{arrived, POLLIN, 0};
    while (::poll(&p, 1, 200) == 0) {
      if (s_.rt->wait_exit(std::chrono::milliseconds(0))) break;
    }
    ::close(arrived);
    return (p.revents & POLLIN) != 0;
  }

  // The worktrees git lists besides the main one, with their "locked" lines.
  std::string listed_worktrees() {
    const std::string all = gitfx::sh(repo_, {"worktree", "list", "--porcelain"});
    const auto second = all.find("\n\nworktree ");
    return second == std::string::npos ? "" : all.substr(second + 2);
  }

  void kill_runtime() {
    ASSERT_EQ(::kill(s_.rt->pid(), SIGKILL), 0);
    ASSERT_TRUE(s_.rt->wait_exit());
  }

  TempDir tmp_;
  stdfs::path repo_;
  registry::Registry reg_;
  RuntimeSession s_;
};

TEST_F(WorktreeMakingsE2E, AHalfMadeWorktreeKeepsTheUsersFileAndCommitWhereTheRecordSays) {
  ASSERT_NO_FATAL_FAILURE(hold_checkouts_in_hook());
  ASSERT_NO_FATAL_FAILURE(s_.start_on(data(), reg_));
  const Json params{{"project_id", "p1"}, {"label", "Fix"}, {"branch", "fix/x"}};
  ASSERT_TRUE(s_.c->send(protocol::Frame::req("held", "create_worktree", params)));
  ASSERT_TRUE(hook_runs()) << s_.stderr_tail();
  const Json making = crash_impl::record_list(data() / "makings.json", "makings");
  ASSERT_EQ(making.size(), 1u) << making.dump();
  const stdfs::path folder = making[0].value("folder", "");
  ASSERT_NO_FATAL_FAILURE(kill_runtime());

  // The user finds the folder and works in it before the runtime is back.
  gitfx::commit_file(folder, "work.txt", "my work\n", "my work");
  const std::string commit = gitfx::sh(folder, {"rev-parse", "HEAD"});
  testing::write_file(folder / "notes.txt", "mine\n");
  ASSERT_NO_FATAL_FAILURE(s_.restart());

  // Nothing of the user's is gone: the folder is moved aside with the file, the branch left with
  // the commit, and the snapshot says where.
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_EQ(listed_worktrees(), "");
  EXPECT_EQ(gitfx::sh(repo_, {"rev-parse", "refs/heads/fix/x"}), commit);
  const Json snap = s_.snapshot();
  ASSERT_TRUE(snap.contains("kept_worktrees")) << snap.dump();
  ASSERT_EQ(snap["kept_worktrees"].size(), 1u) << snap.dump();
  const Json& kept = snap["kept_worktrees"][0];
  EXPECT_EQ(kept["was"], folder.string());
  EXPECT_EQ(kept["branch"], "fix/x");
  EXPECT_EQ(kept["request"], "create_worktree");
  ASSERT_TRUE(kept.contains("path")) << kept.dump() << "\n" << s_.stderr_tail();
  const stdfs::path aside = kept["path"].get<std::string>();
  EXPECT_EQ(aside.parent_path(), folder.parent_path());
  EXPECT_TRUE(aside.filename().string().starts_with("." + folder.filename().string() + ".kept-unsaved-"));
  EXPECT_EQ(gitfx::read_text(aside / "notes.txt"), "mine\n");
  const auto logged = s_.rt->lines();
  EXPECT_TRUE(std::ranges::any_of(logged, [&](const std::string& l) {
    return l.find("kept it at " + aside.string()) != std::string::npos;
  })) << s_.stderr_tail();

  // The retry takes up the user's branch, commit and all.
  const Json again = s_.changed("create_worktree", params);
  EXPECT_EQ(again["existing_branch"], true) << again.dump();
  EXPECT_EQ(gitfx::sh(folder, {"rev-parse", "HEAD"}), commit);
}

TEST_F(WorktreeMakingsE2E, AnAddKilledWhileGitHoldsItsEntryLockedLeavesNothingThatRefusesTheRetry) {
  // git's renames inside the new worktree's admin folder (its HEAD, its index) take two seconds
  // each, while the entry says "locked initializing".
  s_.env = slowed_renames((repo_ / ".git" / "worktrees").string(), std::chrono::milliseconds(2000));
  ASSERT_NO_FATAL_FAILURE(s_.start_on(data(), reg_));
  const Json params{{"project_id", "p1"}, {"label", "Fix"}, {"branch", "fix/x"}};
  ASSERT_TRUE(s_.c->send(protocol::Frame::req("slow", "create_worktree", params)));
  const auto locked = [&] {
    std::error_code ec;
    for (stdfs::directory_iterator it(repo_ / ".git" / "worktrees", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (gitfx::read_text(it->path() / "locked") == "initializing\n" ||
          gitfx::read_text(it->path() / "locked") == "initializing")
        return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::eventually(locked)) << s_.stderr_tail();
  ASSERT_NO_FATAL_FAILURE(kill_runtime());

  s_.env.clear();
  ASSERT_NO_FATAL_FAILURE(s_.restart());
  EXPECT_EQ(listed_worktrees(), "") << s_.stderr_tail();
  EXPECT_FALSE(git::local_branch_exists(repo_, "fix/x").value());
  const Json made = s_.changed("create_worktree", params);
  EXPECT_EQ(made["existing_branch"], false) << made.dump();
  EXPECT_EQ(listed_worktrees().find("locked"), std::string::npos) << listed_worktrees();
  EXPECT_FALSE(s_.snapshot().contains("kept_worktrees"));
}

// A fresh data root whose repository has the worktree "w-fix" of task "t1" (on fix/x), started with
// `env`; the worktree's folder.
stdfs::path start_with_task_worktree(RuntimeSession& s, const stdfs::path& at, std::vector<std::string> env) {
  const stdfs::path repo = gitfx::make_repo(at / "repo");
  const stdfs::path fix =
      gitfx::add_git_worktree(repo, at / "data" / "worktrees" / "repo" / "fix-x", "fix/x");
  registry::Registry reg;
  reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
  auto task = testing::task_on_own_worktree(reg.projects[0], "t1", "w-fix", fix, "fix-x");
  task.title = "Fix";
  reg.tasks.push_back(task);
  s.env = std::move(env);
  s.start_on(at / "data", reg);
  return fix;
}

TEST_F(WorktreeMakingsE2E, ACloseKilledBetweenTheHideAndTheSaveIsFinishedAtTheRestart) {
  // How many times a start saves the registry on a fresh data root: the close's save comes next.
  std::size_t at_start = 0;
  {
    RuntimeSession counting;
    const stdfs::path log = tmp_ / "writes.log";
    ASSERT_NO_FATAL_FAILURE(start_with_task_worktree(
        counting, tmp_ / "counting",
        preloaded_shim(
            {"TALVO_TEST_FAIL_WRITE=" + (tmp_ / "counting" / "data" / "registry.json").string() + ":0",
             "TALVO_TEST_COUNT_WRITES=" + log.string()})));
    at_start = crash_impl::renames(log, tmp_ / "counting" / "data").size();
    ASSERT_TRUE(counting.changed("close_worktree", {{"worktree_id", "w-fix"}})["removed"].get<bool>());
    ASSERT_EQ(crash_impl::renames(log, tmp_ / "counting" / "data").size(), at_start + 1);
    counting.quit();
  }
  const stdfs::path data = tmp_ / "killed" / "data";
  stdfs::path fix;
  ASSERT_NO_FATAL_FAILURE(
      fix = start_with_task_worktree(
          s_, tmp_ / "killed",
          killed_before_rename((data / "registry.json").string(), static_cast<int>(at_start + 1))));
  const Call cut = s_.call("close_worktree", {{"worktree_id", "w-fix"}});
  const auto ended = s_.rt->wait_exit();
  ASSERT_TRUE(ended && ended->signal == SIGKILL) << cut.refusal() << "\n" << s_.stderr_tail();
  // Killed with the folder hidden and the registry not yet saved.
  EXPECT_FALSE(stdfs::exists(fix));
  EXPECT_NE(gitfx::read_text(data / "removals.json").find(".fix-x.removing-"), std::string::npos);
  EXPECT_NE(gitfx::read_text(data / "registry.json").find("w-fix"), std::string::npos);

  s_.env.clear();
  ASSERT_NO_FATAL_FAILURE(s_.restart());
  const Json snap = s_.snapshot();
  for (const Json& p : snap["projects"]) {
    for (const Json& w : p["worktrees"])
      EXPECT_NE(w["id"], "w-fix") << "shown after the restart: " << w.dump();
  }
  for (const Json& t : snap["tasks"]) EXPECT_FALSE(t.contains("worktree_id")) << t.dump();
  EXPECT_EQ(s_.refused("close_worktree", {{"worktree_id", "w-fix"}}), "unknown_worktree: unknown worktree");
  EXPECT_TRUE(
      testing::eventually([&] { return gitfx::read_text(data / "removals.json") == "{\"removals\":[]}\n"; }));
  const std::string listed = gitfx::sh(tmp_ / "killed" / "repo", {"worktree", "list", "--porcelain"});
  EXPECT_EQ(listed.find("fix-x"), std::string::npos) << listed;
  // The task goes on: its close, sent again, has nothing left to remove, and its branch is free.
  EXPECT_EQ(s_.changed("task_complete", {{"task_id", "t1"}})["task"]["stage"], "done");
  EXPECT_EQ(s_.changed("create_worktree",
                       {{"project_id", "p1"}, {"label", "Fix"}, {"branch", "fix/x"}})["existing_branch"],
            true);
}

}  // namespace
}  // namespace talvo::e2e
