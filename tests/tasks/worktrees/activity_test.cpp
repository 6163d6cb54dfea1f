// A task's activity feed: how bus events, journal entries, commits and agents read as rows, the
// newest-first order that keeps gathering order among equal times, and the whole feed of a hub
// task gathered in process from a real bus, a run's journal and real worktrees.
#include "tasks/worktrees/activity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/flows/flow_engine.h"
#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"
#include "wire/bus.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// Id, time, source and task are the same for every event built here, so differences between the
// expected rows come from the topic, the data and the node alone. Data defaults to null, which the
// row code has to accept.
bus::BusEvent event(std::string topic, Json data = nullptr, std::optional<std::string> node = std::nullopt) {
  bus::BusEvent e;
  e.id = "e1";
  e.ts = 1000;
  e.topic = std::move(topic);
  e.source = bus::EventSource::user();
  e.subject.task_id = "t1";
  e.subject.node_id = std::move(node);
  e.data = std::move(data);
  return e;
}

// Text and tier are checked together because the payload can change both. A task.updated event is
// a highlight when its changes hold "stage" or "reopened", and a detail for "title" or "brief".
// The arrow form needs both stages: with prev_stage "new" and stage "done" it reads "Stage new →
// done", but without prev_stage it falls back to "Updated stage".
TEST(ActivityRows, EventTextAndTierByTopic) {
  const struct {
    bus::BusEvent event;
    std::string text;
    std::string tier;
  } cases[] = {
      {event("message", {{"text", "\n  hello there \nmore"}}), "Message: hello there", "detail"},
      {event("message"), "Message", "detail"},
      {event("task.log", {{"kind", "milestone"}, {"text", ""}}), "Milestone: ", "highlight"},
      {event("task.log", {{"kind", "blocker"}, {"text", "stuck"}}), "Blocker: stuck", "highlight"},
      {event("task.log", {{"kind", "decision"}, {"text", "go"}}), "Decision: go", "highlight"},
      {event("task.log", {{"kind", "progress"}, {"text", "half way"}}), "half way", "highlight"},
      {event("task.created"), "Task created", "highlight"},
      {event("task.updated", {{"changes", {"title"}}}), "Updated title", "detail"},
      {event("task.updated", {{"changes", {"reopened"}}}), "Updated reopened", "highlight"},
      {event("task.updated", {{"changes", {"stage", "title"}}, {"prev_stage", "new"}, {"stage", "done"}}),
       "Stage new → done", "highlight"},
      {event("task.updated", {{"changes", {"stage"}}, {"stage", "done"}}), "Updated stage", "highlight"},
      {event("task.updated", {{"changes", {"brief"}}}), "Updated brief", "detail"},
      {event("task.updated"), "Task updated", "detail"},
      {event("task.done", {{"by", "source"}}), "Done — every issue / pull request is closed", "highlight"},
      {event("task.done"), "Marked done", "highlight"},
      {event("task.canceled", {{"by", "source"}, {"reason", "  dup  "}}), "Canceled — dup", "highlight"},
      {event("task.canceled", {{"reason", "dup"}}), "Canceled: dup", "highlight"},
      {event("task.canceled", {{"by", "source"}, {"reason", " "}}),
       "Canceled — issue / pull request closed without merging", "highlight"},
      {event("task.canceled"), "Marked canceled", "highlight"},
      {event("task.deleted"), "Task deleted", "highlight"},
      {event("task.picked"), "Handed to an agentflow", "detail"},
      {event("run.started"), "Agentflow run started", "detail"},
      {event("run.resumed"), "Agentflow run resumed", "detail"},
      {event("run.paused"), "Agentflow run paused", "detail"},
      {event("run.done"), "Agentflow run finished", "detail"},
      {event("run.failed"), "Agentflow run failed", "detail"},
      {event("run.canceled"), "Agentflow run canceled", "detail"},
      {event("node.started", nullptr, "build"), "build started", "detail"},
      {event("node.completed", nullptr, "build"), "build finished", "detail"},
      {event("node.failed"), " failed", "detail"},
      {event("node.stuck", nullptr, "n"), "n is waiting for you", "detail"},
      {event("node.waiting", nullptr, "n"), "n is waiting on its background tasks", "detail"},
      {event("node.nudged", nullptr, "n"), "n was reminded to finish", "detail"},
      {event("node.exhausted", nullptr, "n"), "n ran out of retries", "detail"},
      {event("node.joined", nullptr, "n"), "n joined its branches", "detail"},
      {event("node.wait_all", nullptr, "n"), "n joined its branches", "detail"},
      {event("gate.pending", nullptr, "g"), "g needs approval", "detail"},
      {event("gate.approved", nullptr, "g"), "g approved", "detail"},
      {event("gate.rejected", nullptr, "g"), "g rejected", "detail"},
      {event("replan_needed", {{"text", "too big"}}, "plan"), "plan requested replan: too big", "highlight"},
      {event("replan_needed", nullptr, "plan"), "plan requested replan", "highlight"},
      {event("pr.merged", {{"text", "ok\nmore"}}), "pr.merged: ok", "highlight"},
      {event("custom.thing", {{"text", "ok\nmore"}}), "custom.thing: ok", "detail"},
      {event("custom.thing"), "custom.thing", "detail"},
  };
  // Free text is reduced to its first line with content, trimmed: "\n  hello there \nmore" becomes
  // "hello there". For a cancellation, "by" set to "source" changes the wording: reason "dup"
  // follows a dash instead of a colon, and a blank reason gives way to a fixed sentence.
  for (const auto& c : cases) {
    EXPECT_EQ(event_text(c.event), c.text) << c.event.topic << " " << c.event.data;
    EXPECT_EQ(event_tier(c.event), c.tier) << c.event.topic << " " << c.event.data;
  }

  // A topic without text falls back on the summary; an integration's event is always a highlight.
  bus::BusEvent summed = event("custom.thing");
  // The data is still null here, so the summary is the one place the text after the colon can come
  // from.
  summed.summary = "summed up";
  EXPECT_EQ(event_text(summed), "custom.thing: summed up");
  bus::BusEvent polled = event("issue.commented");
  polled.source = bus::EventSource::integration("github", "o/r#1");
  EXPECT_EQ(event_tier(polled), "highlight");
}

// The actor wins over the integration name: the source carries both "github" and "a1", and the row
// says "a1". The cases below drop the actor, then the name, and finally leave the kind empty,
// which gives no author at all.
TEST(ActivityRows, EventRowNamesWhoCausedItAndItsRun) {
  bus::BusEvent e = event("run.started");
  e.subject.run_id = "r1";
  e.source = bus::EventSource::task("github", std::nullopt, "a1");
  Activity row = event_row(e);
  EXPECT_EQ(row.to_json(), (Json{{"ts", 1000},
                                 {"kind", "run.started"},
                                 {"text", "Agentflow run started"},
                                 {"tier", "detail"},
                                 {"by", "a1"},
                                 {"ref", {{"run_id", "r1"}}}}));

  const struct {
    bus::EventSource source;
    std::optional<std::string> by;
  } sources[] = {
      {bus::EventSource::task("github"), "github"},
      {bus::EventSource::user(), "user"},
      {bus::EventSource{"", std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& s : sources) {
    e.source = s.source;
    // With the run id gone the row has nothing to point at, so ref must be unset rather than an
    // empty object.
    e.subject.run_id.reset();
    row = event_row(e);
    EXPECT_EQ(row.by, s.by) << s.source.kind;
    EXPECT_FALSE(row.ref) << s.source.kind;
    // An absent author has to be missing from the JSON as a key, not written out as null.
    EXPECT_FALSE(row.to_json().contains("by") && !s.by);
  }
}

TEST(ActivityRows, JournalEntriesThatBecomeRows) {
  // Longer than the eight characters a checkpoint row shows, so the expected "01234567" proves the
  // cut; an entry without a sha leaves the parentheses empty.
  const std::string sha = "0123456789abcdef";
  const struct {
    Json entry;
    std::optional<std::string> text;
    std::uint64_t ts;
  } cases[] = {
      {{{"kind", "scope"}, {"scope", "s2"}, {"ts", 7}}, "New chain s2", 7},
      {{{"kind", "scope"}}, "New chain ", 50},
      {{{"kind", "scope_canceled"}, {"scope", "s2"}}, "Chain s2 canceled", 50},
      {{{"kind", "rerun_of"}, {"run", "r0"}, {"node", "build"}}, "Rerun of r0 from build", 50},
      {{{"kind", "rerun_of"}}, "Rerun of  from a node", 50},
      {{{"kind", "rerun_in_place"}, {"node", 3}}, "Rerun a node in place", 50},
      {{{"kind", "checkpoint"}, {"sha", sha}, {"ts", -4}}, "Checkpoint after a node (01234567)", 50},
      {{{"kind", "checkpoint"}, {"node", "n"}, {"ts", 1.5}}, "Checkpoint after n ()", 50},
      {{{"kind", "replan_needed"}, {"node", "n"}, {"reason", "scope"}}, "n requested replan: scope", 50},
      {{{"kind", "plan_revised"}}, "Agentflow revised", 50},
      {{{"kind", "flow_revised"}}, "Agentflow revised", 50},
      {{{"kind", "task_pending"}, {"ts", "9"}}, "Event held for the next run", 50},
      {{{"kind", "node_started"}}, std::nullopt, 0},
      {{{"kind", 4}}, std::nullopt, 0},
      {Json::array({"scope"}), std::nullopt, 0},
  };
  // The last argument of journal_row, 50, is the time used when an entry has no usable one of its
  // own. A ts of 7 is kept, while -4, 1.5 and the string "9" all give 50. The 0 in the cases
  // without a row is never compared.
  for (const auto& c : cases) {
    const auto row = journal_row(c.entry, "r1", 50);
    // This has to be a fatal check: if a row appeared where none is expected, the lines below
    // would dereference an empty c.text.
    ASSERT_EQ(row.has_value(), c.text.has_value()) << c.entry;
    if (!row) continue;
    EXPECT_EQ(row->text, *c.text) << c.entry;
    EXPECT_EQ(row->ts, c.ts) << c.entry;
    // Reached only for entries that became rows, and those all have a string kind; the array and
    // the numeric kind have already left the loop.
    EXPECT_EQ(row->kind, c.entry["kind"]) << c.entry;
    EXPECT_EQ(row->tier, "detail");
    EXPECT_EQ(row->ref, (Json{{"run_id", "r1"}}));
    EXPECT_FALSE(row->by);
  }
}

TEST(ActivityRows, AgentRowsNameTheBackendOnlyWhenTheLabelDiffers) {
  // Knows a single backend, so "claude" is labelled "Claude". In the feed test further down,
  // "custom-x" appears under its own id.
  const registry::BackendNameFn names = [](std::string_view id) -> std::optional<std::string> {
    if (id == "claude") return "Claude";
    return std::nullopt;
  };
  registry::AgentRec plain;
  plain.id = "a1";
  plain.backend = "claude";
  plain.created_ts = 10;
  plain.last_activity = 30;
  // A title override replaces the label, and the backend id then follows in parentheses: "Reviewer
  // (claude)". The untitled agent is already labelled by its backend, so nothing is added.
  registry::AgentRec titled = plain;
  titled.title_override = "Reviewer";
  registry::AgentRec quiet = plain;
  // Activity at the moment of creation is not a turn: with both times at 10 only the opened row
  // remains.
  quiet.last_activity = 10;
  registry::AgentRec unborn = plain;
  // A creation time of 0 counts as unknown and suppresses the opened row, while the turn at 30 is
  // still reported.
  unborn.created_ts = 0;

  const auto texts = [&](const registry::AgentRec& a) {
    std::vector<std::string> out;
    for (const auto& row : agent_rows(a, names))
      out.push_back(row.kind + "@" + std::to_string(row.ts) + " " + row.text);
    return out;
  };
  EXPECT_EQ(texts(plain), (std::vector<std::string>{"agent_opened@10 Opened Claude",
                                                    "agent_turn@30 Claude last said something"}));
  EXPECT_EQ(texts(titled), (std::vector<std::string>{"agent_opened@10 Opened Reviewer (claude)",
                                                     "agent_turn@30 Reviewer last said something"}));
  EXPECT_EQ(texts(quiet), (std::vector<std::string>{"agent_opened@10 Opened Claude"}));
  EXPECT_EQ(texts(unborn), (std::vector<std::string>{"agent_turn@30 Claude last said something"}));
  // Both rows come from the same agent, the opened one first. Its id serves as the author and,
  // under agent_id, as the reference.
  const auto rows = agent_rows(plain, names);
  EXPECT_EQ(rows[0].by, "a1");
  EXPECT_EQ(rows[1].ref, (Json{{"agent_id", "a1"}}));
}

TEST(ActivityRows, NewestFirstKeepsGatheringOrderAmongEqualTimes) {
  // Gathered as b5, j9, c5, a9, old1. Sorting by time must put j before a and b before c, as they
  // were gathered, which gives j, a, b, c, old. An unstable sort could swap either pair.
  std::vector<Activity> rows = {Activity::make(5, "bus", "b"), Activity::make(9, "journal", "j"),
                                Activity::make(5, "commit", "c"), Activity::make(9, "agent", "a"),
                                Activity::make(1, "bus", "old")};
  const auto order = [](const std::vector<Activity>& r) {
    std::string out;
    for (const auto& a : r) out += a.text;
    return out;
  };
  // newest_first works in place, so the first call gets a copy and the second still sees the
  // unsorted rows.
  std::vector<Activity> all = rows;
  newest_first(all, 100);
  EXPECT_EQ(order(all), "jabcold");
  // The limit applies after sorting: cutting first would keep "b", the first row gathered, instead
  // of "j".
  newest_first(rows, 1);
  EXPECT_EQ(order(rows), "j");
}

// Task "t-hub" whose hub mounts "w-api" (made for it, alias "api", one commit on top of main)
// and "w-ref" (a reference mount, alias "ref"); an agent on w-api; a run of the task with a
// journal; events of the task and of another task on the bus.
class ActivityFeed : public ::testing::Test {
 protected:
  // Builds the repository and worktree on disk before the registry that refers to them, then the
  // shared state, and last the runs and journals, whose folders are asked from that state's flow
  // engine.
  void SetUp() override {
    gitfx::make_repo(repo_);
    gitfx::add_git_worktree(repo_, base_ / "wt/api", "feat/api");
    gitfx::commit_file(base_ / "wt/api", "api.txt", "api\n", "Add the endpoint");
    registry::Registry reg;
    registry::ProjectRec project = testing::kind_project("p1", repo_, protocol::ProjectKind::git, "w-main");
    auto api = testing::named_worktree("w-api", base_ / "wt/api", "api");
    // Marks the worktree as made for this task, in line with the true flag on its mount below. The
    // feed test expects commit rows from this mount and none from the reference mount of w-main.
    api.task = "t-hub";
    project.worktrees.push_back(api);
    reg.projects.push_back(project);
    registry::TaskRec hub = testing::hub_task(base_ / "tasks/hub", "p1", "w-main", "ref");
    hub.hub->mounts.push_back({"api", "p1", "w-api", true});
    reg.tasks.push_back(hub);
    registry::TaskRec other;
    other.id = "t-other";
    reg.tasks.push_back(other);
    registry::AgentRec agent;
    agent.id = "a1";
    agent.worktree_id = "w-api";
    agent.backend = "custom-x";
    // The small times fix the tail of the feed: opened at 1, last turn at 2, run created at 3. The
    // journal entry has no time of its own and takes the run's 3, so it sorts ahead of both agent
    // rows.
    agent.created_ts = 1;
    agent.last_activity = 2;
    reg.agents.push_back(agent);
    shared_ = testing::make_test_shared(base_, std::move(reg));

    // Held until SetUp returns, so the lock is free again before a test body asks for the feed.
    auto flows = shared_->flows.lock();
    flow::Run run;
    run.id = "r1";
    run.task_id = "t-hub";
    run.created_ts = 3;
    flows->runs.emplace(run.id, run);
    // A copy that differs only in its id and task, so the task id alone decides which feed its
    // journal belongs to.
    flow::Run foreign = run;
    foreign.id = "r2";
    foreign.task_id = "t-other";
    flows->runs.emplace(foreign.id, foreign);
    for (const auto& [id, kind] : {std::pair{"r1", "plan_revised"}, std::pair{"r2", "scope"}}) {
      const auto dir = *flows->run_dir(id);
      stdfs::create_directories(dir);
      // One complete entry followed by a broken line with no newline, like a write that was
      // interrupted. The feed must return the first and pass over the second without failing.
      testing::write_file(dir / "journal.jsonl", Json{{"kind", kind}}.dump() + "\n{torn");
    }
  }

  // Drafts carry no dedup key, so repeated topics are stored as separate events. A failed ASSERT
  // in here ends only this helper; the calling test records the failure and carries on.
  void publish(std::string topic, std::string task_id, Json data) {
    bus::Draft d;
    d.topic = std::move(topic);
    d.source = bus::EventSource::user();
    d.subject.task_id = std::move(task_id);
    d.data = std::move(data);
    ASSERT_TRUE(shared_->bus.lock()->emit(std::move(d)).has_value());
  }

  // The order of these members matters: base_ is computed from dir_, and repo_ from base_.
  // Destruction runs in reverse, so this object lets go of the shared state before the temporary
  // directory is removed.
  testing::TempDir dir_;
  // canonical resolves symbolic links and throws if the path does not exist, so the directory has
  // to be there first.
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  const stdfs::path repo_ = base_ / "src/api";
  std::shared_ptr<state::RuntimeState> shared_;
};

TEST_F(ActivityFeed, GathersEverySourceOfTheTaskNewestFirst) {
  publish("task.created", "t-hub", Json::object());
  publish("task.log", "t-hub", {{"kind", "milestone"}, {"text", "shipped"}});
  // Belongs to another task and must stay out of the first feed; it is counted in the "t-other"
  // feed at the end.
  publish("task.log", "t-other", {{"kind", "milestone"}, {"text", "elsewhere"}});

  auto feed = task_activity(*shared_, "t-hub", 100);
  ASSERT_TRUE(feed.has_value()) << feed.error().fmt();
  std::vector<std::string> texts;
  for (const auto& row : *feed) texts.push_back(row.kind + " " + row.text + " " + row.tier);
  // Commits and events carry the present time; the agent and the run are older.
  ASSERT_EQ(texts.size(), 6u) << ::testing::PrintToString(texts);
  // The last three rows have fixed times, so their order can be checked exactly. The size check
  // above also keeps end() - 3 within the vector.
  EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
            (std::vector<std::string>{"plan_revised Agentflow revised detail",
                                      "agent_turn custom-x last said something detail",
                                      "agent_opened Opened custom-x detail"}));
  // The commit is timed by git and the events by the bus, all within moments of each other, so
  // these three are looked up in any order; the loop below still checks that times never increase.
  const std::vector<std::string> recent(texts.begin(), texts.begin() + 3);
  for (const std::string want :
       {"task.created Task created highlight", "task.log Milestone: shipped highlight",
        "commit [api] Add the endpoint detail"}) {
    EXPECT_NE(std::ranges::find(recent, want), recent.end())
        << want << " in " << ::testing::PrintToString(texts);
  }
  for (std::size_t i = 1; i < feed->size(); ++i) EXPECT_GE((*feed)[i - 1].ts, (*feed)[i].ts);
  const auto commit = std::ranges::find(*feed, std::string("commit"), &Activity::kind);
  ASSERT_NE(commit, feed->end());
  // The reference leads back to the exact commit: the worktree's HEAD, plus the alias that also
  // appears in brackets in the row's text.
  EXPECT_EQ(commit->ref, (Json{{"worktree_id", "w-api"},
                               {"sha", gitfx::sh(base_ / "wt/api", {"rev-parse", "HEAD"})},
                               {"alias", "api"}}));

  auto cut = task_activity(*shared_, "t-hub", 2);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), 2u);

  // An unknown task is an error, unlike a known task with little to show, such as "t-other", which
  // has no hub and no agents.
  EXPECT_EQ(task_activity(*shared_, "nope", 100).error().kind(), error::Kind::unknown_task);
  auto empty = task_activity(*shared_, "t-other", 100);
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 2u);  // its event and its run's journal entry
}

}  // namespace
}  // namespace talvo::tasks
