/*
 * Checks how a request to publish an event becomes one stored bus event: its topic, data, summary,
 * source, subject and dedup key, and what subscribers hear of it. A fixture fills the registry
 * with a small fixed set of projects, tasks and agents, and the tests send requests to the handler
 * and compare the reply, the event log or both with expected values. Tests that need a live
 * agentflow run first insert one in the shared flow state, because the sample registry only tags
 * an agent with a run id. The last test skips the handler and publishes task events through the
 * runtime's own methods.
 */
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "runtime/methods/runtime_handlers.h"
#include "runtime/runtime.h"
#include "support/base/temp_dir.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

namespace stdfs = std::filesystem;

registry::WorktreeRec worktree(std::string id, bool is_main, std::optional<std::string> task = std::nullopt) {
  registry::WorktreeRec w;
  w.path = "/nonexistent/emit/" + id;
  w.name = id;
  // The id is moved only after the path and name have been built from it; moved earlier, it would
  // leave them with an unspecified string.
  w.id = std::move(id);
  w.is_main = is_main;
  w.task = std::move(task);
  return w;
}

// The agent starts with no flow tag; sample() adds one to af alone.
registry::AgentRec agent(std::string id, std::string worktree_id) {
  registry::AgentRec a;
  a.id = std::move(id);
  a.worktree_id = std::move(worktree_id);
  a.backend = "pi";
  return a;
}

// Project p1 ("Alpha") with task t1 on worktree w1; project p2; hub task th ("cross-repo") that
// mounts p2's main worktree. Agents: a1 on t1's worktree, a2 on p2's main worktree, af inside an
// agentflow run on p1's main worktree.
registry::Registry sample() {
  registry::Registry r;
  registry::ProjectRec p1;
  p1.id = "p1";
  p1.path = "/nonexistent/emit/alpha-dir";
  // p1 can be named in three ways: by its id, by this alias in any letter case, or by the last
  // folder of its path, "alpha-dir".
  p1.alias = "Alpha";
  // The link between w1 and t1 is written on both sides, here and in the task's worktree_id; keep
  // the two in step when changing the sample.
  p1.worktrees = {worktree("m1", true), worktree("w1", false, "t1")};
  registry::ProjectRec p2;
  p2.id = "p2";
  p2.path = "/nonexistent/emit/beta";
  p2.worktrees = {worktree("m2", true)};
  r.projects = {p1, p2};

  registry::TaskRec t1;
  t1.id = "t1";
  t1.project_id = "p1";
  t1.worktree_id = "w1";
  t1.title = "Fix login";
  registry::TaskRec th;
  th.id = "th";
  th.title = "Cross repo";
  // th has no project or worktree of its own. Its subject gets p2 only through this mount, which
  // is what the hub task cases rely on.
  th.hub = registry::TaskHub{
      "cross-repo", "/nonexistent/emit/hub", "root", std::nullopt, {{"beta", "p2", "m2", false}}};
  r.tasks = {t1, th};

  registry::AgentRec af = agent("af", "m1");
  // The tag holds the flow, run, node and scope in that order. No run r1 exists yet, so tests that
  // need one must insert it under this same id.
  af.flow = protocol::FlowTag{"f1", "r1", "n1", "root"};
  r.agents = {agent("a1", "w1"), agent("a2", "m2"), af};
  return r;
}

class EmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = testing::make_test_runtime(dir_.path());
    ASSERT_TRUE(rt_);
    // The sample replaces the whole registry in memory, under its lock; nothing is saved to the
    // registry file here.
    rt_->shared().registry.with([](registry::Registry& reg) { reg = sample(); });
  }

  // Calls the handler directly, without going through dispatch, and returns its plain JSON result.
  Result<Json> emit(const Json& params) { return emit_event(*rt_, Params(params)); }

  // The stored event of a successful emit, checked against the reply.
  Json emitted(const Json& params) {
    const auto reply = emit(params);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful reply.
    EXPECT_TRUE(reply.has_value()) << params.dump() << ": " << reply.error().fmt();
    // A fatal assertion can't be used in a function that returns a value, so the failure is
    // recorded above and a null value goes back to the caller.
    if (!reply) return nullptr;
    EXPECT_EQ((*reply)["deduped"], false) << params.dump();
    EXPECT_EQ((*reply)["event_id"], (*reply)["event"]["id"]);
    return (*reply)["event"];
  }

  // Every line of the event log, read back.
  std::vector<bus::BusEvent> stored() const {
    std::vector<bus::BusEvent> out;
    // A log that can't be read gives an empty list, which lets tests check that nothing was
    // published even when the file was never created.
    const auto text = fs::read_file(dir_ / "data" / "flows" / "events.jsonl");
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      auto event = bus::BusEvent::parse(rest.substr(0, nl));
      EXPECT_TRUE(event.has_value()) << event.error().fmt();
      if (event) out.push_back(std::move(*event));
      // The text "a\nb\n" gives "a", then "b", then an empty rest that ends the loop, so the final
      // line break adds no blank event. A last line without a break is still read, because substr
      // with npos takes all that is left.
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
};

TEST_F(EmitTest, TopicMustBeNonBlankText) {
  // A missing, empty, blank, numeric or null topic all give the same error, and sending data along
  // does not help.
  for (const Json& params : {Json::object(), Json{{"topic", ""}}, Json{{"topic", " \t\n "}},
                             Json{{"topic", 7}}, Json{{"topic", nullptr}, {"data", {{"a", 1}}}}}) {
    const auto reply = emit(params);
    ASSERT_FALSE(reply.has_value()) << params.dump();
    EXPECT_EQ(reply.error().code(), "error");
    EXPECT_EQ(reply.error().fmt(), "missing topic");
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(EmitTest, BareTopicIsPublishedTrimmedFromTheCli) {
  const auto reply = emit(Json{{"topic", "  build.done \t"}});
  ASSERT_TRUE(reply.has_value()) << reply.error().fmt();
  const auto log = stored();
  ASSERT_EQ(log.size(), 1u);
  const bus::BusEvent& event = log[0];
  // The whole reply is compared, so an extra field would fail too. Without a key, "key" is still
  // present as null, and the event in the reply must equal the one read back from the log.
  EXPECT_EQ(*reply, (Json{{"ok", true},
                          {"deduped", false},
                          {"event_id", event.id},
                          {"key", nullptr},
                          {"event", event.to_json()}}));
  EXPECT_EQ(event.topic, "build.done");
  // With no sender named, the source is the plain command line and the subject stays empty.
  EXPECT_EQ(event.source, bus::EventSource::cli());
  EXPECT_EQ(event.subject, bus::EventSubject{});
  EXPECT_EQ(event.data, Json::object());
  EXPECT_FALSE(event.dedup_key.has_value());
}

TEST_F(EmitTest, DataPayloadTextAndSummary) {
  struct Case {
    const char* name;
    Json params;
    Json data;
    std::string summary;
  };
  // The summary is the first non-blank one of summary, text and the data's own wording, cut to its
  // first line and trimmed: "  hello\nworld " gives "hello". The text is copied into the data only
  // if that is an object without a text of its own, and an empty text is not copied.
  const std::vector<Case> cases = {
      {"null data falls back to the payload",
       {{"data", nullptr}, {"payload", {{"title", "From payload"}}}},
       {{"title", "From payload"}},
       "From payload"},
      {"data wins over the payload", {{"data", {{"n", 1}}}, {"payload", {{"n", 2}}}}, {{"n", 1}}, ""},
      {"no data and a null payload", {{"payload", nullptr}}, Json::object(), ""},
      {"string data stays as it is; text only feeds the summary",
       {{"data", "raw"}, {"text", "  hello\nworld "}},
       "raw",
       "hello"},
      {"an object gains the text unchanged",
       {{"data", {{"n", 1}}}, {"text", " note "}},
       {{"n", 1}, {"text", " note "}},
       "note"},
      {"the data's own text is kept",
       {{"data", {{"text", "inner"}}}, {"text", "outer"}},
       {{"text", "inner"}},
       "outer"},
      {"summary wins over text",
       {{"text", "the text"}, {"summary", "  Deployed  "}},
       {{"text", "the text"}},
       "Deployed"},
      {"blank summary and text fall back to the data",
       {{"data", {{"reason", "flaky"}}}, {"summary", " "}, {"text", ""}},
       {{"reason", "flaky"}},
       "flaky"},
  };
  for (const auto& c : cases) {
    // The case is const, so the topic that every request needs is added to a copy.
    Json params = c.params;
    params["topic"] = "t.x";
    const Json event = emitted(params);
    EXPECT_EQ(event["data"], c.data) << c.name;
    EXPECT_EQ(event["summary"], c.summary) << c.name;
  }
}

TEST_F(EmitTest, SenderDecidesSourceAndSubject) {
  struct Case {
    Json params;
    bus::EventSource source;
    // Subjects are written in the order project ids, task, run, node, so {{"p1"}, "t1", {}, {}} is
    // project p1 and task t1 with no run or node.
    bus::EventSubject subject;
  };
  // The names "user" and "cli" stand for sources of their own and give no subject; other names are
  // looked up as agents. Names are trimmed first, so " a1 " finds a1.
  const std::vector<Case> cases = {
      {{{"agent_id", "user"}}, bus::EventSource::user(), {}},
      {{{"from_agent", " cli "}}, bus::EventSource::cli(), {}},
      // An agent the registry does not hold is still named, but gives no task.
      {{{"agent_id", "ghost"}}, bus::EventSource::cli("ghost"), {}},
      // A blank agent_id gives way to from_agent; a1 works on t1's worktree.
      {{{"agent_id", "  "}, {"from_agent", " a1 "}}, bus::EventSource::cli("a1"), {{"p1"}, "t1", {}, {}}},
      // agent_id wins over from_agent; a2's worktree belongs to no task, only to p2.
      {{{"agent_id", "a2"}, {"from_agent", "a1"}}, bus::EventSource::cli("a2"), {{"p2"}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    Json params = c.params;
    params["topic"] = "t.x";
    // The reply is parsed back into a typed event, so source and subject are compared as values
    // and not by their JSON spelling.
    const auto event = bus::BusEvent::from_value(emitted(params));
    ASSERT_TRUE(event.has_value()) << event.error().fmt();
    EXPECT_EQ(event->source, c.source) << params.dump();
    EXPECT_EQ(event->subject, c.subject) << params.dump();
  }
}

TEST_F(EmitTest, NamedTaskAndProjectJoinTheSubject) {
  struct Case {
    Json params;
    bus::EventSubject subject;
  };
  // Names are trimmed and matched without regard to case: " CROSS-REPO " and "Cross Repo" both
  // find th. A name that matches nothing is kept in the subject as it was sent, and a blank one
  // counts as not given.
  const std::vector<Case> cases = {
      {{{"task_id", " CROSS-REPO "}}, {{"p2"}, "th", {}, {}}},
      {{{"task_id", "t"}}, {{"p1"}, "t1", {}, {}}},  // a shared prefix takes the first task
      {{{"task_id", "no-such-task"}}, {{}, "no-such-task", {}, {}}},
      {{{"project_id", "alpha"}}, {{"p1"}, {}, {}, {}}},
      {{{"project_id", "alpha-dir"}}, {{"p1"}, {}, {}, {}}},
      {{{"project_id", "gone"}}, {{"gone"}, {}, {}, {}}},
      // The task's project is not repeated; a named project comes after the task's.
      {{{"task_id", "t1"}, {"project_id", "Alpha"}}, {{"p1"}, "t1", {}, {}}},
      {{{"task_id", "t1"}, {"project_id", "p2"}}, {{"p1", "p2"}, "t1", {}, {}}},
      // A named task wins over the sender's own.
      {{{"from_agent", "a1"}, {"task_id", "Cross Repo"}}, {{"p2"}, "th", {}, {}}},
      // The data's own project ids are added by the bus after the resolved ones.
      {{{"task_id", "th"}, {"data", {{"project_ids", {"p3", "p2"}}}}}, {{"p2", "p3"}, "th", {}, {}}},
      {{{"task_id", "  "}, {"project_id", ""}}, {}},
  };
  for (const auto& c : cases) {
    Json params = c.params;
    params["topic"] = "t.x";
    const auto event = bus::BusEvent::from_value(emitted(params));
    ASSERT_TRUE(event.has_value()) << event.error().fmt();
    EXPECT_EQ(event->subject, c.subject) << params.dump();
  }
}

TEST_F(EmitTest, OneEventPerKey) {
  // The key is trimmed before it is stored, so " deploy-1 " here and "deploy-1" below are the same
  // key.
  const Json params{{"topic", "deploy.done"}, {"key", " deploy-1 "}};
  const auto first = emit(params);
  ASSERT_TRUE(first.has_value()) << first.error().fmt();
  EXPECT_EQ((*first)["key"], "deploy-1");
  EXPECT_EQ((*first)["event"]["dedup_key"], "deploy-1");

  // The key alone decides: a different topic and text do not make this a new event.
  const auto again = emit(Json{{"topic", "other.topic"}, {"key", "deploy-1"}, {"text", "changed"}});
  ASSERT_TRUE(again.has_value()) << again.error().fmt();
  // The reply to a duplicate is still ok, but it carries no event and no event id, so callers must
  // look at "deduped" before reading them.
  EXPECT_EQ(*again, (Json{{"ok", true}, {"deduped", true}, {"key", "deploy-1"}}));

  const auto log = stored();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].id, (*first)["event_id"]);
  // The key is stored once, on a line of its own; the duplicate adds no second line.
  EXPECT_EQ(fs::read_file(dir_ / "data" / "flows" / "dedup-keys.txt").value_or(""), "deploy-1\n");
}

TEST_F(EmitTest, AgentflowAgentKeysByItsFlow) {
  const Json params{{"topic", "node.note"}, {"from_agent", "af"}, {"key", "k"}};
  const auto event = bus::BusEvent::from_value(emitted(params));
  ASSERT_TRUE(event.has_value()) << event.error().fmt();
  // The flow id is put before the key, so "k" from an agent of flow f1 is stored as "f1:k" and
  // does not clash with a plain "k" from elsewhere.
  EXPECT_EQ(event->dedup_key, "f1:k");
  EXPECT_EQ(event->source, bus::EventSource::flow("af", "f1"));
  // No run is known to the engine, so the worktree's project is all the subject gets.
  EXPECT_EQ(event->subject, (bus::EventSubject{{"p1"}, std::nullopt, "r1", "n1"}));

  // The repeat sends the bare "k" again and gets the prefixed key back, so the prefix is added
  // before duplicates are looked for.
  const auto again = emit(params);
  ASSERT_TRUE(again.has_value()) << again.error().fmt();
  EXPECT_EQ(*again, (Json{{"ok", true}, {"deduped", true}, {"key", "f1:k"}}));
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(EmitTest, ANodeAgentsEventGainsItsChainContextWithoutLosingItsOwn) {
  {
    // The run id, and the scope and node of its execution, repeat af's flow tag; if they differed,
    // the agent's event would not belong to this execution.
    flow::Run run;
    run.id = "r1";
    run.flow_id = "f1";
    run.workdir = "/nonexistent/emit/alpha-dir";
    run.scopes.push_back(flow::Scope{.id = "root", .workdir = run.workdir, .branch = "vesk/run-1"});
    flow::Execution e;
    e.scope = "root";
    e.node = "n1";
    e.checkpoint = "cp1";
    e.status = flow::ExecStatus::running;
    run.executions.push_back(e);
    // The lock is a temporary that is released at the end of this statement, before the emits
    // below need the flow state.
    rt_->shared().flows.lock()->runs.insert_or_assign("r1", std::move(run));
  }
  // This is what the event should gain: the branch and workdir of the scope, the checkpoint of the
  // execution, and the scope's id as the target.
  const Json context{{"branch", "vesk/run-1"},
                     {"checkpoint", "cp1"},
                     {"target", "root"},
                     {"workdir", "/nonexistent/emit/alpha-dir"}};
  // Checkpoint and context are filled in separately, each only if the data lacks it. With its own
  // checkpoint "own", the data still gains a context that says "cp1". Data that is not an object
  // has nowhere to put them and stays as it is.
  const struct {
    Json data;
    Json expected;
  } cases[] = {
      {Json::object(), {{"checkpoint", "cp1"}, {"context", context}}},
      {{{"context", "mine"}}, {{"checkpoint", "cp1"}, {"context", "mine"}}},
      {{{"checkpoint", "own"}}, {{"checkpoint", "own"}, {"context", context}}},
      {Json("plain"), Json("plain")},
  };
  for (const auto& c : cases) {
    // No key is sent, so none of the four events can be dropped as a duplicate and the count of
    // outputs below holds.
    const Json event = emitted({{"topic", "node.note"}, {"from_agent", "af"}, {"data", c.data}});
    EXPECT_EQ(event["data"], c.expected) << c.data.dump();
  }
  // The run heard each of them: they are its node's outputs.
  EXPECT_EQ(rt_->shared().flows.lock()->runs.at("r1").executions[0].outputs.size(), 4u);
}

TEST_F(EmitTest, ANodeAgentsEventCarriesItsRunsTaskAndProjects) {
  {
    flow::Run run;
    run.id = "r1";
    run.flow_id = "f1";
    run.task_id = "th";
    // The order is p2 before p1 on purpose: af's own worktree would give only p1, so the expected
    // subject shows that the run's list is used, in its own order.
    run.project_ids = {"p2", "p1"};
    rt_->shared().flows.lock()->runs.insert_or_assign("r1", std::move(run));
  }
  const auto event = bus::BusEvent::from_value(emitted({{"topic", "node.note"}, {"from_agent", "af"}}));
  ASSERT_TRUE(event.has_value()) << event.error().fmt();
  EXPECT_EQ(event->subject, (bus::EventSubject{{"p2", "p1"}, "th", "r1", "n1"}));
}

TEST_F(EmitTest, MultiLineKeyIsRefused) {
  // The keys file holds one key per line, so a key with a line break inside would read back as
  // two.
  for (const std::string key : {"a\nb", "a\rb"}) {
    const auto reply = emit(Json{{"topic", "t.x"}, {"key", key}});
    ASSERT_FALSE(reply.has_value()) << json::quote(key);
    EXPECT_EQ(reply.error().fmt(), "dedup key must be a single line");
  }
  EXPECT_TRUE(stored().empty());
  // The refusal comes before anything is written: even the keys file is not created.
  EXPECT_FALSE(stdfs::exists(dir_ / "data" / "flows" / "dedup-keys.txt"));
}

TEST_F(EmitTest, ClientsHearBusEventsAndRegistryChanges) {
  // Subscribing comes before the first emit, so that its frame is already waiting when next_event
  // asks for it.
  auto sub = rt_->shared().events.subscribe();
  // Takes one frame without waiting. It returns nothing if the queue is empty, if the item is not
  // a frame, or if the frame is not an event.
  const auto next_event = [&]() -> std::optional<protocol::Event> {
    auto got = sub.try_recv();
    if (!got) return std::nullopt;
    const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got);
    if (frame == nullptr || (*frame)->as_event() == nullptr) return std::nullopt;
    return *(*frame)->as_event();
  };

  const auto reply = emit(Json{{"topic", "t.x"}, {"key", "once"}});
  ASSERT_TRUE(reply.has_value()) << reply.error().fmt();
  auto heard = next_event();
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(heard->method, "bus.event");
  EXPECT_EQ(heard->params, (*reply)["event"]);

  // A duplicate is not announced.
  ASSERT_TRUE(emit(Json{{"topic", "t.x"}, {"key", "once"}}).has_value());
  // The registry change serves as a marker: had the duplicate been announced, the next frame would
  // be a bus.event and not this one.
  rt_->emit_registry();
  heard = next_event();
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(heard->method, "registry.changed");
  EXPECT_EQ(heard->params, Json::object());
  EXPECT_FALSE(next_event().has_value());
}

TEST_F(EmitTest, TaskEventsCarryTheTaskAndTheExtras) {
  auto sub = rt_->shared().events.subscribe();
  // The four calls must leave two events: "gone" is not a task in the registry, and the last call
  // repeats the key log-1.
  rt_->emit_task("t1", "task.updated", std::nullopt,
                 {{"changes", Json::array({"title"})}, {"title", "Renamed login"}, {"prev_stage", "new"}});
  rt_->emit_task_from("th", "task.log", "a1", "log-1", {{"text", "Blocked on CI"}});
  rt_->emit_task("gone", "task.updated", std::nullopt, {});
  rt_->emit_task_from("th", "task.log", "a1", "log-1", {{"text", "again"}});

  const auto log = stored();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].topic, "task.updated");
  EXPECT_EQ(log[0].source, bus::EventSource::user());
  EXPECT_EQ(log[0].subject, (bus::EventSubject{{"p1"}, "t1", std::nullopt, std::nullopt}));
  // An extra field wins over the task's own value of the same name. The registry still has "Fix
  // login" as the title of t1, while the stage, which no extra gives, comes from the task.
  EXPECT_EQ(log[0].data["title"], "Renamed login");
  EXPECT_EQ(log[0].data["prev_stage"], "new");
  EXPECT_EQ(log[0].data["stage"], "new");
  EXPECT_EQ(log[0].summary, "Fix login") << "recomputed from the final data, whose task text comes first";

  EXPECT_EQ(log[1].source, bus::EventSource::task(std::nullopt, std::nullopt, "a1"));
  // The subject follows the task and not the sender: a1 works on t1 in p1, yet the event names th
  // and its mounted project p2.
  EXPECT_EQ(log[1].subject, (bus::EventSubject{{"p2"}, "th", std::nullopt, std::nullopt}));
  EXPECT_EQ(log[1].dedup_key, "log-1");
  EXPECT_EQ(log[1].summary, "Blocked on CI");

  // Subscribers must get the same events in the same order as the log. The empty queue afterwards
  // shows that the two dropped calls announced nothing.
  for (const auto& event : log) {
    auto got = sub.try_recv();
    ASSERT_TRUE(got.has_value());
    const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got);
    ASSERT_NE(frame, nullptr);
    ASSERT_NE((*frame)->as_event(), nullptr);
    EXPECT_EQ((*frame)->as_event()->params, event.to_json());
  }
  EXPECT_FALSE(sub.try_recv().has_value());
}

}  // namespace
}  // namespace talvo::runtime
