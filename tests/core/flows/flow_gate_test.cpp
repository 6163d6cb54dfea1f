// The engine's gate: an operation routes the events offered before it began (those no drainer
// has taken yet among them), and none offered after, however many keep coming; the drainer lets a waiting operation go first and routes the
// rest afterwards, in the order offered; the lock goes to its takers in the order they asked, so
// one that asks later never routes what came after an operation before it.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/latch.h"
#include "base/sync/locks.h"
#include "core/flows/flow_gate.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::flow {
namespace {

using namespace std::chrono_literals;

bus::BusEvent offered_event(std::string id) {
  bus::BusEvent e;
  e.id = std::move(id);
  e.ts = 1;
  e.topic = "load.test";
  e.source = bus::EventSource::cli();
  e.data = Json::object();
  return e;
}

struct GateFixture {
  testing::TempDir dir;
  paths::Paths paths;
  std::unique_ptr<Gate> gate;
  sync::Synchronized<std::vector<std::string>> routed;
  // The router stops in the event named "first" until `release` is set, with `entered` set.
  sync::Latch entered;
  sync::Latch release;
  std::thread drainer;

  GateFixture() {
    paths.root = dir.path();
    gate = std::make_unique<Gate>(Engine::load(paths));
    gate->set_router([this](Engine&, const bus::BusEvent& event, Gate::After&) {
      if (event.id == "first") {
        entered.set();
        release.wait();
      }
      routed.lock()->push_back(event.id);
    });
  }
  ~GateFixture() {
    release.set();
    if (drainer.joinable()) drainer.join();
  }
  // Offers the event; starts the drainer as the publish hook does when the gate asks for one.
  void offer(const std::string& id) {
    if (!gate->offer(offered_event(id))) return;
    if (drainer.joinable()) drainer.join();
    drainer = std::thread([this] {
      for (;;) {
        gate->route_offered();
        if (gate->drainer_may_stop()) return;
      }
    });
  }
  std::vector<std::string> routed_now() { return *routed.lock(); }
};

TEST(FlowGate, AnOperationRoutesWhatCameBeforeItAndLeavesWhatCameAfterToTheDrainer) {
  GateFixture f;
  f.offer("first");
  ASSERT_TRUE(f.entered.wait_for(60s));
  // While the drainer routes the first event, more come that it has not taken: the operation that
  // begins then routes them itself, before its own work (the drainer lets it go first). More
  // events come after it began: those are the drainer's, after the operation.
  std::vector<std::string> before{"first"};
  for (int i = 0; i < 5; ++i) {
    before.push_back("before-" + std::to_string(i));
    f.offer(before.back());
  }
  std::vector<std::string> seen_by_operation;
  std::thread operation([&] {
    auto engine = f.gate->lock();
    seen_by_operation = f.routed_now();
  });
  ASSERT_TRUE(testing::eventually([&] { return f.gate->waiting_operations() == 1; }, 60s));
  for (int i = 0; i < 50; ++i) f.offer("later-" + std::to_string(i));
  f.release.set();
  operation.join();
  EXPECT_EQ(seen_by_operation, before);

  std::vector<std::string> all = before;
  for (int i = 0; i < 50; ++i) all.push_back("later-" + std::to_string(i));
  EXPECT_TRUE(testing::eventually([&] { return f.routed_now() == all; }, 60s)) << f.routed_now().size();
  // An operation after them sees them all.
  f.gate->with([&](Engine&) { EXPECT_EQ(f.routed_now(), all); });
}

TEST(FlowGate, TheLockGoesInTheOrderAskedSoALaterTakerNeverRoutesBeforeAWaitingOperation) {
  GateFixture f;
  // Round after round the test holds the lock while an operation waits for it, then lets it go
  // and at once, from the running thread, offers an event and asks for the lock itself: a lock
  // that goes to whoever grabs it first lets the later taker route its event before the operation.
  for (int round = 0; round < 20; ++round) {
    const std::string after = "after-" + std::to_string(round);
    std::optional<Gate::Guard> held(f.gate->lock());
    std::vector<std::string> seen_by_operation;
    std::thread operation([&] {
      auto engine = f.gate->lock();
      seen_by_operation = f.routed_now();
    });
    ASSERT_TRUE(testing::eventually([&] { return f.gate->waiting_operations() == 1; }, 60s));
    held.reset();
    (void)f.gate->offer(offered_event(after));
    { auto later = f.gate->lock(); }
    operation.join();
    EXPECT_EQ(std::ranges::count(seen_by_operation, after), 0) << "round " << round;
    EXPECT_EQ(f.routed_now().back(), after) << "round " << round;
  }
}

TEST(FlowGate, QueuedWorkIsDoneInItsPlaceAmongTheOfferedEvents) {
  GateFixture f;
  {
    // Held while everything is offered: the next taker routes it all, in order.
    auto held = f.gate->lock();
    f.offer("one");
    (void)f.gate->offer([&](Engine&, Gate::After&) { f.routed.lock()->push_back("work"); });
    f.offer("two");
  }
  EXPECT_TRUE(testing::eventually(
      [&] {
        return f.routed_now() == std::vector<std::string>{"one", "work", "two"};
      },
      60s))
      << Json(f.routed_now()).dump();
}

}  // namespace
}  // namespace talvo::flow
