/*
 * Drives a runtime by method name and JSON parameters and compares its answers and error texts
 * exactly. Tests put records straight into the shared registry, supervisor and flow engine under
 * their locks, let the locks go, and then send a request that reads the same state. Another group
 * hands a handler's reply to `complete` and checks what is filled in, replaced or left alone. The
 * last tests stop the runtime or its agents and look at what remains.
 */
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/holder/holder.h"
#include "agents/transcript/transcript_cache.h"
#include "base/system/fs.h"
#include "runtime/runtime.h"
#include "support/base/patience.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_runtime.h"
#include "wire/snapshot.h"

namespace talvo::runtime {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Googletest builds a new fixture for each test, so records seeded through `rt_` do not carry over
// from one test to the next. Environment variables and other process-wide state are not covered by
// that and need their own cleanup.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = testing::make_test_runtime(dir_.path());
    // A fatal failure in SetUp makes googletest skip the test body, which is why the tests use
    // `rt_` without checking it.
    ASSERT_TRUE(rt_);
  }

  // `params` has to be valid JSON, since the parse throws on anything else. It need not be an
  // object: `null`, a list or a bare string reach the dispatcher as they are.
  Result<Json> call(const std::string& method, const std::string& params = "{}") {
    return rt_->dispatch(method, Json::parse(params));
  }

  // A request that succeeds against expectation yields "<ok>", so the comparison fails with a
  // readable value instead of asking a successful result for its error.
  std::string error_of(const std::string& method, const std::string& params = "{}") {
    auto r = call(method, params);
    return r ? std::string("<ok>") : r.error().fmt();
  }

  // Declared before `rt_` so that it is destroyed after it: members go in reverse order, and the
  // runtime works in this directory.
  testing::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
};

TEST_F(Dispatch, MatchesExactNamesOnly) {
  // The near misses differ from `snapshot` by case, by length or by one trailing blank. The error
  // repeats the name unchanged, blank included, so no trimming or folding may happen on the way.
  for (const char* name : {"Snapshot", "snap", "snapshot ", "remote_probe", "remote_call", "council", ""}) {
    EXPECT_EQ(error_of(name), fmt::format("unknown method {}", name)) << name;
  }
  EXPECT_TRUE(call("snapshot").has_value());
}

TEST_F(Dispatch, RequiredTextParamsAreMissingUnlessStrings) {
  // Parameters that are no object, an object without the key, and a key holding a number give the
  // same answer: a value of the wrong type is reported as missing, not as a type error.
  for (const char* params : {"null", "[]", "\"x\"", "{}", "{\"event_id\": 5}"}) {
    EXPECT_EQ(error_of("event_get", params), "missing event_id") << params;
  }
  // A string passes the parameter check and reaches the lookup, so the error changes from a
  // missing parameter to an unknown event.
  EXPECT_EQ(error_of("event_get", R"({"event_id": "nope"})"), "Event not found: nope");
}

TEST_F(Dispatch, HandshakeChecksTheProtocolNumber) {
  auto ok = call("handshake", R"({"protocol": 12, "client": "vesk"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["protocol"], 12);
  EXPECT_EQ((*ok)["build"], paths::own_build_id());
  struct Case {
    const char* params;
    const char* hint;
  } cases[] = {
      {R"({"protocol": 13})", "Restart runtime to finish upgrade. Agents mid-turn stop; conversations stay."},
      {R"({"protocol": 11})", "Upgrade or reopen the workbench so it matches this runtime."},
      {R"("garbage")", "Upgrade or reopen the workbench so it matches this runtime."},
  };
  // The hint depends on which side is behind. The runtime accepts 12, so a client with 13 is told
  // to restart the runtime and one with 11 to upgrade the workbench. Parameters without any
  // protocol number get the same hint as the older client.
  for (const auto& c : cases) {
    auto r = call("handshake", c.params);
    ASSERT_FALSE(r.has_value()) << c.params;
    EXPECT_EQ(r.error().code(), "protocol_mismatch");
    EXPECT_EQ(r.error().fmt(), c.hint);
  }
}

TEST_F(Dispatch, EmptySnapshotHasItsFixedKeys) {
  testing::ScopedEnv env;
  env.unset("GITHUB_TOKEN").unset("GH_TOKEN");
  auto snap = call("snapshot");
  ASSERT_TRUE(snap.has_value());
  // Comparing the whole text pins the set of keys as well as their values: an empty list must be
  // written as `[]`, not left out, and a new top-level key makes this fail.
  EXPECT_EQ(snap->dump(),
            R"({"agents":[],"flows":[],"integrations":[],"projects":[],"recent_lineups":[],"tasks":[]})");
}

TEST_F(Dispatch, SnapshotShowsLiveAgentStates) {
  {
    // The inner block gives the lock back before the snapshot request, which reads the same
    // registry.
    auto reg = rt_->shared().registry.lock();
    for (const char* id : {"a-start", "a-live", "a-idle"}) {
      registry::AgentRec a;
      a.id = id;
      // No project with a worktree "w" exists in this registry; the agents are expected in the
      // snapshot all the same.
      a.worktree_id = "w";
      a.backend = "pi";
      reg->agents.push_back(a);
    }
  }
  // The read loop's end of the live agent's message channel stays open while the test runs.
  auto channel = sync::Channel<std::string>::unbounded();
  {
    // Three states are set up: `a-start` is starting but has no sender, `a-live` has a sender and
    // accepts steering, and `a-idle` gets no slot at all.
    auto sup = rt_->shared().supervisor.lock();
    sup->slot("a-start").starting = true;
    sup->slot("a-live").sender = channel.sender;
    sup->slot("a-live").steering = true;
    // The ids 7 and 9 are neither positions nor neighbours, so an answer that numbered the queue
    // itself would not match.
    sup->queue_of("a-live").waiting = {{.text = "first", .id = 7}, {.text = "second", .id = 9}};
  }
  // What keeps the live agent busy outside a turn, as its holder reported it.
  holder::HoldState held;
  held.items = {{.kind = "terminal", .id = "t1", .label = "npm run dev", .cancellable = true}};
  holder::recompute_offturn(held, "a-live", holder::BusyMode::keep);
  auto snap = call("snapshot");
  // The off-turn state is set by agent id without naming a runtime, so it is dropped by hand. This
  // stands before the assertion because a failing ASSERT returns at once and would skip it; the
  // snapshot has already been taken.
  holder::forget_offturn("a-live");
  ASSERT_TRUE(snap.has_value());
  std::map<std::string, Json> by_id;
  // Keyed by id so that the checks do not depend on the order of the agents. An agent missing from
  // the snapshot reads as null below and fails its comparisons.
  for (const auto& a : (*snap)["agents"]) by_id[a["id"]] = a;
  EXPECT_EQ(by_id["a-start"]["starting"], true);
  // Starting alone counts as alive, even with no sender yet, but it does not allow steering.
  EXPECT_EQ(by_id["a-start"]["alive"], true);
  EXPECT_EQ(by_id["a-start"]["can_steer"], false);
  EXPECT_EQ(by_id["a-live"]["alive"], true);
  EXPECT_EQ(by_id["a-live"]["can_steer"], true);
  EXPECT_EQ(by_id["a-live"]["queue_len"], 2);
  EXPECT_EQ(by_id["a-live"]["queued"], Json::parse(R"(["first","second"])"));
  EXPECT_EQ(by_id["a-live"]["queued_ids"], Json::parse("[7,9]"));
  // One entry for each queued message, even if it has no attachments: two messages give two empty
  // lists, in step with `queued` and `queued_ids`.
  EXPECT_EQ(by_id["a-live"]["queued_attachments"], Json::parse("[[],[]]"));
  EXPECT_EQ(by_id["a-live"]["background"],
            Json::parse(R"([{"cancellable":true,"id":"t1","kind":"terminal","label":"npm run dev"}])"));
  // Without background items the key is left out, not written as an empty list.
  EXPECT_FALSE(by_id["a-start"].contains("background"));
  EXPECT_EQ(by_id["a-idle"]["alive"], false);
  EXPECT_EQ(by_id["a-idle"]["queue_len"], 0);
  // The length is written even when it is 0, while the attachments key is left out for an agent
  // with nothing queued.
  EXPECT_FALSE(by_id["a-idle"].contains("queued_attachments"));
}

// A handler's registry snapshot is completed before it leaves: agent states and queues are
// filled, and the handler's task view gives way to the snapshot's.
TEST_F(Dispatch, CompletesARegistrySnapshotInAResult) {
  // This registry is separate from the runtime's own. The agent is known only through the reply's
  // snapshot, while its queue sits in the runtime's supervisor; completing has to join the two by
  // agent id.
  registry::Registry reg;
  registry::TaskRec task;
  task.id = "t1";
  task.title = "from the registry";
  reg.tasks.push_back(task);
  registry::AgentRec agent;
  agent.id = "a1";
  agent.worktree_id = "w";
  agent.backend = "pi";
  reg.agents.push_back(agent);
  rt_->shared().supervisor.lock()->queue_of("a1").waiting = {{.text = "queued", .id = 3}};

  // The handler's task shares the id "t1" with the registry's but has another title, which shows
  // whose version ends up in the result. `mount` is there to show that other keys pass through
  // untouched.
  Json result = rt_->complete(Reply(Json{{"ok", true},
                                         {"task", {{"id", "t1"}, {"title", "handler's own"}}},
                                         {"mount", {{"alias", "none"}}}},
                                    registry::snapshot_bare(reg), SnapshotKind::registry),
                              /*fast_git=*/true);
  const Json& snap = result["snapshot"];
  EXPECT_EQ(snap.dump().find("registry_snapshot"), std::string::npos);
  EXPECT_EQ(snap["agents"][0]["queue_len"], 1);
  EXPECT_EQ(snap["agents"][0]["queued_ids"], Json::parse("[3]"));
  // The whole row is compared, so the result's title is now "from the registry" and not "handler's
  // own".
  EXPECT_EQ(result["task"], snap["tasks"][0]);
  EXPECT_EQ(result["mount"], Json::parse(R"({"alias":"none"})"));
  EXPECT_TRUE(snap["integrations"].is_array());
  EXPECT_TRUE(snap["flows"].is_array());

  // The snapshot has no row for "t-missing", so there is nothing to put in its place and the
  // handler's task stays.
  Json unknown_task = rt_->complete(Reply(Json{{"task", {{"id", "t-missing"}, {"title", "kept"}}}},
                                          registry::snapshot_bare(reg), SnapshotKind::registry),
                                    /*fast_git=*/true);
  EXPECT_EQ(unknown_task["task"]["title"], "kept");

  // A reply without a snapshot comes back as it was, with no `snapshot` key added.
  EXPECT_EQ(rt_->complete(Reply(Json{{"value", 1}}), false), Json::parse(R"({"value":1})"));
}

// A complete snapshot was built with the queues of its time: only "starting" and "alive" are
// looked at again.
TEST_F(Dispatch, CompletesACompleteSnapshotWithLiveStatesOnly) {
  {
    registry::AgentRec a;
    a.id = "a1";
    a.worktree_id = "w";
    a.backend = "pi";
    rt_->shared().registry.lock()->agents.push_back(a);
  }
  // Taken before the supervisor changes below. The order matters: the queued message must be newer
  // than the snapshot for the test to tell a stored queue from one read again.
  protocol::Snapshot snap = rt_->snapshot_mode(SnapshotMode::fast);
  {
    auto sup = rt_->shared().supervisor.lock();
    sup->slot("a1").starting = true;
    sup->queue_of("a1").waiting = {{.text = "queued later", .id = 3}};
  }
  const Json done = rt_->complete(Reply(Json::object(), std::move(snap), SnapshotKind::complete), false);
  const Json& a = done["snapshot"]["agents"][0];
  EXPECT_EQ(a["starting"], true);
  EXPECT_EQ(a["alive"], true);
  // One message is waiting by now, yet the length stays 0, as it was when the snapshot was built.
  EXPECT_EQ(a["queue_len"], 0);
  EXPECT_EQ(a["queued"], Json::array());
}

// A task's plan runs reach every answer that shows them (the snapshot's task rows, a handler's
// task the snapshot does not show, the task's hub) as exactly the text the JSON library writes for
// them: keys sorted, texts escaped, invalid UTF-8 replaced, numbers as they are.
TEST_F(Dispatch, PlanRunsAreAnsweredAsTheLibraryWritesThem) {
  {
    auto reg = rt_->shared().registry.lock();
    registry::TaskRec task;
    task.id = "t1";
    task.title = "Plan me";
    reg->tasks.push_back(task);
  }
  // Makes a run with no nodes and no flow name; callers fill in what they test. A run left without
  // a name is expected to show its flow id, "plan", as `flow_name`.
  const auto run_of = [](std::string id, std::string task_id, flow::RunStatus status, std::uint64_t created) {
    flow::Run run;
    run.id = std::move(id);
    run.flow_id = "plan";
    run.def.id = "plan";
    run.def.task_id = std::move(task_id);
    run.status = status;
    run.created_ts = created;
    return run;
  };
  flow::Run live = run_of("r00000002", "t1", flow::RunStatus::running, 1717000000001);
  // Holds a quote, a backslash, a two-byte character, a control character and the byte FF, which
  // is never valid UTF-8 and must come out as U+FFFD. The blank after each hex escape is needed:
  // the escape would otherwise swallow following letters such as the "b" of "bad".
  live.def.name = std::string("Plan \"q\" \\ caf\xC3\xA9 \x01 bad \xFF end");
  live.paused = true;
  live.replan = protocol::ReplanInfo{"write", "e-1", "scope\ngrew"};
  flow::NodeDef write;
  write.id = "write";
  write.name = "Write it";
  write.target = "root";
  flow::NodeDef gate;
  gate.id = "gate";
  gate.kind = flow::NodeKind::approval;
  gate.wait_all = true;
  flow::NodeDef later;
  later.id = "later";
  // The nodes cover three cases: `write` has a finished execution, `gate` a pending one, and
  // `later` none, which is expected as "idle" with 0 rounds. The last two have no name and show
  // their id instead.
  live.def.nodes = {write, gate, later};
  flow::Execution wrote;
  wrote.scope = "root";
  wrote.node = "write";
  wrote.status = flow::ExecStatus::done;
  wrote.rounds = 3;
  wrote.last_outcome = "ok";
  wrote.agent_id = "a-\xE2\x80\xA6";
  wrote.worktree_id = "w-1";
  wrote.checkpoint = "0123456789abcdef0123456789abcdef01234567";
  flow::Execution waiting;
  waiting.scope = "root";
  waiting.node = "gate";
  waiting.status = flow::ExecStatus::pending;
  live.executions = {wrote, waiting};
  flow::Run ended = run_of("r00000001", "t1", flow::RunStatus::done, 5);
  // The largest unsigned 64-bit value. Going through a signed integer or a double would change its
  // digits.
  ended.ended_ts = 18446744073709551615u;
  // Its task is not in the registry, so this run can surface only beside a task that a handler
  // supplies itself.
  flow::Run elsewhere = run_of("r00000003", "t-gone", flow::RunStatus::failed, 7);
  {
    auto engine = rt_->shared().flows.lock();
    for (auto* run : {&live, &ended, &elsewhere}) engine->runs.insert_or_assign(run->id, *run);
  }

  // Compact output with non-ASCII characters left unescaped. The `replace` handler matters because
  // the default one throws on invalid UTF-8.
  const auto library = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  const Json t1_runs = Json::parse(R"([
    {"flow_id":"plan","flow_name":"Plan \"q\" \\ caf\u00e9 \u0001 bad \ufffd end","run_id":"r00000002",
     "status":"running","paused":true,"pip":"needs","started_ts":1717000000001,"stuck_node":"gate",
     "replan":{"node":"write","event_id":"e-1","reason":"scope\ngrew"},
     "nodes":[{"id":"write","name":"Write it","kind":"agent","target":"root","wait_all":false,"status":"done",
               "outcome":"ok","agent_id":"a-\u2026","worktree_id":"w-1",
               "checkpoint":"0123456789abcdef0123456789abcdef01234567","rounds":3},
              {"id":"gate","name":"gate","kind":"approval","wait_all":true,"status":"pending","rounds":0},
              {"id":"later","name":"later","kind":"agent","wait_all":false,"status":"idle","rounds":0}]},
    {"flow_id":"plan","flow_name":"plan","run_id":"r00000001","status":"done","paused":false,"pip":"done",
     "started_ts":5,"finished_ts":18446744073709551615,"nodes":[]}])");
  const Json gone_runs = Json::parse(R"([{"flow_id":"plan","flow_name":"plan","run_id":"r00000003",
    "status":"failed","paused":false,"pip":"error","started_ts":7,"nodes":[]}])");
  const std::string t1_text = "\"plan_runs\":" + library(t1_runs);

  auto snap = call("snapshot");
  ASSERT_TRUE(snap.has_value()) << snap.error().fmt();
  const std::string snap_text = json::dump(*snap);
  // Parsing and writing again sorts the keys and normalises escapes and spacing, so equality shows
  // that the text already had the library's form.
  EXPECT_EQ(snap_text, library(Json::parse(snap_text)));
  // The added comma ties the match to the end of the list, so further runs after the expected ones
  // would not go unnoticed.
  EXPECT_NE(snap_text.find(t1_text + ","), std::string::npos) << snap_text;

  registry::Registry reg;
  // "t1" has runs in the engine and "t9" has none. "t-gone" is left out on purpose, so that the
  // handler's own task is kept and must receive its runs separately.
  for (const char* id : {"t1", "t9"}) {
    registry::TaskRec task;
    task.id = id;
    reg.tasks.push_back(task);
  }
  const Json done = rt_->complete(Reply(Json{{"task", {{"id", "t-gone"}, {"title", "handler's own"}}}},
                                        registry::snapshot_bare(reg), SnapshotKind::registry),
                                  /*fast_git=*/true);
  const std::string done_text = json::dump(done);
  EXPECT_EQ(done_text, library(Json::parse(done_text)));
  EXPECT_NE(done_text.find("\"plan_runs\":" + library(gone_runs) + ","), std::string::npos) << done_text;
  EXPECT_NE(done_text.find(t1_text + ","), std::string::npos) << done_text;

  auto hub = call("task_hub_info", R"({"task_id": "t1"})");
  ASSERT_TRUE(hub.has_value()) << hub.error().fmt();
  const std::string hub_text = json::dump(*hub);
  EXPECT_EQ(hub_text, library(Json::parse(hub_text)));
  // Once beside the task, once in its row.
  const auto first = hub_text.find(t1_text + ",");
  // Has to be fatal: with `npos`, `first + 1` would wrap to 0 and the second search would start
  // over from the beginning.
  ASSERT_NE(first, std::string::npos) << hub_text;
  EXPECT_NE(hub_text.find(t1_text + ",", first + 1), std::string::npos) << hub_text;
}

TEST_F(Dispatch, FocusAndPendingFocus) {
  ASSERT_EQ(call("set_focus", R"({"agent_id": "a7"})")->dump(), R"({"ok":true})");
  EXPECT_EQ(rt_->shared().supervisor.lock()->focused, "a7");
  // A number is not taken as an agent id, but it is no error either: the request succeeds and
  // clears the focus set before.
  ASSERT_TRUE(call("set_focus", R"({"agent_id": 7})").has_value());
  EXPECT_FALSE(rt_->shared().supervisor.lock()->focused.has_value());

  EXPECT_EQ(call("take_pending_focus")->dump(), R"({"agent_id":null})");
  ASSERT_TRUE(notify::write_pending_focus(rt_->paths(), "a9").has_value());
  EXPECT_EQ(call("take_pending_focus")->dump(), R"({"agent_id":"a9"})");
  // Taking the pending focus uses it up, so the second request finds nothing.
  EXPECT_EQ(call("take_pending_focus")->dump(), R"({"agent_id":null})");
}

TEST_F(Dispatch, EventGetFindsAnEmittedEvent) {
  auto emitted = call("emit", R"({"topic": "build.done"})");
  ASSERT_TRUE(emitted.has_value()) << emitted.error().fmt();
  const std::string id = (*emitted)["event_id"];
  // The doubled braces are how the format string writes literal ones.
  auto found = call("event_get", fmt::format(R"({{"event_id": "{}"}})", id));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)["topic"], "build.done");
}

// An agentflow operation may hold the engine lock across slow git work; requests outside the
// agentflow operations answer meanwhile from the state the engine published, and an emitted event
// waits in the engine's queue instead of holding up its request.
TEST_F(Dispatch, RequestsOutsideAgentflowsDoNotWaitOnABusyEngine) {
  const std::string task_id = "t-busy";
  {
    auto reg = rt_->shared().registry.lock();
    // The project goes in first because the next statement builds the task from `projects.back()`.
    reg->projects.push_back(testing::one_tree_project(dir_.path() / "repo", "w-main", "repo"));
    reg->tasks.push_back(
        testing::task_on_own_worktree(reg->projects.back(), task_id, "w-busy", dir_.path() / "busy", "busy"));
  }
  const std::pair<std::string, std::string> requests[] = {
      {"snapshot", "{}"},
      {"flow_list", "{}"},
      {"emit", R"({"topic": "build.done", "text": "ok"})"},
      {"task_log", fmt::format(R"({{"task_id": "{}", "text": "still here"}})", task_id)},
      {"task_activity", fmt::format(R"({{"task_id": "{}"}})", task_id)},
  };
  // Declared outside the locked block on purpose. A future from `std::async` waits for its thread
  // when destroyed, so destroying one under the lock would hang the test if its request did wait
  // for the engine.
  std::vector<std::pair<std::string, std::future<Result<Json>>>> answers;
  {
    auto busy = rt_->shared().flows.lock();
    for (const auto& [method, params] : requests) {
      answers.emplace_back(
          method, std::async(std::launch::async, [this, method, params] { return call(method, params); }));
    }
    // Waits while this thread still holds the engine lock, so "ready" means the request finished
    // without it. EXPECT lets the loop go on and name each request that got stuck.
    for (auto& [method, answer] : answers)
      EXPECT_EQ(answer.wait_for(talvo::testing::kPatience), std::future_status::ready)
          << method << " waited on the engine lock";
  }
  // The lock is free here, so even a request that was stuck can finish and `get` returns.
  for (auto& [method, answer] : answers) {
    const auto reply = answer.get();
    EXPECT_TRUE(reply.has_value()) << method << ": " << reply.error().fmt();
  }
}

TEST_F(Dispatch, BrowserRequestsGoToTheWorkbench) {
  {
    auto reg = rt_->shared().registry.lock();
    registry::ProjectRec p;
    p.id = "p";
    p.path = dir_.path();
    registry::WorktreeRec w;
    w.id = "w";
    w.path = dir_.path();
    w.name = "main";
    w.is_main = true;
    p.worktrees.push_back(w);
    reg->projects.push_back(p);
    registry::AgentRec a;
    a.id = "a";
    a.worktree_id = "w";
    a.backend = "pi";
    reg->agents.push_back(a);
  }
  // No workbench has joined yet, so the request fails with advice for the agent instead of waiting
  // for a reply.
  EXPECT_EQ(
      error_of("browser", R"({"agent_id": "a", "op": "open"})"),
      "The Vesk window isn't open, and pages live in it. Ask the user to open the workbench, then retry.");
  // A reply that no request waits for is no error; `taken` tells the sender that nobody used it.
  EXPECT_EQ(call("browser_reply", R"({"req_id": "nobody"})")->dump(), R"({"taken":false})");

  rt_->workbench_joined();
  // Subscribed before the request is sent, so that its event cannot be missed.
  auto events = rt_->events().subscribe();
  // Plays the workbench on a second thread, because the browser request below blocks until its
  // reply arrives. A failing ASSERT in here leaves only this lambda. The thread joins at the end
  // of the test, before `events`, which it uses by reference, is destroyed.
  std::jthread workbench([&] {
    auto received = events.recv_for(10s);
    ASSERT_TRUE(received.has_value());
    const auto& frame = *std::get<std::shared_ptr<const protocol::Frame>>(*received);
    const auto* ev = frame.as_event();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->method, "browser.request");
    // The request named only the agent; the worktree was looked up from the agent's record.
    EXPECT_EQ(ev->params["worktree_id"], "w");
    const std::string req_id = ev->params["req_id"];
    // The `req_id` from the event pairs this reply with the waiting request, whose answer is then
    // the `body` alone.
    EXPECT_EQ(call("browser_reply", fmt::format(R"({{"req_id": "{}", "body": {{"title": "ok"}}}})", req_id))
                  ->dump(),
              R"({"taken":true})");
  });
  auto answer = call("browser", R"({"agent_id": "a", "op": "title", "args": {"timeout": 5}})");
  ASSERT_TRUE(answer.has_value()) << answer.error().fmt();
  EXPECT_EQ(answer->dump(), R"({"title":"ok"})");
}

TEST(Params, TerminalIdAndSize) {
  // 65616 is 65536 + 80, so its low 16 bits are the expected 80. The same cut would turn -5 into
  // 65531, so the expected 24 rows are a substitute for a value that is not usable.
  const Json p = Json::parse(R"({"term_id": "", "cols": 65616, "rows": -5})");
  EXPECT_EQ(term_id(Params(p)), "");
  EXPECT_EQ(term_id(Params(Json::parse(R"({"term_id": 3})"))), "");
  EXPECT_EQ(term_id(Params(Json::parse(R"({"term_id": "t1"})"))), "t1");
  EXPECT_EQ(term_size(Params(p)), (std::pair<std::uint16_t, std::uint16_t>{80, 24}));
  EXPECT_EQ(term_size(Params(Json::parse(R"({"cols": 120, "rows": 40})"))),
            (std::pair<std::uint16_t, std::uint16_t>{120, 40}));
}

TEST_F(Dispatch, QuitWithoutAgentsStopsAndAnswers) {
  auto events = rt_->events().subscribe();
  // `agents` is the number 1 here, not the JSON value true, and must not count as the flag: the
  // check at the end expects no event.
  auto r = call("quit_runtime", R"({"agents": 1})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"({"killed_agents":true,"ok":true})");
  EXPECT_TRUE(rt_->is_stopping());
  EXPECT_FALSE(events.try_recv().has_value()) << "no quit.all without the agents flag";
}

// Live transcripts are written for agents that have a session id; every agent is forgotten by the
// supervisor, and its registry record stays.
TEST_F(Dispatch, ShutdownSavesLiveTranscripts) {
  {
    auto reg = rt_->shared().registry.lock();
    for (const char* id : {"with-session", "without-session"}) {
      registry::AgentRec a;
      a.id = id;
      a.worktree_id = "w";
      a.backend = "pi";
      // The session id is the one difference between the two agents. Both get the same transcript
      // and a sender, so a missing file can only come from the missing id.
      if (std::string(id) == "with-session") a.grok_session_id = "s-1";
      reg->agents.push_back(a);
    }
  }
  const transcript::Block block(transcript::Block::Assistant{"hello", std::nullopt});
  rt_->shared().live_transcripts.lock()->emplace("with-session",
                                                 std::make_shared<agent::Blocks>(std::vector{block}));
  rt_->shared().live_transcripts.lock()->emplace("without-session",
                                                 std::make_shared<agent::Blocks>(std::vector{block}));
  auto channel = sync::Channel<std::string>::unbounded();
  for (const char* id : {"with-session", "without-session"}) {
    rt_->shared().supervisor.lock()->slot(id).sender = channel.sender;
  }

  // No lock is held at this point: each `lock()` above lives only to the end of its statement or
  // block, and the shutdown needs the same state.
  rt_->shutdown_agents();
  const auto saved = transcript::load_cached(*rt_->paths().agent_transcript("with-session"), "s-1");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->size(), 1u);
  EXPECT_FALSE(stdfs::exists(*rt_->paths().agent_transcript("without-session")));
  EXPECT_FALSE(rt_->shared().supervisor.lock()->has_holder("with-session"));
  EXPECT_FALSE(rt_->shared().supervisor.lock()->has_holder("without-session"));
  EXPECT_TRUE(rt_->shared().live_transcripts.lock()->empty());
  EXPECT_EQ(rt_->shared().registry.lock()->agents.size(), 2u);
}

}  // namespace
}  // namespace talvo::runtime
