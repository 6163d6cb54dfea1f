// Canceling, completing and shelving tasks on a test runtime over a real repository: the
// keep_worktree paths that only mark the task, the paths through the teardown, and the task events
// each announces exactly once; the guards that keep council members and agentflow nodes from
// making, changing, closing or promoting tasks.
#include "tasks/lifecycle/task_close.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/git_fixture.h"
#include "runtime/fission.h"
#include "runtime/methods.h"
#include "runtime/runtime.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_runtime.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// Task "t1" on its own worktree "w-fix" of project "p-api" (an agent "a-in" works there); task
// "t2" has no worktree.
class TaskCloseTest : public ::testing::Test {
 protected:
  // The repository and its worktree must exist on disk before the records that point at them are
  // seeded. The worktree's branch, "fix/x", is the one the undo record names later.
  void SetUp() override {
    rt_ = testing::make_test_runtime(base_);
    ASSERT_TRUE(rt_);
    gitfx::make_repo(api_);
    gitfx::add_git_worktree(api_, fix_, "fix/x");
    ASSERT_TRUE(testing::seed_task_on_worktree(*rt_, api_, fix_));
  }

  // Calls the operation directly, without call_method, so the council and flow guards do not run
  // here; the last test goes through call_method for them.
  template <class Op>
  Result<CloseAnswer> call(Op op, const Json& params) {
    return op(rt_->shared(), *rt_, params::Params(params));
  }
  // The topics of the task's bus events, oldest first, with the "task.log" texts.
  std::vector<std::string> topics(std::string_view task_id) {
    std::vector<std::string> out;
    for (const auto& e : rt_->shared().bus.lock()->for_task(task_id)) {
      out.push_back(e.topic == "task.log" ? e.topic + " " + e.data.value("text", "") : e.topic);
    }
    return out;
  }
  // Returns a copy, which stays valid after the registry lock is released. The id must exist, as
  // the lookup is dereferenced unchecked.
  registry::TaskRec task(std::string_view id) { return **rt_->shared().registry.lock()->task(id); }

  testing::TempDir dir_;
  // canonical() resolves symbolic links and needs an existing folder, so dir_ has to be declared
  // above it, and api_ and fix_ below it.
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path api_ = base_ / "src/api";
  const stdfs::path fix_ = base_ / "wt/fix-x";
  std::shared_ptr<runtime::Runtime> rt_;
};

TEST_F(TaskCloseTest, CancelKeepingTheWorktreeAnnouncesTheCancelOnceAndEachNewReason) {
  // The spaces around the id are deliberate: it is trimmed before the lookup. "a-1" is not the
  // agent working in the worktree.
  const Json keep{{"task_id", " t1 "}, {"keep_worktree", true}, {"reason", "dup"}, {"from_agent", "a-1"}};
  auto first = call(task_cancel, keep);
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_FALSE(first->torn_down);
  EXPECT_FALSE(first->removed_worktree);
  EXPECT_TRUE(stdfs::exists(fix_));
  EXPECT_FALSE(task("t1").archived_ts);  // it still has its worktree
  // Kept to show that canceling again does not move the time of the first cancel.
  const auto canceled_at = task("t1").canceled_ts;
  ASSERT_TRUE(canceled_at);

  ASSERT_TRUE(call(task_cancel, keep));  // the same reason by the same agent: nothing new
  Json other = keep;
  other["reason"] = "obsolete";
  ASSERT_TRUE(call(task_cancel, other));
  EXPECT_EQ(task("t1").canceled_ts, canceled_at);
  // Three calls leave two events: the first cancel announces itself, the repeat adds nothing, and
  // the new reason becomes a log line instead of a second "task.canceled".
  EXPECT_EQ(topics("t1"), (std::vector<std::string>{"task.canceled", "task.log Canceled: obsolete"}));
  const auto events = rt_->shared().bus.lock()->for_task("t1");
  EXPECT_EQ(events[0].data.value("reason", ""), "dup");
  EXPECT_EQ(events[0].data.value("by", ""), "a-1");

  // A task with nothing on disk is archived as it closes.
  ASSERT_TRUE(call(task_complete, {{"task_id", "t2"}, {"keep_worktree", true}}));
  ASSERT_TRUE(call(task_complete, {{"task_id", "t2"}, {"keep_worktree", true}}));
  EXPECT_TRUE(task("t2").archived_ts);
  EXPECT_EQ(topics("t2"), std::vector<std::string>{"task.done"});
}

TEST_F(TaskCloseTest, AnAgentCannotCancelAwayTheWorktreeItWorksIn) {
  // "a-in" works in the worktree of "t1", and without keep_worktree the cancel would remove the
  // folder under it.
  const Json params{{"task_id", "t1"}, {"from_agent", "a-in"}};
  auto refused = call(task_cancel, params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(),
            "Can't remove the worktree of the task you are running in. Re-run with keep_worktree: true (or "
            "--keep-worktree).");
  EXPECT_TRUE(stdfs::exists(fix_));
  // The refusal comes before anything is changed: the folder is still there and no event was
  // stored.
  EXPECT_TRUE(topics("t1").empty());
  // The same agent may cancel the same task once the worktree stays, as the refusal suggests.
  Json kept = params;
  kept["keep_worktree"] = true;
  EXPECT_TRUE(call(task_cancel, kept));
}

TEST_F(TaskCloseTest, CompletingThroughTheTeardownAnswersTheUndoRecordAndAnnouncesOnce) {
  auto done = call(task_complete, {{"task_id", "t1"}});
  ASSERT_TRUE(done) << done.error().fmt();
  EXPECT_TRUE(done->torn_down);
  EXPECT_TRUE(done->removed_worktree);
  ASSERT_TRUE(done->undo);
  // The undo record names the branch of the removed worktree.
  EXPECT_EQ(done->undo->single_branch, "fix/x");
  EXPECT_FALSE(stdfs::exists(fix_));
  // Completing a closed task is no error. It answers without an undo record, and the single
  // "task.done" below shows that it is not announced again.
  auto again = call(task_complete, {{"task_id", "t1"}});
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_FALSE(again->undo);  // nothing left to take down
  EXPECT_EQ(topics("t1"), std::vector<std::string>{"task.done"});

  // A number as task_id is treated as missing, not converted; a text that matches no task gets its
  // own error. The three operations must agree on this.
  const struct {
    Json params;
    std::string error;
  } refusals[] = {
      {Json::object(), "missing task_id"},
      {{{"task_id", 7}}, "missing task_id"},
      {{{"task_id", "nothing"}}, "unknown task"},
  };
  for (const auto& r : refusals) {
    for (auto op : {task_cancel, task_complete, task_shelve}) {
      auto refused = call(op, r.params);
      ASSERT_FALSE(refused) << r.params.dump();
      EXPECT_EQ(refused.error().fmt(), r.error) << r.params.dump();
    }
  }
}

TEST_F(TaskCloseTest, ShelvingAnOpenTaskPutsItOnHoldAndAnnouncesTheStageOnce) {
  auto shelved = call(task_shelve, {{"task_id", "t2"}});
  ASSERT_TRUE(shelved) << shelved.error().fmt();
  EXPECT_EQ(shelved->task.stage, registry::Stage::on_hold);
  EXPECT_FALSE(shelved->torn_down);
  // A repeat is accepted but adds no event, so "task.updated" marks a change of stage and not a
  // call.
  ASSERT_TRUE(call(task_shelve, {{"task_id", "t2"}}));  // already on hold: no second event
  EXPECT_EQ(topics("t2"), std::vector<std::string>{"task.updated"});
  const auto events = rt_->shared().bus.lock()->for_task("t2");
  // The event carries the stage the task had before, so a reader can tell what changed without
  // looking up older events.
  EXPECT_EQ(events[0].data.value("prev_stage", ""), "in_progress");

  ASSERT_TRUE(call(task_complete, {{"task_id", "t2"}, {"keep_worktree", true}}));
  // A closed task cannot go back on hold; the refusal points to archiving instead.
  auto closed = call(task_shelve, {{"task_id", "t2"}});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().fmt(), "This task is closed. Archive it to free the workspace.");
}

TEST_F(TaskCloseTest, CouncilMembersAndFlowNodesChangeNoTask) {
  {
    auto reg = rt_->shared().registry.lock();
    // The flow node is a copy of the first agent under a new id and with a flow tag. "a-in" is
    // looked up after the push_back, which may move the agents in memory.
    reg->agents.push_back(reg->agents[0]);
    reg->agents.back().id = "a-node";
    reg->agents.back().flow = protocol::FlowTag{"f-1", "run-9", "build", ""};
    // The member index counts from zero while the refusal counts from one, so index 0 reads as
    // "member 1" in the text below.
    reg->agent_mut("a-in").value()->council = council::CouncilTag{"cr-1", 0};
  }
  // The council guard stands first. Each agent here carries one of the two tags, so it meets the
  // refusal of its own guard.
  const runtime::Guards guards{runtime::guard_council_member_fission, runtime::guard_flow_node_fission};
  const auto member = [](std::string_view op) {
    return fmt::format(
        "Operation \"{}\" is forbidden for a council member (run cr-1, member 1). Work only on the council "
        "request in your own working tree and reply; the caller collects your answer.",
        op);
  };
  const struct {
    const char* method;
    Json params;
    std::string refusal;
  } cases[] = {
      {"task_create",
       {{"project_id", "p-api"}, {"title", "More"}, {"from_agent", "a-in"}},
       member("task_create")},
      {"task_update",
       {{"task_id", "t1"}, {"title", "Renamed"}, {"from_agent", "a-in"}},
       member("task_update")},
      {"task_cancel", {{"task_id", "t1"}, {"from_agent", "a-in"}}, member("task_cancel")},
      {"task_promote", {{"agent_id", "a-in"}}, member("task_promote")},
      // The council check comes before anything else is read.
      {"task_log", {{"from_agent", "a-in"}}, member("task_log")},
      {"task_promote",
       {{"agent_id", "a-node"}},
       "Operation \"task_promote\" is forbidden inside flow node \"build\" (run run-9). Focus strictly on "
       "this "
       "node's assigned scope; if topology expansion is needed, run \"$VESK_BIN\" emit replan_needed --text "
       "\"<reason>\" instead."},
  };
  // The whole registry as text: comparing it after each call catches a change to any record, not
  // just to the task named in the call.
  const std::string before = rt_->shared().registry.lock()->to_ojson().dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Goes through the method table with the guards in front, as a named call does. task_promote
    // gives its agent as agent_id and not from_agent, and the guards must catch that too.
    auto r = runtime::call_method(*rt_, runtime::methods(), guards, c.method, c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(), c.refusal);
    EXPECT_EQ(rt_->shared().registry.lock()->to_ojson().dump(), before);
  }
  EXPECT_TRUE(stdfs::exists(fix_));
  // The refused cancel of "t1" has neither removed its worktree nor stored an event.
  EXPECT_TRUE(topics("t1").empty());
}

}  // namespace
}  // namespace talvo::tasks
