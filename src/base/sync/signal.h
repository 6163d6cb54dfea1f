// Signal: a wake-up with at most one pending permit, and `wait_any`, which waits on several
// sources that share one signal as their waker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include "base/sync/basics.h"

namespace talvo::sync {

// Signal: a wake-up with at most one pending permit. notify() stores the permit when there is
// none (notifying twice before a wait still wakes it only once); a wait consumes it. Meant for
// one waiting thread; several waiters each need their own permit.
//
// A thread that must also wait for a descriptor (a socket) asks for `pollable()`: an eventfd that
// is readable exactly while a permit is stored, to poll beside the socket; `take()` then consumes
// the permit without blocking.
class Signal {
 public:
  Signal() = default;
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify();
  void wait();
  // True when a permit was consumed, false when the time ran out first.
  bool wait_for(Clock::duration timeout) { return wait_until(deadline_after(timeout)); }
  bool wait_until(Deadline deadline);
  // Consumes the permit when one is stored; never blocks.
  bool take();
  // The descriptor that mirrors the permit (created on first use; -1 when the system has none
  // to give). Owned by the signal.
  int pollable();

 private:
  void consume_locked();

  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
  int fd_ = -1;
};

// Waits until one of `sources` makes progress, or `deadline` passes. A source is a callable that,
// without blocking, takes one thing from its channel, subscriber or flag, handles it, and returns
// true; it returns false when it had nothing. Sources are tried in the order given, so an earlier
// one wins when several are ready. Each source must notify `wake` whenever it may have something
// (set_waker on a Receiver or Subscriber). Returns the index of the source that made progress, or
// nullopt at the deadline (Deadline::max() waits without one).
template <class... Sources>
std::optional<std::size_t> wait_any(Signal& wake, Deadline deadline, Sources&&... sources) {
  for (;;) {
    // Short-circuits at the first source that made progress; `index` counts those before it.
    std::size_t index = 0;
    if (((std::invoke(sources) || (++index, false)) || ...)) return index;
    if (Clock::now() >= deadline) return std::nullopt;
    wake.wait_until(deadline);
  }
}

}  // namespace talvo::sync
