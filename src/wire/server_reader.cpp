// A socket connection's reading (see server_reader.h).
#include "wire/server_reader.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "base/sync/locks.h"
#include "wire/server.h"

namespace talvo::server::detail {

Reader::~Reader() {
  if (timer_fd_ >= 0) ::close(timer_fd_);
}

// A failed creation leaves the descriptor at -1, so a later call tries again; once made, the same
// descriptor is returned each time.
Result<int> Reader::open_timer() {
  std::lock_guard lock(mu_);
  if (timer_fd_ < 0) {
    timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd_ < 0) return fail(error::Error::last_os_error());
  }
  return timer_fd_;
}

int Reader::timer_fd() const {
  std::lock_guard lock(mu_);
  return timer_fd_;
}

bool Reader::take() {
  std::lock_guard lock(mu_);
  if (state_ != State::idle) {
    input_came_ = true;
    return false;
  }
  become_locked(State::reading);
  return true;
}

bool Reader::resume() {
  std::lock_guard lock(mu_);
  // State and room are looked at under the lock that `done_reading` parks under: room that comes
  // before the parking is seen there, room that comes after it is seen here.
  if (state_ != State::parked || !room()) return false;
  become_locked(State::reading);
  return true;
}

Reader::Next Reader::done_reading(Ended how, Keep keep, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Room came back before the reader parked, so nobody was woken for it.
  if (how == Ended::at_cap && room()) return Next::read_again;
  if (how == Ended::over || end_ != End::none) {
    become_locked(State::stopped);
    return Next::let_go;
  }
  // Parking leaves `input_came_` as it is, so a report from before the cap still causes one more
  // read after `resume`.
  if (how == Ended::at_cap) {
    become_locked(State::parked);
    return Next::let_go;
  }
  // However many reports came, one further read answers them all. This must precede the moves
  // below, or the reading could be let go with a line unread.
  if (std::exchange(input_came_, false)) return Next::read_again;
  if (state_ == State::lingering && keep == Keep::to_run) {
    become_locked(State::running);
    runner_ = std::this_thread::get_id();
    run_since_ = now;
    // A timer already set stands no later than this run's allowance ends, so it stays and
    // `overdue` corrects it if it fires early.
    if (!timer_) set_timer_locked(now + kAllowance);
    return Next::run;
  }
  if (state_ == State::lingering && keep == Keep::to_wait) return Next::wait;
  become_locked(State::idle);
  return Next::let_go;
}

bool Reader::linger() {
  std::lock_guard lock(mu_);
  if (state_ != State::idle || end_ != End::none) return false;
  become_locked(State::lingering);
  return true;
}

void Reader::waits(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // With the timer at 105 ms, a wait at 102 leaves it (105 is not before 104.5), while a wait at
  // 103 moves it to 108.
  if (state_ == State::lingering && timer_ && *timer_ < now + kTimerAhead) set_timer_locked(now + kAllowance);
}

bool Reader::ran() {
  std::lock_guard lock(mu_);
  // The state alone is not enough: after a hand-over another thread may have lingered and be
  // running a request of its own.
  if (state_ != State::running || runner_ != std::this_thread::get_id()) return false;
  become_locked(State::lingering);
  return true;
}

bool Reader::overdue(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Moved since it fired, or cleared: it stands for something later, or nothing.
  if (!timer_ || *timer_ > now) return false;
  // The firing used up the kernel's one-shot setting; forgetting it here lets the next run set its
  // own.
  timer_.reset();
  if (state_ != State::running) return false;
  // A run begun at 102 ms under a timer set for 105 is only 3 ms old when it fires, so the timer
  // goes to 107.
  if (now < run_since_ + kAllowance) {
    set_timer_locked(run_since_ + kAllowance);
    return false;
  }
  become_locked(State::idle);
  // The watch, on again, reports whatever came meanwhile.
  input_came_ = false;
  return true;
}

void Reader::wind_down() {
  std::lock_guard lock(mu_);
  if (end_ == End::none) end_ = End::winding;
  // A thread in `reading` or `lingering` may be at the input now, so its state stays until its own
  // `done_reading` sees `end_`.
  if (state_ == State::idle || state_ == State::parked || state_ == State::running)
    become_locked(State::stopped);
}

void Reader::stop() {
  std::unique_lock lock(mu_);
  // Set before the wait, since `become_locked` notifies only once it reads `ended`.
  end_ = End::ended;
  settled_.wait(lock, [&] { return state_ != State::reading && state_ != State::lingering; });
  become_locked(State::stopped);
}

Reader::State Reader::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<Reader::Clock::time_point> Reader::timer_at() const {
  std::lock_guard lock(mu_);
  return timer_;
}

void Reader::become_locked(State next) {
  const bool held_unwatched = state_ == State::lingering || state_ == State::running;
  const bool touched_input = state_ == State::reading || state_ == State::lingering;
  state_ = next;
  const bool unwatched = next == State::lingering || next == State::running;
  watched_.store(!unwatched);
  // Moves between lingering and running keep the timer, which spares a system call per request.
  if (held_unwatched && !unwatched && timer_) set_timer_locked(std::nullopt);
  if (touched_input && end_ == End::ended) settled_.notify_all();
}

void Reader::set_timer_locked(std::optional<Clock::time_point> at) {
  timer_ = at;
  if (timer_fd_ < 0) return;
  // All zeros clears the timer, and the interval left at zero makes it fire once.
  itimerspec spec{};
  if (at) {
    const auto since = at->time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since);
    spec.it_value.tv_sec = static_cast<time_t>(s.count());
    spec.it_value.tv_nsec =
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - s).count());
    // A zero setting clears the timer: a point at the clock's very start fires at once instead.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  }
  (void)::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void reader_at([[maybe_unused]] ReaderAt at) {
#ifndef NDEBUG
  TestHook<ReaderAt>::of().call(at);
#endif
}

bool set_reader_hook([[maybe_unused]] std::function<void(ReaderAt)> hook) {
#ifndef NDEBUG
  // A call already under way holds its own share of the old hook, which may still be running after
  // this returns.
  TestHook<ReaderAt>::of().set(std::move(hook));
  return true;
#else
  return false;
#endif
}

}  // namespace talvo::server::detail
