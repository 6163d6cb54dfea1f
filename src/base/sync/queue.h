// What a channel holds, batches and single values in order (internal to channel.h).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "base/sync/ring.h"

namespace talvo::sync {

namespace detail {

// What a channel holds: a batch a sender handed over whole (its vector, taken as it is) and,
// after it, the ring. A batch sent while nothing waits and taken whole by the receiver is passed
// on without moving a value; anything else goes through the ring or is moved out of the batch one
// value at a time. The batch's room is kept for the next one up to kKeptBatchBytes.
template <class T>
class Queue {
 public:
  std::size_t size() const { return batch_.size() - head_ + ring_.size(); }
  bool empty() const { return size() == 0; }
  void push_back(T&& value) { ring_.push_back(std::move(value)); }
  void reserve_more(std::size_t n) { ring_.reserve_more(n); }

  // Takes `values` whole when nothing waits, leaving `values` empty; false (and `values` as it
  // was) otherwise.
  bool adopt(std::vector<T>& values) {
    if (!kBatches || !empty()) return false;
    release_batch();
    batch_.swap(values);
    return true;
  }

  // The oldest value; the queue must not be empty.
  T& front() {
    if constexpr (kBatches) {
      if (head_ < batch_.size()) return batch_[head_];
    }
    return ring_.front();
  }
  void pop_front() {
    if (head_ == batch_.size()) {
      ring_.pop_front();
      return;
    }
    // The moved-from value stays in the batch until the batch is used up.
    if (++head_ == batch_.size()) release_batch();
  }

  // Appends every value, oldest first, to `out`: the batch as it is when `out` is empty and
  // nothing of the batch was taken yet.
  void take_all(std::vector<T>& out) {
    if (out.empty() && head_ == 0 && !batch_.empty()) {
      out.swap(batch_);
      release_batch();
    } else if constexpr (kBatches) {
      out.reserve(out.size() + size());
      for (std::size_t i = head_; i < batch_.size(); ++i) out.push_back(std::move(batch_[i]));
      release_batch();
    }
    while (!ring_.empty()) {
      out.push_back(std::move(ring_.front()));
      ring_.pop_front();
    }
  }

  void swap(Queue& other) noexcept {
    batch_.swap(other.batch_);
    std::swap(head_, other.head_);
    ring_.swap(other.ring_);
  }

 private:
  static constexpr std::size_t kKeptBatchBytes = std::size_t{1} << 20;
  // A vector of booleans packs them: its values are not objects to hand on.
  static constexpr bool kBatches = !std::is_same_v<T, bool>;

  void release_batch() {
    batch_.clear();
    head_ = 0;
    if (batch_.capacity() * sizeof(T) > kKeptBatchBytes) batch_ = std::vector<T>();
  }

  std::vector<T> batch_;
  std::size_t head_ = 0;  // the values of the batch before it were taken
  Ring<T> ring_;
};

}  // namespace detail

}  // namespace talvo::sync
