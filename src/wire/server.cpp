// The socket server and the connection loop.
#include "wire/server.h"

#include <fcntl.h>
#include <poll.h>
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
#include <stop_token>
#include <thread>
#include <utility>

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

// Where the connection loop takes its lines from.
class Input {
 public:
  virtual ~Input() = default;
  // The next line when one is ready, `timeout` when none is ready yet, `closed` at the end.
  virtual std::expected<Line, sync::RecvError> next() = 0;
  virtual void set_waker(std::shared_ptr<sync::Signal> waker) = 0;
  // Sleeps until the waker fires or, when `lines` is true, more input may have arrived.
  virtual void wait(sync::Signal& waker, bool lines) = 0;
};

// Lines queued by someone else (the relay link for a peer machine).
class QueueInput : public Input {
 public:
  explicit QueueInput(sync::Receiver<Line> lines) : lines_(std::move(lines)) {}
  std::expected<Line, sync::RecvError> next() override { return lines_.try_recv(); }
  void set_waker(std::shared_ptr<sync::Signal> waker) override { lines_.set_waker(std::move(waker)); }
  void wait(sync::Signal& waker, bool) override { waker.wait(); }

 private:
  sync::Receiver<Line> lines_;
};

// A socket read by the loop itself, a buffer at a time and only when the lines read before are
// used up, so a client that sends faster than it is served blocks in its own writes.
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

  void wait(sync::Signal& waker, bool lines) override {
    const int wake_fd = waker.pollable();
    if (wake_fd < 0) {
      // Without a descriptor for the waker, look at the socket in short naps instead.
      if (!lines) {
        waker.wait_for(std::chrono::milliseconds(5));
        return;
      }
      pollfd fd{fd_, POLLIN, 0};
      if (::poll(&fd, 1, 5) > 0 && fd.revents != 0) readable_ = true;
      waker.take();
      return;
    }
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd_, POLLIN, 0}};
    const int n = ::poll(fds, lines ? 2 : 1, -1);
    if (n > 0 && lines && fds[1].revents != 0) readable_ = true;
    waker.take();
  }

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
      if (static_cast<std::size_t>(n) < sizeof buf) readable_ = false;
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
};

// ---------------------------------------------------------------------------------------------
// The connection loop

// The connection's only way to its sink; writes never interleave. The loop writes through it and
// may wait for a slow client. A request task writes through it only when it is free with no older
// answer queued, and never waits: what does not go out at once is left for the loop, which writes
// that rest before anything else. So a client that stops reading holds up its own loop, never a
// worker of the request pool.
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(&sink) {}

  // The loop's write; false when the connection is gone.
  bool write(std::string_view text) {
    std::lock_guard lock(mu_);
    return write_locked(text);
  }

  // A request task's answer: true when it was taken (written, or its rest left for the loop, or
  // dropped because the connection ended), false when the caller must queue it. `waker` is told
  // when the loop has work left (a rest to write, or a failed write).
  bool try_answer(std::string_view text, bool older_waiting, sync::Signal& waker) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || older_waiting || rest_) return false;
    if (sink_ == nullptr || failed_) return true;
    const auto sent = sink_->send_some(text);
    if (!sent) {
      failed_ = true;
      waker.notify();
    } else if (*sent <= text.size()) {
      rest_ = std::string(text.substr(*sent));
      has_rest_ = true;
      waker.notify();
    }
    return true;
  }

  // Cheap looks for the loop, which is told of every change through its waker.
  bool failed() const { return failed_; }
  bool has_rest() const { return has_rest_; }

  // Held by the loop while it answers in place, so no request task writes meanwhile.
  std::unique_lock<std::mutex> hold() { return std::unique_lock(mu_); }
  bool write_held(std::string_view text) { return write_locked(text); }

  // The connection ended: later answers are dropped.
  void detach() {
    std::lock_guard lock(mu_);
    sink_ = nullptr;
  }

 private:
  // Writes the rest a request task left, then `text` (when not empty).
  bool write_locked(std::string_view text) {
    if (sink_ == nullptr || failed_) return false;
    if (rest_) {
      // The rest ends with the line end that send() adds.
      if (!sink_->send(*rest_)) failed_ = true;
      rest_.reset();
      has_rest_ = false;
    }
    if (!failed_ && !text.empty() && !sink_->send(text)) failed_ = true;
    return !failed_;
  }

  mutable std::mutex mu_;
  Sink* sink_;
  std::atomic<bool> failed_{false};
  std::optional<std::string> rest_;  // the part of a task's answer line not written yet
  std::atomic<bool> has_rest_{false};
};

// What a connection shares with its request tasks, which may outlive it.
struct Link {
  Link(Sink& sink, sync::Sender<std::string> answers)
      : writer(sink), waker(std::make_shared<sync::Signal>()), answers(std::move(answers)) {}

  // Hands a request's answer line over: written at once when the writer is free, else queued for
  // the loop (dropped when the connection ended).
  void deliver(std::string line) {
    bool queued = false;
    (void)sync::contain([&] {
      if (writer.try_answer(line, waiting.load() != 0, *waker)) return;
      waiting.fetch_add(1);
      queued = answers.send(std::move(line));
      if (!queued) waiting.fetch_sub(1);
    });
    if (!queued) done();
  }

  // One request less in flight; a loop that stopped reading at the cap reads again, and a loop
  // that winds down ends once nothing is in flight. A loop that reads on is not woken: it has
  // nothing to do for an answer already written, and a wake per request costs a system call on
  // each side.
  void done() {
    const std::size_t before = outstanding.fetch_sub(1);
    if (before == kMaxInFlight || (before == 1 && winding.load())) waker->notify();
  }

  Writer writer;
  std::shared_ptr<sync::Signal> waker;
  sync::Sender<std::string> answers;
  // Requests started and not yet answered on the wire: running, waiting for a worker, or with
  // their answer queued. Only the loop adds to it.
  std::atomic<std::size_t> outstanding{0};
  // Answers in the queue.
  std::atomic<std::size_t> waiting{0};
  // Set by the loop once it winds down, before it looks whether anything is still in flight.
  std::atomic<bool> winding{false};
  // Requests whose handler runs now (for the slow-request line).
  std::atomic<std::uint64_t> running{0};
};

// The answer line of one request, from the runtime's dispatch.
std::string dispatch_answer(Host& host, Link& link, bool hide_pending, const std::string& id,
                            const std::string& method, const Json& params) {
  const std::uint64_t n = link.running.fetch_add(1) + 1;
  struct Running {
    std::atomic<std::uint64_t>& count;
    ~Running() { count.fetch_sub(1); }
  } running{link.running};
  const auto started = std::chrono::steady_clock::now();
  auto result = host.dispatch(method, params);
  const auto took = std::chrono::steady_clock::now() - started;
  if (took >= kSlowRequest) {
    life(fmt::format("slow rpc {}: {}ms (inflight={})", method,
                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), n));
  }
  // A peer machine never sees this machine's pending pairing offers.
  if (result && hide_pending && result->is_object()) {
    result->erase("remote_pending");
  }
  return (result ? protocol::Frame::res(id, std::move(*result))
                 : protocol::Frame::from_error(id, result.error()))
      .to_line();
}

// Runs one request task: `answer` builds the answer line. A fault in it (an exception, memory
// running out) answers the request with an error and a log line instead of ending the process;
// should even that fail, the request goes unanswered but its connection goes on.
template <class Answer>
void run_request(Link& link, const std::string& id, const std::string& method, Answer&& answer) {
  std::string line;
  if (auto fault = sync::contain([&] { line = answer(); })) {
    line.clear();
    (void)sync::contain([&] {
      life(fmt::format("request {} failed: {}", method, *fault));
      line = protocol::Frame::from_error(id, error::Error::msg(fmt::format("internal error: {}", *fault)))
                 .to_line();
    });
  }
  if (line.empty()) {
    link.done();
    return;
  }
  link.deliver(std::move(line));
}

class Connection {
 public:
  // Once `stop` is requested the connection reads no more requests, writes the answers of those in
  // flight and the events already sent, and ends.
  Connection(const std::shared_ptr<Host>& host, Sink& sink, Input& lines, bool remote,
             std::stop_token stop = {})
      : host_(host),
        answers_(sync::Channel<std::string>::bounded(kReplyQueue)),
        link_(std::make_shared<Link>(sink, answers_.sender)),
        lines_(lines),
        remote_(remote),
        events_(host->events().subscribe()),
        forwarded_(sync::Channel<protocol::Frame>::bounded(kReplyQueue)),
        drive_(std::make_shared<DriveSlot>()),
        stop_(std::move(stop)) {}

  ~Connection() {
    link_->writer.detach();
    if (workbench_) {
      if (!remote_) life("workbench disconnected");
      host_->workbench_left();
    }
  }

  void run() {
    answers_.receiver.set_waker(link_->waker);
    forwarded_.receiver.set_waker(link_->waker);
    lines_.set_waker(link_->waker);
    events_.set_waker(link_->waker);
    const std::stop_callback wake_on_stop(stop_, [waker = link_->waker] { waker->notify(); });
    for (;;) {
      // (a) Answers of request tasks, then frames a driven machine forwards.
      if (auto answer = take_answer()) {
        if (!*answer) return;
        continue;
      }
      if (auto frame = forwarded_.receiver.try_recv()) {
        if (!write(*frame)) return;
        continue;
      }
      // (b) Lines, unless the connection is at its cap of requests in flight or winds down.
      const bool stopping = stop_.stop_requested();
      if (stopping) link_->winding.store(true);
      const bool reading = !stopping && link_->outstanding.load() < kMaxInFlight;
      if (reading) {
        auto line = lines_.next();
        if (line) {
          if (!on_line(std::move(*line))) return;
          continue;
        }
        if (line.error() == sync::RecvError::closed) return;
      }
      // (c) Events.
      if (auto ev = events_.try_recv()) {
        if (!on_event(*ev)) return;
        continue;
      }
      if (stopping && link_->outstanding.load() == 0) return;
      lines_.wait(*link_->waker, reading);
    }
  }

 private:
  bool write(const protocol::Frame& f) { return link_->writer.write(f.to_line()); }

  // Writes what a request task left unwritten, then the oldest queued answer: none when no answer
  // waits, false when the connection is gone. Taken with the writer held so no request task
  // writes a later answer in between.
  std::optional<bool> take_answer() {
    if (link_->writer.failed()) return false;
    if (link_->waiting.load() == 0 && !link_->writer.has_rest()) return std::nullopt;
    auto held = link_->writer.hold();
    if (!link_->writer.write_held({})) return false;
    auto answer = answers_.receiver.try_recv();
    if (!answer) return std::nullopt;
    link_->waiting.fetch_sub(1);
    const bool ok = link_->writer.write_held(*answer);
    link_->outstanding.fetch_sub(1);
    return ok;
  }

  bool on_line(Line line) {
    if (line.too_long) {
      write(protocol::Frame::err("0", "bad_frame",
                                 fmt::format("frame line is longer than {} MiB", kMaxLine >> 20)));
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

  bool route(protocol::Req& req) {
    const MethodFlags flags = host_->method_flags(req.method);
    // R1: another protocol generation.
    if (req.v != protocol::PROTOCOL && !flags.has(MethodFlag::handshake)) {
      return write(protocol::Frame::from_error(
          req.id, error::Error::protocol_mismatch(req.v, protocol::PROTOCOL,
                                                  protocol::mismatch_message(req.v, protocol::PROTOCOL))));
    }
    // R2: the handshake, answered in the loop.
    if (flags.has(MethodFlag::handshake)) {
      auto hello = protocol::Handshake::from_params(req.params);
      protocol::Handshake h = hello ? *hello : protocol::Handshake{req.v, ""};
      if (h.client == "gui" && !workbench_) {
        workbench_ = true;
        host_->workbench_joined();
      }
      auto held = link_->writer.hold();
      auto ok = host_->handshake(h);
      if (!ok) return link_->writer.write_held(protocol::Frame::from_error(req.id, ok.error()).to_line());
      return link_->writer.write_held(protocol::Frame::res(req.id, ok->to_json()).to_line());
    }
    // R3: what a peer machine may not do.
    if (remote_ && relay_refuses(flags, req.method, req.params)) {
      return write(protocol::Frame::err(req.id, "forbidden", std::string(kForbidden)));
    }
    // R4: driving another machine.
    if (flags.has(MethodFlag::drive)) {
      return start(req, [host = host_, link = link_, slot = drive_, tx = forwarded_.sender, id = req.id,
                         method = req.method, params = std::move(req.params)] {
        run_request(*link, id, method, [&] { return host->drive(slot, tx, id, method, params).to_line(); });
      });
    }
    // R5: answered in the loop (quitting).
    if (flags.has(MethodFlag::in_loop)) {
      auto held = link_->writer.hold();
      auto result = host_->dispatch(req.method, req.params);
      if (!result)
        return link_->writer.write_held(protocol::Frame::from_error(req.id, result.error()).to_line());
      return link_->writer.write_held(protocol::Frame::res(req.id, std::move(*result)).to_line());
    }
    // Only the workbench answers browser requests; anyone else's answer is not taken.
    if (flags.has(MethodFlag::workbench_only) && !workbench_) {
      return write(protocol::Frame::res(req.id, Json{{"taken", false}}));
    }
    // R6: every other request in a task of its own.
    const bool hide_pending = remote_ && flags.has(MethodFlag::hides_pending_from_peers);
    return start(req, [host = host_, link = link_, hide_pending, id = req.id, method = req.method,
                       params = std::move(req.params)] {
      run_request(*link, id, method,
                  [&] { return dispatch_answer(*host, *link, hide_pending, id, method, params); });
    });
  }

  // Starts a request task on the request pool. When no worker can run it, the request is
  // answered at once with that failure and the connection goes on.
  template <class Task>
  bool start(const protocol::Req& req, Task&& task) {
    link_->outstanding.fetch_add(1);
    auto submitted = host_->request_pool().submit(std::forward<Task>(task));
    if (submitted) return true;
    link_->outstanding.fetch_sub(1);
    life(fmt::format("request {} not started: {}", req.method, submitted.error().fmt()));
    return write(protocol::Frame::from_error(req.id, submitted.error()));
  }

  bool on_event(const sync::Received<protocol::Frame>& received) {
    if (std::holds_alternative<sync::Closed>(received)) return false;
    if (const auto* lag = std::get_if<sync::Lagged>(&received)) {
      life(fmt::format("client lagged, dropped {} events", lag->missed));
      return write(protocol::Frame::event("events.lagged", Json::object()));
    }
    const auto& frame = *std::get<std::shared_ptr<const protocol::Frame>>(received);
    const protocol::Event* ev = frame.as_event();
    if (ev == nullptr) return true;
    if (ev->method == "browser.request" && !workbench_) return true;
    return write(frame);
  }

  std::shared_ptr<Host> host_;
  sync::Channel<std::string> answers_;
  std::shared_ptr<Link> link_;
  Input& lines_;
  bool remote_;
  sync::Subscriber<protocol::Frame> events_;
  sync::Channel<protocol::Frame> forwarded_;
  std::shared_ptr<DriveSlot> drive_;
  std::stop_token stop_;
  bool workbench_ = false;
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
    QueueInput input(std::move(lines));
    Connection conn(host, sink, input, remote);
    conn.run();
  });
  if (fault) (void)sync::contain([&] { life(fmt::format("connection failed: {}", *fault)); });
}

namespace {

// A socket connection that winds down when `stop` is requested.
void serve_socket_until(std::shared_ptr<Host> host, int fd, std::stop_token stop) {
  UniqueFd owned(fd);
  auto fault = sync::contain([&] {
    SocketInput input(fd);
    SocketSink sink(fd);
    Connection conn(host, sink, input, /*remote=*/false, std::move(stop));
    conn.run();
  });
  if (fault) (void)sync::contain([&] { life(fmt::format("connection failed: {}", *fault)); });
}

}  // namespace

void serve_socket(std::shared_ptr<Host> host, int fd) { serve_socket_until(std::move(host), fd, {}); }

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
      if (options.lock_fd >= 0 && lock_taken_over(paths.runtime_lock(), options.lock_fd)) {
        // The socket at the path is that runtime's now: leave it alone.
        const std::string message =
            fmt::format("another runtime took over {}", text::lossy_utf8(paths.root.native()));
        life(message);
        return fail(error::Error::msg(message));
      }
      if (socket_moved(recorded, inode(path))) {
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
