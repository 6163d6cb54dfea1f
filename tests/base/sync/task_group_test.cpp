/*
 * Drives a TaskGroup with running threads and checks how they start, stop, fail and get left
 * behind. Thread functions report through latches, atomic counts or captured variables, and
 * several park in wait_for_stop until a stop request reaches their token. The test waits on a
 * latch or joins the group before it reads what those threads wrote. Captured copies of a Tracked
 * pointer show whether a thread's function is already destroyed. Latch waits in the test bodies
 * are bounded by kPatience, so a thread that never signals fails a check instead of hanging the
 * run.
 */
#include "base/sync/task_group.h"

#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/base/stderr_capture.h"

namespace talvo::sync {
namespace {

using namespace std::chrono_literals;

// Bound on waits that should end at once; reaching it means a wake-up was lost.
constexpr auto kPatience = 10s;

// Blocks until `token` asks the thread to stop.
void wait_for_stop(const std::stop_token& token) {
  Latch stopped;
  // If the stop was requested earlier, the callback runs right here in the constructor, so the
  // wait below still ends. Declared after the latch, it is destroyed first, and its destructor
  // waits for a callback running on another thread.
  std::stop_callback wake(token, [&] { stopped.set(); });
  stopped.wait();
}

// Counts its live copies, so a test sees when a thread's function and its captures are gone.
struct Tracked {
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  // Leaves out the reference held by `alive` itself: with two threads each keeping a copy,
  // use_count is 3 and this gives 2.
  long copies() const { return alive.use_count() - 1; }
};

TEST(TaskGroup, RunsNamedThreadsAndJoinsThemOnceTheyAskedToStop) {
  TaskGroup group("test");
  Tracked tracked;
  // Sized up front so that each thread writes its own element and the vector never reallocates.
  // The latch set after the write makes the name visible to the test.
  std::vector<std::string> names(2);
  Latch named[2];
  for (int i = 0; i < 2; ++i) {
    // A long name is cut to what Linux keeps.
    ASSERT_TRUE(group.start(i == 0 ? "short" : "a-very-long-thread-name",
                            [&, i, keep = tracked.alive](std::stop_token token) {
                              char buf[32] = {};
                              pthread_getname_np(pthread_self(), buf, sizeof buf);
                              names[i] = buf;
                              named[i].set();
                              wait_for_stop(token);
                            }));
  }
  for (auto& n : named) ASSERT_TRUE(n.wait_for(kPatience));
  EXPECT_EQ(names[0], "short");
  // Linux keeps 16 bytes for a thread name, the ending null included, which leaves these 15
  // characters.
  EXPECT_EQ(names[1], "a-very-long-thr");
  EXPECT_EQ(group.running(), 2u);
  EXPECT_EQ(tracked.copies(), 2);

  EXPECT_TRUE(group.stop_and_join(deadline_after(kPatience)).empty());
  // Joined means over: nothing the threads held is left.
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(tracked.copies(), 0);
  EXPECT_TRUE(group.stopping());
}

TEST(TaskGroup, AThreadThatDoesNotStopByTheDeadlineIsReportedAndLeft) {
  talvo::testing::StderrCapture log;
  // Both latches live outside the group's block because the deaf thread uses them after the group
  // is gone.
  Latch release;
  Latch finished;
  {
    TaskGroup group("stubborn-group", 10ms);
    ASSERT_TRUE(group.start("obedient", [](std::stop_token token) { wait_for_stop(token); }));
    ASSERT_TRUE(group.start("deaf", [&](std::stop_token) {
      release.wait();
      finished.set();
    }));
    // Long enough for a thread that stops at once to be joined on a busy machine.
    const auto left = group.stop_and_join(deadline_after(1s));
    EXPECT_EQ(left, std::vector<std::string>{"deaf"});
    EXPECT_TRUE(log.wait_for("stubborn-group: left running, did not stop in time: deaf\n"));
    // A second join has nothing left to wait for; dropping the group does not wait either.
    EXPECT_TRUE(group.join(Deadline::max()).empty());
  }
  // Released only now, so the deaf thread has certainly outlived its group.
  release.set();
  EXPECT_TRUE(finished.wait_for(kPatience));
}

TEST(TaskGroup, AThreadThatCannotStartIsTheCallersErrorAndItsFunctionIsDropped) {
  TaskGroup group("test");
  Tracked tracked;
  std::atomic<bool> ran{false};
  testing::fail_thread_starts(1);
  auto refused = group.start("refused", [&, keep = tracked.alive](std::stop_token) { ran = true; });
  // Put back before the first ASSERT, since a failing ASSERT returns from the test at once and
  // would skip it.
  testing::fail_thread_starts(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "cannot start thread refused: Resource temporarily unavailable");
  // Checked while `refused` is still alive, so the error must not hold on to the function either.
  EXPECT_EQ(tracked.copies(), 0);

  // The group goes on starting threads; once stopped it refuses them.
  ASSERT_TRUE(group.start("next", [&](std::stop_token) { ran = true; }));
  // A plain join, with no stop requested: the thread ends by itself, and the refusal below comes
  // from the separate stop().
  EXPECT_TRUE(group.join(deadline_after(kPatience)).empty());
  EXPECT_TRUE(ran);
  group.stop();
  auto late = group.start("late", [&, keep = tracked.alive](std::stop_token) {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().fmt(), "cannot start thread late: test is stopping");
  EXPECT_EQ(tracked.copies(), 0);
}

TEST(TaskGroup, AFaultInsideAThreadBecomesThatThreadsError) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* text;
  };
  const Case cases[] = {
      {"exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"out of memory", [] { throw std::bad_alloc(); }, "out of memory"},
      {"not an exception", [] { throw 7; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroup group("test");
    Tracked tracked;
    // Written by the handler without a lock. Reading it after the join is sound only if the
    // handler has finished before join returns.
    std::string seen;
    ASSERT_TRUE(group.start(
        "faulty", [&, keep = tracked.alive](std::stop_token) { c.raise(); },
        [&](std::string_view name, std::string_view fault) { seen = fmt::format("{}: {}", name, fault); }));
    EXPECT_TRUE(group.join(deadline_after(kPatience)).empty());
    EXPECT_EQ(seen, fmt::format("faulty: {}", c.text));
    EXPECT_EQ(tracked.copies(), 0);
  }

  // Without a handler the fault is logged, and the other threads go on.
  talvo::testing::StderrCapture log;
  TaskGroup group("test");
  Latch other_ran;
  ASSERT_TRUE(group.start("faulty", [](std::stop_token) { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(log.wait_for("thread faulty failed: boom\n"));
  ASSERT_TRUE(group.start("other", [&](std::stop_token) { other_ran.set(); }));
  EXPECT_TRUE(other_ran.wait_for(kPatience));
}

TEST(TaskGroup, DroppingTheGroupStopsAndJoinsItsThreads) {
  Tracked tracked;
  std::atomic<int> stopped{0};
  {
    TaskGroup group("test");
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(group.start("waiter", [&, keep = tracked.alive](std::stop_token token) {
        wait_for_stop(token);
        ++stopped;
      }));
    }
  }
  // Each waiter counts itself only after its stop request, so 3 shows that the destructor both
  // asked for the stop and waited for the threads.
  EXPECT_EQ(stopped, 3);
  EXPECT_EQ(tracked.copies(), 0);
}

TEST(TaskGroup, AThreadMayEndItsOwnGroup) {
  TaskGroup group("test");
  Latch joined;
  // Starts non-empty so that the empty result below can only come from the call inside the thread.
  std::vector<std::string> left{"not joined"};
  ASSERT_TRUE(group.start("sibling", [](std::stop_token token) { wait_for_stop(token); }));
  ASSERT_TRUE(group.start("ender", [&](std::stop_token) {
    // Called from a thread of the same group, which must not wait for itself: otherwise it would
    // use up the deadline and be listed as left.
    left = group.stop_and_join(deadline_after(kPatience));
    joined.set();
  }));
  ASSERT_TRUE(joined.wait_for(kPatience));
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, StopAllGroupsEndsEveryLiveGroup) {
  TaskGroup first("first");
  TaskGroup second("second");
  std::atomic<int> stopped{0};
  for (TaskGroup* g : {&first, &second}) {
    ASSERT_TRUE(g->start("waiter", [&](std::stop_token token) {
      wait_for_stop(token);
      ++stopped;
    }));
  }
  // Takes no group as argument, so it has to find both live groups by itself.
  EXPECT_TRUE(stop_all_groups(deadline_after(kPatience)).empty());
  EXPECT_EQ(stopped, 2);
  EXPECT_TRUE(first.stopping());
  EXPECT_TRUE(second.stopping());
}

TEST(TaskGroup, StressStartsStopsAndJoinsFromManyThreads) {
  for (int round = 0; round < 20; ++round) {
    TaskGroup group("stress");
    std::atomic<int> ran{0};
    std::atomic<int> refused{0};
    {
      // The jthreads join at the end of this block, so every start has been answered and stop()
      // has been called before the join below. Without that stop, workers with an even `i` would
      // never end.
      std::vector<std::jthread> starters;
      for (int t = 0; t < 4; ++t) {
        starters.emplace_back([&] {
          for (int i = 0; i < 10; ++i) {
            auto started = group.start("worker", [&ran, i](std::stop_token token) {
              ++ran;
              if (i % 2 == 0) wait_for_stop(token);
            });
            if (!started) ++refused;
          }
        });
      }
      starters.emplace_back([&] { group.stop(); });
      starters.emplace_back([&] { (void)group.running(); });
    }
    EXPECT_TRUE(group.join(deadline_after(kPatience)).empty());
    // Four starters make ten attempts each, and each attempt must either run or be refused,
    // exactly once, however it races with stop().
    EXPECT_EQ(ran + refused, 40);
    EXPECT_EQ(group.running(), 0u);
  }
}

}  // namespace
}  // namespace talvo::sync
