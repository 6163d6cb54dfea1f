// Promoting a chat to a task, in process on a real runtime state over a clone of a bare origin:
// the title and branch a promotion derives, taking over a checkout that already holds the branch,
// what moves with the agent (its record, the folder its session starts in, the note for its next
// prompt, the restart mark) and the refusals that must leave the registry and the disk as they were.
#include "tasks/lifecycle/task_promote.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"
#include "tasks/records/task_hub.h"
#include "tasks/task_host.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// Project "p1" (the clone) with its main worktree "w-main", where the chat "a-chat" runs; task
// "t-open" ("Other") works in "w-open", a checkout of branch "taken"; "a-task" runs there. A folder
// project "p2" with its chat "a-folder", and the hub task "t-hub" with its root's agent "a-hub".
class TaskPromoteTest : public ::testing::Test {
 protected:
  // Starts each test on a world placed directly in base_, so a test without a table of cases needs
  // no call to fresh of its own.
  TaskPromoteTest() { fresh(""); }

  // Builds origin, clone, registry and runtime state anew under base_ / case_dir, so no branch,
  // folder or event of one case reaches the next. All four agents get the given backend.
  // References taken from the earlier state must not be used after the call.
  void fresh(const std::string& case_dir, const std::string& backend = "claude") {
    at_ = case_dir.empty() ? base_ : base_ / case_dir;
    stdfs::create_directories(at_);
    origin_ = gitfx::make_origin(at_);
    // Git now has "taken" checked out here, and the registry gives this folder to the open task
    // below. The refusal for branch "taken" depends on both.
    gitfx::add_git_worktree(repo(), at_ / "open", "taken");
    registry::Registry reg;
    auto project = testing::kind_project("p1", repo(), protocol::ProjectKind::git, "w-main");
    // A setup that succeeds at once. The project needs one so that a newly made worktree can be
    // told from a moved one by its setup state.
    project.setup_script = "true";
    // The helper works on project, so it has to run before project is moved into the registry.
    auto open = testing::task_on_own_worktree(project, "t-open", "w-open", at_ / "open", "open");
    open.title = "Other";
    reg.projects.push_back(std::move(project));
    reg.tasks.push_back(std::move(open));
    // A plain directory with no repository in it, which is why promoting "a-folder" ends in "not a
    // git repository".
    stdfs::create_directories(at_ / "plain");
    reg.projects.push_back(
        testing::kind_project("p2", at_ / "plain", protocol::ProjectKind::folder, "w-plain"));
    reg.tasks.push_back(testing::hub_task(at_ / "tasks/hub", "p1", "w-main", "app"));
    EXPECT_TRUE(task_hub::ensure_synthetic_root(reg.tasks.back(), reg));
    reg.agents.push_back(agent_on("a-chat", "w-main", backend));
    reg.agents.push_back(agent_on("a-task", "w-open", backend));
    reg.agents.push_back(agent_on("a-folder", "w-plain", backend));
    reg.agents.push_back(agent_on("a-hub", "w-hub-root", backend));
    shared_ = testing::make_test_shared(at_, std::move(reg));
    // Made after shared_ is replaced, since promote passes both and they must belong to the same
    // state.
    host_.emplace(shared_);
  }

  static registry::AgentRec agent_on(std::string id, std::string worktree_id, std::string backend) {
    registry::AgentRec a;
    a.id = std::move(id);
    a.worktree_id = std::move(worktree_id);
    a.backend = std::move(backend);
    return a;
  }

  registry::AgentRec& chat() { return **shared_->registry.lock()->agent_mut("a-chat"); }
  Result<Promoted> promote(Json params) { return task_promote(*shared_, *host_, params::Params(params)); }
  // Returns a copy made under the lock, so a snapshot taken before a promotion is not changed by
  // it.
  registry::Registry memory() { return *shared_->registry.lock(); }
  const stdfs::path& repo() const { return origin_.clone; }
  // The folder where a checkout is expected: branch "wip" belongs in at_ / "worktrees/repo/wip".
  stdfs::path dest(const std::string& dir) const { return at_ / "worktrees" / "repo" / dir; }
  // Counts on the bus of the current state, so the count starts again at zero after fresh.
  std::size_t created_events() {
    return shared_->bus.lock()->list_events(std::nullopt, std::nullopt, "task.created", 100).size();
  }

  // Declared first because base_ is initialised from it, and destroyed last, after the host and
  // the state that use the folder.
  testing::TempDir dir_;
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  stdfs::path at_;
  gitfx::Origin origin_;
  std::shared_ptr<state::RuntimeState> shared_;
  std::optional<testing::TaskHost> host_;
};

// The title comes from the title param, then the agent's override, then its summary, then
// "Promoted task"; blank values are passed over. Only a title given as a param is locked. A branch
// derived from the title must be new and gets a suffix if the name exists, while a branch named in
// the params is used as it is.
TEST_F(TaskPromoteTest, TitleAndBranchFollowTheParamsTheAgentAndWhatExists) {
  // Tells where the existing branch is made: in the clone without a push, or pushed to origin. A
  // name found on origin counts as taken just like a local one.
  enum class Place { nowhere, local, origin };
  const struct {
    const char* name;
    Json params;  // besides agent_id
    std::optional<std::string> title_override;
    std::string summary;
    std::string existing;  // a branch made before the call
    Place where;
    std::string title;
    bool locked;
    std::string branch;  // the task's; a trailing '*' stands for "-" and six characters of an id
  } cases[] = {
      {"summary", Json::object(), "   ", "Fix login", "", Place::nowhere, "Fix login", false,
       "task/fix-login"},
      {"taken-local", Json::object(), std::nullopt, "Fix login", "task/fix-login", Place::local, "Fix login",
       false, "task/fix-login*"},
      {"taken-origin", Json::object(), std::nullopt, "Fix login", "task/fix-login", Place::origin,
       "Fix login", false, "task/fix-login*"},
      {"override", Json::object(), " Renamed ", "Fix login", "", Place::nowhere, "Renamed", false,
       "task/renamed"},
      {"given-title",
       {{"title", "  Ship it "}},
       "Renamed",
       "x",
       "",
       Place::nowhere,
       "Ship it",
       true,
       "task/ship-it"},
      {"blank-title",
       {{"title", "  "}, {"branch", " "}},
       std::nullopt,
       "",
       "",
       Place::nowhere,
       "Promoted task",
       false,
       "task/promoted-task"},
      {"given-existing",
       {{"branch", "feature"}},
       std::nullopt,
       "x",
       "feature",
       Place::local,
       "x",
       false,
       "feature"},
      {"given-origin",
       {{"branch", "origin/feature"}},
       std::nullopt,
       "x",
       "feature",
       Place::origin,
       "x",
       false,
       "feature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.name);
    if (c.where == Place::local) gitfx::unpushed_branch(repo(), c.existing, "local.txt");
    if (c.where == Place::origin) gitfx::pushed_branch(origin_, c.existing, "remote.txt");
    chat().title_override = c.title_override;
    chat().summary = c.summary;
    Json params = c.params;
    params["agent_id"] = "a-chat";
    auto promoted = promote(params);
    ASSERT_TRUE(promoted) << promoted.error().fmt();

    // Kept in a named copy because task and tree below are references into it.
    const auto reg = memory();
    const registry::TaskRec& task = **reg.task(promoted->task.id);
    EXPECT_EQ(task.title, c.title);
    EXPECT_EQ(task.title_locked, c.locked);
    EXPECT_EQ(task.stage, registry::Stage::in_progress);
    EXPECT_EQ(task.lead_agent_id, "a-chat");
    EXPECT_EQ(task.worktree_id, promoted->worktree_id);
    ASSERT_TRUE(task.branch);
    if (c.branch.ends_with('*')) {
      // For "task/fix-login*" the stem is "task/fix-login-", 15 characters, so the branch must be
      // 21 long. The id part is random to the test, so only its length is checked.
      const std::string stem = c.branch.substr(0, c.branch.size() - 1) + "-";
      EXPECT_TRUE(task.branch->starts_with(stem) && task.branch->size() == stem.size() + 6) << *task.branch;
    } else {
      EXPECT_EQ(*task.branch, c.branch);
    }
    EXPECT_EQ(gitfx::head_branch(promoted->path), *task.branch);
    // The folder follows the branch really chosen, so a suffixed branch gets a folder of its own.
    EXPECT_EQ(promoted->path, dest(git::branch_dir_name(*task.branch)));
    // Only a branch asked for by name takes over origin's commits. A suffixed one is a new branch,
    // so remote.txt is not expected there.
    if (c.where == Place::origin && !c.branch.ends_with('*')) {
      EXPECT_TRUE(stdfs::exists(promoted->path / "remote.txt")) << "the checkout is origin's branch";
    }
    const registry::WorktreeRec& tree = **reg.worktree(promoted->worktree_id);
    EXPECT_FALSE(tree.is_main);
    EXPECT_EQ(tree.task, task.id);
    EXPECT_EQ(tree.name, c.title);
    EXPECT_EQ((*reg.agent("a-chat"))->worktree_id, promoted->worktree_id);
    EXPECT_EQ(created_events(), 1u);
  }
}

// Git lets only one worktree at a time hold a branch, so promoting onto a held branch has to move
// that checkout instead of adding a second.
TEST_F(TaskPromoteTest, AHeldBranchMovesItsCheckoutAndAStaleOneIsMadeAfresh) {
  gitfx::live_checkout(repo(), at_ / "elsewhere", "wip", "work.txt");
  auto moved = promote({{"agent_id", "a-chat"}, {"branch", "wip"}});
  ASSERT_TRUE(moved) << moved.error().fmt();
  EXPECT_EQ(moved->path, dest("wip"));
  EXPECT_TRUE(stdfs::exists(moved->path / "work.txt")) << "the uncommitted file travels with the checkout";
  EXPECT_FALSE(stdfs::exists(at_ / "elsewhere"));
  EXPECT_FALSE((*memory().worktree(moved->worktree_id))->setup) << "a moved checkout is set up already";

  fresh("stale");
  gitfx::stale_worktree(repo(), at_ / "gone", "old");
  auto made = promote({{"agent_id", "a-chat"}, {"branch", "old"}});
  ASSERT_TRUE(made) << made.error().fmt();
  EXPECT_EQ(gitfx::head_branch(made->path), "old");
  const auto setup = (*memory().worktree(made->worktree_id))->setup;
  ASSERT_TRUE(setup);
  // The test does not wait for the setup script, so it accepts any state except interrupted.
  EXPECT_NE(*setup, protocol::Setup::interrupted()) << "a new worktree runs the project's setup";
}

// With the "claude" backend the session moves to the new worktree: no session folder is kept, and
// a running agent is marked for restart. With "cursor" the session stays where it was, so its
// folder is recorded and no restart is asked for.
TEST_F(TaskPromoteTest, TheAgentMovesWithItsSessionFolderNoteAndRestartMark) {
  const struct {
    const char* name;
    std::string backend;
    std::optional<stdfs::path> session_cwd;  // before
    bool holder;                             // the agent has a holder starting
    std::optional<std::string> cwd_after;    // "<former>" for the project folder
    bool restart;
  } cases[] = {
      {"moves", "claude", std::nullopt, true, std::nullopt, true},
      {"moves-asleep", "claude", std::nullopt, false, std::nullopt, false},
      {"stays", "cursor", std::nullopt, true, "<former>", false},
      {"stays-kept", "cursor", stdfs::path("/elsewhere"), true, "/elsewhere", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.name, c.backend);
    chat().session_cwd = c.session_cwd;
    chat().summary = "Fix login";
    // Without a holder nothing is running that could be restarted, which is why "moves-asleep"
    // expects no mark.
    if (c.holder) shared_->supervisor.lock()->mark_starting("a-chat");
    auto promoted = promote({{"agent_id", "a-chat"}});
    ASSERT_TRUE(promoted) << promoted.error().fmt();

    const auto after = (*memory().agent("a-chat"))->session_cwd;
    // The table is built before fresh picks the case's folder, so it holds a marker in place of
    // the clone's path. A session folder set earlier, such as "/elsewhere", is kept and not
    // overwritten.
    if (c.cwd_after == "<former>") {
      EXPECT_EQ(after, repo());
    } else {
      EXPECT_EQ(after, c.cwd_after ? std::optional<stdfs::path>(*c.cwd_after) : std::nullopt);
    }
    EXPECT_EQ(shared_->supervisor.lock()->slot("a-chat").promote_restart, c.restart);
    // The note is left in all four cases, whether the session moves or stays. Its former folder is
    // the project's, even where the session folder was "/elsewhere".
    const auto leads = *shared_->promoted_leads.lock();
    ASSERT_TRUE(leads.contains("a-chat"));
    EXPECT_EQ(leads.at("a-chat").former, repo());
    EXPECT_EQ(leads.at("a-chat").worktree, promoted->path);
    EXPECT_EQ(leads.at("a-chat").branch, "task/fix-login");
  }
}

// All rows share one state and one snapshot, so a change left behind by one row also fails the
// rows after it.
TEST_F(TaskPromoteTest, RefusalsChangeNothing) {
  const struct {
    Json params;
    std::string error;
    std::string git_fails = {};  // the runs of git that fail while it is promoted
  } cases[] = {
      {Json::object(), "missing agent_id"},
      {{{"agent_id", "nobody"}}, "unknown agent"},
      {{{"agent_id", "a-task"}}, "This agent is already running in a task worktree."},
      {{{"agent_id", "a-hub"}}, "This agent is already running in a multi-repo task hub."},
      {{{"agent_id", "a-folder"}}, "not a git repository"},
      {{{"agent_id", "a-chat"}, {"branch", "-x"}}, "git: bad git argument: -x"},
      {{{"agent_id", "a-chat"}, {"branch", "a..b"}}, "git:"},
      {{{"agent_id", "a-chat"}, {"branch", "taken"}}, "That worktree belongs to the open task \"Other\"."},
      // A generated name git cannot look up is no free name.
      {{{"agent_id", "a-chat"}}, "git: git show-ref exited with status 128", "show-ref"},
  };
  const std::string before = memory().to_ojson().dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // Replaces git only for a row that names a failing command; the others run the real one.
    std::optional<gitfx::FakeGit> fake;
    if (!c.git_fails.empty())
      fake.emplace(dir_, "git-script").script(gitfx::failing(c.git_fails, "exit 128"));
    auto promoted = promote(c.params);
    // Dropped right after the call, so that git works normally again for whatever follows.
    fake.reset();
    ASSERT_FALSE(promoted);
    // Compares only the start, which lets the "a..b" row accept whatever wording git gives after
    // "git:".
    EXPECT_TRUE(promoted.error().fmt().starts_with(c.error)) << promoted.error().fmt();
    EXPECT_EQ(memory().to_ojson().dump(), before);
    EXPECT_FALSE(stdfs::exists(at_ / "worktrees")) << "nothing made on disk";
    // The row for branch "taken" must be refused before the other task's checkout is moved.
    EXPECT_TRUE(stdfs::exists(at_ / "open"));
    EXPECT_TRUE(shared_->promoted_leads.lock()->empty());
  }
  EXPECT_EQ(created_events(), 0u);
}

// The first promotion puts the agent on the new task's worktree, so the second call meets the same
// refusal as "a-task".
TEST_F(TaskPromoteTest, AChatIsPromotedOnce) {
  ASSERT_TRUE(promote({{"agent_id", "a-chat"}}));
  auto again = promote({{"agent_id", "a-chat"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().fmt(), "This agent is already running in a task worktree.");
}

}  // namespace
}  // namespace talvo::tasks
