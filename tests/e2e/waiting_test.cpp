// Requests that wait on someone else, through the real runtime: browser asks a workbench never
// answers and an agent's waits for its terminal's exit hold none of the threads the other requests
// need, and past their bounds are refused at once. An agent terminal's output limit is capped, so
// a huge one asked for does not grow the runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "agents/holder/holder.h"
#include "base/sync/pool.h"
#include "e2e/repo_runtime.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "support/fake_program.h"
#include "wire/server.h"

namespace talvo {
namespace waiting_test {

using e2e::answer_of;
using e2e::kTurn;
using e2e::RepoRuntime;
using testing::FrameClient;
using namespace std::chrono_literals;

// The answers to "initialize" and "session/load" that wake a sleeping agent, and `prompt` as what
// the agent does with every prompt before it ends the turn.
std::string scenario(const Json& prompt) {
  Json on = {
      {"initialize",
       Json::array({{{"result", {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}}}}})},
      {"session/load", Json::array({{{"result", Json::object()}}})},
  };
  Json actions = prompt;
  actions.push_back({{"result", {{"stopReason", "end_turn"}}}});
  on["session/prompt"] = std::move(actions);
  return Json{{"on", std::move(on)}}.dump();
}

// A request of the agent for its first terminal (the runtime numbers agent terminals from "t0").
Json term_request(const std::string& method, const std::string& id, Json params = Json::object()) {
  params["sessionId"] = "s-1";
  if (method != "terminal/create") params["terminalId"] = "t0";
  return {{"request", method}, {"params", std::move(params)}, {"id", id}};
}

// Whether the agent has received the answer to its request `id`.
bool answered(const testing::FakeAgent& fake, const std::string& id) {
  for (const auto& line : fake.received()) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && !j.contains("method") && j.value("id", Json()) == id) return true;
  }
  return false;
}

// Sends "go" to the sleeping agent (waking it) and waits until it has the answer to `last`.
void prompt_until(RepoRuntime& s, const testing::FakeAgent& fake, const std::string& agent_id,
                  const std::string& last) {
  auto sent = s.c->request("go", "send", Json{{"agent_id", agent_id}, {"text", "go"}}, kTurn);
  ASSERT_TRUE(sent && sent->as_res()) << answer_of(sent);
  ASSERT_TRUE(testing::eventually([&] { return answered(fake, last); }, kTurn));
}

TEST(Waiting, BrowserAsksNobodyAnswersLeaveTheRuntimeToEveryoneElse) {
  RepoRuntime s;
  testing::FakeAgent fake(s.tmp.path(), scenario(Json::array()));
  const auto agent = e2e::sleeping_agent("fake", "s-1");
  ASSERT_NO_FATAL_FAILURE(s.start({e2e::fake_backend(fake, "fake")}, {agent}));
  const auto sock = s.tmp / "data" / "runtime.sock";
  ASSERT_TRUE(s.c->request("warm", "snapshot", Json::object(), kTurn));

  // A workbench that never answers, and a thousand asks over connections each below its cap of
  // requests in flight.
  auto gui = FrameClient::connect(sock);
  ASSERT_TRUE(gui && gui->request("h", "handshake", Json{{"protocol", 12}, {"client", "gui"}}));
  constexpr int kConns = 40;
  constexpr int kAsksEach = 25;
  static_assert(kAsksEach < static_cast<int>(server::kMaxInFlight));
  std::vector<FrameClient> askers;
  for (int i = 0; i < kConns; ++i) {
    auto c = FrameClient::connect(sock);
    ASSERT_TRUE(c);
    askers.push_back(std::move(*c));
  }
  const Json ask = {{"agent_id", agent.id}, {"op", "title"}, {"args", {{"timeout", 600}}}};
  for (auto& c : askers) {
    for (int i = 0; i < kAsksEach; ++i)
      ASSERT_TRUE(c.send(protocol::Frame::req(std::to_string(i), "browser", ask)));
  }

  // Every ask past the waiting bound is refused at once; nothing else is answered.
  const int past_bound = kConns * kAsksEach - static_cast<int>(pool::kMaxWaiting);
  int refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (refused < past_bound && std::chrono::steady_clock::now() < deadline) {
    for (auto& c : askers) {
      while (auto f = c.read_frame(10ms)) {
        if (f->as_event()) continue;
        ASSERT_TRUE(f->as_err()) << f->to_line();
        EXPECT_EQ(f->as_err()->message, pool::kTooManyWaiting);
        ++refused;
      }
    }
  }
  EXPECT_EQ(refused, past_bound);

  // A snapshot is answered, and a send reaches the agent, while every ask still waits for the
  // workbench (each would wait ten minutes).
  for (int i = 0; i < 3; ++i) {
    auto snap = s.c->request("s" + std::to_string(i), "snapshot", Json::object());
    ASSERT_TRUE(snap && snap->as_res()) << answer_of(snap);
  }
  auto sent = s.c->request("send", "send", Json{{"agent_id", agent.id}, {"text", "hello"}}, kTurn);
  ASSERT_TRUE(sent && sent->as_res()) << answer_of(sent);
  for (auto& c : askers) {
    while (auto f = c.read_frame(0ms)) {
      EXPECT_TRUE(f->as_event()) << "an ask was answered: " << f->to_line();
    }
  }
  s.quit();
}

TEST(Waiting, PageAsksWhoseClientsLeftGiveTheirPlacesBackAndAreWithdrawn) {
  RepoRuntime s;
  // A new agent of the backend starts a session of its own.
  Json on = Json::parse(scenario(Json::array()));
  on["on"]["session/new"] = Json::array({{{"result", {{"sessionId", "s-new"}}}}});
  testing::FakeAgent fake(s.tmp.path(), on.dump());
  const auto agent = e2e::sleeping_agent("fake", "s-1");
  ASSERT_NO_FATAL_FAILURE(s.start({e2e::fake_backend(fake, "fake")}, {agent}));
  const auto sock = s.tmp / "data" / "runtime.sock";

  // A workbench that never answers, and more asks than may wait, each from a client of its own.
  auto gui = FrameClient::connect(sock);
  ASSERT_TRUE(gui && gui->request("h", "handshake", Json{{"protocol", 12}, {"client", "gui"}}));
  constexpr int kAsks = 140;
  static_assert(kAsks > static_cast<int>(pool::kMaxWaiting));
  const Json ask = {{"agent_id", agent.id}, {"op", "title"}, {"args", {{"timeout", 600}}}};
  std::vector<FrameClient> askers;
  for (int i = 0; i < kAsks; ++i) {
    auto c = FrameClient::connect(sock);
    ASSERT_TRUE(c && c->send(protocol::Frame::req("ask", "browser", ask)));
    askers.push_back(std::move(*c));
  }
  std::vector<std::string> asked;
  while (asked.size() < pool::kMaxWaiting) {
    auto f = gui->read_frame(kTurn);
    ASSERT_TRUE(f) << "the workbench was asked " << asked.size() << " times";
    if (const auto* ev = f->as_event(); ev != nullptr && ev->method == "browser.request")
      asked.push_back(ev->params.value("req_id", ""));
  }

  // The clients leave: their places come back, so a create that waits for its agent runs and
  // succeeds, and the workbench's late answer to an ask nobody waits for is not taken.
  askers.clear();
  auto created = s.c->request("c", "create_agent",
                              Json{{"backend", "fake"}, {"worktree_id", "w-main"}, {"wait", true}}, kTurn);
  ASSERT_TRUE(created && created->as_res()) << answer_of(created);
  for (const std::string& id : {asked.front(), asked.back()}) {
    auto reply = gui->request("r", "browser_reply", Json{{"req_id", id}, {"body", "late"}});
    ASSERT_TRUE(reply && reply->as_res()) << answer_of(reply);
    EXPECT_EQ(reply->as_res()->body, Json({{"taken", false}}));
  }
  s.quit();
}

TEST(Waiting, AnAgentWaitingOnItsTerminalThousandsOfTimesStartsNoThreadForEach) {
  RepoRuntime s;
  constexpr int kWaits = 5000;
  const Json wait = {{"jsonrpc", "2.0"},
                     {"id", "$n"},
                     {"method", "terminal/wait_for_exit"},
                     {"params", {{"sessionId", "s-1"}, {"terminalId", "t0"}}}};
  testing::FakeAgent fake(
      s.tmp.path(), scenario(Json::array(
                        {term_request("terminal/create", "create", {{"command", testing::while_test_runs()}}),
                         {{"send_repeat", wait}, {"times", kWaits}},
                         term_request("terminal/output", "output")})));
  const auto agent = e2e::sleeping_agent("fake", "s-1");
  ASSERT_NO_FATAL_FAILURE(s.start({e2e::fake_backend(fake, "fake")}, {agent}));
  ASSERT_NO_FATAL_FAILURE(prompt_until(s, fake, agent.id, "output"));

  // The agent's requests are taken in order: by the answer to the output request, every wait has
  // either started or been refused.
  EXPECT_LT(s.rt->status_number("Threads"), 150);
  int refused = 0;
  for (const auto& line : fake.received()) {
    if (line.find(pool::kTooManyWaiting) != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, kWaits - static_cast<int>(holder::kMaxTerminalWaits));
  s.quit();
}

TEST(Waiting, AHugeTerminalOutputLimitDoesNotGrowTheRuntime) {
  RepoRuntime s;
  testing::FakeAgent fake(s.tmp.path(),
                          scenario(Json::array({term_request("terminal/create", "create",
                                                             {{"command", "head"},
                                                              {"args", {"-c", "300000000", "/dev/zero"}},
                                                              {"outputByteLimit", 4000000000}}),
                                                term_request("terminal/wait_for_exit", "wait"),
                                                term_request("terminal/release", "release")})));
  const auto agent = e2e::sleeping_agent("fake", "s-1");
  // A checked build's allocator keeps freed memory aside (up to 256 MiB) to catch late uses: kept
  // small here, the resident size counts what the runtime holds, not what it already let go.
  const char* asan = std::getenv("ASAN_OPTIONS");
  s.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "quarantine_size_mb=16");
  ASSERT_NO_FATAL_FAILURE(s.start({e2e::fake_backend(fake, "fake")}, {agent}));
  // Measured as growth over the runtime's own size at the start, which depends on what it links.
  const auto before = s.rt->status_number("VmRSS");
  ASSERT_NO_FATAL_FAILURE(prompt_until(s, fake, agent.id, "release"));
  EXPECT_LT(s.rt->status_number("VmRSS") - before, 128 * 1024)
      << "resident at the start: " << before << " kB";
  s.quit();
}

}  // namespace waiting_test
}  // namespace talvo
