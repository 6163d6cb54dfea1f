#include "base/sync/job_queue.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::par {
namespace {

using namespace std::chrono_literals;

TEST(JobQueue, JobsAddedByRunningJobsRunBeforeTheRunEnds) {
  // Each of 8 first jobs adds two more, each of which adds one: every one runs exactly once,
  // whatever thread takes it, and run returns only after the last.
  std::mutex mu;
  std::multiset<int> ran;
  const auto note = [&](int id) {
    // Not a wait: the job's own work, so that jobs overlap.
    std::this_thread::sleep_for(1ms);
    const std::lock_guard lock(mu);
    ran.insert(id);
  };
  JobQueue jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.add([&, i](JobQueue& q) {
      note(i);
      for (int k = 1; k <= 2; ++k) {
        q.add_next([&, id = i * 100 + k](JobQueue& q2) {
          note(id);
          q2.add([&, id](JobQueue&) { note(id * 10); });
        });
      }
    });
  }
  jobs.run(4, "test");
  std::multiset<int> expected;
  for (int i = 0; i < 8; ++i) {
    expected.insert(i);
    for (int k = 1; k <= 2; ++k) {
      expected.insert(i * 100 + k);
      expected.insert((i * 100 + k) * 10);
    }
  }
  EXPECT_EQ(ran, expected);
}

TEST(JobQueue, AJobAddedNextGoesAheadOfThoseWaiting) {
  // One worker: the order of runs is the order of the queue.
  std::vector<int> order;
  JobQueue jobs;
  jobs.add([&](JobQueue& q) {
    order.push_back(1);
    q.add_next([&](JobQueue&) { order.push_back(2); });
  });
  jobs.add([&](JobQueue&) { order.push_back(3); });
  jobs.run(1, "test");
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(JobQueue, AFaultDropsTheWaitingJobsAndReachesTheCaller) {
  // Two workers: the failing job ends the run while a slow one is still running; that one
  // finishes, the queued ones never start, and the caller gets the exception once both are done.
  std::atomic<int> started{0};
  std::atomic<bool> slow_done{false};
  JobQueue jobs;
  jobs.add([&](JobQueue&) {
    ++started;
    // Not a wait: the slow job's work, still going when the other job fails.
    std::this_thread::sleep_for(50ms);
    slow_done = true;
  });
  jobs.add([&](JobQueue&) {
    ++started;
    throw std::runtime_error("boom");
  });
  for (int i = 0; i < 20; ++i)
    jobs.add([&](JobQueue&) {
      // Not a wait: the queued job's work.
      std::this_thread::sleep_for(20ms);
      ++started;
    });
  try {
    jobs.run(2, "test");
    ADD_FAILURE() << "the fault did not reach the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_TRUE(slow_done.load());
  EXPECT_EQ(started.load(), 2);
}

TEST(JobQueue, AnEmptyQueueReturnsAtOnce) {
  JobQueue jobs;
  jobs.run(6, "test");
  bool ran = false;
  jobs.add([&](JobQueue&) { ran = true; });
  jobs.run(6, "test");  // a queue runs again with what was added since
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace talvo::par
