// Concurrency primitives for a daemon built from threads and blocking calls.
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
#pragma once

#include "base/common/error.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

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

// ---------------------------------------------------------------------------------------------
// Lock ranks. A lock that may be held while another is taken gets a rank; wherever two ranked
// locks are held together, the one of lower order is taken first. Several are taken at once only
// through `lock_in_order`, whose ranks are checked when it compiles. A checked build (NDEBUG not
// defined) also records, per thread, the ranked locks it holds and aborts, naming both locks, when
// a lock is taken while one of equal or higher order is held: a deadlock waiting for the wrong
// interleaving becomes a failure of whichever test takes the locks in the wrong order. Locks in no
// order (unranked ones, keyed locks) are never compared. The optimised build keeps no record and
// costs nothing.
//
// No child process starts while a lock of this module is held (a Synchronized of any rank or a
// KeyedLocks key): a child may call back into the process (a hook git runs, an agent, a
// setup script, a shell) and wait for that very lock, and one that cannot call back still holds up
// every other taker for as long as it runs. Work that runs a child reserves what it works on under
// the lock, lets the lock go around the child and commits under it again. The process module asks
// `check_no_children` before it starts any child, and the checked build aborts there, naming the
// lock, when the thread holds one. A rank may say otherwise (`Holds::anything`), which only this
// module's own tests do (scripts/check-layers refuses it in src/).

// A rank's name, held in the type so a rank can be a template argument.
template <std::size_t N>
struct RankName {
  char text[N]{};
  // NOLINTNEXTLINE(google-explicit-constructor): lets `Rank<10, "registry">` read naturally.
  consteval RankName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return std::string_view(text, N - 1); }
};

// What a thread may do while it holds a lock of a rank, beyond taking locks of higher orders.
enum class Holds {
  no_children,  // no child process is started (`check_no_children`)
  anything,
};

// A rank: lower orders are taken first. Order 0 is reserved for locks in no order.
template <unsigned Order, RankName Name, Holds H = Holds::no_children>
struct Rank {
  static_assert(Order > 0, "order 0 means unranked");
  static constexpr unsigned order = Order;
  static constexpr std::string_view name = Name.view();
  static constexpr bool no_children = H == Holds::no_children;
};

// A lock in no order, named for the child check's message.
template <RankName Name>
struct Unordered {
  static constexpr unsigned order = 0;
  static constexpr std::string_view name = Name.view();
  static constexpr bool no_children = true;
};

// The default: the lock is in no order; only the child check sees it.
using Unranked = Unordered<"an unranked lock">;

template <class R>
concept LockRank = requires {
  { R::order } -> std::convertible_to<unsigned>;
  { R::name } -> std::convertible_to<std::string_view>;
};

#ifdef NDEBUG
inline constexpr bool kCheckedLocks = false;
#else
inline constexpr bool kCheckedLocks = true;
#endif

namespace detail {
// The checked build's per-thread record of the locks held. `acquire` aborts when a held lock has
// an order at or above `order` (locks of order 0 are in no order and never compared);
// `lock` identifies the lock for `release`; `no_children` marks a lock under which no child may
// start.
void rank_acquire(unsigned order, std::string_view name, const void* lock, bool no_children = true);
void rank_release(const void* lock);

struct RankInfo {
  unsigned order = 0;
  std::string_view name = Unranked::name;
  bool no_children = true;

  // Whether the checked build records the lock's holds.
  constexpr bool recorded() const { return order != 0 || no_children; }
};

// Whether the rank says no child starts under its locks (ranks without the member allow them).
template <class R>
constexpr bool forbids_children() {
  if constexpr (requires { R::no_children; }) {
    return R::no_children;
  } else {
    return false;
  }
}
}  // namespace detail

// Called by the child runner before it starts `program`: in the checked build, aborts with a
// message naming the program and the lock when the calling thread holds a lock whose rank says
// `Holds::no_children`. Nothing in the optimised build.
void check_no_children(std::string_view program);

// Called where work begins that may take long (building a large text, say) and must hold up no
// request: in the checked build, aborts with a message naming the work and the lock when the
// calling thread holds any ranked lock. Nothing in the optimised build.
void check_unlocked(std::string_view work);

// ---------------------------------------------------------------------------------------------
// Synchronized<T, R>: a value and the std::mutex that guards it. The only way to reach the value
// is with the lock held. Whether the lock may be held across blocking work is the owner's
// decision; nothing here forbids it. R is the lock's rank (see above). A ranked Synchronized<T, R>
// is also a Synchronized<T>, so code that takes one by reference works with either, and the rank
// is still checked when it locks.
template <class T, LockRank R = Unranked>
class Synchronized;

template <class T>
class Synchronized<T, Unranked> {
 public:
  using Rank = Unranked;

  // Holds the lock for as long as it lives. Move-only; belongs to the thread that took it.
  template <class U>
  class Locked {
   public:
    Locked(Locked&& other) noexcept : lock_(std::move(other.lock_)), value_(other.value_) {
#ifndef NDEBUG
      ranked_ = other.ranked_;
#endif
    }
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
#ifndef NDEBUG
      if (ranked_ && lock_.owns_lock()) detail::rank_release(lock_.mutex());
#endif
    }

    U& operator*() const { return *value_; }
    U* operator->() const { return value_; }

   private:
    friend class Synchronized;
    Locked(const Synchronized& owner, U& value) : lock_(owner.take()), value_(&value) {
#ifndef NDEBUG
      ranked_ = owner.rank_.recorded();
#endif
    }

    std::unique_lock<std::mutex> lock_;
    U* value_;
#ifndef NDEBUG
    bool ranked_ = false;
#endif
  };
  using Guard = Locked<T>;
  using ConstGuard = Locked<const T>;

  Synchronized() = default;
  template <class... Args>
  requires(sizeof...(Args) > 0 && std::constructible_from<T, Args&&...>) explicit Synchronized(Args&&... args)
      : value_(std::forward<Args>(args)...) {}

  Synchronized(const Synchronized&) = delete;
  Synchronized& operator=(const Synchronized&) = delete;

  Guard lock() { return Guard(*this, value_); }
  ConstGuard lock() const { return ConstGuard(*this, value_); }

  // Runs fn(value) under the lock and returns its result by value, so no reference into the
  // guarded state outlives the lock.
  template <class F>
  auto with(F&& fn) {
    Guard held = lock();
    return std::invoke(std::forward<F>(fn), *held);
  }
  template <class F>
  auto with(F&& fn) const {
    ConstGuard held = lock();
    return std::invoke(std::forward<F>(fn), *held);
  }

 protected:
  void set_rank([[maybe_unused]] detail::RankInfo rank) {
#ifndef NDEBUG
    rank_ = rank;
#endif
  }

 private:
  // The order is checked before waiting, so a wrong order aborts instead of deadlocking.
  std::unique_lock<std::mutex> take() const {
#ifndef NDEBUG
    if (rank_.recorded()) detail::rank_acquire(rank_.order, rank_.name, &mu_, rank_.no_children);
#endif
    return std::unique_lock<std::mutex>(mu_);
  }

  mutable std::mutex mu_;
  T value_{};
#ifndef NDEBUG
  detail::RankInfo rank_;
#endif
};

template <class T, LockRank R>
class Synchronized : public Synchronized<T, Unranked> {
  using Base = Synchronized<T, Unranked>;

 public:
  using Rank = R;

  Synchronized() { this->set_rank({R::order, R::name, detail::forbids_children<R>()}); }
  template <class... Args>
  requires(sizeof...(Args) > 0 && std::constructible_from<T, Args&&...>) explicit Synchronized(Args&&... args)
      : Base(std::forward<Args>(args)...) {
    this->set_rank({R::order, R::name, detail::forbids_children<R>()});
  }
};

namespace detail {
template <class S>
using RankOf = typename std::remove_const_t<S>::Rank;

template <class... S>
constexpr bool strictly_ascending() {
  constexpr unsigned orders[] = {RankOf<S>::order...};
  for (std::size_t i = 0; i < sizeof...(S); ++i) {
    if (orders[i] == 0) return false;
    if (i > 0 && orders[i - 1] >= orders[i]) return false;
  }
  return true;
}
}  // namespace detail

// Takes several ranked locks, in the order given, which must be their rank order:
//   auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
template <class... S>
requires(sizeof...(S) > 1) auto lock_in_order(S&... locks) {
  static_assert(detail::strictly_ascending<S...>(),
                "lock_in_order: every lock needs a rank and they must be given in rank order");
  // Braced initialisation evaluates its elements left to right.
  return std::tuple<decltype(locks.lock())...>{locks.lock()...};
}

// ---------------------------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------------------------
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
// only items that are rare next to the stream (control messages) should pass the test.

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
      if (*keeper.cursor <= oldest_ && keeper.keep(*item)) keeper.kept.emplace_back(oldest_, item);
    }
    evicted.push_back(std::move(item));
    ++oldest_;
  }

 public:
  // Registers a subscriber whose cursor lives at `cursor` (a stable address, read and written
  // under the lock) and sets it to the next sequence number; returns its id. With `keep`, the
  // subscriber is a keeping one.
  std::uint64_t subscribe(std::uint64_t* cursor, Keep keep) {
    std::lock_guard lock(mu_);
    subscribers_.fetch_add(1, std::memory_order_relaxed);
    *cursor = head_;
    const auto id = next_id_++;
    cursors_.emplace_back(id, cursor);
    if (keep) keepers_.push_back(Keeper{id, cursor, std::move(keep), {}});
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
  struct Keeper {
    std::uint64_t id = 0;
    const std::uint64_t* cursor = nullptr;
    Keep keep;
    std::deque<std::pair<std::uint64_t, std::shared_ptr<const T>>> kept;  // (sequence number, item)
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
        auto& [seq, item] = keeper->kept.front();
        if (cursor < seq) {
          const Lagged lagged{seq - cursor};
          cursor = seq;
          return lagged;
        }
        Received<T> out(std::move(item));
        keeper->kept.pop_front();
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
  Subscriber<T> subscribe() { return Subscriber<T>(state_, {}); }
  // A subscriber that never loses an item `keep` accepts (see above). `keep` runs under the
  // channel's lock on the sending thread: it must be quick and must not call back into it.
  Subscriber<T> subscribe_keeping(typename detail::BroadcastState<T>::Keep keep) {
    return Subscriber<T>(state_, std::move(keep));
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
  Subscriber(std::shared_ptr<detail::BroadcastState<T>> state, typename detail::BroadcastState<T>::Keep keep)
      : state_(std::move(state)), cursor_(std::make_unique<std::uint64_t>(0)) {
    id_ = state_->subscribe(cursor_.get(), std::move(keep));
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

// ---------------------------------------------------------------------------------------------
// SingleFlight<K, V>: run(key, fn) computes fn() in the first caller for `key`; callers that
// arrive while it runs wait and get a copy of the same result (or the same exception, rethrown).
// Once it completes the key is free and the next call computes anew. fn runs without any lock
// held, so calls for different keys proceed in parallel. Like std::rethrow_exception, every
// caller rethrows the one shared exception object: handlers must only read it.
template <class K, class V, class Hash = std::hash<K>>
class SingleFlight {
 public:
  template <class F>
  V run(const K& key, F&& fn) {
    std::unique_lock lock(mu_);
    if (const auto it = calls_.find(key); it != calls_.end()) {
      const std::shared_ptr<Call> call = it->second;
      ++call->waiting;
      call->done_cv.wait(lock, [&] { return call->done; });
      --call->waiting;
      lock.unlock();
      return call->result();
    }
    const auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();

    try {
      call->value.emplace(std::invoke(std::forward<F>(fn)));
    } catch (...) {
      call->error = std::current_exception();
    }

    lock.lock();
    call->done = true;
    calls_.erase(key);
    call->done_cv.notify_all();
    lock.unlock();
    return call->result();
  }

  // How many callers wait for the run of `key` going now (none when no run is going).
  std::size_t waiting(const K& key) {
    const std::lock_guard lock(mu_);
    const auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->waiting;
  }

 private:
  struct Call {
    // Read only after `done` was seen under the lock; never written again after that.
    V result() const {
      if (error) std::rethrow_exception(error);
      return *value;
    }

    std::condition_variable done_cv;
    bool done = false;
    std::size_t waiting = 0;  // callers inside the wait for `done`; guarded by the table lock
    std::optional<V> value;
    std::exception_ptr error;
  };

  std::mutex mu_;
  std::unordered_map<K, std::shared_ptr<Call>, Hash> calls_;
};

// ---------------------------------------------------------------------------------------------
// KeyedLocks<K>: one mutex per key (per worktree, per agent), made on first use and removed once
// no guard holds or awaits it, so the table only holds keys in use. Locks for different keys are
// independent. A key's lock is in no order, and no child starts while it is held (the checked
// build aborts, naming the table). The KeyedLocks must outlive its guards.
template <class K, class Hash = std::hash<K>>
class KeyedLocks {
  struct Entry {
    std::mutex mu;
    std::size_t users = 0;  // guards holding or waiting for `mu`; guarded by the table lock
  };
  using Table = std::unordered_map<K, Entry, Hash>;
  using Slot = typename Table::value_type;  // nodes keep their address until erased

 public:
  // Holds the key's lock for as long as it lives. Move-only; belongs to the thread that took it.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), slot_(other.slot_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if constexpr (kCheckedLocks) detail::rank_release(&slot_->second.mu);
      owner_->release(*slot_);
    }

   private:
    friend class KeyedLocks;
    Guard(KeyedLocks* owner, Slot* slot) : owner_(owner), slot_(slot) {}

    KeyedLocks* owner_;
    Slot* slot_;
  };

  // `name` names the table in the checked build's messages.
  explicit KeyedLocks(std::string_view name = "a keyed lock") : name_(name) {}
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;
  ~KeyedLocks() {
    if (!table_.empty()) detail::die("sync::KeyedLocks destroyed while a key is locked");
  }

  Guard lock(const K& key) {
    Slot* slot = nullptr;
    {
      std::lock_guard table_lock(mu_);
      slot = &*table_.try_emplace(key).first;
      ++slot->second.users;
    }
    // Taken without the table lock, so a long hold on one key never blocks the others.
    if constexpr (kCheckedLocks) detail::rank_acquire(0, name_, &slot->second.mu);
    slot->second.mu.lock();
    return Guard(this, slot);
  }

  // Keys currently held or awaited.
  std::size_t size() const {
    std::lock_guard table_lock(mu_);
    return table_.size();
  }

 private:
  void release(Slot& slot) {
    slot.second.mu.unlock();
    std::lock_guard table_lock(mu_);
    if (--slot.second.users == 0) table_.erase(table_.find(slot.first));
  }

  std::string_view name_;
  mutable std::mutex mu_;
  Table table_;
};

// ---------------------------------------------------------------------------------------------
// Starts a detached thread named `name` (cut to the 15 bytes Linux keeps, at a UTF-8 boundary)
// that runs `fn`. There is no handle: whoever needs to know when the thread is done waits on
// something it signals (a Latch, a Channel closing). `fn` should own, by shared_ptr, what it uses.
// An exception escaping `fn` is a bug: "thread {name} panicked: {what}" goes to stderr and the
// process aborts. Failing to start a thread aborts the same way: use `spawn` only for the
// runtime's own root threads, and `try_spawn` for threads that serve one unit of work.
void spawn(std::string_view name, std::move_only_function<void()> fn);

// Like `spawn`, but a thread that cannot be started (the system's thread or memory limit) is that
// caller's error ("cannot start thread {name}: {why}", kind io) instead of the end of the process.
// On failure `fn` has been destroyed without running, so it must own what it holds (RAII), and the
// caller ends the unit it was starting (closes the connection, answers the request with the error).
Result<void> try_spawn(std::string_view name, std::move_only_function<void()> fn);

// Runs `fn` and returns the text of an exception escaping it (a failed allocation included), or
// nothing when it returned normally. Thread roots of one unit of work (a request, a connection, a
// reader of one child) use it so that a fault there ends that unit with an error, not the process.
template <class F>
std::optional<std::string> contain(F&& fn) {
  try {
    std::forward<F>(fn)();
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::string("out of memory");
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

namespace testing {
// Makes the next `count` thread starts through `try_spawn` (and the request pool's worker starts)
// fail as if the system refused them, so tests can drive the failure paths without exhausting the
// machine. Zero restores normal starts.
void fail_thread_starts(int count);
// True (and uses up one of the failures set above) when the next thread start must fail.
bool take_thread_start_failure();
}  // namespace testing

// ---------------------------------------------------------------------------------------------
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
