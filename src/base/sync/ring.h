// The ring a channel's queue keeps its values in (internal to channel.h).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/sync/basics.h"

namespace talvo::sync {

namespace detail {

// The ring of a channel's queue (see Queue): one block of slots used as a ring, so a value queued costs no
// allocation of its own (a deque of large values allocates one node per value). It doubles when
// full, or grows once to fit a batch queued at once; a block larger than kKeptBytes of slots goes
// back once the ring is empty, and one larger than four times that halves as soon as it is a
// quarter full, so a backlog's memory goes back after it drains while a batch that is queued and
// then taken, over and over, moves no value between blocks. Moving a value must not throw.
template <class T>
class Ring {
 public:
  static_assert(std::is_nothrow_move_constructible_v<T>);

  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    clear();
    release(slots_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(T&& value) {
    if (size_ == cap_) resize(cap_ == 0 ? kFirst : cap_ * 2);
    ::new (static_cast<void*>(slot(head_ + size_))) T(std::move(value));
    ++size_;
  }

  // Room for `n` more values, made in one step.
  void reserve_more(std::size_t n) {
    if (n <= cap_ - size_) return;
    resize(std::bit_ceil(std::max(size_ + n, kFirst)));
  }

  // The oldest value; the ring must not be empty.
  T& front() { return *slot(head_); }

  // Drops the oldest value.
  void pop_front() {
    slot(head_)->~T();
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
    if (size_ == 0) {
      head_ = 0;
      if (cap_ > kKeptSlots) {
        release(slots_);
        slots_ = nullptr;
        cap_ = 0;
      }
    } else if (cap_ > 4 * kKeptSlots && size_ * 4 <= cap_) {
      resize(cap_ / 2);
    }
  }

  void clear() {
    while (size_ > 0) {
      slot(head_)->~T();
      head_ = (head_ + 1) & (cap_ - 1);
      --size_;
    }
    head_ = 0;
  }

  void swap(Ring& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(cap_, other.cap_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  static constexpr std::size_t kFirst = 8;
  static constexpr std::size_t kKeptBytes = std::size_t{64} << 10;
  // The most slots kept once a backlog drained: a power of two, at least kFirst.
  static constexpr std::size_t kKeptSlots =
      std::max(kFirst, std::bit_floor(std::max<std::size_t>(kKeptBytes / sizeof(T), 1)));

  T* slot(std::size_t i) const { return slots_ + (i & (cap_ - 1)); }

  static void release(T* slots) {
    if (slots != nullptr) ::operator delete (static_cast<void*>(slots), std::align_val_t{alignof(T)});
  }

  // Moves the values, oldest first, into `cap` new slots (cap is a power of two >= size_).
  void resize(std::size_t cap) {
    T* fresh = static_cast<T*>(::operator new (cap * sizeof(T), std::align_val_t{alignof(T)}));
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = slot(head_ + i);
      ::new (static_cast<void*>(fresh + i)) T(std::move(*from));
      from->~T();
    }
    release(slots_);
    slots_ = fresh;
    cap_ = cap;
    head_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t cap_ = 0;  // a power of two, or 0
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace detail

}  // namespace talvo::sync
