// Starting work on a project: the worktree a request gets (new, handed back or reclaimed), the
// task it is bound to and what is saved, announced and started for it, and the refusals that must
// leave the registry and the disk alone. Every case runs real git on a clone of a bare origin, on a
// real shared state whose registry is saved in a temporary data root.
#include "tasks/worktrees/create_worktree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "git/git_fixture.h"
#include "support/agents.h"
#include "support/base/patience.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/records.h"
#include "support/test_shared.h"
#include "tasks/records/ops.h"
#include "tasks/records/tasks.h"
#include "tasks/task_host.h"
#include "tasks/worktrees/setup.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;
using testing::eventually;

// Matching is on the whole string: "task-0a1b2c" fits, while "task-mine" and "task-login-abc123"
// do not. An automatic name differs from run to run, so the tests check its shape here and then
// compare the other places it shows up with the name they found.
const std::regex kAutoName("task-[0-9a-f]{6}");

// Each test sends a request through create(), created() or promote_worktree() and then compares
// what git has on disk with the registry in memory and in its file. The members are public because
// the table callbacks take a CreateWorktreeTest&, and a TEST_F body, being a derived class, may
// not reach protected members through a reference to its base.
class CreateWorktreeTest : public ::testing::Test {
 public:
  CreateWorktreeTest() {
    // What the tests start through SHELL gets the plain system shell instead of the one of whoever
    // runs them. ENV is cleared because a POSIX shell may read the file it names at start-up.
    env_.set("SHELL", "/bin/sh").unset("ENV");
    fresh("");
  }

  // A new clone of a new origin with its own data root, its project "p1" (main worktree "w1")
  // saved, under `case_dir` of the test's folder; `adjust` changes the registry first.
  void fresh(const std::string& case_dir, const std::function<void(registry::Registry&)>& adjust = {}) {
    // Member order gives the right teardown only at destruction. Here the members are replaced one
    // by one, so the old host has to be ended by hand before the state it was built on is swapped.
    // On the call from the constructor there is no host yet and this does nothing.
    host_.reset();
    at_ = case_dir.empty() ? base_ : base_ / case_dir;
    stdfs::create_directories(at_);
    origin_ = gitfx::make_origin(at_);
    registry::Registry reg;
    reg.projects.push_back(testing::kind_project("p1", origin_.clone, protocol::ProjectKind::git, "w1"));
    if (adjust) adjust(reg);
    // The save comes before the move, so the file and the memory start out equal and disk_state()
    // has a registry file to read. A failed ASSERT leaves only this function, so a caller that
    // must stop as well wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(reg.save(testing::test_layout(at_).root / "registry.json"));
    shared_ = testing::make_test_shared(at_, std::move(reg));
    // A new subscription for each state means that announced() counts only what happens after this
    // call, never events of an earlier case.
    events_.emplace(shared_->events.subscribe());
    host_.emplace(shared_);
  }

  Result<CreatedWorktree> create(const Json& params) {
    return create_worktree(*shared_, *host_, params::Params(params));
  }
  // For requests that should succeed. A failure is reported with the request and its error, and
  // the test goes on with an empty result, whose ids then fail the lookups in tree() and task().
  CreatedWorktree created(const Json& params) {
    auto made = create(params);
    EXPECT_TRUE(made) << params.dump() << ": " << gitfx::error_of(made);
    return made ? std::move(*made) : CreatedWorktree{};
  }

  const stdfs::path& repo() const { return origin_.clone; }
  stdfs::path root() const { return at_ / "worktrees" / "repo"; }
  registry::Registry memory() { return *shared_->registry.lock(); }
  // Parses the file instead of asking the state, so a change that was made in memory but not saved
  // shows up as a difference from memory().
  registry::Registry saved() {
    auto loaded = registry::Registry::from_text(gitfx::read_text(shared_->paths.registry()));
    EXPECT_TRUE(loaded) << loaded.error().fmt();
    return loaded ? *loaded : registry::Registry{};
  }
  // Returns a copy taken under the lock, so the caller holds neither the lock nor a pointer into a
  // registry that a watcher may be changing. An unknown id is reported and gives an empty record.
  registry::WorktreeRec tree(std::string_view id) {
    auto reg = shared_->registry.lock();
    auto found = reg->worktree(id);
    EXPECT_TRUE(found) << "no worktree " << id;
    return found ? **found : registry::WorktreeRec{};
  }
  registry::TaskRec task(std::string_view id) {
    auto reg = shared_->registry.lock();
    auto found = reg->task(id);
    EXPECT_TRUE(found) << "no task " << id;
    return found ? **found : registry::TaskRec{};
  }
  // The dedup keys of the "task.created" events on the bus, oldest first.
  std::vector<std::string> created_keys() {
    std::vector<std::string> keys;
    // An event without a dedup key is kept as "", so it still counts and makes the comparison with
    // the expected keys fail.
    for (const auto& e : bus::list_events(shared_->bus, std::nullopt, std::nullopt, "task.created", 100)) {
      keys.push_back(e.dedup_key.value_or(""));
    }
    std::ranges::reverse(keys);
    return keys;
  }
  // Counting uses up the events: a test that discards one count after its preparation can expect 0
  // from the next one if nothing was announced in between.
  std::size_t announced() { return testing::count_events(*events_, "registry.changed"); }
  bool watchers_done() {
    return eventually([&] { return host_->watchers.running() == 0; }, talvo::testing::kPatience);
  }

  // Everything a refused request must leave alone: git's worktree list, every ref, every path
  // under the worktrees folder and the saved registry.
  std::vector<std::string> disk_state() {
    // The entries are compared as one ordered list. For the worktrees folder it holds paths only,
    // so a new, moved or deleted file shows, but a change inside a file does not.
    std::vector<std::string> state{gitfx::sh(repo(), {"worktree", "list", "--porcelain"}),
                                   gitfx::sh(repo(), {"for-each-ref", "--format=%(refname) %(objectname)"}),
                                   gitfx::read_text(shared_->paths.registry())};
    std::error_code ec;
    // Until a worktree is made the folder may not exist. The error_code form then sets ec and
    // gives an iterator at its end, so the list has no paths where the other form would throw.
    for (auto it = stdfs::recursive_directory_iterator(at_ / "worktrees", ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      state.push_back(it->path().string());
    }
    return state;
  }

  // Must stay above base_, whose initializer reads this folder's path: members are initialized in
  // the order of their declaration. It is also destroyed after the state and the host that work
  // inside it.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  // The temporary folder as git names it, its links resolved.
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  stdfs::path at_;
  gitfx::Origin origin_;
  std::shared_ptr<state::RuntimeState> shared_;
  std::optional<sync::Subscriber<protocol::Frame>> events_;
  // Declared last: its watchers end and its terminals close before the runtime state goes.
  std::optional<testing::TaskHost> host_;
};

// -------------------------------------------------------------------------------------------
// Refusals

TEST_F(CreateWorktreeTest, RefusalsLeaveTheRegistryAndTheDiskAlone) {
  // No GitHub program to ask about the pull request.
  testing::ScopedEnv env;
  // With a path that does not exist the answer is the same on machines with and without the GitHub
  // program.
  env.set("VESK_GH_BIN", "/nonexistent/gh");
  const Json issue{{"source", "github"}, {"kind", "issue"}, {"id", "7"}, {"url", "u"}};
  // Differs from the issue in its kind and id. Under the same environment the pull request stops
  // at the missing GitHub program, while the issue gets as far as the check of the base branch in
  // the last row.
  const Json pr{{"source", "github"}, {"kind", "pr"}, {"id", "9"}, {"url", "u"}};
  // auto_branch replaces the label and branch only as the JSON value true, so the text "true" does
  // not count. A branch sent along with it still needs a label: {auto_branch: true, branch: "b"}
  // is refused just like a request with no branch at all.
  const struct {
    std::string what;
    Json params;
    std::string error;  // the whole message, or its start when it ends in "…"
    std::function<void(registry::Registry&)> adjust;
  } cases[] = {
      {"no project", Json{{"auto_branch", true}}, "missing project_id"},
      {"project not a string", Json{{"project_id", 5}, {"auto_branch", true}}, "missing project_id"},
      {"no branch", Json{{"project_id", "p1"}, {"label", "x"}}, "label and branch are required"},
      {"empty label", Json{{"project_id", "p1"}, {"label", ""}, {"branch", "b"}},
       "label and branch are required"},
      {"branch given with auto", Json{{"project_id", "p1"}, {"auto_branch", true}, {"branch", "b"}},
       "label and branch are required"},
      {"auto as a string", Json{{"project_id", "p1"}, {"auto_branch", "true"}, {"label", "x"}},
       "label and branch are required"},
      {"unknown project", Json{{"project_id", "nope"}, {"auto_branch", true}}, "unknown project"},
      {"folder project", Json{{"project_id", "p2"}, {"auto_branch", true}}, "not a git repository",
       [&](registry::Registry& reg) {
         // Runs inside fresh(), after at_ has moved on, so "p2" points at the folder of its own
         // case.
         reg.projects.push_back(testing::kind_project("p2", at_, protocol::ProjectKind::folder, "w2"));
       }},
      {"project folder gone", Json{{"project_id", "p3"}, {"auto_branch", true}},
       "This project folder is gone: " + (base_ / "gone").string(),
       [&](registry::Registry& reg) {
         // Uses base_, as the expected message does: that text is built together with the table,
         // before fresh() gives at_ the folder of the case.
         reg.projects.push_back(
             testing::kind_project("p3", base_ / "gone", protocol::ProjectKind::git, "w3"));
       }},
      {"work item a string", Json{{"project_id", "p1"}, {"auto_branch", true}, {"work_item", "7"}},
       "bad work_item: …"},
      {"work item without id",
       Json{{"project_id", "p1"}, {"auto_branch", true}, {"work_item", {{"kind", "pr"}}}},
       "bad work_item: …"},
      {"unknown task", Json{{"project_id", "p1"}, {"auto_branch", true}, {"task_id", "nope"}},
       "unknown task"},
      {"option-like branch", Json{{"project_id", "p1"}, {"label", "x"}, {"branch", "-x"}},
       "git: bad git argument: -x"},
      {"option-like branch with auto",
       Json{{"project_id", "p1"}, {"label", "x"}, {"branch", "-x"}, {"auto_branch", true}},
       "git: bad git argument: -x"},
      {"two dots", Json{{"project_id", "p1"}, {"label", "x"}, {"branch", "a..b"}}, "git: …"},
      {"only dots", Json{{"project_id", "p1"}, {"label", "x"}, {"branch", ".."}}, "git: …"},
      {"remote part hides an option", Json{{"project_id", "p1"}, {"label", "x"}, {"branch", "origin/-x"}},
       "git: bad git argument: -x"},
      {"pull request without GitHub", Json{{"project_id", "p1"}, {"auto_branch", true}, {"work_item", pr}},
       "GitHub CLI isn't installed."},
      {"base branch gone",
       Json{{"project_id", "p1"}, {"label", "x"}, {"branch", "fresh"}, {"work_item", issue}},
       "base branch gone no longer exists — change it in Project settings",
       [](registry::Registry& reg) { reg.projects[0].base_branch = "gone"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row's position names its folder, so the first row works in "case0". Rows without an
    // adjust leave it empty, and fresh() skips it.
    fresh("case" + std::to_string(&c - cases), c.adjust);
    const auto before = disk_state();
    // Compared separately from the file, because a refused request could change the registry in
    // memory without saving it, and a later save would then write that change.
    const registry::Registry in_memory = memory();

    const auto made = create(c.params);

    ASSERT_FALSE(made);
    const std::string got = made.error().fmt();
    // The mark takes more than one byte, so its length is measured, not assumed to be 1. In UTF-8
    // "git: …" is 8 bytes and the mark 3, which leaves the 5 bytes of "git: " to compare.
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - std::string("…").size()))) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
    EXPECT_EQ(disk_state(), before);
    EXPECT_EQ(memory(), in_memory);
    EXPECT_EQ(announced(), 0U);
    EXPECT_TRUE(created_keys().empty());
  }
}

// -------------------------------------------------------------------------------------------
// New worktrees and their tasks

TEST_F(CreateWorktreeTest, AutomaticBranchAloneNamesEverythingAndTheNewTaskIsAnnouncedOnce) {
  // With neither label nor branch in the request, one generated name has to serve as branch,
  // folder, worktree name and task title.
  const auto made = created(Json{{"project_id", "p1"}, {"auto_branch", true}});

  const auto w = tree(made.worktree_id);
  // Fatal, because the checks that follow take this name as their expected value. It holds no
  // slash, so it can be used as a folder name unchanged.
  ASSERT_TRUE(std::regex_match(w.name, kAutoName)) << w.name;
  EXPECT_EQ(w.path, root() / w.name);
  EXPECT_EQ(gitfx::head_branch(w.path), w.name);
  EXPECT_FALSE(made.existing_branch);
  EXPECT_FALSE(w.is_main);
  EXPECT_FALSE(w.setup) << "the project has no setup script";

  ASSERT_TRUE(made.task_id);
  const auto t = task(*made.task_id);
  EXPECT_EQ(w.task, t.id);
  // The link is kept on both sides, the worktree naming its task and the task its worktree, and
  // the two have to agree.
  EXPECT_EQ(t.worktree_id, w.id);
  EXPECT_EQ(t.branch, w.name);
  EXPECT_EQ(t.title, w.name) << "the label, which is the branch";
  EXPECT_EQ(t.stage, registry::Stage::in_progress);
  EXPECT_TRUE(t.title_locked);
  EXPECT_EQ(t.project_id, "p1");

  EXPECT_EQ(saved(), memory());
  EXPECT_EQ(announced(), 1U);
  // Comparing the whole list shows at once that there is exactly one event and that its key is the
  // one for this task.
  EXPECT_EQ(created_keys(), std::vector<std::string>{created_key(t.id)});
  // The snapshot shows the new worktree.
  const auto& listed = made.snapshot.projects.at(0).worktrees;
  EXPECT_TRUE(std::ranges::any_of(listed, [&](const auto& v) { return v.id == w.id; }));
}

// The label names the worktree as written but is trimmed for the title: " Fix login " keeps its
// blanks in the worktree's name and gives the title "Fix login". A title that is blank falls back
// to the label. A title_locked that is not a boolean, such as "no", counts as locked.
TEST_F(CreateWorktreeTest, WhatTheRequestSaysShapesTheWorktreeAndItsTask) {
  const struct {
    std::string what;
    Json params;
    // Runs after fresh(), so the branches it makes land in the clone and origin of its own case. A
    // nullptr gives an empty function, which the loop skips.
    std::function<void(CreateWorktreeTest&)> arrange;
    // Only a label starting with "task-" gives way to the branch name: "task-mine" yields a
    // worktree named like "task-0a1b2c", while the title of the task stays "task-mine".
    bool auto_name;                    // the worktree is named after the final branch
    std::string name;                  // else its name
    // With auto_branch a requested name is used only while it is free: "mine" is kept, but
    // "feature", which origin already has, is replaced by an automatic name.
    std::string branch;                // the branch, "" for an automatic one
    // True when the branch was there before the request, be it local or on origin. The automatic
    // name that replaces a taken "feature" is a new branch, so that row expects false.
    bool existing;                     // "existing_branch"
    std::optional<std::string> title;  // of the task made
    bool locked;
    std::optional<std::string> brief;
  } cases[] = {
      {"label starting with task-", Json{{"auto_branch", true}, {"label", "task-mine"}}, nullptr, true, "",
       "", false, "task-mine", true, std::nullopt},
      {"a readable label", Json{{"auto_branch", true}, {"label", " Fix login "}}, nullptr, false,
       " Fix login ", "", false, "Fix login", true, std::nullopt},
      {"auto with a branch origin has", Json{{"auto_branch", true}, {"label", "x"}, {"branch", "feature"}},
       [](CreateWorktreeTest& t) { gitfx::pushed_branch(t.origin_, "feature", "f.txt"); }, false, "x", "",
       false, "x", true, std::nullopt},
      {"auto with a free branch", Json{{"auto_branch", true}, {"label", "x"}, {"branch", "mine"}}, nullptr,
       false, "x", "mine", false, "x", true, std::nullopt},
      {"a branch origin has", Json{{"label", "L"}, {"branch", "feature"}},
       [](CreateWorktreeTest& t) { gitfx::pushed_branch(t.origin_, "feature", "f.txt"); }, false, "L",
       "feature", true, "L", true, std::nullopt},
      {"origin's branch written as such", Json{{"label", "L"}, {"branch", "origin/feature"}},
       [](CreateWorktreeTest& t) { gitfx::pushed_branch(t.origin_, "feature", "f.txt"); }, false, "L",
       "feature", true, "L", true, std::nullopt},
      {"a local branch", Json{{"label", "L"}, {"branch", "local"}},
       [](CreateWorktreeTest& t) { gitfx::unpushed_branch(t.repo(), "local", "l.txt"); }, false, "L", "local",
       true, "L", true, std::nullopt},
      {"blank title, unlocked",
       Json{{"label", "L "}, {"branch", "b"}, {"title", "  "}, {"title_locked", false}}, nullptr, false, "L ",
       "b", false, "L", false, std::nullopt},
      {"title and brief",
       Json{{"label", "L"}, {"branch", "b"}, {"title", " T "}, {"brief", " B "}, {"notes", "N"}}, nullptr,
       false, "L", "b", false, "T", true, "B"},
      {"notes stand in for a brief that is not text",
       Json{{"label", "L"}, {"branch", "b"}, {"brief", 5}, {"notes", " N "}, {"title_locked", "no"}}, nullptr,
       false, "L", "b", false, "L", true, "N"},
      {"a blank brief is no brief, notes unread",
       Json{{"label", "L"}, {"branch", "b"}, {"brief", " "}, {"notes", "N"}}, nullptr, false, "L", "b", false,
       "L", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh("case" + std::to_string(&c - cases));
    if (c.arrange) c.arrange(*this);
    Json params = c.params;
    params["project_id"] = "p1";

    const auto made = created(params);

    const auto w = tree(made.worktree_id);
    const auto t = task(made.task_id.value_or(""));
    // An automatic name cannot be known beforehand, so the branch recorded on the task becomes the
    // expected value. After the check of its shape, what matters is that the worktree really has
    // that branch checked out.
    const std::string branch = c.branch.empty() ? t.branch.value_or("") : c.branch;
    if (c.branch.empty()) {
      EXPECT_TRUE(std::regex_match(branch, kAutoName)) << branch;
    }
    EXPECT_EQ(t.branch, branch);
    EXPECT_EQ(gitfx::head_branch(w.path), branch);
    EXPECT_EQ(w.name, c.auto_name ? branch : c.name);
    EXPECT_EQ(made.existing_branch, c.existing);
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.title_locked, c.locked);
    EXPECT_EQ(t.brief, c.brief);
    EXPECT_TRUE(t.sources.empty());
  }
}

TEST_F(CreateWorktreeTest, AWorkItemFindsItsTaskOrGetsAnUntitledOne) {
  const Json issue{{"source", "github"}, {"kind", "issue"}, {"id", "7"}, {"url", "https://x/7"}};
  const auto first =
      created(Json{{"project_id", "p1"}, {"auto_branch", true}, {"work_item", issue}, {"title", "T"}});
  const auto t = task(first.task_id.value_or(""));
  // The request sent the title "T", yet a task made for a work item stays untitled. It also starts
  // in the stage new_, where a task made without an item starts in progress.
  EXPECT_EQ(t.title, std::nullopt);
  EXPECT_EQ(t.stage, registry::Stage::new_);
  EXPECT_TRUE(t.title_locked);
  ASSERT_EQ(t.sources.size(), 1U);
  EXPECT_EQ(t.sources[0].id, "7");
  EXPECT_EQ(created_keys(), std::vector<std::string>{created_key(t.id)});

  // The same item again: its task's worktree is alive and comes back.
  const auto again = created(Json{{"project_id", "p1"}, {"auto_branch", true}, {"work_item", issue}});
  // This request names no task. The item alone leads to the task and its live worktree, so
  // auto_branch makes no branch this time.
  EXPECT_EQ(again.worktree_id, first.worktree_id);
  EXPECT_EQ(again.task_id, t.id);
  EXPECT_TRUE(again.existing_branch);

  // Its worktree gone, the item's task gets a new one; nothing new is announced as created.
  stdfs::remove_all(tree(first.worktree_id).path);
  const auto third = created(Json{{"project_id", "p1"}, {"auto_branch", true}, {"work_item", issue}});
  EXPECT_NE(third.worktree_id, first.worktree_id);
  EXPECT_EQ(third.task_id, t.id);
  EXPECT_EQ(task(t.id).worktree_id, third.worktree_id);
  EXPECT_EQ(memory().tasks.size(), 1U);
  EXPECT_EQ(created_keys().size(), 1U);
}

TEST_F(CreateWorktreeTest, ANewBranchStartsAtTheBaseBranchEvenWhenOnlyOriginHasIt) {
  fresh("base", [](registry::Registry& reg) { reg.projects[0].base_branch = "develop"; });
  const std::string tip = gitfx::pushed_branch(origin_, "develop", "d.txt");
  // Checks the premise: with a local "develop" the new branch could start there, and the test
  // would show nothing about a base that only origin has.
  ASSERT_FALSE(gitfx::sh_ok(repo(), {"rev-parse", "--verify", "--quiet", "refs/heads/develop"}));

  const auto made = created(Json{{"project_id", "p1"}, {"label", "L"}, {"branch", "fresh"}});

  const auto w = tree(made.worktree_id);
  EXPECT_EQ(gitfx::sh(w.path, {"rev-parse", "HEAD"}), tip);
  EXPECT_EQ(gitfx::head_branch(w.path), "fresh");
  EXPECT_FALSE(made.existing_branch);
}

// -------------------------------------------------------------------------------------------
// Handing back what exists

TEST_F(CreateWorktreeTest, ATaskWhoseWorktreeIsAliveGetsItBackUnwritten) {
  const auto first = created(Json{{"project_id", "p1"}, {"auto_branch", true}});
  const std::string task_id = first.task_id.value_or("");
  (void)announced();
  const std::string file = gitfx::read_text(shared_->paths.registry());
  // Equal text would not reveal a file rewritten with the same content. The write time does.
  const auto stamp = stdfs::last_write_time(shared_->paths.registry());

  const auto again = created(Json{{"project_id", "p1"}, {"auto_branch", true}, {"task_id", task_id}});

  EXPECT_EQ(again.worktree_id, first.worktree_id);
  EXPECT_EQ(again.task_id, task_id);
  EXPECT_TRUE(again.existing_branch);
  EXPECT_EQ(gitfx::read_text(shared_->paths.registry()), file);
  EXPECT_EQ(stdfs::last_write_time(shared_->paths.registry()), stamp);
  EXPECT_EQ(announced(), 0U);
  EXPECT_EQ(created_keys().size(), 1U);

  // Lost, or its folder gone: the task moves to a new worktree on the requested branch.
  for (const bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "lost" : "folder gone");
    // Read again on each turn, because the first one moves the task: the second turn deletes the
    // folder of the worktree that the first one got.
    const std::string old = task(task_id).worktree_id.value_or("");
    // The two turns cover one sign each. Here the record says lost although the folder still
    // exists; in the other turn the folder is gone while the record still looks alive.
    if (lost) {
      (*shared_->registry.lock()->worktree_mut(old))->lost = true;
    } else {
      stdfs::remove_all(tree(old).path);
    }
    // Each turn needs a name of its own, as "after-lost" already exists as a branch when the
    // second turn begins.
    const std::string branch = lost ? "after-lost" : "after-gone";
    const auto moved =
        created(Json{{"project_id", "p1"}, {"label", "L"}, {"branch", branch}, {"task_id", task_id}});
    EXPECT_NE(moved.worktree_id, old);
    EXPECT_EQ(moved.task_id, task_id);
    EXPECT_EQ(task(task_id).worktree_id, moved.worktree_id);
    EXPECT_EQ(task(task_id).branch, branch);
    EXPECT_EQ(tree(moved.worktree_id).task, task_id);
  }
  EXPECT_EQ(memory().tasks.size(), 1U) << "a named task is bound, never a new one made";
}

TEST_F(CreateWorktreeTest, ABranchAVisibleWorktreeIsOnAnswersWithThatWorktree) {
  const auto first = created(Json{{"project_id", "p1"}, {"label", "Feat"}, {"branch", "feat"}});
  (void)announced();
  const auto before = disk_state();
  const struct {
    std::string branch;
    std::string worktree_id;
    std::optional<std::string> task_id;
  } cases[] = {
      {"feat", first.worktree_id, first.task_id},
      // The project's main checkout is registered and visible, and linked to no task.
      {"main", "w1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    // The label "Other" differs from the worktree's own name and must not be applied. The
    // unchanged registry file, which is part of disk_state(), shows that it was not.
    const auto made = created(Json{{"project_id", "p1"}, {"label", "Other"}, {"branch", c.branch}});
    EXPECT_EQ(made.worktree_id, c.worktree_id);
    EXPECT_EQ(made.task_id, c.task_id);
    EXPECT_TRUE(made.existing_branch);
  }
  EXPECT_EQ(memory().tasks.size(), 1U);
  EXPECT_EQ(disk_state(), before);
  EXPECT_EQ(announced(), 0U);
}

TEST_F(CreateWorktreeTest, ACheckoutTheRegistryDoesNotShowIsReclaimedWithItsWorkAndNoSetup) {
  const struct {
    std::string what;
    bool hidden;  // registered but hidden, else unknown to the registry
  } cases[] = {{"unregistered", false}, {"hidden", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Worked out before fresh() because the adjust function stores it in the hidden record. At
    // this point at_ is still the folder of the previous state, so the checkout lies outside the
    // new worktrees folder and has to be moved.
    const stdfs::path stray = at_ / ("stray-" + c.what);
    fresh("case-" + c.what, [&](registry::Registry& reg) {
      reg.projects[0].setup_script = "touch ran.txt";
      if (c.hidden) {
        registry::WorktreeRec w;
        w.id = "w-hidden";
        w.path = stray;
        w.name = "hidden";
        w.hidden = true;
        reg.projects[0].worktrees.push_back(std::move(w));
      }
    });
    gitfx::live_checkout(repo(), stray, "stray", "work.txt");

    const auto made = created(Json{{"project_id", "p1"}, {"label", "Stray"}, {"branch", "stray"}});

    const auto w = tree(made.worktree_id);
    // A hidden record is not brought back: the reclaimed checkout is registered under a new id and
    // at its new path.
    EXPECT_NE(w.id, "w-hidden");
    EXPECT_EQ(w.path, root() / "stray");
    EXPECT_TRUE(made.existing_branch);
    EXPECT_TRUE(stdfs::exists(w.path / "work.txt")) << "the uncommitted work travels with the checkout";
    EXPECT_FALSE(stdfs::exists(stray));
    EXPECT_FALSE(w.setup);
    EXPECT_FALSE(stdfs::exists(w.path / "ran.txt"));
    // With no watcher running, the missing ran.txt cannot be a matter of a script that has yet to
    // get there.
    EXPECT_EQ(host_->watchers.running(), 0U);
  }
}

// -------------------------------------------------------------------------------------------
// Setup and failures after git

TEST_F(CreateWorktreeTest, SetupStartsInTheNewWorktreeAndItsOutcomeIsRecorded) {
  // It ends only once the test has read the running state: a loaded machine may run it first.
  const std::string script = "printenv VESK_SETUP_SCRIPT VESK_PROJECT_ROOT > env.txt; " +
                             testing::until_exists("go", "0.01") + "; exit 3";
  // The script uses relative names, so env.txt and go are looked for in the folder it runs in,
  // which has to be the new worktree. Its exit status of 3 is what the test expects in the
  // recorded outcome.
  fresh("setup", [&](registry::Registry& reg) { reg.projects[0].setup_script = script; });

  const auto made = created(Json{{"project_id", "p1"}, {"auto_branch", true}});
  const auto& listed = made.snapshot.projects.at(0).worktrees;
  const auto in_reply = std::ranges::find_if(listed, [&](const auto& v) { return v.id == made.worktree_id; });
  ASSERT_NE(in_reply, listed.end());
  EXPECT_EQ(in_reply->setup, protocol::Setup::running());
  // The running state is in the file too, not just in the reply, while the script is still held
  // back.
  EXPECT_EQ(saved().worktree(made.worktree_id).value()->setup, protocol::Setup::running());
  // Releases the script, now that both views of the running state have been read.
  testing::write_file(tree(made.worktree_id).path / "go", "");

  // The outcome is recorded only after the script has ended, so reading the worktree before the
  // watcher is done could still show it as running.
  ASSERT_TRUE(watchers_done());
  const auto w = tree(made.worktree_id);
  EXPECT_EQ(w.setup, protocol::Setup::failed(3));
  // printenv writes one value per line in the order asked: first the script's own text, then the
  // path of the project's main checkout.
  EXPECT_EQ(gitfx::read_text(w.path / "env.txt"), script + "\n" + repo().string() + "\n");
}

// The task named by the request is deleted while git makes its worktree: the worktree is still
// made and registered, bound to no task, and the answer names none.
TEST_F(CreateWorktreeTest, ATaskDeletedWhileGitRunsLeavesTheWorktreeBoundToNothing) {
  // Wrapped so that a failed save inside fresh() ends the test before it starts a thread on an
  // incomplete state.
  ASSERT_NO_FATAL_FAILURE(fresh("deleted", [](registry::Registry& reg) {
    registry::TaskRec t;
    t.id = "t-gone";
    t.title = "Gone soon";
    reg.tasks.push_back(t);
  }));
  // git runs the checkout hook in the worktree it makes: the hook tells it began, then waits at the
  // gate (or until the test program is gone).
  const stdfs::path began = at_ / "checkout-began";
  const stdfs::path gate = at_ / "checkout-gate";
  const stdfs::path hook = repo() / ".git" / "hooks" / "post-checkout";
  testing::write_file(hook, "#!/bin/sh\n: > '" + began.string() + "'\n" + testing::until_exists(gate) + "\n");
  // Git skips a hook that is not executable. The request would then finish without stopping, and
  // the file that tells of its start would never appear.
  stdfs::permissions(hook, stdfs::perms::owner_all);

  // Filled by the other thread and read only after join(), which orders the two, so it needs no
  // lock.
  std::optional<Result<CreatedWorktree>> made;
  std::thread request([&] {
    made.emplace(
        create({{"project_id", "p1"}, {"label", "fix"}, {"branch", "fix/gone"}, {"task_id", "t-gone"}}));
  });
  // Deliberately not an ASSERT: leaving the test here would destroy a thread that has not been
  // joined, which ends the whole program, and the gate would stay shut.
  EXPECT_TRUE(eventually([&] { return stdfs::exists(began); }));
  {
    // This also requires the request to let go of the registry while git runs. If it held the
    // lock, the deletion would wait for the request, which waits for the hook, which waits for a
    // gate that is opened only after the deletion.
    auto reg = shared_->registry.lock();
    std::erase_if(reg->tasks, [](const registry::TaskRec& t) { return t.id == "t-gone"; });
  }
  testing::write_file(gate, "");
  request.join();

  ASSERT_TRUE(made && *made) << (made ? gitfx::error_of(*made) : "no answer");
  EXPECT_FALSE((*made)->task_id);
  const registry::WorktreeRec fix = tree((*made)->worktree_id);
  EXPECT_FALSE(fix.task);
  EXPECT_EQ(gitfx::head_branch(fix.path), "fix/gone");
  const registry::Registry on_disk = saved();
  auto kept = on_disk.worktree((*made)->worktree_id);
  ASSERT_TRUE(kept);
  EXPECT_FALSE((*kept)->task);
  // Saving the new worktree must not bring the deleted task back from a copy read before git
  // started.
  EXPECT_TRUE(on_disk.tasks.empty());
}

// A post-checkout hook refuses the checkout git made: the worktree and the branch made for it go
// before the answer, which is git's, and nothing is registered; once the hook is gone the same
// request makes the worktree.
TEST_F(CreateWorktreeTest, AWorktreeGitRefusesAfterItsCheckoutIsTakenBackAndARetryMakesIt) {
  // The rows differ in what has to be undone. A local branch made for "feat/m" or "shared" must
  // disappear again, while "kept" was there before the request and must survive.
  const struct {
    std::string what;
    std::string branch;
    std::function<void()> prepare;
  } cases[] = {
      {"new branch", "feat/m", [] {}},
      {"local branch", "kept",
       [&] {
         gitfx::sh(repo(), {"branch", "kept"});
       }},
      {"origin's branch", "shared", [&] { gitfx::pushed_branch(origin_, "shared", "shared.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh("hook" + std::to_string(&c - cases));
    // Comes before the hook is written, so that the hook cannot disturb the preparation, and
    // before disk_state(), so that the refs made here belong to the state to be restored.
    c.prepare();
    const stdfs::path hook = repo() / ".git/hooks/post-checkout";
    // Git runs this hook once the files are checked out and takes over its exit status. The
    // command therefore fails with the worktree and its branch already in place, which is what has
    // to be taken back.
    testing::write_program(hook, "echo checkout refused by hook >&2\nexit 1\n");
    const auto before = disk_state();
    const registry::Registry in_memory = memory();
    const Json params{{"project_id", "p1"}, {"label", "L"}, {"branch", c.branch}};

    const auto made = create(params);

    ASSERT_FALSE(made);
    // The answer has to carry what the hook wrote to its error output as well as the name of the
    // branch, so that the user can tell what refused which checkout.
    EXPECT_NE(made.error().fmt().find("checkout refused by hook"), std::string::npos) << made.error().fmt();
    EXPECT_NE(made.error().fmt().find(c.branch), std::string::npos) << made.error().fmt();
    EXPECT_EQ(disk_state(), before);
    EXPECT_EQ(memory(), in_memory);
    EXPECT_EQ(announced(), 0U);

    stdfs::remove(hook);
    // Sent to the same clone and not to a fresh one, so the retry meets whatever the first attempt
    // may have left behind.
    const CreatedWorktree again = created(params);
    EXPECT_EQ(gitfx::head_branch(tree(again.worktree_id).path), c.branch);
  }
}

TEST_F(CreateWorktreeTest, AFailedSaveTakesTheWorktreeBackAndStartsAndAnnouncesNothing) {
  fresh("save", [](registry::Registry& reg) { reg.projects[0].setup_script = "touch ran.txt"; });
  // Only the memory is compared in this test, because disk_state() reads the registry file, which
  // is about to give way to a folder.
  const registry::Registry before = memory();
  // A folder where registry.json goes: every save fails.
  stdfs::remove(shared_->paths.registry());
  // The child keeps the folder from being empty, so it cannot be replaced or removed as an empty
  // one could.
  stdfs::create_directories(shared_->paths.registry() / "blocker");

  const auto made = create(Json{{"project_id", "p1"}, {"label", "L"}, {"branch", "b"}});

  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), error::Kind::io);
  EXPECT_EQ(memory(), before) << "nothing of the change stays in memory for a later save";
  EXPECT_FALSE(stdfs::exists(root() / "b")) << "the worktree git made is taken back";
  const auto branches = gitfx::local_branches(repo());
  EXPECT_EQ(std::ranges::find(branches, "b"), branches.end()) << "with the branch made for it";
  // The project has a setup script, so a watcher would be running had setup begun: it may start
  // only once the worktree is saved.
  EXPECT_EQ(host_->watchers.running(), 0U);
  EXPECT_EQ(announced(), 0U);
  EXPECT_TRUE(created_keys().empty());
}

// -------------------------------------------------------------------------------------------
// The blocking steps of task create and promote

TEST_F(CreateWorktreeTest, PromoteStepPutsTheTaskBranchOnDisk) {
  const struct {
    std::string what;
    std::string branch;
    // A generated name may be changed when it is taken: "task/login" becomes "task/login-abc123"
    // with the suffix passed to the call. A requested name is never changed, so the same branch on
    // origin is checked out as it is.
    bool generated;
    std::function<void(CreateWorktreeTest&)> arrange;
    std::string local;   // the branch checked out
    std::string folder;  // its folder's name
    // True only when a live checkout was moved. An entry whose folder is gone has nothing to move,
    // so its branch is checked out anew and the row expects false.
    bool reclaimed;
  } cases[] = {
      {"generated, taken on origin", "task/login", true,
       [](CreateWorktreeTest& t) { gitfx::pushed_branch(t.origin_, "task/login", "l.txt"); },
       "task/login-abc123", "task-login-abc123", false},
      {"generated, free", "task/login", true, nullptr, "task/login", "task-login", false},
      {"requested, on origin", "task/login", false,
       [](CreateWorktreeTest& t) { gitfx::pushed_branch(t.origin_, "task/login", "l.txt"); }, "task/login",
       "task-login", false},
      {"requested as origin's", "origin/feature", false,
       [](CreateWorktreeTest& t) { gitfx::pushed_branch(t.origin_, "feature", "f.txt"); }, "feature",
       "feature", false},
      {"held by a checkout elsewhere", "held", false,
       [](CreateWorktreeTest& t) { gitfx::live_checkout(t.repo(), t.at_ / "elsewhere", "held", "w.txt"); },
       "held", "held", true},
      {"held by an entry whose folder is gone", "stale", false,
       [](CreateWorktreeTest& t) { gitfx::stale_worktree(t.repo(), t.at_ / "gone", "stale"); }, "stale",
       "stale", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh("case" + std::to_string(&c - cases));
    if (c.arrange) c.arrange(*this);
    // A copy, because memory() returns a temporary and the request keeps a pointer to the project,
    // which would otherwise dangle by the time of the call.
    const registry::ProjectRec project = memory().projects[0];

    auto made = promote_worktree(*shared_, PromoteWorktree{&project, c.branch, c.generated, "abc123"});

    ASSERT_TRUE(made) << made.error().fmt();
    EXPECT_EQ(*made, (PromotedWorktree{root() / c.folder, c.reclaimed, c.local}));
    EXPECT_EQ(gitfx::head_branch(made->folder), c.local);
  }
}

// A branch git cannot look up (its show-ref fails) refuses the request with git's failure and
// leaves the registry and the disk alone: no automatic or generated name is taken as free, and no
// branch is made anew where one may be.
TEST_F(CreateWorktreeTest, ABranchGitCannotLookUpRefusesTheRequestAndMakesNothing) {
  const registry::ProjectRec project = memory().projects[0];
  const struct {
    std::string what;
    // A function and not a finished text, so that the request runs inside the block below, while
    // the fake git is in place.
    std::function<std::string()> error;
  } cases[] = {
      {"an automatic branch",
       [&] {
         return gitfx::error_of(create(Json{{"project_id", "p1"}, {"auto_branch", true}}));
       }},
      {"a named branch",
       [&] {
         return gitfx::error_of(create(Json{{"project_id", "p1"}, {"label", "x"}, {"branch", "fresh"}}));
       }},
      {"a promoted task's generated branch",
       [&] {
         return gitfx::error_of(
             promote_worktree(*shared_, PromoteWorktree{&project, "task/login", true, "abc123"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = disk_state();
    const registry::Registry in_memory = memory();
    {
      // The block limits the fake to the request itself. The disk_state() calls before and after
      // it need the real git to list worktrees and refs.
      gitfx::FakeGit fake(dir_, "git-script");
      // Git's show-ref ends with 1 when a ref does not exist and with 128 on a fatal error. Taking
      // 128 for "no such branch" would make the name look free.
      fake.script(gitfx::failing("show-ref", "exit 128"));
      EXPECT_EQ(c.error(), "git: git show-ref exited with status 128");
    }
    EXPECT_EQ(disk_state(), before);
    EXPECT_EQ(memory(), in_memory);
  }
  EXPECT_EQ(announced(), 0U);
}

TEST_F(CreateWorktreeTest, TaskCreateFindsNoRepositoryWithoutGitHub) {
  // The clone's origin is a bare repository on disk, so there is no GitHub repository to be found
  // for it.
  EXPECT_EQ(task_create_repo(repo()), std::nullopt);
}

// Needs no fixture, as only the text of the path matters. A trailing slash or "." is ignored, so
// "/a/proj/." still gives "proj". "/a/.." comes down to the root, which has no last component, and
// gets "repo" as "/" does.
TEST(WorktreeGroupName, LastComponentOrRepo) {
  const struct {
    std::string path;
    std::string name;
  } cases[] = {
      {"/a/b/proj", "proj"}, {"/a/b/proj/", "proj"}, {"/a/proj/.", "proj"}, {"/", "repo"}, {"/a/..", "repo"}};
  for (const auto& c : cases) {
    registry::ProjectRec p;
    p.path = c.path;
    EXPECT_EQ(worktree_group_name(p), c.name) << c.path;
  }
}

}  // namespace
}  // namespace talvo::tasks
