// A project's setup script through the socket of a real runtime: "run_setup" answers at once, the
// script runs in the worktree's "setup" terminal with its environment, the worktree's "setup"
// shows how it ended, and a runtime that stops while a script runs shows it interrupted after its
// next start.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "e2e/repo_runtime.h"
#include "support/fake_program.h"

namespace talvo::e2e {
namespace {

using testing::gitfx::add_git_worktree;
using testing::gitfx::read_text;

class SetupE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(r_.start({}));
    feat_ = add_git_worktree(r_.tmp / "repo", r_.tmp / "repo-feat", "feat");
    const Json joined =
        r_.ok("join_worktrees", Json{{"project_id", "p1"}, {"paths", Json::array({feat_.string()})}});
    ASSERT_EQ(joined["worktree_ids"].size(), 1U) << joined.dump();
    id_ = joined["worktree_ids"][0].get<std::string>();
  }
  void TearDown() override {
    if (r_.c) r_.quit();
  }

  void set_script(const std::string& script) {
    const Json set = r_.ok("set_project_settings", Json{{"project_id", "p1"}, {"setup_script", script}});
    ASSERT_TRUE(set.is_object()) << set.dump();
  }

  Json setup_now() { return r_.setup_of(id_); }
  Json settled_setup() { return r_.settled_setup(id_); }

  RepoRuntime r_;
  stdfs::path feat_;
  std::string id_;
};

TEST_F(SetupE2E, ScriptExitStatusAndEnvironmentLandOnTheWorktree) {
  EXPECT_EQ(r_.refused("run_setup", Json::object()), "error: missing worktree_id");
  EXPECT_EQ(r_.refused("run_setup", Json{{"worktree_id", id_}}), "error: This project has no setup script.");

  const std::string script = "printenv VESK_SETUP_SCRIPT VESK_PROJECT_ROOT > env.txt; exit 3";
  ASSERT_NO_FATAL_FAILURE(set_script(script));
  EXPECT_EQ(r_.ok("run_setup", Json{{"worktree_id", id_}}), (Json{{"ok", true}}));
  EXPECT_EQ(settled_setup(), (Json{{"state", "failed"}, {"code", 3}}));
  EXPECT_EQ(read_text(feat_ / "env.txt"), script + "\n" + (r_.tmp / "repo").string() + "\n");
  const Json file = Json::parse(read_text(r_.tmp / "data" / "registry.json"));
  EXPECT_EQ(file["projects"][0]["worktrees"][1]["setup"], (Json{{"state", "failed"}, {"code", 3}}));
}

TEST_F(SetupE2E, SecondRunWhileTheScriptSleepsIsRefused) {
  ASSERT_NO_FATAL_FAILURE(set_script(testing::until_exists("go", "0.05")));
  EXPECT_EQ(r_.ok("run_setup", Json{{"worktree_id", id_}}), (Json{{"ok", true}}));
  EXPECT_EQ(setup_now(), (Json{{"state", "running"}}));
  EXPECT_EQ(r_.refused("run_setup", Json{{"worktree_id", id_}}), "error: Setup is still running.");
  testing::write_file(feat_ / "go", "");
  EXPECT_EQ(settled_setup(), (Json{{"state", "ok"}}));
}

TEST_F(SetupE2E, RuntimeStoppedWhileAScriptRunsShowsItInterruptedAfterItsNextStart) {
  ASSERT_NO_FATAL_FAILURE(set_script(testing::until_exists("go", "0.05")));
  // Asked to quit, and killed outright.
  for (const bool crash : {false, true}) {
    EXPECT_EQ(r_.ok("run_setup", Json{{"worktree_id", id_}}), (Json{{"ok", true}})) << crash;
    ASSERT_EQ(setup_now(), (Json{{"state", "running"}})) << crash;
    if (crash) {
      ASSERT_NO_FATAL_FAILURE(r_.crash_and_restart());
    } else {
      r_.quit();
      ASSERT_NO_FATAL_FAILURE(r_.restart());
    }
    EXPECT_EQ(setup_now(), (Json{{"state", "interrupted"}})) << crash;
  }
  // Lets a shell that outlived its runtime end.
  testing::write_file(feat_ / "go", "");
}

}  // namespace
}  // namespace talvo::e2e
