// Channel<T>: a queue from any number of senders to one receiver.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/sync/basics.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"

namespace talvo::sync {

// Channel<T>: a queue from any number of Senders to one Receiver, bounded (send blocks while
// `capacity` values wait) or unbounded, and closable from either end.
//
//   auto [tx, rx] = sync::Channel<Frame>::bounded(64);
//
// Both handles share one state through shared_ptr. A Sender is copyable; the copies count as one
// sending side. The Receiver is move-only: there is exactly one receiving side. The channel closes
// when close() is called on either handle, when the last Sender copy is destroyed (the receiver
// drains what is queued, then sees the end), or when the Receiver is destroyed (queued values are
// dropped and every send, blocked or future, returns false: "the reader is gone").

enum class SendError : std::uint8_t { full, closed };
// `timeout` also answers try_recv when nothing is queued: a wait of zero length.
enum class RecvError : std::uint8_t { timeout, closed };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) die("sync::Channel needs a capacity of at least 1");
  }

  bool send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    push(std::move(value));
    return true;
  }

  std::expected<void, SendError> try_send(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(SendError::closed);
    if (queue_.size() >= capacity_) return std::unexpected(SendError::full);
    push(std::move(value));
    return {};
  }

  // Queues every value of `values` in order under one lock with one wake-up of the receiver (a
  // bounded channel wakes it before waiting for room). `values` ends empty.
  bool send_all(std::vector<T>& values) {
    std::unique_lock lock(mu_);
    if (!closed_ && !values.empty() && values.size() <= capacity_ && queue_.adopt(values)) {
      announce();
      return true;
    }
    if (!closed_ && queue_.size() < capacity_)
      queue_.reserve_more(std::min(values.size(), capacity_ - queue_.size()));
    bool unannounced = false;
    for (auto& value : values) {
      if (!closed_ && queue_.size() >= capacity_) {
        if (std::exchange(unannounced, false)) announce();
        not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
      }
      if (closed_) break;
      queue_.push_back(std::move(value));
      unannounced = true;
    }
    if (unannounced) announce();
    const bool sent = !closed_;
    lock.unlock();
    values.clear();
    return sent;
  }

  std::expected<T, RecvError> recv_until(Deadline deadline) {
    std::unique_lock lock(mu_);
    wait_until(not_empty_, lock, deadline, [&] { return closed_ || !queue_.empty(); });
    return pop();
  }

  std::expected<std::size_t, RecvError> recv_all_until(std::vector<T>& out, Deadline deadline) {
    std::unique_lock lock(mu_);
    wait_until(not_empty_, lock, deadline, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::unexpected(closed_ ? RecvError::closed : RecvError::timeout);
    const std::size_t n = queue_.size();
    queue_.take_all(out);
    not_full_.notify_all();
    return n;
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(mu_);
    return pop();
  }

  void close() {
    std::lock_guard lock(mu_);
    mark_closed();
  }

  // Nobody will read what is queued any more, so it is freed now rather than when the last
  // Sender goes. The values are destroyed after the lock is released.
  void drop_receiver() {
    Queue<T> dropped;
    std::lock_guard lock(mu_);
    mark_closed();
    dropped.swap(queue_);
    waker_.reset();
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  bool is_empty() const {
    std::lock_guard lock(mu_);
    return queue_.empty();
  }

  void set_waker(std::shared_ptr<Signal> waker) {
    std::lock_guard lock(mu_);
    waker_ = std::move(waker);
    // Whatever is already waiting would otherwise go unnoticed until the next send.
    if (waker_ && (closed_ || !queue_.empty())) waker_->notify();
  }

 private:
  void push(T&& value) {
    queue_.push_back(std::move(value));
    announce();
  }

  void announce() {
    not_empty_.notify_one();
    if (waker_) waker_->notify();
  }

  std::expected<T, RecvError> pop() {
    if (queue_.empty()) return std::unexpected(closed_ ? RecvError::closed : RecvError::timeout);
    std::expected<T, RecvError> value(std::in_place, std::move(queue_.front()));
    queue_.pop_front();
    // Only a bounded channel's senders wait for room.
    if (capacity_ != std::numeric_limits<std::size_t>::max()) not_full_.notify_one();
    return value;
  }

  void mark_closed() {
    if (closed_) return;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    if (waker_) waker_->notify();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  Queue<T> queue_;
  bool closed_ = false;
  std::shared_ptr<Signal> waker_;
};

// One per sending side: every Sender copy shares it, and the last one to go closes the channel.
template <class T>
struct SenderSide {
  explicit SenderSide(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {}
  ~SenderSide() { state->close(); }
  SenderSide(const SenderSide&) = delete;
  SenderSide& operator=(const SenderSide&) = delete;

  const std::shared_ptr<ChannelState<T>> state;
};

// The receiving side; its end closes the channel and drops what is queued.
template <class T>
struct ReceiverSide {
  explicit ReceiverSide(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {}
  ~ReceiverSide() { state->drop_receiver(); }
  ReceiverSide(const ReceiverSide&) = delete;
  ReceiverSide& operator=(const ReceiverSide&) = delete;

  const std::shared_ptr<ChannelState<T>> state;
};

}  // namespace detail

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;

  static Channel bounded(std::size_t capacity) { return make(capacity); }
  static Channel unbounded() { return make(std::numeric_limits<std::size_t>::max()); }

 private:
  static Channel make(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return Channel{Sender<T>(state), Receiver<T>(state)};
  }
};

template <class T>
class Sender {
 public:
  // Queues `value`, blocking while a bounded channel is full. False (and `value` dropped) when
  // the channel is closed, including when the Receiver is gone.
  bool send(T value) const { return side_->state->send(std::move(value)); }
  // Never blocks.
  std::expected<void, SendError> try_send(T value) const { return side_->state->try_send(std::move(value)); }
  // Sends every value of `values` in order, as `send` would one by one, but with one wake-up of
  // the receiver for all of them. False when the channel is (or gets) closed; the values not
  // queued by then are dropped. `values` ends empty either way.
  bool send_all(std::vector<T>& values) const { return side_->state->send_all(values); }
  void close() const { side_->state->close(); }
  bool is_closed() const { return side_->state->is_closed(); }
  // True when nothing is queued at this moment.
  bool is_empty() const { return side_->state->is_empty(); }

 private:
  friend struct Channel<T>;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state)
      : side_(std::make_shared<detail::SenderSide<T>>(std::move(state))) {}

  std::shared_ptr<detail::SenderSide<T>> side_;
};

template <class T>
class Receiver {
 public:
  // The next value; nullopt once the channel is closed and everything queued was received.
  std::optional<T> recv() {
    auto value = recv_until(Deadline::max());
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  std::expected<T, RecvError> recv_for(Clock::duration timeout) {
    return recv_until(deadline_after(timeout));
  }
  std::expected<T, RecvError> recv_until(Deadline deadline) { return side_->state->recv_until(deadline); }
  std::expected<T, RecvError> try_recv() { return side_->state->try_recv(); }
  // Waits for at least one value, then appends everything queued to `out`, oldest first, and
  // returns how many; closed once the channel is closed and drained, timeout when `deadline`
  // passes first (a deadline already passed only takes what is queued).
  std::expected<std::size_t, RecvError> recv_all_until(std::vector<T>& out, Deadline deadline) {
    return side_->state->recv_all_until(out, deadline);
  }
  // Refuses further sends; what is already queued can still be received.
  void close() { side_->state->close(); }
  // `waker` is notified on every send and on close (and at once if something is waiting already),
  // so this channel can be one of the sources of wait_any. nullptr removes it.
  void set_waker(std::shared_ptr<Signal> waker) { side_->state->set_waker(std::move(waker)); }

 private:
  friend struct Channel<T>;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state)
      : side_(std::make_unique<detail::ReceiverSide<T>>(std::move(state))) {}

  std::unique_ptr<detail::ReceiverSide<T>> side_;
};

}  // namespace talvo::sync
