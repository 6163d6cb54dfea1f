// Latch: a wake-up set once for every waiter.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/sync/basics.h"

namespace talvo::sync {

// Latch: set once, never reset. Every waiter, before or after the set, wakes.
class Latch {
 public:
  void set();
  bool is_set() const;
  void wait() const;
  // True when the latch is set, false when the time ran out first.
  bool wait_for(Clock::duration timeout) const { return wait_until(deadline_after(timeout)); }
  bool wait_until(Deadline deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace talvo::sync
