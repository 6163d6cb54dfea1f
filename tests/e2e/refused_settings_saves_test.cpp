// Requests whose save fails, through the socket of a real runtime: each is answered with the save's
// error, and nothing of it reaches the disk with a later save or comes back after a restart.
#include <gtest/gtest.h>

#include <string>

#include "e2e/repo_runtime.h"
#include "git/git_fixture.h"

namespace talvo::e2e {
namespace {

// A folder where settings.json's temporary file goes: the atomic writer cannot remove it, so every
// save of the settings fails until it goes. The requests that change the settings are refused, and
// the next save that succeeds writes the settings as they were before them.
TEST(RefusedSettingsSavesE2E, ASettingsChangeWhoseSaveFailsIsAnsweredWithTheErrorAndNeverWritten) {
  TempDir tmp;
  const stdfs::path data = tmp / "data";
  registry::Registry reg;
  reg.projects.push_back(
      testing::one_tree_project(testing::gitfx::make_repo(tmp / "repo"), "w-main", "repo"));
  settings::Settings set;
  set.set_worktree_root("/trees/old");
  set.remote.pair_mac("mac-1", "Studio", std::string(64, 'a'));
  RuntimeSession s;
  ASSERT_NO_FATAL_FAILURE(s.start_on(data, reg, set));

  const stdfs::path in_the_way = data / "settings.json.tmp";
  stdfs::create_directories(in_the_way);
  const struct {
    const char* method;
    Json params;
  } refused[] = {
      {"set_settings", {{"worktree_root", "/trees/new"}}},
      {"remote_unpair", {{"device_id", "mac-1"}}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.method);
    const Call got = s.call(r.method, r.params);
    ASSERT_TRUE(got.err) << got.refusal();
    EXPECT_EQ(got.err->code, "io") << got.err->message;
  }
  EXPECT_EQ(s.ok("get_settings", Json::object())["worktree_root"], "/trees/old");

  stdfs::remove(in_the_way);
  EXPECT_EQ(s.ok("set_settings", {{"notify_done", false}})["worktree_root"], "/trees/old");
  s.quit();
  ASSERT_NO_FATAL_FAILURE(s.restart());
  const Json got = s.ok("get_settings", Json::object());
  EXPECT_EQ(got["worktree_root"], "/trees/old");
  EXPECT_EQ(got["notify_done"], false);
  s.quit();
  const auto kept = settings::Settings::load(data / "settings.json");
  ASSERT_EQ(kept.remote.macs.size(), 1U) << "the refused unpair was written";
  EXPECT_EQ(kept.remote.macs[0].device_id, "mac-1");
}

}  // namespace
}  // namespace talvo::e2e
