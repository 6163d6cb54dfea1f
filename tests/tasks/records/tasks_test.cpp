/*
 * Pins how a task record becomes an event on the bus. The first tests call the pure steps on
 * literal values: the title and text from the task and an optional cached work item, the payload
 * built around them, and the summary, source and subject that draft derives from its arguments.
 * The later ones load sample() into a shared state under a temporary folder and go through the
 * registry: draft_for reads the task by id, publish stores the event and calls the hook, and the
 * emit functions do both with extra data. Expected values often reuse the functions pinned
 * earlier, so a break in payload or draft also shows up further down.
 */
#include "tasks/records/tasks.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::tasks {
namespace {

// The id is copied rather than moved because the braces are evaluated left to right: a move into
// the third field would leave nothing dependable to append to the url in the fourth.
registry::WorkItemRef pr_ref(std::string id) {
  return {"github", "pr", id, "https://github.test/o/r/pull/" + id};
}

registry::WorkItemRef issue_ref(std::string id) {
  return {"github", "issue", id, "https://github.test/o/r/issues/" + id};
}

// The unit is a string, not a char, so that characters of several bytes such as "é" can be
// repeated whole.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A task of project p1 with a hub that mounts a worktree of p2, and a bare task.
registry::Registry sample() {
  // Only p1 is registered; p2 is known solely through the hub's mount, which is how the tests see
  // that mounted projects join project_ids. The title has blanks around it so that a missing trim
  // shows, and t-2 has no project, title, source or hub, so it gives the smallest payload. Each
  // call builds a new registry, so a test may change its own.
  registry::ProjectRec p1;
  p1.id = "p1";
  p1.path = "/nonexistent/tasks/p1";
  registry::TaskRec hubbed;
  hubbed.id = "t-1";
  hubbed.project_id = "p1";
  hubbed.title = "  Ship the API  ";
  hubbed.brief = "Versioned routes only.";
  hubbed.stage = registry::Stage::in_review;
  hubbed.sources = {pr_ref("42")};
  hubbed.hub =
      registry::TaskHub{"ship", "/nonexistent/hubs/ship", "root", std::nullopt, {{"b", "p2", "w2", true}}};
  registry::TaskRec bare;
  bare.id = "t-2";
  registry::Registry r;
  r.projects = {p1};
  r.tasks = {hubbed, bare};
  return r;
}

// Creation and deletion have one key per task, while the closing events add the time, so a task
// closed again at another time gets a new key and is not taken for a repeat. The done case uses
// the largest unsigned 64-bit value, which a signed conversion would print as -1.
TEST(TaskEvents, DedupKeysNameTheTaskAndTheCloseTime) {
  EXPECT_EQ(created_key("t-1"), "task:t-1:created");
  EXPECT_EQ(deleted_key("t-1"), "task:t-1:deleted");
  EXPECT_EQ(canceled_key("t-1", 1765700000123), "task:t-1:canceled:1765700000123");
  EXPECT_EQ(done_key("t-1", 18446744073709551615u), "task:t-1:done:18446744073709551615");
}

// The display title and the task text, from the task alone and with a cached work item.
TEST(TaskEvents, TitleAndTextFollowTheTaskAndItsFirstWorkItem) {
  // The padded title and body and the url ending that differs from issue_ref("7") make visible
  // which fields are trimmed and whether the item or the source reference supplied them.
  github::WorkItem item;
  item.kind = "issue";
  item.id = "7";
  item.title = " Crash on start ";
  item.url = "https://github.test/o/r/issues/7?from=cache";
  item.body = "\n  Steps: open it.  \n";
  github::WorkItem bare_item;  // no title, url or body

  struct Case {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> brief;
    std::vector<registry::WorkItemRef> sources;
    // Null stands for a task with no cached work item; the label and link then come from the first
    // source alone.
    const github::WorkItem* item;
    std::string want_title;
    std::string want_text;
  };
  // The title and the text follow different rules. With the cached item, title() returns " Crash
  // on start " untouched and ignores "Mine", while the text puts the padded title after "Issue #7:
  // " and trims only the end, hence the two spaces after the colon. The text then adds the trimmed
  // body, the item's url and the brief, with a blank line between parts. Without an item, a task's
  // own title wins in title(), but the text still opens with the source's label. The kind is
  // matched exactly, so "PR" counts as an issue, and a second source such as issue 3 adds nothing.
  const Case cases[] = {
      {"own title trimmed", "  Fix login \t", std::nullopt, {}, nullptr, "Fix login", "Fix login"},
      {"title then brief",
       "Fix login",
       "\n Use the new form. \n",
       {},
       nullptr,
       "Fix login",
       "Fix login\n\nUse the new form."},
      {"nothing at all", std::nullopt, std::nullopt, {}, nullptr, "", ""},
      {"blank title, brief only", " ", "Only a brief", {}, nullptr, "", "Only a brief"},
      {"pull request without item",
       std::nullopt,
       std::nullopt,
       {pr_ref("12"), issue_ref("3")},
       nullptr,
       "Pull request #12",
       "Pull request #12\n\nhttps://github.test/o/r/pull/12"},
      {"kind other than pr is an issue",
       std::nullopt,
       std::nullopt,
       {{"github", "PR", "5", "https://github.test/o/r/pull/5"}},
       nullptr,
       "Issue #5",
       "Issue #5\n\nhttps://github.test/o/r/pull/5"},
      {"own title wins over the label",
       " Mine ",
       std::nullopt,
       {pr_ref("12")},
       nullptr,
       "Mine",
       "Pull request #12\n\nhttps://github.test/o/r/pull/12"},
      {"cached item: title as it is, body, its url",
       "Mine",
       "Brief.",
       {issue_ref("7")},
       &item,
       " Crash on start ",
       "Issue #7:  Crash on start\n\nSteps: open "
       "it.\n\nhttps://github.test/o/r/issues/7?from=cache\n\nBrief."},
      {"cached item without title or url",
       std::nullopt,
       std::nullopt,
       {issue_ref("7")},
       &bare_item,
       "Issue #7",
       "Issue #7\n\nhttps://github.test/o/r/issues/7"},
  };
  for (const auto& c : cases) {
    registry::TaskRec task;
    task.id = "t";
    task.title = c.title;
    task.brief = c.brief;
    task.sources = c.sources;
    EXPECT_EQ(title(task, c.item), c.want_title) << c.name;
    EXPECT_EQ(first_prompt(task, c.item), c.want_text) << c.name;
  }
}

// Long bodies are cut by characters, not bytes, and the cut end is trimmed before the ellipsis.
TEST(TaskEvents, LongItemBodiesAreCutAtFourThousandCharacters) {
  // The item below has a title but no kind or url, so the "Pull request" label and the link in
  // these two strings come from the source reference.
  const std::string header = "Pull request #9: Big\n\n";
  const std::string link = "\n\nhttps://github.test/o/r/pull/9";
  struct Case {
    std::string name;
    std::string body;
    std::string want_body;
  };
  // "é" takes two bytes in UTF-8, so 4000 of them are 8000 bytes and a byte limit would cut the
  // first case. The ellipsis comes on top of the limit: 4001 characters become 4000 plus one. In
  // the last case the first 4000 characters are 3999 letters and a space; trimming drops the
  // space, which leaves 3999 letters before the ellipsis.
  const Case cases[] = {
      {"exactly 4000 two-byte characters stay whole", repeat("é", 4000), repeat("é", 4000)},
      {"4001 characters are cut to 4000 and an ellipsis", repeat("é", 4001), repeat("é", 4000) + "…"},
      {"blanks around do not count", "  \n" + repeat("a", 4000) + "\n  ", repeat("a", 4000)},
      {"the cut end is trimmed", repeat("a", 3999) + " bcd", repeat("a", 3999) + "…"},
  };
  for (const auto& c : cases) {
    registry::TaskRec task;
    task.sources = {pr_ref("9")};
    github::WorkItem item;
    item.title = "Big";
    item.body = c.body;
    EXPECT_EQ(first_prompt(task, &item), header + c.want_body + link) << c.name;
  }
}

TEST(TaskEvents, PayloadHoldsWhatIsKnownAndLeavesOutTheRest) {
  const registry::TaskRec task = sample().tasks[0];
  github::WorkItem item;
  item.kind = "pr";
  item.id = "42";
  item.title = "Ship it";
  // The "#cached" ending tells this url from the source's, so the expected payload shows that
  // "url" and the text take the item's.
  item.url = "https://github.test/o/r/pull/42#cached";
  item.labels = {"api", "p1"};
  item.assignees = {"ana"};
  item.milestone = "v2";
  // Expected twice below: as the single entry of "sources" and as "work_item". The latter
  // describes the task's source reference, so it keeps the reference's url even when the cached
  // item has another.
  const Json source = {
      {"source", "github"}, {"kind", "pr"}, {"id", "42"}, {"url", "https://github.test/o/r/pull/42"}};

  // The task's own project comes first in "project_ids", followed by p2 from the hub's mount,
  // while "project_id" names only the task's own.
  EXPECT_EQ(
      payload(task, &item, std::string("o/r")),
      (Json{{"assignees", {"ana"}},
            {"labels", {"api", "p1"}},
            {"milestone", "v2"},
            {"project_id", "p1"},
            {"project_ids", {"p1", "p2"}},
            {"repo", "o/r"},
            {"sources", {source}},
            {"stage", "in_review"},
            {"task_id", "t-1"},
            {"text",
             "Pull request #42: Ship it\n\nhttps://github.test/o/r/pull/42#cached\n\nVersioned routes only."},
            {"title", "Ship it"},
            {"url", "https://github.test/o/r/pull/42#cached"},
            {"work_item", source}}));

  // An item without labels, assignees, milestone or url adds none of them; an empty repository
  // text is no repository.
  github::WorkItem plain;
  const Json without = payload(task, &plain, std::string());
  for (const char* key : {"assignees", "labels", "milestone", "url", "repo"}) {
    EXPECT_FALSE(without.contains(key)) << key;
  }
  // The item is present but has no title, so the task's own title is used, trimmed.
  EXPECT_EQ(without["title"], "Ship the API");

  // Keys go out in ascending order.
  const std::string text = payload(sample().tasks[1], nullptr, std::nullopt).dump();
  // Comparing the dumped text pins the key order and the full key set. Lists and texts that are
  // empty still go out as [] and "", while "project_id" and "work_item" are left out when the task
  // has neither.
  EXPECT_EQ(text, R"({"project_ids":[],"sources":[],"stage":"new","task_id":"t-2","text":"","title":""})");

  // Only ids go in, so this payload can be built once the task record no longer exists.
  EXPECT_EQ(deleted_payload("t-9", std::nullopt), (Json{{"task_id", "t-9"}}));
  EXPECT_EQ(deleted_payload("t-9", std::string("p1")), (Json{{"task_id", "t-9"}, {"project_id", "p1"}}));
}

TEST(TaskEvents, FirstLineAndJoinedChangesReadTheData) {
  struct Case {
    Json data;
    std::string line;
    std::string changes;
  };
  // Blank lines are skipped and the "\r" of a CRLF ending is trimmed with the other blanks. Data
  // of the wrong shape gives an empty string instead of an error: a number as text, an array in
  // place of the object, or "changes" as a plain string. Inside a "changes" array, entries that
  // are not strings are passed over, so 3 and null vanish and "title, brief" remains.
  const Case cases[] = {
      {Json{{"text", "\n  \r\n  Blocked on CI \r\nmore"}}, "Blocked on CI", ""},
      {Json{{"text", " \n\t"}}, "", ""},
      {Json{{"text", 5}}, "", ""},
      {Json::object(), "", ""},
      {Json::array(), "", ""},
      {Json{{"changes", {"title", 3, "brief", nullptr}}}, "", "title, brief"},
      {Json{{"changes", "title"}}, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_line(c.data), c.line) << c.data.dump();
    EXPECT_EQ(joined(c.data), c.changes) << c.data.dump();
  }
}

TEST(TaskEvents, SummaryFollowsTheTopic) {
  struct Case {
    std::string topic;
    Json data;
    std::string summary;
  };
  // Each topic has its own fallbacks. A created task without a title shows the first line of its
  // text without the "Task created" prefix. The stage arrow needs "prev_stage"; without it the
  // change list is shown. Log entries get a prefix for blockers and decisions but not for
  // progress, and blank text gives an empty summary. An unlisted topic falls back to the data,
  // where the reason comes before the title. In the last case the prefix takes 11 characters, so
  // 188 letters and the ellipsis make exactly 200.
  const Case cases[] = {
      {"task.created", {{"title", "  Ship it  "}, {"text", "Other"}}, "Task created: Ship it"},
      {"task.created", {{"title", " "}, {"text", "\n\n  Fix the login form  \nmore"}}, "Fix the login form"},
      {"task.created", {{"title", ""}, {"text", ""}}, "Task created"},
      {"task.updated",
       {{"changes", {"stage"}}, {"prev_stage", "in_progress"}, {"stage", "in_review"}},
       "Stage in_progress → in_review"},
      {"task.updated",
       {{"changes", {"title", "brief"}}, {"stage", "new"}, {"title", "T"}},
       "Task updated (title, brief)"},
      {"task.updated", {{"changes", {"stage"}}, {"stage", "done"}}, "Task updated (stage)"},
      {"task.updated", {{"changes", Json::array()}, {"title", "T"}}, "Task updated"},
      {"task.updated", {{"title", "T"}}, "Task updated"},
      {"task.log",
       {{"kind", "blocker"}, {"text", "\n  Waiting on review  \nsecond"}},
       "Blocker: Waiting on review"},
      {"task.log", {{"kind", "decision"}, {"text", "Use SQLite"}}, "Decision: Use SQLite"},
      {"task.log", {{"kind", "progress"}, {"text", "\n Half done "}}, "Half done"},
      {"task.log", {{"kind", "milestone"}, {"text", " \n "}}, ""},
      {"task.done", {{"title", "  Ship it "}}, "Task done: Ship it"},
      {"task.done", {{"title", 4}}, "Task done"},
      {"task.canceled",
       {{"reason", " No longer needed "}, {"title", "T"}},
       "Task canceled: No longer needed"},
      {"task.canceled", {{"title", "T"}}, "Task canceled"},
      {"task.deleted", {{"task_id", "t"}, {"text", "x"}}, "Task deleted"},
      {"task.other", {{"reason", "  why  "}, {"title", "T"}}, "why"},
      // Every summary is one line of at most 200 characters.
      {"task.done", {{"title", repeat("x", 300)}}, "Task done: " + repeat("x", 188) + "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(draft("user", c.topic, "t", std::nullopt, c.data).summary, c.summary)
        << c.topic << " " << c.data.dump();
  }
}

TEST(TaskEvents, SourceNamesTheActor) {
  const Json data = {{"repo", "o/r"}, {"work_item", {{"id", "42"}}}};
  struct Case {
    std::string actor;
    Json data;
    bus::EventSource source;
  };
  // The reference joins repository and item id with "#" only when both are non-empty; otherwise
  // the one that is left stands alone, and with neither there is none. The actor "user" gives a
  // plain user source and drops the reference. "github" goes in as the source's name and "agent-7"
  // as its agent, while "task" and an empty actor name nobody and keep only the reference.
  const Case cases[] = {
      {"user", data, bus::EventSource::user()},
      {"github", data, bus::EventSource::task("github", "o/r#42")},
      {"agent-7", data, bus::EventSource::task(std::nullopt, "o/r#42", "agent-7")},
      {"task", data, bus::EventSource::task(std::nullopt, "o/r#42")},
      {"", data, bus::EventSource::task(std::nullopt, "o/r#42")},
      {"github", {{"repo", "o/r"}, {"work_item", {{"id", ""}}}}, bus::EventSource::task("github", "o/r")},
      {"github", {{"repo", ""}, {"work_item", {{"id", "42"}}}}, bus::EventSource::task("github", "42")},
      {"github", Json::object(), bus::EventSource::task("github")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(draft(c.actor, "task.updated", "t", std::nullopt, c.data).source, c.source)
        << "actor " << json::quote(c.actor) << " " << c.data.dump();
  }
}

TEST(TaskEvents, SubjectNamesTheTaskAndTheDataProjects) {
  // The list holds an empty id, a repeat and a number, which are all dropped, leaving p1; the
  // single "project_id" is then appended, giving p1, p2. Only the subject is filtered: the event's
  // data stays exactly as passed in.
  const Json data = {{"project_ids", {"p1", "", "p1", 5}}, {"project_id", "p2"}};
  const auto event = draft("user", "task.updated", "t-1", "k", data);
  EXPECT_EQ(event.subject, (bus::EventSubject{{"p1", "p2"}, "t-1", std::nullopt, std::nullopt}));
  EXPECT_EQ(event.topic, "task.updated");
  EXPECT_EQ(event.dedup_key, "k");
  EXPECT_EQ(event.data, data);

  // A project id already listed is not repeated; an empty task id leaves the task out.
  const auto bare =
      draft("user", "task.updated", "", std::nullopt, {{"project_ids", {"p1"}}, {"project_id", "p1"}});
  EXPECT_EQ(bare.subject, (bus::EventSubject{{"p1"}, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(bare.dedup_key.has_value());
}

TEST(DraftFor, BuildsTheEventOfTheTaskAsTheRegistryHoldsIt) {
  testing::TempDir tmp;
  auto shared = testing::make_test_shared(tmp.path(), sample());
  const auto event = draft_for(*shared, "github", "task.created", "t-1", created_key("t-1"));
  ASSERT_TRUE(event.has_value());
  // The null item and absent repository are what draft_for is expected to find in this fresh
  // state, where nothing has been cached for the task's pull request.
  const auto want = draft("github", "task.created", "t-1", created_key("t-1"),
                          payload(sample().tasks[0], nullptr, std::nullopt));
  EXPECT_EQ(event->topic, want.topic);
  EXPECT_EQ(event->source, want.source);
  EXPECT_EQ(event->subject, want.subject);
  EXPECT_EQ(event->dedup_key, want.dedup_key);
  EXPECT_EQ(event->summary, want.summary);
  EXPECT_EQ(event->data, want.data);
  EXPECT_EQ(event->summary, "Task created: Ship the API");
  EXPECT_EQ(event->subject.project_ids, (std::vector<std::string>{"p1", "p2"}));

  // A change made since shows in the next draft.
  shared->registry.with([](registry::Registry& reg) { reg.tasks[0].stage = registry::Stage::done; });
  EXPECT_EQ(draft_for(*shared, "user", "task.done", "t-1", std::nullopt)->data["stage"], "done");

  // A task whose project is not registered still gets its event.
  shared->registry.with([](registry::Registry& reg) { reg.projects.clear(); });
  EXPECT_TRUE(draft_for(*shared, "user", "task.updated", "t-1", std::nullopt).has_value());
}

TEST(DraftFor, NothingForAnUnknownTask) {
  testing::TempDir tmp;
  auto shared = testing::make_test_shared(tmp.path(), sample());
  // Exact ids only: a prefix or a title is not the task.
  for (const std::string id : {"t-3", "t-", "", "Ship the API"}) {
    EXPECT_FALSE(draft_for(*shared, "user", "task.updated", id, std::nullopt).has_value()) << id;
  }
}

// Task code publishes its own events: the bus stores them and the agentflow engine is offered
// each stored one through the publish hook; a repeated dedup key stores and offers nothing.
TEST(Publish, StoresTheEventThenOffersItThroughThePublishHook) {
  testing::TempDir tmp;
  auto shared = testing::make_test_shared(tmp.path(), sample());
  std::vector<std::string> offered;
  shared->hooks.published.set([&](state::RuntimeState&, const bus::BusEvent& event) {
    offered.push_back(event.topic + " " + event.id);
  });

  // publish takes the event by move, so each round drafts its own. Both carry the same created
  // key, and the second must leave neither a row nor a hook call.
  for (int i = 0; i < 2; ++i) {
    auto event = draft_for(*shared, "github", "task.created", "t-1", created_key("t-1"));
    ASSERT_TRUE(event);
    publish(*shared, std::move(*event));
  }
  const auto stored = shared->bus.lock()->list_events(std::nullopt, std::nullopt, std::nullopt, 10);
  ASSERT_EQ(stored.size(), 1u);
  // The id matches the stored row, so a hook can use it to find the event on the bus.
  EXPECT_EQ(offered, std::vector<std::string>{"task.created " + stored[0].id});
  EXPECT_EQ(stored[0].summary, "Task created: Ship the API");

  // Unset, publishing still stores.
  shared->hooks.published.set(nullptr);
  // Without a dedup key nothing can mark this event as a repeat, so it adds a second row, while
  // the count of offered events stays at one.
  auto event = draft_for(*shared, "user", "task.updated", "t-2", std::nullopt);
  ASSERT_TRUE(event);
  publish(*shared, std::move(*event));
  EXPECT_EQ(shared->bus.lock()->list_events(std::nullopt, std::nullopt, std::nullopt, 10).size(), 2u);
  EXPECT_EQ(offered.size(), 1u);
}

// The extras land in the data (over payload keys of the same name) and the summary is the data
// summary of the final data, not the topic's.
TEST(EmitTask, ExtrasJoinThePayloadAndTheSummaryComesFromTheData) {
  testing::TempDir tmp;
  auto shared = testing::make_test_shared(tmp.path(), sample());
  // "stage" is also a payload key, so the extra "canceled" must replace the task's own
  // "in_review"; "reason" and "by" are new keys and are simply added.
  emit_task_from(*shared, "agent-7", "task.canceled", "t-1", canceled_key("t-1", 5),
                 {{"reason", "Superseded"}, {"stage", "canceled"}, {"by", "agent-7"}});
  emit_task(*shared, "task.log", "t-2", std::nullopt, {{"text", "Waiting"}, {"kind", "blocker"}});
  // No task has this id, so nothing is drafted or stored, which is why two events are expected
  // after three calls.
  emit_task(*shared, "task.updated", "gone", std::nullopt, {});

  const auto stored = shared->bus.lock()->list_events(std::nullopt, std::nullopt, std::nullopt, 10);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].topic, "task.canceled");
  EXPECT_EQ(stored[0].source, bus::EventSource::task(std::nullopt, "42", "agent-7"))
      << "the reference is the work item's id while no repository is known";
  EXPECT_EQ(stored[0].dedup_key, "task:t-1:canceled:5");
  EXPECT_EQ(stored[0].data["stage"], "canceled");
  EXPECT_EQ(stored[0].data["by"], "agent-7");
  // The payload text starts with the source's label, and that first line becomes the summary. By
  // its topic, the same data would have given "Task canceled: Superseded".
  EXPECT_EQ(stored[0].summary, "Pull request #42") << "the task text comes first in the data summary";

  // emit_task takes no actor and files the event under the user; emit_task_from is the form for
  // naming another one.
  EXPECT_EQ(stored[1].source, bus::EventSource::user());
  EXPECT_EQ(stored[1].subject, (bus::EventSubject{{}, "t-2", std::nullopt, std::nullopt}));
  // The extra "text" replaced the empty text that t-2's payload carries, so the summary is taken
  // from it.
  EXPECT_EQ(stored[1].summary, "Waiting") << "the data summary, not \"Blocker: Waiting\"";
}

}  // namespace
}  // namespace talvo::tasks
