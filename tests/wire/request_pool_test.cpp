// The request pool: a fixed cap on workers, queued tasks beyond it, and workers the system
// refuses to start.
#include "base/pool.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "base/sync.h"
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

}  // namespace
}  // namespace talvo::pool
