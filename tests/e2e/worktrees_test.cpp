// Adopting, renaming and ordering worktrees through the socket of a real runtime whose project is
// a real repository: each change answers with a snapshot that shows it, is saved to registry.json
// and is announced to the client with "registry.changed".
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/repo_runtime.h"

namespace talvo::e2e {
namespace {

using testing::gitfx::add_git_worktree;
using testing::gitfx::read_text;

class WorktreesE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(r_.start({})); }
  void TearDown() override {
    if (r_.c) r_.quit();
  }

  static std::vector<std::string> ids_in(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.value("id", ""));
    return out;
  }

  RepoRuntime r_;
};

TEST_F(WorktreesE2E, JoinRenameAndReorderAnswerWithTheChangedRegistry) {
  const stdfs::path repo = r_.tmp / "repo";
  const stdfs::path feat = add_git_worktree(repo, r_.tmp / "repo-feat", "feat");

  // The project must exist, and each path must be one of git's worktrees of it (a number is the
  // empty path).
  EXPECT_EQ(r_.refused("join_worktrees", Json{{"paths", Json::array({feat.string()})}}),
            "error: missing project_id");
  EXPECT_EQ(
      r_.refused("join_worktrees", Json{{"project_id", "nope"}, {"paths", Json::array({feat.string()})}}),
      "unknown_project: unknown project");
  EXPECT_EQ(
      r_.refused("join_worktrees", Json{{"project_id", "p1"}, {"paths", Json::array({feat.string(), 7})}}),
      "error: that worktree is not in git worktree list");

  // Joined again after the refusal above adopted it in memory: the same worktree, with its task.
  Json joined =
      r_.changed("join_worktrees", Json{{"project_id", "p1"}, {"paths", Json::array({feat.string()})}});
  ASSERT_EQ(joined["worktree_ids"].size(), 1u) << joined.dump();
  const std::string id = joined["worktree_ids"][0].get<std::string>();
  Json& trees = joined["snapshot"]["projects"][0]["worktrees"];
  EXPECT_EQ(ids_in(trees), (std::vector<std::string>{"w-main", id}));
  EXPECT_EQ(trees[1]["name"], "feat");
  Json& tasks = joined["snapshot"]["tasks"];
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  EXPECT_EQ(trees[1]["task"], tasks[0]["id"]);
  EXPECT_EQ(tasks[0]["title"], "feat");
  EXPECT_EQ(tasks[0]["stage"], "in_progress");
  EXPECT_EQ(tasks[0]["worktree_id"], id);
  EXPECT_EQ(tasks[0]["branch"], "feat");
  EXPECT_EQ(r_.changed("join_worktrees", Json{{"project_id", "p1"}})["worktree_ids"], Json::array());

  EXPECT_EQ(r_.refused("rename_worktree", Json{{"worktree_id", id}}), "error: missing name");
  EXPECT_EQ(r_.refused("rename_worktree", Json{{"worktree_id", id}, {"name", 5}}), "error: missing name");
  EXPECT_EQ(r_.refused("rename_worktree", Json{{"worktree_id", id}, {"name", "  "}}),
            "error: Name can't be empty.");
  EXPECT_EQ(r_.refused("rename_worktree", Json{{"worktree_id", "w-main"}, {"name", "Main"}}),
            "error: The main worktree is named after its branch.");
  EXPECT_EQ(r_.refused("rename_worktree", Json{{"worktree_id", "nope"}, {"name", "Other"}}),
            "unknown_worktree: unknown worktree");
  Json renamed = r_.changed("rename_worktree", Json{{"worktree_id", id}, {"name", "  The feature "}});
  EXPECT_EQ(renamed["ok"], true);
  EXPECT_EQ(renamed["snapshot"]["projects"][0]["worktrees"][1]["name"], "The feature");

  // String ids only; with an empty "project_id" the projects are ordered, not this one's worktrees.
  EXPECT_EQ(r_.refused("reorder", Json{{"ids", Json::array({id})}, {"project_id", "nope"}}),
            "unknown_project: unknown project");
  Json moved = r_.changed("reorder", Json{{"ids", Json::array({5, id, "w-main", id})}, {"project_id", "p1"}});
  EXPECT_EQ(moved["ok"], true);
  EXPECT_EQ(ids_in(moved["snapshot"]["projects"][0]["worktrees"]), (std::vector<std::string>{id, "w-main"}));
  Json projects = r_.changed("reorder", Json{{"ids", Json::array({"w-main"})}, {"project_id", ""}});
  EXPECT_EQ(ids_in(projects["snapshot"]["projects"][0]["worktrees"]),
            (std::vector<std::string>{id, "w-main"}));
  EXPECT_EQ(r_.changed("reorder", Json{{"ids", "p1"}})["ok"], true);

  Json file = Json::parse(read_text(r_.tmp / "data" / "registry.json"));
  Json& stored = file["projects"][0]["worktrees"];
  EXPECT_EQ(ids_in(stored), (std::vector<std::string>{id, "w-main"}));
  EXPECT_EQ(stored[0]["name"], "The feature");
}

}  // namespace
}  // namespace talvo::e2e
