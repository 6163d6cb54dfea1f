// `talvo-cli mcp` as an MCP client that we did not write sees it: the official SDK's client
// (tests/peers/mcp-client.mjs) starts the server against a running runtime, shakes hands, lists
// the tools and calls them, while a stand-in workbench answers the page requests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/common/text.h"
#include "base/json/json.h"
#include "base/system/proc.h"
#include "store/registry/registry.h"
#include "support/base/temp_dir.h"
#include "support/client.h"
#include "support/records.h"
#include "support/runtime_process.h"

namespace talvo::mcp {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::FrameClient;
using testing::RuntimeProcess;
using testing::TempDir;

// The workbench's side of the page requests: shakes hands as "gui" and answers the first
// "browser.request" with `text`.
class Workbench {
 public:
  Workbench(const stdfs::path& sock, std::string text) : client_(FrameClient::connect(sock)) {
    if (!client_ || !client_->request("h", "handshake", Json{{"protocol", 12}, {"client", "gui"}})) return;
    thread_ = std::thread([this, text = std::move(text)] {
      std::optional<protocol::Frame> ev;
      while ((ev = client_->read_frame(120s)) &&
             !(ev->as_event() && ev->as_event()->method == "browser.request")) {
      }
      if (!ev) return;
      asked_ = ev->as_event()->params;
      client_->request("r", "browser_reply",
                       Json{{"req_id", asked_["req_id"]}, {"body", Json{{"text", text}}}});
    });
  }
  ~Workbench() {
    if (thread_.joinable()) thread_.join();
  }
  bool ready() const { return thread_.joinable(); }
  // The request the workbench was asked; read after the client has its answer.
  const Json& asked() const { return asked_; }

 private:
  std::optional<FrameClient> client_;
  Json asked_;
  std::thread thread_;
};

// A data root whose registry holds the project folder `proj` with the worktree "w1", its task "t1"
// and the agent "a1" on it.
void write_registry(const TempDir& tmp) {
  const stdfs::path folder = tmp / "proj";
  stdfs::create_directories(folder);
  registry::Registry reg;
  reg.projects.push_back(testing::one_tree_project(folder, "w1", "proj"));
  reg.projects[0].kind = protocol::ProjectKind::folder;
  reg.projects[0].worktrees[0].task = "t1";
  registry::TaskRec task;
  task.id = "t1";
  task.project_id = "p1";
  task.title = "Ship the server";
  task.worktree_id = "w1";
  reg.tasks.push_back(task);
  registry::AgentRec agent;
  agent.id = "a1";
  agent.worktree_id = "w1";
  agent.backend = "none";
  reg.agents.push_back(agent);
  ASSERT_TRUE(reg.save(tmp / "data" / "registry.json").has_value());
}

// The server's variables: the runtime's socket, and the agent "a1" in the worktree `proj`.
std::string server_env(const TempDir& tmp) {
  return json::dump(Json{{"VESK_SOCK", (tmp / "data" / "runtime.sock").string()},
                         {"VESK_AGENT_ID", "a1"},
                         {"VESK_WORKTREE", (tmp / "proj").string()}});
}

proc::Command node_peer(std::string_view script) {
  proc::Command node;
  node.program = "node";
  node.args = {(stdfs::path(TALVO_SOURCE_DIR) / "tests/peers" / script).string(),
               testing::talvo_cli_program().string(), "mcp"};
  return node;
}

TEST(SdkClient, DrivesTheToolsOfARunningRuntime) {
  TempDir tmp;
  write_registry(tmp);
  const stdfs::path data = tmp / "data";
  auto rt = RuntimeProcess::start(data);
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(rt->wait_listening());

  const stdfs::path png = stdfs::path(TALVO_SOURCE_DIR) / "tests/fixtures/png/red-dot.png";
  Workbench workbench(data / "runtime.sock", "Saved " + png.string());
  ASSERT_TRUE(workbench.ready());

  proc::Command node = node_peer("mcp-client.mjs");
  node.set_env("MCP_SERVER_ENV", server_env(tmp));
  node.set_env(
      "MCP_CALLS",
      json::dump(Json::array({
          Json{{"name", "flow"}, {"arguments", Json{{"action", "emit"}, {"topic", "demo"}, {"text", "hi"}}}},
          Json{{"name", "task"}, {"arguments", Json{{"action", "show"}}}},
          Json{{"name", "browser"}, {"arguments", Json{{"action", "screenshot"}}}},
          Json{{"name", "browser"}, {"arguments", Json{{"action", "Click"}}}},
          Json{
              {"name", "flow"},
              {"arguments",
               Json{
                   {"action", "put"},
                   {"id", "demo"},
                   {"def",
                    R"({"name":"Demo","workdir":{"mode":"worktree","project":"p1"},"nodes":[{"id":"g","kind":"approval"}],"edges":[]})"}}}},
          Json{{"name", "flow"}, {"arguments", Json{{"action", "list"}}}},
          Json{{"name", "council"}, {"arguments", Json{{"action", "list"}}}},
      })));
  // Nothing of this process's own VESK_ variables reaches the server but what MCP_SERVER_ENV names.
  node.set_env("VESK_SOCK", "/nonexistent");
  auto ran = proc::run(node, {.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(ran) << ran.error().fmt();
  ASSERT_EQ(ran->code, 0) << ran->err;
  const Json got = Json::parse(ran->out);

  EXPECT_EQ(got["protocolVersion"], "2025-11-25");
  EXPECT_EQ(got["serverInfo"], (Json{{"name", "vesk"}, {"version", "2.3.0"}}));
  EXPECT_TRUE(std::string(got["instructions"]).starts_with("Vesk's built-in tools:"));
  EXPECT_EQ(got["tools"], (Json::array({"browser", "task", "flow", "council"})));
  const Json& results = got["results"];
  ASSERT_EQ(results.size(), 7u) << got.dump();

  // emit: the receipt, and the event on the bus's log with the agent as its sender.
  ASSERT_FALSE(results[0].contains("isError")) << results[0].dump();
  const Json receipt = Json::parse(std::string(results[0]["content"][0]["text"]));
  EXPECT_EQ(receipt["ok"], true);
  EXPECT_EQ(receipt["deduped"], false);
  std::ifstream log(data / "flows" / "events.jsonl");
  std::stringstream events;
  events << log.rdbuf();
  bool found = false;
  text::for_each_line(events.str(), [&](std::string_view line) {
    const Json ev = Json::parse(line);
    if (ev.value("topic", "") == "demo" && ev.value("id", Json()) == receipt["event_id"]) found = true;
  });
  EXPECT_TRUE(found) << events.str();

  // task show without a task: the calling agent's task.
  ASSERT_FALSE(results[1].contains("isError")) << results[1].dump();
  const std::string sheet = results[1]["content"][0]["text"];
  EXPECT_TRUE(sheet.starts_with("Ship the server\nid:       t1\n")) << sheet;

  // The screenshot: the workbench's text and the picture it names.
  ASSERT_FALSE(results[2].contains("isError")) << results[2].dump();
  const Json& items = results[2]["content"];
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0], (Json{{"type", "text"}, {"text", "Saved " + png.string()}}));
  EXPECT_EQ(items[1]["type"], "image");
  EXPECT_EQ(items[1]["mimeType"], "image/png");
  EXPECT_EQ(items[1]["data"],
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC");
  EXPECT_EQ(workbench.asked()["agent_id"], "a1");
  EXPECT_EQ(workbench.asked()["worktree_id"], "w1");
  EXPECT_EQ(workbench.asked()["op"], "screenshot");

  // A refused argument is a tool error the SDK reads as such.
  EXPECT_EQ(results[3]["isError"], true);
  EXPECT_TRUE(std::string(results[3]["content"][0]["text"]).ends_with(", got \"Click\""))
      << results[3].dump();

  // A definition saved under the id the call names, then listed; no council is set up.
  EXPECT_EQ(results[4]["content"][0]["text"], "saved \u00b7 demo \u00b7 rev 1") << results[4].dump();
  EXPECT_EQ(results[5]["content"][0]["text"], "flow  demo  Demo  rev 1") << results[5].dump();
  EXPECT_EQ(results[6]["content"][0]["text"],
            "No councils yet. The user sets them up in Settings \u203a Councils.")
      << results[6].dump();
}

// While one call waits on a page that does not answer, the server answers another call, a ping
// and two requests it refuses (each under its own id); the waiting call's cancellation ends it, so
// the server leaves as soon as its input closes.
TEST(SdkClient, AWaitingCallHoldsNothingAndItsCancellationEndsIt) {
  TempDir tmp;
  write_registry(tmp);
  const stdfs::path data = tmp / "data";
  auto rt = RuntimeProcess::start(data);
  ASSERT_NE(rt, nullptr);
  // A workbench that takes page requests and never answers them.
  auto workbench = rt->connect();
  ASSERT_TRUE(workbench);
  ASSERT_TRUE(workbench->request("h", "handshake", Json{{"protocol", 12}, {"client", "gui"}}));

  proc::Command node = node_peer("mcp-concurrent.mjs");
  node.set_env("MCP_SERVER_ENV", server_env(tmp));
  node.set_env("MCP_SLOW_CALL",
               json::dump(Json{{"name", "browser"},
                               {"arguments", Json{{"action", "wait"}, {"for", "#never"}, {"timeout", 300}}}}));
  node.set_env("MCP_QUICK_CALL",
               json::dump(Json{{"name", "council"}, {"arguments", Json{{"action", "list"}}}}));
  auto ran = proc::run(node, {.timeout = std::chrono::seconds(180)});
  ASSERT_TRUE(ran) << ran.error().fmt();
  ASSERT_EQ(ran->code, 0) << ran->err;
  // Not const: a member missing from a broken answer reads as null.
  Json got = Json::parse(ran->out);

  EXPECT_EQ(got["quick"]["result"]["content"][0]["text"],
            "No councils yet. The user sets them up in Settings \u203a Councils.")
      << got.dump();
  // Both answered while the slow call still waited.
  EXPECT_EQ(got["quick"]["slow_waits"], true) << got.dump();
  EXPECT_FALSE(got["ping"].contains("thrown")) << got.dump();
  EXPECT_EQ(got["ping"]["slow_waits"], true) << got.dump();
  for (const auto& [name, why] : {std::pair{"deep", "recursion limit exceeded"},
                                  std::pair{"large", "a line may hold at most 4194304 bytes"}}) {
    EXPECT_EQ(got[name]["code"], -32600) << got.dump();
    EXPECT_NE(got[name].value("thrown", "").find(why), std::string::npos) << got.dump();
  }
  // The waiting call ended by its cancellation (it had no answer to give), and the server left by
  // itself when its input closed: nothing of that call was still running.
  EXPECT_TRUE(got["slow"].contains("thrown")) << got.dump();
  EXPECT_EQ(got["exit"]["code"], 0) << got.dump();
  EXPECT_EQ(got["exit"]["signal"], nullptr) << got.dump();
}

}  // namespace
}  // namespace talvo::mcp
