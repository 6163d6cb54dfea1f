#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/flows/flow_records.h"

namespace talvo::flow {
namespace {

std::vector<std::string> keys_of(const OJson& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

const std::string kEvent =
    R"({"id":"e1","ts":5,"topic":"t","source":{"kind":"flow"},"subject":{"project_ids":[]},"summary":"","data":null})";

template <class T>
Result<T> read(const std::string& text) {
  return json::from_str<T>(text);
}

TEST(FlowRunRecord, SmallestRecordMigratesToOneRootChainAndWritesSeventeenKeysInOrder) {
  auto run = Run::from_text(
      R"({"id": "r1", "flow_id": "f", "def": {"id": "f", "nodes": []}, "status": "running", "created_ts": 1, "workdir": "/w"})");
  ASSERT_TRUE(run) << run.error().fmt();
  EXPECT_FALSE(run->trigger);
  EXPECT_FALSE(run->ended_ts);
  EXPECT_FALSE(run->paused || run->touched || run->borrowed);
  EXPECT_TRUE(run->scopes.empty());
  run->migrate();
  ASSERT_EQ(run->scopes.size(), 1u);
  EXPECT_EQ(run->scopes[0].id, "root");
  EXPECT_EQ(run->scopes[0].workdir, "/w");
  EXPECT_TRUE(run->executions.empty());

  EXPECT_EQ(keys_of(run->to_ojson()),
            (std::vector<std::string>{"id", "flow_id", "def", "status", "created_ts", "ended_ts", "workdir",
                                      "worktree_id", "repo", "branch", "paused", "scopes", "executions",
                                      "batches", "task_id", "touched", "borrowed"}));
  EXPECT_EQ(json::dump(run->to_ojson()["scopes"][0]),
            R"({"id":"root","parent":null,"root_event":null,"batch":null,"workdir":"/w","worktree_id":null,)"
            R"("branch":null,"base_sha":null,"traversals":[],"exhausted":[]})");
  auto again = Run::from_text(run->to_text());
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_EQ(*again, *run);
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
  EXPECT_EQ(run->worktree_id, "w1");
  run->migrate();
  ASSERT_EQ(run->executions.size(), 3u);
  std::string order;
  for (const auto& e : run->executions) order += e.node + ":" + std::string(name(e.status)) + " ";
  EXPECT_EQ(order, "c:canceled a:queued b:done ");
  EXPECT_EQ(run->executions[2].rounds, 2u);
  EXPECT_EQ(run->executions[2].last_text, "hi");
  EXPECT_EQ(run->scopes[0].traversals, (std::vector<std::uint32_t>{2, 0}));
  EXPECT_EQ(run->scopes[0].exhausted, std::vector<bool>{true});
  EXPECT_EQ(run->scopes[0].worktree_id, "w1");
  EXPECT_EQ(run->scopes[0].branch, "b");
  const std::string text = run->to_text();
  EXPECT_EQ(text.find("\"nodes\": {"), std::string::npos);
  EXPECT_EQ(text.find("\"workspace_id\""), std::string::npos);
  EXPECT_EQ(keys_of(run->to_ojson()).size(), 17u);
}

TEST(FlowRunRecord, ExecutionsWriteTheirOmissions) {
  auto exec = read<Execution>(R"({"scope": "root", "node": "a"})");
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->status, ExecStatus::queued);
  EXPECT_EQ(
      keys_of(exec->to_ojson()),
      (std::vector<std::string>{"scope", "node", "agent_id", "status", "rounds", "base_sha", "checkpoint",
                                "last_trigger", "pending_trigger", "last_text", "outputs", "reported",
                                "nudges", "armed", "waiting_on", "started_ts", "ended_ts"}));
  auto full = read<Execution>(R"({"scope": "s", "node": "j", "status": "superseded", "council_run_id": "k",
      "worktree_id": "w", "blocked_reason": "why", "last_outcome": "ok", "base_heads": {"api": "abc"},
      "join_inputs": {"2": )" +
                              kEvent + "}}");
  ASSERT_TRUE(full) << full.error().fmt();
  EXPECT_EQ(keys_of(full->to_ojson()).size(), 23u);
  EXPECT_EQ(full->join_inputs.by_edge.begin()->first, 2u);
  auto again = read<Execution>(json::dump(full->to_ojson()));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *full);

  auto scope =
      read<Scope>(R"({"id": "s", "workdir": "/w", "join_arrivals": {"join": {"2": )" + kEvent + "}}}");
  ASSERT_TRUE(scope) << scope.error().fmt();
  EXPECT_EQ(json::dump(scope->to_ojson()["join_arrivals"]).substr(0, 17), R"({"join":{"2":{"id)");
}

TEST(FlowRunRecord, RefusedRecords) {
  struct Case {
    std::string what;
    Result<bool> (*read)(const std::string&);
    std::string text;
    std::string error;
  };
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
  const std::string head =
      R"({"id": "r1", "flow_id": "f", "def": {"id": "f", "nodes": []}, "created_ts": 1, )";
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
    EXPECT_NE(r.error().fmt().find(c.error), std::string::npos) << c.what << ": " << r.error().fmt();
  }
  auto superseded = read<Execution>(R"({"scope": "s", "node": "n", "status": "superseded"})");
  EXPECT_TRUE(superseded);
}

// Chains root -> a -> a1, root -> b; executions spread over them.
flow::Run chained_run() {
  flow::Run run;
  run.workdir = "/run";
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
  EXPECT_EQ(run.scope_tree("root"), (std::vector<std::string>{"root", "a", "b", "a1"}));
  EXPECT_EQ(run.scope_tree("a"), (std::vector<std::string>{"a", "a1"}));
  EXPECT_EQ(run.scope_tree("nope"), std::vector<std::string>{"nope"});

  EXPECT_EQ(run.scope_state("a"), "done");
  run.exec_or_new("a", "x").status = ExecStatus::done;
  run.exec_or_new("a1", "y").status = ExecStatus::running;
  EXPECT_EQ(run.scope_state("a"), "running") << "a sub-chain's live execution counts";
  EXPECT_EQ(run.scope_state("a1"), "running");
  run.exec_or_new("a1", "y").status = ExecStatus::canceled;
  run.exec_or_new("a1", "z").status = ExecStatus::failed;
  EXPECT_EQ(run.scope_state("root"), "failed");
  EXPECT_EQ(run.scope_state("b"), "done");
  EXPECT_EQ(run.executions.size(), 3u) << "exec_or_new finds the pair it made";
  EXPECT_EQ(run.exec_mut("a", "x")->status, ExecStatus::done);
  EXPECT_EQ(run.exec_mut("b", "x"), nullptr);
  EXPECT_EQ(run.scope_mut("zz"), nullptr);

  EXPECT_EQ(run.scope_workdir("b"), "/w/b");
  EXPECT_EQ(run.scope_workdir("zz"), "/run");

  EXPECT_EQ(run.scope_checkpoint("a"), "base-a");
  EXPECT_EQ(run.scope_checkpoint("b"), std::nullopt);
  auto& first = run.exec_or_new("a", "p");
  first.checkpoint = "one";
  first.ended_ts = 9;
  auto& second = run.exec_or_new("a", "q");
  second.checkpoint = "two";
  second.ended_ts = 9;
  run.exec_or_new("a", "r").ended_ts = 50;  // no checkpoint
  EXPECT_EQ(run.scope_checkpoint("a"), "two");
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
      auto again = read<StartCause>(written);
      ASSERT_TRUE(again) << written;
      EXPECT_EQ(*again, *cause);
    } else {
      ASSERT_FALSE(cause) << c.text;
      EXPECT_NE(cause.error().fmt().find(c.error), std::string::npos)
          << c.text << ": " << cause.error().fmt();
    }
  }
  const auto repeated = read<StartCause>(R"({"cause": "manual", "cause": "cron"})");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().fmt().find("duplicate field `cause`"), std::string::npos);
  EXPECT_EQ(read<StartCause>(R"({"cause": "item", "event": )" + kEvent + R"(, "task_id": "t"})")->trigger(),
            RunTrigger::task);
}

}  // namespace
}  // namespace talvo::flow
