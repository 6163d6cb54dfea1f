// Creating a task and editing it, in process on a real runtime state: which requests go to the
// hub creation, the refusals that change and publish nothing, one task per work item of a
// project, the title locks of users and agents, the brief's two keys, and the close, reopen and
// archive times of stage changes with their announcements.
#include "tasks/lifecycle/task_create.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"
#include "tasks/records/task_hub.h"
#include "tasks/records/tasks.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// Folder projects "p1" (main worktree "w-p1", worktree "w-feat" of task "t-wt") and "p2". Tasks:
// "t-open" ("Old", unlocked, in progress since 1000, nothing on disk), "t-item" (issue 7 of
// GitHub, no title), "t-wt" ("Tree", on w-feat) and "t-hub" ("Hub", a hub over w-p1).
class TaskEditTest : public ::testing::Test {
 protected:
  // The registry is built by hand and then moved into the runtime state. None of this writes the
  // registry file, so the tests can take the file's presence as proof that a request saved.
  TaskEditTest() {
    stdfs::create_directories(base_ / "p1");
    stdfs::create_directories(base_ / "p2");
    stdfs::create_directories(hub_dir_);
    registry::Registry reg;
    reg.projects.push_back(testing::kind_project("p1", base_ / "p1", protocol::ProjectKind::folder, "w-p1"));
    reg.projects.push_back(testing::kind_project("p2", base_ / "p2", protocol::ProjectKind::folder, "w-p2"));
    auto feat = testing::named_worktree("w-feat", base_ / "feat", "feat");
    // The link is set on both sides: the worktree names t-wt here, and t-wt names w-feat through
    // its worktree_id below.
    feat.task = "t-wt";
    reg.projects[0].worktrees.push_back(feat);
    reg.tasks.push_back(task("t-open", "Old"));
    // The helper locks every title, so this is the one task made with it whose title an agent may
    // still set.
    reg.tasks.back().title_locked = false;
    // A time far in the past, so that closing the task now yields the current time and not
    // stage_ts + 1.
    reg.tasks.back().stage_ts = 1000;
    reg.tasks.push_back(task("t-item", std::nullopt));
    reg.tasks.back().sources.push_back(issue7("https://example.test/7"));
    reg.tasks.push_back(task("t-wt", "Tree"));
    reg.tasks.back().worktree_id = "w-feat";
    // The hub task has to be the last one pushed, because the next line passes reg.tasks.back() to
    // get its root worktree, which later tests look up as "w-hub-root".
    reg.tasks.push_back(testing::hub_task(hub_dir_, "p1", "w-p1", "api"));
    EXPECT_TRUE(task_hub::ensure_synthetic_root(reg.tasks.back(), reg));
    shared_ = testing::make_test_shared(base_, std::move(reg));
  }

  // The defaults are the strict ones: a locked title and a stage that is already open. Tests that
  // need something else change the record after it is pushed.
  static registry::TaskRec task(std::string id, std::optional<std::string> title) {
    registry::TaskRec t;
    t.id = std::move(id);
    t.project_id = "p1";
    t.title = std::move(title);
    t.title_locked = true;
    t.stage = registry::Stage::in_progress;
    return t;
  }
  // Only the address varies. Source, kind and id stay the same, so every reference made here means
  // the same work item.
  static registry::WorkItemRef issue7(std::string url) { return {"github", "issue", "7", std::move(url)}; }
  static Json issue7_json(std::string url) { return issue7(std::move(url)).to_json(); }

  // Returns a copy, and the lock is held only for this statement. A snapshot can therefore be kept
  // across a request and compared afterwards without blocking the code under test.
  registry::Registry memory() { return *shared_->registry.lock(); }
  // The outer dereference reaches the record inside the lookup result, and the return copies it
  // before the temporary registry goes away. The id must exist, as the lookup is not checked.
  registry::TaskRec task_in_memory(std::string_view id) { return **memory().task(id); }
  // Runs the callback while the registry is locked, so the callback should touch only the record
  // it is given. The change goes to memory alone: nothing is saved or announced, which lets a test
  // set up a state without disturbing its event counts.
  void change_task(std::string_view id, const std::function<void(registry::TaskRec&)>& change) {
    change(**shared_->registry.lock()->task_mut(id));
  }
  // Events come oldest first: the tests read back() as the one the last request made and compare
  // [0] and [1] in request order.
  std::vector<bus::BusEvent> published(const std::string& topic) {
    return shared_->bus.lock()->list_events(std::nullopt, std::nullopt, topic, 100);
  }
  // Adds up the topics for creating, changing and closing a task, so a single zero shows that a
  // refused request announced nothing under any of them.
  std::size_t task_events() {
    std::size_t n = 0;
    for (const char* topic : {"task.created", "task.updated", "task.done", "task.canceled"}) {
      n += published(topic).size();
    }
    return n;
  }
  // Reads the file again instead of asking the state, so a change that reached only memory shows
  // up. A file that does not parse fails the test and gives an empty registry.
  registry::Registry saved() {
    auto reg = registry::Registry::from_text(gitfx::read_text(shared_->paths.registry()));
    EXPECT_TRUE(reg);
    return reg ? *reg : registry::Registry{};
  }
  Result<EditedTask> create(const Json& params) { return task_create(*shared_, params::Params(params)); }
  Result<EditedTask> update(const Json& params) { return task_update(*shared_, params::Params(params)); }

  testing::TempDir dir_;
  // Members are initialized in the order they are declared: canonical() needs the directory dir_
  // has made, and hub_dir_ needs base_. Destruction runs the other way, so the fixture lets go of
  // the state before the temporary folder is removed.
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path hub_dir_ = base_ / "tasks" / "hub";
  std::shared_ptr<state::RuntimeState> shared_;
};

TEST(TaskCreatePath, ProjectListsGoToTheHubCreation) {
  // Two listed projects make a hub even beside a project_id. One listed project does so only if
  // project_id is absent, empty or not a string: ["p1"] with "p2" is a plain creation. A
  // "project_ids" that is present hides "projects" even when it is a string or an empty list.
  const struct {
    Json params;
    bool hub;
  } cases[] = {
      {{{"project_ids", {"p1", "p2"}}, {"project_id", "p1"}}, true},
      {{{"project_ids", {"p1"}}}, true},
      {{{"project_ids", {"p1"}}, {"project_id", ""}}, true},
      {{{"project_ids", {"p1"}}, {"project_id", 3}}, true},
      {{{"project_ids", {"p1"}}, {"project_id", "p2"}}, false},
      {{{"projects", {"p1", "p2"}}}, true},
      {{{"project_ids", "p1"}, {"projects", {"p1", "p2"}}}, false},
      {{{"project_ids", Json::array()}, {"projects", {"p1", "p2"}}}, false},
      {{{"project_id", "p1"}}, false},
      {Json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(creates_hub(params::Params(c.params)), c.hub) << c.params.dump();
}

TEST_F(TaskEditTest, CreateRefusalsChangeAndPublishNothing) {
  // A null source counts as no source, so a title is still required, and a title of 5 counts as
  // none. A source must be a whole object: a missing url or a plain string is refused with the
  // decoder's message. An unknown project is refused whether or not the source has an address.
  const struct {
    Json params;
    std::string error;
  } cases[] = {
      {{{"title", "x"}}, "missing project_id"},
      {{{"project_ids", "p1"}, {"title", "x"}}, "missing project_id"},
      {{{"project_id", "p1"}}, "a task needs a title"},
      {{{"project_id", "p1"}, {"title", " \n "}, {"source", nullptr}}, "a task needs a title"},
      {{{"project_id", "p1"}, {"title", 5}}, "a task needs a title"},
      {{{"project_id", "p1"}, {"title", "x"}, {"source", issue7_json("")}},
       "this task's title comes from its issue / PR"},
      {{{"project_id", "p1"}, {"source", {{"source", "github"}, {"kind", "issue"}, {"id", "7"}}}},
       "bad source: missing field `url`"},
      {{{"project_id", "p1"}, {"source", "github#7"}},
       "bad source: invalid type: string \"github#7\", "
       "expected struct WorkItemRef"},
      {{{"project_id", "nope"}, {"title", "x"}}, "unknown project"},
      {{{"project_id", "nope"}, {"source", issue7_json("")}}, "unknown project"},
      {{{"project_id", "nope"}, {"source", issue7_json("https://example.test/7")}}, "unknown project"},
  };
  // One snapshot serves all rows: the comparison after the loop fails if any of the refused
  // requests changed a record.
  const registry::Registry before = memory();
  for (const auto& c : cases) {
    auto made = create(c.params);
    // Stops the test if a request is accepted, since error() may be read only from a failed
    // result.
    ASSERT_FALSE(made) << c.params.dump();
    EXPECT_EQ(made.error().fmt(), c.error) << c.params.dump();
  }
  EXPECT_EQ(memory(), before);
  // The fixture never writes this file, so finding it would mean that a refused request had saved.
  EXPECT_FALSE(stdfs::exists(shared_->paths.registry()));
  EXPECT_EQ(task_events(), 0u);
}

// A plain task: trimmed title and brief ("notes" only when "brief" is no string), stage new at
// the creation time, no worktree, locked unless "title_locked" says false; saved and announced
// once by the user.
TEST_F(TaskEditTest, CreatesAPlainTaskWithItsBriefAndTitleLock) {
  // A brief of " why \n" becomes "why" and beats the notes. A brief of 4 is no string, so " older
  // " is used and trimmed. A blank brief is still a string: it wins over the notes and leaves the
  // task without a brief. A title_locked of "no" is not a boolean, so the lock stays on.
  const struct {
    Json params;
    std::optional<std::string> brief;
    bool locked;
  } cases[] = {
      {{{"title", " Fix login "}, {"brief", " why \n"}, {"notes", "older"}}, "why", true},
      {{{"title", "Fix login"}, {"brief", 4}, {"notes", " older "}, {"title_locked", false}}, "older", false},
      {{{"title", "Fix login"}, {"brief", "  "}, {"notes", "older"}, {"title_locked", true}},
       std::nullopt,
       true},
      {{{"title", "Fix login"}, {"title_locked", "no"}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    Json params = c.params;
    params["project_id"] = "p1";
    // Taken before the request, as the lower bound for the creation time.
    const std::uint64_t before = registry::now_ms();
    auto made = create(params);
    ASSERT_TRUE(made) << c.params.dump() << ": " << gitfx::error_of(made);
    // Kept in a variable because the lookup below refers to a record inside it; the record is then
    // copied out.
    const registry::Registry on_disk = saved();
    auto found = on_disk.task(made->task.id);
    ASSERT_TRUE(found) << "saved";
    const registry::TaskRec t = **found;
    // Comparing whole records also catches a field that is set only after the save or is lost in
    // the file format.
    EXPECT_EQ(t, task_in_memory(made->task.id)) << "saved as it is in memory";
    EXPECT_EQ(t.project_id, "p1");
    EXPECT_EQ(t.title, "Fix login");
    EXPECT_EQ(t.brief, c.brief) << c.params.dump();
    EXPECT_EQ(t.title_locked, c.locked) << c.params.dump();
    EXPECT_EQ(t.stage, registry::Stage::new_);
    EXPECT_GE(t.created_ts, before);
    // Both times must be the same value; two separate clock readings could differ.
    EXPECT_EQ(t.stage_ts, t.created_ts);
    EXPECT_TRUE(t.sources.empty());
    EXPECT_EQ(t.worktree_id, std::nullopt);
    EXPECT_EQ(made->task.title, "Fix login");

    const bus::BusEvent e = published("task.created").back();
    EXPECT_EQ(e.subject.task_id, made->task.id);
    EXPECT_EQ(e.dedup_key, created_key(made->task.id));
    // The request names no agent, so the user counts as the one who acted.
    EXPECT_EQ(e.source, bus::EventSource::user());
  }
  // The total over all rows shows that no creation was announced twice.
  EXPECT_EQ(published("task.created").size(), std::size(cases));
}

// One task per (source, kind, id) in a project, whatever the address: a second request gives
// back the first task, still saves, and announces nothing. Another kind or project is another
// task. Without a known repository an empty address stays empty.
TEST_F(TaskEditTest, AWorkItemMakesOneTaskPerProject) {
  // The rows run in order on one registry, so tasks made by earlier rows are there for later ones.
  // Issue 7 in p2 is new although p1 has it, and the pull request with id 7 is not the issue with
  // id 7.
  const struct {
    std::string project;
    Json source;
    std::optional<std::string> same_as;  // none: a new task
  } cases[] = {
      {"p1", issue7_json("https://elsewhere.test/7"), "t-item"},
      {"p1", issue7_json(""), "t-item"},
      {"p2", issue7_json(""), std::nullopt},
      {"p1", {{"source", "github"}, {"kind", "pr"}, {"id", "7"}, {"url", ""}}, std::nullopt},
      {"p1", {{"source", "gitlab"}, {"kind", "issue"}, {"id", "7"}, {"url", "u"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Removes the file left by the previous row, so its presence after the request proves that
    // this request saved. On the first row there is nothing to remove, which is no error.
    stdfs::remove(shared_->paths.registry());
    const std::size_t tasks_before = memory().tasks.size();
    const std::size_t created_before = published("task.created").size();
    auto made = create({{"project_id", c.project}, {"source", c.source}, {"notes", " about "}});
    ASSERT_TRUE(made) << c.source.dump() << ": " << gitfx::error_of(made);
    EXPECT_TRUE(stdfs::exists(shared_->paths.registry())) << "saved in both cases";
    if (c.same_as) {
      EXPECT_EQ(made->task.id, *c.same_as) << c.source.dump();
      EXPECT_EQ(memory().tasks.size(), tasks_before);
      EXPECT_EQ(published("task.created").size(), created_before) << c.source.dump();
      // The checks below are for new tasks only. The row that gives back t-item has no new record
      // or event to look at.
      continue;
    }
    EXPECT_NE(made->task.id, "t-item");
    EXPECT_EQ(memory().tasks.size(), tasks_before + 1);
    const registry::TaskRec t = task_in_memory(made->task.id);
    registry::WorkItemRef want;
    // The expected reference is decoded from the same JSON the request carried, so an address of
    // "" or "u" must come back exactly as sent.
    json::Reader r;
    decode(c.source, want, r);
    EXPECT_EQ(t.sources, std::vector{want}) << "the address stays as given";
    // The task stores no title of its own, since that comes from the work item, yet it is locked
    // from the start.
    EXPECT_EQ(t.title, std::nullopt);
    EXPECT_TRUE(t.title_locked);
    EXPECT_EQ(t.brief, "about");
    EXPECT_EQ(t.project_id, c.project);
    EXPECT_EQ(published("task.created").size(), created_before + 1);
  }
  // Repeating the request for a task it made gives that task back.
  auto again = create({{"project_id", "p2"}, {"source", issue7_json("x")}});
  // The third row made this task with an empty address; asking again with "x" must still find it,
  // as the address is no part of the match.
  ASSERT_TRUE(again);
  EXPECT_EQ(task_in_memory(again->task.id).project_id, "p2");
}

TEST_F(TaskEditTest, UpdateRefusalsChangeAndPublishNothing) {
  // The stage is read before the task is looked up: " x " on an unknown task reports the stage,
  // trimmed. Several rows pair a refused title with a valid brief or stage, which must not be
  // applied either, so an update takes effect whole or not at all.
  const struct {
    Json params;
    std::string error;
  } cases[] = {
      {{{"title", "x"}}, "missing task_id"},
      {{{"task_id", 7}}, "missing task_id"},
      {{{"task_id", "nope"}, {"stage", " x "}},
       "Unknown stage: x. Pick from new, planning, confirming, ready, in_progress, in_review, blocked, "
       "on_hold, done, canceled."},
      {{{"task_id", "nope"}, {"title", "x"}}, "unknown task"},
      {{{"task_id", "t-item"}, {"title", "x"}, {"brief", "b"}},
       "this task's title comes from its issue / PR"},
      {{{"task_id", "t-open"}, {"title", " \t"}, {"brief", "b"}, {"stage", "done"}}, "a task needs a title"},
      {{{"task_id", "t-wt"}, {"title", "Mine"}, {"from_agent", "a1"}, {"stage", "done"}},
       "this task's title is locked and cannot be overwritten by an agent"},
  };
  const registry::Registry before = memory();
  for (const auto& c : cases) {
    auto updated = update(c.params);
    ASSERT_FALSE(updated) << c.params.dump();
    EXPECT_EQ(updated.error().fmt(), c.error) << c.params.dump();
  }
  EXPECT_EQ(memory(), before);
  EXPECT_FALSE(stdfs::exists(shared_->paths.registry()));
  EXPECT_EQ(task_events(), 0u);
}

// The user's title locks the task even unchanged; an agent names an unlocked task once, whatever
// the old title, and its second try is refused. Each change is announced by whoever made it.
TEST_F(TaskEditTest, TitleLocksOfUsersAndAgents) {
  // A request with nothing but the id is accepted and saved, but it neither locks the title nor
  // counts as a change.
  auto only_id = update({{"task_id", "t-open"}});
  ASSERT_TRUE(only_id) << gitfx::error_of(only_id);
  EXPECT_TRUE(stdfs::exists(shared_->paths.registry())) << "saved without changes";
  EXPECT_FALSE(task_in_memory("t-open").title_locked);

  // Trimmed, this is the title the task already has. It still uses up the agent's one chance, sets
  // the lock and is announced as a title change.
  auto by_agent = update({{"task_id", "t-open"}, {"title", " Old "}, {"from_agent", " a1 "}});
  ASSERT_TRUE(by_agent) << gitfx::error_of(by_agent);
  EXPECT_TRUE(task_in_memory("t-open").title_locked);
  auto second = update({{"task_id", "t-open"}, {"title", "New"}, {"from_agent", "a1"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().fmt(), "this task's title is locked and cannot be overwritten by an agent");
  EXPECT_EQ(task_in_memory("t-open").title, "Old");

  // The agent's title has locked the task, so the lock is taken off directly in memory. Otherwise
  // the next check would pass without the user's request doing anything.
  change_task("t-open", [](registry::TaskRec& t) { t.title_locked = false; });
  auto same = update({{"task_id", "t-open"}, {"title", "Old"}});
  ASSERT_TRUE(same) << gitfx::error_of(same);
  EXPECT_TRUE(task_in_memory("t-open").title_locked) << "the user's same title still locks";
  auto renamed = update({{"task_id", "t-open"}, {"title", " New "}});
  ASSERT_TRUE(renamed) << gitfx::error_of(renamed);
  EXPECT_EQ(renamed->task.title, "New");
  EXPECT_EQ((*saved().task("t-open"))->title, "New");

  const auto events = published("task.updated");
  // Of the five requests, the one with only an id and the refused one add no event, the agent's
  // title adds one, and the user's two titles add one between them.
  ASSERT_EQ(events.size(), 2u) << "no event for a request without changes";
  // The agent id was sent as " a1 " and must be trimmed before it becomes the event's source.
  EXPECT_EQ(events[0].source, bus::EventSource::task(std::nullopt, std::nullopt, "a1"));
  EXPECT_EQ(events[0].data.at("changes"), Json::array({"title"}));
  EXPECT_EQ(events[1].source, bus::EventSource::user());
  EXPECT_FALSE(events[1].data.contains("prev_stage"));
}

// The brief is reported under the key that carried it; blank clears it; the same text is no
// change. A hub task's retitle names its root worktree after it and rewrites its brief file.
TEST_F(TaskEditTest, BriefKeysAndTheHubFollowingItsTask) {
  // The rows build on each other. The notes set "Read me"; the same text as a brief is then no
  // change, and "x" is ignored. A brief of 1 is no string, so the blank notes clear the text and
  // are the key reported. A blank brief then finds nothing left to clear.
  const struct {
    std::string task;
    Json params;
    std::optional<std::string> brief;
    Json changes;  // null: no announcement
  } cases[] = {
      {"t-wt", {{"notes", " Read me "}}, "Read me", {"notes"}},
      {"t-wt", {{"brief", "Read me"}, {"notes", "x"}}, "Read me", nullptr},
      {"t-wt", {{"brief", 1}, {"notes", "  "}}, std::nullopt, {"notes"}},
      {"t-wt", {{"brief", "  "}}, std::nullopt, nullptr},
      {"t-hub",
       {{"title", "Hub two"}, {"brief", "Goal"}, {"stage", "planning"}},
       "Goal",
       {"title", "brief", "stage"}},
  };
  for (const auto& c : cases) {
    // Counted anew for each row, so a row that announces nothing is told apart from one that
    // announces once.
    const std::size_t before = published("task.updated").size();
    Json params = c.params;
    params["task_id"] = c.task;
    auto updated = update(params);
    ASSERT_TRUE(updated) << c.params.dump() << ": " << gitfx::error_of(updated);
    EXPECT_EQ(task_in_memory(c.task).brief, c.brief) << c.params.dump();
    const auto events = published("task.updated");
    if (c.changes.is_null()) {
      EXPECT_EQ(events.size(), before) << c.params.dump();
    } else {
      ASSERT_EQ(events.size(), before + 1) << c.params.dump();
      EXPECT_EQ(events.back().data.at("changes"), c.changes) << c.params.dump();
    }
  }
  const registry::TaskRec hub = task_in_memory("t-hub");
  // The root worktree's name is held twice, in the task's hub record and in the registry's
  // worktree of that id. Both have to follow the new title.
  EXPECT_EQ(hub.hub->root_worktree->name, "Hub two");
  EXPECT_EQ((*memory().worktree("w-hub-root"))->name, "Hub two");
  const std::string brief_file = gitfx::read_text(hub_dir_ / "BRIEF.md");
  EXPECT_NE(brief_file.find("Hub two"), std::string::npos) << brief_file;
  EXPECT_NE(brief_file.find("Goal"), std::string::npos) << brief_file;
  EXPECT_EQ(published("task.updated").back().data.at("prev_stage"), "in_progress");
}

// Closing stamps its time once at max(now, stage_ts + 1), saturating, and archives a task with
// nothing on disk; an open stage clears every close and archive time, also when unchanged, and
// never moves stage_ts back. Each close this request made is announced by the actor.
TEST_F(TaskEditTest, StageChangesStampCloseAndArchiveTimes) {
  // Adding 1 to this stage time would wrap to 0 and put the close before the stage; it must stay
  // at the maximum.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Long past, so a time that was kept can be told from one stamped during the test.
  constexpr std::uint64_t kOld = 5000;
  enum Close : std::uint8_t { none, done, canceled };
  // done-twice keeps 5000, while canceled-to-done drops the canceled time and stamps a new one.
  // cancel-on-disk is not archived because t-wt has a worktree. open-unchanged starts in planning
  // with a leftover canceled time, which is cleared without any event. The target stages also
  // cover other spellings: "DONE", "cancelled", "in-progress" and "hold".
  const struct {
    std::string name;
    std::string task;
    registry::Stage from;
    std::uint64_t stage_ts;
    Close closed;  // the close time the task holds before, at kOld
    std::string to;
    registry::Stage stage;
    Close closed_after;
    bool archived;
    std::optional<std::uint64_t> at;  // the close or stage time; none: about now
    bool stage_change;
    std::optional<std::string> announced;
  } cases[] = {
      {"close-bare", "t-open", registry::Stage::in_progress, 1000, none, "done", registry::Stage::done, done,
       true, std::nullopt, true, "task.done"},
      {"done-twice", "t-open", registry::Stage::done, kOld, done, "DONE", registry::Stage::done, done, true,
       kOld, false, std::nullopt},
      {"canceled-to-done", "t-open", registry::Stage::canceled, kOld, canceled, "done", registry::Stage::done,
       done, true, std::nullopt, true, "task.done"},
      {"cancel-on-disk", "t-wt", registry::Stage::ready, 1000, none, "cancelled", registry::Stage::canceled,
       canceled, false, std::nullopt, true, "task.canceled"},
      {"close-at-max", "t-open", registry::Stage::blocked, kMax, none, "canceled", registry::Stage::canceled,
       canceled, true, kMax, true, "task.canceled"},
      {"reopen", "t-open", registry::Stage::done, kOld, done, "in-progress", registry::Stage::in_progress,
       none, false, std::nullopt, true, std::nullopt},
      {"open-unchanged", "t-open", registry::Stage::planning, kOld, canceled, "planning",
       registry::Stage::planning, none, false, kOld, false, std::nullopt},
      {"open-at-max", "t-open", registry::Stage::ready, kMax, none, "hold", registry::Stage::on_hold, none,
       false, kMax, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Sets the stage and all of its times for each row, so rows that share t-open do not depend on
    // what the row before left behind.
    change_task(c.task, [&](registry::TaskRec& t) {
      t.stage = c.from;
      t.stage_ts = c.stage_ts;
      t.done_ts = c.closed == done ? std::optional(kOld) : std::nullopt;
      t.canceled_ts = c.closed == canceled ? std::optional(kOld) : std::nullopt;
      t.archived_ts = c.closed != none ? std::optional(kOld) : std::nullopt;
    });
    const std::size_t updated_before = published("task.updated").size();
    // Both closing topics are added together, so an extra close announced under the wrong one is
    // noticed too.
    const std::size_t closes_before = published("task.done").size() + published("task.canceled").size();
    // This reading and the one after the request enclose any time the request stamps.
    const std::uint64_t before = registry::now_ms();
    // An agent may change the stage of a task whose title is locked, as with t-wt here; the lock
    // guards only the title.
    auto updated = update({{"task_id", c.task}, {"stage", c.to}, {"from_agent", "a9"}});
    const std::uint64_t after = registry::now_ms();
    ASSERT_TRUE(updated) << c.name << ": " << gitfx::error_of(updated);
    const registry::TaskRec t = task_in_memory(c.task);
    EXPECT_EQ(t.stage, c.stage) << c.name;
    // Where the row fixes no time, the task's own stage time is taken and must lie between the two
    // clock readings. The close time is then compared with it, so a new close has to stamp both
    // alike.
    const std::uint64_t at = c.at.value_or(t.stage_ts);
    if (!c.at) {
      EXPECT_GE(at, before) << c.name;
      EXPECT_LE(at, after) << c.name;
    }
    // For rows that end open, this is the check that stage_ts did not move back: 5000 stays for an
    // unchanged stage, and the maximum stays even though now is smaller.
    if (c.closed_after == none) {
      EXPECT_EQ(t.stage_ts, at) << c.name;
    }
    // Each comparison also demands an empty value where the row expects none, so a task never
    // holds a done and a canceled time together.
    EXPECT_EQ(t.done_ts, c.closed_after == done ? std::optional(at) : std::nullopt) << c.name;
    EXPECT_EQ(t.canceled_ts, c.closed_after == canceled ? std::optional(at) : std::nullopt) << c.name;
    EXPECT_EQ(t.archived_ts.has_value(), c.archived) << c.name;

    const auto changes = published("task.updated");
    ASSERT_EQ(changes.size(), updated_before + (c.stage_change ? 1 : 0)) << c.name;
    if (c.stage_change) {
      EXPECT_EQ(changes.back().data.at("changes"), Json::array({"stage"})) << c.name;
      EXPECT_EQ(changes.back().data.at("prev_stage"), std::string(c.from.name())) << c.name;
    }
    const std::size_t closes = published("task.done").size() + published("task.canceled").size();
    // Has to stop the test on a mismatch, because back() below must not be called on an empty
    // list.
    ASSERT_EQ(closes, closes_before + (c.announced ? 1 : 0)) << c.name;
    if (c.announced) {
      const bus::BusEvent e = published(*c.announced).back();
      EXPECT_EQ(e.data.at("by"), "a9") << c.name;
      // The key is made from the task and its close time, so it also checks that the announcement
      // carries the time stored in the record.
      EXPECT_EQ(e.dedup_key, *c.announced == "task.done" ? done_key(c.task, at) : canceled_key(c.task, at));
    }
  }
}

}  // namespace
}  // namespace talvo::tasks
