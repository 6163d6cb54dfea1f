// Committing, rolling back and summarising worktrees and listing a project's branches and
// joinable worktrees over the socket, on real repositories: the refusals a client sees word for
// word, the answers of the changes that succeed, and the folders a joinable list leaves out.
#include <filesystem>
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

// A runtime over: "w-solo", the main worktree of the repository "p-solo" (25 commits, README
// tracked, "*.log" ignored); "w-gone", a worktree of it whose folder was deleted; "w-plain", the
// main worktree of a plain-folder project; "w-hub", the root worktree of a task hub; and the
// project "p-gone", whose folder is gone.
class WorktreeGit : public ::testing::Test {
 protected:
  // The registry and settings are complete before start_on runs, since the runtime is started on
  // them; each test then talks to a runtime that already knows these projects.
  void SetUp() override {
    solo_ = gitfx::make_repo(tmp_ / "solo");
    // The ignore rule is committed, not just written, so solo_ starts with a clean tree: the
    // "Nothing to commit." check relies on that, and the rollback of debug.log relies on the rule
    // itself.
    testing::write_file(solo_ / ".gitignore", "*.log\n");
    gitfx::sh(solo_, {"add", "-A"});
    gitfx::sh(solo_, {"commit", "-q", "-m", "ignore logs"});
    // These two folders exist but hold no repository, which yields not_git or kind "none". The
    // folders "gone" and "vanished" are named in the registry below and not created, which yields
    // the lost and folder-gone answers.
    stdfs::create_directories(tmp_ / "plain");
    stdfs::create_directories(tmp_ / "hub");

    registry::ProjectRec solo = testing::kind_project("p-solo", solo_, protocol::ProjectKind::git, "w-solo");
    solo.worktrees.push_back(testing::named_worktree("w-gone", tmp_ / "gone", "gone"));
    registry::Registry reg;
    reg.projects = {
        solo,
        testing::kind_project("p-plain", tmp_ / "plain", protocol::ProjectKind::folder, "w-plain"),
        testing::kind_project("p-gone", tmp_ / "vanished", protocol::ProjectKind::git, "w-vanished"),
    };
    registry::TaskRec hubbed;
    hubbed.id = "t-hub";
    hubbed.hub = registry::TaskHub{
        "hub", tmp_ / "hub", "w-hub", testing::one_tree_project(tmp_ / "hub", "w-hub").worktrees[0], {}};
    reg.tasks = {hubbed};
    settings::Settings set;
    // Hubs made during a test land under the temporary folder, so task_create_hub leaves nothing
    // outside it.
    set.tasks_hub_root = tmp_ / "hubs";
    ASSERT_NO_FATAL_FAILURE(s_.start_on(tmp_ / "data", reg, set));
  }

  void TearDown() override {
    // When the start fails there is no client, and TearDown still runs, so quitting is
    // conditional.
    if (s_.c) s_.quit();
  }

  // Declared first and therefore destroyed last: the runtime session goes away before the folder
  // it works in is removed.
  TempDir tmp_;
  stdfs::path solo_;
  RuntimeSession s_;
};

// One conflicted repository serves the whole table, so every refusal must leave it untouched for
// the cases after it; the README comparison at the end confirms that.
TEST_F(WorktreeGit, RefusalsReadAsTheClientSeesThemAndChangeNothing) {
  // Unresolved conflicts: two branches that change README differently, merged.
  gitfx::sh(solo_, {"checkout", "-q", "-b", "other"});
  gitfx::commit_file(solo_, "README", "other\n", "other side");
  gitfx::sh(solo_, {"checkout", "-q", "main"});
  // Without this second commit main would be an ancestor of other, and the merge would
  // fast-forward instead of stopping on a conflict.
  gitfx::commit_file(solo_, "README", "main\n", "main side");
  ASSERT_FALSE(gitfx::sh_ok(solo_, {"merge", "-q", "other"}));
  // Keeps the text with git's conflict markers, so a refused commit or rollback that rewrote
  // README would show up.
  const std::string conflicted = gitfx::read_text(solo_ / "README");

  // The order of the checks matters here: w-solo has conflicts in both of its message cases, yet
  // an empty message is answered as empty, so the message is checked before the state of the tree.
  const struct {
    std::string method;
    Json params;
    std::string want;
  } cases[] = {
      {"git_commit", {{"worktree_id", "w-solo"}}, "error: missing message"},
      {"git_commit", {{"message", "x"}}, "error: missing worktree_id"},
      {"git_commit", {{"worktree_id", "w-solo"}, {"message", ""}}, "git: git: Commit message is empty."},
      {"git_commit", {{"worktree_id", "w-solo"}, {"message", "m"}}, "git: git: Unresolved conflicts."},
      {"git_commit", {{"worktree_id", "w-plain"}, {"message", "m"}}, "not_git: not a git repository"},
      {"git_commit", {{"worktree_id", "w-gone"}, {"message", "m"}}, "lost: worktree path is gone"},
      {"git_rollback", {{"worktree_id", "nope"}}, "unknown_worktree: unknown worktree"},
      {"git_rollback", {{"worktree_id", "w-hub"}}, "not_git: not a git repository"},
      {"git_summary", {{"worktree_id", "nope"}}, "unknown_worktree: unknown worktree"},
      {"git_summary", Json::object(), "error: missing worktree_id"},
  };
  for (const auto& c : cases) {
    const Call r = s_.call(c.method, c.params);
    EXPECT_EQ(r.refusal(), c.want) << c.method << " " << c.params;
    EXPECT_EQ(r.changes(), 0u) << c.method << " " << c.params;
  }
  EXPECT_EQ(gitfx::read_text(solo_ / "README"), conflicted);

  // The summary of a folder git cannot show is a state, not a refusal.
  EXPECT_EQ(s_.ok("git_summary", {{"worktree_id", "w-gone"}}), (Json{{"kind", "lost"}}));
  // The same worktree makes git_commit refuse with not_git, but a summary answers kind "none". An
  // unknown id stays a refusal even for a summary, as the table above shows.
  EXPECT_EQ(s_.ok("git_summary", {{"worktree_id", "w-plain"}}), (Json{{"kind", "none"}}));
  EXPECT_EQ(s_.ok("git_summary", {{"worktree_id", "w-hub"}}), (Json{{"kind", "none"}}));
}

// Each path here lies below solo_ when read as plain text, yet must not be discarded; the files
// are read back afterwards because an error answer alone would not prove they survived.
TEST_F(WorktreeGit, RollbackRefusalsLeaveEveryFileAsItWas) {
  testing::write_file(tmp_ / "outside.txt", "keep\n");
  // The link makes up/outside.txt look like a path in the worktree while it resolves to
  // tmp_/outside.txt, so a check on the text of the path alone would let it through.
  stdfs::create_symlink(tmp_.path(), solo_ / "up");
  // The committed "*.log" rule hides this file from git's list of changes, so rolling it back
  // finds nothing to discard and must not delete it.
  testing::write_file(solo_ / "debug.log", "ignored\n");
  const std::string config = gitfx::read_text(solo_ / ".git" / "config");

  // "-x" would read as an option if it reached git's command line as a revision, and .git/config
  // is inside the folder but belongs to git's own data; both are refused as bad arguments.
  const struct {
    Json params;
    std::string want;
  } cases[] = {
      {{{"commit", "-x"}}, "git: git: bad git argument: -x"},
      {{{"path", ".git/config"}}, "git: git: bad git argument: .git/config"},
      {{{"path", "up/outside.txt"}}, "outside_worktree: path is outside this Worktree: up/outside.txt"},
      {{{"path", "debug.log"}}, "git: git: Nothing to discard."},
  };
  for (const auto& c : cases) {
    // The table is const, so the worktree id shared by all the cases is added to a copy.
    Json params = c.params;
    params["worktree_id"] = "w-solo";
    const Call r = s_.call("git_rollback", params);
    EXPECT_EQ(r.refusal(), c.want) << params;
    EXPECT_EQ(r.changes(), 0u) << params;
  }
  EXPECT_EQ(gitfx::read_text(tmp_ / "outside.txt"), "keep\n");
  EXPECT_EQ(gitfx::read_text(solo_ / "debug.log"), "ignored\n");
  EXPECT_EQ(gitfx::read_text(solo_ / ".git" / "config"), config);

  // A revert needs a clean tree.
  const std::string head = gitfx::sh(solo_, {"rev-parse", "HEAD"});
  testing::write_file(solo_ / "README", "edited\n");
  // HEAD is the commit that added .gitignore, so its revert would not touch README at all; the
  // refusal comes from the tree being dirty, not from an overlap.
  EXPECT_EQ(s_.refused("git_rollback", {{"worktree_id", "w-solo"}, {"commit", head}}),
            "git: git: Commit or discard your changes before reverting.");
  EXPECT_EQ(gitfx::read_text(solo_ / "README"), "edited\n");
  // An unchanged HEAD shows that no revert commit was made before the refusal.
  EXPECT_EQ(gitfx::sh(solo_, {"rev-parse", "HEAD"}), head);
}

TEST_F(WorktreeGit, CommitAndRollBackAnswerTheNewState) {
  EXPECT_EQ(s_.refused("git_commit", {{"worktree_id", "w-solo"}, {"message", "m"}}),
            "git: git: Nothing to commit.");

  // The file is untracked and the test does not stage it: git_commit has to pick up new files by
  // itself.
  testing::write_file(solo_ / "notes.txt", "notes\n");
  // "n" caps the commits in the returned state: the history is much longer, but with 2 exactly two
  // come back.
  Json made = s_.changed("git_commit", {{"worktree_id", "w-solo"}, {"message", "Add notes"}, {"n", 2}});
  EXPECT_EQ(made["hash"], gitfx::sh(solo_, {"rev-parse", "--short", "HEAD"}));
  EXPECT_EQ(made["state"]["kind"], "repo");
  EXPECT_EQ(made["state"]["dirty"], 0);
  ASSERT_EQ(made["state"]["commits"].size(), 2u) << made;
  EXPECT_EQ(gitfx::sh(solo_, {"log", "-1", "--format=%s"}), "Add notes");

  // A commit wins over a path: the revert drops notes.txt and leaves README's edit alone.
  const std::string added = gitfx::sh(solo_, {"rev-parse", "HEAD"});
  Json back = s_.changed("git_rollback", {{"worktree_id", "w-solo"}, {"commit", added}, {"path", "README"}});
  EXPECT_EQ(back["state"]["kind"], "repo");
  EXPECT_FALSE(stdfs::exists(solo_ / "notes.txt"));
  // The revert is a new commit on top of the reverted one. Had the branch been reset instead,
  // HEAD~1 would be older than added.
  EXPECT_EQ(gitfx::sh(solo_, {"rev-parse", "HEAD~1"}), added);

  // One path: only its change goes.
  testing::write_file(solo_ / "README", "edited\n");
  testing::write_file(solo_ / "new.txt", "new\n");
  // Two changes are pending, the edited README and the untracked new.txt. Naming README restores
  // its committed text "hello" and leaves new.txt, so the dirty count goes from 2 to 1; untracked
  // files count as dirty.
  back = s_.changed("git_rollback", {{"worktree_id", "w-solo"}, {"path", "README"}});
  EXPECT_EQ(gitfx::read_text(solo_ / "README"), "hello\n");
  EXPECT_TRUE(stdfs::exists(solo_ / "new.txt"));
  EXPECT_EQ(back["state"]["dirty"], 1) << back;

  const Json summary = s_.ok("git_summary", {{"worktree_id", "w-solo"}, {"n", 1}});
  EXPECT_EQ(summary["kind"], "repo");
  EXPECT_EQ(summary["branch"], "main");
  EXPECT_EQ(summary["commits"].size(), 1u);
}

// The three listing methods share one table, so they have to refuse bad projects in the same
// words.
TEST_F(WorktreeGit, ProjectListsRefuseWhatIsNoRepository) {
  for (const std::string method : {"list_branches", "list_joinable", "list_worktrees"}) {
    // A project_id of the wrong type, such as the number 4, is treated like an absent one. p-gone
    // is recorded as a git project, so its missing folder is reported with the path and not as
    // not_git.
    const struct {
      Json params;
      std::string want;
    } cases[] = {
        {Json::object(), "error: missing project_id"},
        {{{"project_id", 4}}, "error: missing project_id"},
        {{{"project_id", "nope"}}, "unknown_project: unknown project"},
        {{{"project_id", "p-plain"}}, "not_git: not a git repository"},
        {{{"project_id", "p-gone"}}, "error: This project folder is gone: " + (tmp_ / "vanished").string()},
    };
    for (const auto& c : cases) EXPECT_EQ(s_.refused(method, c.params), c.want) << method << " " << c.params;
  }
}

TEST_F(WorktreeGit, JoinableWorktreesLeaveOutTheMainCheckoutAndRegisteredFolders) {
  gitfx::add_git_worktree(solo_, tmp_ / "trees" / "known", "known");
  gitfx::add_git_worktree(solo_, tmp_ / "trees" / "free", "free");
  // No branch name is given, so this worktree has a detached HEAD; it is listed with a null branch
  // and adds nothing to list_branches.
  gitfx::add_git_worktree(solo_, tmp_ / "trees" / "loose");
  // The registered worktree is recorded through a link to its folder.
  stdfs::create_symlink(tmp_ / "trees", tmp_ / "via");
  // Joined as via/known, while git itself reports trees/known. Leaving it out of the list needs
  // both paths resolved to the same folder; comparing the strings would offer it again.
  const Json joined =
      s_.changed("join_worktrees", {{"project_id", "p-solo"}, {"paths", {(tmp_ / "via/known").string()}}});
  ASSERT_EQ(joined["worktree_ids"].size(), 1u) << joined;

  const Json want{{"worktrees",
                   {{{"path", (tmp_ / "trees/free").string()}, {"branch", "free"}},
                    {{"path", (tmp_ / "trees/loose").string()}, {"branch", nullptr}}}}};
  EXPECT_EQ(s_.ok("list_joinable", {{"project_id", "p-solo"}}), want);
  // list_worktrees gives the very same answer as list_joinable, registered folders left out too.
  EXPECT_EQ(s_.ok("list_worktrees", {{"project_id", "p-solo"}}), want);

  // Branches are listed whether or not a worktree has them checked out: known is already joined
  // and main is the main checkout, yet both appear.
  const Json branches = s_.ok("list_branches", {{"project_id", "p-solo"}});
  EXPECT_EQ(branches, (Json{{"branches", {"free", "known", "main"}}}));
}

// Builds a feed from three sources, the task's creation, a commit in a mounted worktree and a
// logged milestone, then checks wording, order and limits on it.
TEST_F(WorktreeGit, ActivityListsAHubCommitAndAMilestone) {
  const Json made = s_.changed("task_create_hub", {{"project_ids", {"p-solo"}}, {"title", "Ship"}});
  const std::string task_id = made.value("task_id", "");
  ASSERT_FALSE(task_id.empty()) << made;
  const Json mounted =
      s_.changed("task_mount", {{"task_id", task_id}, {"project", "p-solo"}, {"branch", "feat/api"}});
  const Json& mount = mounted["mount"];
  ASSERT_EQ(mount["created_by_task"], true) << mounted;
  // The alias comes from the answer, so the expected "[alias] Add the endpoint" row holds however
  // the runtime names the mount.
  const std::string alias = mount["alias"];
  testing::write_file(stdfs::path(mount["path"].get<std::string>()) / "api.txt", "api\n");
  s_.changed("git_commit", {{"worktree_id", mount["worktree_id"]}, {"message", "Add the endpoint"}});
  s_.changed("task_log", {{"task_id", task_id}, {"text", "shipped"}, {"kind", "milestone"}});

  const Json feed = s_.ok("task_activity", {{"task_id", task_id}});
  const Json& items = feed["items"];
  // Finds a row by its text, wherever it stands in the feed. With no match it returns a null Json,
  // whose ["kind"] is null again, so the expectation fails and prints the items instead of
  // throwing.
  const auto row = [&](const std::string& text) {
    for (const Json& item : items) {
      if (item["text"] == text) return item;
    }
    return Json();
  };
  EXPECT_EQ(row("[" + alias + "] Add the endpoint")["kind"], "commit") << items;
  EXPECT_EQ(row("Milestone: shipped")["tier"], "highlight") << items;
  EXPECT_EQ(row("Task created")["tier"], "highlight") << items;
  // Newest first; equal timestamps are allowed, since rows can be made within the same tick.
  for (std::size_t i = 1; i < items.size(); ++i) EXPECT_GE(items[i - 1]["ts"], items[i]["ts"]) << items;

  // A limit of 0 is raised to one row. A negative number, a fraction and a string are not taken as
  // limits: each gives as many rows as the request without one. The feed has at least three rows,
  // so 2 really cuts it.
  const struct {
    Json limit;
    std::size_t rows;
  } limits[] = {{0, 1}, {1, 1}, {2, 2}, {-1, items.size()}, {2.5, items.size()}, {"5", items.size()}};
  for (const auto& l : limits) {
    EXPECT_EQ(s_.ok("task_activity", {{"task_id", task_id}, {"limit", l.limit}})["items"].size(), l.rows)
        << l.limit;
  }
  // The task is required even when a valid limit is given, and an unknown task is refused rather
  // than answered with an empty feed.
  EXPECT_EQ(s_.refused("task_activity", {{"limit", 3}}), "error: missing task_id");
  EXPECT_EQ(s_.refused("task_activity", {{"task_id", "nope"}}), "unknown_task: unknown task");
}

}  // namespace
}  // namespace talvo
