/*
 * Checks the JSON forms of runs, chains, executions and start causes by reading a text, writing it
 * back and reading that again. Older layouts are read as they stand and then brought to the
 * current one by migrate(), which is a separate step after reading. A run built by hand serves the
 * questions asked of its chain tree: state, folder and checkpoint. The last test gives the same
 * texts to the quick and the strict reader. The quick one may decline a text, but what it accepts
 * has to equal the strict result, and the strict one settles errors.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/flows/flow_records.h"

namespace talvo::flow {
namespace {

// Returns the keys in the order they are written, so comparing the list checks the order as well
// as the names.
std::vector<std::string> keys_of(const OJson& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// An event in the current layout, with `source` and `subject` as objects. It is compact so that it
// can be put into larger texts as a value.
const std::string kEvent =
    R"({"id":"e1","ts":5,"topic":"t","source":{"kind":"flow"},"subject":{"project_ids":[]},"summary":"","data":null})";

// Lets the tests name the record type alone, for types that have no from_text of their own here.
template <class T>
Result<T> read(const std::string& text) {
  return json::from_str<T>(text);
}

TEST(FlowRunRecord, SmallestRecordMigratesToOneRootChainAndWritesSeventeenKeysInOrder) {
  auto run = Run::from_text(
      R"({"id": "r1", "flow_id": "f", "def": {"id": "f", "nodes": []}, "status": "running", "created_ts": 1, "workdir": "/w"})");
  ASSERT_TRUE(run) << run.error().fmt();
  // Members missing from the text stay unset or false. The chain list stays empty too, until
  // migrate() is called.
  EXPECT_FALSE(run->trigger);
  EXPECT_FALSE(run->ended_ts);
  EXPECT_FALSE(run->paused || run->touched || run->borrowed);
  EXPECT_TRUE(run->scopes.empty());
  // Adds the one chain "root", which takes over the run's workdir. The record has no older node
  // list, so no executions appear.
  run->migrate();
  ASSERT_EQ(run->scopes.size(), 1u);
  EXPECT_EQ(run->scopes[0].id, "root");
  EXPECT_EQ(run->scopes[0].workdir, "/w");
  EXPECT_TRUE(run->executions.empty());

  // Unset members such as `ended_ts` and `repo` are still written, while others, such as
  // `trigger`, `mounts` and `replan`, are left out when they hold nothing. A new member that is
  // written every time changes this list.
  EXPECT_EQ(keys_of(run->to_ojson()),
            (std::vector<std::string>{"id", "flow_id", "def", "status", "created_ts", "ended_ts", "workdir",
                                      "worktree_id", "repo", "branch", "paused", "scopes", "executions",
                                      "batches", "task_id", "touched", "borrowed"}));
  // A chain follows the same split: its empty members appear as null or [], but `join_arrivals` is
  // absent while it is empty.
  EXPECT_EQ(json::dump(run->to_ojson()["scopes"][0]),
            R"({"id":"root","parent":null,"root_event":null,"batch":null,"workdir":"/w","worktree_id":null,)"
            R"("branch":null,"base_sha":null,"traversals":[],"exhausted":[]})");
  auto again = Run::from_text(run->to_text());
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_EQ(*again, *run);
  // The text form is the pretty dump of the same ordered object, so the two cannot drift apart in
  // their keys.
  EXPECT_EQ(json::dump_pretty(run->to_ojson()), run->to_text());
}

TEST(FlowRunRecord, LegacyRunMigratesNodesByStartTimeAndMovesItsEdgeLists) {
  auto run =
      Run::from_text(R"({"id": "r1", "flow_id": "f", "def": {"id": "f", "nodes": []}, "status": "running",
      "created_ts": 1, "workdir": "/w", "workspace_id": "w1", "branch": "b",
      "nodes": {"b": {"status": "done", "started_ts": 5, "rounds": 2, "last_text": "hi"},
                "a": {"status": "idle", "started_ts": 5}, "c": {"started_ts": 1, "status": "canceled"}},
      "traversals": [2, 0], "exhausted": [true]})");
  ASSERT_TRUE(run) << run.error().fmt();
  // The older key `workspace_id` is already taken as `worktree_id` while reading, before migrate()
  // runs.
  EXPECT_EQ(run->worktree_id, "w1");
  run->migrate();
  ASSERT_EQ(run->executions.size(), 3u);
  // The older layout keeps its nodes in an object keyed by node id. They become executions ordered
  // by start time: c started at 1, and a and b both at 5, where the id decides. The status word
  // "idle" becomes queued.
  std::string order;
  for (const auto& e : run->executions) order += e.node + ":" + std::string(name(e.status)) + " ";
  EXPECT_EQ(order, "c:canceled a:queued b:done ");
  EXPECT_EQ(run->executions[2].rounds, 2u);
  EXPECT_EQ(run->executions[2].last_text, "hi");
  // The run's own edge lists, worktree and branch are handed to the root chain.
  EXPECT_EQ(run->scopes[0].traversals, (std::vector<std::uint32_t>{2, 0}));
  EXPECT_EQ(run->scopes[0].exhausted, std::vector<bool>{true});
  EXPECT_EQ(run->scopes[0].worktree_id, "w1");
  EXPECT_EQ(run->scopes[0].branch, "b");
  const std::string text = run->to_text();
  // The search includes the opening brace because the definition has a "nodes" key of its own,
  // whose value is an array and which stays in the text.
  EXPECT_EQ(text.find("\"nodes\": {"), std::string::npos);
  EXPECT_EQ(text.find("\"workspace_id\""), std::string::npos);
  EXPECT_EQ(keys_of(run->to_ojson()).size(), 17u);
}

TEST(FlowRunRecord, ExecutionsWriteTheirOmissions) {
  // `scope` and `node` are enough for an execution. Its status is queued when the text gives none.
  auto exec = read<Execution>(R"({"scope": "root", "node": "a"})");
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->status, ExecStatus::queued);
  EXPECT_EQ(
      keys_of(exec->to_ojson()),
      (std::vector<std::string>{"scope", "node", "agent_id", "status", "rounds", "base_sha", "checkpoint",
                                "last_trigger", "pending_trigger", "last_text", "outputs", "reported",
                                "nudges", "armed", "waiting_on", "started_ts", "ended_ts"}));
  // Sets the six members that are left out when empty: council_run_id, worktree_id,
  // blocked_reason, last_outcome, base_heads and join_inputs. With the 17 keys above that makes
  // 23.
  auto full = read<Execution>(R"({"scope": "s", "node": "j", "status": "superseded", "council_run_id": "k",
      "worktree_id": "w", "blocked_reason": "why", "last_outcome": "ok", "base_heads": {"api": "abc"},
      "join_inputs": {"2": )" +
                              kEvent + "}}");
  ASSERT_TRUE(full) << full.error().fmt();
  EXPECT_EQ(keys_of(full->to_ojson()).size(), 23u);
  // JSON keys are strings, so the edge index "2" is turned into a number on reading and back into
  // a string on writing.
  EXPECT_EQ(full->join_inputs.by_edge.begin()->first, 2u);
  auto again = read<Execution>(json::dump(full->to_ojson()));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *full);

  auto scope =
      read<Scope>(R"({"id": "s", "workdir": "/w", "join_arrivals": {"join": {"2": )" + kEvent + "}}}");
  ASSERT_TRUE(scope) << scope.error().fmt();
  // The first 17 characters reach just into the event's first key, enough to show both levels of
  // keys without spelling out the event.
  EXPECT_EQ(json::dump(scope->to_ojson()["join_arrivals"]).substr(0, 17), R"({"join":{"2":{"id)");
}

TEST(FlowRunRecord, RefusedRecords) {
  struct Case {
    std::string what;
    // One signature for three record types: the helpers below drop the value and pass on only
    // success or the error, so a single table can hold every case.
    Result<bool> (*read)(const std::string&);
    std::string text;
    std::string error;
  };
  // The unary plus turns a lambda without captures into a plain function pointer, the type that
  // the table's `read` member has.
  auto run = +[](const std::string& t) -> Result<bool> {
    auto r = Run::from_text(t);
    if (!r) return fail(r.error());
    return true;
  };
  auto exec = +[](const std::string& t) -> Result<bool> {
    auto r = read<Execution>(t);
    if (!r) return fail(r.error());
    return true;
  };
  auto scope = +[](const std::string& t) -> Result<bool> {
    auto r = read<Scope>(t);
    if (!r) return fail(r.error());
    return true;
  };
  // Ends after a comma, so that each case adds its own status and workdir and closes the object.
  const std::string head =
      R"({"id": "r1", "flow_id": "f", "def": {"id": "f", "nodes": []}, "created_ts": 1, )";
  // In the case with both worktree keys, `workspace_id` counts as a second `worktree_id` and the
  // error names the current key. 4294967296 is 2^32, one more than a 32-bit counter can hold.
  const Case cases[] = {
      {"no workdir", run, head + R"("status": "running"})", "missing field `workdir`"},
      {"paused status", run, head + R"("status": "paused", "workdir": "/w"})", "unknown variant `paused`"},
      {"both worktree keys", run,
       head + R"("status": "done", "workdir": "/w", "worktree_id": "a", "workspace_id": "b"})",
       "duplicate field `worktree_id`"},
      {"execution without node", exec, R"({"scope": "root"})", "missing field `node`"},
      {"chain without id", scope, R"({"workdir": "/w"})", "missing field `id`"},
      {"edge index not a number", scope,
       R"({"id": "s", "workdir": "/w", "join_arrivals": {"j": {"x": )" + kEvent + "}}}",
       "expected an edge index"},
      {"rounds too wide", exec, R"({"scope": "s", "node": "n", "rounds": 4294967296})", "4294967296"},
  };
  for (const auto& c : cases) {
    auto r = c.read(c.text);
    ASSERT_FALSE(r) << c.what;
    // Looks for the expected words anywhere in the message, so text placed around them does not
    // matter.
    EXPECT_NE(r.error().fmt().find(c.error), std::string::npos) << c.what << ": " << r.error().fmt();
  }
  auto superseded = read<Execution>(R"({"scope": "s", "node": "n", "status": "superseded"})");
  EXPECT_TRUE(superseded);
}

// Chains root -> a -> a1, root -> b; executions spread over them.
flow::Run chained_run() {
  flow::Run run;
  run.workdir = "/run";
  // An empty parent name means that the chain has none. Tests use this order: scopes[1] is "a",
  // and "a1" comes last although its parent is second.
  for (const auto& [id, parent] : std::vector<std::pair<std::string, std::string>>{
           {"root", ""}, {"a", "root"}, {"b", "root"}, {"a1", "a"}}) {
    Scope s;
    s.id = id;
    if (!parent.empty()) s.parent = parent;
    s.workdir = "/w/" + id;
    run.scopes.push_back(s);
  }
  run.scopes[1].base_sha = "base-a";
  return run;
}

TEST(FlowRunChains, TreesStatesFoldersAndCheckpoints) {
  auto run = chained_run();
  // The chain asked for comes first, and "b" comes before "a1", so the tree is not walked branch
  // by branch. An id that no chain has yields a list of just itself.
  EXPECT_EQ(run.scope_tree("root"), (std::vector<std::string>{"root", "a", "b", "a1"}));
  EXPECT_EQ(run.scope_tree("a"), (std::vector<std::string>{"a", "a1"}));
  EXPECT_EQ(run.scope_tree("nope"), std::vector<std::string>{"nope"});

  // A chain with no executions, in itself or below it, counts as done.
  EXPECT_EQ(run.scope_state("a"), "done");
  run.exec_or_new("a", "x").status = ExecStatus::done;
  run.exec_or_new("a1", "y").status = ExecStatus::running;
  EXPECT_EQ(run.scope_state("a"), "running") << "a sub-chain's live execution counts";
  EXPECT_EQ(run.scope_state("a1"), "running");
  // The pair (a1, y) exists by now, so this changes the execution made above instead of adding
  // one.
  run.exec_or_new("a1", "y").status = ExecStatus::canceled;
  run.exec_or_new("a1", "z").status = ExecStatus::failed;
  // With nothing running any more, the one failed execution in a1 decides for root, ahead of x,
  // which is done, and y, which is canceled.
  EXPECT_EQ(run.scope_state("root"), "failed");
  EXPECT_EQ(run.scope_state("b"), "done");
  EXPECT_EQ(run.executions.size(), 3u) << "exec_or_new finds the pair it made";
  EXPECT_EQ(run.exec_mut("a", "x")->status, ExecStatus::done);
  // Unlike exec_or_new, exec_mut adds nothing and answers null for a pair that is missing.
  EXPECT_EQ(run.exec_mut("b", "x"), nullptr);
  EXPECT_EQ(run.scope_mut("zz"), nullptr);

  EXPECT_EQ(run.scope_workdir("b"), "/w/b");
  // For an unknown chain the folder is that of the run itself.
  EXPECT_EQ(run.scope_workdir("zz"), "/run");

  // No execution of "a" has a checkpoint yet, so the chain's base_sha is the answer. "b" has
  // neither, which gives no value.
  EXPECT_EQ(run.scope_checkpoint("a"), "base-a");
  EXPECT_EQ(run.scope_checkpoint("b"), std::nullopt);
  // Each reference is finished with before the next exec_or_new, as that call adds to `executions`
  // and may move its elements. This is also why "p" is looked up again further down.
  auto& first = run.exec_or_new("a", "p");
  first.checkpoint = "one";
  first.ended_ts = 9;
  auto& second = run.exec_or_new("a", "q");
  second.checkpoint = "two";
  second.ended_ts = 9;
  run.exec_or_new("a", "r").ended_ts = 50;  // no checkpoint
  // "p" and "q" both ended at 9, and the later one in the list wins. "r" ended at 50 but has no
  // checkpoint, so it is passed over.
  EXPECT_EQ(run.scope_checkpoint("a"), "two");
  // Ending at 10, "p" is now ahead of "q" at 9, so the end time counts before the place in the
  // list.
  run.exec_mut("a", "p")->ended_ts = 10;
  EXPECT_EQ(run.scope_checkpoint("a"), "one");
  EXPECT_EQ(run.scope_checkpoint("root"), std::nullopt) << "sub-chains' checkpoints are not the chain's";
}

TEST(FlowStartCause, FormsReadAndWriteBack) {
  struct Case {
    std::string text;
    std::string written;  // compact; empty when refused
    std::string error;
  };
  // `written` is compared with the end of the output, so the two causes with an event give only
  // the part after it. Manual drops a node it was given, plan leaves out a null `notify_agent`,
  // and item turns `workspace_id` into `worktree_id`. The words are matched by case: "Cron" is
  // refused.
  const Case cases[] = {
      {R"({"cause": "manual"})", R"({"cause":"manual"})", ""},
      {R"({"cause": "manual", "node": "x"})", R"({"cause":"manual"})", ""},
      {R"({"cause": "cron", "node": "x"})", R"({"cause":"cron","node":"x"})", ""},
      {R"({"cause": "plan"})", R"({"cause":"plan"})", ""},
      {R"({"cause": "plan", "task_id": "t", "notify_agent": null})", R"({"cause":"plan","task_id":"t"})", ""},
      {R"({"cause": "event", "node": "n", "event": )" + kEvent + "}", "\"task_id\":null}", ""},
      {R"({"cause": "item", "event": )" + kEvent + R"(, "task_id": "t", "workspace_id": "w"})",
       "\"task_id\":\"t\",\"worktree_id\":\"w\"}", ""},
      {R"({"cause": "cron"})", "", "missing field `node`"},
      {R"({"node": "x"})", "", "missing field `cause`"},
      {R"({"cause": "Cron", "node": "x"})", "", "unknown variant `Cron`"},
      {R"({"cause": "item", "event": )" + kEvent + "}", "", "missing field `task_id`"},
  };
  for (const auto& c : cases) {
    auto cause = read<StartCause>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(cause) << c.text << ": " << cause.error().fmt();
      const std::string written = json::dump(cause->to_ojson());
      EXPECT_TRUE(written.ends_with(c.written)) << c.text << " gave " << written;
      // Reading the output back also covers what the comparison of endings does not look at, such
      // as the event inside.
      auto again = read<StartCause>(written);
      ASSERT_TRUE(again) << written;
      EXPECT_EQ(*again, *cause);
    } else {
      ASSERT_FALSE(cause) << c.text;
      EXPECT_NE(cause.error().fmt().find(c.error), std::string::npos)
          << c.text << ": " << cause.error().fmt();
    }
  }
  // A repeated key is an error, even though either value would be a known cause by itself.
  const auto repeated = read<StartCause>(R"({"cause": "manual", "cause": "cron"})");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().fmt().find("duplicate field `cause`"), std::string::npos);
  // An item cause counts as a task trigger for the run that it starts.
  EXPECT_EQ(read<StartCause>(R"({"cause": "item", "event": )" + kEvent + R"(, "task_id": "t"})")->trigger(),
            RunTrigger::task);
}

}  // namespace
}  // namespace talvo::flow

namespace talvo::flow {
namespace {

// ---------------------------------------------------------------------------------------------
// The quick reader of a state file beside the strict one

bus::BusEvent full_event(std::string id) {
  // The id is the caller's choice so that several events in one run can be told apart. The data
  // mixes a negative integer, a fraction and a nested list with a null, since each takes a
  // different path through a JSON reader.
  bus::BusEvent e;
  e.id = std::move(id);
  e.ts = 17;
  e.topic = "node.done";
  e.source = bus::EventSource::task("github", "o/r#4", "agent-1");
  e.subject.project_ids = {"p1", "p2"};
  e.subject.task_id = "t1";
  e.subject.run_id = "r1";
  e.subject.node_id = "write";
  e.dedup_key = "k";
  e.summary = "done";
  e.data = Json{{"text", "ok"}, {"n", -3}, {"f", 1.5}, {"list", {1, "two", nullptr}}};
  return e;
}

// A run with every member set, each to a value none of its defaults has.
Run every_member_run() {
  // A member added to these records has to be set here too. Left at its default, it would compare
  // equal even if a reader or the writer skipped it.
  Run run;
  run.id = "r1";
  run.flow_id = "f";
  run.trigger = RunTrigger::plan;
  run.def.id = "f";
  run.def.name = "Flow";
  run.def.rev = 9;
  run.def.task_id = "t1";
  run.def.workdir = Workdir::multi({"p1", "p2"});
  run.def.max_concurrent_runs = 7;
  run.def.max_executions = 70;
  run.def.enabled = true;
  NodeDef node;
  node.id = "write";
  node.name = "Write";
  node.kind = NodeKind::council;
  node.target = "app";
  node.wait_all = true;
  node.backend = "b";
  node.model = "m";
  node.effort = "high";
  node.mode = "plan";
  node.fast = Json{{"on", true}};
  node.force_off = true;
  // Holds a letter outside ASCII, quotes and a line break, so that the text has to be escaped when
  // written and decoded when read.
  node.prompt = "go \u00e9 \"quoted\"\n";
  node.cron = "* * * * *";
  node.event = "task.updated";
  node.provider = "github";
  node.stage = registry::Stage::in_review;
  node.changes = {"a", "b"};
  node.council = "c1";
  node.outcomes = {"ok", "changes"};
  node.pos = {1.25, -2.5};
  run.def.nodes.push_back(node);
  run.def.edges.push_back(EdgeDef{"write", "write", "outcome:changes", 2});
  run.status = RunStatus::failed;
  // The largest 64-bit value, 2^64 - 1, which a reader going through a double would round.
  run.created_ts = 18446744073709551615u;
  run.ended_ts = 12;
  run.workdir = "/w";
  run.worktree_id = "wt1";
  run.repo = "o/r";
  run.branch = "flow/r1";
  run.mounts.push_back(RunMount{"app", "p1", "wt2", "/w/app", "main", true});
  run.project_ids = {"p1"};
  run.paused = true;
  run.replan = protocol::ReplanInfo{"write", "e9", "why"};
  run.notify_agent = "agent-2";
  Scope root;
  root.id = "root";
  root.workdir = "/w";
  // 4294967295 is 2^32 - 1, the largest count that an entry of this list can hold.
  root.traversals = {1, 4294967295u};
  root.exhausted = {true, false};
  Scope child;
  child.id = "s1";
  child.parent = "root";
  child.root_event = full_event("e1");
  child.batch = 3;
  child.workdir = "/w/s1";
  child.worktree_id = "wt3";
  child.branch = "b1";
  child.base_sha = "abc";
  // Two arrivals at one node, on edges 0 and 12, cover the lowest index and one of two digits.
  child.join_arrivals["j"].by_edge.emplace(0, full_event("e2"));
  child.join_arrivals["j"].by_edge.emplace(12, full_event("e3"));
  run.scopes = {root, child};
  Execution e;
  // The execution belongs to chain s1, and the batch below lists s1 as its member, so the ids in
  // the record refer to chains it really has.
  e.scope = "s1";
  e.node = "write";
  e.agent_id = "agent-1";
  e.council_run_id = "cr1";
  e.worktree_id = "wt3";
  e.status = ExecStatus::blocked;
  e.blocked_reason = "waits";
  e.rounds = 3;
  e.base_sha = "abc";
  e.base_heads = {{"app", "def"}};
  e.checkpoint = "0123";
  e.last_outcome = "changes";
  e.join_inputs.by_edge.emplace(1, full_event("e4"));
  e.last_trigger = full_event("e5");
  e.pending_trigger = full_event("e6");
  e.last_text = "text";
  e.outputs = {"o1"};
  e.reported = true;
  e.nudges = 2;
  e.armed = true;
  e.waiting_on = {"agent-3"};
  e.started_ts = 4;
  e.ended_ts = 5;
  e.checkpointing = Checkpointing{"/w/s1", "reply", "head"};
  run.executions = {e};
  run.batches.push_back(Batch{BatchProducer{"root", "write", 2}, 0, {"s1"}, true});
  run.task_id = "t1";
  run.touched = true;
  run.borrowed = true;
  run.cause_id = "c1";
  run.recycling = true;
  return run;
}

TEST(FlowRunQuickRead, ReadsWhatTheStrictReaderReadsOrLeavesTheTextToIt) {
  // `head` stops before status and workdir. `run` adds them but leaves the object open, so that a
  // case can append members and the closing brace.
  const std::string head = R"({"id": "r1", "flow_id": "f", "def": {"id": "f", "nodes": []}, "created_ts": 1, )";
  const std::string run = head + R"("status": "running", "workdir": "/w")";
  // The older layout of an event: `source` is a bare word, the run, node and task ids stand beside
  // the topic, and `payload` takes the place of `data`.
  const std::string flat_event =
      R"({"id":"e1","ts":5,"topic":"github.pr","source":"github","run_id":"r1","node_id":"n","task_id":"t",)"
      R"("payload":{"repo":"o/r","work_item":{"id":"4","title":"T"}}})";
  struct Case {
    std::string name;
    std::string text;
    bool quick;  // the quick reader must take it (the files the runtime writes)
  };
  const std::vector<Case> cases = {
      {"every member", every_member_run().to_text(), true},
      {"smallest record", run + "}", true},
      {"older layout", head + R"("status": "done", "workdir": "/w", "workspace_id": "w1",
        "nodes": {"b": {"status": "done", "started_ts": 5, "last_trigger": )" + flat_event + R"(},
                  "a": {"status": "idle", "checkpoint": null}},
        "traversals": [2, 0], "exhausted": [true]})",
       true},
      {"older event layout in a chain", run + R"(, "scopes": [{"id": "root", "workdir": "/w", "root_event": )" +
                                            flat_event + "}]}",
       true},
      {"older definition names", head.substr(0, head.find("\"def\"")) +
                                     R"("def": {"id": "f", "space_id": "t", "workdir": {"mode": "fixed", "path": "/p"},
         "nodes": [{"id": "n", "stage": "in_review", "fast": [1, {"a": null}]}]}, "created_ts": 1,
         "status": "done", "workdir": "/w"})",
       true},
      {"nulls on members that are not required",
       run + R"(, "trigger": null, "paused": null, "scopes": null, "replan": null, "mounts": null})", true},
      {"unknown keys, one repeated", run + R"(, "later": 1, "later": {"x": [2]}})", true},
      {"repeated key in an event's data",
       run + R"(, "executions": [{"scope": "root", "node": "n", "last_trigger": )" +
           R"({"id":"e1","ts":5,"topic":"t","source":{"kind":"flow"},"summary":"","data":{"k":1,"k":2}}}]})",
       true},
      {"older node with every member", head + R"("status": "done", "workdir": "/w",
        "nodes": {"n": {"agent_id": "a1", "status": "stuck", "rounds": 2, "base_sha": "abc", "checkpoint": "0123",
                        "last_trigger": )" + kEvent + R"(, "last_text": "t", "started_ts": 5, "ended_ts": 6}},
        "traversals": [1], "exhausted": [false]})",
       true},
      {"older event words", run + R"(, "executions": [)" + [] {
         // Builds 18 executions, one for each pair of six source words and three topics, joined by
         // commas into one list. An older event in any of these pairings must come out the same
         // from both readers.
         std::string list;
         for (const char* word : {"cli", "user", "task", "flow", "runtime", "agent-9"}) {
           for (const char* topic : {"node.done", "task.updated", "github.pr"}) {
             if (!list.empty()) list += ", ";
             list += std::string(R"({"scope": "root", "node": "n", "last_trigger": {"id": "e", "ts": 1, "topic": ")") +
                     topic + R"(", "source": ")" + word +
                     R"(", "run_id": "r1", "payload": {"repo": "o/r", "task_id": "t9", "project_id": "p", "summary": "s"}}})";
           }
         }
         return list;
       }() + "]}",
       true},
      {"event subject beside the older keys",
       run + R"(, "executions": [{"scope": "root", "node": "n", "last_trigger": {"id": "e", "ts": 1, "topic": "t",
         "source": {"kind": "flow", "ref": null}, "subject": {"run_id": "r2", "project_ids": ["p1"]}, "run_id": "r3",
         "node_id": "n3", "data": null, "payload": {"project_ids": ["p2", "p1", 3], "text": "line one\n two"}}}]})",
       true},
      {"worktree definition and escapes", head.substr(0, head.find("\"def\"")) +
                                              R"("def": {"id": "f", "workdir": {"mode": "worktree", "project": "app"},
         "nodes": [{"id": "n", "prompt": "\u00e9\ud83d\ude00\t\"\\/"}]}, "created_ts": 1, "st\u0061tus": "done",
         "workdir": "/w"})",
       true},
      {"unknown workdir mode", head.substr(0, head.find("\"def\"")) +
                                   R"("def": {"id": "f", "workdir": {"mode": "hub"}, "nodes": []}, "created_ts": 1,
         "status": "done", "workdir": "/w"})",
       false},
      {"event source of a number", run + R"(, "executions": [{"scope": "root", "node": "n", "last_trigger":
         {"id": "e", "ts": 1, "topic": "t", "source": 7}}]})",
       false},
      {"event without its time", run + R"(, "executions": [{"scope": "root", "node": "n", "last_trigger":
         {"id": "e", "topic": "t", "source": "cli"}}]})",
       false},
      {"time with an exponent", head.substr(0, head.find("\"created_ts\"")) + R"("created_ts": 1e3, "status": "done", "workdir": "/w"})",
       false},
      {"time past its range", head.substr(0, head.find("\"created_ts\"")) +
                                  R"("created_ts": 18446744073709551616, "status": "done", "workdir": "/w"})",
       false},
      {"lone surrogate", run + R"(, "branch": "\ud800"})", false},
      {"nested deep", run + R"(, "executions": [{"scope": "root", "node": "n", "last_trigger":
         {"id": "e", "ts": 1, "topic": "t", "source": "cli", "data": )" + std::string(100, '[') + std::string(100, ']') + "}}]}",
       true},
      {"nested deeper than the reader allows", run + R"(, "executions": [{"scope": "root", "node": "n", "last_trigger":
         {"id": "e", "ts": 1, "topic": "t", "source": "cli", "data": )" + std::string(600, '[') + std::string(600, ']') + "}}]}",
       false},
      {"batch producer as an object",
       run + R"(, "batches": [{"producer": {"scope": "root", "node": "n", "round": 1}, "edge": 0, "members": []}]})",
       false},
      {"two keys of one edge",
       run + R"(, "scopes": [{"id": "root", "workdir": "/w", "join_arrivals": {"j": {"01": )" + kEvent +
           R"(, "1": {"id":"e2","ts":6,"topic":"t","source":{"kind":"flow"},"summary":"","data":null}}}}]})",
       false},
      {"one edge key given twice",
       run + R"(, "scopes": [{"id": "root", "workdir": "/w", "join_arrivals": {"j": {"1": )" + kEvent +
           R"(, "1": {"id":"e2","ts":6,"topic":"t","source":{"kind":"flow"},"summary":"","data":null}}}}]})",
       false},
      {"edge key that is no index", run + R"(, "scopes": [{"id": "root", "workdir": "/w", "join_arrivals": {"j": {"x": )" +
                                        kEvent + "}}}]}",
       false},
      {"mode given twice", head.substr(0, head.find("\"def\"")) +
                               R"("def": {"id": "f", "workdir": {"mode": "fixed", "path": "/p", "mode": "worktree"},
         "nodes": []}, "created_ts": 1, "status": "done", "workdir": "/w"})",
       false},
      {"both worktree keys", run + R"(, "worktree_id": "a", "workspace_id": "b"})", false},
      {"status repeated", run + R"(, "status": "done"})", false},
      {"unknown status", head + R"("status": "paused", "workdir": "/w"})", false},
      {"no workdir", head + R"("status": "running"})", false},
      {"null workdir", head + R"("status": "running", "workdir": null})", false},
      {"fraction for a counter", run + R"(, "executions": [{"scope": "s", "node": "n", "rounds": 1.0}]})", false},
      {"counter past its range", run + R"(, "executions": [{"scope": "s", "node": "n", "rounds": 4294967296}]})",
       false},
      {"negative time", head.substr(0, head.find("\"created_ts\"")) + R"("created_ts": -1, "status": "done", "workdir": "/w"})",
       false},
      {"flag as a number", run + R"(, "paused": 1})", false},
      {"producer of two", run + R"(, "batches": [{"producer": ["root", "n"], "edge": 0, "members": []}]})", false},
      {"invalid UTF-8", run + ", \"branch\": \"\xFF\"}", false},
      {"cut short", run.substr(0, run.size() / 2), false},
      {"trailing text", run + "} {}", false},
      {"not an object", "[]", false},
      {"empty", "", false},
  };
  // One reader takes every text in turn, as a start does, its buffers kept from a long text to a
  // short one.
  RunReader reader;
  // Each text is read four ways: strict, quick, Run::from_text and the shared reader. The strict
  // result is the measure for the other three.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto strict = Run::from_text_strict(c.text);
    const auto quick = Run::from_text_quick(c.text);
    // Only a case marked true makes demands here. For the others the quick reader is free to
    // decline or accept, and accepting is checked below.
    if (c.quick) {
      EXPECT_TRUE(quick);
    }
    // Runs for whatever the quick reader accepted, whichever way the case is marked. A text that
    // the strict reader refuses must not get through here.
    if (quick) {
      ASSERT_TRUE(strict) << strict.error().fmt();
      EXPECT_EQ(*quick, *strict);
      EXPECT_EQ(quick->to_text(), strict->to_text());
      // The start migrates what it read: the same record migrates the same way.
      auto migrated_quick = *quick;
      // Copies, because migrate() changes a run in place and `strict` is needed as it was read for
      // the comparison further down.
      auto migrated_strict = *strict;
      migrated_quick.migrate();
      migrated_strict.migrate();
      EXPECT_EQ(migrated_quick, migrated_strict);
    }
    // These two give a caller the final answer, so they must match the strict reader on failure
    // too, down to the words of the error. A text that the quick reader declines thus still gets
    // the strict message.
    for (const auto& both : {Run::from_text(c.text), reader.read(c.text)}) {
      ASSERT_EQ(both.has_value(), strict.has_value());
      if (strict) {
        EXPECT_EQ(*both, *strict);
      } else {
        EXPECT_EQ(both.error().fmt(), strict.error().fmt());
      }
    }
  }
  // The record with every member is read back as it was written.
  const auto back = Run::from_text_quick(every_member_run().to_text());
  ASSERT_TRUE(back);
  // The loop only compares readers with each other, so a member that the writer omits, or that
  // both readers skip, would go unnoticed there. Comparing with the run built in memory catches
  // it.
  EXPECT_EQ(*back, every_member_run());
}

}  // namespace
}  // namespace talvo::flow
