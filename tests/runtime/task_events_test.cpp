// Task events through a whole runtime: the GitHub task-event hook it sets at start, the publish
// hook each stored event reaches, and a bus that cannot be written.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "core/state/hooks.h"
#include "runtime/runtime.h"
#include "support/base/temp_dir.h"
#include "support/test_runtime.h"
#include "tasks/records/tasks.h"

namespace talvo::runtime {
namespace {

namespace stdfs = std::filesystem;

class TaskEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = testing::make_test_runtime(dir_.path());
    ASSERT_NE(rt_, nullptr);
    registry::TaskRec task;
    task.id = "t1";
    task.project_id = "p1";
    task.title = "Fix login";
    rt_->shared().registry.with([&](registry::Registry& reg) {
      reg.projects = {testing::one_tree_project(dir_.path() / "repo")};
      reg.tasks = {task};
    });
    rt_->shared().hooks.published.set(
        [this](state::RuntimeState&, const bus::BusEvent& event) { offered_.push_back(event.id); });
  }

  std::vector<bus::BusEvent> stored() {
    return rt_->shared().bus.lock()->list_events(std::nullopt, std::nullopt, std::nullopt, 100);
  }

  testing::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
  std::vector<std::string> offered_;
};

// GitHub's apply reaches the tasks layer through the hook the runtime set: "task.created" sent
// twice with one key is stored once and offered to the publish hook once.
TEST_F(TaskEventsTest, GithubHookDraftsAndPublishesOnce) {
  state::RuntimeState& shared = rt_->shared();
  for (int i = 0; i < 2; ++i) {
    auto event = hooks::task_draft(shared, "t1", "task.created", "github", tasks::created_key("t1"));
    ASSERT_TRUE(event.has_value()) << "the runtime sets the task-event hook";
    EXPECT_EQ(event->source, bus::EventSource::task("github"));
    EXPECT_EQ(event->summary, "Task created: Fix login");
    hooks::task_publish(shared, std::move(*event));
  }
  EXPECT_FALSE(hooks::task_draft(shared, "nope", "task.created", "github", std::nullopt).has_value());

  const auto log = stored();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].dedup_key, "task:t1:created");
  EXPECT_EQ(log[0].subject, (bus::EventSubject{{"p1"}, "t1", std::nullopt, std::nullopt}));
  EXPECT_EQ(offered_, std::vector<std::string>{log[0].id});

  // The runtime's own wrappers publish the same way: a repeat of the key is dropped there too.
  rt_->emit_task("t1", "task.created", tasks::created_key("t1"), {});
  rt_->emit_task_from("t1", "task.updated", "a1", std::nullopt, {{"changes", Json::array({"title"})}});
  ASSERT_EQ(stored().size(), 2u);
  EXPECT_EQ(offered_.size(), 2u);
}

// A bus whose folder cannot be made stores nothing and reaches no hook, and the publisher goes on;
// the key of the failed event is not spent, so the same announcement goes through once the bus
// can be written again.
TEST_F(TaskEventsTest, FailedAppendFailsNoPublisher) {
  const stdfs::path flows = rt_->shared().paths.flows_dir();
  stdfs::remove_all(flows);
  ASSERT_TRUE(fs::write_atomic(flows, "not a folder"));

  rt_->emit_task("t1", "task.done", tasks::done_key("t1", 7), {{"by", "user"}});
  auto event = hooks::task_draft(rt_->shared(), "t1", "task.done", "github", tasks::done_key("t1", 7));
  ASSERT_TRUE(event.has_value());
  hooks::task_publish(rt_->shared(), std::move(*event));
  EXPECT_TRUE(offered_.empty());
  EXPECT_FALSE(rt_->shared().bus.lock()->seen("task:t1:done:7"));

  stdfs::remove(flows);
  rt_->emit_task("t1", "task.done", tasks::done_key("t1", 7), {{"by", "user"}});
  const auto log = stored();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].summary, "Fix login");
  EXPECT_EQ(offered_, std::vector<std::string>{log[0].id});
}

}  // namespace
}  // namespace talvo::runtime
