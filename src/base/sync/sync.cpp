/*
 * Implements the non-template half of the primitives: thread starts, the per-thread record of held
 * locks, deadlines, the set-once latch and the one-permit signal. In a checked build a lock enters
 * its thread's record before its mutex is waited for, and the two check functions read that record
 * and abort, naming the lock. Latch and signal each keep a flag under their own mutex and wait
 * through one helper, where the maximum deadline means no time-out. Both thread starters run their
 * body through one wrapper that turns an escaping exception into an abort; they differ in how a
 * failed start is reported.
 */
#include "base/sync/basics.h"
#include "base/sync/latch.h"
#include "base/sync/locks.h"
#include "base/sync/signal.h"
#include "base/sync/threads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace talvo::sync {
namespace {

void run_thread(const std::string& name, std::move_only_function<void()>& fn) {
  detail::set_thread_name(name);
  try {
    fn();
  } catch (const std::exception& e) {
    detail::die(fmt::format("thread {} panicked: {}", name, e.what()));
  } catch (...) {
    detail::die(fmt::format("thread {} panicked: unknown exception", name));
  }
}

}  // namespace

namespace detail {

void set_thread_name(std::string_view name) {
  // Linux keeps 15 bytes of a thread name (16 with the terminator).
  constexpr std::size_t kMaxBytes = 15;
  std::size_t end = std::min(name.size(), kMaxBytes);
  // Steps back while the first byte cut off is a UTF-8 continuation byte. With a two-byte
  // character at bytes 14 and 15, `end` starts at 15, finds a continuation there and drops to 14,
  // so the whole character goes.
  if (end < name.size()) {
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  }
  // The copy supplies the terminating zero that a string_view lacks.
  pthread_setname_np(pthread_self(), std::string(name.substr(0, end)).c_str());
}

}  // namespace detail

namespace detail {

void die(std::string_view message) {
  fmt::print(stderr, "{}\n", message);
  std::fflush(stderr);
  std::abort();
}

namespace {

struct HeldRank {
  unsigned order;
  std::string_view name;
  const void* lock;
  bool no_children;
};

// The locks this thread holds, in the order taken. A handful at most.
thread_local std::vector<HeldRank> t_held;

}  // namespace

void rank_acquire(unsigned order, std::string_view name, const void* lock, bool no_children) {
  for (const HeldRank& held : t_held) {
    // Equal orders are refused too, so two locks of one rank can't be nested. Holding rank 20,
    // taking 10 or 20 dies and taking 30 passes; a held lock of order 0 never trips this.
    if (order != 0 && held.order >= order) {
      die(fmt::format("lock order violated: taking {} (rank {}) while holding {} (rank {})", name, order,
                      held.name, held.order));
    }
  }
  t_held.push_back(HeldRank{order, name, lock, no_children});
}

// Records without comparing, so the order of the locks already held is not enforced here.
void rank_record(unsigned order, std::string_view name, const void* lock, bool no_children) {
  t_held.push_back(HeldRank{order, name, lock, no_children});
}

void rank_release(const void* lock) {
  // Guards may go in any order (a moved guard, a tuple of guards), so the entry is searched for.
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
    if (it->lock == lock) {
      // A reverse iterator's base() is one element past the one it refers to, hence the step
      // before converting.
      t_held.erase(std::next(it).base());
      return;
    }
  }
  die("lock order record: released a ranked lock this thread does not hold");
}

}  // namespace detail

void check_no_children(std::string_view program) {
  if constexpr (!kCheckedLocks) return;
  for (const detail::HeldRank& held : detail::t_held) {
    if (held.no_children) {
      detail::die(fmt::format("child started under a lock that allows none: {} while holding {} (rank {})",
                              program, held.name, held.order));
    }
  }
}

void check_unlocked(std::string_view work) {
  if constexpr (!kCheckedLocks) return;
  for (auto it = detail::t_held.rbegin(); it != detail::t_held.rend(); ++it) {
    // Unranked and keyed locks are recorded with order 0 and don't count here, unlike in
    // check_no_children.
    if (it->order == 0) continue;
    detail::die(
        fmt::format("long work under a lock: {} while holding {} (rank {})", work, it->name, it->order));
  }
}

Deadline deadline_after(Clock::duration timeout) {
  const Deadline now = Clock::now();
  if (timeout <= Clock::duration::zero()) return now;
  // Compared by subtraction because `now + timeout` could overflow the clock's representation.
  if (timeout >= Deadline::max() - now) return Deadline::max();
  return now + timeout;
}

void Latch::set() {
  // Notified under the lock: a waiter may destroy the latch as soon as it sees it set.
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

bool Latch::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Latch::wait() const { wait_until(Deadline::max()); }

bool Latch::wait_until(Deadline deadline) const {
  std::unique_lock lock(mu_);
  return detail::wait_until(cv_, lock, deadline, [&] { return set_; });
}

Signal::~Signal() {
  if (fd_ >= 0) ::close(fd_);
}

void Signal::notify() {
  std::lock_guard lock(mu_);
  // Returning early also keeps the eventfd's counter at 1 at most.
  if (permit_) return;
  permit_ = true;
  cv_.notify_one();
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
}

// The caller holds `mu_`, so flag and descriptor change together. One read resets the eventfd's
// counter to zero, which ends its readability.
void Signal::consume_locked() {
  permit_ = false;
  if (fd_ >= 0) {
    std::uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
  }
}

bool Signal::take() {
  std::lock_guard lock(mu_);
  if (!permit_) return false;
  consume_locked();
  return true;
}

int Signal::pollable() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    // Starts at 1 if a permit is already stored, so a notify() made before the first call still
    // shows in a poll. After a failure `fd_` stays negative and the next call tries again.
    fd_ = ::eventfd(permit_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return fd_;
}

void Signal::wait() { wait_until(Deadline::max()); }

bool Signal::wait_until(Deadline deadline) {
  std::unique_lock lock(mu_);
  if (!detail::wait_until(cv_, lock, deadline, [&] { return permit_; })) return false;
  consume_locked();
  return true;
}

void spawn(std::string_view name, std::move_only_function<void()> fn) {
  try {
    // The name is copied into the closure because the detached thread may outlive the caller's
    // text.
    std::thread([name = std::string(name), fn = std::move(fn)]() mutable { run_thread(name, fn); }).detach();
  } catch (const std::system_error& e) {
    detail::die(fmt::format("cannot start thread {}: {}", name, e.what()));
  }
}

Result<void> try_spawn(std::string_view name, std::move_only_function<void()> fn) {
  if (testing::take_thread_start_failure()) {
    return fail(
        error::Error::io(fmt::format("cannot start thread {}: Resource temporarily unavailable", name)));
  }
  try {
    std::thread([name = std::string(name), fn = std::move(fn)]() mutable { run_thread(name, fn); }).detach();
  } catch (const std::system_error& e) {
    return fail(error::Error::io(fmt::format("cannot start thread {}: {}", name, e.code().message())));
  } catch (const std::bad_alloc&) {
    return fail(error::Error::io(fmt::format("cannot start thread {}: out of memory", name)));
  }
  return {};
}

namespace testing {
namespace {
std::atomic<int> g_failures{0};
}  // namespace

void fail_thread_starts(int count) { g_failures.store(count); }

bool take_thread_start_failure() {
  int n = g_failures.load(std::memory_order_relaxed);
  while (n > 0) {
    // A failed exchange reloads `n`, so racing starts each use up a separate failure and the count
    // stops at zero.
    if (g_failures.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}
}  // namespace testing

}  // namespace talvo::sync
