// Requests on a runtime whose registry cannot be saved (a folder named "registry.json.tmp" stands
// where the atomic writer puts its temporary file, as a full disk would refuse it): each answers
// the save's error and leaves the registry, the worktree it would have removed and the agents on
// it as they were.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "git/git_fixture.h"
#include "runtime/fission.h"
#include "runtime/methods.h"
#include "runtime/runtime.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// Task "t1" on its own worktree "w-fix" of project "p-api", where agent "a-in" works; task "t2"
// has no worktree.
class RefusedSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = testing::make_test_runtime(base_);
    ASSERT_TRUE(rt_);
    gitfx::make_repo(api_);
    gitfx::add_git_worktree(api_, fix_, "fix/x");
    ASSERT_TRUE(testing::seed_task_on_worktree(*rt_, api_, fix_));
  }

  testing::TempDir dir_;
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path api_ = base_ / "src/api";
  const stdfs::path fix_ = base_ / "wt/fix-x";
  std::shared_ptr<Runtime> rt_;
};

TEST_F(RefusedSaves, EachRequestAnswersTheSaveErrorAndChangesNothing) {
  const struct {
    const char* method;
    Json params;
  } cases[] = {
      {"task_create", {{"project_id", "p-api"}, {"title", "More"}}},
      {"task_update", {{"task_id", "t1"}, {"title", "Renamed"}, {"stage", "blocked"}}},
      {"task_log", {{"task_id", "t1"}, {"text", "half way"}}},
      {"task_set_lead", {{"task_id", "t1"}, {"agent_id", "a-in"}}},
      {"task_complete", {{"task_id", "t2"}, {"keep_worktree", true}}},
      // Through the teardown, the delete and the close: the worktree's folder was moved aside
      // when the save failed, and goes back.
      {"task_cancel", {{"task_id", "t1"}}},
      {"task_delete", {{"task_id", "t1"}}},
      {"close_worktree", {{"worktree_id", "w-fix"}}},
      {"rename_worktree", {{"worktree_id", "w-fix"}, {"name", "better"}}},
      // A hub made for the request goes with it.
      {"task_create_hub", {{"project_ids", {"p-api"}}, {"title", "Hub"}}},
      {"task_mount", {{"task_id", "t2"}, {"project", "p-api"}}},
      {"close_agent", {{"agent_id", "a-in"}}},
      {"set_agent_title", {{"agent_id", "a-in"}, {"title", "Helper"}}},
      {"set_auto_allow", {{"agent_id", "a-in"}, {"on", true}}},
  };
  const Guards guards{guard_council_member_fission, guard_flow_node_fission};
  const std::string before = rt_->shared().registry.lock()->to_ojson().dump();
  const std::string file_before = *fs::read_file(rt_->shared().paths.registry());
  ASSERT_TRUE(stdfs::create_directory(fs::tmp_sibling(rt_->shared().paths.registry())));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = call_method(*rt_, methods(), guards, c.method, c.params);
    ASSERT_FALSE(r) << "answered ok while its save failed";
    EXPECT_EQ(r.error().kind(), error::Kind::io) << r.error().fmt();
    EXPECT_EQ(rt_->shared().registry.lock()->to_ojson().dump(), before) << "nothing stays in memory";
    EXPECT_TRUE(stdfs::exists(fix_ / ".git")) << "the worktree is back in its place";
    EXPECT_EQ(gitfx::head_branch(fix_), "fix/x");
  }
  EXPECT_EQ(*fs::read_file(rt_->shared().paths.registry()), file_before);
  const stdfs::path hubs = rt_->shared().paths.tasks;
  EXPECT_TRUE(!stdfs::exists(hubs) || stdfs::is_empty(hubs)) << "no hub folder is left";
}

}  // namespace
}  // namespace talvo::runtime
