// The browser broker between agents' requests and the workbench's answers.
#include "core/browser.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::browser {
namespace {

using namespace std::chrono_literals;

// Reads the req_id of each "browser.request" event as the workbench would.
class Workbench {
 public:
  explicit Workbench(server::EventChannel& events) : sub_(events.subscribe()) {}
  std::string next_request() {
    auto received = sub_.recv_for(10s);
    if (!received) return "";
    const auto& frame = *std::get<std::shared_ptr<const protocol::Frame>>(*received);
    return frame.as_event()->params["req_id"];
  }

 private:
  decltype(std::declval<server::EventChannel&>().subscribe()) sub_;
};

TEST(BrowserBroker, AnswersReachTheirOwnRequestOnce) {
  server::EventChannel events;
  Broker broker;
  EXPECT_FALSE(broker.has_gui());
  broker.workbench_joined();
  EXPECT_TRUE(broker.has_gui());
  Workbench gui(events);

  // Two agents at once; the workbench answers them in the other order, the first with an error.
  Result<Json> first, second;
  std::jthread a([&] { first = broker.ask(events, Json{{"agent_id", "a"}}, 10s); });
  const std::string id_a = gui.next_request();
  std::jthread b([&] { second = broker.ask(events, Json{{"agent_id", "b"}}, 10s); });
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
  server::EventChannel events;
  Broker broker;
  broker.workbench_joined();
  Workbench gui(events);
  Result<Json> answer;
  std::jthread agent([&] { answer = broker.ask(events, Json::object(), 1s); });
  const std::string id = gui.next_request();
  agent.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().fmt(), "The page didn't answer within 1s.");
  EXPECT_FALSE(broker.reply(id, Json(nullptr)));
}

}  // namespace
}  // namespace talvo::browser
