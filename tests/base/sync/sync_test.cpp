#include "base/sync/basics.h"
#include "base/sync/broadcast.h"
#include "base/sync/channel.h"
#include "base/sync/keyed_locks.h"
#include "base/sync/latch.h"
#include "base/sync/locks.h"
#include "base/sync/signal.h"
#include "base/sync/single_flight.h"
#include "base/sync/threads.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <new>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace talvo::sync {
namespace {

using namespace std::chrono_literals;

// Bound on waits that should end at once; reaching it means the wake-up was lost.
constexpr auto kLong = 10s;
// How long something that must not happen is given to happen anyway.
constexpr auto kShort = 30ms;

// Runs fn(i) for i in [0, n) on n threads and joins them.
template <class F>
void on_threads(int n, F fn) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&fn, i] { fn(i); });
}

// ---------------------------------------------------------------------------------------------
// Synchronized

struct Pair {
  long a = 0;
  long b = 0;
};

TEST(Synchronized, GuardHoldsTheLockUntilItGoes) {
  Synchronized<Pair> s;
  auto guard = s.lock();
  guard->a = 1;
  Latch entered;
  std::jthread other([&] {
    s.with([](Pair& p) { p.b = p.a + 1; });
    entered.set();
  });
  EXPECT_FALSE(entered.wait_for(kShort));
  { auto released = std::move(guard); }
  ASSERT_TRUE(entered.wait_for(kLong));
  EXPECT_EQ(std::as_const(s).lock()->b, 2);
}

TEST(Synchronized, WithReturnsACopyNotAReferenceIntoTheGuardedValue) {
  Synchronized<std::vector<int>> s(3, 7);
  auto copy = s.with([](std::vector<int>& v) -> std::vector<int>& { return v; });
  copy.push_back(8);
  EXPECT_EQ(std::as_const(s).with([](const std::vector<int>& v) { return v.size(); }), 3u);
}

// Three ranks in the order the runtime uses them, plus an unranked lock.
using First = Rank<10, "first">;
using Second = Rank<20, "second">;
using Third = Rank<30, "third">;

struct RankedLocks {
  Synchronized<int, First> first{1};
  Synchronized<int, First> first_too{0};  // same rank, another lock
  Synchronized<int, Second> second{2};
  Synchronized<int, Third> third{3};
  Synchronized<int, Third> third_too{4};
  Synchronized<int> loose{5};
  Synchronized<int> loose_too{6};
  Mutex<> loose_mutex;
};

// Code that takes a lock by its plain type, as the stores' helpers do.
int read_plain(Synchronized<int>& s) { return *s.lock(); }

TEST(LockOrder, RankOrderPassesAndUnrankedLocksAreNotChecked) {
  RankedLocks l;
  {
    auto [a, b, c] = lock_in_order(l.first, l.second, l.third);
    EXPECT_EQ(*a + *b + *c, 6);
    // An unranked lock may come at any point.
    EXPECT_EQ(l.loose.with([](int v) { return v; }), 5);
  }
  {
    // Nesting by hand in rank order, skipping ranks, through `with` and const guards.
    auto a = std::as_const(l.first).lock();
    EXPECT_EQ(l.third.with([&](int v) { return v + *a; }), 4);
  }
  {
    // An unranked lock held while ranked ones are taken, in any order.
    auto loose = l.loose_too.lock();
    auto a = l.first.lock();
    auto c = l.third.lock();
    EXPECT_EQ(*loose + *a + *c, 10);
  }
  {
    // A released lock no longer counts: the lower rank may follow, also after a moved guard.
    auto c = l.third.lock();
    auto moved = std::move(c);
  }
  EXPECT_EQ(*l.first.lock(), 1);
  auto [b, c] = lock_in_order(l.second, l.third);
  EXPECT_EQ(*b + *c, 5);
  EXPECT_EQ(read_plain(l.loose), 5);
}

TEST(LockOrder, RecordIsPerThread) {
  RankedLocks l;
  auto held = l.third.lock();
  int seen = 0;
  // Another thread holds nothing, so taking a lower rank there is in order.
  std::jthread([&] { seen = *l.first.lock(); }).join();
  EXPECT_EQ(seen, 1);
}

TEST(LockOrderDeathTest, TakingALockRankedBeforeAHeldOneAborts) {
  if (!kCheckedLocks) GTEST_SKIP() << "the order is checked only in the checked build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RankedLocks l;
        auto c = l.third.lock();
        auto a = l.first.lock();
      },
      "lock order violated: taking first \\(rank 10\\) while holding third \\(rank 30\\)");
  EXPECT_DEATH(
      {
        RankedLocks l;
        auto held = lock_in_order(l.first, l.second);
        l.first_too.with([](int) {});
      },
      "taking first \\(rank 10\\) while holding first");
  EXPECT_DEATH(
      {
        RankedLocks l;
        auto c = l.third.lock();
        std::as_const(l.third_too).with([](int) {});
      },
      "taking third \\(rank 30\\) while holding third");
  EXPECT_DEATH(
      {
        RankedLocks l;
        auto b = l.second.lock();
        auto loose = l.loose.lock();  // an unranked lock in between changes nothing
        auto a = l.first.lock();
      },
      "taking first \\(rank 10\\) while holding second");
  EXPECT_DEATH(
      {
        RankedLocks l;
        auto c = l.third.lock();
        read_plain(l.second);  // the rank goes with the lock, not with the type it is seen as
      },
      "taking second \\(rank 20\\) while holding third");
}

// Long work asks that no ranked lock be held: with none held (or only unranked ones, or after the
// ranked one is let go) it goes on; under a ranked lock the checked build aborts naming both.
TEST(LockOrderDeathTest, LongWorkUnderARankedLockAborts) {
  if (!kCheckedLocks) GTEST_SKIP() << "the check is made only in the checked build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RankedLocks l;
  check_unlocked("nothing held");
  {
    auto loose = l.loose.lock();
    check_unlocked("an unranked lock held");
  }
  { auto b = l.second.lock(); }
  check_unlocked("a ranked lock let go");
  EXPECT_DEATH(
      {
        auto b = l.second.lock();
        auto loose = l.loose.lock();
        check_unlocked("building the text");
      },
      "long work under a lock: building the text while holding second \\(rank 20\\)");
  EXPECT_DEATH(l.third.with([](int) { check_unlocked("writing it"); }),
               "long work under a lock: writing it while holding third \\(rank 30\\)");
}

// The plain locks are recorded as a Synchronized is: in rank order with the Synchronized ones,
// however they are taken (lock_guard, unique_lock, scoped_lock, try_lock, shared), and let go when
// their guard goes.
TEST(PlainLocks, TakenInRankOrderAndLetGoByTheirGuards) {
  RankedLocks l;
  Mutex<First> first;
  Mutex<Third> third;
  SharedMutex<Second> second;
  {
    std::lock_guard a(first);
    std::shared_lock b(second);
    std::unique_lock c(third);
    EXPECT_EQ(*l.loose.lock(), 5);  // an unranked lock may come at any point
  }
  // Let go, the lower ranks may follow a third again.
  EXPECT_EQ(l.third_too.with([&](int v) { return v; }), 4);
  {
    std::scoped_lock both(first, l.loose_mutex);
    std::unique_lock c(third);
    c.unlock();
    EXPECT_EQ(*l.second.lock(), 2) << "an unlocked unique_lock no longer counts";
  }
  ASSERT_TRUE(third.try_lock());
  third.unlock();
  std::lock_guard a(first);  // nothing of a higher rank is held
}

TEST(PlainLocksDeathTest, OutOfOrderTakesAndChildrenAbortNamingTheLock) {
  if (!kCheckedLocks) GTEST_SKIP() << "the checks are made only in the checked build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Scans = Unordered<"usage scan">;
  EXPECT_DEATH(
      {
        Mutex<Third> third;
        RankedLocks l;
        std::lock_guard c(third);
        l.first.with([](int) {});
      },
      "lock order violated: taking first \\(rank 10\\) while holding third \\(rank 30\\)");
  EXPECT_DEATH(
      {
        Mutex<Third> third;
        Mutex<First> first;
        if (!third.try_lock()) std::abort();  // a take that cannot wait is still recorded
        std::lock_guard a(first);
      },
      "taking first \\(rank 10\\) while holding third \\(rank 30\\)");
  EXPECT_DEATH(
      {
        Mutex<Scans> scans;
        std::lock_guard held(scans);
        check_no_children("sqlite3");
      },
      "child started under a lock that allows none: sqlite3 while holding usage scan \\(rank 0\\)");
  EXPECT_DEATH(
      {
        SharedMutex<Unordered<"workdir">> workdir;
        std::shared_lock held(workdir);
        check_no_children("git");
      },
      "child started under a lock that allows none: git while holding workdir");
  EXPECT_DEATH(
      {
        Mutex<> plain;
        std::unique_lock held(plain);
        CondVar cv;
        EXPECT_FALSE(cv.wait_for(held, 1ms, [] { return false; }));
        check_no_children("sh");  // the record stays across the wait
      },
      "child started under a lock that allows none: sh while holding an unranked lock");
  // Let go, none counts.
  Mutex<Scans> scans;
  SharedMutex<Unordered<"workdir">> workdir;
  { std::lock_guard held(scans); }
  { std::shared_lock held(workdir); }
  { std::unique_lock held(workdir); }
  check_no_children("sqlite3");
}

// A CondVar waits with a Mutex's unique_lock: a notified waiter sees what was changed under the
// lock, a wait with a deadline ends at it, Deadline::max() waits without one, and the waiter holds
// the lock when the wait returns.
TEST(CondVar, WaitersWakeOnNotifyAndTimedWaitsEnd) {
  Mutex<Unordered<"a test's flag">> mu;
  CondVar cv;
  bool ready = false;
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(cv.wait_for(lock, 5ms, [&] { return ready; }));
    EXPECT_EQ(cv.wait_until(lock, Clock::now() + 1ms), std::cv_status::timeout);
    EXPECT_TRUE(lock.owns_lock());
  }
  std::jthread setter([&] {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait_until(lock, Deadline::max(), [&] { return ready; });
  EXPECT_TRUE(ready);
  EXPECT_FALSE(mu.try_lock()) << "the lock is held again";
}

TEST(CondVarDeathTest, AWaitWithoutTheLockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Mutex<> mu;
        std::unique_lock lock(mu, std::defer_lock);
        CondVar().wait(lock);
      },
      "sync::CondVar: waiting without holding the lock");
}

// A turn has one holder at a time; it is held with no lock, so a child starts under it and other
// locks are taken in any order.
TEST(Turn, OneHolderAtATimeAndNoLockHeldWhileHeld) {
  Turn<Unordered<"scan turn">> turn;
  auto held = turn.take();
  check_no_children("sqlite3");
  EXPECT_TRUE(turn.taken());
  EXPECT_FALSE(turn.try_take().has_value());
  Latch second;
  std::jthread other([&] {
    auto mine = turn.take();
    second.set();
  });
  EXPECT_FALSE(second.wait_for(kShort));
  { auto given = std::move(held); }
  ASSERT_TRUE(second.wait_for(kLong));
  other.join();
  EXPECT_FALSE(turn.taken());
  EXPECT_TRUE(turn.try_take().has_value());
}

TEST(Synchronized, StressWritersAndReadersSeeWholeUpdates) {
  Synchronized<Pair> s;
  std::atomic<int> torn = 0;
  on_threads(8, [&](int i) {
    for (int n = 0; n < 5000; ++n) {
      if (i % 2 == 0) {
        s.with([](Pair& p) {
          ++p.a;
          ++p.b;
        });
      } else {
        const auto view = std::as_const(s).lock();
        if (view->a != view->b) ++torn;
      }
    }
  });
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(s.lock()->a, 4 * 5000);
}

// ---------------------------------------------------------------------------------------------
// Latch and Signal

TEST(Latch, WakesEveryWaiterBeforeAndAfterTheSet) {
  Latch latch;
  EXPECT_FALSE(latch.wait_for(kShort));
  std::atomic<int> woken = 0;
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        if (latch.wait_for(kLong)) ++woken;
      });
    }
    latch.set();
  }
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(latch.is_set());
  EXPECT_TRUE(latch.wait_for(0s));
  latch.wait();
}

// Makes memory untouchable, and touchable again, in a build with the address sanitizer: a touch
// between the two is reported there. Nothing in other builds.
#if defined(__SANITIZE_ADDRESS__)
void poison(const void* at, std::size_t size) { __asan_poison_memory_region(at, size); }
void unpoison(const void* at, std::size_t size) { __asan_unpoison_memory_region(at, size); }
#else
void poison(const void*, std::size_t) {}
void unpoison(const void*, std::size_t) {}
#endif

// The waiter destroys the latch the moment its wait returns, while the setter may still be inside
// set(): nothing set() does after that may touch the latch. Its bytes are then filled with a mark
// (and, in a build with the address sanitizer, made untouchable, so that a read is caught too)
// and must hold the mark once the setter is done.
TEST(Latch, StressWaiterMayDestroyTheLatchAsSoonAsItWakes) {
  constexpr unsigned char kMark = 0xa5;
  for (int round = 0; round < 200; ++round) {
    alignas(Latch) unsigned char bytes[sizeof(Latch)];
    auto* latch = new (bytes) Latch;
    std::jthread setter([latch] { latch->set(); });
    latch->wait();
    latch->~Latch();
    std::memset(bytes, kMark, sizeof bytes);
    poison(bytes, sizeof bytes);
    setter.join();
    unpoison(bytes, sizeof bytes);
    EXPECT_EQ(std::count(std::begin(bytes), std::end(bytes), kMark), static_cast<long>(sizeof bytes))
        << "set() wrote to the latch after its waiter woke, in round " << round;
  }
}

TEST(Signal, KeepsAtMostOnePendingWake) {
  Signal signal;
  signal.notify();
  signal.notify();
  EXPECT_TRUE(signal.wait_for(0s));
  EXPECT_FALSE(signal.wait_for(kShort));
}

// The pollable descriptor is readable exactly while a permit is stored, whichever way it is
// consumed, and a permit stored before the descriptor existed shows at once.
TEST(Signal, PollableMirrorsThePermit) {
  auto readable = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  Signal signal;
  signal.notify();
  const int fd = signal.pollable();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(readable(fd));
  EXPECT_TRUE(signal.take());
  EXPECT_FALSE(readable(fd));
  EXPECT_FALSE(signal.take());
  signal.notify();
  signal.notify();
  EXPECT_TRUE(readable(fd));
  EXPECT_TRUE(signal.wait_for(0s));
  EXPECT_FALSE(readable(fd));
  std::jthread later([&] { signal.notify(); });
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  EXPECT_TRUE(signal.take());
}

TEST(Signal, StressNoWakeIsLost) {
  constexpr int kRounds = 20000;
  Signal signal;
  std::atomic<int> produced = 0;
  std::jthread producer([&] {
    for (int i = 0; i < kRounds; ++i) {
      ++produced;
      signal.notify();
    }
  });
  int seen = 0;
  while (seen < kRounds) {
    ASSERT_TRUE(signal.wait_for(kLong)) << "lost a wake with " << seen << " seen";
    seen = produced.load();
  }
}

// ---------------------------------------------------------------------------------------------
// Channel

TEST(Channel, DeliversInOrderAndDrainsAfterClose) {
  auto [tx, rx] = Channel<int>::unbounded();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(9));
  EXPECT_EQ(tx.try_send(9), std::unexpected(SendError::closed));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

// The queue wraps around its slots, grows in the middle of a wrap, shrinks once a backlog drains
// and keeps the order throughout; every value it let go of is destroyed exactly once.
TEST(Channel, ABacklogThatWrapsGrowsAndDrainsKeepsOrderAndFreesEveryValue) {
  auto tracker = std::make_shared<int>(0);
  auto [tx, rx] = Channel<std::pair<int, std::shared_ptr<int>>>::unbounded();
  int sent = 0;
  int received = 0;
  const auto send = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(tx.send({sent++, tracker}));
  };
  const auto receive = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto got = rx.try_recv();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->first, received++);
    }
  };
  // Short of full, then around the end of the slots, then past them while wrapped.
  send(6);
  receive(5);
  send(7);
  receive(3);
  send(5000);
  EXPECT_EQ(tracker.use_count(), 1 + sent - received);
  receive(4990);
  EXPECT_EQ(tracker.use_count(), 1 + sent - received);
  send(300);
  std::vector<std::pair<int, std::shared_ptr<int>>> rest;
  ASSERT_EQ(rx.recv_all_until(rest, Deadline::min()), static_cast<std::size_t>(sent - received));
  for (const auto& [n, _] : rest) EXPECT_EQ(n, received++);
  rest.clear();
  EXPECT_EQ(tracker.use_count(), 1);
  send(40);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tracker.use_count(), 1);
}

TEST(Channel, TimedReceiveTellsTimeoutFromClosed) {
  struct Case {
    const char* name;
    bool queued;
    bool closed;
    std::expected<int, RecvError> want;
  };
  const Case cases[] = {
      {"open and empty", false, false, std::unexpected(RecvError::timeout)},
      {"open with a value", true, false, 5},
      {"closed with a value", true, true, 5},
      {"closed and drained", false, true, std::unexpected(RecvError::closed)},
  };
  for (const auto& c : cases) {
    for (const bool timed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (timed ? ", recv_for" : ", try_recv"));
      auto [tx, rx] = Channel<int>::bounded(4);
      if (c.queued) tx.send(5);
      if (c.closed) tx.close();
      EXPECT_EQ(timed ? rx.recv_for(kShort) : rx.try_recv(), c.want);
    }
  }
}

TEST(Channel, BoundedSendWaitsForRoom) {
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(tx.try_send(2), std::unexpected(SendError::full));
  Latch sent;
  std::jthread sender([&tx = tx, &sent] {
    EXPECT_TRUE(tx.send(2));
    sent.set();
  });
  EXPECT_FALSE(sent.wait_for(kShort));
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(sent.wait_for(kLong));
  EXPECT_EQ(rx.recv(), 2);
}

TEST(Channel, ReceiverGoneFailsSendersAndFreesTheQueue) {
  auto tracker = std::make_shared<int>(0);
  auto ch = Channel<std::shared_ptr<int>>::bounded(1);
  ASSERT_TRUE(ch.sender.send(tracker));
  std::atomic<int> blocked_result = -1;
  std::jthread blocked([&] { blocked_result = ch.sender.send(tracker) ? 1 : 0; });
  { auto gone = std::move(ch.receiver); }
  blocked.join();
  EXPECT_EQ(blocked_result, 0);
  EXPECT_FALSE(ch.sender.send(tracker));
  EXPECT_TRUE(ch.sender.is_closed());
  EXPECT_EQ(tracker.use_count(), 1);
}

TEST(Channel, EndsWhenTheLastSenderGoes) {
  auto ch = Channel<int>::unbounded();
  auto rx = std::move(ch.receiver);
  std::vector<int> got;
  std::optional<RecvError> end;
  std::jthread reader([&] {
    for (;;) {
      auto v = rx.recv_for(kLong);
      if (!v) {
        end = v.error();
        return;
      }
      got.push_back(*v);
    }
  });
  {
    const auto tx = std::move(ch.sender);
    { const auto copy = tx; }
    EXPECT_TRUE(tx.send(7)) << "dropping one copy must not close the channel";
    const auto copy = tx;
    EXPECT_TRUE(copy.send(8));
  }
  reader.join();
  EXPECT_EQ(got, (std::vector<int>{7, 8}));
  EXPECT_EQ(end, RecvError::closed);
}

TEST(Channel, WakerHearsSendsAndClose) {
  auto [tx, rx] = Channel<int>::unbounded();
  tx.send(1);
  auto wake = std::make_shared<Signal>();
  rx.set_waker(wake);
  EXPECT_TRUE(wake->wait_for(0s)) << "a value already queued must wake at once";
  std::jthread sender([&tx = tx] { tx.send(2); });
  EXPECT_TRUE(wake->wait_for(kLong));
  sender.join();
  tx.close();
  EXPECT_TRUE(wake->wait_for(kLong));
}

TEST(Channel, StressManyProducersKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 3000;
  auto [tx, rx] = Channel<std::pair<int, int>>::bounded(16);
  std::vector<int> next(kProducers, 0);
  int received = 0;
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, tx = tx] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
      });
    }
    std::jthread closer([&tx = tx, &producers] {
      for (auto& t : producers) t.join();
      tx.close();
    });
    while (auto v = rx.recv()) {
      ASSERT_EQ(v->second, next[v->first]) << "producer " << v->first << " out of order";
      ++next[v->first];
      ++received;
    }
  }
  EXPECT_EQ(received, kProducers * kEach);
}

TEST(Channel, SendAllQueuesInOrderAndReceiveAllTakesEverythingQueued) {
  auto [tx, rx] = Channel<int>::unbounded();
  ASSERT_TRUE(tx.send(0));
  std::vector<int> batch{1, 2, 3};
  ASSERT_TRUE(tx.send_all(batch));
  EXPECT_TRUE(batch.empty());
  std::vector<int> empty;
  ASSERT_TRUE(tx.send_all(empty));

  std::vector<int> got{-1};
  EXPECT_EQ(rx.recv_all_until(got, Deadline::max()), 4u);
  EXPECT_EQ(got, (std::vector<int>{-1, 0, 1, 2, 3})) << "appended, oldest first";
  EXPECT_EQ(rx.recv_all_until(got, deadline_after(kShort)), std::unexpected(RecvError::timeout));

  batch = {4, 5};
  ASSERT_TRUE(tx.send_all(batch));
  tx.close();
  batch = {6};
  EXPECT_FALSE(tx.send_all(batch));
  EXPECT_TRUE(batch.empty()) << "what a closed channel refuses is dropped";
  got.clear();
  EXPECT_EQ(rx.recv_all_until(got, Deadline::max()), 2u) << "what was queued before the close stays";
  EXPECT_EQ(got, (std::vector<int>{4, 5}));
  EXPECT_EQ(rx.recv_all_until(got, Deadline::max()), std::unexpected(RecvError::closed));
}

// A batch sent while nothing waits is handed on as it is, and taken as it is by a receiver that
// takes everything into an empty vector; every other way values are sent and taken meets it: one
// at a time, into a vector that holds values already, behind or ahead of single sends. Whatever
// the mix, the values come out once each, oldest first, as a plain queue would give them.
TEST(Channel, BatchesHandedOnWholeKeepTheOrderOfEveryWayToSendAndTake) {
  // "s": one value sent; "aN": a batch of N; "t": one taken; "r": all taken into an empty vector;
  // "k": all taken into a vector that holds a value already.
  const std::vector<std::string> scripts = {
      "a3 r", "a3 t r",      "a3 t t t r",     "a2 s a2 r",  "s a3 r",          "a3 a2 t r",
      "a4 k", "a2 t k a1 r", "a3 s t t t t r", "a1 a1 a1 r", "a5 t a2 t k s r",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    auto [tx, rx] = Channel<std::string>::unbounded();
    std::deque<std::string> model;
    int next = 0;
    const auto value = [&] { return "value " + std::to_string(next++) + std::string(40, '.'); };
    std::istringstream ops(script);
    for (std::string op; ops >> op;) {
      if (op == "s") {
        model.push_back(value());
        ASSERT_TRUE(tx.send(model.back()));
      } else if (op[0] == 'a') {
        std::vector<std::string> batch;
        for (int i = 0; i < std::stoi(op.substr(1)); ++i) {
          model.push_back(value());
          batch.push_back(model.back());
        }
        ASSERT_TRUE(tx.send_all(batch));
        EXPECT_TRUE(batch.empty());
      } else if (op == "t") {
        auto got = rx.try_recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, model.front());
        model.pop_front();
      } else {
        std::vector<std::string> got;
        if (op == "k") got.push_back("held");
        std::vector<std::string> want(got);
        want.insert(want.end(), model.begin(), model.end());
        const auto taken = rx.recv_all_until(got, Deadline::min());
        if (model.empty()) {
          EXPECT_EQ(taken, std::unexpected(RecvError::timeout));
        } else {
          EXPECT_EQ(taken, model.size());
        }
        EXPECT_EQ(got, want);
        model.clear();
      }
    }
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::timeout)) << "nothing left over";
  }
}

// A batch larger than a bounded channel waits for room part way; a receiver that sleeps on its
// waker must hear of the part already queued, or both wait for ever.
TEST(Channel, SendAllIntoABoundedChannelWakesAWakerReceiverBeforeWaitingForRoom) {
  constexpr int kValues = 200;
  auto [tx, rx] = Channel<int>::bounded(3);
  auto wake = std::make_shared<Signal>();
  rx.set_waker(wake);
  std::jthread sender([&tx = tx] {
    std::vector<int> batch;
    for (int i = 0; i < kValues; ++i) batch.push_back(i);
    EXPECT_TRUE(tx.send_all(batch));
    tx.close();
  });
  std::vector<int> got;
  for (;;) {
    auto v = rx.try_recv();
    if (v) {
      got.push_back(*v);
      continue;
    }
    if (v.error() == RecvError::closed) break;
    ASSERT_TRUE(wake->wait_for(kLong)) << "no wake-up after " << got.size() << " values";
  }
  std::vector<int> want;
  for (int i = 0; i < kValues; ++i) want.push_back(i);
  EXPECT_EQ(got, want);
}

TEST(Channel, StressBatchesFromManyProducersKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kBatches = 300;
  constexpr int kPerBatch = 7;
  auto [tx, rx] = Channel<std::pair<int, int>>::bounded(16);
  std::vector<int> next(kProducers, 0);
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, tx = tx] {
        std::vector<std::pair<int, int>> batch;
        for (int b = 0; b < kBatches; ++b) {
          for (int i = 0; i < kPerBatch; ++i) batch.emplace_back(p, b * kPerBatch + i);
          ASSERT_TRUE(tx.send_all(batch));
        }
      });
    }
    std::jthread closer([&tx = tx, &producers] {
      for (auto& t : producers) t.join();
      tx.close();
    });
    std::vector<std::pair<int, int>> got;
    while (rx.recv_all_until(got, Deadline::max())) {
      for (const auto& [p, i] : got) {
        ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
        ++next[p];
      }
      got.clear();
    }
  }
  EXPECT_EQ(next, std::vector<int>(kProducers, kBatches * kPerBatch));
}

// ---------------------------------------------------------------------------------------------
// Broadcast

// The item `r` carries; fails the test when it is a report instead.
int item(const Received<int>& r) {
  const auto* p = std::get_if<std::shared_ptr<const int>>(&r);
  if (p == nullptr) {
    ADD_FAILURE() << "expected an item, got report #" << r.index();
    return -1;
  }
  return **p;
}

TEST(Broadcast, SubscriberSeesOnlyWhatIsSentAfterIt) {
  Broadcast<int> b;
  b.send(0);  // nobody listens: dropped
  auto early = b.subscribe();
  b.send(1);  // kept in the ring for `early`, but not for `late`
  auto late = b.subscribe();
  EXPECT_EQ(late.try_recv(), std::nullopt);
  b.send(2);
  EXPECT_EQ(item(late.recv()), 2);
  EXPECT_EQ(late.recv_for(kShort), std::nullopt);
  EXPECT_EQ(item(early.recv()), 1);
  EXPECT_EQ(item(early.recv()), 2);
}

TEST(Broadcast, LaggedSubscriberLearnsHowManyItLostAndGoesOnFromTheOldest) {
  for (const std::uint64_t overflow : {0u, 1u, 100u, 4096u, 5000u}) {
    SCOPED_TRACE(overflow);
    Broadcast<int> b;
    auto idle = b.subscribe();
    const int sent = static_cast<int>(Broadcast<int>::kDefaultCapacity + overflow);
    for (int i = 0; i < sent; ++i) b.send(i);
    if (overflow > 0) {
      EXPECT_EQ(idle.recv(), Received<int>(Lagged{overflow}));
    }
    for (int want = static_cast<int>(overflow); want < sent; ++want) {
      ASSERT_EQ(item(idle.recv()), want);
    }
    EXPECT_EQ(idle.try_recv(), std::nullopt);
  }
}

TEST(Broadcast, ByteBudgetDropsTheOldestItemsAndSubscribersHearWhatTheyLost) {
  // Slots to spare; the items weigh their length and the ring holds at most 100 bytes of them.
  Broadcast<std::string> b(
      16, [](const std::string& s) { return s.size(); }, 100);
  auto plain = b.subscribe();
  auto keeping = b.subscribe_keeping([](const std::string& s) { return s.starts_with("k"); });
  const auto next = [](Subscriber<std::string>& sub) -> std::string {
    const auto r = sub.try_recv();
    if (!r) return "nothing";
    if (const auto* lag = std::get_if<Lagged>(&*r)) return "lost " + std::to_string(lag->missed);
    return std::get<std::shared_ptr<const std::string>>(*r)->substr(0, 1);
  };
  b.send(std::string(60, 'a'));
  b.send(std::string(30, 'k'));
  EXPECT_EQ(next(plain), "a") << "90 bytes fit";
  b.send(std::string(20, 'c'));   // 110 bytes: the oldest goes
  b.send(std::string(150, 'd'));  // alone over the budget: it stays, everything before it goes
  EXPECT_EQ(next(plain), "lost 2");
  EXPECT_EQ(next(plain), "d");
  EXPECT_EQ(next(plain), "nothing");

  EXPECT_EQ(next(keeping), "lost 1");
  EXPECT_EQ(next(keeping), "k") << "a keeping subscriber keeps what its test accepts";
  EXPECT_EQ(next(keeping), "lost 1");
  EXPECT_EQ(next(keeping), "d");

  // What the budget dropped is let go at once, not when its slot comes round again.
  auto tracker = std::make_shared<int>(0);
  Broadcast<std::shared_ptr<int>> held(
      16, [](const std::shared_ptr<int>&) { return std::size_t{60}; }, 100);
  auto idle = held.subscribe();
  held.send(tracker);
  EXPECT_EQ(tracker.use_count(), 2);
  held.send(std::make_shared<int>(1));
  EXPECT_EQ(tracker.use_count(), 1);
  EXPECT_EQ(idle.recv(), Received<std::shared_ptr<int>>(Lagged{1}));
}

TEST(Broadcast, EachSubscriberHasItsOwnCursorOverSharedItems) {
  Broadcast<int> b(4);
  auto fast = b.subscribe();
  auto slow = b.subscribe();
  for (int i = 0; i < 4; ++i) b.send(i);
  const auto first = fast.recv();
  for (int i = 1; i < 4; ++i) EXPECT_EQ(item(fast.recv()), i);
  b.send(4);
  b.send(5);
  EXPECT_EQ(item(fast.recv()), 4);
  EXPECT_EQ(item(fast.recv()), 5);

  EXPECT_EQ(slow.recv(), Received<int>(Lagged{2}));
  const auto third = slow.recv();
  EXPECT_EQ(item(third), 2);
  for (int i = 3; i < 6; ++i) EXPECT_EQ(item(slow.recv()), i);
  EXPECT_EQ(item(first), 0) << "an item stays valid after the ring overwrote its slot";
}

TEST(Broadcast, KeepingSubscriberLosesNoKeptItemAndHearsWhereItLostTheOthers) {
  // Multiples of 10 must not be lost; the ring holds 4.
  Broadcast<int> b(4);
  auto keeping = b.subscribe_keeping([](const int& v) { return v % 10 == 0; });
  auto plain = b.subscribe();
  for (int i = 0; i < 25; ++i) b.send(i);

  // A keeping subscriber that moves keeps what was set aside for it.
  auto moved = std::move(keeping);
  std::vector<std::string> seen;
  while (auto r = moved.try_recv()) {
    if (const auto* lag = std::get_if<Lagged>(&*r)) {
      seen.push_back("lost " + std::to_string(lag->missed));
    } else {
      seen.push_back(std::to_string(item(*r)));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "lost 9", "10", "lost 9", "20", "21", "22", "23", "24"}));
  EXPECT_EQ(plain.recv(), Received<int>(Lagged{21})) << "a plain subscriber keeps nothing aside";

  // Read items are not set aside again, and a keeper that is gone leaves nothing behind.
  for (int i = 30; i < 40; ++i) b.send(i);
  EXPECT_EQ(item(moved.recv()), 30);
  EXPECT_EQ(moved.recv(), Received<int>(Lagged{5}));
  for (int want = 36; want < 40; ++want) EXPECT_EQ(item(moved.recv()), want);
  {
    auto gone = b.subscribe_keeping([](const int&) { return true; });
  }
  for (int i = 40; i < 50; ++i) b.send(i);
  EXPECT_EQ(item(moved.recv()), 40);
}

// A keeping subscriber with a byte budget keeps every item it falls behind on while they weigh no
// more than the budget, and beyond it loses the oldest of them, told where; the newest item stays
// even when it alone weighs more.
TEST(Broadcast, ABoundedKeepingSubscriberLosesOnlyTheOldestBeyondItsBudget) {
  struct Case {
    const char* name;
    std::vector<std::string> sent;  // with nothing read in between; the ring holds 4
    std::vector<std::string> seen;  // "lost n" for a Lagged report
  };
  const auto items = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(std::string(10, static_cast<char>('a' + i)));
    return out;
  };
  const auto firsts = [](const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.substr(0, 1));
    return out;
  };
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<std::string> heavy = items(0, 6);
  heavy[1] = std::string(80, 'B');
  const Case cases[] = {
      {"behind by the ring and the budget", items(0, 9), firsts(items(0, 9))},
      {"behind by more", items(0, 12), with({"lost 3"}, firsts(items(3, 12)))},
      {"an item over the budget", heavy, {"lost 1", "B", "c", "d", "e", "f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Broadcast<std::string> b(4);
    // Five items of ten bytes fit aside.
    auto sub = b.subscribe_keeping([](const std::string&) { return true; },
                                   [](const std::string& s) { return s.size(); }, 50);
    for (const auto& item : c.sent) b.send(item);
    std::vector<std::string> seen;
    while (auto r = sub.try_recv()) {
      if (const auto* lag = std::get_if<Lagged>(&*r)) {
        seen.push_back("lost " + std::to_string(lag->missed));
      } else {
        seen.push_back(std::get<std::shared_ptr<const std::string>>(*r)->substr(0, 1));
      }
    }
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(Broadcast, ClosedOrDestroyedDrainsThenReportsClosed) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    auto b = std::make_unique<Broadcast<int>>();
    auto sub = b->subscribe();
    b->send(1);
    if (destroy) {
      b.reset();
    } else {
      b->close();
      b->send(2);
    }
    EXPECT_EQ(item(sub.recv()), 1);
    EXPECT_EQ(sub.recv(), Received<int>(Closed{}));
    EXPECT_EQ(sub.recv_for(kShort), Received<int>(Closed{}));
  }
}

TEST(Broadcast, CloseWakesABlockedSubscriber) {
  Broadcast<int> b;
  auto sub = b.subscribe();
  std::jthread reader([&] { EXPECT_EQ(sub.recv(), Received<int>(Closed{})); });
  b.close();
}

TEST(Broadcast, KeepsNothingWhileNobodySubscribes) {
  auto tracker = std::make_shared<int>(0);
  Broadcast<std::shared_ptr<int>> b;
  b.send(tracker);
  EXPECT_EQ(tracker.use_count(), 1);
  {
    auto sub = b.subscribe();
    EXPECT_EQ(b.subscriber_count(), 1u);
    b.send(tracker);
    EXPECT_EQ(tracker.use_count(), 2);
  }
  EXPECT_EQ(b.subscriber_count(), 0u);
  EXPECT_EQ(tracker.use_count(), 1) << "the last subscriber leaving frees the ring";
}

TEST(Broadcast, AnItemLeavesTheRingOnceEverySubscriberHasReadIt) {
  auto tracker = std::make_shared<int>(0);
  Broadcast<std::shared_ptr<int>> b;
  auto first = b.subscribe();
  auto second = b.subscribe();
  b.send(tracker);
  (void)first.recv();
  EXPECT_EQ(tracker.use_count(), 2) << "the second subscriber has still to read it";
  (void)second.try_recv();
  EXPECT_EQ(tracker.use_count(), 1);

  b.send(tracker);
  (void)first.recv();
  {
    auto moved = std::move(second);
    EXPECT_EQ(tracker.use_count(), 2);
  }
  EXPECT_EQ(tracker.use_count(), 1) << "the subscriber that had not read it left";
  b.send(std::make_shared<int>(1));
  EXPECT_NE(first.try_recv(), std::nullopt) << "the ring goes on after what it let go";
}

TEST(Broadcast, WakerHearsSendsAndClose) {
  Broadcast<int> b;
  auto sub = b.subscribe();
  b.send(1);
  auto wake = std::make_shared<Signal>();
  sub.set_waker(wake);
  EXPECT_TRUE(wake->wait_for(0s)) << "an unread item must wake at once";
  EXPECT_EQ(item(sub.recv()), 1);
  std::jthread sender([&] { b.send(2); });
  EXPECT_TRUE(wake->wait_for(kLong));
  sender.join();
  b.close();
  EXPECT_TRUE(wake->wait_for(kLong));
}

TEST(Broadcast, StressEveryItemIsReceivedOrCountedAsLost) {
  constexpr int kSenders = 3;
  constexpr int kEach = 3000;
  Broadcast<std::pair<int, int>> b(64);
  std::vector<Subscriber<std::pair<int, int>>> subs;
  for (int i = 0; i < 4; ++i) subs.push_back(b.subscribe());
  {
    std::vector<std::jthread> readers;
    for (auto& sub : subs) {
      readers.emplace_back([&sub] {
        std::vector<int> last(kSenders, -1);
        std::uint64_t accounted = 0;
        for (;;) {
          const auto r = sub.recv();
          if (std::holds_alternative<Closed>(r)) break;
          if (const auto* lag = std::get_if<Lagged>(&r)) {
            accounted += lag->missed;
            continue;
          }
          const auto [from, n] = *std::get<0>(r);
          ASSERT_GT(n, last[from]) << "sender " << from << " out of order";
          last[from] = n;
          ++accounted;
        }
        EXPECT_EQ(accounted, std::uint64_t{kSenders * kEach});
      });
    }
    on_threads(kSenders, [&](int from) {
      for (int n = 0; n < kEach; ++n) b.send({from, n});
    });
    b.close();
  }
}

// ---------------------------------------------------------------------------------------------
// wait_any: one wake-up for several sources

// A wait_any source that takes one value from `rx` into `got`.
template <class T>
auto from_channel(Receiver<T>& rx, std::vector<T>& got) {
  return [&] {
    auto v = rx.try_recv();
    if (v) got.push_back(*v);
    return v.has_value();
  };
}

TEST(WaitAny, PrefersEarlierSourcesAndTimesOutWhenAllAreIdle) {
  auto wake = std::make_shared<Signal>();
  auto [tx_a, rx_a] = Channel<int>::unbounded();
  auto [tx_b, rx_b] = Channel<int>::unbounded();
  rx_a.set_waker(wake);
  rx_b.set_waker(wake);
  tx_b.send(10);
  tx_a.send(1);
  tx_a.send(2);
  std::vector<int> got;
  std::vector<std::optional<std::size_t>> picks;
  for (int i = 0; i < 4; ++i) {
    picks.push_back(
        wait_any(*wake, deadline_after(kShort), from_channel(rx_a, got), from_channel(rx_b, got)));
  }
  EXPECT_EQ(picks, (std::vector<std::optional<std::size_t>>{0, 0, 1, std::nullopt}));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 10}));
}

TEST(WaitAny, StressOneConsumerDrainsAChannelAndABroadcast) {
  constexpr int kEach = 3000;
  auto wake = std::make_shared<Signal>();
  auto [tx, rx] = Channel<int>::bounded(8);
  Broadcast<int> events(kEach);  // large enough that nothing lags
  auto sub = events.subscribe();
  rx.set_waker(wake);
  sub.set_waker(wake);

  std::jthread channel_producer([&tx = tx] {
    for (int i = 0; i < kEach; ++i) tx.send(i);
    tx.close();
  });
  std::jthread event_producer([&] {
    for (int i = 0; i < kEach; ++i) events.send(i);
    events.close();
  });

  int from_rx = 0, from_events = 0;
  bool rx_open = true, events_open = true;
  while (rx_open || events_open) {
    const auto pick = wait_any(
        *wake, deadline_after(kLong),
        [&] {
          if (!rx_open) return false;
          const auto v = rx.try_recv();
          if (v) ++from_rx;
          rx_open = v || v.error() != RecvError::closed;
          return v.has_value() || !rx_open;
        },
        [&] {
          if (!events_open) return false;
          const auto r = sub.try_recv();
          if (!r) return false;
          events_open = !std::holds_alternative<Closed>(*r);
          if (events_open) {
            EXPECT_EQ(item(*r), from_events++);
          }
          return true;
        });
    ASSERT_TRUE(pick.has_value()) << "lost a wake-up";
  }
  EXPECT_EQ(from_rx, kEach);
  EXPECT_EQ(from_events, kEach);
}

// ---------------------------------------------------------------------------------------------
// SingleFlight

// Starts `n` callers of `call` at once. The first one's work holds until all the others wait
// for its run inside run(), so each must join it.
class Herd {
 public:
  explicit Herd(int n) : n_(n) {}

  // Called by the leader's work before it finishes: `waiting` counts the callers that wait for it.
  template <class Waiting>
  void hold(Waiting waiting) {
    const Deadline deadline = deadline_after(kLong);
    while (waiting() != static_cast<std::size_t>(n_ - 1)) {
      ASSERT_TRUE(Clock::now() < deadline) << waiting() << " of " << n_ - 1 << " callers wait for the run";
      std::this_thread::sleep_for(1ms);
    }
  }

  template <class F>
  void run(F call) {
    on_threads(n_, call);
  }

 private:
  const int n_;
};

TEST(SingleFlight, ConcurrentCallersShareOneRun) {
  constexpr int kCallers = 16;
  SingleFlight<std::string, int> flight;
  Herd herd(kCallers);
  std::atomic<int> calls = 0;
  std::vector<int> results(kCallers, 0);
  herd.run([&](int i) {
    results[i] = flight.run("key", [&] {
      herd.hold([&] { return flight.waiting("key"); });
      return 100 + ++calls;
    });
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(std::set<int>(results.begin(), results.end()), std::set<int>{101});
  EXPECT_EQ(flight.run("key", [&] { return 100 + ++calls; }), 102) << "a finished run is not reused";
}

TEST(SingleFlight, ExceptionReachesEveryWaiter) {
  constexpr int kCallers = 8;
  SingleFlight<int, int> flight;
  Herd herd(kCallers);
  std::atomic<int> calls = 0;
  std::atomic<int> caught = 0;
  std::atomic<int> handling = 0;
  Latch all_read;
  herd.run([&](int) {
    try {
      flight.run(1, [&]() -> int {
        ++calls;
        herd.hold([&] { return flight.waiting(1); });
        throw std::runtime_error("boom");
      });
    } catch (const std::runtime_error& e) {
      if (std::string_view(e.what()) == "boom") ++caught;
      // Every handler holds the one shared exception object, whose count lives in the C++
      // runtime where ThreadSanitizer cannot see it; meeting here shows it that the last
      // handler frees the object only after all of them read it.
      if (++handling == kCallers) all_read.set();
      EXPECT_TRUE(all_read.wait_for(kLong));
    }
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(caught, kCallers);
}

TEST(SingleFlight, DifferentKeysRunInParallel) {
  SingleFlight<int, bool> flight;
  Latch a_running, b_ran;
  std::jthread a([&] {
    EXPECT_TRUE(flight.run(1, [&] {
      a_running.set();
      return b_ran.wait_for(kLong);
    }));
  });
  ASSERT_TRUE(a_running.wait_for(kLong));
  EXPECT_TRUE(flight.run(2, [&] {
    b_ran.set();
    return true;
  }));
}

TEST(SingleFlight, StressResultsNeverCrossKeys) {
  SingleFlight<int, std::pair<int, int>> flight;
  std::atomic<int> calls = 0;
  on_threads(8, [&](int i) {
    for (int n = 0; n < 300; ++n) {
      const int key = (i + n) % 3;
      const auto [got_key, _] = flight.run(key, [&] { return std::pair(key, ++calls); });
      ASSERT_EQ(got_key, key);
    }
  });
  EXPECT_LE(calls, 8 * 300);
}

// ---------------------------------------------------------------------------------------------
// KeyedLocks

TEST(KeyedLocks, SameKeyWaitsDifferentKeyDoesNot) {
  KeyedLocks<std::string> locks;
  auto held = std::make_optional(locks.lock("a"));
  Latch got_b, got_a;
  std::jthread other_key([&] {
    const auto g = locks.lock("b");
    got_b.set();
  });
  EXPECT_TRUE(got_b.wait_for(kLong));
  std::jthread same_key([&] {
    const auto g = locks.lock("a");
    got_a.set();
  });
  EXPECT_FALSE(got_a.wait_for(kShort));
  held.reset();
  EXPECT_TRUE(got_a.wait_for(kLong));
}

TEST(KeyedLocks, TableKeepsOnlyKeysInUse) {
  KeyedLocks<int> locks;
  {
    auto a = std::make_optional(locks.lock(1));
    const auto b = locks.lock(2);
    EXPECT_EQ(locks.size(), 2u);
    a.reset();
    EXPECT_EQ(locks.size(), 1u);
    const auto again = locks.lock(1);
    EXPECT_EQ(locks.size(), 2u);
  }
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedLocks, StressEachKeyIsHeldByOneThreadAtATime) {
  constexpr int kKeys = 3;
  KeyedLocks<int> locks;
  std::vector<int> counters(kKeys, 0);  // plain ints: only the key's lock protects them
  std::vector<std::atomic<int>> inside(kKeys);
  std::atomic<int> overlaps = 0;
  on_threads(8, [&](int i) {
    for (int n = 0; n < 2000; ++n) {
      const int key = (i + n) % kKeys;
      const auto guard = locks.lock(key);
      if (++inside[key] != 1) ++overlaps;
      ++counters[key];
      --inside[key];
    }
  });
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counters[0] + counters[1] + counters[2], 8 * 2000);
  EXPECT_EQ(locks.size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// spawn

TEST(Spawn, NamesTheThreadWithinLinuxsLimit) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"bus", "bus"},
      {"fifteen-bytes-x", "fifteen-bytes-x"},
      {"agent-supervisor-loop", "agent-superviso"},
      {"fourteen-bytes\xC3\xA9", "fourteen-bytes"},  // never half of the two-byte "é"
  };
  for (const auto& c : cases) {
    auto [tx, rx] = Channel<std::string>::bounded(1);
    spawn(c.name, [tx = tx] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      tx.send(buf);
    });
    EXPECT_EQ(rx.recv_for(kLong), c.want);
  }
}

TEST(Spawn, StressManyThreadsAllRun) {
  constexpr int kThreads = 32;
  auto ch = Channel<int>::unbounded();
  {
    const auto tx = std::move(ch.sender);  // the threads' copies keep the channel open
    for (int i = 0; i < kThreads; ++i) spawn("worker", [i, tx] { tx.send(i); });
  }
  std::set<int> seen;
  while (auto v = ch.receiver.recv_for(kLong)) seen.insert(*v);
  EXPECT_EQ(seen.size(), std::size_t{kThreads});
}

TEST(SpawnDeathTest, EscapedExceptionAbortsWithTheThreadName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        spawn("boom", [] { throw std::runtime_error("kaput"); });
        Latch().wait();
      },
      "thread boom panicked: kaput");
  EXPECT_DEATH(
      {
        spawn("odd", [] { throw 42; });
        Latch().wait();
      },
      "thread odd panicked: unknown exception");
}

TEST(TrySpawn, ARefusedStartIsTheCallersErrorAndDropsTheWork) {
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  testing::fail_thread_starts(1);
  auto r = try_spawn("refused", [owned = std::move(owned)] { FAIL() << "must not run"; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "cannot start thread refused: Resource temporarily unavailable");
  EXPECT_TRUE(watch.expired()) << "the work's captures are released at once";

  // The next start works again.
  Latch ran;
  ASSERT_TRUE(try_spawn("accepted", [&ran] { ran.set(); }));
  ran.wait();
}

TEST(Contain, TurnsEscapingExceptionsIntoTheirText) {
  EXPECT_EQ(contain([] {}), std::nullopt);
  EXPECT_EQ(contain([] { throw std::runtime_error("boom"); }), "boom");
  EXPECT_EQ(contain([] { throw std::bad_alloc(); }), "out of memory");
  EXPECT_EQ(contain([] { throw 7; }), "unknown exception");
}

}  // namespace
}  // namespace talvo::sync
