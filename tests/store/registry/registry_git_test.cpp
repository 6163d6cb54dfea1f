// The registry operations that run git, against real repositories made in temporary folders.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/proc.h"
#include "git/git.h"
#include "store/registry/registry.h"
#include "support/base/temp_dir.h"

namespace talvo::registry {
namespace {

namespace stdfs = std::filesystem;

// Each test gets its own temporary folder and builds its repositories side by side under it, with
// linked worktrees as siblings of the root.
class RegistryGit : public ::testing::Test {
 protected:
  // The settings go into the process environment because the registry starts git by itself and
  // takes no options from the test.
  RegistryGit() {
    // git as the code under test runs it reads no configuration of this machine.
    env_.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null");
  }

  // Runs git for the test's own set-up; fails the test when git fails. Trimmed output.
  std::string git(const stdfs::path& dir, std::vector<std::string> args) {
    proc::Command c;
    c.program = "git";
    // With the machine's configuration shut out git has no identity and would refuse to commit, so
    // name and address are given on each call. Signing is turned off so that no key is needed.
    c.args = {"-c", "user.name=Test",       "-c", "user.email=test@example.invalid",
              "-c", "commit.gpgsign=false", "-c", "advice.detachedHead=false"};
    // The "-c" options belong to git itself and must stand before the subcommand, so the caller's
    // arguments are put after them.
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.cwd = dir;
    auto out = proc::run(c, {.timeout = std::chrono::seconds(30)});
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this method
    // returns a string. The test is marked failed and goes on with whatever output there is.
    EXPECT_TRUE(out && out->success())
        << "git " << ::testing::PrintToString(args) << ": " << (out ? out->err : out.error().fmt());
    std::string s = out ? out->out : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  // A repository on branch main with one commit, at `rel` under the temporary folder.
  stdfs::path repo(const std::string& rel) {
    const stdfs::path dir = base() / rel;
    stdfs::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    testing::write_file(dir / "README", "hello\n");
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "initial"});
    return dir;
  }

  // Symbolic links are resolved because git lists worktrees by their real path. If the temporary
  // folder were reached through a link, the comparisons with paths from git would fail.
  stdfs::path base() const { return stdfs::canonical(tmp_.path()); }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
};

// ---------------------------------------------------------------------------------------------
// Import

TEST_F(RegistryGit, ImportOfAPlainFolderMakesAFolderProject) {
  const stdfs::path dir = base() / "notes";
  stdfs::create_directories(dir);
  Registry r;
  auto out = r.import(dir);
  ASSERT_TRUE(out) << out.error().fmt();
  ASSERT_EQ(r.projects.size(), 1u);
  const ProjectRec& p = r.projects[0];
  EXPECT_EQ(p.kind, protocol::ProjectKind::folder);
  EXPECT_EQ(p.path, dir);
  // A plain folder still gets one worktree record, the folder itself, named after its last path
  // component and marked as the main one.
  ASSERT_EQ(p.worktrees.size(), 1u);
  EXPECT_EQ(p.worktrees[0].name, "notes");
  EXPECT_TRUE(p.worktrees[0].is_main);
  // The fields are the project, the worktree to preselect, whether a known project was focused,
  // and whether a new one was created. The last two are opposites in each outcome expected here.
  EXPECT_EQ(*out, (ImportOutcome{p.id, p.worktrees[0].id, false, true}));
  EXPECT_TRUE(r.tasks.empty());

  // Known already: nothing changes, the first worktree is shown.
  const Registry before = r;
  auto again = r.import(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (ImportOutcome{p.id, p.worktrees[0].id, true, false}));
  EXPECT_EQ(r, before);
}

TEST_F(RegistryGit, ImportOfARepositoryRootAndThenOfItsLinkedWorktree) {
  const stdfs::path root = repo("alpha");
  // The linked worktree is made before the import, so git already lists two worktrees when the
  // root is read.
  git(root, {"worktree", "add", "-q", "-b", "feat", (base() / "alpha-feat").string()});

  Registry r;
  auto out = r.import(root);
  ASSERT_TRUE(out) << out.error().fmt();
  const ProjectRec& p = r.projects.at(0);
  EXPECT_EQ(p.kind, protocol::ProjectKind::git);
  EXPECT_EQ(p.path, root);
  ASSERT_EQ(p.worktrees.size(), 1u) << "other worktrees of the repository wait for join_worktree";
  EXPECT_EQ(p.worktrees[0].name, "main");
  EXPECT_EQ(*out, (ImportOutcome{p.id, p.worktrees[0].id, false, true}));
  EXPECT_TRUE(r.tasks.empty());

  auto root_again = r.import(root);
  ASSERT_TRUE(root_again);
  // Unlike a folder project, a known repository imported by its root preselects nothing, although
  // its main worktree is registered.
  EXPECT_EQ(*root_again, (ImportOutcome{p.id, std::nullopt, true, false}));

  // A linked worktree of a known repository that the project does not have yet preselects nothing.
  auto linked = r.import(base() / "alpha-feat");
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, (ImportOutcome{p.id, std::nullopt, true, false}));

  // Only after this join is the linked folder a registered worktree, and the same import that gave
  // nullopt above then preselects it.
  const auto joined = r.join_worktree(p.id, base() / "alpha-feat");
  ASSERT_TRUE(joined) << joined.error().fmt();
  linked = r.import(base() / "alpha-feat");
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, (ImportOutcome{p.id, *joined, true, false}));
}

TEST_F(RegistryGit, ImportOfALinkedWorktreeOfANewRepository) {
  const stdfs::path root = repo("beta");
  git(root, {"worktree", "add", "-q", "-b", "topic", (base() / "beta-topic").string()});
  // A third worktree that nobody asks for: the import below must register the main one and "topic"
  // and leave this one out, which is why two are expected and not three.
  git(root, {"worktree", "add", "-q", "-b", "other", (base() / "beta-other").string()});

  Registry r;
  auto out = r.import(base() / "beta-topic");
  ASSERT_TRUE(out) << out.error().fmt();
  const ProjectRec& p = r.projects.at(0);
  EXPECT_EQ(p.path, root) << "the project is rooted at the main worktree";
  ASSERT_EQ(p.worktrees.size(), 2u);
  EXPECT_TRUE(p.worktrees[0].is_main);
  EXPECT_EQ(p.worktrees[0].path, root);
  const WorktreeRec& topic = p.worktrees[1];
  EXPECT_FALSE(topic.is_main);
  EXPECT_EQ(topic.name, "topic");
  EXPECT_EQ(topic.path, base() / "beta-topic");
  // For a new repository the preselected worktree is the folder that was asked for, even though
  // the project is rooted elsewhere.
  EXPECT_EQ(*out, (ImportOutcome{p.id, topic.id, false, true}));

  // The linked worktree gets its task from the migration; the main one none.
  ASSERT_EQ(r.tasks.size(), 1u);
  const TaskRec& t = r.tasks[0];
  // The link runs both ways: the worktree names its task and the task names its worktree. Both
  // ends have to be set together.
  EXPECT_EQ(topic.task, t.id);
  EXPECT_EQ(t.worktree_id, topic.id);
  EXPECT_EQ(t.title, "topic");
  EXPECT_EQ(t.branch, "topic");
  EXPECT_EQ(t.stage, Stage::in_progress) << "a branch without commits of its own is not merged work";
  EXPECT_EQ(t.project_id, p.id);
  EXPECT_FALSE(p.worktrees[0].task);
}

TEST_F(RegistryGit, DetachedHeadsAreNamedMainAndWorktree) {
  const stdfs::path root = repo("gamma");
  // Neither worktree is on a branch after these two commands, so there is no branch name to take
  // and the fixed names are used.
  git(root, {"worktree", "add", "-q", "--detach", (base() / "gamma-detached").string()});
  git(root, {"checkout", "-q", "--detach"});

  Registry r;
  auto out = r.import(base() / "gamma-detached");
  ASSERT_TRUE(out) << out.error().fmt();
  const ProjectRec& p = r.projects.at(0);
  ASSERT_EQ(p.worktrees.size(), 2u);
  EXPECT_EQ(p.worktrees[0].name, "main");
  EXPECT_EQ(p.worktrees[1].name, "worktree");
}

TEST_F(RegistryGit, ImportOfAFolderThatIsNotThereFails) {
  Registry r;
  const auto out = r.import(base() / "missing");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), error::Kind::io);
  // The failed import must not leave a half-made project behind.
  EXPECT_TRUE(r.projects.empty());
}

// Two requests read git before either changes the registry: the second finds the project the
// first added, as it would have had it come after, and changes nothing.
TEST_F(RegistryGit, AnImportReadBeforeAnotherAddedTheRepositoryFindsItsProject) {
  const stdfs::path root = repo("zeta");
  git(root, {"worktree", "add", "-q", "-b", "topic", (base() / "zeta-topic").string()});
  // read_import is static and touches no registry: it only gathers what git says. The result is
  // handed to import later, so another change can come in between, and import has to look for the
  // project again at that moment.
  const auto by_root = Registry::read_import(root);
  const auto by_topic = Registry::read_import(base() / "zeta-topic");
  ASSERT_TRUE(by_root && by_topic);

  // Both orders are tried because the readings differ: one is of the main worktree, the other of a
  // linked one. With topic first, the project already holds the topic worktree when the root
  // reading arrives.
  for (const bool topic_first : {false, true}) {
    Registry r;
    const auto made = r.import(topic_first ? *by_topic : *by_root);
    ASSERT_TRUE(made) << made.error().fmt();
    EXPECT_TRUE(made->created);
    // Copied after the first import, so the comparison below shows that the second one adds
    // neither a project, a worktree nor a task.
    const Registry after = r;
    const auto found = r.import(topic_first ? *by_root : *by_topic);
    ASSERT_TRUE(found) << found.error().fmt();
    // Neither preselects: the root is the main worktree, and the topic is not registered yet.
    EXPECT_EQ(*found, (ImportOutcome{made->project_id, std::nullopt, true, false})) << topic_first;
    EXPECT_EQ(r, after) << topic_first;
  }
}

// ---------------------------------------------------------------------------------------------
// Joining a worktree git already has

TEST_F(RegistryGit, JoinWorktree) {
  const stdfs::path root = repo("delta");
  git(root, {"worktree", "add", "-q", "-b", "side", (base() / "delta-side").string()});
  // This folder exists but belongs to no repository, so the refusal below comes from git's list
  // and not from a missing path.
  stdfs::create_directories(base() / "stray");

  Registry r;
  ASSERT_TRUE(r.import(root));
  const std::string pid = r.projects[0].id;
  const std::string main_id = r.projects[0].worktrees[0].id;

  EXPECT_EQ(r.join_worktree("nope", root).error().kind(), error::Kind::unknown_project);
  // The path is spelled with a trailing "." and still finds the registered worktree, so paths are
  // not compared as they were typed. The answer is the existing id; no second record is made.
  EXPECT_EQ(*r.join_worktree(pid, root / "."), main_id) << "the same folder is the same worktree";

  const Registry before = r;
  const auto stray = r.join_worktree(pid, base() / "stray");
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().kind(), error::Kind::error);
  EXPECT_EQ(stray.error().fmt(), "that worktree is not in git worktree list");
  EXPECT_EQ(r, before);

  const auto side = r.join_worktree(pid, base() / "delta-side");
  ASSERT_TRUE(side) << side.error().fmt();
  // The first star opens the lookup's result, the second follows the pointer in it. The reference
  // points into the registry's own storage, so it is used before worktrees are erased further
  // down.
  const WorktreeRec& w = **r.worktree(*side);
  EXPECT_EQ(w.name, "side");
  EXPECT_FALSE(w.is_main);
  const TaskRec& t = **r.task(*w.task);
  EXPECT_EQ(t.title, "side");
  EXPECT_EQ(t.stage, Stage::in_progress);
  EXPECT_EQ(t.stage_ts, t.created_ts);
  // The title was taken from the branch name and is locked at once.
  EXPECT_TRUE(t.title_locked);
  EXPECT_EQ(t.worktree_id, *side);
  EXPECT_EQ(t.branch, "side");
  // A joined worktree comes with its task already linked, so the migration finds nothing left to
  // do and reports no change.
  EXPECT_FALSE(r.migrate_tasks_and_worktrees());

  // The main worktree, joined into a project that lacks it, gets no task.
  r.projects[0].worktrees.erase(r.projects[0].worktrees.begin());
  // Counted after the erase, so the join that brings the main worktree back can be shown to add no
  // task.
  const std::size_t tasks = r.tasks.size();
  const auto main_again = r.join_worktree(pid, root);
  ASSERT_TRUE(main_again);
  EXPECT_TRUE((*r.worktree(*main_again))->is_main);
  EXPECT_EQ((*r.worktree(*main_again))->name, "main");
  EXPECT_EQ(r.tasks.size(), tasks);

  // A listing read before the lock: a registered folder needs none of it, its failure is the
  // answer for any other.
  const Result<std::vector<git::WorktreeInfo>> unlisted = fail(error::Error::git("no listing"));
  EXPECT_EQ(*r.join_worktree(pid, root, unlisted), *main_again);
  EXPECT_EQ(r.join_worktree(pid, base() / "delta-other", unlisted).error(), unlisted.error());

  Registry folder;
  ASSERT_TRUE(folder.import(base() / "stray"));
  // The folder asked for is this project's registered worktree, and the answer is still not_git:
  // the kind of the project is checked before the path is looked up.
  EXPECT_EQ(folder.join_worktree(folder.projects[0].id, base() / "stray").error().kind(),
            error::Kind::not_git);
}

// ---------------------------------------------------------------------------------------------
// Migrations that ask git

TEST_F(RegistryGit, OrphanWorktreesGetTasksDoneWhenTheirBranchIsMerged) {
  const stdfs::path root = repo("eps");
  git(root, {"worktree", "add", "-q", "-b", "merged", (base() / "eps-merged").string()});
  git(root, {"worktree", "add", "-q", "-b", "open", (base() / "eps-open").string()});
  testing::write_file(base() / "eps-merged/done.txt", "x\n");
  git(base() / "eps-merged", {"add", "-A"});
  git(base() / "eps-merged", {"commit", "-q", "-m", "finished"});
  // The fast-forward makes no merge commit: main simply moves to the tip of "merged". The "open"
  // branch below gets a commit that main does not have.
  git(root, {"merge", "-q", "--ff-only", "merged"});
  testing::write_file(base() / "eps-open/new.txt", "x\n");
  git(base() / "eps-open", {"add", "-A"});
  git(base() / "eps-open", {"commit", "-q", "-m", "work"});

  Registry r;
  ASSERT_TRUE(r.import(root));
  ProjectRec& p = r.projects[0];
  // Merged means merged into this branch, so the project's base is set before the migration runs.
  p.base_branch = "main";
  // The records are put in by hand, without a task and without going through join_worktree,
  // because a join would create the tasks that the migration is meant to make.
  for (const char* name : {"merged", "open"}) {
    WorktreeRec w;
    w.id = std::string("w-") + name;
    w.path = base() / (std::string("eps-") + name);
    w.name = " ";  // the branch must come from git
    p.worktrees.push_back(w);
  }
  // A lower bound for the done time: the migration cannot know when the merge took place and
  // stamps the moment it runs.
  const std::uint64_t before = now_ms();
  EXPECT_TRUE(r.migrate_tasks_and_worktrees());

  const TaskRec& merged = **r.task(*(*r.worktree("w-merged"))->task);
  EXPECT_EQ(merged.branch, "merged");
  EXPECT_EQ(merged.title, "merged");
  EXPECT_EQ(merged.stage, Stage::done);
  ASSERT_TRUE(merged.done_ts);
  EXPECT_GE(*merged.done_ts, before);
  // The task is created already done, so both times are the same value.
  EXPECT_EQ(merged.created_ts, *merged.done_ts);

  const TaskRec& open = **r.task(*(*r.worktree("w-open"))->task);
  EXPECT_EQ(open.branch, "open");
  EXPECT_EQ(open.stage, Stage::in_progress);
  // Only a finished task carries a done time; it stays unset for work in progress.
  EXPECT_FALSE(open.done_ts);

  // The second run reports no change, since both worktrees now have tasks. The result tells the
  // caller whether anything was altered.
  EXPECT_FALSE(r.migrate_tasks_and_worktrees());
}

TEST_F(RegistryGit, PromoteGitTurnsARepositoryRootIntoAGitProject) {
  const stdfs::path later = base() / "later";
  stdfs::create_directories(later);
  Registry r;
  // Imported while it is still a plain folder, so it starts as a folder project that can be
  // promoted later.
  ASSERT_TRUE(r.import(later));
  const stdfs::path outer = repo("outer");
  // An empty ".git" is no repository to git, which goes on upwards and finds "outer". A test for
  // the folder's presence alone would promote "inner" wrongly.
  stdfs::create_directories(outer / "inner/.git");  // looks like a repository, but lies inside one
  ProjectRec inner;
  inner.id = "inner";
  inner.path = outer / "inner";
  inner.kind = protocol::ProjectKind::folder;
  // Pushed directly, because an import of this path would be answered by the repository around it.
  r.projects.push_back(inner);

  // Nothing to promote yet: "later" has no repository, and "inner" is not the root of the one it
  // lies in.
  EXPECT_FALSE(r.promote_git());
  git(later, {"init", "-q", "-b", "main"});
  // A repository without a single commit is enough to be promoted.
  EXPECT_TRUE(r.promote_git());
  EXPECT_EQ(r.projects[0].kind, protocol::ProjectKind::git);
  EXPECT_EQ((*r.project("inner"))->kind, protocol::ProjectKind::folder);
  EXPECT_FALSE(r.promote_git());

  // Import runs it first: the project is found as a git project.
  git(later, {"commit", "-q", "--allow-empty", "-m", "first"});
  // Put back by hand to the state before promotion, so that the import has something to promote.
  r.projects[0].kind = protocol::ProjectKind::folder;
  auto out = r.import(later);
  ASSERT_TRUE(out);
  // Focused and not created: the existing project is found under its new kind, and no second one
  // is made for the same folder.
  EXPECT_TRUE(out->focused);
  EXPECT_EQ(r.projects[0].kind, protocol::ProjectKind::git);
}

}  // namespace
}  // namespace talvo::registry
