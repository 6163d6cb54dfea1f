// Browser requests through the real runtime: an agent's `browser` request reaches the workbench
// (a client whose handshake names it "gui") as a "browser.request" event, and the workbench's
// `browser_reply` becomes the agent's answer. Other clients neither see the event nor answer it.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/base/temp_dir.h"
#include "support/client.h"
#include "support/runtime_process.h"

namespace talvo {
namespace {

using testing::FrameClient;
using testing::RuntimeProcess;
using testing::TempDir;
using namespace std::chrono_literals;

TEST(Browser, TheWorkbenchAnswersAnAgentsPageRequest) {
  TempDir tmp;
  // The request below names only the agent, so the runtime can learn the worktree id "w1" only
  // through this registry: agent a1 points at w1, and w1 sits in project p1.
  const Json worktree{
      {"id", "w1"}, {"path", tmp.path().string()}, {"name", "main"}, {"is_main", true}, {"lost", false}};
  const Json project{{"id", "p1"},
                     {"path", tmp.path().string()},
                     {"kind", "folder"},
                     {"alias", "p"},
                     {"worktrees", Json::array({worktree})}};
  const Json agent{{"id", "a1"}, {"worktree_id", "w1"}, {"backend", "claude"}, {"status", "idle"}};
  // Written before the runtime starts, in the folder it is started on, so that a1 is already known
  // when the first request names it.
  testing::write_file(
      tmp / "registry.json",
      Json{{"projects", Json::array({project})}, {"agents", Json::array({agent})}, {"tasks", Json::array()}}
          .dump());
  auto rt = RuntimeProcess::start(tmp.path());
  ASSERT_NE(rt, nullptr);
  // Connected but not yet greeted: until its handshake names it "gui", this connection doesn't
  // count as the workbench, which the refusal below depends on.
  auto gui = rt->connect();
  auto other = FrameClient::connect(tmp / "runtime.sock");
  auto agent_side = FrameClient::connect(tmp / "runtime.sock");
  ASSERT_TRUE(gui && other && agent_side);
  ASSERT_TRUE(other->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
  ASSERT_TRUE(agent_side->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));

  // No workbench yet: refused at once.
  auto refused = agent_side->request("b0", "browser", Json{{"agent_id", "a1"}, {"op", "open"}});
  ASSERT_TRUE(refused && refused->as_err()) << (refused ? refused->to_line() : "no answer");
  EXPECT_NE(refused->to_line().find("The Vesk window isn't open"), std::string::npos);

  ASSERT_TRUE(gui->request("h", "handshake", Json{{"protocol", 12}, {"client", "gui"}}));
  // Sent without waiting: the answer comes only after the workbench replies further down on this
  // same thread, so a blocking request here would stall the test.
  ASSERT_TRUE(agent_side->send(protocol::Frame::req(
      "b1", "browser", Json{{"agent_id", "a1"}, {"op", "title"}, {"args", {{"timeout", 5}}}})));

  std::optional<protocol::Frame> ev;
  // Passes over unrelated frames. The 10 s limit applies to each read, and a read that yields
  // nothing leaves `ev` empty for the assertion below.
  while ((ev = gui->read_frame(10s)) && !(ev->as_event() && ev->as_event()->method == "browser.request")) {
  }
  ASSERT_TRUE(ev);
  const Json& params = ev->as_event()->params;
  EXPECT_EQ(params["agent_id"], "a1");
  EXPECT_EQ(params["worktree_id"], "w1");
  EXPECT_EQ(params["op"], "title");
  const std::string req_id = params["req_id"];

  // Only the workbench's answer is taken.
  auto stolen = other->request("r0", "browser_reply", Json{{"req_id", req_id}, {"body", "forged"}});
  // A reply from the wrong client is answered normally with taken false, and it doesn't use up
  // `req_id`: the workbench's reply with the same id is still taken.
  ASSERT_TRUE(stolen && stolen->as_res());
  EXPECT_EQ(stolen->as_res()->body.dump(), R"({"taken":false})");
  auto taken = gui->request("r1", "browser_reply", Json{{"req_id", req_id}, {"body", {{"title", "Docs"}}}});
  ASSERT_TRUE(taken && taken->as_res());
  EXPECT_EQ(taken->as_res()->body.dump(), R"({"taken":true})");

  std::optional<protocol::Frame> answer;
  // b0 was answered earlier, so the first result or error on this connection belongs to b1; events
  // before it are skipped.
  while ((answer = agent_side->read_frame(10s)) && !answer->as_res() && !answer->as_err()) {
  }
  ASSERT_TRUE(answer && answer->as_res()) << (answer ? answer->to_line() : "no answer");
  EXPECT_EQ(answer->as_res()->body.dump(), R"({"title":"Docs"})");
}

}  // namespace
}  // namespace talvo
