// The socket server's connection loop: a connection's input split into lines, its output (answers
// written in the order their requests complete, never waiting for the client), the routing of its
// requests onto the request and waiting pools, and the answers given later. The listener that
// accepts connections is in server_listener.cpp; the threads that serve socket connections, in
// server_reactor.cpp.
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/sync/locks.h"

#include "wire/server_connection.h"

namespace talvo::server {
namespace detail {
namespace {

constexpr std::size_t kReplyQueue = 1024;
constexpr std::size_t kReadBuffer = 8192;
constexpr auto kSlowRequest = std::chrono::seconds(2);

constexpr std::string_view kForbidden = "Not available remotely. Do this on the Mac itself.";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection input

namespace {

// Lines queued by someone else (the relay link for a peer machine).
class QueueInput : public Input {
 public:
  explicit QueueInput(sync::Receiver<Line> lines) : lines_(std::move(lines)) {}
  std::expected<Line, sync::RecvError> next() override { return lines_.try_recv(); }
  void set_waker(std::shared_ptr<sync::Signal> waker) override { lines_.set_waker(std::move(waker)); }

 private:
  sync::Receiver<Line> lines_;
};

}  // namespace

std::expected<Line, sync::RecvError> SocketInput::next() {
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

bool SocketInput::wait(std::chrono::milliseconds timeout) {
  if (timeout != receive_timeout_) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    const timeval tv{.tv_sec = static_cast<time_t>(us / 1'000'000),
                     .tv_usec = static_cast<suseconds_t>(us % 1'000'000)};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    receive_timeout_ = timeout;
  }
  return fill(/*wait=*/true);
}

bool SocketInput::fill(bool wait) {
  char buf[kReadBuffer];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, wait ? 0 : MSG_DONTWAIT);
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
    return false;
  } else if (errno != EINTR) {
    // Nothing here shuts the socket down while the loop reads it: every failure is the client's
    // or the system's, and worth a line.
    life(fmt::format("client read failed: {}", std::strerror(errno)));
    ended_ = true;
  } else {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The connection's output

namespace {

// Answers made and not yet written or dropped (see `answers_unwritten`), and the wait for none.
// The lock is taken only to wake a waiter, so answers never queue on it.
struct Unwritten {
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> waiters{0};
  std::atomic<ExitAnswers> exit{ExitAnswers::none};
  sync::Mutex<sync::Unordered<"connection unsent">> mu;
  sync::CondVar cv;
};

Unwritten& unwritten() {
  static auto* answers = new Unwritten;  // never destroyed: threads may settle answers at exit
  return *answers;
}

}  // namespace

void answer_made() { unwritten().count.fetch_add(1); }

void answers_settled(std::size_t n) {
  Unwritten& u = unwritten();
  if (u.count.fetch_sub(n) == n && u.waiters.load() > 0) {
    // Taken, so a waiter is either still to look at the count or already asleep.
    std::lock_guard lock(u.mu);
    u.cv.notify_all();
  }
}

ExitAnswers exit_answers() { return unwritten().exit.load(); }

void settle_answers(sync::Deadline deadline) {
  Unwritten& u = unwritten();
  std::unique_lock lock(u.mu);
  u.waiters.fetch_add(1);
  (void)u.cv.wait_until(lock, deadline,
                        [&] { return u.count.load() == 0 || u.exit.load() == ExitAnswers::over; });
  u.waiters.fetch_sub(1);
}

void answer_bytes_queued([[maybe_unused]] std::size_t bytes) {
#ifndef NDEBUG
  TestHook<std::size_t>::of().call(bytes);
#endif
}

bool set_answer_bytes_hook([[maybe_unused]] std::function<void(std::size_t)> hook) {
#ifndef NDEBUG
  TestHook<std::size_t>::of().set(std::move(hook));
  return true;
#else
  return false;
#endif
}

thread_local Link* Link::t_held = nullptr;
thread_local Link::BeforeAnswer* Link::t_before_answer = nullptr;

void Link::deliver(std::string line) {
  if (BeforeAnswer* before = t_before_answer; before != nullptr && before->link_ == this && before->before_) {
    std::exchange(before->before_, nullptr)();
  }
  {
    const std::size_t bytes = line.size();
    std::lock_guard lock(out_mu_);
    outbox_.push_back(std::move(line));
    queue_one(bytes);
  }
  if (winding.load()) wake_owner();
  flush();
}

void Link::flush() {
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

Link::Held::~Held() {
  link_.drain_locked();
  link_.writer_in_ = false;
  t_held = outer_;
  lock_.unlock();
  if (link_.full_.load()) {
    if (!writer_) link_.need_room();
  } else if (link_.has_answers()) {
    link_.flush();
  }
}

template <class Next>
void Link::write_now(Next&& next) {
  // Before the look at the socket: whoever writes the last bytes of a line waiting now sees it.
  left_behind_.store(true);
  if (t_held == this) {  // sent by what this thread runs with the writer held (the handshake)
    waker->notify();
    return;
  }
  if (full_.load()) {  // room is watched, or the writer was woken to see to it
    need_room();
    return;
  }
  {
    std::unique_lock held(write_mu_, std::try_to_lock);
    if (!held.owns_lock()) {
      waker->notify();
      return;
    }
    if (!rest_ && drain_locked() == Out::clear) {
      left_behind_.store(false);
      while (auto line = next()) {
        send_locked(*line);
        if (rest_ || gone_locked()) break;
      }
      if (rest_) left_behind_.store(true);
    }
  }
  if (full_.load()) {
    need_room();
  } else if (has_answers()) {
    flush();
  }
}

void Link::detach() {
  {
    std::lock_guard lock(write_mu_);
    sink_ = nullptr;
    if (rest_) finish_rest_locked();
  }
  flush();
  client_left();
}

Link::Out Link::drain_locked() {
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
      answer_out(line.size());
      continue;
    }
    const auto sent = sink_->send_some(line);
    if (sent && *sent > line.size()) {
      written_.fetch_add(*sent);
      answer_out(line.size());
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

void Link::send_locked(std::string_view line) {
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

namespace {

// The connection of the waiting request this thread runs (see `client_gone`).
thread_local std::stop_token t_client_gone;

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

// A request of a large answer started on a connection, until its answer is made.
struct LargeMark {
  explicit LargeMark(std::shared_ptr<Link> l) : link(std::move(l)) { link->making_large.fetch_add(1); }
  ~LargeMark() { link->large_made(); }
  LargeMark(const LargeMark&) = delete;
  LargeMark& operator=(const LargeMark&) = delete;
  std::shared_ptr<Link> link;
};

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

}  // namespace

// ---------------------------------------------------------------------------------------------
// The connection

Conn::Conn(std::shared_ptr<Host> host, Sink& sink, std::unique_ptr<Input> input, bool remote, bool runs_own)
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

bool Conn::pump() {
  for (;;) {
    bool filled = false;
    {
      Link::Held held(*link_, /*writer=*/true);
      held.taking();
      for (;;) {
        if (!held.room()) {
          filled = true;
          held.left_behind();
          break;
        }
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
      if (!held.ok()) return false;
    }
    // Letting go wrote what waited once more: when that took the last of it, the client read
    // meanwhile and the frames still in the channels go now, not at the next event.
    if (!filled || link_->full()) return true;
  }
}

void Conn::write_events_when_sent(const std::shared_ptr<Conn>& conn) {
  conn->events_.set_waker(nullptr);
  conn->events_.set_hook([weak = std::weak_ptr<Conn>(conn)] {
    if (auto c = weak.lock()) c->write_events_now();
  });
}

Reader::Ended Conn::read_lines() {
  Reader::Ended how = Reader::Ended::over;
  auto fault = sync::contain([&] {
    for (;;) {
      if (link_->winding.load() || ended()) return;
      if (!reader_.room()) {
        how = Reader::Ended::at_cap;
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
      how = Reader::Ended::drained;
      return;
    }
  });
  if (fault) {
    (void)sync::contain([&] { life(fmt::format("connection failed: {}", *fault)); });
    link_->end();
    how = Reader::Ended::over;
  }
  return how;
}

void Conn::run(Task task, const Spare& spare) {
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

void Conn::close() {
  pending_.reset();
  if (workbench_.load()) {
    if (!remote_) life("workbench disconnected");
    host_->workbench_left();
  }
  host_.reset();
}

bool Conn::answer_quits_left() {
  for (;;) {
    auto line = input_->next();
    if (!line) return line.error() != sync::RecvError::closed;
    if (line->too_long) return false;
    auto frame = protocol::Frame::parse(line->text);
    protocol::Req* req = frame ? frame->as_req() : nullptr;
    if (req == nullptr || !host_->find_method(req->method).flags.has(MethodFlag::in_loop)) continue;
    (void)route(*req);
  }
}

bool Conn::on_line(Line line) {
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

bool Conn::route(protocol::Req& req) {
  const MethodRef found = host_->find_method(req.method);
  const MethodFlags flags = found.flags;
  // A request of another protocol generation is refused with the mismatch, the handshake aside.
  if (req.v != protocol::PROTOCOL && !flags.has(MethodFlag::handshake)) {
    return write(protocol::Frame::from_error(
        req.id, error::Error::protocol_mismatch(req.v, protocol::PROTOCOL,
                                                protocol::mismatch_message(req.v, protocol::PROTOCOL))));
  }
  // The handshake is answered in place: nothing else is read or written meanwhile.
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
  // A peer machine is refused what only this machine's own user may do.
  if (remote_ && relay_refuses(flags, req.method, req.params)) {
    return write(protocol::Frame::err(req.id, "forbidden", std::string(kForbidden)));
  }
  // A request that drives another machine runs in a task of its own, through the drive slot.
  if (flags.has(MethodFlag::drive)) {
    return start(req, false,
                 [host = host_, link = link_, slot = drive_, tx = forwarded_.sender, id = req.id,
                  method = req.method, params = std::move(req.params)] {
                   run_request(*link, id, method,
                               [&] { return host->drive(slot, tx, id, method, params).to_line(); });
                 });
  }
  // A request that quits is answered in place.
  if (flags.has(MethodFlag::in_loop)) {
    start_pending();
    Link::Held held(*link_);
    // Counted as made from before the handler runs: a quit begins the exit, which waits for the
    // answers already made, this one among them, however long this thread then waits for the CPU.
    struct Making {
      Making() { answer_made(); }
      ~Making() { answers_settled(); }
      Making(const Making&) = delete;
      Making& operator=(const Making&) = delete;
    } making;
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
  // Every other request runs in a task of its own; one that waits on someone else, on the
  // waiting pool.
  const bool hide_pending = remote_ && flags.has(MethodFlag::hides_pending_from_peers);
  const bool waits = waits_on_others(flags, req.params);
  // A large answer is made alone: the mark goes once it is made, or with the task when it never
  // runs.
  std::shared_ptr<LargeMark> large;
  if (flags.has(MethodFlag::large_answer)) large = std::make_shared<LargeMark>(link_);
  return start(req, waits,
               [host = host_, link = link_, hide_pending, id = req.id, found, method = req.method,
                params = std::move(req.params), large]() mutable {
                 ParkSlot park{link, id, hide_pending, nullptr};
                 run_request(
                     *link, id, method,
                     [&] { return dispatch_answer(*host, *link, hide_pending, id, found, method, params); },
                     &park);
                 large.reset();
               });
}

template <class Run>
bool Conn::start(const protocol::Req& req, bool waits, Run&& run) {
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

bool Conn::submit(Task task) {
  auto submitted = pool_->submit(std::move(task.run));
  if (submitted) return true;
  return refuse(task, submitted.error());
}

bool Conn::start_waiting(Task task) {
  auto started = host_->wait_pool().try_start([run = std::move(task.run), gone = link_->gone()] {
    t_client_gone = gone;
    run();
    t_client_gone = {};
  });
  if (!started) return refuse(task, started.error());
  if (*started) return true;
  link_->deliver(
      protocol::Frame::from_error(task.id, error::Error::msg(std::string(pool::kTooManyWaiting))).to_line());
  return true;
}

bool Conn::refuse(const Task& task, const error::Error& why) {
  life(fmt::format("request {} not started: {}", task.method, why.fmt()));
  link_->deliver(protocol::Frame::from_error(task.id, why).to_line());
  return true;
}

std::optional<std::string> Conn::event_line(const sync::Received<protocol::Frame>& received, bool& closed) {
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

void Conn::write_events_now() {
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

void refuse_connection(int fd, const error::Error& why) {
  const std::string message = fmt::format("connection not served: {}", why.fmt());
  life(message);
  // A fresh connection's socket is empty: the line fits whole unless the client is gone already.
  (void)write_line(fd, protocol::Frame::err("0", std::string(why.code()), message).to_line(), false);
}

}  // namespace detail

bool SocketSink::send(std::string_view text) { return detail::write_line(fd_, text, true).has_value(); }

std::optional<std::size_t> SocketSink::send_some(std::string_view text) {
  return detail::write_line(fd_, text, false);
}

bool send(Sink& sink, const protocol::Frame& frame) { return sink.send(frame.to_line()); }

void serve_client(const std::shared_ptr<Host>& host, Sink& sink, sync::Receiver<Line> lines, bool remote) {
  auto fault = sync::contain([&] {
    detail::Conn conn(host, sink, std::make_unique<detail::QueueInput>(std::move(lines)), remote,
                      /*runs_own=*/false);
    // The loop is the connection's only reader and writer: answers, then lines, then events.
    for (;;) {
      if (!conn.pump()) break;
      if (conn.read_lines() == detail::Reader::Ended::over) {
        // Answers already waiting go out before the connection ends.
        detail::Link::Held last(conn.link());
        break;
      }
      conn.waker().wait();
    }
    conn.link().detach();
    conn.close();
  });
  if (fault) (void)sync::contain([&] { life(fmt::format("connection failed: {}", *fault)); });
}

std::stop_token client_gone() { return detail::t_client_gone; }

std::size_t answers_unwritten() { return detail::unwritten().count.load(); }

std::size_t wait_for_answers(sync::Deadline deadline) {
  detail::Unwritten& u = detail::unwritten();
  std::unique_lock lock(u.mu);
  u.waiters.fetch_add(1);
  (void)u.cv.wait_until(lock, deadline, [&] { return u.count.load() == 0; });
  u.waiters.fetch_sub(1);
  return u.count.load();
}

std::size_t answer_before_exit(sync::Deadline deadline) {
  detail::Unwritten& u = detail::unwritten();
  u.exit.store(detail::ExitAnswers::waiting);
  const std::size_t left = wait_for_answers(deadline);
  // Counted first: what the closing connections drop from here on is in the count returned.
  {
    std::lock_guard lock(u.mu);
    u.exit.store(detail::ExitAnswers::over);
    u.cv.notify_all();
  }
  return left;
}

Result<std::shared_ptr<LaterAnswer>> answer_later() {
  detail::ParkSlot* const park = detail::t_park;
  if (park == nullptr) return std::shared_ptr<LaterAnswer>();
  if (!park->taken) {
    if (detail::g_parked.load() >= kMaxParked)
      return fail(error::Error::msg(std::string(pool::kTooManyWaiting)));
    park->taken = std::make_shared<detail::Parked>(park->link, park->id, park->hide_pending);
  }
  return std::shared_ptr<LaterAnswer>(park->taken);
}

}  // namespace talvo::server
