// A socket connection's reading: one thread holds it at a time and no input reported meanwhile is
// lost, the cap parks it, the set's watch follows it, the connection's end stops it, and a
// request the lingering thread runs with the watch off is handed over exactly when its allowance
// passes, by a timer that stands where the next run needs it without being set for every request.
#include "wire/server_reader.h"

#include <sys/timerfd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/patience.h"
#include "support/fake_program.h"
#include "wire/server.h"

namespace talvo::server::detail {
namespace {

using namespace std::chrono_literals;
using talvo::testing::eventually;
using Clock = Reader::Clock;
using Ended = Reader::Ended;
using Keep = Reader::Keep;
using Next = Reader::Next;
using State = Reader::State;

constexpr auto kAllowance = Reader::kAllowance;

const char* name(State s) {
  switch (s) {
    case State::idle: return "idle";
    case State::reading: return "reading";
    case State::parked: return "parked";
    case State::lingering: return "lingering";
    case State::running: return "running";
    case State::stopped: return "stopped";
  }
  return "?";
}

// A reader and the count of requests in flight, bytes of answers not yet written and large answers
// being made it looks at; `reach` moves it into a state the way the server does.
struct Fixture {
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> answer_bytes{0};
  std::atomic<std::size_t> making_large{0};
  Reader reader{in_flight, answer_bytes, making_large};
  const Clock::time_point t0 = Clock::now();

  void reach(State s) {
    switch (s) {
      case State::idle: break;
      case State::reading: ASSERT_TRUE(reader.take()); break;
      case State::parked:
        ASSERT_TRUE(reader.take());
        in_flight = kMaxInFlight;
        ASSERT_EQ(reader.done_reading(Ended::at_cap, Keep::none, t0), Next::let_go);
        break;
      case State::lingering: ASSERT_TRUE(reader.linger()); break;
      case State::running:
        ASSERT_TRUE(reader.linger());
        ASSERT_EQ(reader.done_reading(Ended::drained, Keep::to_run, t0), Next::run);
        break;
      case State::stopped: reader.wind_down(); break;
    }
    ASSERT_EQ(reader.state(), s);
  }
};

constexpr State kStates[] = {State::idle,      State::reading, State::parked,
                             State::lingering, State::running, State::stopped};

// Whoever holds the reading keeps it: a thread the set wakes for input meanwhile neither takes it
// nor lingers, and the holder reads once more, holding it still, before it can let go; the report
// counts once.
TEST(SocketReader, OneThreadHoldsTheReadingAndInputReportedMeanwhileIsReadBeforeItGoes) {
  const struct {
    State held;
    // The holder's way back to its next look at the input; what that look says.
    std::function<Next(Fixture&)> looks;
    Next after;  // and the look after that one
  } cases[] = {
      {State::reading, [](Fixture& f) { return f.reader.done_reading(Ended::drained, Keep::none, f.t0); },
       Next::let_go},
      {State::parked,
       [](Fixture& f) {
         f.in_flight = kMaxInFlight - 1;
         EXPECT_TRUE(f.reader.resume());
         return f.reader.done_reading(Ended::drained, Keep::none, f.t0);
       },
       Next::let_go},
      {State::lingering,
       [](Fixture& f) { return f.reader.done_reading(Ended::drained, Keep::to_wait, f.t0); }, Next::wait},
      {State::running,
       [](Fixture& f) {
         EXPECT_TRUE(f.reader.ran());
         return f.reader.done_reading(Ended::drained, Keep::to_wait, f.t0);
       },
       Next::wait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name(c.held));
    Fixture f;
    f.reach(c.held);
    EXPECT_FALSE(f.reader.take());
    EXPECT_FALSE(f.reader.linger());
    EXPECT_EQ(f.reader.state(), c.held);
    EXPECT_EQ(c.looks(f), Next::read_again);
    EXPECT_EQ(f.reader.done_reading(Ended::drained, c.after == Next::wait ? Keep::to_wait : Keep::none, f.t0),
              c.after);
  }
  Fixture f;
  EXPECT_TRUE(f.reader.take());
  EXPECT_EQ(f.reader.done_reading(Ended::drained, Keep::none, f.t0), Next::let_go);
  EXPECT_EQ(f.reader.state(), State::idle);
  EXPECT_TRUE(f.reader.take()) << "a report after the reading went back takes it";
}

TEST(SocketReader, TheSetWatchesTheInputExceptWhileTheLingeringThreadHoldsIt) {
  for (const State s : kStates) {
    SCOPED_TRACE(name(s));
    Fixture f;
    f.reach(s);
    EXPECT_EQ(f.reader.watched(), s != State::lingering && s != State::running);
  }
  // Letting go from either brings the watch back.
  Fixture lingered;
  lingered.reach(State::lingering);
  EXPECT_EQ(lingered.reader.done_reading(Ended::drained, Keep::none, lingered.t0), Next::let_go);
  EXPECT_TRUE(lingered.reader.watched());
  Fixture ran;
  ran.reach(State::running);
  ASSERT_TRUE(ran.reader.ran());
  EXPECT_EQ(ran.reader.done_reading(Ended::at_cap, Keep::to_run, ran.t0), Next::read_again)
      << "room under the cap: reads on";
  ran.in_flight = kMaxInFlight;
  EXPECT_EQ(ran.reader.done_reading(Ended::at_cap, Keep::to_run, ran.t0), Next::let_go);
  EXPECT_EQ(ran.reader.state(), State::parked);
  EXPECT_TRUE(ran.reader.watched());
}

// At either cap, requests in flight or bytes of answers not yet written, the reading parks, and
// only room under both caps takes it back; room that came back before the reader parked has it
// read on, since nobody is woken for that room.
TEST(SocketReader, AtEitherCapTheReadingParksUntilRoomComesBackUnderBoth) {
  struct Held {
    std::size_t in_flight;
    std::size_t answer_bytes;
    bool room;
    std::size_t making_large = 0;
  };
  const struct {
    const char* cap;
    Held at;
    std::vector<Held> then;  // what drains next, and whether the reading is taken back there
  } cases[] = {
      {"requests in flight", {kMaxInFlight, 0, false}, {{kMaxInFlight - 1, 0, true}}},
      {"answer bytes",
       {1, kMaxUnwrittenBytes, false},
       {{0, kMaxUnwrittenBytes, false}, {0, kMaxUnwrittenBytes - 1, true}}},
      {"one answer past the bytes", {1, 3 * kMaxUnwrittenBytes, false}, {{1, 0, true}}},
      {"a large answer being made", {1, 0, false, 1}, {{1, 0, true, 0}}},
      {"both",
       {kMaxInFlight, kMaxUnwrittenBytes, false},
       {{kMaxInFlight - 1, kMaxUnwrittenBytes, false}, {kMaxInFlight - 1, kMaxUnwrittenBytes - 1, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    Fixture f;
    ASSERT_TRUE(f.reader.take());
    f.in_flight = c.at.in_flight;
    f.answer_bytes = c.at.answer_bytes;
    f.making_large = c.at.making_large;
    EXPECT_FALSE(f.reader.room());
    ASSERT_EQ(f.reader.done_reading(Ended::at_cap, Keep::none, f.t0), Next::let_go);
    EXPECT_EQ(f.reader.state(), State::parked);
    EXPECT_FALSE(f.reader.resume());
    EXPECT_FALSE(f.reader.take());
    for (const Held& h : c.then) {
      f.in_flight = h.in_flight;
      f.answer_bytes = h.answer_bytes;
      f.making_large = h.making_large;
      EXPECT_EQ(f.reader.room(), h.room);
      EXPECT_EQ(f.reader.resume(), h.room);
    }
    EXPECT_EQ(f.reader.state(), State::reading);
    EXPECT_FALSE(f.reader.resume()) << "taken back once";

    Fixture early;
    early.reach(State::reading);
    early.in_flight = c.then.back().in_flight;
    early.answer_bytes = c.then.back().answer_bytes;
    early.making_large = c.then.back().making_large;
    EXPECT_EQ(early.reader.done_reading(Ended::at_cap, Keep::none, early.t0), Next::read_again);
    EXPECT_EQ(early.reader.state(), State::reading);
  }
}

// Winding down stops a reading nobody touches at once and a held one at its holder's next move;
// nobody takes or lingers on it from then on. The end waits for the thread that reads.
TEST(SocketReader, WindingDownAndTheEndStopTheReading) {
  for (const State s : kStates) {
    SCOPED_TRACE(name(s));
    Fixture f;
    f.reach(s);
    f.reader.wind_down();
    const bool held = s == State::reading || s == State::lingering;
    EXPECT_EQ(f.reader.state(), held ? s : State::stopped);
    if (held) {
      EXPECT_EQ(f.reader.done_reading(Ended::drained, Keep::to_run, f.t0), Next::let_go);
      EXPECT_EQ(f.reader.state(), State::stopped);
    }
    EXPECT_FALSE(f.reader.take());
    EXPECT_FALSE(f.reader.linger());
    EXPECT_FALSE(f.reader.resume());
    EXPECT_FALSE(f.reader.ran());
  }
  Fixture over;
  over.reach(State::reading);
  EXPECT_EQ(over.reader.done_reading(Ended::over, Keep::none, over.t0), Next::let_go);
  EXPECT_EQ(over.reader.state(), State::stopped);

  // The end waits for the lingering thread, which lets go at its first wait once the end began.
  Fixture ending;
  ending.reach(State::lingering);
  auto stopped = std::async(std::launch::async, [&] { ending.reader.stop(); });
  EXPECT_TRUE(eventually(
      [&] { return ending.reader.done_reading(Ended::drained, Keep::to_wait, ending.t0) == Next::let_go; }));
  ASSERT_EQ(stopped.wait_for(talvo::testing::kPatience), std::future_status::ready);
  EXPECT_EQ(ending.reader.state(), State::stopped);
  EXPECT_FALSE(ending.reader.take());
}

// A stream of short requests: nothing is set for a wait before a run began (a client that sends
// one request now and then costs no timer at all), the first run sets the timer at its start plus
// the allowance, and the waits move it only once it stands less than kTimerAhead ahead. A run
// that outlasts a timer set before it began has the timer set again at its own allowance's end,
// and is handed over exactly then: the watch on, the reading idle, and its thread no longer
// holding it when the run ends.
TEST(SocketReader, ARunIsHandedOverWhenItsAllowancePassesAndNotBefore) {
  Fixture f;
  const auto at = [&](std::chrono::microseconds us) { return f.t0 + us; };
  f.reach(State::lingering);
  f.reader.waits(at(0us));
  EXPECT_EQ(f.reader.timer_at(), std::nullopt);
  ASSERT_EQ(f.reader.done_reading(Ended::drained, Keep::to_run, at(100us)), Next::run);
  EXPECT_EQ(f.reader.timer_at(), at(100us) + kAllowance);
  ASSERT_TRUE(f.reader.ran());
  f.reader.waits(at(1000us));
  EXPECT_EQ(f.reader.timer_at(), at(100us) + kAllowance) << "still far enough ahead";
  ASSERT_EQ(f.reader.done_reading(Ended::drained, Keep::to_run, at(1100us)), Next::run);
  EXPECT_EQ(f.reader.timer_at(), at(100us) + kAllowance) << "a run sets no timer that stands before its end";
  ASSERT_TRUE(f.reader.ran());
  const auto third_wait = at(100us) + kAllowance - Reader::kTimerAhead + 1us;
  f.reader.waits(third_wait);
  EXPECT_EQ(f.reader.timer_at(), third_wait + kAllowance) << "moved once it came too close";
  const auto long_run = third_wait + 500us;
  ASSERT_EQ(f.reader.done_reading(Ended::drained, Keep::to_run, long_run), Next::run);

  EXPECT_FALSE(f.reader.overdue(third_wait + kAllowance)) << "the timer was set before the run began";
  EXPECT_EQ(f.reader.state(), State::running);
  EXPECT_FALSE(f.reader.watched());
  EXPECT_EQ(f.reader.timer_at(), long_run + kAllowance);
  EXPECT_FALSE(f.reader.overdue(long_run + kAllowance - 1us)) << "a timer not yet due stands";
  EXPECT_EQ(f.reader.state(), State::running);
  EXPECT_TRUE(f.reader.overdue(long_run + kAllowance));
  EXPECT_EQ(f.reader.state(), State::idle);
  EXPECT_TRUE(f.reader.watched());
  EXPECT_EQ(f.reader.timer_at(), std::nullopt);
  EXPECT_FALSE(f.reader.ran()) << "the run was handed over";
  EXPECT_TRUE(f.reader.take()) << "the set's next report takes the reading";
}

// A timer stands for the lingering thread's runs only: it goes when the thread lets go, a firing
// that finds it moved or gone does nothing, and one that comes while the thread reads lines
// (no run going) leaves the next run to set it.
TEST(SocketReader, TheTimerStandsForTheLingeringThreadsRunsOnly) {
  {
    SCOPED_TRACE("let go");
    Fixture f;
    f.reach(State::running);
    ASSERT_TRUE(f.reader.ran());
    EXPECT_EQ(f.reader.done_reading(Ended::drained, Keep::none, f.t0), Next::let_go);
    EXPECT_EQ(f.reader.timer_at(), std::nullopt);
    EXPECT_FALSE(f.reader.overdue(f.t0 + kAllowance));
    EXPECT_EQ(f.reader.state(), State::idle);
  }
  {
    SCOPED_TRACE("moved since it fired");
    Fixture f;
    f.reach(State::running);
    ASSERT_TRUE(f.reader.ran());
    const auto wait = f.t0 + kAllowance - Reader::kTimerAhead + 1us;
    f.reader.waits(wait);
    ASSERT_EQ(f.reader.done_reading(Ended::drained, Keep::to_run, wait + 1us), Next::run);
    EXPECT_FALSE(f.reader.overdue(f.t0 + kAllowance));
    EXPECT_EQ(f.reader.timer_at(), wait + kAllowance);
    EXPECT_EQ(f.reader.state(), State::running);
  }
  {
    SCOPED_TRACE("fired between runs");
    Fixture f;
    f.reach(State::running);
    ASSERT_TRUE(f.reader.ran());
    EXPECT_FALSE(f.reader.overdue(f.t0 + kAllowance));
    EXPECT_EQ(f.reader.state(), State::lingering);
    EXPECT_EQ(f.reader.timer_at(), std::nullopt);
    const auto next = f.t0 + kAllowance + 1000us;
    ASSERT_EQ(f.reader.done_reading(Ended::drained, Keep::to_run, next), Next::run);
    EXPECT_EQ(f.reader.timer_at(), next + kAllowance);
  }
  {
    SCOPED_TRACE("wound down while running");
    Fixture f;
    f.reach(State::running);
    f.reader.wind_down();
    EXPECT_EQ(f.reader.timer_at(), std::nullopt);
  }
}

// After a hand-over another thread may linger and run a request of its own; the handed-over run's
// end does not take that one for its own.
TEST(SocketReader, AHandedOverRunsEndLeavesTheNextLingeringThreadsRunAlone) {
  Fixture f;
  const auto on_thread = [](auto&& step) { std::async(std::launch::async, step).get(); };
  on_thread([&] {
    ASSERT_TRUE(f.reader.linger());
    ASSERT_EQ(f.reader.done_reading(Ended::drained, Keep::to_run, f.t0), Next::run);
  });
  ASSERT_TRUE(f.reader.overdue(f.t0 + kAllowance));
  std::promise<void> second_runs, first_ended;
  std::thread second([&] {
    ASSERT_TRUE(f.reader.linger());
    ASSERT_EQ(f.reader.done_reading(Ended::drained, Keep::to_run, f.t0 + kAllowance), Next::run);
    second_runs.set_value();
    first_ended.get_future().wait();
    EXPECT_TRUE(f.reader.ran()) << "its own run";
  });
  second_runs.get_future().wait();
  on_thread([&] { EXPECT_FALSE(f.reader.ran()) << "the first thread's handed-over run"; });
  EXPECT_EQ(f.reader.state(), State::running);
  EXPECT_FALSE(f.reader.watched());
  first_ended.set_value();
  second.join();
  EXPECT_EQ(f.reader.state(), State::lingering);
}

// The kernel's timer stands where the reader says: set at a run's start for its allowance, cleared
// once the lingering thread lets go.
TEST(SocketReader, TheConnectionsTimerIsSetAndClearedWithTheRuns) {
  Fixture f;
  const auto fd = f.reader.open_timer();
  ASSERT_TRUE(fd) << fd.error().fmt();
  const auto left = [&] {
    itimerspec now{};
    EXPECT_EQ(::timerfd_gettime(*fd, &now), 0);
    return std::chrono::seconds(now.it_value.tv_sec) + std::chrono::nanoseconds(now.it_value.tv_nsec);
  };
  ASSERT_TRUE(f.reader.linger());
  EXPECT_EQ(left(), 0ns);
  // A run that begins an hour from now (the kernel's clock is the reader's), so that the timer
  // stands armed however long this test waits for the processor.
  ASSERT_EQ(f.reader.done_reading(Ended::drained, Keep::to_run, Clock::now() + 1h), Next::run);
  const auto set = left();
  EXPECT_GT(set, 30min);
  EXPECT_LE(set, 1h + kAllowance);
  ASSERT_TRUE(f.reader.ran());
  EXPECT_EQ(f.reader.done_reading(Ended::drained, Keep::none, Clock::now()), Next::let_go);
  EXPECT_EQ(left(), 0ns);
}

}  // namespace
}  // namespace talvo::server::detail
