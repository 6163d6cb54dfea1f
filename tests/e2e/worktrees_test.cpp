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

  struct Answer {
    std::optional<protocol::Frame> frame;
    bool announced = false;
  };

  // Sends the request and reads until its answer has come and, for a success, until
  // "registry.changed" has come too (in whichever order the two arrive).
  Answer ask(const std::string& method, Json params) {
    const std::string id = std::to_string(++seq_);
    Answer a;
    EXPECT_TRUE(r_.c->send(protocol::Frame::req(id, method, std::move(params))));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const bool done = a.frame && (a.announced || a.frame->as_err() != nullptr);
      if (done) break;
      auto frame = r_.c->read_frame(30s);
      if (!frame) break;
      if (const auto* ev = frame->as_event()) {
        a.announced = a.announced || ev->method == "registry.changed";
      } else if ((frame->as_res() && frame->as_res()->id == id) ||
                 (frame->as_err() && frame->as_err()->id == id)) {
        a.frame = std::move(frame);
      }
    }
    return a;
  }

  // The body of a successful, announced answer; the frame's text (failing the test) otherwise.
  Json changed(const std::string& method, Json params) {
    const Answer a = ask(method, params);
    EXPECT_TRUE(a.frame && a.frame->as_res()) << method << ": " << answer_of(a.frame);
    EXPECT_TRUE(a.announced) << method << " sent no registry.changed";
    return answer_of(a.frame);
  }

  // The "code: message" of a refused request.
  std::string refused(const std::string& method, Json params) {
    const Answer a = ask(method, std::move(params));
    if (!a.frame || !a.frame->as_err()) return "not refused: " + answer_of(a.frame).dump();
    return a.frame->as_err()->code + ": " + a.frame->as_err()->message;
  }

  static std::vector<std::string> ids_in(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.value("id", ""));
    return out;
  }

  RepoRuntime r_;
  int seq_ = 0;
};

TEST_F(WorktreesE2E, JoinRenameAndReorderAnswerWithTheChangedRegistry) {
  const stdfs::path repo = r_.tmp / "repo";
  const stdfs::path feat = add_git_worktree(repo, r_.tmp / "repo-feat", "feat");

  // The project must exist, and each path must be one of git's worktrees of it (a number is the
  // empty path).
  EXPECT_EQ(refused("join_worktrees", Json{{"paths", Json::array({feat.string()})}}),
            "error: missing project_id");
  EXPECT_EQ(refused("join_worktrees", Json{{"project_id", "nope"}, {"paths", Json::array({feat.string()})}}),
            "unknown_project: unknown project");
  EXPECT_EQ(refused("join_worktrees", Json{{"project_id", "p1"}, {"paths", Json::array({feat.string(), 7})}}),
            "error: that worktree is not in git worktree list");

  // Joined again after the refusal above adopted it in memory: the same worktree, with its task.
  Json joined =
      changed("join_worktrees", Json{{"project_id", "p1"}, {"paths", Json::array({feat.string()})}});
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
  EXPECT_EQ(changed("join_worktrees", Json{{"project_id", "p1"}})["worktree_ids"], Json::array());

  EXPECT_EQ(refused("rename_worktree", Json{{"worktree_id", id}}), "error: missing name");
  EXPECT_EQ(refused("rename_worktree", Json{{"worktree_id", id}, {"name", 5}}), "error: missing name");
  EXPECT_EQ(refused("rename_worktree", Json{{"worktree_id", id}, {"name", "  "}}),
            "error: Name can't be empty.");
  EXPECT_EQ(refused("rename_worktree", Json{{"worktree_id", "w-main"}, {"name", "Main"}}),
            "error: The main worktree is named after its branch.");
  EXPECT_EQ(refused("rename_worktree", Json{{"worktree_id", "nope"}, {"name", "Other"}}),
            "unknown_worktree: unknown worktree");
  Json renamed = changed("rename_worktree", Json{{"worktree_id", id}, {"name", "  The feature "}});
  EXPECT_EQ(renamed["ok"], true);
  EXPECT_EQ(renamed["snapshot"]["projects"][0]["worktrees"][1]["name"], "The feature");

  // String ids only; with an empty "project_id" the projects are ordered, not this one's worktrees.
  EXPECT_EQ(refused("reorder", Json{{"ids", Json::array({id})}, {"project_id", "nope"}}),
            "unknown_project: unknown project");
  Json moved = changed("reorder", Json{{"ids", Json::array({5, id, "w-main", id})}, {"project_id", "p1"}});
  EXPECT_EQ(moved["ok"], true);
  EXPECT_EQ(ids_in(moved["snapshot"]["projects"][0]["worktrees"]), (std::vector<std::string>{id, "w-main"}));
  Json projects = changed("reorder", Json{{"ids", Json::array({"w-main"})}, {"project_id", ""}});
  EXPECT_EQ(ids_in(projects["snapshot"]["projects"][0]["worktrees"]),
            (std::vector<std::string>{id, "w-main"}));
  EXPECT_EQ(changed("reorder", Json{{"ids", "p1"}})["ok"], true);

  Json file = Json::parse(read_text(r_.tmp / "data" / "registry.json"));
  Json& stored = file["projects"][0]["worktrees"];
  EXPECT_EQ(ids_in(stored), (std::vector<std::string>{id, "w-main"}));
  EXPECT_EQ(stored[0]["name"], "The feature");
}

}  // namespace
}  // namespace talvo::e2e
