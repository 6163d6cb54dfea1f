// Adopting, renaming and ordering worktrees through the socket of a real runtime whose project is
// a real repository: each change answers with a snapshot that shows it, is saved to registry.json
// and is announced to the client with "registry.changed". An import or a join that waits for a
// checkout another request holds in its hooks holds up nobody else.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "support/fake_program.h"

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

// A client of its own for a request that waits, or for the requests asked while another waits.
std::unique_ptr<RuntimeSession> another_client(const stdfs::path& home) {
  auto s = std::make_unique<RuntimeSession>();
  s->home = home;
  s->c = FrameClient::connect(home / "runtime.sock");
  EXPECT_TRUE(s->c);
  if (s->c) {
    EXPECT_TRUE(s->c->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
  }
  return s;
}

// While a create_worktree's post-checkout hook is held by the test, no lock of the repository is
// held across it: an import of the repository's linked worktree and a join of it are answered as
// when nothing else runs, and so are snapshots from another client, the hook still held; once the
// hook ends, the create is answered too.
TEST_F(WorktreesE2E, AnImportOrAJoinDuringAHeldCheckoutWaitsForNoHook) {
  const stdfs::path repo = r_.tmp / "repo";
  const stdfs::path side = add_git_worktree(repo, r_.tmp / "repo-side", "side");
  const stdfs::path started = r_.tmp / "hook-started";
  const stdfs::path release = r_.tmp / "hook-release";
  const stdfs::path hook = repo / ".git/hooks/post-checkout";
  ASSERT_TRUE(fs::write_atomic(
      hook, fmt::format("#!/bin/sh\ntouch '{}'\n{}\n", started.string(), testing::until_exists(release))));
  stdfs::permissions(hook, stdfs::perms::owner_all);

  const struct {
    std::string method;
    Json params;
    std::function<void(const Json&)> check;
  } cases[] = {
      {"import_project",
       {{"path", side.string()}},
       [](const Json& body) {
         EXPECT_EQ(body["project_id"], "p1");
         EXPECT_EQ(body["focused"], true);
         EXPECT_EQ(body["created"], false);
       }},
      {"join_worktrees",
       {{"project_id", "p1"}, {"paths", Json::array({side.string()})}},
       [](const Json& body) { EXPECT_EQ(body["worktree_ids"].size(), 1u) << body.dump(); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    stdfs::remove(started);
    stdfs::remove(release);
    auto creator = another_client(r_.home);
    auto waiter = another_client(r_.home);
    auto prober = another_client(r_.home);
    const Json create{{"project_id", "p1"}, {"label", "held"}, {"branch", fmt::format("held-{}", ++n)}};
    auto creating =
        std::async(std::launch::async, [&] { return creator->call("create_worktree", create, 10min); });
    EXPECT_TRUE(testing::eventually([&] { return stdfs::exists(started); }))
        << "the checkout never ran its hook";
    const Call answered = waiter->call(c.method, c.params, testing::kPatience);
    ASSERT_TRUE(answered.answered && !answered.err) << answered.refusal();
    c.check(answered.body);
    // Several in a row: each is answered while the hook holds the checkout.
    for (int i = 0; i < 3; ++i) {
      const Call snapshot = prober->call("snapshot", Json::object(), testing::kPatience);
      EXPECT_TRUE(snapshot.answered && !snapshot.err) << "snapshot " << i << ": " << snapshot.refusal();
      if (!snapshot.answered) break;
    }
    EXPECT_EQ(creating.wait_for(0s), std::future_status::timeout) << "the hook ended before the test let it";
    ASSERT_TRUE(fs::write_atomic(release, ""));
    const Call created = creating.get();
    EXPECT_TRUE(created.answered && !created.err) << created.refusal();
  }
}

}  // namespace
}  // namespace talvo::e2e
