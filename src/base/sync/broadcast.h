// Broadcast<T>: one ring of sequence-numbered items, many subscribers with their own cursors.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync/basics.h"
#include "base/sync/signal.h"

namespace talvo::sync {

// Broadcast<T>: the runtime's event stream. A ring of `capacity` sequence-numbered items; each
// Subscriber has its own cursor into it and sees only what was sent after it subscribed. With a
// byte budget (a `Weigh` that tells an item's size and the most the ring may hold), the ring also
// drops its oldest items while the items in it weigh more than the budget; the newest item always
// stays, however large. An item every subscriber has read leaves the ring at once, so what the
// ring holds is only what some subscriber has still to read.
//
// send() never waits for a subscriber: when the ring is full it drops the oldest item, and a
// subscriber that had not read it yet is told how many it lost (Lagged) before it goes on from the
// oldest item still kept. With no subscriber at all, send() drops the value at the cost of one
// atomic load. Items are stored once as shared_ptr<const T> and every subscriber gets a copy of
// that pointer. Destroying the Broadcast closes it; subscribers keep the shared ring alive, drain
// what is left and then see Closed.
//
// A keeping subscriber (subscribe_keeping) loses nothing its `keep` test accepts: an item it has
// not read yet is moved aside for it when the ring overwrites it, and reaches it in order, with
// Lagged reports for the items it did lose in between. What is moved aside is not bounded, so
// only items that are rare next to the stream (control messages) should pass the test, unless the
// subscriber bounds it: with a byte budget, what is moved aside for it weighs at most that much
// (the newest item always stays, however large), and the oldest of it goes when more comes, so a
// reader that falls behind by less than the budget loses nothing and one that falls further loses
// the oldest of what it had not read, told as Lagged.

struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
template <class T>
using Received = std::variant<std::shared_ptr<const T>, Lagged, Closed>;

template <class T>
class Subscriber;

namespace detail {

template <class T>
class BroadcastState {
 public:
  using Keep = std::function<bool(const T&)>;
  using Hook = std::function<void()>;
  using Weigh = std::function<std::size_t(const T&)>;
  // How much a keeping subscriber's items moved aside may weigh; none: no bound.
  struct KeepBound {
    Weigh weigh;
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  };

  BroadcastState(std::size_t capacity, Weigh weigh, std::size_t max_bytes)
      : ring_(capacity), weights_(capacity), weigh_(std::move(weigh)), max_bytes_(max_bytes) {
    if (capacity == 0) die("sync::Broadcast needs a capacity of at least 1");
  }

  std::size_t subscriber_count() const { return subscribers_.load(std::memory_order_relaxed); }

  void send(T value) {
    // A send racing with the first subscribe may miss it; that send then counts as earlier.
    if (subscriber_count() == 0) return;
    auto item = std::make_shared<const T>(std::move(value));
    const std::size_t weight = weigh_ ? weigh_(*item) : 0;
    std::vector<std::shared_ptr<const T>> evicted;  // freed after the lock is released
    // Subscribers are woken after the lock is released, so those woken first do not wait for it
    // while the rest are woken. The hooks run first: they write the item out on this thread (to a
    // client's socket) and should not wait for the system calls that wake the other threads.
    std::vector<std::shared_ptr<Signal>> wake;
    std::vector<std::shared_ptr<Hook>> hooks;
    {
      std::lock_guard lock(mu_);
      if (closed_ || subscribers_.load(std::memory_order_relaxed) == 0) return;
      publish_locked(std::move(item), weight, evicted);
      wake.reserve(wakers_.size());
      for (const auto& entry : wakers_) wake.push_back(entry.second);
      if (!hooks_.empty()) {
        hooks.reserve(hooks_.size());
        for (const auto& entry : hooks_) hooks.push_back(entry.second);
      }
    }
    for (const auto& hook : hooks) (*hook)();
    cv_.notify_all();
    for (const auto& waker : wake) waker->notify();
  }

  void close() {
    std::vector<std::shared_ptr<Hook>> hooks;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      cv_.notify_all();
      for (const auto& [id, waker] : wakers_) waker->notify();
      for (const auto& entry : hooks_) hooks.push_back(entry.second);
    }
    for (const auto& hook : hooks) (*hook)();
  }

 private:
  void publish_locked(std::shared_ptr<const T> item, std::size_t weight,
                      std::vector<std::shared_ptr<const T>>& evicted) {
    if (head_ - oldest_ == ring_.size()) evict_oldest_locked(evicted);
    ring_[head_ % ring_.size()] = std::move(item);
    weights_[head_ % ring_.size()] = weight;
    bytes_ += weight;
    ++head_;
    while (bytes_ > max_bytes_ && head_ - oldest_ > 1) evict_oldest_locked(evicted);
  }

  // Drops the oldest item of the ring; a keeping subscriber that had not read it gets it aside.
  void evict_oldest_locked(std::vector<std::shared_ptr<const T>>& evicted) {
    const std::size_t slot = oldest_ % ring_.size();
    auto item = std::exchange(ring_[slot], nullptr);
    bytes_ -= std::exchange(weights_[slot], 0);
    for (auto& keeper : keepers_) {
      if (*keeper.cursor <= oldest_ && keeper.keep(*item)) keeper.set_aside(oldest_, item, evicted);
    }
    evicted.push_back(std::move(item));
    ++oldest_;
  }

 public:
  // Registers a subscriber whose cursor lives at `cursor` (a stable address, read and written
  // under the lock) and sets it to the next sequence number; returns its id. With `keep`, the
  // subscriber is a keeping one, and what is moved aside for it weighs at most `bound.max_bytes`.
  std::uint64_t subscribe(std::uint64_t* cursor, Keep keep, KeepBound bound = {}) {
    std::lock_guard lock(mu_);
    subscribers_.fetch_add(1, std::memory_order_relaxed);
    *cursor = head_;
    const auto id = next_id_++;
    cursors_.emplace_back(id, cursor);
    if (keep) keepers_.push_back(Keeper{id, cursor, std::move(keep), std::move(bound), {}, 0});
    return id;
  }

  void unsubscribe(std::uint64_t id) {
    std::vector<std::shared_ptr<const T>> released;  // freed after the lock is released
    std::vector<Keeper> gone;
    std::vector<std::shared_ptr<Hook>> hooks;  // freed after the lock is released
    std::lock_guard lock(mu_);
    std::erase_if(wakers_, [&](const auto& entry) { return entry.first == id; });
    std::erase_if(cursors_, [&](const auto& entry) { return entry.first == id; });
    for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
      if (it->first == id) {
        hooks.push_back(std::move(it->second));
        hooks_.erase(it);
        break;
      }
    }
    for (auto it = keepers_.begin(); it != keepers_.end(); ++it) {
      if (it->id == id) {
        gone.push_back(std::move(*it));
        keepers_.erase(it);
        break;
      }
    }
    if (subscribers_.fetch_sub(1, std::memory_order_relaxed) == 1) {
      // Nobody can read the kept items any more; a later subscriber starts after them anyway.
      released = std::exchange(ring_, std::vector<std::shared_ptr<const T>>(ring_.size()));
      std::ranges::fill(weights_, 0);
      bytes_ = 0;
      oldest_ = head_;
    } else {
      release_read_locked(released);
    }
  }

  void set_waker(std::uint64_t id, std::uint64_t cursor, std::shared_ptr<Signal> waker) {
    std::lock_guard lock(mu_);
    std::erase_if(wakers_, [&](const auto& entry) { return entry.first == id; });
    if (!waker) return;
    if (closed_ || cursor < head_) waker->notify();
    wakers_.emplace_back(id, std::move(waker));
  }

  // True when something waits for the subscriber already (the caller runs the hook itself).
  bool set_hook(std::uint64_t id, std::uint64_t cursor, std::shared_ptr<Hook> hook) {
    std::lock_guard lock(mu_);
    std::erase_if(hooks_, [&](const auto& entry) { return entry.first == id; });
    if (!hook) return false;
    hooks_.emplace_back(id, std::move(hook));
    return closed_ || cursor < head_;
  }

  std::optional<Received<T>> recv_until(std::uint64_t id, std::uint64_t& cursor, Deadline deadline) {
    std::vector<std::shared_ptr<const T>> released;  // freed after the lock is released
    std::unique_lock lock(mu_);
    wait_until(cv_, lock, deadline, [&] { return closed_ || cursor < head_; });
    return take(id, cursor, released);
  }

  std::optional<Received<T>> try_recv(std::uint64_t id, std::uint64_t& cursor) {
    std::vector<std::shared_ptr<const T>> released;  // freed after the lock is released
    std::lock_guard lock(mu_);
    return take(id, cursor, released);
  }

 private:
  struct Kept {
    std::uint64_t seq = 0;
    std::shared_ptr<const T> item;
    std::size_t weight = 0;
  };
  struct Keeper {
    std::uint64_t id = 0;
    const std::uint64_t* cursor = nullptr;
    Keep keep;
    KeepBound bound;
    std::deque<Kept> kept;  // in sequence order
    std::size_t bytes = 0;  // the weight of `kept`

    // Items the budget drops go to `dropped`, to be freed after the lock is released.
    void set_aside(std::uint64_t seq, const std::shared_ptr<const T>& item,
                   std::vector<std::shared_ptr<const T>>& dropped) {
      const std::size_t weight = bound.weigh ? bound.weigh(*item) : 0;
      kept.push_back(Kept{seq, item, weight});
      bytes += weight;
      while (bytes > bound.max_bytes && kept.size() > 1) dropped.push_back(drop_front());
    }
    std::shared_ptr<const T> drop_front() {
      auto item = std::move(kept.front().item);
      bytes -= kept.front().weight;
      kept.pop_front();
      return item;
    }
  };

  // Lets go of the oldest items once every subscriber has read them.
  void release_read_locked(std::vector<std::shared_ptr<const T>>& released) {
    std::uint64_t unread = head_;
    for (const auto& entry : cursors_) unread = std::min(unread, *entry.second);
    for (; oldest_ < unread; ++oldest_) {
      const std::size_t slot = oldest_ % ring_.size();
      released.push_back(std::exchange(ring_[slot], nullptr));
      bytes_ -= std::exchange(weights_[slot], 0);
    }
  }

  std::optional<Received<T>> take(std::uint64_t id, std::uint64_t& cursor,
                                  std::vector<std::shared_ptr<const T>>& released) {
    if (cursor < oldest_ && !keepers_.empty()) {
      // Items moved aside are older than the ring; each comes in its place, after a report of
      // what was lost before it.
      const auto keeper = std::ranges::find(keepers_, id, &Keeper::id);
      if (keeper != keepers_.end() && !keeper->kept.empty()) {
        const std::uint64_t seq = keeper->kept.front().seq;
        if (cursor < seq) {
          const Lagged lagged{seq - cursor};
          cursor = seq;
          return lagged;
        }
        Received<T> out(keeper->drop_front());
        cursor = seq + 1;
        return out;
      }
    }
    if (cursor < oldest_) {
      const Lagged lagged{oldest_ - cursor};
      cursor = oldest_;
      return lagged;
    }
    if (cursor < head_) {
      Received<T> out(ring_[cursor++ % ring_.size()]);
      if (cursor - 1 == oldest_) release_read_locked(released);
      return out;
    }
    if (closed_) return Closed{};
    return std::nullopt;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const T>> ring_;  // item n sits at n % capacity
  std::vector<std::size_t> weights_;            // the weight of the item in the same slot
  const Weigh weigh_;                           // none: the ring is bounded by its slots only
  const std::size_t max_bytes_;
  std::size_t bytes_ = 0;     // the weight of the items in the ring
  std::uint64_t head_ = 0;    // sequence number of the next item
  std::uint64_t oldest_ = 0;  // oldest item still in the ring
  bool closed_ = false;
  std::atomic<std::size_t> subscribers_ = 0;  // written under mu_, read without it by send()
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Signal>>> wakers_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Hook>>> hooks_;
  std::vector<std::pair<std::uint64_t, const std::uint64_t*>> cursors_;  // every subscriber's
  std::vector<Keeper> keepers_;
};

}  // namespace detail

template <class T>
class Broadcast {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;
  using Weigh = typename detail::BroadcastState<T>::Weigh;

  explicit Broadcast(std::size_t capacity = kDefaultCapacity)
      : Broadcast(capacity, nullptr, std::numeric_limits<std::size_t>::max()) {}
  // Bounded by `max_bytes` of items as `weigh` weighs them as well as by `capacity` items.
  Broadcast(std::size_t capacity, Weigh weigh, std::size_t max_bytes)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity, std::move(weigh), max_bytes)) {}
  ~Broadcast() { state_->close(); }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  void send(T value) { state_->send(std::move(value)); }
  Subscriber<T> subscribe() { return Subscriber<T>(state_, {}, {}); }
  // A subscriber that never loses an item `keep` accepts (see above). `keep` runs under the
  // channel's lock on the sending thread: it must be quick and must not call back into it.
  Subscriber<T> subscribe_keeping(typename detail::BroadcastState<T>::Keep keep) {
    return Subscriber<T>(state_, std::move(keep), {});
  }
  // A keeping subscriber whose items moved aside weigh at most `max_bytes` as `weigh` weighs them:
  // beyond that it loses the oldest of them (see above). `weigh` runs where `keep` does.
  Subscriber<T> subscribe_keeping(typename detail::BroadcastState<T>::Keep keep, Weigh weigh,
                                  std::size_t max_bytes) {
    return Subscriber<T>(state_, std::move(keep), {std::move(weigh), max_bytes});
  }
  // Subscribers drain what is kept, then see Closed. Later sends are dropped.
  void close() { state_->close(); }
  // Lets a sender skip building an item nobody would see.
  std::size_t subscriber_count() const { return state_->subscriber_count(); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// One reader's cursor into a Broadcast. Move-only, used by one thread at a time.
template <class T>
class Subscriber {
 public:
  Subscriber(Subscriber&& other) noexcept
      : state_(std::move(other.state_)), id_(other.id_), cursor_(std::move(other.cursor_)) {}
  Subscriber& operator=(Subscriber&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
      id_ = other.id_;
      cursor_ = std::move(other.cursor_);
    }
    return *this;
  }
  ~Subscriber() { leave(); }

  // The next item, a Lagged report, or Closed once the Broadcast is closed and drained.
  Received<T> recv() { return *state_->recv_until(id_, *cursor_, Deadline::max()); }
  // As recv(); nullopt when the time ran out first.
  std::optional<Received<T>> recv_for(Clock::duration timeout) { return recv_until(deadline_after(timeout)); }
  std::optional<Received<T>> recv_until(Deadline deadline) {
    return state_->recv_until(id_, *cursor_, deadline);
  }
  std::optional<Received<T>> try_recv() { return state_->try_recv(id_, *cursor_); }
  // `waker` is notified on every send and on close (and at once if something is waiting already),
  // so this subscriber can be one of the sources of wait_any. nullptr removes it.
  void set_waker(std::shared_ptr<Signal> waker) { state_->set_waker(id_, *cursor_, std::move(waker)); }
  // `hook` runs on the sending thread after every send and on close, outside the channel's lock,
  // possibly after this subscriber is gone (it must hold what it uses weakly) and on several
  // sending threads at once. It must not wait long: it holds up the sender. Runs once at once
  // when something is waiting already. nullptr removes it.
  void set_hook(std::function<void()> hook) {
    auto shared = hook ? std::make_shared<std::function<void()>>(std::move(hook)) : nullptr;
    if (state_->set_hook(id_, *cursor_, shared)) (*shared)();
  }

 private:
  friend class Broadcast<T>;
  Subscriber(std::shared_ptr<detail::BroadcastState<T>> state, typename detail::BroadcastState<T>::Keep keep,
             typename detail::BroadcastState<T>::KeepBound bound)
      : state_(std::move(state)), cursor_(std::make_unique<std::uint64_t>(0)) {
    id_ = state_->subscribe(cursor_.get(), std::move(keep), std::move(bound));
  }
  void leave() {
    if (state_) state_->unsubscribe(id_);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t id_ = 0;
  // Sequence number of the next item to read; on the heap so a keeping subscriber's channel can
  // look at it while this object moves.
  std::unique_ptr<std::uint64_t> cursor_;
};

}  // namespace talvo::sync
