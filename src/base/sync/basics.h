// The concurrency module (one header per family): what every family uses, the steady clock and
// its deadlines and two helpers of the module's own.
//
// The module's primitives serve a daemon built from threads and blocking calls.
//
// Every long-lived activity is a detached thread started with `spawn`. State shared between
// threads lives inside the `Synchronized<T>` that guards it. Threads hand values to each other
// through a `Channel` (many senders, one receiver) or a `Broadcast` (one ring, many subscribers,
// the runtime's event stream). `Latch` and `Signal` are bare wake-ups, `SingleFlight` collapses
// concurrent identical computations into one, and `KeyedLocks` serialises work per key.
//
// A consumer that waits on several sources at once gives each source the same `Signal` as its
// waker (Receiver::set_waker, Subscriber::set_waker) and waits with `wait_any`, which checks the
// sources in preference order and sleeps on the signal between rounds.
//
// Thread safety: every type here may be used from any number of threads at once, except a
// Subscriber and the lock guards, which belong to one thread at a time. Blocking calls wait on
// condition variables, never by polling, and time-outs run on the steady clock. A Signal's lock is
// a leaf: channels and broadcasts notify their wakers while holding their own lock, so a Signal
// never calls out. Misuse that breaks an invariant (a zero capacity, a KeyedLocks destroyed while
// a key is held, an exception escaping a spawned thread) is a bug and aborts the process.
//
// The families: locks.h (ranks, `Synchronized`, `lock_in_order`, the plain locks `Mutex` and
// `SharedMutex` with `CondVar`, `Turn`, the child check), latch.h,
// signal.h (with `wait_any`), ring.h and queue.h (a channel's storage), channel.h, broadcast.h,
// single_flight.h, keyed_locks.h, held_mark.h (a turn of others' the child check sees) and
// threads.h (`spawn`, `try_spawn`, `contain`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace talvo::sync {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// `now + timeout`, saturating at Deadline::max(), which every wait here reads as "no deadline".
Deadline deadline_after(Clock::duration timeout);

namespace detail {

// Writes `message` to stderr and aborts: the caller found a bug, not an error.
[[noreturn]] void die(std::string_view message);

// Names the calling thread `name` as far as the system keeps it (15 bytes on Linux, cut back to a
// UTF-8 boundary so tools that show the name never see half a character).
void set_thread_name(std::string_view name);

// A condition-variable wait on `ready` with a deadline; Deadline::max() waits without a time-out.
// Returns ready().
template <class Ready>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Deadline deadline,
                Ready ready) {
  if (deadline == Deadline::max()) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_until(lock, deadline, ready);
}

}  // namespace detail

}  // namespace talvo::sync
