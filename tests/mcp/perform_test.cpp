// Tool calls carried out against a scripted runtime: the exact requests each call sends over its
// own connection, and how the answers come back to the agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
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

constexpr const char* kTaskId = "11111111-2222-4333-8444-555555555555";

// A runtime that answers every request from a table (an empty object for the rest), an "err" for
// the method named in `refuse`, and records each request with the connection it came on.
class Recorder {
 public:
  explicit Recorder(const stdfs::path& sock)
      : rt_(sock, [this](Peer& p) {
          shake(p);
          int conn = 0;
          {
            std::lock_guard lock(m_);
            conn = ++connections_;
          }
          for (;;) {
            const Json req = p.read_request();
            if (req.is_null()) return;
            const std::string method = req["method"];
            Json answer = Json::object();
            {
              std::lock_guard lock(m_);
              seen_.push_back(Json{{"conn", conn}, {"method", method}, {"params", req["params"]}});
              if (const auto it = answers_.find(method); it != answers_.end()) answer = it->second;
            }
            bool refused = false;
            {
              std::lock_guard lock(m_);
              refused = method == refuse_;
            }
            if (refused) {
              p.send(protocol::Frame::err(req["id"], "error", "no such council").to_line() + "\n");
            } else {
              p.answer(req, answer);
            }
          }
        }) {}

  void answer(const std::string& method, Json body) {
    std::lock_guard lock(m_);
    answers_[method] = std::move(body);
  }
  void refuse(const std::string& method) {
    std::lock_guard lock(m_);
    refuse_ = method;
  }
  // The requests after the handshakes, as {"conn","method","params"}.
  std::vector<Json> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  std::mutex m_;
  std::map<std::string, Json> answers_;
  std::vector<Json> seen_;
  int connections_ = 0;
  std::string refuse_;
  ScriptedRuntime rt_;  // last: its thread starts after the rest is built
};

// The tool call's line for `tool` with `arguments`.
std::string call_line(int id, const char* tool, const Json& arguments) {
  return json::dump(Json{{"jsonrpc", "2.0"},
                         {"id", id},
                         {"method", "tools/call"},
                         {"params", Json{{"name", tool}, {"arguments", arguments}}}});
}

// The "result" of each reply line.
std::vector<Json> results(const std::string& out) {
  std::vector<Json> r;
  text::for_each_line(out, [&](std::string_view l) { r.push_back(Json::parse(l)["result"]); });
  return r;
}

Json text_result(const std::string& text) {
  return Json{{"content", Json::array({Json{{"text", text}, {"type", "text"}}})}};
}
Json error_result(const std::string& text) {
  return Json{{"content", Json::array({Json{{"text", text}, {"type", "text"}}})}, {"isError", true}};
}

Json snapshot_with_task() {
  return Json{
      {"tasks", Json::array({Json{{"id", kTaskId}, {"title", "One"}, {"stage", "ready"}}})},
      {"agents",
       Json::array({Json{{"id", "ag"}, {"worktree_id", "w1"}, {"flow", Json{{"run_id", "run-9"}}}}})}};
}

TEST(Perform, BrowserRequests) {
  TempDir tmp;
  ScopedEnv env;
  env.set("VESK_SOCK", (tmp / "s").string()).set("VESK_AGENT_ID", "ag").unset("VESK_WORKTREE");
  Recorder rt(tmp / "s");
  const std::string red = (stdfs::path(TALVO_SOURCE_DIR) / "tests/fixtures/png/red-dot.png").string();
  rt.answer("browser", Json{{"text", "Saved " + red + "\nSaved " + (tmp / "gone.png").string()}});
  const auto s =
      harness::serve_text(call_line(1, "browser", Json{{"action", "click"}, {"target", 12}}) + "\n" +
                          call_line(2, "browser", Json{{"action", "scroll"}}) + "\n" +
                          call_line(3, "browser", Json{{"action", "screenshot"}, {"tab", 2}}) + "\n");
  ASSERT_EQ(s.failure, "");
  const auto seen = rt.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["params"], (Json{{"agent_id", "ag"}, {"op", "click"}, {"args", Json{{"target", "12"}}}}));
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
  rt.answer("browser", Json{{"text", 5}});
  // Outside an agent: the connection opens, no request is sent.
  env.unset("VESK_AGENT_ID");
  auto s = harness::serve_text(call_line(1, "browser", Json{{"action", "ls"}}) + "\n");
  EXPECT_EQ(results(s.out), std::vector<Json>{error_result("not running inside a Vesk agent")});
  EXPECT_TRUE(rt.seen().empty());
  // An empty agent id is sent as it is; an answer without a text is an empty text.
  env.set("VESK_AGENT_ID", "");
  s = harness::serve_text(call_line(2, "browser", Json{{"action", "back"}}) + "\n");
  EXPECT_EQ(results(s.out), std::vector<Json>{text_result("")});
  ASSERT_EQ(rt.seen().size(), 1u);
  EXPECT_EQ(rt.seen()[0]["params"]["agent_id"], "");
  // The runtime's refusal, word for word.
  rt.refuse("browser");
  s = harness::serve_text(call_line(3, "browser", Json{{"action", "reload"}}) + "\n");
  EXPECT_EQ(results(s.out), std::vector<Json>{error_result("no such council")});
}

TEST(Perform, TaskRequests) {
  TempDir tmp;
  ScopedEnv env;
  env.set("VESK_SOCK", (tmp / "s").string()).set("VESK_AGENT_ID", " ag ");
  Recorder rt(tmp / "s");
  rt.answer("snapshot", snapshot_with_task());
  rt.answer("task_unmount", Json{{"task", Json{{"id", kTaskId}, {"title", "One"}}}});
  rt.answer("task_create_hub", Json{{"task", Json{{"id", "hub-1"}}}});
  const auto s = harness::serve_text(
      call_line(1, "task", Json{{"action", "unmount"}, {"task", kTaskId}, {"alias", " api "}}) + "\n" +
      call_line(2, "task", Json{{"action", "log"}, {"task", kTaskId}, {"text", "shipped it"}}) + "\n" +
      call_line(3, "task", Json{{"action", "new"}, {"projects", Json::array({"a", "b"})}, {"title", "Hub"}}) +
      "\n" + call_line(4, "task", Json{{"action", "log"}, {"task", "nope"}, {"text", "x"}}) + "\n");
  ASSERT_EQ(s.failure, "");
  std::vector<Json> sent;
  for (const Json& r : rt.seen()) {
    if (r["method"] != "snapshot") sent.push_back(Json{{"method", r["method"]}, {"params", r["params"]}});
  }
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
  EXPECT_EQ(r[0], text_result("unmounted  api  (One \u00b7 11111111)"));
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
  rt.answer("emit", Json{{"ok", true}, {"event", Json{{"id", "ev-1"}}}});
  rt.answer("event_get", Json{{"event", Json{{"id", "ev-1"}, {"topic", "demo"}}}});
  rt.answer("flow_events", Json{{"events", Json::array()}});
  const auto s =
      harness::serve_text(call_line(1, "flow", Json{{"action", "emit"}, {"topic", "demo"}, {"text", "hi"}}) +
                          "\n" + call_line(2, "flow", Json{{"action", "events"}, {"topic", "demo"}}) + "\n" +
                          call_line(3, "flow", Json{{"action", "event"}, {"event_id", "ev-1"}}) + "\n");
  ASSERT_EQ(s.failure, "");
  const auto seen = rt.seen();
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
  EXPECT_EQ(r[2], text_result("{\n  \"id\": \"ev-1\",\n  \"topic\": \"demo\"\n}"));

  // Inside a run the run is the caller's; no snapshot is needed.
  env.set("VESK_RUN", "run-1");
  (void)harness::serve_text(call_line(4, "flow", Json{{"action", "events"}}) + "\n");
  const auto after = rt.seen();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[4]["method"], "flow_events");
  EXPECT_EQ(after[4]["params"], (Json{{"run_id", "run-1"}}));
}

}  // namespace
}  // namespace talvo::mcp
