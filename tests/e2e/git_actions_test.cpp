// Staging, diffing and pushing worktrees over the socket, on real repositories: the refusals a
// client sees word for word, the commit count of the git state, a push that sets the upstream on
// a bare origin, and a plain-folder project that turns git once its folder holds a repository.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/repo_runtime.h"
#include "git/git_fixture.h"
#include "store/registry/registry.h"
#include "support/base/temp_dir.h"
#include "support/records.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;
using e2e::Call;
using e2e::RuntimeSession;
using testing::TempDir;

// The answer to one request: its body, or "<code>: <message>" for a refusal, with the number of
// "registry.changed" events that arrived before it.
struct Answer {
  Json body;
  std::string error;
  int changed = 0;
};

// A runtime over: "w-repo", a clone of a bare origin on the branch "feature" that origin does not
// have; "w-solo", a repository without remotes holding 25 commits; "w-gone", a worktree whose
// folder was deleted; "w-plain", the main worktree of a plain-folder project; "w-hub", the root
// worktree of a task hub.
class GitActions : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = gitfx::make_origin(tmp_.path());
    gitfx::start_branch(origin_.clone, "feature", "f.txt", "feature work");
    const stdfs::path solo = gitfx::make_repo(tmp_ / "solo");
    for (int i = 1; i < 25; ++i) {
      gitfx::sh(solo, {"commit", "-q", "--allow-empty", "-m", "step " + std::to_string(i)});
    }
    stdfs::create_directories(tmp_ / "plain");
    testing::write_file(tmp_ / "plain" / "notes.txt", "notes\n");
    stdfs::create_directories(tmp_ / "hub");

    registry::ProjectRec cloned =
        testing::kind_project("p-repo", origin_.clone, protocol::ProjectKind::git, "w-repo");
    registry::WorktreeRec gone = cloned.worktrees[0];
    gone.id = "w-gone";
    gone.path = tmp_ / "gone";
    cloned.worktrees.push_back(gone);
    registry::Registry reg;
    reg.projects = {
        cloned,
        testing::kind_project("p-solo", solo, protocol::ProjectKind::git, "w-solo"),
        testing::kind_project("p-plain", tmp_ / "plain", protocol::ProjectKind::folder, "w-plain"),
    };
    registry::TaskRec hubbed;
    hubbed.id = "t-hub";
    hubbed.hub = registry::TaskHub{
        "hub", tmp_ / "hub", "w-hub", testing::one_tree_project(tmp_ / "hub", "w-hub").worktrees[0], {}};
    reg.tasks = {hubbed};
    ASSERT_NO_FATAL_FAILURE(s_.start_on(tmp_ / "data", reg));
  }

  void TearDown() override {
    if (s_.c) s_.quit();
  }

  Answer call(const std::string& method, Json params) {
    const Call r = s_.call(method, std::move(params));
    return Answer{r.body, r.answered && !r.err ? std::string() : r.refusal(), static_cast<int>(r.changes())};
  }

  // The changed paths of a git state, as "<status><'+' when staged, else ' '><path>".
  static std::vector<std::string> changes(const Json& state) {
    std::vector<std::string> out;
    for (const auto& c : state.value("changes", Json::array())) {
      out.push_back(c.value("status", "") + (c.value("staged", false) ? "+" : " ") + c.value("path", ""));
    }
    return out;
  }

  TempDir tmp_;
  gitfx::Origin origin_;
  RuntimeSession s_;
};

TEST_F(GitActions, RefusalsReadAsTheClientSeesThem) {
  const std::string written = (tmp_ / "written").string();
  const struct {
    std::string method;
    Json params;
    std::string want;
  } cases[] = {
      {"git_diff", Json::object(), "error: missing worktree_id"},
      {"git_diff", {{"worktree_id", "nope"}}, "error: missing path"},
      {"git_diff", {{"worktree_id", "w-repo"}, {"path", 3}}, "error: missing path"},
      {"git_stage", {{"worktree_id", 7}}, "error: missing worktree_id"},
      {"git_push", Json::object(), "error: missing worktree_id"},
      {"git_stage", {{"worktree_id", "nope"}}, "unknown_worktree: unknown worktree"},
      {"git_diff",
       {{"worktree_id", "w-repo"}, {"path", "f.txt"}, {"commit", "--output=" + written}},
       "git: git: bad git argument: --output=" + written},
      {"git_diff",
       {{"worktree_id", "w-repo"}, {"path", ".git/config"}},
       "git: git: bad git argument: .git/config"},
      {"git_diff", {{"worktree_id", "w-repo"}, {"path", "./.git"}}, "git: git: bad git argument: ./.git"},
      {"git_stage",
       {{"worktree_id", "w-repo"}, {"path", ".git/config"}},
       "git: git: bad git argument: .git/config"},
      {"git_push", {{"worktree_id", "w-solo"}}, "git: git: No remote named origin."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.method, c.params).error, c.want) << c.method << " " << c.params;
  EXPECT_FALSE(stdfs::exists(written));

  // Every git request on a worktree git must not touch.
  for (const std::string method : {"git_diff", "git_stage", "git_push"}) {
    const Json base = method == "git_diff" ? Json{{"path", "notes.txt"}} : Json::object();
    const struct {
      std::string worktree;
      std::string want;
    } refused[] = {
        {"w-plain", "not_git: not a git repository"},
        {"w-hub", "not_git: not a git repository"},
        {"w-gone", "lost: worktree path is gone"},
    };
    for (const auto& r : refused) {
      Json params = base;
      params["worktree_id"] = r.worktree;
      EXPECT_EQ(call(method, params).error, r.want) << method << " " << r.worktree;
    }
  }
}

TEST_F(GitActions, CommitCountFallsBackToTheDefault) {
  const struct {
    Json n;
    std::size_t want;
  } cases[] = {{-1, 20}, {2.5, 20}, {"10", 20}, {nullptr, 20}, {3, 3}, {0, 0}, {100, 25}};
  for (const auto& c : cases) {
    const Answer a = call("git_stage", {{"worktree_id", "w-solo"}, {"n", c.n}});
    ASSERT_EQ(a.error, "") << c.n;
    EXPECT_EQ(a.body["state"]["commits"].size(), c.want) << c.n;
  }
}

TEST_F(GitActions, StageDiffAndPushToABareOrigin) {
  const stdfs::path repo = origin_.clone;
  testing::write_file(repo / "*.txt", "star\n");
  testing::write_file(repo / "other.txt", "other\n");
  testing::write_file(tmp_ / "secret.txt", "SECRET\n");
  stdfs::create_symlink(tmp_ / "secret.txt", repo / "link");

  // A pattern is a file name; an untracked link is its link text.
  Answer a = call("git_diff", {{"worktree_id", "w-repo"}, {"path", "*.txt"}, {"commit", ""}});
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.body["path"], "*.txt");
  EXPECT_NE(a.body["patch"].get<std::string>().find("+star"), std::string::npos) << a.body;
  EXPECT_EQ(a.body["patch"].get<std::string>().find("other"), std::string::npos) << a.body;
  a = call("git_diff", {{"worktree_id", "w-repo"}, {"path", "link"}});
  ASSERT_EQ(a.error, "");
  EXPECT_NE(a.body["patch"].get<std::string>().find("+" + (tmp_ / "secret.txt").string()), std::string::npos)
      << a.body;
  EXPECT_EQ(a.body["patch"].get<std::string>().find("SECRET"), std::string::npos) << a.body;
  EXPECT_EQ(a.changed, 0);

  a = call("git_stage", {{"worktree_id", "w-repo"}, {"path", "*.txt"}});
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(changes(a.body["state"]), (std::vector<std::string>{"A+*.txt", "? link", "? other.txt"}));
  // Only JSON false unstages; an empty path means every change.
  a = call("git_stage", {{"worktree_id", "w-repo"}, {"on", false}, {"path", ""}});
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(changes(a.body["state"]), (std::vector<std::string>{"? *.txt", "? link", "? other.txt"}));
  a = call("git_stage", {{"worktree_id", "w-repo"}, {"on", "no"}});
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(changes(a.body["state"]), (std::vector<std::string>{"A+*.txt", "A+link", "A+other.txt"}));
  EXPECT_EQ(a.changed, 0);
  EXPECT_FALSE(a.body["state"].contains("upstream"));

  a = call("git_push", {{"worktree_id", "w-repo"}, {"n", 1}});
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.changed, 1);
  EXPECT_EQ(a.body["state"]["upstream"], "origin/feature");
  EXPECT_EQ(a.body["state"]["commits"].size(), 1u);
  a.body.erase("state");
  EXPECT_EQ(a.body,
            (Json{{"ahead", 0}, {"behind", 0}, {"branch", "feature"}, {"upstream", "origin/feature"}}));
  EXPECT_EQ(gitfx::sh(origin_.bare, {"rev-parse", "feature"}), gitfx::sh(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(gitfx::sh(repo, {"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/feature");
}

TEST_F(GitActions, APlainFolderTurnsGitAfterInit) {
  EXPECT_EQ(call("git_stage", {{"worktree_id", "w-plain"}}).error, "not_git: not a git repository");
  gitfx::sh(tmp_ / "plain", {"init", "-q", "-b", "main"});

  const Answer diffed = call("git_diff", {{"worktree_id", "w-plain"}, {"path", "notes.txt"}});
  ASSERT_EQ(diffed.error, "");
  EXPECT_NE(diffed.body["patch"].get<std::string>().find("+notes"), std::string::npos) << diffed.body;
  const Answer staged = call("git_stage", {{"worktree_id", "w-plain"}});
  ASSERT_EQ(staged.error, "");
  EXPECT_EQ(changes(staged.body["state"]), (std::vector<std::string>{"A+notes.txt"}));
  const Answer snapshot = call("snapshot", Json::object());
  ASSERT_EQ(snapshot.error, "");
  EXPECT_EQ(snapshot.body["projects"][2]["kind"], "git") << snapshot.body["projects"];

  // Whichever saw the repository first (the request or the project watcher) announced it, once;
  // the frame may overtake the answer of the request that caused it or trail it.
  EXPECT_EQ(staged.changed + diffed.changed + snapshot.changed, 1);
}

}  // namespace
}  // namespace talvo
