// A socket connection's reading: which thread reads its input, whether the connection's reactor
// set watches that input, and the hand-over of a request that the thread lingering on the socket
// runs for longer than its allowance. Used by the reactor (server_reactor.cpp) and the
// connection's own thread (`serve_socket_until`); not for anyone else.
//
// The states, and who moves the reading from one to the next (each move is one method):
//   idle       nobody reads; the set watches the input. The thread the set wakes for input takes
//              the reading (`take`).
//   reading    one thread reads the lines there are, the watch on: the thread the set woke, or
//              the writer's thread once room came back under the caps. It lets the reading go
//              once nothing more can be read without waiting (`done_reading`).
//   parked     at a cap: kMaxInFlight requests in flight, or kMaxUnwrittenBytes of answers not
//              yet written (see `room`). Nobody reads until answers go out under both caps; the
//              answer that brings the connection back under one is followed by a wake of the
//              writer's thread, which then takes the reading back (`resume`).
//   lingering  the thread that has just answered the connection holds the reading with the set's
//              watch of the input off (`linger`): it waits up to kLinger on the socket itself for
//              the client's next line (`waits`) and reads the lines that come, so a client that
//              sends request after request is served by the thread its own writes wake.
//   running    that thread runs the last request it read itself, the watch still off, and lingers
//              again once it ends (`ran`). A request that runs past kAllowance is handed over: the
//              connection's timer fires, and the thread the set wakes for it puts the reading back
//              to idle with the watch on (`overdue`), so others read the lines after the request
//              meanwhile; the thread that runs it then goes back to the set when it ends.
//   stopped    for good: the connection ends or winds down (`wind_down`, `stop`).
// Only a thread in `reading` or `lingering` touches the input, and only one is ever in either.
// Input reported while the reading is held is remembered (`take` returns false), and the holder
// reads again before it lets go, so no report is lost.
//
// The set's watch of the input is on in idle, reading and parked (`watched`). Whoever moves the
// reading across that line brings the set's entry up to date after the move; the entry is built
// from `watched` each time, so the last update wins whatever order they run in, and a watch that
// comes back on reports the input that came while it was off.
//
// The timer: a run's hand-over is a deadline kept by the kernel, not a look every few milliseconds;
// a request that ends in time costs no wake-up, and most cost no system call. A run that finds the
// timer unset sets it at its start plus kAllowance; from then on the thread moves the timer forward
// as it begins a wait for the next line, once it stands less than half the allowance ahead (so a
// stream of requests moves it once every few milliseconds, not once per request), and clears it
// when it stops lingering. The timer thus stands at or before the allowance's end of whatever
// request runs next; a timer that fires before that end is set again at it, and one that fires
// while no request runs is left unset for the next run.
//
// Thread safety: every method takes the reader's own lock itself (never held across anything but
// the timer's setting); none waits but `stop`. The connection's lock may be held when calling.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/common/error.h"
#include "wire/server.h"
#include "base/sync/locks.h"

namespace talvo::server::detail {

class Reader {
 public:
  using Clock = std::chrono::steady_clock;

  enum class State : std::uint8_t { idle, reading, parked, lingering, running, stopped };

  // How a thread's reading of the lines there are ended: nothing more without waiting, the
  // connection at one of its caps (see `room`), or the connection ends or winds down.
  enum class Ended : std::uint8_t { drained, at_cap, over };

  // What the lingering thread means to do once it read the lines there are: let the reading go,
  // wait for the next line, or run the last request it read itself.
  enum class Keep : std::uint8_t { none, to_wait, to_run };

  // What the thread that read does next (see `done_reading`).
  enum class Next : std::uint8_t { read_again, let_go, wait, run };

  // How long the thread that answered waits on the socket for the client's next line.
  static constexpr std::chrono::milliseconds kLinger{2};
  // How long a request the lingering thread runs with the watch off may run before the reading is
  // handed over.
  static constexpr std::chrono::milliseconds kAllowance{5};
  // A wait for the next line moves the timer when it stands less than this ahead of the wait.
  static constexpr std::chrono::microseconds kTimerAhead = std::chrono::microseconds(kAllowance) / 2;
  static_assert(kTimerAhead > kLinger, "a timer moved at a wait's start never fires during the wait");

  // `in_flight` is the connection's count of requests in flight and `answer_bytes` the bytes of
  // its answers not yet written, which decide when reading stops and a parked reading goes on.
  // `making_large` the requests of a large answer whose answer is being made.
  Reader(const std::atomic<std::size_t>& in_flight, const std::atomic<std::size_t>& answer_bytes,
         const std::atomic<std::size_t>& making_large)
      : in_flight_(in_flight), answer_bytes_(answer_bytes), making_large_(making_large) {}
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Makes the connection's timer (once, before the set watches the connection): its descriptor,
  // which the set watches for the timer's firing.
  Result<int> open_timer();
  // The timer's descriptor, -1 before `open_timer`.
  int timer_fd() const;

  // A thread the set woke for input: true when it takes the reading (idle -> reading). Otherwise
  // the input is remembered for whoever holds the reading, or for nobody once it stopped.
  bool take();

  // The writer's thread, with an answer out: true when it takes a parked reading back because the
  // connection is under its caps again (parked -> reading).
  bool resume();

  // The thread in `reading` or `lingering` read the lines there are and ended so (`how`), and
  // means to `keep` the reading (lingering only). It reads again, still holding it, when input was
  // reported meanwhile, or when room came back under the caps before it parked (nobody was woken
  // for that room). Otherwise: stopped when the connection ends or winds down; parked at a cap;
  // with nothing left and `to_run`, running (its run began at `now`); with `to_wait`, lingering
  // still; else idle (let go). A lingering thread that lets go has the watch on again.
  Next done_reading(Ended how, Keep keep, Clock::time_point now);

  // The thread that has just answered the connection, before it hands the answer over: takes
  // the reading with the watch off to linger (idle -> lingering). False when another thread holds
  // it, or the connection winds down or ends.
  bool linger();

  // The lingering thread is about to wait for the client's next line, at `now`: moves the timer
  // forward when it stands less than half the allowance ahead (see the class).
  void waits(Clock::time_point now);

  // The lingering thread's run ended: true when it still holds the reading (running ->
  // lingering); false when the run was handed over, or the connection winds down or ends.
  bool ran();

  // The timer fired, at `now`: true when the run it was set for is past its allowance and the
  // reading was handed over (running -> idle, the watch on again). A run not yet past it has the
  // timer set at that point.
  bool overdue(Clock::time_point now);

  // The connection's own thread, as the connection winds down: nobody takes the reading from
  // here on; whoever holds it stops at its next move.
  void wind_down();

  // The connection's own thread, once the connection ended: waits until no thread touches the
  // input any more, and stops the reading for good.
  void stop();

  // Whether the connection may read another request: fewer than kMaxInFlight in flight, fewer
  // than the cap of bytes of answers not yet written (`unwritten_bytes_cap`), and no large answer being made. The one
  // test of the caps: the reading thread stops at it (`Ended::at_cap`), and `resume` and
  // `done_reading` look at it for room.
  bool room() const {
    return in_flight_.load() < kMaxInFlight && answer_bytes_.load() < unwritten_bytes_cap() &&
           making_large_.load() == 0;
  }

  // Whether the set watches the connection's input in the reading's state now.
  bool watched() const { return watched_.load(); }

  State state() const;
  // Where the timer stands, if set (for tests).
  std::optional<Clock::time_point> timer_at() const;

 private:
  // With the lock held: moves to `next`, with the watch it implies, waking `stop`'s wait when no
  // thread touches the input any more; leaving the lingering thread's states clears the timer.
  void become_locked(State next);
  void set_timer_locked(std::optional<Clock::time_point> at);

  const std::atomic<std::size_t>& in_flight_;
  const std::atomic<std::size_t>& answer_bytes_;
  const std::atomic<std::size_t>& making_large_;
  mutable sync::Mutex<sync::Unordered<"connection reader">> mu_;
  sync::CondVar settled_;  // `stop` waits on it
  State state_ = State::idle;
  bool input_came_ = false;  // input reported while the reading was held
  enum class End : std::uint8_t { none, winding, ended } end_ = End::none;
  std::thread::id runner_;                  // the thread whose run `running` is
  Clock::time_point run_since_;             // and when that run began
  std::optional<Clock::time_point> timer_;  // where the timer stands
  std::atomic<bool> watched_{true};
  int timer_fd_ = -1;
};

// A hook a test of the checked build sets to learn, or hold, what a connection's threads do
// (`set_reader_hook`, `set_answer_bytes_hook`). Looked at without a lock while none is set; one
// called runs on the calling thread with this lock released. Made once and never destroyed:
// pool threads may call it at exit.
template <class Arg>
class TestHook {
 public:
  static TestHook& of() {
    static auto* hook = new TestHook;
    return *hook;
  }
  void set(std::function<void(Arg)> hook) {
    std::lock_guard lock(mu_);
    set_.store(static_cast<bool>(hook));
    hook_ = hook ? std::make_shared<const std::function<void(Arg)>>(std::move(hook)) : nullptr;
  }
  void call(Arg arg) {
    if (!set_.load()) return;
    std::shared_ptr<const std::function<void(Arg)>> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) (*hook)(arg);
  }

 private:
  TestHook() = default;
  std::atomic<bool> set_{false};
  sync::Mutex<sync::Unordered<"a test's hook">> mu_;
  std::shared_ptr<const std::function<void(Arg)>> hook_;
};

// Where the thread that answered a socket connection is as it goes on reading it itself: about
// to wait on the socket for the client's next line, with the set's watch of the input off; about
// to run a request it read so itself; or, on the thread the timer woke, having handed the
// reading over from such a request that ran past its allowance.
enum class ReaderAt : std::uint8_t { waiting_for_a_line, running_unwatched, handed_over };

// Tests, in the checked build: `hook` is called at each of those places, on that thread, with no
// lock held, so that a test can hold the reader there or know which way a line went instead of
// hoping for it; an empty one takes it out. False in other builds, where nothing is called.
bool set_reader_hook(std::function<void(ReaderAt)> hook);

// Tells the test's hook, in the checked build, where the reader is.
void reader_at(ReaderAt at);

}  // namespace talvo::server::detail
