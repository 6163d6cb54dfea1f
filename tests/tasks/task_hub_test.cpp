#include "tasks/task_hub.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/records.h"

namespace talvo::task_hub {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using Affected = std::vector<AffectedMount>;

registry::TaskMount reference_mount(std::string alias, std::string project, std::string worktree) {
  return {std::move(alias), std::move(project), std::move(worktree), false};
}

// Two hubs that both mount worktrees of p1 (one of them twice), a task without hub on p1, and a
// hub that mounts only p2.
registry::Registry mounting_hubs() {
  registry::Registry r;
  r.tasks.push_back(testing::hub_task("/nonexistent/hubs/a", "p1", "w1", "web"));
  r.tasks.back().id = "t-a";
  r.tasks.back().hub->mounts.push_back(reference_mount("api", "p2", "w2"));
  r.tasks.back().hub->mounts.push_back(reference_mount("web-2", "p1", "w1b"));
  registry::TaskRec bare;
  bare.id = "t-bare";
  bare.project_id = "p1";
  bare.worktree_id = "w1";
  r.tasks.push_back(bare);
  r.tasks.push_back(testing::hub_task("/nonexistent/hubs/b", "p2", "w2", "api"));
  r.tasks.back().id = "t-b";
  r.tasks.push_back(testing::hub_task("/nonexistent/hubs/c", "p1", "w1", "site"));
  r.tasks.back().id = "t-c";
  return r;
}

TEST(AffectedHubs, ListsMountsInTaskThenMountOrder) {
  const registry::Registry reg = mounting_hubs();
  EXPECT_EQ(affected_hubs_for_project(reg, "p1"),
            (Affected{{"t-a", "web"}, {"t-a", "web-2"}, {"t-c", "site"}}));
  EXPECT_EQ(affected_hubs_for_project(reg, "p2"), (Affected{{"t-a", "api"}, {"t-b", "api"}}));
  EXPECT_EQ(affected_hubs_for_worktree(reg, "w1"), (Affected{{"t-a", "web"}, {"t-c", "site"}}));
  EXPECT_EQ(affected_hubs_for_worktree(reg, "w1b"), (Affected{{"t-a", "web-2"}}));
  // Exact ids only: neither a prefix nor the other kind of id matches.
  for (const std::string id : {"p", "w1 ", "", "t-a"}) {
    EXPECT_EQ(affected_hubs_for_project(reg, id), Affected{}) << id;
    EXPECT_EQ(affected_hubs_for_worktree(reg, id), Affected{}) << id;
  }
  EXPECT_EQ(affected_hubs_for_worktree(reg, "p1"), Affected{});
}

// Every kind of entry a path can hold, made fresh under `dir`.
struct PathEntries {
  stdfs::path link_to_folder, dangling_link, file, folder, missing;

  explicit PathEntries(const stdfs::path& dir) {
    stdfs::create_directories(dir / "target");
    link_to_folder = dir / "link";
    stdfs::create_directory_symlink(dir / "target", link_to_folder);
    dangling_link = dir / "dangling";
    stdfs::create_symlink(dir / "nowhere", dangling_link);
    file = dir / "file";
    testing::write_file(file, "keep\n");
    folder = dir / "folder";
    stdfs::create_directories(folder / "inside");
    missing = dir / "missing";
  }
};

TEST(RemoveSymlink, RemovesLinksOnlyAndNeverFails) {
  TempDir tmp;
  const PathEntries e(tmp.path());
  for (const auto& p : {e.link_to_folder, e.dangling_link, e.file, e.folder, e.missing}) remove_symlink(p);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(e.link_to_folder)));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(e.dangling_link)));
  // What a link pointed at stays, and so do files and folders named like a mount.
  EXPECT_TRUE(stdfs::is_directory(tmp / "target"));
  EXPECT_EQ(testing::gitfx::read_text(e.file), "keep\n");
  EXPECT_TRUE(stdfs::is_directory(e.folder / "inside"));
}

TEST(CleanupUnlinkedMounts, RemovesTheListedLinksOfHubsThatRemain) {
  TempDir tmp;
  const stdfs::path target = tmp / "repo";
  stdfs::create_directories(target);
  registry::Registry reg;
  const auto hub = [&](const std::string& id) {
    const stdfs::path dir = tmp / "hubs" / id;
    stdfs::create_directories(dir);
    for (const char* alias : {"web", "api"}) stdfs::create_directory_symlink(target, dir / alias);
    reg.tasks.push_back(testing::hub_task(dir, "p1", "w1", "web"));
    reg.tasks.back().id = id;
    return dir;
  };
  const stdfs::path a = hub("t-a");
  const stdfs::path b = hub("t-b");
  // A task whose hub record went away keeps whatever its old folder holds.
  const stdfs::path gone = hub("t-gone");
  reg.tasks.back().hub.reset();
  testing::write_file(a / "notes", "mine\n");

  cleanup_unlinked_mounts(reg, {{"t-a", "web"},
                                {"t-a", "notes"},
                                {"t-b", "api"},
                                {"t-gone", "web"},
                                {"t-missing", "web"},
                                {"t-a", "absent"}});

  const auto linked = [](const stdfs::path& p) { return stdfs::is_symlink(stdfs::symlink_status(p)); };
  EXPECT_FALSE(linked(a / "web"));
  EXPECT_TRUE(linked(a / "api"));
  EXPECT_EQ(testing::gitfx::read_text(a / "notes"), "mine\n");
  EXPECT_TRUE(linked(b / "web"));
  EXPECT_FALSE(linked(b / "api"));
  EXPECT_TRUE(linked(gone / "web"));
  EXPECT_TRUE(stdfs::is_directory(target));
  // Mount records are the registry removal's business, not the clean-up's.
  EXPECT_EQ(reg.tasks[0].hub->mounts.size(), 1u);
}

TEST(Slugify, LowerCaseWordsJoinedBySingleHyphensAtMostFortyCharacters) {
  const std::string forty_five(45, 'W');
  const std::string thirty_nine(39, 'a');
  const struct {
    std::string title;
    std::string want;
  } cases[] = {
      {"  Fix the API + web client \t", "fix-the-api-web-client"},
      {"Release 2.0.1", "release-2-0-1"},
      {"snake_case__name", "snake-case-name"},
      {"--[Leading] and trailing!!", "leading-and-trailing"},
      // Every character beyond ASCII separates, however many bytes it takes.
      {"\u00dcn\u00efcode Title!", "n-code-title"},
      {"caf\u00e9\U0001F600bar", "caf-bar"},
      {"", ""},
      {" \t\n", ""},
      {"!?_ -- ...", ""},
      {"\u65e5\u672c\u8a9e \u00e9\u00e8", ""},
      {forty_five, std::string(40, 'w')},
      // The cut counts a "-" and leaves none at the end.
      {thirty_nine + " b", thirty_nine},
      {thirty_nine + "x b", thirty_nine + "x"},
      {"ab " + std::string(60, 'c'), "ab-" + std::string(37, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.title), c.want) << c.title;
}

}  // namespace
}  // namespace talvo::task_hub
