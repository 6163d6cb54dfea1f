// `HeldMark`: a hold that is none of this module's locks but that no child may start under, made
// visible to the checked build's child check.
#pragma once

#include <string_view>

#include "base/sync/locks.h"

namespace talvo::sync {

// A turn a thread holds among others (one that others wait for on a condition, say) is no lock
// of this module, yet a child started while the thread holds it may call back and wait for that
// very turn. While a HeldMark is marked, the checked build records it as a lock in no order named
// `name`, so `check_no_children` aborts at a child started on the marking thread, naming it.
// `unmark` and `mark` follow the holder as it lets the turn go and takes it again. Belongs to one
// thread; nothing in the optimised build.
class HeldMark {
 public:
  explicit HeldMark(std::string_view name) : name_(name) {}
  ~HeldMark() { unmark(); }
  HeldMark(const HeldMark&) = delete;
  HeldMark& operator=(const HeldMark&) = delete;

  void mark() {
#ifndef NDEBUG
    if (marked_) return;
    detail::rank_acquire(0, name_, this, true);
    marked_ = true;
#endif
  }
  void unmark() {
#ifndef NDEBUG
    if (!marked_) return;
    detail::rank_release(this);
    marked_ = false;
#endif
  }

 private:
  std::string_view name_;
#ifndef NDEBUG
  bool marked_ = false;
#endif
};

}  // namespace talvo::sync
