// Tool calls carried out against a scripted runtime: the exact requests each call sends over its
// own connection, and how the answers come back to the agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/common/text.h"
#include "base/json/json.h"
#include "cli/flow_ops.h"
#include "mcp/serve_harness.h"
#include "mcp/server.h"
#include "support/base/temp_dir.h"
#include "support/scripted_runtime.h"

namespace talvo::mcp {
namespace {

namespace stdfs = std::filesystem;
using namespace cli::scripted;
using testing::ScopedEnv;
using testing::TempDir;

// Tool-call lines go through harness::serve_lines while a Recorder plays the runtime on a socket
// in a temporary directory, which the server finds through VESK_SOCK. A test sets the environment,
// scripts the runtime's answers, serves its lines, then compares the recorded requests with
// rt.seen() and the agent's replies with results(s.out). The Recorder's handler and the test body
// share its tables under one mutex. Requests and connection numbers pile up for the life of a
// Recorder, so where a test serves more than once, the later counts include the earlier requests.
constexpr const char* kTaskId = "11111111-2222-4333-8444-555555555555";

// A runtime that answers every request from a table (an empty object for the rest), an "err" for
// the method named in `refuse`, and records each request with the connection it came on.
class Recorder {
 public:
  // The handler lambda serves one connection: it shakes hands, takes a number, then records and
  // answers requests until the read gives null. It captures `this`, so the fields it uses must
  // exist before rt_ starts and until rt_ is gone.
  explicit Recorder(const stdfs::path& sock)
      : rt_(sock, [this](Peer& p) {
          shake(p);
          int conn = 0;
          {
            std::lock_guard lock(m_);
            // Numbers start at 1. The copy in `conn` stays with this connection, so its later
            // requests carry the same number even after others have connected.
            conn = ++connections_;
          }
          for (;;) {
            const Json req = p.read_request();
            if (req.is_null()) return;
            const std::string method = req["method"];
            Json answer = Json::object();
            {
              std::lock_guard lock(m_);
              // Recorded before anything is sent back, so once a client has its reply, seen()
              // already holds the request.
              seen_.push_back(Json{{"conn", conn}, {"method", method}, {"params", req["params"]}});
              // The answer is copied under the lock and sent after it is released. A method
              // without an entry, such as task_log here, keeps the empty object.
              if (const auto it = answers_.find(method); it != answers_.end()) answer = it->second;
            }
            bool refused = false;
            {
              std::lock_guard lock(m_);
              // Checked apart from the table, and it wins over it: a method with both a scripted
              // answer and a refusal gets the error.
              refused = method == refuse_;
            }
            if (refused) {
              // The error text is the same whatever the method, which is why refused browser and
              // flow calls are expected to read "no such council" too.
              p.send(protocol::Frame::err(req["id"], "error", "no such council").to_line() + "\n");
            } else {
              p.answer(req, answer);
            }
          }
        }) {}

  // Sets or replaces the body for one method. It holds for later requests until replaced, so
  // several calls to one method get the same body.
  void answer(const std::string& method, Json body) {
    std::lock_guard lock(m_);
    answers_[method] = std::move(body);
  }
  // Holds one method at a time; a second call replaces the first.
  void refuse(const std::string& method) {
    std::lock_guard lock(m_);
    refuse_ = method;
  }
  // The requests after the handshakes, as {"conn","method","params"}.
  std::vector<Json> seen() {
    // Returns a copy, so a test can index it without the lock. The copy doesn't grow: call again
    // after serving more lines.
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  // Guards the four fields that follow, which the handler uses while the test body scripts answers
  // or reads the record.
  std::mutex m_;
  std::map<std::string, Json> answers_;
  std::vector<Json> seen_;
  int connections_ = 0;
  std::string refuse_;
  // Being last also makes it the first to be destroyed, while the mutex and tables its handler
  // uses still exist.
  ScriptedRuntime rt_;  // last: its thread starts after the rest is built
};

// The tool call's line for `tool` with `arguments`.
std::string call_line(int id, const char* tool, const Json& arguments) {
  // Callers append the newline that ends each message.
  return json::dump(Json{{"jsonrpc", "2.0"},
                         {"id", id},
                         {"method", "tools/call"},
                         {"params", Json{{"name", tool}, {"arguments", arguments}}}});
}

// The "result" of each reply line.
std::vector<Json> results(const std::string& out) {
  std::vector<Json> r;
  // Results keep the order of the output lines and drop the ids, so tests match replies to calls
  // by position. A reply without a "result" becomes a null entry, which keeps the later positions
  // right and fails the comparison.
  text::for_each_line(out, [&](std::string_view l) { r.push_back(Json::parse(l)["result"]); });
  return r;
}

// A success carries no "isError" key at all; comparing whole objects would fail on an "isError" of
// false.
Json text_result(const std::string& text) {
  return Json{{"content", Json::array({Json{{"text", text}, {"type", "text"}}})}};
}
Json error_result(const std::string& text) {
  return Json{{"content", Json::array({Json{{"text", text}, {"type", "text"}}})}, {"isError", true}};
}

// The two lookups the tests depend on: kTaskId resolves to the task "One", and agent "ag" leads to
// run "run-9". Another agent id or task name finds nothing here.
Json snapshot_with_task() {
  return Json{
      {"tasks", Json::array({Json{{"id", kTaskId}, {"title", "One"}, {"stage", "ready"}}})},
      {"agents",
       Json::array({Json{{"id", "ag"}, {"worktree_id", "w1"}, {"flow", Json{{"run_id", "run-9"}}}}})}};
}

TEST(Perform, BrowserRequests) {
  // Declared first so that it is destroyed last, after the runtime whose socket lies inside it.
  TempDir tmp;
  ScopedEnv env;
  env.set("VESK_SOCK", (tmp / "s").string()).set("VESK_AGENT_ID", "ag").unset("VESK_WORKTREE");
  Recorder rt(tmp / "s");
  const std::string red = (stdfs::path(TALVO_SOURCE_DIR) / "tests/fixtures/png/red-dot.png").string();
  // All three calls get this answer. It names one file that exists and one in the temporary
  // directory that was never created.
  rt.answer("browser", Json{{"text", "Saved " + red + "\nSaved " + (tmp / "gone.png").string()}});
  const auto s =
      harness::serve_lines(call_line(1, "browser", Json{{"action", "click"}, {"target", 12}}) + "\n" +
                           call_line(2, "browser", Json{{"action", "scroll"}}) + "\n" +
                           call_line(3, "browser", Json{{"action", "screenshot"}, {"tab", 2}}) + "\n");
  ASSERT_EQ(s.failure, "");
  const auto seen = rt.seen();
  // ASSERT rather than EXPECT, because the lines below index into the vector and must not run when
  // it is too short.
  ASSERT_EQ(seen.size(), 3u);
  // The number 12 travels as the string "12"; browser arguments reach the runtime as text.
  EXPECT_EQ(seen[0]["params"], (Json{{"agent_id", "ag"}, {"op", "click"}, {"args", Json{{"target", "12"}}}}));
  // A scroll without a direction is sent as "down".
  EXPECT_EQ(seen[1]["params"], (Json{{"agent_id", "ag"}, {"op", "scroll"}, {"args", Json{{"to", "down"}}}}));
  EXPECT_EQ(seen[2]["params"],
            (Json{{"agent_id", "ag"}, {"op", "screenshot"}, {"args", Json{{"tab", "2"}}}}));
  // Every call on a connection of its own.
  EXPECT_EQ(seen[0]["conn"], 1);
  EXPECT_EQ(seen[1]["conn"], 2);
  EXPECT_EQ(seen[2]["conn"], 3);
  const auto r = results(s.out);
  ASSERT_EQ(r.size(), 3u);
  // A click shows the text alone; a screenshot the text and the one file that exists.
  EXPECT_EQ(r[0]["content"].size(), 1u);
  EXPECT_FALSE(r[0].contains("isError"));
  ASSERT_EQ(r[2]["content"].size(), 2u);
  EXPECT_EQ(r[2]["content"][1]["mimeType"], "image/png");
}

TEST(Perform, BrowserAnswersAndFailures) {
  TempDir tmp;
  ScopedEnv env;
  env.set("VESK_SOCK", (tmp / "s").string()).unset("VESK_WORKTREE");
  Recorder rt(tmp / "s");
  // A number where the text belongs: the second call below must treat it as no text.
  rt.answer("browser", Json{{"text", 5}});
  // Outside an agent: the connection opens, no request is sent.
  env.unset("VESK_AGENT_ID");
  auto s = harness::serve_lines(call_line(1, "browser", Json{{"action", "ls"}}) + "\n");
  EXPECT_EQ(results(s.out), std::vector<Json>{error_result("not running inside a Vesk agent")});
  EXPECT_TRUE(rt.seen().empty());
  // An empty agent id is sent as it is; an answer without a text is an empty text.
  env.set("VESK_AGENT_ID", "");
  s = harness::serve_lines(call_line(2, "browser", Json{{"action", "back"}}) + "\n");
  EXPECT_EQ(results(s.out), std::vector<Json>{text_result("")});
  // Still one request in total, since the call made without an agent id sent none.
  ASSERT_EQ(rt.seen().size(), 1u);
  EXPECT_EQ(rt.seen()[0]["params"]["agent_id"], "");
  // The runtime's refusal, word for word.
  rt.refuse("browser");
  s = harness::serve_lines(call_line(3, "browser", Json{{"action", "reload"}}) + "\n");
  EXPECT_EQ(results(s.out), std::vector<Json>{error_result("no such council")});
}

TEST(Perform, TaskRequests) {
  TempDir tmp;
  ScopedEnv env;
  // The blanks around the id are deliberate: the requests below must carry "ag".
  env.set("VESK_SOCK", (tmp / "s").string()).set("VESK_AGENT_ID", " ag ");
  Recorder rt(tmp / "s");
  rt.answer("snapshot", snapshot_with_task());
  rt.answer("task_unmount", Json{{"task", Json{{"id", kTaskId}, {"title", "One"}}}});
  rt.answer("task_create_hub", Json{{"task", Json{{"id", "hub-1"}}}});
  const auto s = harness::serve_lines(
      call_line(1, "task", Json{{"action", "unmount"}, {"task", kTaskId}, {"alias", " api "}}) + "\n" +
      call_line(2, "task", Json{{"action", "log"}, {"task", kTaskId}, {"text", "shipped it"}}) + "\n" +
      call_line(3, "task", Json{{"action", "new"}, {"projects", Json::array({"a", "b"})}, {"title", "Hub"}}) +
      "\n" + call_line(4, "task", Json{{"action", "log"}, {"task", "nope"}, {"text", "x"}}) + "\n");
  ASSERT_EQ(s.failure, "");
  std::vector<Json> sent;
  for (const Json& r : rt.seen()) {
    // Snapshots are left out because they only look up tasks; the test doesn't fix how many are
    // taken.
    if (r["method"] != "snapshot") sent.push_back(Json{{"method", r["method"]}, {"params", r["params"]}});
  }
  // Three requests for four calls: the log on "nope" stops at the lookup. The alias " api " goes
  // trimmed, "force" defaults to false and "kind" to "progress".
  const std::vector<Json> want = {
      Json{{"method", "task_unmount"},
           {"params",
            Json{{"task_id", kTaskId}, {"alias", "api"}, {"force", false}, {"caller_agent_id", "ag"}}}},
      Json{{"method", "task_log"},
           {"params",
            Json{{"task_id", kTaskId}, {"kind", "progress"}, {"text", "shipped it"}, {"from_agent", "ag"}}}},
      Json{{"method", "task_create_hub"},
           {"params", Json{{"project_ids", Json::array({"a", "b"})}, {"title", "Hub"}}}},
  };
  EXPECT_EQ(sent, want);
  const auto r = results(s.out);
  ASSERT_EQ(r.size(), 4u);
  // The title comes from the scripted answer, and 11111111 is the first eight characters of
  // kTaskId.
  EXPECT_EQ(r[0], text_result("unmounted  api  (One \u00b7 11111111)"));
  // task_log is answered with an empty object, so this line can only be built from the call and
  // the lookup.
  EXPECT_EQ(r[1], text_result("logged (progress) \u00b7 11111111"));
  EXPECT_EQ(r[2], text_result("hub-1"));
  EXPECT_EQ(r[3], error_result("no such task: nope"));
}

TEST(Perform, FlowRequests) {
  TempDir tmp;
  ScopedEnv env;
  env.set("VESK_SOCK", (tmp / "s").string()).set("VESK_AGENT_ID", "ag").unset("VESK_RUN");
  Recorder rt(tmp / "s");
  rt.answer("snapshot", snapshot_with_task());
  // Neither "deduped" nor "key" is given, so the receipt expected below must fill in false and
  // null.
  rt.answer("emit", Json{{"ok", true}, {"event", Json{{"id", "ev-1"}}}});
  rt.answer("event_get", Json{{"event", Json{{"id", "ev-1"}, {"topic", "demo"}}}});
  rt.answer("flow_events", Json{{"events", Json::array()}});
  const auto s =
      harness::serve_lines(call_line(1, "flow", Json{{"action", "emit"}, {"topic", "demo"}, {"text", "hi"}}) +
                           "\n" + call_line(2, "flow", Json{{"action", "events"}, {"topic", "demo"}}) + "\n" +
                           call_line(3, "flow", Json{{"action", "event"}, {"event_id", "ev-1"}}) + "\n");
  ASSERT_EQ(s.failure, "");
  const auto seen = rt.seen();
  // Three calls make four requests, because "events" names no run and has to look one up first.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["params"],
            (Json{{"agent_id", "ag"}, {"from_agent", "ag"}, {"text", "hi"}, {"topic", "demo"}}));
  // Outside a run, the calling agent's own run from the snapshot.
  EXPECT_EQ(seen[1]["method"], "snapshot");
  EXPECT_EQ(seen[2]["params"], (Json{{"run_id", "run-9"}, {"topic", "demo"}}));
  EXPECT_EQ(seen[3]["params"], (Json{{"event_id", "ev-1"}}));
  const auto r = results(s.out);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], text_result(R"({"deduped":false,"event_id":"ev-1","key":null,"ok":true})"));
  EXPECT_EQ(r[1], text_result("no events"));
  // The event is taken out of its "event" wrapper and printed with an indent of two.
  EXPECT_EQ(r[2], text_result("{\n  \"id\": \"ev-1\",\n  \"topic\": \"demo\"\n}"));

  // Inside a run the run is the caller's; no snapshot is needed.
  env.set("VESK_RUN", "run-1");
  (void)harness::serve_lines(call_line(4, "flow", Json{{"action", "events"}}) + "\n");
  const auto after = rt.seen();
  // Four earlier requests plus one. Without a topic argument, the request has no "topic" key
  // either.
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[4]["method"], "flow_events");
  EXPECT_EQ(after[4]["params"], (Json{{"run_id", "run-1"}}));
}

// The run, definition and control actions: the requests each call sends and its reply, one call per
// row, each on its own connection.
TEST(Perform, FlowRunAndControlRequests) {
  TempDir tmp;
  ScopedEnv env;
  env.set("VESK_SOCK", (tmp / "s").string())
      .set("VESK_AGENT_ID", "ag")
      .set("VESK_WORKTREE", "/w/one")
      .unset("VESK_RUN");
  Recorder rt(tmp / "s");
  // This body, `node` and `flows` are both scripted answers and input to the cli formatters below,
  // so those rows check that the tool's reply matches the command line's text, whatever that text
  // is.
  const Json state{{"run_id", "run-ctx"}, {"flow_name", "Ship"}, {"status", "running"}};
  const Json node{{"run_id", "run-ctx"}, {"node_id", "impl"}, {"round", 2}, {"text", "done"}};
  const Json flows{{"flows", Json::array({Json{{"id", "f2"}, {"name", "Ship"}, {"rev", 3}}})}};
  rt.answer("run_context", Json{{"run_id", "run-ctx"}});
  rt.answer("flow_run_state", state);
  rt.answer("flow_node_output", node);
  rt.answer("flow_list", flows);
  rt.answer("flow_put", Json{{"rev", 3}});
  rt.answer("flow_revise", Json{{"flow_id", "f2"}, {"rev", 4}});
  struct Row {
    Json arguments;
    std::vector<Json> sent;  // {"method","params"} in order
    std::string reply;
  };
  // Shared by the rows that name no run: the folder is exchanged for "run-ctx", which the next
  // request then uses.
  const Json ctx_req{{"method", "run_context"}, {"params", Json{{"worktree", "/w/one"}}}};
  const auto req = [](const char* method, Json params) {
    return Json{{"method", method}, {"params", std::move(params)}};
  };
  // The rows also cover equivalent inputs: the node may be given as "node" or "node_id", and a
  // definition as an object or as JSON text. Pause and resume share one method and differ in
  // "paused". The row for "r7" still expects the text of `state`, because the scripted answer
  // doesn't depend on the run asked for.
  const std::vector<Row> rows = {
      // No run named and none in the environment: the run working in the caller's folder.
      {Json{{"action", "run"}},
       {ctx_req, req("flow_run_state", Json{{"run_id", "run-ctx"}})},
       cli::format_run_state(state, std::nullopt)},
      {Json{{"action", "node_output"}, {"node", "impl"}, {"round", 2}},
       {ctx_req, req("flow_node_output", Json{{"node_id", "impl"}, {"round", 2}, {"run_id", "run-ctx"}})},
       cli::format_node_output(node)},
      // A named run is taken as it is.
      {Json{{"action", "run"}, {"run_id", "r7"}},
       {req("flow_run_state", Json{{"run_id", "r7"}})},
       cli::format_run_state(state, std::nullopt)},
      // The id argument replaces the definition's own.
      {Json{{"action", "put"}, {"id", "f2"}, {"def", Json{{"id", "old"}, {"name", "Ship"}}}},
       {req("flow_put", Json{{"agent_id", "ag"}, {"def", Json{{"id", "f2"}, {"name", "Ship"}}}})},
       "saved \u00b7 f2 \u00b7 rev 3"},
      {Json{{"action", "list"}}, {req("flow_list", Json::object())}, cli::format_flow_list(flows)},
      {Json{{"action", "state"}, {"run_id", "r1"}},
       {req("flow_run_state", Json{{"run_id", "r1"}})},
       cli::format_run_state(state, std::nullopt)},
      {Json{{"action", "pause"}, {"run_id", "r1"}},
       {req("flow_pause_run", Json{{"agent_id", "ag"}, {"paused", true}, {"run_id", "r1"}})},
       "paused \u00b7 r1"},
      {Json{{"action", "resume"}, {"run_id", "r1"}},
       {req("flow_pause_run", Json{{"agent_id", "ag"}, {"paused", false}, {"run_id", "r1"}})},
       "resumed \u00b7 r1"},
      {Json{{"action", "approve"}, {"run_id", "r1"}, {"node", "gate"}, {"approve", false}, {"note", "no"}},
       {req("flow_approve", Json{{"agent_id", "ag"},
                                 {"approve", false},
                                 {"node_id", "gate"},
                                 {"note", "no"},
                                 {"run_id", "r1"}})},
       "rejected \u00b7 r1 \u00b7 gate (no)"},
      {Json{{"action", "rerun"}, {"run_id", "r1"}, {"node_id", "impl"}},
       {req("flow_rerun", Json{{"agent_id", "ag"}, {"node_id", "impl"}, {"run_id", "r1"}})},
       "rerun \u00b7 r1 \u00b7 impl"},
      {Json{{"action", "cancel"}, {"run_id", "r1"}},
       {req("flow_cancel_run", Json{{"agent_id", "ag"}, {"run_id", "r1"}})},
       "canceled \u00b7 r1"},
      {Json{{"action", "revise"}, {"run_id", "r1"}, {"def", R"({"id":"f2"})"}},
       {req("flow_revise", Json{{"agent_id", "ag"}, {"def", Json{{"id", "f2"}}}, {"run_id", "r1"}})},
       "revised \u00b7 flow=f2 \u00b7 rev=4 \u00b7 run=r1"},
  };
  std::string input;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    input += call_line(static_cast<int>(i) + 1, "flow", rows[i].arguments) + "\n";
  }
  const auto s = harness::serve_lines(input);
  ASSERT_EQ(s.failure, "");
  // Requests are grouped by connection number, so connection 1 belongs to row 0. This needs each
  // call to open exactly one connection, in the order of the lines.
  std::vector<std::vector<Json>> by_call(rows.size());
  for (const Json& r : rt.seen()) {
    const std::size_t conn = r["conn"].get<std::size_t>();
    // Both bounds come before the index below: a 0 would wrap around when 1 is subtracted from the
    // unsigned value.
    ASSERT_GE(conn, 1u);
    ASSERT_LE(conn, rows.size());
    by_call[conn - 1].push_back(Json{{"method", r["method"]}, {"params", r["params"]}});
  }
  const auto r = results(s.out);
  ASSERT_EQ(r.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Names the failing row by its arguments, since the checks are the same for all rows.
    SCOPED_TRACE(json::dump(rows[i].arguments));
    EXPECT_EQ(by_call[i], rows[i].sent);
    EXPECT_EQ(r[i], text_result(rows[i].reply));
  }
}

TEST(Perform, FlowRunResolutionAndRefusals) {
  TempDir tmp;
  ScopedEnv env;
  env.set("VESK_SOCK", (tmp / "s").string())
      .set("VESK_AGENT_ID", "ag")
      .unset("VESK_RUN")
      .unset("VESK_WORKTREE");
  Recorder rt(tmp / "s");
  rt.answer("snapshot", snapshot_with_task());
  rt.answer("flow_node_output", Json{{"run_id", "run-9"}, {"node_id", "impl"}});
  // Outside a run and a run's folder: the run the calling agent serves as a node.
  auto s =
      harness::serve_lines(call_line(1, "flow", Json{{"action", "node_output"}, {"node", "impl"}}) + "\n");
  // The snapshot comes first, then the node output request that uses the run found in it.
  ASSERT_EQ(rt.seen().size(), 2u);
  EXPECT_EQ(rt.seen()[1]["params"], (Json{{"node_id", "impl"}, {"run_id", "run-9"}}));
  // An agent that serves no run: no run is found and nothing more is sent.
  env.set("VESK_AGENT_ID", "other");
  s = harness::serve_lines(call_line(2, "flow", Json{{"action", "run"}}) + "\n" +
                           call_line(3, "flow", Json{{"action", "node_output"}, {"node", "impl"}}) + "\n");
  const Json no_run = error_result("no run_id: pass --run <id> or run inside an active agentflow run");
  EXPECT_EQ(results(s.out), (std::vector<Json>{no_run, no_run}));
  // Two earlier requests plus one snapshot for each of the two calls, with neither going on to ask
  // about a run.
  ASSERT_EQ(rt.seen().size(), 4u);
  EXPECT_EQ(rt.seen()[3]["method"], "snapshot");
  // The runtime's refusal of a control request, word for word.
  rt.refuse("flow_cancel_run");
  // The run is named, so the refused request needs no lookup before it.
  s = harness::serve_lines(call_line(4, "flow", Json{{"action", "cancel"}, {"run_id", "r1"}}) + "\n");
  EXPECT_EQ(results(s.out), std::vector<Json>{error_result("no such council")});
}

TEST(Perform, CouncilRequests) {
  TempDir tmp;
  ScopedEnv env;
  env.set("VESK_SOCK", (tmp / "s").string()).set("VESK_AGENT_ID", " ag ").unset("VESK_WORKTREE");
  Recorder rt(tmp / "s");
  // One block of each kind: the user's text is shown behind "> " and the assistant's as it is,
  // each on its own line.
  rt.answer("council_read", Json{{"blocks", Json::array({Json{{"kind", "user"}, {"text", "hi"}},
                                                         Json{{"kind", "assistant"}, {"text", "hello"}}})}});
  const auto s = harness::serve_lines(
      call_line(1, "council", Json{{"action", "read"}, {"run_id", "cr-1"}, {"member", 2}}) + "\n" +
      call_line(2, "council", Json{{"action", "list"}}) + "\n");
  ASSERT_EQ(s.failure, "");
  const auto seen = rt.seen();
  ASSERT_EQ(seen.size(), 2u);
  // Agents count members from 1, the runtime from 0; the caller's id goes trimmed.
  EXPECT_EQ(seen[0]["method"], "council_read");
  EXPECT_EQ(seen[0]["params"], (Json{{"agent_id", "ag"}, {"member", 1}, {"run_id", "cr-1"}}));
  EXPECT_EQ(seen[1]["method"], "council_list");
  EXPECT_EQ(seen[1]["params"], (Json{{"agent_id", "ag"}}));
  const auto r = results(s.out);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], text_result("> hi\nhello"));
  // council_list has no scripted answer, so the empty object must read as an empty list and give
  // the hint.
  EXPECT_EQ(r[1], text_result("No councils yet. The user sets them up in Settings \u203a Councils."));
}

}  // namespace
}  // namespace talvo::mcp
