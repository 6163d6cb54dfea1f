/*
 * Checks how a flow's runs are shown to readers: titles and references drawn from text and events,
 * the status word of a run, the short summaries per flow, the full run rows, and the task and
 * projects copied from a run. The string and status functions are fed tables of cases. The other
 * tests load an engine on a temporary folder, save definitions in its store and put runs straight
 * into its run table, so no flow has to execute. What they then read back comes from that same
 * engine. Rows need a saved definition, while a run may be added for a flow that has none.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/flows/flow_engine.h"
#include "core/flows/run_refs.h"
#include "support/base/temp_dir.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

using Maybe = std::optional<std::string>;

// The title comes from the first line alone: "   \nnot this" has no title, as a blank first line
// is not skipped in favour of the second. The \r of a Windows line end is trimmed together with
// the spaces.
TEST(RunRefs, TitlesAreTheFirstLineTrimmedAndCut) {
  const std::string long_line = std::string(130, 'x');
  // In UTF-8 the accented letter takes two bytes, so this is 126 characters in 127 bytes. The
  // expected cut keeps 2 + 119 = 121 bytes; a cut at 120 bytes would lose one "a" too many.
  const std::string accented = "\u00e9" + std::string(125, 'a');
  const struct {
    std::string text;
    Maybe title;
  } cases[] = {
      {"  Fix the parser \r\nsecond line", "Fix the parser"},
      {"one", "one"},
      {"   \nnot this", std::nullopt},
      {"", std::nullopt},
      {long_line, std::string(120, 'x')},
      {accented, accented.substr(0, 2 + 119)},  // 120 characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(run_title(c.text), c.title) << c.text;
}

// The prefix is case-sensitive and must open the first line, with only spaces before it. "Pull
// request" is shortened to "PR", but the digits stay as written, so "#0042" keeps its zeros. A
// letter, digit or underscore right after the number rejects the whole reference: "PR #12a" gives
// none, not "PR #12".
TEST(RunRefs, TextReferencesNeedAKnownPrefixAndAWholeNonZeroNumber) {
  const struct {
    std::string text;
    Maybe reference;
  } cases[] = {
      {"  Issue #7: x", "Issue #7"},
      {"Issue #7", "Issue #7"},
      {"Issue #7.", "Issue #7"},
      {"Issue #7 and more\nTask #9", "Issue #7"},
      {"Pull request #0042 lands", "PR #0042"},
      {"PR #12", "PR #12"},
      {"Task #3\r\n", "Task #3"},
      {"issue #7", std::nullopt},
      {"PR #0", std::nullopt},
      {"PR #000", std::nullopt},
      {"PR #", std::nullopt},
      {"PR #12a", std::nullopt},
      {"PR #12_", std::nullopt},
      {"PR #12\u00e9", std::nullopt},  // a letter beyond ASCII
      {"PR #12\u0663", std::nullopt},  // a digit beyond ASCII
      {"PR #12\u2014x", "PR #12"},     // punctuation ends the number
      {"See Issue #7", std::nullopt},
      {"\nIssue #7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text_reference(c.text), c.reference) << c.text;
}

// An id may be a number or a string of digits with spaces around it, and must be a positive whole
// number. A missing id, a source that is not a string, or an array in place of the object gives no
// reference instead of an error.
TEST(RunRefs, WorkItemReferencesAreGitHubIssuesAndPullRequests) {
  const struct {
    Json value;
    Maybe reference;
  } cases[] = {
      {Json{{"source", "github"}, {"kind", "pr"}, {"id", 12}}, "PR #12"},
      {Json{{"source", "github"}, {"kind", "issue"}, {"id", " 7 "}}, "Issue #7"},
      {Json{{"source", "github"}, {"kind", "issue"}, {"id", -7}}, std::nullopt},
      {Json{{"source", "github"}, {"kind", "issue"}, {"id", 7.5}}, std::nullopt},
      {Json{{"source", "github"}, {"kind", "issue"}, {"id", "  "}}, std::nullopt},
      {Json{{"source", "github"}, {"kind", "issue"}, {"id", "00"}}, std::nullopt},
      {Json{{"source", "github"}, {"kind", "issue"}, {"id", "1a"}}, std::nullopt},
      {Json{{"source", "gitlab"}, {"kind", "pr"}, {"id", 12}}, std::nullopt},
      {Json{{"source", "github"}, {"kind", "discussion"}, {"id", 12}}, std::nullopt},
      {Json{{"source", "github"}, {"kind", "pr"}}, std::nullopt},
      {Json{{"source", 1}, {"kind", "pr"}, {"id", 12}}, std::nullopt},
      {Json::array({"github", "pr", 12}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(event_reference(c.value), c.reference) << c.value.dump();
}

paths::Paths views_paths(const stdfs::path& root) {
  paths::Paths p;
  p.root = root;
  return p;
}

// The scope is "root" to match the one scope that `ViewsFixture::add` gives each run.
Execution views_exec(std::string node, ExecStatus status) {
  Execution e;
  e.scope = "root";
  e.node = std::move(node);
  e.status = status;
  return e;
}

// `dir` must stay declared before `engine`: members are initialized in order, and the engine is
// loaded from that folder's path. Destruction runs the other way round, so the folder outlives the
// engine.
struct ViewsFixture {
  testing::TempDir dir;
  Engine engine = Engine::load(views_paths(dir.path()));
  registry::Registry reg;

  void define(std::string id, std::string name = "Flow") {
    FlowDef def;
    def.id = std::move(id);
    def.name = std::move(name);
    def.rev = 4;
    def.enabled = true;
    // A failed ASSERT only leaves this helper; the calling test carries on without the definition.
    ASSERT_TRUE(engine.store.save(def));
  }
  // A run whose folder exists.
  Run& add(std::string id, std::string flow_id, std::uint64_t created, RunStatus status = RunStatus::done) {
    flow::Run run;
    run.id = id;
    run.flow_id = std::move(flow_id);
    run.def.id = run.flow_id;
    run.created_ts = created;
    run.status = status;
    // Each run gets its own folder, created below, because a summary leaves out the task of a run
    // whose folder is missing.
    run.workdir = (dir.path() / ("w-" + id)).string();
    stdfs::create_directories(run.workdir);
    run.scopes.push_back(Scope{.id = "root", .workdir = run.workdir});
    // Adding an id a second time replaces the earlier run. The returned reference is to the run in
    // the engine's table, so a test can go on changing it there.
    return engine.runs.insert_or_assign(id, std::move(run)).first->second;
  }
  std::vector<std::string> summary_ids(const protocol::FlowSummary& s) const {
    std::vector<std::string> ids;
    for (const auto& r : s.runs) ids.push_back(r.id);
    return ids;
  }
};

TEST(FlowSummaries, KeepTheTwentyNewestRunsAndMarkOnlyFromRunningOnes) {
  ViewsFixture f;
  f.define("busy", "Busy");
  f.define("quiet", "");
  f.define("cron");
  // This is a copy of the stored definition, so the nodes added below count only once it is saved
  // again.
  FlowDef cron = *f.engine.store.get("cron");
  for (const auto& [id, when] :
       {std::pair<std::string, Maybe>{"a", std::nullopt}, {"b", "*/5 * * * *"}, {"c", "0 * * * *"}}) {
    NodeDef node;
    node.id = id;
    node.cron = when;
    cron.nodes.push_back(std::move(node));
  }
  ASSERT_TRUE(f.engine.store.save(cron));
  // Runs r00 to r24 are created at 100 to 124, so the newest twenty are r05 to r24. The calls
  // below reuse the ids and times of r20, which is inside that range, and r01, which is outside
  // it.
  for (int i = 0; i < 25; ++i) f.add(fmt::format("r{:02}", i), "busy", 100 + i);
  // The only running run among the newest twenty has a stuck execution; an older running run
  // with a failed one is outside them and not looked at.
  f.add("r20", "busy", 120, RunStatus::running).executions = {views_exec("a", ExecStatus::stuck)};
  f.add("r01", "busy", 101, RunStatus::running).executions = {views_exec("a", ExecStatus::failed)};
  // The newest run of "quiet" failed with every execution done.
  f.add("q1", "quiet", 5, RunStatus::failed).executions = {views_exec("a", ExecStatus::done)};
  f.add("q0", "quiet", 4);

  const auto flows = f.engine.summaries();
  ASSERT_EQ(flows.size(), 3u);
  EXPECT_EQ(flows[0].id, "busy");
  EXPECT_EQ(flows[0].name, "Busy");
  EXPECT_EQ(flows[0].rev, 4u);
  EXPECT_TRUE(flows[0].enabled);
  ASSERT_EQ(flows[0].runs.size(), 20u);
  EXPECT_EQ(flows[0].runs.front().id, "r24");
  EXPECT_EQ(flows[0].runs.back().id, "r05");
  // The word comes from the stuck execution of r20. If r01 were looked at too, its failed
  // execution would turn this into "error", which outranks "needs".
  EXPECT_EQ(flows[0].pip, "needs");
  EXPECT_FALSE(flows[0].cron);

  EXPECT_EQ(flows[1].id, "cron");
  // Node "a" has no schedule, so the flow shows that of "b", the first node with one; "c" comes
  // too late.
  EXPECT_EQ(flows[1].cron, "*/5 * * * *");
  EXPECT_TRUE(flows[1].runs.empty());

  EXPECT_EQ(flows[2].name, "quiet");  // an empty name shows the id
  EXPECT_EQ(f.summary_ids(flows[2]), (std::vector<std::string>{"q1", "q0"}));
  EXPECT_EQ(flows[2].runs[0].pip, "error");
  EXPECT_EQ(flows[2].runs[0].status, "failed");
  EXPECT_EQ(flows[2].pip, "done");  // finished runs do not mark the definition
}

// A failed run is an "error" even when its executions are done. A running run is judged by its
// executions, whatever their order: one failed execution outweighs a stuck one listed before it.
// With no executions at all, a running run reads "done".
TEST(FlowSummaries, RunWordsRankErrorOverNeedsOverRunning) {
  const struct {
    RunStatus status;
    std::vector<ExecStatus> execs;
    std::string_view word;
  } cases[] = {
      {RunStatus::running, {ExecStatus::queued, ExecStatus::stuck, ExecStatus::failed}, "error"},
      {RunStatus::running, {ExecStatus::running, ExecStatus::pending}, "needs"},
      {RunStatus::running, {ExecStatus::done, ExecStatus::blocked}, "needs"},
      {RunStatus::running, {ExecStatus::done, ExecStatus::queued}, "running"},
      {RunStatus::running, {}, "done"},
      {RunStatus::done, {ExecStatus::canceled, ExecStatus::superseded, ExecStatus::done}, "done"},
      {RunStatus::failed, {ExecStatus::done}, "error"},
  };
  for (const auto& c : cases) {
    // The name is qualified because a TEST body is a member of a class derived from
    // `testing::Test`, whose own member `Run` would hide the type.
    flow::Run run;
    run.status = c.status;
    for (const auto s : c.execs) run.executions.push_back(views_exec("n", s));
    EXPECT_EQ(run_word(run), c.word) << name(c.status) << " with " << c.execs.size();
  }
}

TEST(FlowSummaries, ARunWhoseFolderIsGoneLosesItsTaskOnlyInTheSummary) {
  ViewsFixture f;
  f.define("d");
  f.add("r1", "d", 1).task_id = "t1";
  // The reference matters: the task, the end time and the removed folder must belong to the run in
  // the engine, not to a copy.
  auto& gone = f.add("r2", "d", 2);
  gone.task_id = "t2";
  gone.ended_ts = 9;
  stdfs::remove_all(gone.workdir);

  const auto flows = f.engine.summaries();
  ASSERT_EQ(flows.size(), 1u);
  ASSERT_EQ(flows[0].runs.size(), 2u);
  // Comparing the whole JSON shows that the `task_id` key is absent, not just empty.
  EXPECT_EQ(flows[0].runs[0].to_json(),
            (Json{{"id", "r2"}, {"status", "done"}, {"pip", "done"}, {"created_ts", 2}, {"ended_ts", 9}}));
  EXPECT_EQ(flows[0].runs[1].task_id, "t1");

  const auto rows = f.engine.flow_runs("d", f.reg);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].summary.task_id, "t2");
}

// Unlike the summaries, the rows have no limit of twenty: 25 numbered runs and two tied ones make
// 27. The tied runs are added as b, then a, so the expected order cannot come from insertion.
TEST(FlowRunRows, ListEveryRunNewestFirstWithTiesByIdAndRefuseUnknownDefinitions) {
  ViewsFixture f;
  f.define("d");
  for (int i = 0; i < 25; ++i) f.add(fmt::format("r{:02}", i), "d", 100 + i);
  f.add("b-tie", "d", 200);
  f.add("a-tie", "d", 200);
  f.add("other", "e", 300);

  const auto rows = f.engine.flow_runs("d", f.reg);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 27u);
  EXPECT_EQ((*rows)[0].summary.id, "a-tie");
  EXPECT_EQ((*rows)[1].summary.id, "b-tie");
  EXPECT_EQ(rows->back().summary.id, "r00");

  // Flow "e" has a run but was never defined, and the definition is what decides.
  const auto missing = f.engine.flow_runs("e", f.reg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fmt(), "No agentflow named e.");
}

bus::BusEvent views_event(std::string topic, bus::EventSource source, Json data, std::string summary = "") {
  bus::BusEvent e;
  // This must come before `topic` is moved from on the next line.
  e.id = "e-" + topic;
  e.topic = std::move(topic);
  e.source = std::move(source);
  e.data = std::move(data);
  e.summary = std::move(summary);
  return e;
}

TEST(FlowRunRows, TitleReferenceTriggerAndTopicComeFromTheRootEventThenTheTask) {
  registry::TaskRec task;
  task.id = "t1";
  task.title = "Tidy the cache\nwith details";
  // The GitHub source stands second on purpose: the Jira one gives no reference, so the task
  // yields "Issue #31".
  task.sources = {registry::WorkItemRef{.source = "jira", .kind = "issue", .id = "4"},
                  registry::WorkItemRef{.source = "github", .kind = "issue", .id = "31"}};
  const Json item{{"source", "github"}, {"kind", "pr"}, {"id", 12}, {"title", "Speed up load"}};
  bus::BusEvent own_start = views_event("run.started", bus::EventSource::flow(), Json::object());
  // The id equals that of the run under test, which marks the event as the run's own start; its
  // topic is then left out of the row. The copy below differs only in this id and is treated as an
  // ordinary event.
  own_start.subject.run_id = "r1";
  bus::BusEvent stranger_start = own_start;
  stranger_start.subject.run_id = "r9";
  const auto github = bus::EventSource::integration("github", "acme/app");

  // A recorded trigger is shown as it is; without one, the root event decides between "event" and
  // "unknown". For titles and references, the work item comes before the text: the pull request
  // case gives "PR #12" although its text says "Issue #3".
  const struct {
    std::string label;
    std::optional<RunTrigger> trigger;
    std::optional<bus::BusEvent> root;
    std::optional<std::string> task_id;
    Json expected;  // title, reference, trigger, topic, provider
  } cases[] = {
      {"manual start, nothing else", RunTrigger::manual, own_start, std::nullopt,
       Json{{"title", "Manual run"}, {"trigger", "manual"}}},
      {"older run started by hand", std::nullopt, own_start, std::nullopt,
       Json{{"title", "Run"}, {"trigger", "unknown"}}},
      {"a pull request event", RunTrigger::event,
       views_event("github.pr.opened", github, Json{{"work_item", item}, {"text", "Issue #3"}}, "summary"),
       std::nullopt,
       Json{{"title", "Speed up load"},
            {"reference", "PR #12"},
            {"trigger", "event"},
            {"topic", "github.pr.opened"},
            {"provider", "github"}}},
      {"sources, then the event summary", std::nullopt,
       views_event("custom.thing", bus::EventSource::cli(),
                   Json{{"sources", Json::array({Json{{"source", "x"}}, item})}}, "  Built it\nlog"),
       std::nullopt,
       Json{{"title", "Built it"}, {"reference", "PR #12"}, {"trigger", "event"}, {"topic", "custom.thing"}}},
      {"text reference and title", RunTrigger::schedule,
       views_event("cron", bus::EventSource::user(), Json{{"text", "  Issue #7: broken login"}}),
       std::nullopt,
       Json{{"title", "Issue #7: broken login"},
            {"reference", "Issue #7"},
            {"trigger", "schedule"},
            {"topic", "cron"}}},
      {"picked task, older run", std::nullopt, views_event("task.picked", bus::EventSource::user(), Json()),
       "t1",
       Json{{"title", "Tidy the cache"},
            {"reference", "Issue #31"},
            {"trigger", "unknown"},
            {"topic", "task.picked"}}},
      {"another run's start event counts as an event", std::nullopt, stranger_start, std::nullopt,
       Json{{"title", "run.started"}, {"trigger", "event"}, {"topic", "run.started"}}},
      {"blank titles fall through to the reference", RunTrigger::plan,
       views_event(
           "x", bus::EventSource::user(),
           Json{{"title", "  "}, {"work_item", Json{{"source", "github"}, {"kind", "issue"}, {"id", "5"}}}}),
       std::nullopt,
       Json{{"title", "Issue #5"}, {"reference", "Issue #5"}, {"trigger", "plan"}, {"topic", "x"}}},
      {"no root event, a task that is gone", RunTrigger::task, std::nullopt, "t-gone",
       Json{{"title", "Task run"}, {"trigger", "task"}}},
  };
  for (const auto& c : cases) {
    // A new fixture per case keeps earlier runs out of the row count checked below.
    ViewsFixture f;
    f.reg.tasks.push_back(task);
    f.define("d");
    auto& run = f.add("r1", "d", 1);
    run.trigger = c.trigger;
    run.task_id = c.task_id;
    run.scopes[0].root_event = c.root;
    const auto rows = f.engine.flow_runs("d", f.reg);
    ASSERT_TRUE(rows) << c.label;
    ASSERT_EQ(rows->size(), 1u);
    Json row = (*rows)[0].to_json();
    // These keys are dropped because the cases don't describe them. The rest is compared whole, so
    // an unexpected extra key fails the case too.
    for (const char* key : {"id", "status", "pip", "created_ts", "task_id"}) row.erase(key);
    EXPECT_EQ(row, c.expected) << c.label;
  }
}

// Flow "d" is never defined here, as the subject needs only the run. An unknown run id gives an
// empty subject, not an error.
TEST(FlowRunRows, RunSubjectCopiesTheRunsTaskAndProjects) {
  ViewsFixture f;
  auto& run = f.add("r1", "d", 1);
  run.project_ids = {"p1", "p2"};
  RunSubject subject = f.engine.run_subject("r1");
  EXPECT_EQ(subject.task_id, std::nullopt);
  EXPECT_EQ(subject.project_ids, (std::vector<std::string>{"p1", "p2"}));
  run.task_id = "t1";
  EXPECT_EQ(f.engine.run_subject("r1").task_id, "t1");
  subject = f.engine.run_subject("nope");
  EXPECT_FALSE(subject.task_id);
  EXPECT_TRUE(subject.project_ids.empty());
}

}  // namespace
}  // namespace talvo::flow
