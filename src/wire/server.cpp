// The socket server and the connection loop.
#include "wire/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <expected>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/pool.h"
#include "base/text.h"

namespace talvo::server {
namespace {

constexpr std::size_t kReplyQueue = 1024;
constexpr std::size_t kReadBuffer = 8192;
constexpr auto kWatchEvery = std::chrono::seconds(10);
constexpr auto kSlowRequest = std::chrono::seconds(2);

constexpr std::string_view kForbidden = "Not available remotely. Do this on the Mac itself.";

bool is_drive_method(std::string_view m) {
  return m == "remote_call" || m == "remote_probe" || m == "remote_attach" || m == "remote_detach";
}

// ---------------------------------------------------------------------------------------------
// Listening socket

Result<int> bind_listener(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) {
    return fail(error::Error::io(fmt::format("socket path is too long ({} bytes, at most {}): {}", p.size(),
                                             sizeof(addr.sun_path) - 1, text::lossy_utf8(p))));
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(error::Error::last_os_error());
  // Only this user may connect: the socket file is created 0600 (and the data root is 0700).
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
    auto e = error::Error::from_errno(bound != 0 ? bind_errno : errno);
    ::close(fd);
    return fail(std::move(e));
  }
  ::chmod(p.c_str(), 0600);
  return fd;
}

// The uid of the process at the other end, or none when the system cannot tell.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// An eventfd that becomes readable when the runtime stops, so the accept loop can sleep in poll.
class StopFd {
 public:
  explicit StopFd(const sync::Latch& stopping) : fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (fd_ < 0) return;
    // The waiter holds its own reference to the descriptor's owner state.
    auto shared = std::make_shared<std::atomic<int>>(::dup(fd_));
    watcher_ = shared;
    std::thread([&stopping, shared] {
      stopping.wait();
      const int fd = shared->exchange(-1);
      if (fd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
        ::close(fd);
      }
    }).detach();
  }
  ~StopFd() {
    if (auto w = watcher_.lock()) {
      const int fd = w->exchange(-1);
      if (fd >= 0) ::close(fd);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::weak_ptr<std::atomic<int>> watcher_;
};

// ---------------------------------------------------------------------------------------------
// Connection input

// Splits a byte stream into lines: a line ends at a newline, which is removed together with one
// carriage return right before it. Every line must be UTF-8; a line longer than kMaxLine ends
// the stream with a `too_long` line.
class LineSplitter {
 public:
  // Adds bytes and hands each complete line to `out`. False when the stream must end here (a line
  // was not UTF-8, which is logged, or grew too long); the lines before it were handed over.
  template <class Out>
  bool feed(std::string_view bytes, Out&& out) {
    std::size_t scan_from = pending_.size();
    pending_.append(bytes);
    std::size_t start = 0;
    for (;;) {
      const auto nl = pending_.find('\n', scan_from);
      if (nl == std::string::npos) break;
      if (!deliver(std::string_view(pending_).substr(start, nl - start), out)) return false;
      start = nl + 1;
      scan_from = start;
    }
    pending_.erase(0, start);
    if (pending_.size() > kMaxLine) {
      out(Line{{}, true});
      return false;
    }
    return true;
  }

  // End of input: a last line without a newline still counts.
  template <class Out>
  void finish(Out&& out) {
    if (!pending_.empty()) deliver(pending_, out);
    pending_.clear();
  }

 private:
  template <class Out>
  static bool deliver(std::string_view raw, Out& out) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (!text::is_utf8(raw)) {
      life("client read failed: stream did not contain valid UTF-8");
      return false;
    }
    return out(Line{std::string(raw), false});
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
  // Sleeps until the waker fires or more input may have arrived.
  virtual void wait(sync::Signal& waker) = 0;
};

// Lines queued by someone else (the relay link for a peer machine).
class QueueInput : public Input {
 public:
  explicit QueueInput(sync::Receiver<Line> lines) : lines_(std::move(lines)) {}
  std::expected<Line, sync::RecvError> next() override { return lines_.try_recv(); }
  void set_waker(std::shared_ptr<sync::Signal> waker) override { lines_.set_waker(std::move(waker)); }
  void wait(sync::Signal& waker) override { waker.wait(); }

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

  void wait(sync::Signal& waker) override {
    const int wake_fd = waker.pollable();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Without a descriptor for the waker, look at the socket in short naps instead.
    const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, wake_fd >= 0 ? -1 : 5);
    if (n > 0 && fds[0].revents != 0) readable_ = true;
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
    } else if (n == 0) {
      splitter_.finish(push);
      ended_ = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = false;
    } else if (errno != EINTR) {
      // A connection shut down from our side ends quietly.
      if (errno != ECONNRESET && errno != EBADF)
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

// The connection's only way to its sink; writes never interleave. The loop writes through it,
// and so does a request task that finds it free with no older answer queued: the answer then
// goes out at once instead of waiting for the loop to wake up. While the loop holds it (the
// handshake and "quit_runtime") answers wait in the reply queue.
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(&sink) {}

  // The loop's write; false when the connection is gone.
  bool write(const protocol::Frame& frame) {
    const std::string text = frame.to_line();
    std::lock_guard lock(mu_);
    return write_locked(text);
  }

  // A request task's answer: written at once when the writer is free and nothing older waits,
  // otherwise put on the reply queue (waiting while it is full; dropped when the connection ended).
  void answer(protocol::Frame frame, const sync::Sender<protocol::Frame>& replies, sync::Signal& waker) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock.owns_lock() && replies.is_empty()) {
      if (!write_locked(frame.to_line())) waker.notify();
      return;
    }
    if (lock.owns_lock()) lock.unlock();
    replies.send(std::move(frame));
  }

  bool failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }

  // Held by the loop while it answers in place, so no request task writes meanwhile.
  std::unique_lock<std::mutex> hold() { return std::unique_lock(mu_); }
  bool write_held(const protocol::Frame& frame) { return write_locked(frame.to_line()); }

  // The connection ended: later answers are dropped.
  void detach() {
    std::lock_guard lock(mu_);
    sink_ = nullptr;
  }

 private:
  bool write_locked(std::string_view text) {
    if (sink_ == nullptr || failed_) return false;
    if (!sink_->send(text)) failed_ = true;
    return !failed_;
  }

  mutable std::mutex mu_;
  Sink* sink_;
  bool failed_ = false;
};

class Connection {
 public:
  Connection(const std::shared_ptr<Host>& host, Sink& sink, Input& lines, bool remote)
      : host_(host),
        writer_(std::make_shared<Writer>(sink)),
        waker_(std::make_shared<sync::Signal>()),
        lines_(lines),
        remote_(remote),
        events_(host->events().subscribe()),
        channel_(sync::Channel<protocol::Frame>::bounded(kReplyQueue)),
        in_flight_(std::make_shared<std::atomic<std::uint64_t>>(0)),
        drive_(std::make_shared<DriveSlot>()) {}

  ~Connection() {
    writer_->detach();
    if (workbench_) {
      if (!remote_) life("workbench disconnected");
      host_->workbench_left();
    }
  }

  void run() {
    channel_.receiver.set_waker(waker_);
    lines_.set_waker(waker_);
    events_.set_waker(waker_);
    for (;;) {
      if (writer_->failed()) return;
      if (auto reply = channel_.receiver.try_recv()) {
        if (!write(*reply)) return;
        continue;
      }
      auto line = lines_.next();
      if (line) {
        if (!on_line(*line)) return;
        continue;
      }
      if (line.error() == sync::RecvError::closed) return;
      if (auto ev = events_.try_recv()) {
        if (!on_event(*ev)) return;
        continue;
      }
      lines_.wait(*waker_);
    }
  }

 private:
  bool write(const protocol::Frame& f) { return writer_->write(f); }

  bool on_line(const Line& line) {
    if (line.too_long) {
      write(protocol::Frame::err("0", "bad_frame",
                                 fmt::format("frame line is longer than {} MiB", kMaxLine >> 20)));
      return false;
    }
    if (text::trim(line.text).empty()) return true;
    auto frame = protocol::Frame::parse(line.text);
    if (!frame) return write(protocol::Frame::err("0", "bad_frame", frame.error().fmt()));
    protocol::Req* req = frame->as_req();
    if (req == nullptr) return true;  // answers and events from a client are dropped
    return route(*req);
  }

  bool route(protocol::Req& req) {
    // R1: another protocol generation.
    if (req.v != protocol::PROTOCOL && req.method != "handshake") {
      return write(protocol::Frame::from_error(
          req.id, error::Error::protocol_mismatch(req.v, protocol::PROTOCOL,
                                                  protocol::mismatch_message(req.v, protocol::PROTOCOL))));
    }
    // R2: the handshake, answered in the loop.
    if (req.method == "handshake") {
      auto hello = protocol::Handshake::from_params(req.params);
      protocol::Handshake h = hello ? *hello : protocol::Handshake{req.v, ""};
      if (h.client == "gui" && !workbench_) {
        workbench_ = true;
        host_->workbench_joined();
      }
      auto held = writer_->hold();
      auto ok = host_->handshake(h);
      if (!ok) return writer_->write_held(protocol::Frame::from_error(req.id, ok.error()));
      return writer_->write_held(protocol::Frame::res(req.id, ok->to_json()));
    }
    // R3: what a peer machine may not do.
    if (remote_ && relay_refuses(req.method, req.params)) {
      return write(protocol::Frame::err(req.id, "forbidden", std::string(kForbidden)));
    }
    // R4: driving another machine.
    if (is_drive_method(req.method)) {
      pool::shared().submit([host = host_, slot = drive_, tx = channel_.sender, id = std::move(req.id),
                             method = std::move(req.method), params = std::move(req.params)] {
        tx.send(host->drive(slot, tx, id, method, params));
      });
      return true;
    }
    // R5: quitting, answered in the loop.
    if (req.method == "quit_runtime") {
      auto held = writer_->hold();
      auto result = host_->dispatch(req.method, req.params);
      if (!result) return writer_->write_held(protocol::Frame::from_error(req.id, result.error()));
      return writer_->write_held(protocol::Frame::res(req.id, std::move(*result)));
    }
    // Only the workbench answers browser requests; anyone else's answer is not taken.
    if (req.method == "browser_reply" && !workbench_) {
      return write(protocol::Frame::res(req.id, Json{{"taken", false}}));
    }
    // R6: every other request in a task of its own.
    pool::shared().submit([host = host_, tx = channel_.sender, writer = writer_, waker = waker_,
                           in_flight = in_flight_, remote = remote_, id = std::move(req.id),
                           method = std::move(req.method), params = std::move(req.params)] {
      const std::uint64_t n = in_flight->fetch_add(1) + 1;
      const auto started = std::chrono::steady_clock::now();
      auto result = host->dispatch(method, params);
      const auto took = std::chrono::steady_clock::now() - started;
      if (took >= kSlowRequest) {
        life(fmt::format("slow rpc {}: {}ms (inflight={})", method,
                         std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), n));
      }
      // A peer machine never sees this machine's pending pairing offers.
      if (result && remote && (method == "get_settings" || method == "set_settings") && result->is_object()) {
        result->erase("remote_pending");
      }
      writer->answer(result ? protocol::Frame::res(id, std::move(*result))
                            : protocol::Frame::from_error(id, result.error()),
                     tx, *waker);
      in_flight->fetch_sub(1);
    });
    return true;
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
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<sync::Signal> waker_;
  Input& lines_;
  bool remote_;
  sync::Subscriber<protocol::Frame> events_;
  sync::Channel<protocol::Frame> channel_;
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight_;
  std::shared_ptr<DriveSlot> drive_;
  bool workbench_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

bool SocketSink::send(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send(Sink& sink, const protocol::Frame& frame) { return sink.send(frame.to_line()); }

bool relay_refuses(std::string_view method, const Json& params) {
  if (method == "quit_runtime" || method == "sign_in" || method == "sign_out") return true;
  if (method.starts_with("remote_") || method.starts_with("account_")) return true;
  if (method == "set_settings" && params.is_object()) {
    for (auto it = params.begin(); it != params.end(); ++it) {
      if (it.key().starts_with("remote_")) return true;
    }
  }
  return false;
}

void serve_client(const std::shared_ptr<Host>& host, Sink& sink, sync::Receiver<Line> lines, bool remote) {
  QueueInput input(std::move(lines));
  Connection conn(host, sink, input, remote);
  conn.run();
}

void serve_socket(std::shared_ptr<Host> host, int fd) {
  {
    SocketInput input(fd);
    SocketSink sink(fd);
    Connection conn(host, sink, input, /*remote=*/false);
    conn.run();
  }
  ::close(fd);
}

Result<void> serve(std::shared_ptr<Host> host, const paths::Paths& paths) {
  const auto path = paths.socket();
  ::unlink(path.c_str());
  if (path.has_parent_path()) {
    if (auto r = fs::create_dir_all(path.parent_path()); !r) return r;
  }
  auto bound = bind_listener(path);
  if (!bound) return fail(std::move(bound.error()));
  int listener = *bound;
  std::optional<std::uint64_t> recorded = inode(path);
  life("listening");

  StopFd stop(host->stopping());
  auto next_tick = std::chrono::steady_clock::now();  // the first check comes at once
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick = now + kWatchEvery;
      const auto current = inode(path);
      if (recorded && current != recorded) {
        ::unlink(path.c_str());
        if (auto again = bind_listener(path)) {
          ::close(listener);
          listener = *again;
          recorded = inode(path);
          life("socket file was gone or replaced; bound it again");
        } else {
          life(fmt::format("socket file gone; rebind failed: {}", again.error().fmt()));
        }
      }
    }
    pollfd fds[2] = {{listener, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count();
    const int ready = ::poll(fds, stop.fd() >= 0 ? 2 : 1, static_cast<int>(std::max<long>(wait_ms, 1)));
    if (host->stopping().is_set()) {
      ::unlink(path.c_str());
      ::close(listener);
      return {};
    }
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const auto uid = peer_uid(conn);
    if (!uid || *uid != ::geteuid()) {
      life(uid ? fmt::format("refused connection from uid {}", *uid)
               : std::string("refused connection from uid unknown"));
      ::close(conn);
      continue;
    }
    std::thread([host, conn] { serve_socket(host, conn); }).detach();
  }
}

}  // namespace talvo::server
