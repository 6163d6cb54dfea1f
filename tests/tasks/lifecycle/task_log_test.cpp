// Logging on a task and marking it done, in process on a real runtime state: the log kinds, the
// order in which a log entry finds its task, the refusals that change and publish nothing, and the
// close time, archive mark and single announcement of a done task.
#include "tasks/lifecycle/task_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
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

// Project "p1" with its main worktree "w-main" (agent "a-main", bound to no task), worktree
// "w-feat" of task "t1" (agent "a1") and worktree "w-loose" (agent "a-loose") that no task has
// or mounts. Task "t-hub" ("Hub") has a hub that mounts w-main by reference; task "t2" has nothing
// on disk and no project.
class TaskLogTest : public ::testing::Test {
 protected:
  TaskLogTest() {
    gitfx::make_repo(repo_);
    gitfx::add_git_worktree(repo_, base_ / "wt/feat", "feat/x");
    registry::Registry reg;
    reg.projects.push_back(testing::kind_project("p1", repo_, protocol::ProjectKind::git, "w-main"));
    auto feat = testing::named_worktree("w-feat", base_ / "wt/feat", "feat");
    feat.task = "t1";
    reg.projects[0].worktrees.push_back(feat);
    reg.projects[0].worktrees.push_back(testing::named_worktree("w-loose", base_ / "wt/loose", "loose"));
    reg.tasks.push_back(task("t1", "Fix x"));
    reg.tasks[0].project_id = "p1";
    reg.tasks[0].worktree_id = "w-feat";
    reg.tasks.push_back(testing::hub_task(hub_dir_, "p1", "w-main", "api"));
    reg.tasks.push_back(task("t2", "Loose"));
    reg.agents.push_back(agent("a1", "w-feat"));
    reg.agents.push_back(agent("a-main", "w-main"));
    reg.agents.push_back(agent("a-loose", "w-loose"));
    EXPECT_TRUE(task_hub::ensure_synthetic_root(reg.tasks[1], reg));
    shared_ = testing::make_test_shared(base_, std::move(reg));
  }

  static registry::TaskRec task(std::string id, std::string title) {
    registry::TaskRec t;
    t.id = std::move(id);
    t.title = std::move(title);
    t.stage = registry::Stage::in_progress;
    return t;
  }
  static registry::AgentRec agent(std::string id, std::string worktree_id) {
    registry::AgentRec a;
    a.id = std::move(id);
    a.worktree_id = std::move(worktree_id);
    return a;
  }

  registry::Registry memory() { return *shared_->registry.lock(); }
  registry::TaskRec task_in_memory(std::string_view id) { return **memory().task(id); }
  std::vector<bus::BusEvent> published(const std::string& topic) {
    return shared_->bus.lock()->list_events(std::nullopt, std::nullopt, topic, 100);
  }
  Result<Logged> log(const Json& params) { return task_log(*shared_, params::Params(params)); }
  Result<Done> done(const Json& params) { return task_done(*shared_, params::Params(params)); }

  testing::TempDir dir_;
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path repo_ = base_ / "src/api";
  const stdfs::path hub_dir_ = base_ / "tasks" / "hub";
  std::shared_ptr<state::RuntimeState> shared_;
};

// The kind is trimmed and lower-cased, blank or absent is progress; the entry is the task's latest
// update, saved, and published as "task.log" with its kind in the summary.
TEST_F(TaskLogTest, KindsAreStoredAndPublishedWithTheirSummary) {
  const struct {
    Json kind;
    std::string stored;
    std::string summary;
  } cases[] = {
      {" Decision ", "decision", "Decision: Use the queue"},
      {"MILESTONE", "milestone", "Milestone: Use the queue"},
      {"blocker", "blocker", "Blocker: Use the queue"},
      {"  ", "progress", "Use the queue"},
      {7, "progress", "Use the queue"},
      {nullptr, "progress", "Use the queue"},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = registry::now_ms();
    auto logged = log({{"task_id", "t1"}, {"text", "  Use the queue\nbecause  "}, {"kind", c.kind}});
    ASSERT_TRUE(logged) << c.kind.dump() << ": " << gitfx::error_of(logged);
    const registry::TaskUpdateSummary want{logged->update.ts, c.stored, "Use the queue\nbecause", "user"};
    EXPECT_EQ(logged->update, want) << c.kind.dump();
    EXPECT_GE(logged->update.ts, before);
    EXPECT_EQ(logged->task.last_update, want);
    auto saved = registry::Registry::from_text(gitfx::read_text(shared_->paths.registry()));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved->task("t1"))->last_update, want) << c.kind.dump();

    const auto events = published("task.log");
    ASSERT_FALSE(events.empty());
    const bus::BusEvent& e = events.back();
    EXPECT_EQ(e.summary, c.summary) << c.kind.dump();
    EXPECT_EQ(e.source, bus::EventSource::user());
    EXPECT_EQ(e.dedup_key, std::nullopt);
    EXPECT_EQ(e.data, (Json{{"task_id", "t1"},
                            {"project_id", "p1"},
                            {"kind", c.stored},
                            {"text", "Use the queue\nbecause"},
                            {"by", "user"}}));
  }
  EXPECT_EQ(published("task.log").size(), std::size(cases)) << "every entry is published";
}

// A named task wins over a named worktree, which wins over the writing agent's worktree; a blank
// name counts as none. The author is the trimmed agent id, and the event comes from that agent. A
// task without a project of its own publishes a null project.
TEST_F(TaskLogTest, TheEntryFindsItsTaskByNameThenWorktreeThenAgent) {
  const struct {
    Json params;
    std::string task;
    std::string by;
    Json project;
  } cases[] = {
      {{{"from_agent", " a1 "}}, "t1", "a1", "p1"},
      {{{"from_agent", "a1"}, {"worktree_id", "w-hub-root"}}, "t-hub", "a1", nullptr},
      {{{"from_agent", "a1"}, {"worktree_id", "w-hub-root"}, {"task_id", "t2"}}, "t2", "a1", nullptr},
      {{{"task_id", " HUB "}}, "t-hub", "user", nullptr},
      {{{"task_id", "  "}, {"worktree_id", " w-feat "}, {"from_agent", "  "}}, "t1", "user", "p1"},
      // A worktree that an open hub mounts by reference works for that hub's task.
      {{{"worktree_id", "w-main"}}, "t-hub", "user", nullptr},
      {{{"from_agent", "a-main"}}, "t-hub", "a-main", nullptr},
  };
  for (const auto& c : cases) {
    Json params = c.params;
    params["text"] = "shipped";
    params["kind"] = "milestone";
    auto logged = log(params);
    ASSERT_TRUE(logged) << c.params.dump() << ": " << gitfx::error_of(logged);
    EXPECT_EQ(logged->task.id, c.task) << c.params.dump();
    EXPECT_EQ(logged->update.by, c.by);
    EXPECT_EQ(task_in_memory(c.task).last_update, logged->update) << c.params.dump();
    const bus::BusEvent e = published("task.log").back();
    EXPECT_EQ(e.subject.task_id, c.task);
    EXPECT_EQ(e.data["by"], c.by);
    EXPECT_EQ(e.data["project_id"], c.project) << c.params.dump();
    EXPECT_EQ(e.source, c.by == "user" ? bus::EventSource::user()
                                       : bus::EventSource::task(std::nullopt, std::nullopt, c.by))
        << c.params.dump();
  }
}

TEST_F(TaskLogTest, RefusalsChangeAndPublishNothing) {
  const struct {
    Json params;
    std::string error;
  } cases[] = {
      {{{"task_id", "t1"}}, "missing text"},
      {{{"task_id", "t1"}, {"text", 5}}, "missing text"},
      {{{"task_id", "t1"}, {"text", " \n "}}, "log text is required"},
      {{{"task_id", "nothing"}, {"text", "x"}, {"kind", " Note "}},
       "Unknown log kind: note. Pick from progress, decision, blocker, milestone."},
      {{{"task_id", "nothing"}, {"text", "x"}}, "unknown task"},
      {{{"worktree_id", "w-loose"}, {"from_agent", "a1"}, {"text", "x"}},
       "this worktree is not bound to a task"},
      {{{"worktree_id", "gone"}, {"text", "x"}}, "this worktree is not bound to a task"},
      {{{"text", "x"}}, "missing task_id"},
      {{{"from_agent", "ghost"}, {"text", "x"}}, "unknown agent"},
      {{{"from_agent", "a-loose"}, {"text", "x"}}, "this agent's worktree is not bound to a task"},
  };
  const registry::Registry before = memory();
  for (const auto& c : cases) {
    auto logged = log(c.params);
    ASSERT_FALSE(logged) << c.params.dump();
    EXPECT_EQ(logged.error().fmt(), c.error) << c.params.dump();
  }
  EXPECT_EQ(memory(), before);
  EXPECT_FALSE(stdfs::exists(shared_->paths.registry()));
  EXPECT_TRUE(published("task.log").empty());
}

// The close time is max(now, stage_ts + 1) and cannot wrap; a canceled task becomes done. The
// announcement carries that time in its key.
TEST_F(TaskLogTest, DoneTimeFollowsTheStageTimeWithoutWrapping) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t future = registry::now_ms() + 3'600'000;
  const struct {
    std::string id;
    registry::Stage stage;
    std::uint64_t stage_ts;
    std::optional<std::uint64_t> canceled_ts;
    std::optional<std::uint64_t> done_at;  // none: now
  } cases[] = {
      {"d-future", registry::Stage::in_progress, future, std::nullopt, future + 1},
      {"d-max", registry::Stage::blocked, kMax, std::nullopt, kMax},
      {"d-past", registry::Stage::new_, 1, std::nullopt, std::nullopt},
      {"d-canceled", registry::Stage::canceled, 5, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    {
      auto reg = shared_->registry.lock();
      auto t = task(c.id, "Close " + c.id);
      t.stage = c.stage;
      t.stage_ts = c.stage_ts;
      t.canceled_ts = c.canceled_ts;
      reg->tasks.push_back(t);
    }
    const std::uint64_t before = registry::now_ms();
    auto closed = done({{"task_id", c.id}});
    const std::uint64_t after = registry::now_ms();
    ASSERT_TRUE(closed) << c.id << ": " << gitfx::error_of(closed);
    const registry::TaskRec t = task_in_memory(c.id);
    ASSERT_TRUE(t.done_ts) << c.id;
    if (c.done_at) {
      EXPECT_EQ(*t.done_ts, *c.done_at) << c.id;
    } else {
      EXPECT_GE(*t.done_ts, before) << c.id;
      EXPECT_LE(*t.done_ts, after) << c.id;
    }
    EXPECT_EQ(t.stage, registry::Stage::done) << c.id;
    EXPECT_EQ(t.stage_ts, *t.done_ts) << c.id;
    EXPECT_EQ(t.canceled_ts, std::nullopt) << c.id;
    EXPECT_EQ(closed->task.done_ts, t.done_ts);

    const bus::BusEvent e = published("task.done").back();
    EXPECT_EQ(e.subject.task_id, c.id);
    EXPECT_EQ(e.dedup_key, done_key(c.id, *t.done_ts)) << c.id;
    EXPECT_EQ(e.source, bus::EventSource::user());
    EXPECT_EQ(e.data["by"], "user");
    EXPECT_EQ(e.data["stage"], "done");
  }
}

// A task with nothing on disk is archived at once; one with a worktree or a hub is not, and a
// hub's brief shows the new stage.
TEST_F(TaskLogTest, DoneArchivesOnlyATaskWithNothingOnDisk) {
  const std::uint64_t before = registry::now_ms();
  for (const char* id : {"t1", "t2", "t-hub"}) ASSERT_TRUE(done({{"task_id", id}})) << id;
  auto saved = registry::Registry::from_text(gitfx::read_text(shared_->paths.registry()));
  ASSERT_TRUE(saved);
  EXPECT_GE((*saved->task("t2"))->archived_ts.value_or(0), before);
  EXPECT_EQ((*saved->task("t1"))->archived_ts, std::nullopt);
  EXPECT_EQ((*saved->task("t-hub"))->archived_ts, std::nullopt);
  EXPECT_NE(gitfx::read_text(hub_dir_ / "BRIEF.md").find("- **Stage**: `done`"), std::string::npos);
}

// A task already done keeps its close time and is not announced again, though the call still
// answers and puts back a stage that moved away.
TEST_F(TaskLogTest, DoneTwicePublishesOnce) {
  auto first = done({{"task_id", "t1"}});
  ASSERT_TRUE(first) << gitfx::error_of(first);
  const std::uint64_t at = task_in_memory("t1").done_ts.value_or(0);
  shared_->registry.lock()->task_mut("t1").value()->stage = registry::Stage::in_progress;
  auto second = done({{"task_id", "t1"}});
  ASSERT_TRUE(second) << gitfx::error_of(second);
  const registry::TaskRec t = task_in_memory("t1");
  EXPECT_EQ(t.done_ts, at);
  EXPECT_EQ(t.stage, registry::Stage::done);
  EXPECT_EQ(t.stage_ts, at);
  EXPECT_EQ(published("task.done").size(), 1u);
}

TEST_F(TaskLogTest, DoneRefusalsChangeNothing) {
  const struct {
    Json params;
    std::string error;
  } cases[] = {
      {Json::object(), "missing task_id"},    {{{"task_id", 3}}, "missing task_id"},
      {{{"task_id", " t1"}}, "unknown task"}, {{{"task_id", "Fix x"}}, "unknown task"},
      {{{"task_id", "t"}}, "unknown task"},
  };
  const registry::Registry before = memory();
  for (const auto& c : cases) {
    auto closed = done(c.params);
    ASSERT_FALSE(closed) << c.params.dump();
    EXPECT_EQ(closed.error().fmt(), c.error) << c.params.dump();
  }
  EXPECT_EQ(memory(), before);
  EXPECT_TRUE(published("task.done").empty());
}

}  // namespace
}  // namespace talvo::tasks
