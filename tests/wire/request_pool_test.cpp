// The request pool: a fixed cap on workers, queued tasks beyond it, and workers the system
// refuses to start.
#include "base/sync/pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/basics.h"
#include "base/sync/latch.h"
#include "support/base/stderr_capture.h"
#include "support/fake_program.h"

namespace talvo::pool {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

TEST(RequestPool, RunsAtMostItsCapAndQueuesTheRest) {
  sync::Latch release;
  std::atomic<int> started{0}, finished{0};
  {
    ThreadPool pool(30s, 16, 3);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        ++started;
        release.wait();
        ++finished;
      }));
    }
    EXPECT_EQ(pool.workers(), 3u);
    ASSERT_TRUE(eventually([&] { return started == 3; }));
    release.set();
    EXPECT_TRUE(eventually([&] { return finished == 10; }));
    EXPECT_EQ(pool.workers(), 3u);
  }
  EXPECT_EQ(started, 10);
}

TEST(RequestPool, AWorkerThatCannotStartFailsTheSubmitOnlyWhenNoneIsAlive) {
  ThreadPool pool(30s, 16, 8);
  // No worker alive: the task cannot run, is dropped unrun, and the caller learns why.
  auto owned = std::make_shared<int>(0);
  sync::testing::fail_thread_starts(1);
  auto refused = pool.submit([owned] { ++*owned; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().fmt(), "cannot start thread pool: Resource temporarily unavailable");
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_EQ(pool.workers(), 0u);

  // With a worker alive (busy), a failed start leaves the task queued for it.
  sync::Latch release;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([&] {
    release.wait();
    ++ran;
  }));
  sync::testing::fail_thread_starts(1);
  ASSERT_TRUE(pool.submit([&] { ++ran; }));
  sync::testing::fail_thread_starts(0);
  EXPECT_EQ(pool.workers(), 1u);
  release.set();
  EXPECT_TRUE(eventually([&] { return ran == 2; }));
  EXPECT_EQ(*owned, 0);
}

// Idle workers are handed the next task directly: whichever way a worker goes idle (looking for
// work or asleep), a task submitted then runs on it, no new thread starts, and idle workers beyond
// `max_idle` or past their keep-alive time end.
TEST(RequestPool, IdleWorkersTakeTheNextTaskAndEndWhenNotNeeded) {
  {
    ThreadPool pool(30s, 16, 8);
    std::thread::id first, second;
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.submit([&] {
      first = std::this_thread::get_id();
      ++ran;
    }));
    ASSERT_TRUE(eventually([&] { return ran == 1; }));
    // The first task's worker, idle now, takes the second.
    ASSERT_TRUE(pool.submit([&] {
      second = std::this_thread::get_id();
      ++ran;
    }));
    ASSERT_TRUE(eventually([&] { return ran == 2; }));
    EXPECT_EQ(first, second);
    EXPECT_EQ(pool.workers(), 1u);
  }
  {
    // Of five busy workers, two stay once the work is done.
    ThreadPool pool(30s, 2, 8);
    sync::Latch release;
    std::atomic<int> finished{0};
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        release.wait();
        ++finished;
      }));
    }
    EXPECT_EQ(pool.workers(), 5u);
    release.set();
    ASSERT_TRUE(eventually([&] { return finished == 5; }));
    EXPECT_TRUE(eventually([&] { return pool.workers() == 2; }));
  }
  {
    ThreadPool pool(20ms, 16, 8);
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.submit([&] { ++ran; }));
    ASSERT_TRUE(eventually([&] { return ran == 1; }));
    EXPECT_TRUE(eventually([&] { return pool.workers() == 0; }));
    // A pool whose workers all ended starts one again.
    ASSERT_TRUE(pool.submit([&] { ++ran; }));
    EXPECT_TRUE(eventually([&] { return ran == 2; }));
  }
}

// A pool going away ends its sleeping workers at once instead of after their keep-alive time,
// and waits for the running ones.
TEST(RequestPool, EndsIdleWorkersAtOnceAndWaitsForBusyOnes) {
  std::atomic<int> finished{0};
  sync::Latch running;
  const auto started = std::chrono::steady_clock::now();
  {
    ThreadPool pool(std::chrono::hours(1), 16, 8);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit([&] { ++finished; }));
    ASSERT_TRUE(eventually([&] { return finished == 4; }));
    ASSERT_TRUE(pool.submit([&] {
      running.set();
      std::this_thread::sleep_for(50ms);  // the work itself, not a wait for the test
      ++finished;
    }));
    running.wait();
  }
  EXPECT_EQ(finished, 5);
  // The idle workers' hour of keep-alive was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, talvo::testing::kPatience);
}

// Stopping goes through the pool's task group: idle workers end at once whatever their
// keep-alive time, a worker still busy at the deadline is named and left, and a task submitted
// after the stop runs on that worker or, once none is alive, fails instead of waiting forever.
TEST(RequestPool, StopEndsItsWorkersWithinTheDeadline) {
  testing::StderrCapture log;
  ThreadPool pool(std::chrono::hours(1), 16, 8);
  sync::Latch go, release;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      go.wait();
      ++finished;
    }));
  }
  go.set();
  ASSERT_TRUE(eventually([&] { return finished == 3; }));
  ASSERT_TRUE(pool.submit([&] {
    release.wait();
    ++finished;
  }));

  EXPECT_EQ(pool.stop_and_join(sync::deadline_after(1s)), std::vector<std::string>{"pool"});
  EXPECT_TRUE(log.wait_for("pool: left running, did not stop in time: pool\n"));
  EXPECT_TRUE(eventually([&] { return pool.workers() == 1; }));

  EXPECT_TRUE(pool.submit([&] { ++finished; }));
  release.set();
  EXPECT_TRUE(eventually([&] { return finished == 5 && pool.workers() == 0; }));
  auto refused = pool.submit([&] { ++finished; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().fmt(), "cannot start thread pool: pool is stopping");
}

// Many threads submitting at once while workers go idle and are handed work: every task runs
// exactly once, and the pool never holds more workers than its cap.
TEST(RequestPool, EveryTaskRunsOnceUnderConcurrentSubmits) {
  constexpr int kThreads = 8, kPerThread = 500;
  std::vector<std::atomic<int>> runs(kThreads * kPerThread);
  {
    ThreadPool pool(30s, 4, 6);
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
      submitters.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          ASSERT_TRUE(pool.submit([&runs, n = t * kPerThread + i] { runs[n].fetch_add(1); }));
          if (i % 50 == 0) {
            EXPECT_LE(pool.workers(), 6u);
          }
        }
      });
    }
    for (auto& s : submitters) s.join();
  }
  for (std::size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << "task " << n;
}

}  // namespace
}  // namespace talvo::pool
