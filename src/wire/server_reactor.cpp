// The socket server's reactor: the request pool's threads that read and write the socket
// connections, waiting on epoll sets of them together, and the wait of a connection's own thread
// for its end (`serve_socket`). What a connection does with its lines is in server_connection.cpp.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/sync/locks.h"

#include "wire/server_connection.h"

namespace talvo::server {
namespace detail {
namespace {

// An epoll set of socket connections, each with three entries: its socket (a thread woken for
// its input takes the reading, see server_reader.h; one woken because it has room again writes
// what waited), its waker (a thread woken for it writes what waits, and lets a reading parked at
// the cap go on) and its reader's timer (a thread woken for it hands over the reading of a
// request run past its allowance). All are edge-triggered, so nothing is armed again per request:
// a thread woken while another serves the same entry only tells that one to look again, so one
// thread at a time reads a connection and one writes what its waker announced. The socket is
// watched for room only while a line waits for it.
//
// A thread that has read and answered a connection's request lingers on that socket for the
// client's next line before it goes back to the set (see `serve_input`), with the set's watch of
// the socket's input off meanwhile: a client that sends request after request is then served by
// the thread its own writes wake, as a thread of its own would serve it, instead of by whichever
// thread waits in the set (which, woken from another processor, makes a round trip take several
// times as long).
//
// The threads are the request pool's and wait on the set together. A connection is watched only
// once a thread waits in its set or has been started for it, so no thread reads a connection
// that is then refused. A thread woken for a connection may then run a request, so the one that
// leaves nobody waiting first has another thread start waiting (within the pool's cap): a slow
// request never keeps the other connections, or the rest of its own, from being read. The first
// two waiters of a set wait on while connections remain; the others end after a short while
// without work, or when tasks wait in the pool, so idle threads never hold the pool's cap for
// long; once the last connection is gone they all end.
class Reactor : public std::enable_shared_from_this<Reactor> {
 public:
  // Serves `conn` (its socket `fd`) on one of the sets drawing on `pool`: the one with the fewest
  // connections, or a new one while there are fewer than kSets (connections are spread so that
  // the threads of one set do not queue on its lock). When that set has no thread waiting and
  // none can be started, any other set with a waiting thread takes it; only when none has one is
  // the connection refused, before anything reads it. A reactor lasts while connections or
  // threads use it.
  static Result<std::shared_ptr<Reactor>> serve(pool::ThreadPool& pool, const std::shared_ptr<Conn>& conn,
                                                int fd) {
    std::vector<std::shared_ptr<Reactor>> others;
    auto preferred = choose(pool, others);
    Result<void> added =
        preferred ? (*preferred)->add(conn, fd, /*may_start=*/true) : fail(preferred.error());
    if (added) return *preferred;
    for (const auto& other : others) {
      if (other->add(conn, fd, /*may_start=*/false)) return other;
    }
    return fail(std::move(added.error()));
  }

  // Stops watching the connection. Its reading must be stopped. Called before its descriptor is
  // closed, so nothing here touches a number given to another connection since.
  void remove(Conn& conn, int fd) {
    std::lock_guard lock(mu_);
    if (!conns_.contains(conn.reactor_id)) return;
    {
      std::lock_guard watch(conn.watch_mu);
      conn.in_set = false;
      ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
      ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, conn.waker().pollable(), nullptr);
      if (const int timer = conn.reader().timer_fd(); timer >= 0)
        ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, timer, nullptr);
    }
    forget_locked(conn.reactor_id);
  }

 private:
  // An entry's data: the connection's id shifted past the entry's kind (the quit entry is 0).
  static constexpr std::uint64_t kQuit = 0;
  static constexpr std::uint64_t kSocket = 0;
  static constexpr std::uint64_t kWake = 1;
  static constexpr std::uint64_t kTimer = 2;
  static constexpr int kKindBits = 2;
  static constexpr std::uint64_t kKind = (std::uint64_t{1} << kKindBits) - 1;
  static constexpr std::uint32_t kSocketEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
  static constexpr int kIdleMs = 1'000;

  Reactor(pool::ThreadPool& pool, UniqueFd ep, UniqueFd quit)
      : pool_(pool), ep_(std::move(ep)), quit_(std::move(quit)) {}

  // The set a new connection goes to first, and the pool's other sets, fewest connections first.
  static Result<std::shared_ptr<Reactor>> choose(pool::ThreadPool& pool,
                                                 std::vector<std::shared_ptr<Reactor>>& others) {
    static const std::size_t kSets = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
    static sync::Mutex<sync::Unordered<"reactor start">> mu;
    static std::vector<std::pair<pool::ThreadPool*, std::weak_ptr<Reactor>>> reactors;
    std::lock_guard lock(mu);
    std::erase_if(reactors, [](const auto& entry) { return entry.second.expired(); });
    // The counts change meanwhile: the sets are ordered by the counts read once.
    std::vector<std::pair<std::size_t, std::shared_ptr<Reactor>>> sets;
    for (const auto& [p, r] : reactors) {
      if (p != &pool) continue;
      if (auto alive = r.lock()) sets.emplace_back(alive->count_.load(), std::move(alive));
    }
    std::stable_sort(sets.begin(), sets.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : sets) others.push_back(std::move(entry.second));
    if (!sets.empty() && (sets.front().first == 0 || sets.size() >= kSets)) {
      auto least = std::move(others.front());
      others.erase(others.begin());
      return least;
    }
    UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    if (ep.get() < 0) return fail(error::Error::last_os_error());
    UniqueFd quit(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (quit.get() < 0) return fail(error::Error::last_os_error());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kQuit;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, quit.get(), &ev) != 0)
      return fail(error::Error::last_os_error());
    auto reactor = std::shared_ptr<Reactor>(new Reactor(pool, std::move(ep), std::move(quit)));
    reactors.emplace_back(&pool, reactor);
    return reactor;
  }

  // Watches the connection's socket and waker once a thread waits in the set or, with
  // `may_start`, one was started for it; otherwise nothing has seen the connection.
  Result<void> add(const std::shared_ptr<Conn>& conn, int fd, bool may_start) {
    const int wake_fd = conn->waker().pollable();
    if (wake_fd < 0) return fail(error::Error::io("no descriptor for the connection's waker"));
    const auto timer_fd = conn->reader().open_timer();
    if (!timer_fd) return fail(timer_fd.error());
    std::unique_lock lock(mu_);
    const std::uint64_t id = next_++;
    if (conns_.empty()) {
      std::uint64_t drained = 0;
      (void)!::read(quit_.get(), &drained, sizeof drained);
    }
    // Counted before a thread is started, so that a thread starting finds the set in use.
    conns_.emplace(id, conn);
    count_.store(conns_.size());
    // Only a thread waiting in the set serves the new connection soon: one running a request
    // (perhaps of a connection whose client left meanwhile) may be busy for minutes.
    if (waiting_.load() + starting_.load() == 0) {
      if (!may_start) {
        forget_locked(id);
        return fail(error::Error::io("no thread waits"));
      }
      lock.unlock();
      auto started = start_thread();
      lock.lock();
      if (!started || !*started) {
        forget_locked(id);
        if (!started) return fail(std::move(started.error()));
        return fail(error::Error::io("the request pool is at its cap"));
      }
    }
    conn->reactor_id = id;
    // Held while the entries are added: a thread woken for them at once changes them only after.
    std::unique_lock watch(conn->watch_mu);
    conn->in_set = true;
    epoll_event ev{};
    ev.events = kSocketEvents;
    ev.data.u64 = (id << kKindBits) | kSocket;
    bool added = ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = (id << kKindBits) | kWake;
    const bool waker_added = added && ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_fd, &ev) == 0;
    ev.data.u64 = (id << kKindBits) | kTimer;
    added = waker_added && ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, *timer_fd, &ev) == 0;
    if (!added) {
      // Nothing read the connection: a thread woken for the socket finds no entry for it.
      auto e = error::Error::last_os_error();
      ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
      if (waker_added) ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, wake_fd, nullptr);
      conn->in_set = false;
      watch.unlock();
      forget_locked(id);
      return fail(std::move(e));
    }
    return {};
  }

  void forget_locked(std::uint64_t id) {
    conns_.erase(id);
    count_.store(conns_.size());
    if (conns_.empty()) {
      const std::uint64_t one = 1;
      (void)!::write(quit_.get(), &one, sizeof one);
    }
  }

  // Starts a thread that waits in the set; it counts as waiting from now on.
  Spare start_thread() {
    starting_.fetch_add(1);
    auto started = pool_.try_start([self = shared_from_this()] { self->serve(); });
    if (!started || !*started) starting_.fetch_sub(1);
    return started;
  }

  // One of the threads: waits for a connection that is ready and serves it.
  void serve() {
    bool first = true;
    for (;;) {
      // The first two waiters wait without a timer, which costs a little on every wake-up; only
      // threads beyond them end after a while without work.
      const int before = waiting_.fetch_add(1);
      if (std::exchange(first, false)) starting_.fetch_sub(1);
      epoll_event ev{};
      const int n = ::epoll_wait(ep_.get(), &ev, 1, before < 2 ? -1 : kIdleMs);
      const int others = waiting_.fetch_sub(1) - 1 + starting_.load();
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || ev.data.u64 == kQuit) {
        std::lock_guard lock(mu_);
        // Nothing came for a while (or the wait failed) unless this is the quit entry.
        const bool quit = n > 0;
        if (conns_.empty() || (!quit && others > 0)) return;
        continue;
      }
      std::shared_ptr<Conn> conn;
      {
        std::lock_guard lock(mu_);
        const auto it = conns_.find(ev.data.u64 >> kKindBits);
        if (it != conns_.end()) conn = it->second;
      }
      if (!conn) continue;
      const std::uint64_t kind = ev.data.u64 & kKind;
      if (kind == kTimer) {
        // Runs no request: no other thread need wait in its place.
        on_timer(*conn);
      } else {
        // Read before this thread starts its spare, whose own start counts among the tasks that
        // wait until its worker takes it.
        const bool tasks_wait = pool_.has_queued();
        Spare spare = true;
        if (others == 0) spare = start_thread();
        if (kind == kWake) {
          on_wake(*conn, spare);
        } else {
          if ((ev.events & EPOLLOUT) != 0) on_wake(*conn, spare);
          if ((ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
            on_readable(*conn, spare, tasks_wait, ev.events);
        }
      }
      conn.reset();
      // Tasks wait for a worker: leave this one to them while another thread waits here.
      if (waiting_.load() > 0 && pool_.has_queued()) return;
    }
  }

  // The socket has more input: the woken thread takes the reading, or leaves the input to the
  // thread that holds it (or to the one that takes a reading parked at the cap back).
  void on_readable(Conn& conn, const Spare& spare, bool tasks_wait, std::uint32_t events) {
    closing(conn, events);
    if (!conn.reader().take()) return;
    socket_input(conn).readable();
    serve_input(conn, spare, tasks_wait);
  }

  static SocketInput& socket_input(Conn& conn) { return static_cast<SocketInput&>(conn.input()); }

  // What a report on the socket says of its client's end (`events` as epoll reports them).
  static void closing(Conn& conn, std::uint32_t events) {
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) socket_input(conn).peer_closed();
    // The client closed both ways: no answer reaches it any more. Seen here even while the
    // reading is parked at the cap, so its waiting requests end now and the lines it sent before
    // closing are still read and run.
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) conn.link().client_left();
  }

  // Whether the thread that answered may linger on the connection's socket: only while another
  // thread stands by for the set's other connections and no task waits in the pool for a thread
  // (`tasks_wait`, as this thread found the pool when the set woke it).
  static bool may_linger(const Spare& spare, bool tasks_wait) { return spare && *spare && !tasks_wait; }

  // With the reading taken: reads and lets the reading go, as `read` does, and runs the last
  // request read; then, when it may, lingers on the socket (see `linger`). It takes the reading
  // for that right before it hands the request's answer over, which may prompt the client's next
  // line, or after the request when its answer is given later; not when another thread has taken
  // the reading meanwhile.
  void serve_input(Conn& conn, const Spare& spare, bool tasks_wait) {
    std::optional<Task> own = take_lines(conn);
    if (!own) return;
    if (!may_linger(spare, tasks_wait)) {
      conn.run(std::move(*own), spare);
      return;
    }
    bool lingers = false;
    {
      const Link::BeforeAnswer before(conn.link(), [&] { lingers = start_lingering(conn); });
      conn.run(std::move(*own), spare);
    }
    if (lingers || start_lingering(conn)) linger(conn, spare);
  }

  // Takes the reading to linger, with the set's watch of the input off.
  bool start_lingering(Conn& conn) {
    if (!conn.reader().linger()) return false;
    update_watch(conn);
    return true;
  }

  // With the reading lingering: waits up to kLinger on the socket for the client's next line,
  // reads what comes and runs the last request read itself, with the watch still off, for as long
  // as lines come in time and it may linger; a request that runs past its allowance is handed over
  // meanwhile (see `on_timer`), and this thread goes back to the set once it ends. Then the
  // reading goes back to the set.
  void linger(Conn& conn, const Spare& spare) {
    Reader& reader = conn.reader();
    auto& input = socket_input(conn);
    for (;;) {
      reader.waits(Reader::Clock::now());
      reader_at(ReaderAt::waiting_for_a_line);
      if (!input.wait(Reader::kLinger)) break;
      for (;;) {
        const Reader::Ended how = conn.read_lines();
        std::optional<Task> own = conn.take_own();
        const auto keep = own ? Reader::Keep::to_run : Reader::Keep::to_wait;
        const Reader::Next next = reader.done_reading(how, keep, Reader::Clock::now());
        if (next == Reader::Next::read_again) {
          conn.keep_own(std::move(own));
          input.readable();
          continue;
        }
        if (next == Reader::Next::let_go) {
          update_watch(conn);
          if (own) conn.run(std::move(*own), spare);
          return;
        }
        if (next == Reader::Next::run) {
          reader_at(ReaderAt::running_unwatched);
          conn.run(std::move(*own), spare);
          if (!reader.ran()) return;
        }
        break;
      }
      if (!may_linger(spare, pool_.has_queued())) break;
    }
    stop_lingering(conn, spare);
  }

  // Lets a lingering reading go, with the watch on again, once it read what was reported
  // meanwhile, as `read` does; runs the last request read so.
  void stop_lingering(Conn& conn, const Spare& spare) {
    std::optional<Task> own;
    if (conn.reader().done_reading(Reader::Ended::drained, Reader::Keep::none, Reader::Clock::now()) ==
        Reader::Next::read_again) {
      socket_input(conn).readable();
      own = take_lines(conn);
    }
    update_watch(conn);
    if (own) conn.run(std::move(*own), spare);
  }

  // The reader's timer fired: hands over the reading of a request run past its allowance with
  // the watch off, turning the watch on again, so that the lines after it are read meanwhile.
  void on_timer(Conn& conn) {
    Reader& reader = conn.reader();
    if (const auto timer = reader.timer_fd(); timer >= 0) {
      std::uint64_t fired = 0;
      (void)!::read(timer, &fired, sizeof fired);
    }
    if (!reader.overdue(Reader::Clock::now())) return;
    update_watch(conn);
    reader_at(ReaderAt::handed_over);
  }

  // Brings the set's watch of the connection's input up to the reader's state; the watch that
  // comes on reports input that came meanwhile. Nothing once the connection left the set.
  void update_watch(Conn& conn) {
    std::lock_guard lock(conn.watch_mu);
    if (conn.in_set) rearm_socket_locked(conn);
  }

  // With the connection's `watch_mu` held: the socket's entry as the connection needs it now.
  void rearm_socket_locked(Conn& conn) {
    epoll_event ev{};
    ev.events =
        (conn.reader().watched() ? kSocketEvents : kSocketEvents & ~static_cast<std::uint32_t>(EPOLLIN)) |
        (conn.link().watching_room.load() ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = (conn.reactor_id << kKindBits) | kSocket;
    ::epoll_ctl(ep_.get(), EPOLL_CTL_MOD, socket_input(conn).fd(), &ev);
  }

  // The waker fired or the socket has room: writes what waits (one thread at a time; a thread
  // woken meanwhile leaves it another round) and watches the socket for room while a line waits
  // for it; then lets a reader parked at the cap go on when there is room under it.
  void on_wake(Conn& conn, const Spare& spare) {
    Link& link = conn.link();
    {
      std::lock_guard lock(link.mu);
      if (conn.pumping) {
        conn.pump_again = true;
        return;
      }
      conn.pumping = true;
    }
    for (;;) {
      conn.waker().take();
      conn.pump();
      watch_room(conn);
      std::lock_guard lock(link.mu);
      if (!std::exchange(conn.pump_again, false)) {
        conn.pumping = false;
        break;
      }
    }
    if (conn.reader().resume()) read(conn, spare);
  }

  // With the connection's writing done for now: has the socket watched for room while a line
  // waits for it, and no longer once none does (each wake-up for room costs a thread a round).
  // A line left waiting by another thread after the watch stopped is seen here, or that thread
  // saw the watch stopped and woke the writer.
  void watch_room(Conn& conn) {
    Link& link = conn.link();
    for (;;) {
      const bool full = link.full();
      if (full == link.watching_room.load()) return;
      std::lock_guard lock(conn.watch_mu);
      // A connection no longer watched may have closed its descriptor, whose number may now be
      // another connection's.
      if (!conn.in_set) return;
      link.watching_room.store(full);
      rearm_socket_locked(conn);
      if (full) return;
    }
  }

  // With the reading taken: reads, gives the reading up, runs the last request read.
  void read(Conn& conn, const Spare& spare) {
    if (auto own = take_lines(conn)) conn.run(std::move(*own), spare);
  }

  // With the reading taken: reads, gives the reading up; the last request read, to run.
  static std::optional<Task> take_lines(Conn& conn) {
    for (;;) {
      const Reader::Ended how = conn.read_lines();
      std::optional<Task> own = conn.take_own();
      if (conn.reader().done_reading(how, Reader::Keep::none, Reader::Clock::now()) !=
          Reader::Next::read_again)
        return own;
      conn.keep_own(std::move(own));
      socket_input(conn).readable();
    }
  }

  pool::ThreadPool& pool_;
  UniqueFd ep_;
  UniqueFd quit_;
  sync::Mutex<sync::Unordered<"reactor">> mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns_;
  std::atomic<std::size_t> count_{0};  // conns_.size(), for choosing a reactor
  std::uint64_t next_ = 1;
  std::atomic<int> waiting_{0};   // threads in epoll_wait
  std::atomic<int> starting_{0};  // threads started and not yet waiting
};

// How long a closing connection waits for a client that takes none of what waits for it.
constexpr auto kCloseWait = std::chrono::seconds(5);

// How long a connection that winds down goes on reading for a quit its client sends at the same
// time as another client's quit began the stop, unless the exit's wait for its answers is over
// first.
constexpr auto kQuitLinger = std::chrono::milliseconds(250);

// As a socket connection winds down, with its reader stopped: answers the quits its client sent
// before it closes, and those it sends for a moment more.
void answer_quits_before_closing(Conn& conn, int fd) {
  auto& input = static_cast<SocketInput&>(conn.input());
  const auto until = std::chrono::steady_clock::now() + kQuitLinger;
  for (;;) {
    input.readable();
    if (!conn.answer_quits_left() || exit_answers() == ExitAnswers::over) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd in{fd, POLLIN, 0};
    (void)::poll(&in, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 50)));
  }
}

// Before a socket connection closes, writes the answers already waiting (and, when it winds down,
// the events already sent) for as long as the client takes them; a client that takes nothing for
// kCloseWait gets no more, and the answers it never took are counted in a line. While the exit
// waits for the answers it made, the connection waits as long as the exit does, whatever its
// client takes; once the exit's wait is over, what is left goes (the exit counted it).
void write_before_closing(Conn& conn, int fd, bool winding) {
  Link& link = conn.link();
  std::uint64_t moved = link.written();
  auto quiet_since = std::chrono::steady_clock::now();
  for (;;) {
    if (winding) {
      conn.pump();
    } else {
      Link::Held last(link, /*writer=*/true);  // writes what waits as it lets go
    }
    // Nothing waits, or the connection is gone (which drops what waited).
    if (!link.full()) return;
    pollfd room{fd, POLLOUT, 0};
    (void)::poll(&room, 1, 100);
    const auto now = std::chrono::steady_clock::now();
    const ExitAnswers exit = exit_answers();
    if (exit == ExitAnswers::over) return;
    if (link.written() != moved) {
      moved = link.written();
      quiet_since = now;
    } else if (exit == ExitAnswers::none && now - quiet_since >= kCloseWait) {
      if (const std::size_t left = link.queued(); left > 0) {
        life(fmt::format("connection closed with {} answer(s) not written: its client took nothing for {} s",
                         left, std::chrono::duration_cast<std::chrono::seconds>(kCloseWait).count()));
      }
      return;
    }
  }
}

}  // namespace

// A socket connection, served by the reactor of the host's request pool, that winds down when
// `stop` is requested: it reads no more requests, writes the answers of those in flight and the
// events already sent, and ends. This thread only waits for the connection's end (woken by it,
// by the stop, or, while it winds down, by each answer) and closes it.
void serve_socket_until(std::shared_ptr<Host> host, int fd, std::stop_token stop) {
  UniqueFd owned(fd);
  auto fault = sync::contain([&] {
    SocketSink sink(fd);
    auto conn = std::make_shared<Conn>(host, sink, std::make_unique<SocketInput>(fd), /*remote=*/false,
                                       /*runs_own=*/true);
    Conn::write_events_when_sent(conn);
    Link& link = conn->link();
    auto reactor = Reactor::serve(host->request_pool(), conn, fd);
    if (!reactor) {
      // Nothing has read the connection, and nothing will.
      refuse_connection(fd, reactor.error());
      link.detach();
      conn->close();
      return;
    }
    bool winding = false;
    {
      const std::stop_callback wake_on_stop(stop, [&link] { link.wake_owner(); });
      std::unique_lock lock(link.mu);
      while (!link.ended) {
        if (stop.stop_requested() && !winding) {
          winding = true;
          link.winding.store(true);
          conn->reader().wind_down();
        }
        // Every request in flight has its answer (written or waiting to be).
        if (winding && link.outstanding.load() == link.queued()) break;
        link.owner_cv.wait(lock);
      }
      // The reader, should one be at work, stops at its next line.
      link.ended = true;
    }
    conn->reader().stop();
    (*reactor)->remove(*conn, fd);
    if (winding) answer_quits_before_closing(*conn, fd);
    write_before_closing(*conn, fd, winding);
    link.detach();
    conn->close();
  });
  if (fault) (void)sync::contain([&] { life(fmt::format("connection failed: {}", *fault)); });
}

}  // namespace detail

void serve_socket(std::shared_ptr<Host> host, int fd) { detail::serve_socket_until(std::move(host), fd, {}); }

}  // namespace talvo::server
