// The socket server and the connection loop.
#include "wire/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/task_group.h"
#include "base/text.h"

namespace talvo::server {
namespace {

constexpr std::size_t kReplyQueue = 1024;
constexpr std::size_t kReadBuffer = 8192;
constexpr auto kSlowRequest = std::chrono::seconds(2);
// Without a stop descriptor the accept loop looks at the stop flag this often.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

constexpr std::string_view kForbidden = "Not available remotely. Do this on the Mac itself.";

// An owned descriptor, closed when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// ---------------------------------------------------------------------------------------------
// Listening socket

// The socket is bound inside the data root, which only its owner may enter, and set 0600 before
// anyone can connect (connecting needs `listen`). The file-creation mask is left alone: it is
// the whole process's, and other threads create files meanwhile.
Result<int> bind_listener(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) {
    return fail(error::Error::io(fmt::format("socket path is too long ({} bytes, at most {}): {}", p.size(),
                                             sizeof(addr.sun_path) - 1, text::lossy_utf8(p))));
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(error::Error::last_os_error());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(error::Error::last_os_error());
  }
  if (::chmod(p.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    auto e = error::Error::last_os_error();
    ::unlink(p.c_str());
    return fail(std::move(e));
  }
  return fd.release();
}

// The uid of the process at the other end, or none when the system cannot tell.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// True when `runtime.lock` at `path` is no longer the file this runtime locked (`held`) and
// another process holds the lock of the one there now. A lock file that is gone, or replaced but
// unlocked, leaves the data root to nobody else.
bool lock_taken_over(const std::filesystem::path& path, int held) {
  struct stat mine {};
  if (::fstat(held, &mine) != 0) return false;
  UniqueFd now(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (now.get() < 0) return false;
  struct stat there {};
  if (::fstat(now.get(), &there) != 0) return false;
  if (there.st_dev == mine.st_dev && there.st_ino == mine.st_ino) return false;
  if (::flock(now.get(), LOCK_EX | LOCK_NB) == 0) {
    ::flock(now.get(), LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

// An eventfd that becomes readable when the runtime stops, so the accept loop can sleep in poll.
// When no thread can be started for it, fd() is -1 and the loop looks at the flag in short naps.
// The watcher is one of the server's threads: it also ends when the server's group stops.
class StopFd {
 public:
  StopFd(std::shared_ptr<Host> host, sync::TaskGroup& threads) : fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (fd_ < 0) return;
    // The waiter holds its own reference to the descriptor's owner state.
    auto shared = std::make_shared<std::atomic<int>>(::dup(fd_));
    watcher_ = shared;
    auto started = threads.start("serve-stop", [host = std::move(host), shared](std::stop_token token) {
      while (!host->stopping().wait_for(kStopPoll)) {
        if (token.stop_requested()) return;
      }
      const int fd = shared->exchange(-1);
      if (fd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
        ::close(fd);
      }
    });
    if (!started) {
      if (const int fd = shared->exchange(-1); fd >= 0) ::close(fd);
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~StopFd() {
    if (auto w = watcher_.lock()) {
      const int fd = w->exchange(-1);
      if (fd >= 0) ::close(fd);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::weak_ptr<std::atomic<int>> watcher_;
};

// ---------------------------------------------------------------------------------------------
// Connection input

// Splits a byte stream into lines: a line ends at a newline, which is removed together with one
// carriage return right before it. Every line must be UTF-8; a line longer than kMaxLine ends
// the stream with a `too_long` line. A line that arrives in pieces is gathered in one buffer that
// becomes the line itself, so a big line is held once.
class LineSplitter {
 public:
  // Adds bytes and hands each complete line to `out`. False when the stream must end here (a line
  // was not UTF-8, which is logged, or grew too long); the lines before it were handed over.
  template <class Out>
  bool feed(std::string_view bytes, Out&& out) {
    while (!bytes.empty()) {
      const auto nl = bytes.find('\n');
      const std::string_view head = bytes.substr(0, nl);
      if (pending_.size() + head.size() > kMaxLine) {
        pending_ = std::string();
        out(Line{{}, true});
        return false;
      }
      if (nl == std::string_view::npos) {
        pending_.append(head);
        return true;
      }
      std::string line;
      if (pending_.empty()) {
        line.assign(head);
      } else {
        pending_.append(head);
        line = std::exchange(pending_, std::string());
      }
      bytes.remove_prefix(nl + 1);
      if (!deliver(std::move(line), out)) return false;
    }
    return true;
  }

  // End of input: a last line without a newline still counts.
  template <class Out>
  void finish(Out&& out) {
    if (!pending_.empty()) deliver(std::exchange(pending_, std::string()), out);
  }

 private:
  template <class Out>
  static bool deliver(std::string line, Out& out) {
    if (line.ends_with('\r')) line.pop_back();
    if (!text::is_utf8(line)) {
      life("client read failed: stream did not contain valid UTF-8");
      return false;
    }
    return out(Line{std::move(line), false});
  }

  std::string pending_;
};

// Where the connection takes its lines from.
class Input {
 public:
  virtual ~Input() = default;
  // The next line when one is ready, `timeout` when none is ready yet, `closed` at the end.
  virtual std::expected<Line, sync::RecvError> next() = 0;
  // Told when lines may have arrived (a queue's input); a socket is watched by the reactor instead.
  virtual void set_waker(std::shared_ptr<sync::Signal> waker) = 0;
};

// Lines queued by someone else (the relay link for a peer machine).
class QueueInput : public Input {
 public:
  explicit QueueInput(sync::Receiver<Line> lines) : lines_(std::move(lines)) {}
  std::expected<Line, sync::RecvError> next() override { return lines_.try_recv(); }
  void set_waker(std::shared_ptr<sync::Signal> waker) override { lines_.set_waker(std::move(waker)); }

 private:
  sync::Receiver<Line> lines_;
};

// A socket read a buffer at a time and only when the lines read before are used up, so a client
// that sends faster than it is served blocks in its own writes.
class SocketInput : public Input {
 public:
  explicit SocketInput(int fd) : fd_(fd) {}

  std::expected<Line, sync::RecvError> next() override {
    for (;;) {
      if (!ready_.empty()) {
        Line line = std::move(ready_.front());
        ready_.pop_front();
        return line;
      }
      if (ended_) return std::unexpected(sync::RecvError::closed);
      if (!readable_) return std::unexpected(sync::RecvError::timeout);
      fill();
    }
  }

  void set_waker(std::shared_ptr<sync::Signal>) override {}

  // The socket was reported readable: the next line may be read from it.
  void readable() { readable_ = true; }
  // The client shut its writing down (or the socket failed): a short read no longer means that
  // all there is has been read, since no later report will come for the end of the input, which
  // may have arrived together with the last bytes. Set by whichever thread saw the report.
  void peer_closed() { peer_closed_.store(true); }

  int fd() const { return fd_; }

 private:
  void fill() {
    char buf[kReadBuffer];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    auto push = [this](Line line) {
      ready_.push_back(std::move(line));
      return true;
    };
    if (n > 0) {
      if (!splitter_.feed(std::string_view(buf, static_cast<std::size_t>(n)), push)) ended_ = true;
      // A short read took all there was: the next read waits for the poll to see more, instead of
      // a read that would find nothing, once per request.
      if (static_cast<std::size_t>(n) < sizeof buf && !peer_closed_.load()) readable_ = false;
    } else if (n == 0) {
      splitter_.finish(push);
      ended_ = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = false;
    } else if (errno != EINTR) {
      // Nothing here shuts the socket down while the loop reads it: every failure is the client's
      // or the system's, and worth a line.
      life(fmt::format("client read failed: {}", std::strerror(errno)));
      ended_ = true;
    }
  }

  int fd_;
  LineSplitter splitter_;
  std::deque<Line> ready_;
  bool readable_ = true;
  bool ended_ = false;
  std::atomic<bool> peer_closed_{false};
};

// ---------------------------------------------------------------------------------------------
// The connection's output

// What a connection shares with its request tasks, which may outlive it: the one way to its sink,
// the answers waiting for it, and the counts that decide when the connection reads and ends.
//
// One thread at a time writes to the sink (the one holding `write_mu_`), so lines never
// interleave, and nobody ever waits for the client: the sink takes what it can at once, and a
// line it did not take whole waits in the connection, with the answers after it, until the socket
// has room again. Then the connection's writer (woken through `waker`, or by the reactor that
// watches the socket for room) writes on. What waits is bounded: answers (and the connection's
// own lines, the refusals and bad frames) count in flight until written, and the reader stops at
// the cap; events are taken from the event channel only while nothing waits, so a client that
// does not read loses events to the channel's lag instead of growing the connection.
//
// Answers go out in the order their requests complete: a finished request puts its answer in the
// outbox and writes the outbox itself when nobody else writes. Whoever writes takes every answer
// waiting before letting go, and looks again after letting go, so no answer is left behind by a
// writer that could not get in.
class Link {
 public:
  explicit Link(Sink& sink) : waker(std::make_shared<sync::Signal>()), sink_(&sink) {}

  // A request's answer line (the request counted in flight), from any thread.
  void deliver(std::string line) {
    {
      std::lock_guard lock(out_mu_);
      outbox_.push_back(std::move(line));
      queued_.fetch_add(1);
    }
    if (winding.load()) wake_owner();
    flush();
  }

  // A line of the connection's own (a bad frame, a refusal), from its reader: counted in flight
  // until written, like an answer, so a client that sends lines without reading what they get
  // stops being read.
  void answer(std::string line) {
    outstanding.fetch_add(1);
    deliver(std::move(line));
  }

  // Writes the outbox when nobody else writes, without waiting for the client.
  void flush() {
    if (t_held == this) return;  // the writer this thread holds drains as it lets go
    for (;;) {
      std::unique_lock held(write_mu_, std::try_to_lock);
      if (!held.owns_lock()) return;  // the writer in there looks again before it leaves
      drain_locked();
      held.unlock();
      if (full_.load()) {
        need_room();
        return;
      }
      if (!has_answers()) return;
    }
  }

  // The writer, held: lines go out in order and without waiting. As it lets go it writes what
  // waits and, when the socket is full, has the connection's writer woken for the rest (unless
  // it is that writer, which sees to the room itself).
  class Held {
   public:
    explicit Held(Link& link, bool writer = false)
        : link_(link), lock_(link.write_mu_), outer_(std::exchange(t_held, &link)), writer_(writer) {}
    ~Held() {
      link_.drain_locked();
      t_held = outer_;
      lock_.unlock();
      if (link_.full_.load()) {
        if (!writer_) link_.need_room();
      } else if (link_.has_answers()) {
        link_.flush();
      }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // Queues the answer of a request read in place, after the answers already waiting.
    void answer(std::string line) {
      link_.outstanding.fetch_add(1);
      std::lock_guard lock(link_.out_mu_);
      link_.outbox_.push_back(std::move(line));
      link_.queued_.fetch_add(1);
    }
    // Writes what waits: true when all of it went and the socket may take more.
    bool room() { return link_.drain_locked() == Out::clear; }
    // Writes a line that is no answer (an event, a forwarded frame) after what `room` wrote.
    void send(std::string_view line) { link_.send_locked(line); }
    bool ok() const { return !link_.gone_locked(); }

   private:
    Link& link_;
    std::unique_lock<std::mutex> lock_;
    Link* outer_;
    bool writer_;
  };

  // From a thread that must not wait for the client (the event channel's sender): writes the
  // lines `next` gives while the writer is free and nothing waits before them. What the socket
  // does not take waits for room; the connection's writer is woken for whatever is left.
  template <class Next>
  void write_now(Next&& next) {
    if (t_held == this) {  // sent by what this thread runs with the writer held (the handshake)
      waker->notify();
      return;
    }
    {
      std::unique_lock held(write_mu_, std::try_to_lock);
      if (!held.owns_lock()) {
        waker->notify();
        return;
      }
      if (drain_locked() == Out::clear) {
        while (auto line = next()) {
          send_locked(*line);
          if (rest_ || gone_locked()) break;
        }
      }
    }
    if (full_.load()) {
      need_room();
    } else if (has_answers()) {
      flush();
    }
  }

  // The connection ended: later answers are dropped (their requests counted out), and the
  // requests that wait on someone else for it are told their client is gone.
  void detach() {
    {
      std::lock_guard lock(write_mu_);
      sink_ = nullptr;
      if (rest_) finish_rest_locked();
    }
    flush();
    client_left();
  }

  // The client can take no answer any more: its waiting requests end.
  void client_left() { gone_.request_stop(); }

  // Stopped once the connection ended or its client left: nobody takes an answer any more.
  std::stop_token gone() const { return gone_.get_token(); }

  // One request less in flight: its answer was written or dropped. A reader that stopped at the
  // cap is woken to read on, and an ending connection learns how many are left. A reader
  // that reads on is not woken: it has nothing to do for an answer already written.
  void done() {
    const std::size_t before = outstanding.fetch_sub(1);
    if (before == kMaxInFlight) waker->notify();
    if (winding.load()) wake_owner();
  }

  // The connection ends (end of input, a failed write, the event channel closed, a fault).
  void end() {
    std::lock_guard lock(mu);
    ended = true;
    owner_cv.notify_all();
  }
  void wake_owner() {
    std::lock_guard lock(mu);
    owner_cv.notify_all();
  }

  // True while a line waits for room in the socket.
  bool full() const { return full_.load(); }
  // Answers computed and not yet written: with `outstanding`, tells whether requests still run.
  std::size_t queued() const { return queued_.load(); }
  // Bytes the sink took so far.
  std::uint64_t written() const { return written_.load(); }

  // Guards the reader's state (kept by the connection), `ended`, and the owner's wait.
  std::mutex mu;
  std::condition_variable owner_cv;
  bool ended = false;
  // Set once the connection winds down: it reads no more requests and ends when none is in flight.
  std::atomic<bool> winding{false};
  // Wakes the connection's own writer: events, forwarded frames, a line that waits for room, room
  // under the cap again.
  std::shared_ptr<sync::Signal> waker;
  // Set while the reactor watches the socket for room: whoever leaves a line waiting need not
  // wake the writer, the room will.
  std::atomic<bool> watching_room{false};
  // Requests started and not yet answered on the wire (running, waiting for a worker, or with
  // their answer waiting to be written), and the connection's own lines not yet written. Only the
  // reader adds to it.
  std::atomic<std::size_t> outstanding{0};
  // Requests whose handler runs now (for the slow-request line).
  std::atomic<std::uint64_t> running{0};

 private:
  enum class Out { clear, full, gone };

  bool has_answers() {
    std::lock_guard lock(out_mu_);
    return !outbox_.empty();
  }

  void need_room() {
    if (!watching_room.load()) waker->notify();
  }

  bool gone_locked() const { return sink_ == nullptr || failed_; }

  // With `write_mu_` held: writes the rest of a line, then the outbox, as far as the socket takes
  // them. Once the connection is gone, the answers are dropped.
  Out drain_locked() {
    for (;;) {
      if (rest_) {
        if (!gone_locked()) {
          const auto sent = sink_->send_some(std::string_view(*rest_).substr(rest_at_));
          if (sent) {
            written_.fetch_add(*sent);
            rest_at_ += *sent;
            // The sink counts the line end after the text: the line is out once that went too.
            if (rest_at_ <= rest_->size()) return Out::full;
          } else {
            fail_locked();
          }
        }
        finish_rest_locked();
        continue;
      }
      std::string line;
      {
        std::lock_guard lock(out_mu_);
        if (outbox_.empty()) return gone_locked() ? Out::gone : Out::clear;
        line = std::move(outbox_.front());
        outbox_.pop_front();
      }
      if (gone_locked()) {
        answer_out();
        continue;
      }
      const auto sent = sink_->send_some(line);
      if (sent && *sent > line.size()) {
        written_.fetch_add(*sent);
        answer_out();
        continue;
      }
      // Not taken whole: the line waits, where it stopped, for room.
      rest_ = std::move(line);
      rest_at_ = 0;
      rest_answer_ = true;
      full_.store(true);
      if (sent) {
        written_.fetch_add(*sent);
        rest_at_ = *sent;
        return Out::full;
      }
      fail_locked();
    }
  }

  // With `write_mu_` held and nothing waiting: writes a line that is no answer, keeping what the
  // sink did not take.
  void send_locked(std::string_view line) {
    if (gone_locked()) return;
    const auto sent = sink_->send_some(line);
    if (!sent) {
      fail_locked();
      return;
    }
    written_.fetch_add(*sent);
    if (*sent > line.size()) return;
    rest_ = std::string(line.substr(*sent));
    rest_at_ = 0;
    rest_answer_ = false;
    full_.store(true);
  }

  // The line that waited is out, or dropped.
  void finish_rest_locked() {
    rest_.reset();
    full_.store(false);
    if (rest_answer_) answer_out();
  }

  // A queued answer was written or dropped.
  void answer_out() {
    queued_.fetch_sub(1);
    done();
  }

  void fail_locked() {
    if (failed_) return;
    failed_ = true;
    end();
  }

  // The link whose writer this thread holds while it runs a handler in place.
  static thread_local Link* t_held;

  std::mutex write_mu_;
  Sink* sink_;                       // none once the connection ended
  bool failed_ = false;              // a write failed: the connection is gone
  std::optional<std::string> rest_;  // the line the sink has not taken whole
  std::size_t rest_at_ = 0;          // where in it (or its line end) the sink stopped
  bool rest_answer_ = false;         // that line is an answer (counted in flight)
  std::atomic<bool> full_{false};    // `rest_` is set
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> written_{0};
  std::mutex out_mu_;
  std::deque<std::string> outbox_;  // answers in the order their requests completed
  std::stop_source gone_;
};

// The connection of the waiting request this thread runs (see `client_gone`).
thread_local std::stop_token t_client_gone;

thread_local Link* Link::t_held = nullptr;

// The answer line of a request's result. A peer machine never sees this machine's pending pairing
// offers (`hide_pending`).
std::string answer_line(const std::string& id, bool hide_pending, Result<Json> result) {
  if (result && hide_pending && result->is_object()) result->erase("remote_pending");
  return (result ? protocol::Frame::res(id, std::move(*result))
                 : protocol::Frame::from_error(id, result.error()))
      .to_line();
}

// How many answers are parked now (see `answer_later`).
std::atomic<std::size_t> g_parked{0};

// A request's answer given later (see `answer_later`). It takes over the request's place in
// flight: its answer goes to the link as any answer does, and when the connection is gone first
// the place is given back at once.
class Parked final : public LaterAnswer {
 public:
  Parked(std::shared_ptr<Link> link, std::string id, bool hide_pending)
      : link_(std::move(link)), id_(std::move(id)), hide_pending_(hide_pending) {
    g_parked.fetch_add(1);
    on_gone_.emplace(link_->gone(), Drop{this});
  }
  ~Parked() override {
    on_gone_.reset();  // waits for a drop running on another thread
    answer(fail(error::Error::msg("internal error: the request ended without an answer")));
  }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  void answer(Result<Json> result) override {
    if (!settle()) return;
    link_->deliver(answer_line(id_, hide_pending_, std::move(result)));
  }
  std::stop_token gone() const override { return link_->gone(); }

 private:
  struct Drop {
    Parked* parked;
    void operator()() const {
      if (parked->settle()) parked->link_->done();
    }
  };
  // True for the one caller that settles the answer.
  bool settle() {
    if (settled_.exchange(true)) return false;
    g_parked.fetch_sub(1);
    return true;
  }

  std::shared_ptr<Link> link_;
  std::string id_;
  bool hide_pending_;
  std::atomic<bool> settled_{false};
  std::optional<std::stop_callback<Drop>> on_gone_;
};

// The request a thread runs whose answer may be parked (see `answer_later`).
struct ParkSlot {
  std::shared_ptr<Link> link;
  std::string id;
  bool hide_pending = false;
  std::shared_ptr<Parked> taken;
};
thread_local ParkSlot* t_park = nullptr;

// The answer line of one request, from the runtime's dispatch.
std::string dispatch_answer(Host& host, Link& link, bool hide_pending, const std::string& id,
                            const MethodRef& found, const std::string& method, const Json& params) {
  const std::uint64_t n = link.running.fetch_add(1) + 1;
  struct Running {
    std::atomic<std::uint64_t>& count;
    ~Running() { count.fetch_sub(1); }
  } running{link.running};
  const auto started = std::chrono::steady_clock::now();
  auto result = host.dispatch(found, method, params);
  const auto took = std::chrono::steady_clock::now() - started;
  if (took >= kSlowRequest) {
    life(fmt::format("slow rpc {}: {}ms (inflight={})", method,
                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), n));
  }
  return answer_line(id, hide_pending, std::move(result));
}

// Runs one request task: `answer` builds the answer line. A fault in it (an exception, memory
// running out) answers the request with an error and a log line instead of ending the process;
// should even that fail, the request goes unanswered but its connection goes on. With `park`, the
// handler may take its answer to give later (`answer_later`): the line built here is dropped then,
// and a fault is answered through what it took.
template <class Answer>
void run_request(Link& link, const std::string& id, const std::string& method, Answer&& answer,
                 ParkSlot* park = nullptr) {
  std::string line;
  std::optional<std::string> faulted;
  {
    ParkSlot* const outer = std::exchange(t_park, park);
    faulted = sync::contain([&] { line = answer(); });
    t_park = outer;
  }
  if (park != nullptr && park->taken) {
    if (faulted) {
      (void)sync::contain([&] {
        life(fmt::format("request {} failed: {}", method, *faulted));
        park->taken->answer(fail(error::Error::msg(fmt::format("internal error: {}", *faulted))));
      });
    }
    park->taken.reset();  // whoever holds it answers; nobody: answered now
    return;
  }
  if (faulted) {
    line.clear();
    (void)sync::contain([&] {
      life(fmt::format("request {} failed: {}", method, *faulted));
      line = protocol::Frame::from_error(id, error::Error::msg(fmt::format("internal error: {}", *faulted)))
                 .to_line();
    });
  }
  if (line.empty()) {
    link.done();
    return;
  }
  link.deliver(std::move(line));
}

// ---------------------------------------------------------------------------------------------
// The connection

// A request read and not started yet.
struct Task {
  std::string id;
  std::string method;
  std::function<void()> run;
};

// Whether a thread stands by to read the other connections while this one runs a request: yes,
// none because the pool is at its cap, or the failure to start one.
using Spare = Result<bool>;

// One client connection: its input, its event subscription and what routes its requests. The
// reader (one thread at a time) takes lines and routes them; the writer (one thread at a time,
// through the link) writes answers, forwarded frames and events.
//
// A socket connection is served by the reactor's threads: the thread woken for its input reads
// the complete lines, starts the requests, gives the reading back (another thread may read the
// next line while this one works) and runs the last request itself, writing its answer; every
// request before that one runs on the request pool. A relay peer's connection has a thread of its
// own that reads, writes, and starts every request on the request pool.
class Conn {
 public:
  enum class Reading { armed, reading, parked, stopped };

  Conn(std::shared_ptr<Host> host, Sink& sink, std::unique_ptr<Input> input, bool remote, bool runs_own)
      : host_(std::move(host)),
        pool_(&host_->request_pool()),
        link_(std::make_shared<Link>(sink)),
        input_(std::move(input)),
        remote_(remote),
        runs_own_(runs_own),
        events_(host_->events().subscribe()),
        forwarded_(sync::Channel<protocol::Frame>::bounded(kReplyQueue)),
        drive_(std::make_shared<DriveSlot>()) {
    forwarded_.receiver.set_waker(link_->waker);
    input_->set_waker(link_->waker);
    events_.set_waker(link_->waker);
  }

  Link& link() { return *link_; }
  Input& input() { return *input_; }
  sync::Signal& waker() { return *link_->waker; }

  // The connection's writer: writes what waits (a line's rest, answers), then frames a driven
  // machine forwards and events, for as long as the socket takes them without waiting. What is
  // left waits for room: the caller sees to it (`Link::full`). False once the connection is gone
  // (it is ended then).
  bool pump() {
    Link::Held held(*link_, /*writer=*/true);
    while (held.room()) {
      if (auto frame = forwarded_.receiver.try_recv()) {
        held.send(frame->to_line());
        continue;
      }
      auto ev = events_.try_recv();
      if (!ev) break;
      bool closed = false;
      if (auto line = event_line(*ev, closed)) held.send(*line);
      if (closed) {
        link_->end();
        return false;
      }
    }
    return held.ok();
  }

  // Events are written by the thread that sends them when the connection's writer is free, which
  // spares a wake-up per event; otherwise by the reactor thread its waker wakes. Only for a
  // socket, which takes what it can at once and never holds the sender up.
  static void write_events_when_sent(const std::shared_ptr<Conn>& conn) {
    conn->events_.set_waker(nullptr);
    conn->events_.set_hook([weak = std::weak_ptr<Conn>(conn)] {
      if (auto c = weak.lock()) c->write_events_now();
    });
  }

  // The reader's part: routes the lines there are while the connection is under its cap.
  // Returns how the reading stopped: `armed` (nothing to read without waiting), `parked` (at
  // the cap) or `stopped` (the connection ends or winds down). On a connection whose reader runs
  // its last request itself, that request is kept for `take_own`.
  Reading read_lines() {
    Reading how = Reading::stopped;
    auto fault = sync::contain([&] {
      for (;;) {
        if (link_->winding.load() || ended()) return;
        if (link_->outstanding.load() >= kMaxInFlight) {
          how = Reading::parked;
          return;
        }
        auto line = input_->next();
        if (line) {
          if (!on_line(std::move(*line))) {
            link_->end();
            return;
          }
          continue;
        }
        if (line.error() == sync::RecvError::closed) {
          link_->end();
          return;
        }
        how = Reading::armed;
        return;
      }
    });
    if (fault) {
      (void)sync::contain([&] { life(fmt::format("connection failed: {}", *fault)); });
      link_->end();
      how = Reading::stopped;
    }
    return how;
  }

  // The request the reader kept to run itself; taken before it gives the reading up.
  std::optional<Task> take_own() { return std::exchange(pending_, std::nullopt); }

  // Runs a request on this thread when a spare thread reads on meanwhile; at the pool's cap the
  // request waits in the pool for a worker; when no thread can be started it is answered with
  // that failure.
  void run(Task task, const Spare& spare) {
    if (spare && *spare) {
      task.run();
      return;
    }
    if (spare) {
      submit(std::move(task));
      return;
    }
    refuse(task, spare.error());
  }

  bool ended() {
    std::lock_guard lock(link_->mu);
    return link_->ended;
  }

  // The connection is over: a workbench leaves, the host is let go (threads still holding the
  // connection do not hold the runtime).
  void close() {
    pending_.reset();
    if (workbench_.load()) {
      if (!remote_) life("workbench disconnected");
      host_->workbench_left();
    }
    host_.reset();
  }

  // Guarded by link().mu.
  Reading reading = Reading::armed;
  bool more_input = false;  // the socket had more input while the reading was taken or parked
  bool pumping = false;     // a reactor thread writes what the waker announced
  bool pump_again = false;  // and is to look again

  // The connection's two entries in its reactor (set before they are watched).
  std::uint64_t reactor_id = 0;

 private:
  bool on_line(Line line) {
    if (line.too_long) {
      link_->answer(protocol::Frame::err("0", "bad_frame",
                                         fmt::format("frame line is longer than {} MiB", kMaxLine >> 20))
                        .to_line());
      return false;
    }
    if (text::trim(line.text).empty()) return true;
    auto frame = protocol::Frame::parse(line.text);
    line.text = std::string();  // the parsed frame holds what is needed; the text can go now
    if (!frame) return write(protocol::Frame::err("0", "bad_frame", frame.error().fmt()));
    protocol::Req* req = frame->as_req();
    if (req == nullptr) return true;  // answers and events from a client are dropped
    return route(*req);
  }

  // The connection's own answer, written after those waiting.
  bool write(const protocol::Frame& f) {
    link_->answer(f.to_line());
    return true;
  }

  bool route(protocol::Req& req) {
    const MethodRef found = host_->find_method(req.method);
    const MethodFlags flags = found.flags;
    // R1: another protocol generation.
    if (req.v != protocol::PROTOCOL && !flags.has(MethodFlag::handshake)) {
      return write(protocol::Frame::from_error(
          req.id, error::Error::protocol_mismatch(req.v, protocol::PROTOCOL,
                                                  protocol::mismatch_message(req.v, protocol::PROTOCOL))));
    }
    // R2: the handshake, answered in place: nothing else is read or written meanwhile.
    if (flags.has(MethodFlag::handshake)) {
      start_pending();
      auto hello = protocol::Handshake::from_params(req.params);
      protocol::Handshake h = hello ? *hello : protocol::Handshake{req.v, ""};
      if (h.client == "gui" && !workbench_.load()) {
        workbench_.store(true);
        host_->workbench_joined();
      }
      Link::Held held(*link_);
      auto ok = host_->handshake(h);
      held.answer(
          (ok ? protocol::Frame::res(req.id, ok->to_json()) : protocol::Frame::from_error(req.id, ok.error()))
              .to_line());
      return true;
    }
    // R3: what a peer machine may not do.
    if (remote_ && relay_refuses(flags, req.method, req.params)) {
      return write(protocol::Frame::err(req.id, "forbidden", std::string(kForbidden)));
    }
    // R4: driving another machine.
    if (flags.has(MethodFlag::drive)) {
      return start(req, false,
                   [host = host_, link = link_, slot = drive_, tx = forwarded_.sender, id = req.id,
                    method = req.method, params = std::move(req.params)] {
                     run_request(*link, id, method,
                                 [&] { return host->drive(slot, tx, id, method, params).to_line(); });
                   });
    }
    // R5: answered in place (quitting).
    if (flags.has(MethodFlag::in_loop)) {
      start_pending();
      Link::Held held(*link_);
      auto result = host_->dispatch(found, req.method, req.params);
      held.answer((result ? protocol::Frame::res(req.id, std::move(*result))
                          : protocol::Frame::from_error(req.id, result.error()))
                      .to_line());
      return true;
    }
    // Only the workbench answers browser requests; anyone else's answer is not taken.
    if (flags.has(MethodFlag::workbench_only) && !workbench_.load()) {
      return write(protocol::Frame::res(req.id, Json{{"taken", false}}));
    }
    // R6: every other request in a task of its own; one that waits on someone else on the
    // waiting pool.
    const bool hide_pending = remote_ && flags.has(MethodFlag::hides_pending_from_peers);
    const bool waits = waits_on_others(flags, req.params);
    return start(req, waits,
                 [host = host_, link = link_, hide_pending, waits, id = req.id, found, method = req.method,
                  params = std::move(req.params)] {
                   ParkSlot park{link, id, hide_pending, nullptr};
                   run_request(
                       *link, id, method,
                       [&] { return dispatch_answer(*host, *link, hide_pending, id, found, method, params); },
                       waits ? &park : nullptr);
                 });
  }

  // Counts a request in flight and starts it: one that `waits` on someone else on the waiting
  // pool, any other on the request pool, or, on a connection whose reader runs its last request
  // itself, kept for that until a later request comes.
  template <class Run>
  bool start(const protocol::Req& req, bool waits, Run&& run) {
    link_->outstanding.fetch_add(1);
    Task task{req.id, req.method, std::forward<Run>(run)};
    if (waits) {
      start_pending();
      return start_waiting(std::move(task));
    }
    if (runs_own_) {
      start_pending();
      pending_ = std::move(task);
      return true;
    }
    return submit(std::move(task));
  }

  void start_pending() {
    if (pending_) submit(*std::exchange(pending_, std::nullopt));
  }

  // Starts a request task on the request pool. When no worker can run it, the request is
  // answered at once with that failure and the connection goes on.
  bool submit(Task task) {
    auto submitted = pool_->submit(std::move(task.run));
    if (submitted) return true;
    return refuse(task, submitted.error());
  }

  // Starts a request that waits on someone else on the waiting pool, or answers it at once with
  // pool::kTooManyWaiting when that pool is full.
  bool start_waiting(Task task) {
    auto started = host_->wait_pool().try_start([run = std::move(task.run), gone = link_->gone()] {
      t_client_gone = gone;
      run();
      t_client_gone = {};
    });
    if (!started) return refuse(task, started.error());
    if (*started) return true;
    link_->deliver(protocol::Frame::from_error(task.id, error::Error::msg(std::string(pool::kTooManyWaiting)))
                       .to_line());
    return true;
  }

  // Answers a counted request that cannot run with why.
  bool refuse(const Task& task, const error::Error& why) {
    life(fmt::format("request {} not started: {}", task.method, why.fmt()));
    link_->deliver(protocol::Frame::from_error(task.id, why).to_line());
    return true;
  }

  // The line an event channel's item is written as, if any; `closed` when the channel closed.
  std::optional<std::string> event_line(const sync::Received<protocol::Frame>& received, bool& closed) {
    if (std::holds_alternative<sync::Closed>(received)) {
      closed = true;
      return std::nullopt;
    }
    if (const auto* lag = std::get_if<sync::Lagged>(&received)) {
      life(fmt::format("client lagged, dropped {} events", lag->missed));
      return protocol::Frame::event("events.lagged", Json::object()).to_line();
    }
    const auto& frame = *std::get<std::shared_ptr<const protocol::Frame>>(received);
    const protocol::Event* ev = frame.as_event();
    if (ev == nullptr) return std::nullopt;
    if (ev->method == "browser.request" && !workbench_.load()) return std::nullopt;
    // Written once for all the connections the event goes to.
    return frame.shared_line();
  }

  // On the event's sender, with the writer free: the events there are (read with the writer held).
  void write_events_now() {
    bool closed = false;
    link_->write_now([&]() -> std::optional<std::string> {
      while (!closed) {
        auto ev = events_.try_recv();
        if (!ev) return std::nullopt;
        if (auto line = event_line(*ev, closed)) return line;
      }
      return std::nullopt;
    });
    if (closed) link_->end();
  }

  std::shared_ptr<Host> host_;
  pool::ThreadPool* pool_;  // the host's request pool; outlives the threads that use it here
  std::shared_ptr<Link> link_;
  std::unique_ptr<Input> input_;  // the reader's
  bool remote_;
  bool runs_own_;
  sync::Subscriber<protocol::Frame> events_;  // the writer's (read with the link's writer held)
  sync::Channel<protocol::Frame> forwarded_;
  std::shared_ptr<DriveSlot> drive_;
  std::atomic<bool> workbench_{false};
  std::optional<Task> pending_;  // the reader's
};

// ---------------------------------------------------------------------------------------------
// The reactor: the threads that serve socket connections

// An epoll set of socket connections, each with two entries: its socket (a thread woken for its
// input becomes its reader; one woken because it has room again writes what waited) and its waker
// (a thread woken for it writes what waits, and lets a reader that stopped at the cap go on). Both
// are edge-triggered, so nothing is armed again per request: a thread woken while another serves
// the same entry only tells that one to look again, so one thread at a time reads a connection and
// one writes what its waker announced. The socket is watched for room only while a line waits
// for it.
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

  // Stops watching the connection. Its reader must be done (not `reading`). Called before its
  // descriptor is closed, so nothing here touches a number given to another connection since.
  void remove(Conn& conn, int fd) {
    std::lock_guard lock(mu_);
    if (!conns_.contains(conn.reactor_id)) return;
    ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
    ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, conn.waker().pollable(), nullptr);
    forget_locked(conn.reactor_id);
  }

 private:
  static constexpr std::uint64_t kQuit = 0;
  static constexpr std::uint64_t kWake = 1;
  static constexpr std::uint32_t kSocketEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
  static constexpr int kIdleMs = 1'000;

  Reactor(pool::ThreadPool& pool, UniqueFd ep, UniqueFd quit)
      : pool_(pool), ep_(std::move(ep)), quit_(std::move(quit)) {}

  // The set a new connection goes to first, and the pool's other sets, fewest connections first.
  static Result<std::shared_ptr<Reactor>> choose(pool::ThreadPool& pool,
                                                 std::vector<std::shared_ptr<Reactor>>& others) {
    static const std::size_t kSets = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
    static std::mutex mu;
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
    epoll_event ev{};
    ev.events = kSocketEvents;
    ev.data.u64 = id << 1;
    bool added = ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = (id << 1) | kWake;
    added = added && ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_fd, &ev) == 0;
    if (!added) {
      // Nothing read the connection: a thread woken for the socket finds no entry for it.
      auto e = error::Error::last_os_error();
      ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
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
        const auto it = conns_.find(ev.data.u64 >> 1);
        if (it != conns_.end()) conn = it->second;
      }
      if (!conn) continue;
      Spare spare = true;
      if (others == 0) spare = start_thread();
      if (ev.data.u64 & kWake) {
        on_wake(*conn, spare);
      } else {
        if ((ev.events & EPOLLOUT) != 0) on_wake(*conn, spare);
        if ((ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
          on_readable(*conn, spare, ev.events);
      }
      conn.reset();
      // Tasks wait for a worker: leave this one to them while another thread waits here.
      if (waiting_.load() > 0 && pool_.has_queued()) return;
    }
  }

  // The socket has more input: the woken thread becomes the reader, or tells the reader at work
  // (or parked at the cap) to look at the socket again before it gives the reading up.
  void on_readable(Conn& conn, const Spare& spare, std::uint32_t events) {
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
      static_cast<SocketInput&>(conn.input()).peer_closed();
    // The client closed both ways: no answer reaches it any more. Seen here even while the
    // reader is parked at the cap, so its waiting requests end now and the lines it sent before
    // closing are still read and run.
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) conn.link().client_left();
    {
      std::lock_guard lock(conn.link().mu);
      if (conn.reading != Conn::Reading::armed) {
        conn.more_input = true;
        return;
      }
      conn.reading = Conn::Reading::reading;
      conn.more_input = false;
    }
    static_cast<SocketInput&>(conn.input()).readable();
    read(conn, spare);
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
    {
      std::lock_guard lock(link.mu);
      if (conn.reading != Conn::Reading::parked || link.outstanding.load() >= kMaxInFlight) return;
      conn.reading = Conn::Reading::reading;
    }
    read(conn, spare);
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
      std::lock_guard lock(mu_);
      // A connection no longer watched may have closed its descriptor, whose number may now be
      // another connection's.
      if (!conns_.contains(conn.reactor_id)) return;
      link.watching_room.store(full);
      epoll_event ev{};
      ev.events = kSocketEvents | (full ? EPOLLOUT : 0u);
      ev.data.u64 = conn.reactor_id << 1;
      ::epoll_ctl(ep_.get(), EPOLL_CTL_MOD, static_cast<SocketInput&>(conn.input()).fd(), &ev);
      if (full) return;
    }
  }

  // With the reading taken: reads, gives the reading up, runs the last request read.
  void read(Conn& conn, const Spare& spare) {
    auto& input = static_cast<SocketInput&>(conn.input());
    std::optional<Task> own;
    for (;;) {
      Conn::Reading how = conn.read_lines();
      std::lock_guard lock(conn.link().mu);
      // Room came back before the reader parked, so nobody was woken for it: read on.
      if (how == Conn::Reading::parked && conn.link().outstanding.load() < kMaxInFlight) continue;
      if (conn.link().ended || conn.link().winding.load()) how = Conn::Reading::stopped;
      if (std::exchange(conn.more_input, false)) {
        input.readable();
        if (how == Conn::Reading::armed) continue;
      }
      own = conn.take_own();
      conn.reading = how;
      if (how == Conn::Reading::stopped) conn.link().owner_cv.notify_all();
      break;
    }
    if (own) conn.run(std::move(*own), spare);
  }

  pool::ThreadPool& pool_;
  UniqueFd ep_;
  UniqueFd quit_;
  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns_;
  std::atomic<std::size_t> count_{0};  // conns_.size(), for choosing a reactor
  std::uint64_t next_ = 1;
  std::atomic<int> waiting_{0};   // threads in epoll_wait
  std::atomic<int> starting_{0};  // threads started and not yet waiting
};

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// Writes `text` and a line end with as few system calls as the socket allows, without first
// copying a big line to append the newline. With `wait` false it stops where the socket is full.
std::optional<std::size_t> write_line(int fd, std::string_view text, bool wait) {
  static const char kNewline = '\n';
  const std::size_t total = text.size() + 1;
  std::size_t done = 0;
  while (done < total) {
    iovec iov[2];
    int count = 0;
    if (done < text.size()) {
      iov[count++] = {const_cast<char*>(text.data() + done), text.size() - done};
    }
    iov[count++] = {const_cast<char*>(&kNewline), 1};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return done;
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

bool SocketSink::send(std::string_view text) { return write_line(fd_, text, true).has_value(); }

std::optional<std::size_t> SocketSink::send_some(std::string_view text) {
  return write_line(fd_, text, false);
}

bool send(Sink& sink, const protocol::Frame& frame) { return sink.send(frame.to_line()); }

bool socket_moved(std::optional<std::uint64_t> bound, std::optional<std::uint64_t> now) {
  return bound != now;
}

void serve_client(const std::shared_ptr<Host>& host, Sink& sink, sync::Receiver<Line> lines, bool remote) {
  auto fault = sync::contain([&] {
    Conn conn(host, sink, std::make_unique<QueueInput>(std::move(lines)), remote, /*runs_own=*/false);
    // The loop is the connection's only reader and writer: answers, then lines, then events.
    for (;;) {
      if (!conn.pump()) break;
      if (conn.read_lines() == Conn::Reading::stopped) {
        // Answers already waiting go out before the connection ends.
        Link::Held last(conn.link());
        break;
      }
      conn.waker().wait();
    }
    conn.link().detach();
    conn.close();
  });
  if (fault) (void)sync::contain([&] { life(fmt::format("connection failed: {}", *fault)); });
}

namespace {

// A socket connection, served by the reactor of the host's request pool, that winds down when
// `stop` is requested: it reads no more requests, writes the answers of those in flight and the
// events already sent, and ends. This thread only waits for the connection's end and closes it.
// How long a closing connection waits for a client that takes none of what waits for it.
constexpr auto kCloseWait = std::chrono::seconds(5);

// Before a socket connection closes, writes the answers already waiting (and, when it winds down,
// the events already sent) for as long as the client takes them; a client that takes nothing for
// kCloseWait gets no more.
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
    if (link.written() != moved) {
      moved = link.written();
      quiet_since = now;
    } else if (now - quiet_since >= kCloseWait) {
      return;
    }
  }
}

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
      life(fmt::format("connection not served: {}", reactor.error().fmt()));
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
          if (conn->reading != Conn::Reading::reading) conn->reading = Conn::Reading::stopped;
        }
        // Every request in flight has its answer (written or waiting to be).
        if (winding && link.outstanding.load() == link.queued()) break;
        link.owner_cv.wait(lock);
      }
      // The reader, should one be at work, stops at its next line.
      link.ended = true;
      link.owner_cv.wait(lock, [&] { return conn->reading != Conn::Reading::reading; });
      conn->reading = Conn::Reading::stopped;
    }
    (*reactor)->remove(*conn, fd);
    write_before_closing(*conn, fd, winding);
    link.detach();
    conn->close();
  });
  if (fault) (void)sync::contain([&] { life(fmt::format("connection failed: {}", *fault)); });
}

}  // namespace

void serve_socket(std::shared_ptr<Host> host, int fd) { serve_socket_until(std::move(host), fd, {}); }

std::stop_token client_gone() { return t_client_gone; }

Result<std::shared_ptr<LaterAnswer>> answer_later() {
  ParkSlot* const park = t_park;
  if (park == nullptr) return std::shared_ptr<LaterAnswer>();
  if (!park->taken) {
    if (g_parked.load() >= kMaxParked) return fail(error::Error::msg(std::string(pool::kTooManyWaiting)));
    park->taken = std::make_shared<Parked>(park->link, park->id, park->hide_pending);
  }
  return std::shared_ptr<LaterAnswer>(park->taken);
}

Result<void> serve(std::shared_ptr<Host> host, const paths::Paths& paths, ServeOptions options) {
  // The connections and the stop watcher. Whichever way serve() returns, the group is stopped
  // and joined on the way out: connections finish what is in flight and close.
  sync::TaskGroup threads("server");
  StopFd stop(host, threads);
  const auto path = paths.socket();
  ::unlink(path.c_str());
  if (auto r = paths.create_root(); !r) return r;
  auto bound = bind_listener(path);
  if (!bound) return fail(std::move(bound.error()));
  UniqueFd listener(*bound);
  std::optional<std::uint64_t> recorded = inode(path);
  life("listening");

  auto next_tick = std::chrono::steady_clock::now();  // the first check comes at once
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick = now + options.watch_every;
      const auto taken_over = [&] {
        return options.lock_fd >= 0 && lock_taken_over(paths.runtime_lock(), options.lock_fd);
      };
      // The socket at the path is that runtime's now: leave it alone.
      const auto leave = [&] {
        const std::string message =
            fmt::format("another runtime took over {}", text::lossy_utf8(paths.root.native()));
        life(message);
        return fail(error::Error::msg(message));
      };
      if (taken_over()) return leave();
      if (options.between_checks) options.between_checks();
      if (socket_moved(recorded, inode(path))) {
        // A runtime that took the data root over since the check above replaced the socket after
        // it took the lock, so the lock, read after the socket, tells.
        if (taken_over()) return leave();
        ::unlink(path.c_str());
        if (auto again = bind_listener(path)) {
          listener = UniqueFd(*again);
          recorded = inode(path);
          life("socket file was gone or replaced; bound it again");
        } else {
          life(fmt::format("socket file gone; rebind failed: {}", again.error().fmt()));
        }
      }
    }
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
    if (stop.fd() < 0) wait = std::min<std::chrono::milliseconds>(wait, kStopPoll);
    const int ready = ::poll(fds, stop.fd() >= 0 ? 2 : 1, static_cast<int>(std::max<long>(wait.count(), 1)));
    if (host->stopping().is_set()) {
      ::unlink(path.c_str());
      return {};
    }
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const auto uid = peer_uid(conn.get());
    if (!uid || *uid != ::geteuid()) {
      life(uid ? fmt::format("refused connection from uid {}", *uid)
               : std::string("refused connection from uid unknown"));
      continue;
    }
    // When no thread can be started, this connection is closed (the descriptor goes with the
    // task) and the listener goes on: clients are served again once others have left.
    auto started = threads.start("conn", [host, conn = std::move(conn)](std::stop_token token) mutable {
      serve_socket_until(host, conn.release(), std::move(token));
    });
    if (!started) life(fmt::format("connection not served: {}", started.error().fmt()));
  }
}

}  // namespace talvo::server
