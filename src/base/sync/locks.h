// Lock ranks and the values locks guard: `Rank`, `Synchronized`, `lock_in_order`, the plain
// locks `Mutex` and `SharedMutex` with their `CondVar`, `Turn`, and the checked build's checks that
// no child starts under a lock and that long work holds none.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/sync/basics.h"

namespace talvo::sync {

// Lock ranks. A lock that may be held while another is taken gets a rank; wherever two ranked
// locks are held together, the one of lower order is taken first. Several are taken at once only
// through `lock_in_order`, whose ranks are checked when it compiles. A checked build (NDEBUG not
// defined) also records, per thread, the ranked locks it holds and aborts, naming both locks, when
// a lock is taken while one of equal or higher order is held: a deadlock waiting for the wrong
// interleaving becomes a failure of whichever test takes the locks in the wrong order. Locks in no
// order (unranked ones, keyed locks) are never compared. The optimised build keeps no record and
// costs nothing.
//
// No child process starts while a lock of this module is held (a Synchronized of any rank, a
// Mutex or SharedMutex, or a KeyedLocks key): a child may call back into the process (a hook git runs, an
// agent, a setup script, a shell) and wait for that very lock, and one that cannot call back still holds up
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
// Records a lock taken without waiting (a try_lock that succeeded): no order is compared, since
// a take that cannot wait cannot deadlock, but later takes are compared with it.
void rank_record(unsigned order, std::string_view name, const void* lock, bool no_children = true);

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
// Mutex<R>: a plain lock for what a Synchronized does not fit (a lock over several members, a
// lock a condition variable waits with, one serialising work rather than guarding a value). It is
// Lockable, so std::lock_guard, std::unique_lock and std::scoped_lock take it, and the checked
// build records its holds exactly as a Synchronized's: the rank order is checked before it waits
// and `check_no_children` sees it. R names it in those messages (`Unordered<"...">`, or a Rank).
// The optimised build keeps no record: the lock is a std::mutex and nothing more.
namespace detail {
// The checked build's record of a plain lock of rank R; nothing in the optimised build.
template <class R>
struct PlainRecord {
  static constexpr RankInfo info{R::order, R::name, forbids_children<R>()};
  static constexpr bool kept = kCheckedLocks && info.recorded();

  static void acquire(const void* lock) {
    if constexpr (kept) rank_acquire(info.order, info.name, lock, info.no_children);
  }
  static void record(const void* lock) {
    if constexpr (kept) rank_record(info.order, info.name, lock, info.no_children);
  }
  static void release(const void* lock) {
    if constexpr (kept) rank_release(lock);
  }
};

// A standard lock of kind `Std` whose exclusive holds the checked build records as rank R's: the
// body of Mutex and SharedMutex.
template <class Std, LockRank R>
class RecordedLock {
 protected:
  using Record = PlainRecord<R>;

 public:
  using Rank = R;

  RecordedLock() = default;
  RecordedLock(const RecordedLock&) = delete;
  RecordedLock& operator=(const RecordedLock&) = delete;

  void lock() {
    Record::acquire(this);
    mu_.lock();
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    Record::record(this);
    return true;
  }
  void unlock() {
    Record::release(this);
    mu_.unlock();
  }

 protected:
  Std mu_;
};
}  // namespace detail

template <LockRank R = Unranked>
class Mutex : public detail::RecordedLock<std::mutex, R> {
 private:
  friend class CondVar;
};

// SharedMutex<R>: Mutex's reader-writer form (std::shared_lock takes it shared). A shared hold is
// recorded like an exclusive one: no child starts under either, and the order is checked for both.
template <LockRank R = Unranked>
class SharedMutex : public detail::RecordedLock<std::shared_mutex, R> {
  using Base = detail::RecordedLock<std::shared_mutex, R>;
  using Record = typename Base::Record;

 public:
  void lock_shared() {
    Record::acquire(this);
    this->mu_.lock_shared();
  }
  bool try_lock_shared() {
    if (!this->mu_.try_lock_shared()) return false;
    Record::record(this);
    return true;
  }
  void unlock_shared() {
    Record::release(this);
    this->mu_.unlock_shared();
  }
};

// CondVar: a condition variable that waits with a std::unique_lock of a Mutex. It waits on the
// Mutex's own std::mutex, so it costs what a std::condition_variable costs; the checked build's
// record of the hold stays while the thread sleeps (a sleeping thread takes nothing and starts
// nothing), and the lock is held again when a wait returns. A deadline of Deadline::max() waits
// without a time-out.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  template <class R>
  void wait(std::unique_lock<Mutex<R>>& lock) {
    Adopted inner(lock);
    cv_.wait(inner.lock);
  }
  template <class R, class Ready>
  void wait(std::unique_lock<Mutex<R>>& lock, Ready ready) {
    Adopted inner(lock);
    cv_.wait(inner.lock, std::move(ready));
  }
  template <class R, class Duration>
  std::cv_status wait_until(std::unique_lock<Mutex<R>>& lock,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    Adopted inner(lock);
    if (deadline == Deadline::max()) {
      cv_.wait(inner.lock);
      return std::cv_status::no_timeout;
    }
    return cv_.wait_until(inner.lock, deadline);
  }
  template <class R, class Duration, class Ready>
  bool wait_until(std::unique_lock<Mutex<R>>& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                  Ready ready) {
    Adopted inner(lock);
    if (deadline == Deadline::max()) {
      cv_.wait(inner.lock, std::move(ready));
      return true;
    }
    return cv_.wait_until(inner.lock, deadline, std::move(ready));
  }
  template <class R, class Rep, class Period>
  std::cv_status wait_for(std::unique_lock<Mutex<R>>& lock,
                          const std::chrono::duration<Rep, Period>& timeout) {
    return wait_until(lock, deadline_after(std::chrono::duration_cast<Clock::duration>(timeout)));
  }
  template <class R, class Rep, class Period, class Ready>
  bool wait_for(std::unique_lock<Mutex<R>>& lock, const std::chrono::duration<Rep, Period>& timeout,
                Ready ready) {
    return wait_until(lock, deadline_after(std::chrono::duration_cast<Clock::duration>(timeout)),
                      std::move(ready));
  }

 private:
  // The Mutex's inner lock, seen as held by a std::unique_lock for the wait and handed back
  // however the wait ends (a predicate may throw), so the outer lock stays the one that owns it.
  struct Adopted {
    template <class R>
    explicit Adopted(std::unique_lock<Mutex<R>>& outer) : lock(outer.mutex()->mu_, std::adopt_lock) {
      if (!outer.owns_lock()) detail::die("sync::CondVar: waiting without holding the lock");
    }
    ~Adopted() { (void)lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

// Turn<R>: one holder at a time for work that runs children (a scan running sqlite3, a sign-in
// running curl). Taking the turn waits, under the Mutex only while it looks at or changes the
// flag, for the one before to end; the turn is then held with no lock, so the child check passes
// and no other taker of any lock waits for the child. Only takers of the same turn wait, and a
// child that called back for the same turn would wait for itself: a turn is for work whose
// children do not call back. Held is move-only and gives the turn back when it goes.
template <LockRank R = Unranked>
class Turn {
 public:
  class Held {
   public:
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (owner_) owner_->give_back();
    }

   private:
    friend class Turn;
    explicit Held(Turn* owner) : owner_(owner) {}
    Turn* owner_;
  };

  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  Held take() {
    std::unique_lock lock(mu_);
    given_.wait(lock, [&] { return !taken_; });
    taken_ = true;
    return Held(this);
  }
  // The turn when no one holds it, without waiting.
  std::optional<Held> try_take() {
    std::lock_guard lock(mu_);
    if (taken_) return std::nullopt;
    taken_ = true;
    return Held(this);
  }
  bool taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  void give_back() {
    std::lock_guard lock(mu_);
    taken_ = false;
    given_.notify_one();
  }

  mutable Mutex<R> mu_;
  CondVar given_;
  bool taken_ = false;
};

static_assert(sizeof(Mutex<>) == sizeof(std::mutex), "a Mutex is a std::mutex and nothing more");
static_assert(sizeof(CondVar) == sizeof(std::condition_variable));

}  // namespace talvo::sync
