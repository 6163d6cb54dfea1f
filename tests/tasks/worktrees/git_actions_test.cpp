/*
 * Checks, against real git repositories in temporary folders, how a worktree id is resolved to a
 * folder, how the commits of a worktree are listed, and how the stage, commit, rollback, branch
 * and push steps change a repository. The GitCwd tests go through a shared state built from a
 * hand-made registry, while the step tests call the functions directly with a folder. Small
 * helpers flatten results, errors and git states into strings, so that expectations stay one line
 * long. Within a test the steps build on each other: later expectations depend on the files and
 * commits left by earlier ones.
 */
#include "tasks/worktrees/git_actions.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git/git_fixture.h"
#include "store/root/procs.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;
using ::testing::ElementsAre;
using testing::TempDir;

// A task whose hub has the root worktree `root_id` at `folder`.
registry::TaskRec hub_task(std::string id, std::string root_id, const stdfs::path& folder) {
  registry::TaskRec t;
  t.id = std::move(id);
  // Uses t.id and not id, which was moved from on the line above and no longer has a dependable
  // value. The hub's worktree record is borrowed from a one-worktree project at the same folder.
  t.hub =
      registry::TaskHub{t.id, folder, root_id, testing::one_tree_project(folder, root_id).worktrees[0], {}};
  return t;
}

// "registry.changed" frames waiting for `events`; the others are skipped.
int registry_changes(sync::Subscriber<protocol::Frame>& events) {
  // Drains the queue until try_recv has nothing more, so each call counts only what arrived since
  // the previous one. That lets a test expect 1 after a change and then 0 after a call that
  // changes nothing.
  int n = 0;
  while (auto got = events.try_recv()) {
    const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got);
    if (frame == nullptr) continue;
    const auto* ev = (*frame)->as_event();
    if (ev != nullptr && ev->method == "registry.changed") ++n;
  }
  return n;
}

// Folds success and failure into one string, so a table of cases can hold expected folders and
// expected error texts in the same column.
std::string folder_or_error(const Result<stdfs::path>& r) { return r ? r->string() : r.error().fmt(); }

// Hands out a reference into s, so s must outlive its use; callers copy what they need before a
// temporary state dies. When s holds another alternative, the test is marked as failed and the
// static empty Repo is returned, which keeps the reference valid and lets the test go on.
const protocol::GitState::Repo& repo_state(const protocol::GitState& s) {
  static const protocol::GitState::Repo kNone;
  const auto* repo = std::get_if<protocol::GitState::Repo>(&s.state);
  EXPECT_NE(repo, nullptr) << s.to_json().dump();
  return repo != nullptr ? *repo : kNone;
}

// Keeps the order of the state, so an ElementsAre on the result also pins newest first.
std::vector<std::string> subjects(const protocol::GitState& s) {
  std::vector<std::string> out;
  for (const auto& c : repo_state(s).commits) out.push_back(c.subject);
  return out;
}

// Changed paths as "<status><staged ? '+' : ' '><path>".
std::vector<std::string> changes(const protocol::GitState& s) {
  std::vector<std::string> out;
  for (const auto& c : repo_state(s).changes) out.push_back(c.status + (c.staged ? "+" : " ") + c.path);
  return out;
}

TEST(GitCwd, RefusesInTheOrderOfItsChecks) {
  TempDir tmp;
  const stdfs::path repo = gitfx::make_repo(tmp / "repo");
  stdfs::create_directories(tmp / "plain");
  stdfs::create_directories(repo / "inside");
  stdfs::create_directories(tmp / "hub");
  registry::ProjectRec git_project =
      testing::kind_project("p-git", repo, protocol::ProjectKind::git, "w-git");
  // Copies the healthy worktree, so its folder still exists and only the lost flag can cause the
  // refusal. The copy named gone is the reverse case: its flag is unset, but its folder was never
  // created.
  registry::WorktreeRec lost = git_project.worktrees[0];
  lost.id = "w-lost";
  lost.lost = true;
  registry::WorktreeRec gone = git_project.worktrees[0];
  gone.id = "w-gone";
  gone.path = tmp / "gone";
  git_project.worktrees.insert(git_project.worktrees.end(), {lost, gone});
  registry::Registry reg;
  reg.projects = {
      git_project,
      testing::kind_project("p-plain", tmp / "plain", protocol::ProjectKind::folder, "w-plain"),
      // A plain folder inside another repository is no repository of its own.
      testing::kind_project("p-inside", repo / "inside", protocol::ProjectKind::folder, "w-inside"),
  };
  // The folder of the first hub exists and that of the second does not, which separates the hub
  // refusal from the missing folder refusal.
  reg.tasks = {hub_task("t-hub", "w-hub", tmp / "hub"), hub_task("t-gone", "w-hub-gone", tmp / "hub-gone")};
  auto shared = testing::make_test_shared(tmp.path(), std::move(reg));

  const struct {
    std::string id;
    std::string want;
  } cases[] = {
      {"w-git", repo.string()},
      {"nope", "unknown worktree"},
      {"w-lost", "worktree path is gone"},
      {"w-gone", "worktree path is gone"},
      {"w-hub", "not a git repository"},
      // Gone before hub: the folder check comes first.
      {"w-hub-gone", "worktree path is gone"},
      {"w-plain", "not a git repository"},
      {"w-inside", "not a git repository"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_or_error(git_cwd(*shared, c.id)), c.want) << c.id;
  // The refusal for w-inside must also leave its project, at index 2, a folder project: the
  // repository around it must not turn it into a git one.
  EXPECT_EQ(shared->registry.lock()->projects[2].kind, protocol::ProjectKind::folder);
}

TEST(GitCwd, AFolderProjectTurnsGitOnceItsFolderIsARepository) {
  TempDir tmp;
  const stdfs::path folder = tmp / "plain";
  stdfs::create_directories(folder);
  registry::Registry reg;
  reg.projects = {testing::kind_project("p-plain", folder, protocol::ProjectKind::folder, "w-plain")};
  auto shared = testing::make_test_shared(tmp.path(), std::move(reg));
  // Subscribes before the first lookup, so a change wrongly announced by the refused call would be
  // counted too.
  auto events = shared->events.subscribe();

  EXPECT_EQ(folder_or_error(git_cwd(*shared, "w-plain")), "not a git repository");
  EXPECT_EQ(registry_changes(events), 0);

  gitfx::sh(folder, {"init", "-q", "-b", "main"});
  EXPECT_EQ(folder_or_error(git_cwd(*shared, "w-plain")), folder.string());
  EXPECT_EQ(registry_changes(events), 1);
  // Reads the registry back from disk, which shows that the new kind was saved and not just
  // changed in memory.
  auto saved = registry::Registry::load(shared->paths.registry());
  ASSERT_TRUE(saved.has_value()) << saved.error().fmt();
  EXPECT_EQ(saved->projects.at(0).kind, protocol::ProjectKind::git);

  // The project is already a git one by now, so the same lookup succeeds without announcing
  // another change.
  EXPECT_EQ(folder_or_error(git_cwd(*shared, "w-plain")), folder.string());
  EXPECT_EQ(registry_changes(events), 0);
}

TEST(TreeCommits, ParsesHashTimeAndSubject) {
  using L = std::vector<TreeCommit>;
  // Built with a count because a NUL inside a plain literal would end the string when it is
  // appended.
  const std::string nul(1, '\0');
  // A line is hash, NUL, time in seconds, NUL, subject. Times come out in milliseconds, so
  // 1700000000 becomes 1700000000000. A line with a missing or malformed time is dropped without
  // affecting its neighbours, and the time of twenty nines is dropped because it does not fit in
  // 64 bits.
  const struct {
    std::string name;
    std::string output;
    L want;
  } cases[] = {
      {"two lines, newest first",
       "aa" + nul + "1700000000" + nul + "second\nbb" + nul + "1600000000" + nul + "first\n",
       L{{"aa", 1700000000000, "second"}, {"bb", 1600000000000, "first"}}},
      {"a plus before the time", "aa" + nul + "+12" + nul + "s", L{{"aa", 12000, "s"}}},
      {"no second NUL: empty subject", "aa" + nul + "12", L{{"aa", 12000, ""}}},
      {"empty subject", "aa" + nul + "12" + nul, L{{"aa", 12000, ""}}},
      {"the subject ends at the next NUL", "aa" + nul + "12" + nul + "s" + nul + "rest",
       L{{"aa", 12000, "s"}}},
      {"subject keeps its spaces", "aa" + nul + "12" + nul + " fix  it ", L{{"aa", 12000, " fix  it "}}},
      {"no NUL", "just text\n", L{}},
      {"empty time", "aa" + nul + nul + "s", L{}},
      {"lone sign", "aa" + nul + "+" + nul + "s", L{}},
      {"negative time", "aa" + nul + "-5" + nul + "s", L{}},
      {"two signs", "aa" + nul + "++5" + nul + "s", L{}},
      {"not a number", "aa" + nul + "12x" + nul + "s", L{}},
      {"too large a number", "aa" + nul + "99999999999999999999" + nul + "s", L{}},
      {"bad lines between good ones", "aa" + nul + "1" + nul + "a\nbroken\n\ncc" + nul + "2" + nul + "c",
       L{{"aa", 1000, "a"}, {"cc", 2000, "c"}}},
      {"nothing", "", L{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tree_commits(c.output), c.want) << c.name;
}

TEST(TreeCommits, ListsTheWorktreesOwnCommitsNewestFirst) {
  TempDir tmp;
  const auto origin = gitfx::make_origin(tmp.path());
  const stdfs::path wt = tmp / "wt";
  gitfx::sh(origin.clone, {"worktree", "add", "-q", "-b", "feature", wt.string()});
  gitfx::commit_file(wt, "a.txt", "a\n", "first change");
  // A commit without a message gives an empty subject from real git output, and it must still be
  // listed.
  gitfx::sh(wt, {"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""});
  // Creating and deleting the branch leaves a base name that no longer resolves, as when a base
  // branch is removed after the worktree was made. The expected answer is an empty list.
  gitfx::sh(origin.clone, {"branch", "-q", "old-base"});
  gitfx::sh(origin.clone, {"branch", "-q", "-D", "old-base"});

  // The expected list is read from git itself, one commit at a time from HEAD backwards, with the
  // commit time in seconds multiplied by 1000.
  std::vector<TreeCommit> want;
  for (const char* rev : {"HEAD", "HEAD~1"}) {
    const std::string ct = gitfx::sh(wt, {"log", "-1", "--format=%ct", rev});
    want.push_back({gitfx::sh(wt, {"rev-parse", rev}), std::stoll(ct) * 1000,
                    gitfx::sh(wt, {"log", "-1", "--format=%s", rev})});
  }
  // Stops here if the fixture did not produce these two commits in this order, since the
  // comparisons below would then prove little.
  ASSERT_EQ(want[0].subject, "");
  ASSERT_EQ(want[1].subject, "first change");

  // Without a base, the remote's default branch.
  EXPECT_EQ(tree_commits(wt, origin.clone, std::nullopt), want);
  EXPECT_EQ(tree_commits(wt, origin.clone, "main"), want);
  EXPECT_EQ(tree_commits(wt, origin.clone, "old-base"), std::vector<TreeCommit>{});
  // A base that looks like a git option must yield no commits rather than act as an option.
  EXPECT_EQ(tree_commits(wt, origin.clone, "-p"), std::vector<TreeCommit>{});
  EXPECT_EQ(tree_commits(tmp / "missing", origin.clone, "main"), std::vector<TreeCommit>{});
  // No repository to find a default base in.
  EXPECT_EQ(tree_commits(wt, tmp / "missing", std::nullopt), std::vector<TreeCommit>{});

  // A repository without a remote starts from its current branch.
  const stdfs::path solo = gitfx::make_repo(tmp / "solo");
  const stdfs::path solo_wt = tmp / "solo-wt";
  gitfx::sh(solo, {"worktree", "add", "-q", "-b", "work", solo_wt.string()});
  gitfx::commit_file(solo_wt, "b.txt", "b\n", "solo change");
  const auto listed = tree_commits(solo_wt, solo, std::nullopt);
  // Only the commit made on work counts, as the initial one is already on the branch checked out
  // in solo. The size must be asserted before the element is read.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].subject, "solo change");
}

TEST(GitSteps, StageAndSummaryListTheAskedCommits) {
  TempDir tmp;
  const stdfs::path repo = gitfx::make_repo(tmp / "repo");
  gitfx::commit_file(repo, "x.txt", "x\n", "second");
  testing::write_file(repo / "a.txt", "a\n");
  testing::write_file(repo / "b.txt", "b\n");

  // Stages one path and leaves the other untracked. With a limit of 20, both existing commits are
  // listed.
  auto state = stage_step(repo, "a.txt", true, 20);
  ASSERT_TRUE(state.has_value()) << state.error().fmt();
  EXPECT_THAT(changes(*state), ElementsAre("A+a.txt", "? b.txt"));
  EXPECT_THAT(subjects(*state), ElementsAre("second", "initial"));

  // No path means every change. The limit of 1 shortens the commit list to the newest but leaves
  // the changes complete.
  state = stage_step(repo, std::nullopt, true, 1);
  ASSERT_TRUE(state.has_value()) << state.error().fmt();
  EXPECT_THAT(changes(*state), ElementsAre("A+a.txt", "A+b.txt"));
  EXPECT_THAT(subjects(*state), ElementsAre("second"));

  // Unstaging files that were never committed makes them untracked again; their contents stay on
  // disk.
  state = stage_step(repo, std::nullopt, false, 20);
  ASSERT_TRUE(state.has_value()) << state.error().fmt();
  EXPECT_THAT(changes(*state), ElementsAre("? a.txt", "? b.txt"));

  // A count beyond what the git layer takes lists everything, not nothing.
  EXPECT_THAT(subjects(summary_step(repo, std::uint64_t{1} << 32)), ElementsAre("second", "initial"));
  // Zero does list nothing. The count above, 4294967296, has only zeros in its low 32 bits, so
  // narrowing it to 32 bits would turn it into this case.
  EXPECT_THAT(subjects(summary_step(repo, 0)), ElementsAre());

  // Compares with the error of git::stage itself, so the step must pass it on unchanged and the
  // wording is not fixed here.
  EXPECT_EQ(gitfx::error_of(stage_step(repo, "../out.txt", true, 20)),
            gitfx::error_of(git::stage(repo, std::string("../out.txt"), true)));
}

TEST(GitSteps, CommitGivesTheShortHashAndTheStateAfterIt) {
  TempDir tmp;
  const stdfs::path repo = gitfx::make_repo(tmp / "repo");
  testing::write_file(repo / "a.txt", "a\n");
  // Nothing was staged beforehand, yet the untracked a.txt ends up in the commit and the state
  // afterwards has no changes. That is why a second commit right after it finds nothing to commit.
  auto made = commit_step(repo, "add a", 20);
  ASSERT_TRUE(made.has_value()) << made.error().fmt();
  EXPECT_EQ(made->hash, gitfx::sh(repo, {"rev-parse", "--short", "HEAD"}));
  EXPECT_THAT(changes(made->state), ElementsAre());
  EXPECT_THAT(subjects(made->state), ElementsAre("add a", "initial"));
  EXPECT_EQ(gitfx::error_of(commit_step(repo, "again", 20)), "git: Nothing to commit.");
}

// The process group of a commit's git, with the hook it runs, is in the process book while the
// request waits on it: the next start ends it when a kill left it running.
TEST(GitSteps, ACommitsGitIsInTheProcessBookWhileItsHookRuns) {
  TempDir tmp;
  const stdfs::path repo = gitfx::make_repo(tmp / "repo");
  const stdfs::path started = tmp / "hook.pid";
  const stdfs::path gate = tmp / "gate";
  // The hook writes its pid and then waits for the gate file, which holds the commit open while
  // the book is inspected. The kill -0 on the test's own pid ends the loop if the test process
  // dies, so the hook cannot wait forever.
  testing::write_program(repo / ".git/hooks/pre-commit",
                         "echo $$ > '" + started.string() + "'; while [ ! -e '" + gate.string() +
                             "' ] && kill -0 " + std::to_string(::getpid()) +
                             " 2>/dev/null; do sleep 0.02; done");
  testing::write_file(repo / "a.txt", "a\n");
  std::optional<Result<CommitOutcome>> made;
  // The thread writes made by reference, so it may be read only after the join.
  std::thread request([&] { made = commit_step(repo, "add a", 20); });
  const auto hook_pid = [&]() -> pid_t {
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = gitfx::read_text(started);
      // The newline that echo writes last shows that the pid is complete; without this check a
      // half-written number could be parsed.
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }();
  // Needs a real pid, because getpgid(0) would return the test's own group. The snapshot must be
  // taken before the gate opens, while the hook is still blocked.
  const pid_t group = hook_pid > 0 ? ::getpgid(hook_pid) : -1;
  const procs::Book book = procs::snapshot();
  testing::write_file(gate, "");
  request.join();
  // Asserted only after the join: a fatal assertion returns from the test, and destroying a thread
  // that is still joinable terminates the whole program.
  ASSERT_GT(hook_pid, 0) << "the hook never ran";
  EXPECT_TRUE(book.contains(group)) << "the commit's group " << group << " is not in the book";
  ASSERT_TRUE(made && *made) << (made ? made->error().fmt() : "");
  EXPECT_FALSE(procs::snapshot().contains(group)) << "the group stays in the book after its run";
}

TEST(GitSteps, RollbackRevertsACommitBeforeItDiscardsAPath) {
  TempDir tmp;
  const stdfs::path repo = gitfx::make_repo(tmp / "repo");
  gitfx::commit_file(repo, "x.txt", "x\n", "add x");
  const std::string added = gitfx::sh(repo, {"rev-parse", "HEAD"});
  testing::write_file(repo / "README", "changed\n");

  // The commit wins over the path: the change to README stays and blocks the revert.
  EXPECT_EQ(gitfx::error_of(rollback_step(repo, added, "README", 20)),
            "git: Commit or discard your changes before reverting.");
  EXPECT_EQ(gitfx::read_text(repo / "README"), "changed\n");

  // With no commit given, only the path is restored. This must come before the next revert, which
  // README's change would otherwise block again.
  auto state = rollback_step(repo, std::nullopt, "README", 20);
  ASSERT_TRUE(state.has_value()) << state.error().fmt();
  EXPECT_EQ(gitfx::read_text(repo / "README"), "hello\n");
  EXPECT_THAT(changes(*state), ElementsAre());

  // The revert is a new commit on top, so x.txt disappears and the limit of 1 shows just the
  // revert's subject.
  state = rollback_step(repo, added, std::nullopt, 1);
  ASSERT_TRUE(state.has_value()) << state.error().fmt();
  EXPECT_FALSE(stdfs::exists(repo / "x.txt"));
  EXPECT_THAT(subjects(*state), ElementsAre("Revert \"add x\""));

  testing::write_file(repo / "README", "again\n");
  testing::write_file(repo / "new.txt", "new\n");
  // With neither commit nor path, every change is discarded: README returns to its committed text
  // and the untracked new.txt is deleted.
  state = rollback_step(repo, std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(state.has_value()) << state.error().fmt();
  EXPECT_EQ(gitfx::read_text(repo / "README"), "hello\n");
  EXPECT_FALSE(stdfs::exists(repo / "new.txt"));
  EXPECT_THAT(changes(*state), ElementsAre());
}

TEST(GitSteps, BranchListHasLocalAndOriginBranches) {
  TempDir tmp;
  const auto origin = gitfx::make_origin(tmp.path());
  // The branch exists only in the clone and is never pushed, so origin/feature must be absent from
  // the list.
  gitfx::sh(origin.clone, {"branch", "-q", "feature"});
  auto branches = branch_list_step(origin.clone);
  ASSERT_TRUE(branches.has_value()) << branches.error().fmt();
  EXPECT_THAT(*branches, ::testing::IsSupersetOf({"feature", "main", "origin/main"}));
  EXPECT_THAT(*branches, ::testing::Not(::testing::Contains("origin/feature")));
}

TEST(GitSteps, PushSetsTheUpstreamAndAnswersWithIt) {
  TempDir tmp;
  const auto origin = gitfx::make_origin(tmp.path());
  gitfx::start_branch(origin.clone, "feature", "f.txt", "feature work");

  auto pushed = push_step(origin.clone, 20);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().fmt();
  // Equal hashes in the bare repository and the clone show that the commit really arrived at the
  // remote.
  EXPECT_EQ(gitfx::sh(origin.bare, {"rev-parse", "feature"}), gitfx::sh(origin.clone, {"rev-parse", "HEAD"}));
  Json body = pushed->to_json();
  ASSERT_TRUE(body["state"].is_object());
  EXPECT_EQ(body["state"]["upstream"], "origin/feature");
  EXPECT_EQ(body["state"]["commits"][0]["subject"], "feature work");
  // The state was checked in parts above; removing it allows an exact comparison of the rest, so
  // an unexpected extra key fails the test. Right after the push, both ahead and behind are 0.
  body.erase("state");
  EXPECT_EQ(body, (Json{{"ahead", 0}, {"behind", 0}, {"branch", "feature"}, {"upstream", "origin/feature"}}));

  // Built by hand to cover a result without an upstream, which reads as null in the reply.
  const PushOutcome none{git::PushResult{"HEAD", std::nullopt, 0, 0}, protocol::GitState{}};
  EXPECT_EQ(none.to_json()["upstream"], nullptr);
  EXPECT_EQ(gitfx::error_of(push_step(gitfx::make_repo(tmp / "solo"), 20)), "git: No remote named origin.");
}

}  // namespace
}  // namespace talvo::tasks
