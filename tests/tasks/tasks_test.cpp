/*
 * Checks how a task is turned into a draft bus event and what publishing that draft does.
 * draft_for looks the task up by id in a synchronized registry and yields nothing when the id is
 * unknown; publish passes a finished draft to the bus and then to the publish hook. The drafting
 * tests need only the registry, while the publishing test runs a shared state over a temporary
 * directory. Each test starts from a fresh sample(), so none depends on another's changes.
 */
#include "tasks/tasks.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::tasks {
namespace {

// A task of project p1 with a hub that mounts a worktree of p2, and a bare task.
registry::Registry sample() {
  registry::TaskRec hubbed;
  hubbed.id = "t-1";
  hubbed.project_id = "p1";
  // The padding is deliberate input: the drafted title and summary must both come out trimmed, as
  // "Ship the API".
  hubbed.title = "  Ship the API  ";
  hubbed.stage = registry::Stage::in_review;
  // The mount belongs to p2 while the task belongs to p1, so the draft has to gather both
  // projects, the task's own first.
  hubbed.hub =
      registry::TaskHub{"ship", "/nonexistent/hubs/ship", "root", std::nullopt, {{"b", "p2", "w2", true}}};
  registry::TaskRec bare;
  bare.id = "t-2";
  registry::Registry r;
  r.tasks = {hubbed, bare};
  return r;
}

TEST(DraftFor, PayloadSubjectAndSummaryComeFromTheTask) {
  sync::Synchronized<registry::Registry> reg(sample());
  const auto draft = draft_for(reg, "t-1", "task.updated", "user", "k-1");
  ASSERT_TRUE(draft.has_value());
  EXPECT_EQ(draft->topic, "task.updated");
  EXPECT_EQ(draft->dedup_key, "k-1");
  EXPECT_EQ(draft->data, (Json{{"task_id", "t-1"},
                               {"title", "Ship the API"},
                               {"stage", "in_review"},
                               {"project_id", "p1"},
                               {"project_ids", {"p1", "p2"}},
                               {"actor", "user"}}));
  EXPECT_EQ(draft->subject, (bus::EventSubject{{"p1", "p2"}, "t-1", std::nullopt, std::nullopt}));
  EXPECT_EQ(draft->summary, "Ship the API");

  // Without a project the project_id key is left out altogether, while project_ids stays as an
  // empty array and the stage reads "new".
  const auto bare = draft_for(reg, "t-2", "task.created", "user", std::nullopt);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->data, (Json{{"task_id", "t-2"},
                              {"title", ""},
                              {"stage", "new"},
                              {"project_ids", Json::array()},
                              {"actor", "user"}}));
  EXPECT_FALSE(bare->dedup_key.has_value());
}

TEST(DraftFor, SourceNamesTheActor) {
  sync::Synchronized<registry::Registry> reg(sample());
  struct Case {
    std::string actor;
    bus::EventSource source;
  };
  // The actor's form picks the source: "agent-7" fills the third argument of task(), "github" the
  // first, and both "task" and an empty actor give a plain task source.
  const Case cases[] = {
      {"user", bus::EventSource::user()},
      {"agent-7", bus::EventSource::task(std::nullopt, std::nullopt, "agent-7")},
      {"github", bus::EventSource::task("github")},
      {"task", bus::EventSource::task()},
      {"", bus::EventSource::task()},
  };
  for (const auto& c : cases) {
    const auto draft = draft_for(reg, "t-1", "task.updated", c.actor, std::nullopt);
    ASSERT_TRUE(draft.has_value()) << c.actor;
    EXPECT_EQ(draft->source, c.source) << "actor " << c.actor;
  }
}

TEST(DraftFor, NothingForAnUnknownTask) {
  sync::Synchronized<registry::Registry> reg(sample());
  // Exact ids only: a prefix or a title is not the task.
  for (const std::string id : {"t-3", "t-", "", "Ship the API"}) {
    EXPECT_FALSE(draft_for(reg, id, "task.updated", "user", std::nullopt).has_value()) << id;
  }
}

// Task code publishes its own events: the bus stores them and the agentflow engine is offered
// each stored one through the publish hook; a repeated dedup key stores and offers nothing.
TEST(Publish, StoresTheEventThenOffersItThroughThePublishHook) {
  testing::TempDir tmp;
  auto shared = testing::make_test_shared(tmp.path(), sample());
  std::vector<std::string> offered;
  shared->hooks.published.set(
      [&](agent::Shared&, const bus::BusEvent& event) { offered.push_back(event.topic + " " + event.id); });

  // Each round needs its own draft because publish takes it by move; the dedup key is what makes
  // the second round a repeat.
  for (int i = 0; i < 2; ++i) {
    auto draft = draft_for(shared->registry, "t-1", "task.created", "github", "task:t-1:created");
    ASSERT_TRUE(draft);
    publish(*shared, std::move(*draft));
  }
  const auto stored = shared->bus.lock()->list_events(std::nullopt, std::nullopt, std::nullopt, 10);
  ASSERT_EQ(stored.size(), 1u);
  // Matching on the stored id shows that the hook received the very event the bus kept.
  EXPECT_EQ(offered, std::vector<std::string>{"task.created " + stored[0].id});

  // Unset, publishing still stores.
  shared->hooks.published.set(nullptr);
  auto draft = draft_for(shared->registry, "t-2", "task.updated", "user", std::nullopt);
  ASSERT_TRUE(draft);
  publish(*shared, std::move(*draft));
  EXPECT_EQ(shared->bus.lock()->list_events(std::nullopt, std::nullopt, std::nullopt, 10).size(), 2u);
  EXPECT_EQ(offered.size(), 1u);
}

}  // namespace
}  // namespace talvo::tasks
