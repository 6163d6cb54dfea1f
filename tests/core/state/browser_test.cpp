// The browser broker between agents' requests and the workbench's answers, and how long a
// request waits for its answer.
#include "core/state/browser.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace talvo::browser {
namespace {

using namespace std::chrono_literals;

// The event sink the broker sends through, read as the workbench would: the req_id of each
// "browser.request" event, in the order they were sent.
class Workbench final : public state::EventSink {
 public:
  void send_event(std::string method, Json params) override {
    if (method == "browser.request") (void)requests_.sender.send(params.value("req_id", ""));
  }
  std::string next_request() { return requests_.receiver.recv_for(10s).value_or(""); }

 private:
  sync::Channel<std::string> requests_ = sync::Channel<std::string>::unbounded();
};

TEST(BrowserBroker, AnswersReachTheirOwnRequestOnce) {
  Broker broker;
  EXPECT_FALSE(broker.has_gui());
  broker.workbench_joined();
  EXPECT_TRUE(broker.has_gui());
  Workbench gui;

  // Two agents at once; the workbench answers them in the other order, the first with an error.
  Result<Json> first, second;
  std::jthread a([&] { first = broker.ask(gui, Json{{"agent_id", "a"}}, 10s); });
  const std::string id_a = gui.next_request();
  std::jthread b([&] { second = broker.ask(gui, Json{{"agent_id", "b"}}, 10s); });
  const std::string id_b = gui.next_request();
  ASSERT_NE(id_a, id_b);
  EXPECT_TRUE(broker.reply(id_b, Json{{"title", "B"}}));
  EXPECT_TRUE(broker.reply(id_a, std::unexpected(std::string("no such tab"))));
  a.join();
  b.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().fmt(), "no such tab");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->dump(), R"({"title":"B"})");
  // Already answered: a repeated reply is not taken.
  EXPECT_FALSE(broker.reply(id_a, Json(nullptr)));
}

TEST(BrowserBroker, ALateAnswerIsNotTaken) {
  Broker broker;
  broker.workbench_joined();
  Workbench gui;
  Result<Json> answer;
  std::jthread agent([&] { answer = broker.ask(gui, Json::object(), 1s); });
  const std::string id = gui.next_request();
  agent.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().fmt(), "The page didn't answer within 1s.");
  EXPECT_FALSE(broker.reply(id, Json(nullptr)));
}

TEST(BrowserBroker, AReplyAtTheMomentOfTheTimeOutIsTakenOnlyWhenTheAskReturnsIt) {
  // An ask that waits no time gives up while the workbench answers, so the reply lands before, at
  // or after the giving up; whichever it is, the reply is told "taken" exactly when the agent gets
  // the answer, never for an answer that nobody reads.
  Broker broker;
  broker.workbench_joined();
  Workbench gui;
  for (int round = 0; round < 2000; ++round) {
    Result<Json> answer;
    std::jthread agent([&] { answer = broker.ask(gui, Json::object(), 0s); });
    const bool taken = broker.reply(gui.next_request(), Json{{"round", round}});
    agent.join();
    ASSERT_EQ(taken, answer.has_value()) << "round " << round;
    if (taken) {
      EXPECT_EQ(answer->dump(), fmt::format(R"({{"round":{}}})", round));
    }
  }
}

TEST(BrowserWait, FromTheTimeoutArgument) {
  struct Case {
    const char* args;
    long seconds;
  } cases[] = {{R"({"timeout": 1000})", 600}, {R"({"timeout": "30"})", 60},
               {R"({"timeout": 10})", 15},    {R"({})", 60},
               {R"({"timeout": -3})", 60},    {R"({"timeout": 595})", 600},
               {R"({"timeout": 0})", 5},      {R"({"timeout": 2.5})", 60}};
  for (const auto& c : cases) EXPECT_EQ(browser::wait_for(Json::parse(c.args)).count(), c.seconds) << c.args;
}

}  // namespace
}  // namespace talvo::browser
