// Requests on a data root whose registry cannot be saved, through the socket of a real runtime: a
// folder named "registry.json.tmp" stands where the atomic writer puts its temporary file, which it
// cannot remove, so every save fails as on a full disk until the folder goes. A request whose save
// failed answers the save's error, and nothing of it reaches the disk later: neither through the
// next request's save nor after a restart. What git made for it is taken back, so a retry starts
// afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "e2e/repo_runtime.h"
#include "support/fake_program.h"

namespace talvo::e2e {
namespace {

namespace gitfx = testing::gitfx;

class RefusedSavesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = gitfx::make_origin(base_);
    registry::Registry reg;
    auto project = testing::kind_project("p1", origin_.clone, protocol::ProjectKind::git, "w-main");
    project.worktree_dir = trees_;
    reg.projects.push_back(std::move(project));
    ASSERT_NO_FATAL_FAILURE(s_.start_on(base_ / "data", reg));
  }
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  // Every registry save fails while the obstacle stands.
  void block_saves() { ASSERT_TRUE(stdfs::create_directory(base_ / "data" / "registry.json.tmp")); }
  void free_saves() { ASSERT_TRUE(stdfs::remove(base_ / "data" / "registry.json.tmp")); }
  std::string registry_file() { return gitfx::read_text(base_ / "data" / "registry.json"); }

  // The tasks of a fresh snapshot titled `title`.
  std::vector<Json> tasks_titled(const std::string& title) {
    std::vector<Json> out;
    const Json snap = s_.snapshot();
    for (const Json& t : snap["tasks"]) {
      if (t.value("title", "") == title) out.push_back(t);
    }
    return out;
  }
  // The paths of the worktrees a fresh snapshot registers.
  std::vector<std::string> registered_worktrees() {
    std::vector<std::string> out;
    const Json snap = s_.snapshot();
    for (const Json& p : snap["projects"]) {
      for (const Json& w : p["worktrees"]) out.push_back(w.value("path", ""));
    }
    return out;
  }
  // What git lists as the clone's worktrees.
  std::vector<std::string> git_worktrees() {
    std::vector<std::string> out;
    const std::string listed = gitfx::sh(origin_.clone, {"worktree", "list", "--porcelain"});
    for (std::size_t at = 0; (at = listed.find("worktree ", at)) != std::string::npos;) {
      const std::size_t end = listed.find('\n', at);
      out.push_back(listed.substr(at + 9, end - at - 9));
      at = end;
    }
    return out;
  }
  // Whether the folder the project's worktrees go to holds nothing (a removal's hidden folder
  // included).
  bool no_tree_folders() {
    std::error_code ec;
    return !stdfs::exists(trees_, ec) || stdfs::is_empty(trees_, ec);
  }

  testing::TempDir tmp_;
  const stdfs::path base_ = stdfs::canonical(tmp_.path());
  const stdfs::path trees_ = base_ / "trees";
  gitfx::Origin origin_;
  RuntimeSession s_;
};

TEST_F(RefusedSavesE2E, ATaskWhoseSaveFailedIsNeverWrittenAndItsRetryMakesOne) {
  ASSERT_NO_FATAL_FAILURE(block_saves());
  const Call refused = s_.call("task_create", {{"project_id", "p1"}, {"title", "Write the report"}});
  ASSERT_TRUE(refused.err) << refused.refusal();
  EXPECT_EQ(refused.err->code, "io") << refused.refusal();
  EXPECT_NE(refused.err->message.find("File exists"), std::string::npos) << refused.refusal();
  EXPECT_EQ(std::ranges::find(refused.events, "registry.changed"), refused.events.end())
      << "a refused task is not announced";
  EXPECT_TRUE(tasks_titled("Write the report").empty()) << "nor kept in memory";

  // The next save that works, another request's, writes nothing of it; nor does a restart find it.
  ASSERT_NO_FATAL_FAILURE(free_saves());
  s_.changed("task_create", {{"project_id", "p1"}, {"title", "Something else"}});
  EXPECT_EQ(registry_file().find("Write the report"), std::string::npos) << registry_file();
  s_.quit();
  ASSERT_NO_FATAL_FAILURE(s_.restart());
  EXPECT_TRUE(tasks_titled("Write the report").empty());
  EXPECT_EQ(tasks_titled("Something else").size(), 1u);

  // The client's retry makes the task, once.
  const Json made = s_.changed("task_create", {{"project_id", "p1"}, {"title", "Write the report"}});
  const auto titled = tasks_titled("Write the report");
  ASSERT_EQ(titled.size(), 1u) << s_.snapshot().dump();
  EXPECT_EQ(titled.front()["id"], made["task"]["id"]);
}

TEST_F(RefusedSavesE2E, AWorktreeWhoseRegistrationFailedIsTakenBackAndItsRetryWorks) {
  const Json params{{"project_id", "p1"}, {"label", "Login"}, {"branch", "feat/login"}};
  const std::vector<std::string> trees_before = git_worktrees();
  ASSERT_NO_FATAL_FAILURE(block_saves());
  const Call refused = s_.call("create_worktree", params);
  ASSERT_TRUE(refused.err) << refused.refusal();
  EXPECT_EQ(refused.err->code, "io") << refused.refusal();
  EXPECT_EQ(std::ranges::find(refused.events, "registry.changed"), refused.events.end());

  // What git made is taken back before the answer: no worktree, no branch; its folder is moved
  // aside at once and deleted in the background.
  EXPECT_EQ(git_worktrees(), trees_before);
  const auto branches = gitfx::local_branches(origin_.clone);
  EXPECT_EQ(std::ranges::find(branches, "feat/login"), branches.end());
  EXPECT_TRUE(testing::eventually([&] { return no_tree_folders(); }));

  ASSERT_NO_FATAL_FAILURE(free_saves());
  s_.changed("task_create", {{"project_id", "p1"}, {"title", "Something else"}});
  const auto registered = registered_worktrees();
  EXPECT_EQ(
      std::ranges::find_if(registered, [&](const std::string& p) { return p.starts_with(trees_.string()); }),
      registered.end())
      << "the next save registers no worktree of it";
  EXPECT_EQ(registry_file().find("feat/login"), std::string::npos);
  EXPECT_TRUE(tasks_titled("Login").empty()) << "nor the task it would have made";

  // The retry finds nothing in its way.
  const Json made = s_.changed("create_worktree", params);
  EXPECT_EQ(made["existing_branch"], false) << made.dump();
  const std::string id = made.value("worktree_id", "");
  s_.quit();
  ASSERT_NO_FATAL_FAILURE(s_.restart());
  bool found = false;
  const Json snap = s_.snapshot();
  for (const Json& p : snap["projects"]) {
    for (const Json& w : p["worktrees"]) {
      if (w.value("id", "") != id) continue;
      found = true;
      EXPECT_EQ(gitfx::head_branch(w.value("path", "")), "feat/login");
    }
  }
  EXPECT_TRUE(found) << "the retried worktree is registered";
  EXPECT_EQ(tasks_titled("Login").size(), 1u);
}

}  // namespace
}  // namespace talvo::e2e
