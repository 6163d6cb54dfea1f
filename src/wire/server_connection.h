// The socket server's own types, shared by its listener (server_listener.cpp), its reactor
// (server_reactor.cpp) and its connection loop (server_connection.cpp): an owned descriptor, a
// connection's input, its output (`Link`) and the connection itself (`Conn`). Not for other
// layers, nor for the rest of this one: they use wire/server.h.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/common/error.h"
#include "base/common/text.h"
#include "base/sync/basics.h"
#include "base/sync/broadcast.h"
#include "base/sync/channel.h"
#include "base/sync/locks.h"
#include "base/sync/pool.h"
#include "base/sync/signal.h"
#include "wire/protocol.h"
#include "wire/server.h"
#include "wire/server_reader.h"

namespace talvo::server::detail {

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

// Serves one socket connection and closes `fd` at the end (see `serve_socket`); with `stop`
// requested it winds down (see server_reactor.cpp).
void serve_socket_until(std::shared_ptr<Host> host, int fd, std::stop_token stop);

// A connection that cannot be served (no thread, no descriptor for its waker): logs
// "connection not served: {why}" and tells the client so in one "err" line with id "0", written
// without waiting, before the caller closes `fd`.
void refuse_connection(int fd, const error::Error& why);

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

// A socket read a buffer at a time and only when the lines read before are used up, so a client
// that sends faster than it is served blocks in its own writes.
class SocketInput : public Input {
 public:
  explicit SocketInput(int fd) : fd_(fd) {}

  std::expected<Line, sync::RecvError> next() override;

  void set_waker(std::shared_ptr<sync::Signal>) override {}

  // The socket was reported readable: the next line may be read from it.
  void readable() { readable_ = true; }
  // The client shut its writing down (or the socket failed): a short read no longer means that
  // all there is has been read, since no later report will come for the end of the input, which
  // may have arrived together with the last bytes. Set by whichever thread saw the report.
  void peer_closed() { peer_closed_.store(true); }

  // For the reader only: waits up to `timeout` for the client's next bytes and takes them, or the
  // end of the input (true); false when nothing came meanwhile.
  bool wait(std::chrono::milliseconds timeout);

  int fd() const { return fd_; }

 private:
  // One read; `wait` has it block for the socket's receive time-out. True when it took bytes or
  // the end of the input.
  bool fill(bool wait = false);

  int fd_;
  std::chrono::milliseconds receive_timeout_{0};  // as set on the socket, 0 for none
  LineSplitter splitter_;
  std::deque<Line> ready_;
  bool readable_ = true;
  bool ended_ = false;
  std::atomic<bool> peer_closed_{false};
};

// ---------------------------------------------------------------------------------------------
// The connection's output

// The process-wide count behind `answers_unwritten`: an answer is counted as it is made and
// settled as it is written or dropped.
void answer_made();
void answers_settled(std::size_t n = 1);

// Where the exit is with the answers (see `answer_before_exit`): not begun, waiting for them,
// or over (what is left then was counted, and a closing connection drops it).
enum class ExitAnswers : std::uint8_t { none, waiting, over };
ExitAnswers exit_answers();

// Tests, in the checked build: `hook` is called with a connection's bytes of answers not yet
// written (`Link::answer_bytes`) each time an answer joins them, on the thread that queues it,
// with the connection's outbox locked (it must not touch the connection); an empty one takes it
// out. False in other builds, where nothing is called.
bool set_answer_bytes_hook(std::function<void(std::size_t)> hook);
// Tells the test's hook, in the checked build, a connection's bytes of answers not yet written.
void answer_bytes_queued(std::size_t bytes);

// Waits until every answer made is written or dropped, or the exit's wait for them is over, or
// `deadline`: for the server's stop, before it joins its connections.
void settle_answers(sync::Deadline deadline);

// What a connection shares with its request tasks, which may outlive it: the one way to its sink,
// the answers waiting for it, and the counts that decide when the connection reads and ends.
//
// One thread at a time writes to the sink (the one holding `write_mu_`), so lines never
// interleave, and nobody ever waits for the client: the sink takes what it can at once, and a
// line it did not take whole waits in the connection, with the answers after it, until the socket
// has room again. Then the connection's writer (woken through `waker`, or by the reactor that
// watches the socket for room) writes on. What waits is bounded: answers (and the connection's
// own lines, the refusals and bad frames) count in flight until written, their bytes too, and the
// reader stops at either cap (see Reader::room); events are taken from the event channel only
// while nothing waits, so a client that does not read loses events to the channel's lag instead of
// growing the connection.
//
// Events and forwarded frames left in their channels when the socket filled are never forgotten:
// whoever writes the last bytes of the line that waited (the writer, an answer's thread, an
// event's sender) and finds frames left behind has the writer take them at once, and while a line
// waits the socket stays watched for room. An event's sender tries no write while a line waits:
// the event stays in the channel for the writer.
//
// Answers go out in the order their requests complete: a finished request puts its answer in the
// outbox and writes the outbox itself when nobody else writes. Whoever writes takes every answer
// waiting before letting go, and looks again after letting go, so no answer is left behind by a
// writer that could not get in.
class Link {
  using WriteLock = sync::Mutex<sync::Unordered<"connection write">>;

 public:
  explicit Link(Sink& sink) : waker(std::make_shared<sync::Signal>()), sink_(&sink) {}
  // Answers nobody wrote or dropped are no longer waited for.
  ~Link() {
    if (const std::size_t left = queued_.load(); left > 0) answers_settled(left);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // A request's answer line (the request counted in flight), from any thread.
  void deliver(std::string line);

  // While it lives, `before` runs (once) on this thread right before the thread hands the link an
  // answer to write: the reader that runs a request itself stops the set's watch of the socket's
  // input there, so that the client's next line, which the answer may prompt, wakes no other
  // thread (see server_reactor.cpp).
  class BeforeAnswer {
   public:
    BeforeAnswer(Link& link, std::function<void()> before)
        : link_(&link), before_(std::move(before)), outer_(std::exchange(t_before_answer, this)) {}
    ~BeforeAnswer() { t_before_answer = outer_; }
    BeforeAnswer(const BeforeAnswer&) = delete;
    BeforeAnswer& operator=(const BeforeAnswer&) = delete;

   private:
    friend class Link;
    Link* link_;
    std::function<void()> before_;
    BeforeAnswer* outer_;
  };

  // A line of the connection's own (a bad frame, a refusal), from its reader: counted in flight
  // until written, like an answer, so a client that sends lines without reading what they get
  // stops being read.
  void answer(std::string line) {
    outstanding.fetch_add(1);
    deliver(std::move(line));
  }

  // Writes the outbox when nobody else writes, without waiting for the client.
  void flush();

  // The writer, held: lines go out in order and without waiting. As it lets go it writes what
  // waits and, when the socket is full, has the connection's writer woken for the rest (unless
  // it is that writer, which sees to the room itself).
  class Held {
   public:
    explicit Held(Link& link, bool writer = false)
        : link_(link), lock_(link.write_mu_), outer_(std::exchange(t_held, &link)), writer_(writer) {
      link_.writer_in_ = writer;
    }
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // Queues the answer of a request read in place, after the answers already waiting.
    void answer(std::string line) {
      link_.outstanding.fetch_add(1);
      const std::size_t bytes = line.size();
      std::lock_guard lock(link_.out_mu_);
      link_.outbox_.push_back(std::move(line));
      link_.queue_one(bytes);
    }
    // Writes what waits: true when all of it went and the socket may take more.
    bool room() { return link_.drain_locked() == Out::clear; }
    // The writer takes every frame its channels hold from here on (until `left_behind`).
    void taking() { link_.left_behind_.store(false); }
    // The socket filled before the writer took every frame of its channels: some may be left
    // there for whoever writes the last bytes that wait (see the class).
    void left_behind() { link_.left_behind_.store(true); }
    // Writes a line that is no answer (an event, a forwarded frame) after what `room` wrote.
    void send(std::string_view line) { link_.send_locked(line); }
    bool ok() const { return !link_.gone_locked(); }

   private:
    Link& link_;
    std::unique_lock<WriteLock> lock_;
    Link* outer_;
    bool writer_;
  };

  // From a thread that must not wait for the client (the event channel's sender): writes the
  // lines `next` gives while the writer is free and nothing waits before them. What the socket
  // does not take waits for room; the connection's writer is woken for whatever is left. While a
  // line waits for room nothing is written: the lines stay where `next` takes them from.
  template <class Next>
  void write_now(Next&& next);

  // The connection ended: later answers are dropped (their requests counted out), and the
  // requests that wait on someone else for it are told their client is gone.
  void detach();

  // The client can take no answer any more: its waiting requests end.
  void client_left() { gone_.request_stop(); }

  // Stopped once the connection ended or its client left: nobody takes an answer any more.
  std::stop_token gone() const { return gone_.get_token(); }

  // One request less in flight: its answer was written or dropped. A reader that stopped at the
  // count's cap is woken to read on, and an ending connection learns how many are left. A reader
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
  // The bytes of those answers (the whole line of one the socket took in part): the reader stops
  // at kMaxUnwrittenBytes of them, and the answer that brings them under it wakes the writer, which
  // lets a parked reading go on.
  const std::atomic<std::size_t>& answer_bytes() const { return answer_bytes_; }
  // Bytes the sink took so far.
  std::uint64_t written() const { return written_.load(); }

  // Guards `ended`, the connection's writer state (kept by the connection) and the owner's wait.
  sync::Mutex<sync::Unordered<"connection link">> mu;
  sync::CondVar owner_cv;
  bool ended = false;
  // Set once the connection winds down: it reads no more requests and ends when none is in flight.
  std::atomic<bool> winding{false};
  // Wakes the connection's own writer: events, forwarded frames, a line that waits for room, room
  // under the caps again.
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
  // Requests of a large answer (MethodFlag::large_answer) started and whose answer is not yet made:
  // the reader reads no request while one is. Only the reader adds to it.
  std::atomic<std::size_t> making_large{0};
  // A large answer was made (or its request dropped): the reader stopped for it is woken.
  void large_made() {
    if (making_large.fetch_sub(1) == 1) waker->notify();
  }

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
  Out drain_locked();

  // With `write_mu_` held and nothing waiting: writes a line that is no answer, keeping what the
  // sink did not take.
  void send_locked(std::string_view line);

  // The line that waited is out, or dropped. Frames left behind in the channels are taken now:
  // by the writer, which looks again itself, or by the writer woken for them.
  void finish_rest_locked() {
    const std::size_t bytes = rest_ ? rest_->size() : 0;
    rest_.reset();
    full_.store(false);
    if (rest_answer_) answer_out(bytes);
    if (!writer_in_ && left_behind_.load()) waker->notify();
  }

  // An answer of `bytes` is put in the outbox (with `out_mu_` held).
  void queue_one(std::size_t bytes) {
    queued_.fetch_add(1);
    answer_made();
    answer_bytes_queued(answer_bytes_.fetch_add(bytes) + bytes);
  }

  // A queued answer of `bytes` was written or dropped. The one that brings the bytes under the cap
  // wakes a reader stopped at it, as `done` does at the count.
  void answer_out(std::size_t bytes) {
    const std::size_t before = answer_bytes_.fetch_sub(bytes);
    queued_.fetch_sub(1);
    answers_settled();
    done();
    const std::size_t cap = unwritten_bytes_cap();
    if (before >= cap && before - bytes < cap) waker->notify();
  }

  void fail_locked() {
    if (failed_) return;
    failed_ = true;
    end();
  }

  // The link whose writer this thread holds while it runs a handler in place.
  static thread_local Link* t_held;
  // What runs before this thread's next answer (see BeforeAnswer).
  static thread_local BeforeAnswer* t_before_answer;

  WriteLock write_mu_;
  Sink* sink_;                       // none once the connection ended
  bool failed_ = false;              // a write failed: the connection is gone
  std::optional<std::string> rest_;  // the line the sink has not taken whole
  std::size_t rest_at_ = 0;          // where in it (or its line end) the sink stopped
  bool rest_answer_ = false;         // that line is an answer (counted in flight)
  std::atomic<bool> full_{false};    // `rest_` is set
  bool writer_in_ = false;           // the connection's writer holds `write_mu_`
  // Frames may wait in the connection's channels that nobody has taken on: set before a line is
  // found waiting, so whoever writes that line's last bytes sees it.
  std::atomic<bool> left_behind_{false};
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> answer_bytes_{0};  // the bytes of the `queued_` answers
  std::atomic<std::uint64_t> written_{0};
  sync::Mutex<sync::Unordered<"connection out">> out_mu_;
  std::deque<std::string> outbox_;  // answers in the order their requests completed
  std::stop_source gone_;
};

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
// request before that one runs on the request pool. Who reads it when is its `Reader`'s. A relay
// peer's connection has a thread of its own that reads, writes, and starts every request on the
// request pool.
class Conn {
 public:
  Conn(std::shared_ptr<Host> host, Sink& sink, std::unique_ptr<Input> input, bool remote, bool runs_own);

  Link& link() { return *link_; }
  Input& input() { return *input_; }
  sync::Signal& waker() { return *link_->waker; }

  // The connection's writer: writes what waits (a line's rest, answers), then frames a driven
  // machine forwards and events, for as long as the socket takes them without waiting. What is
  // left waits for room: the caller sees to it (`Link::full`). False once the connection is gone
  // (it is ended then).
  bool pump();

  // Events are written by the thread that sends them when the connection's writer is free, which
  // spares a wake-up per event; otherwise by the reactor thread its waker wakes. Only for a
  // socket, which takes what it can at once and never holds the sender up.
  static void write_events_when_sent(const std::shared_ptr<Conn>& conn);

  // The reader's part: routes the lines there are while the connection is under its cap.
  // Returns how the reading ended: `drained` (nothing to read without waiting), `at_cap` or
  // `over` (the connection ends or winds down). On a connection whose reader runs its last
  // request itself, that request is kept for `take_own`.
  Reader::Ended read_lines();

  // With the reader stopped for good, as the connection winds down: reads what the client sent
  // so far and answers the requests in it that are answered in place (a quit, which finds the
  // exit under way), so that a quit sent as another one began the exit is not left unread. The
  // other requests are not run. False once the input ended.
  bool answer_quits_left();

  // The request the reader kept to run itself; taken before it gives the reading up, and put
  // back (`keep_own`) when it reads on instead, so the next request read starts it first.
  std::optional<Task> take_own() { return std::exchange(pending_, std::nullopt); }
  void keep_own(std::optional<Task> own) { pending_ = std::move(own); }

  // Runs a request on this thread when a spare thread reads on meanwhile; at the pool's cap the
  // request waits in the pool for a worker; when no thread can be started it is answered with
  // that failure.
  void run(Task task, const Spare& spare);

  bool ended() {
    std::lock_guard lock(link_->mu);
    return link_->ended;
  }

  // The connection is over: a workbench leaves, the host is let go (threads still holding the
  // connection do not hold the runtime).
  void close();

  // A socket connection's reading (see server_reader.h).
  Reader& reader() { return reader_; }

  // Guarded by link().mu.
  bool pumping = false;     // a reactor thread writes what the waker announced
  bool pump_again = false;  // and is to look again

  // The connection's entries in its reactor (set before they are watched).
  std::uint64_t reactor_id = 0;
  // Held while the socket's entry in the reactor's set changes; guards whether the set still
  // watches the connection at all (not once it removed it, when its descriptor may close and its
  // number go to another connection).
  sync::Mutex<sync::Unordered<"connection watch">> watch_mu;
  bool in_set = false;

 private:
  bool on_line(Line line);

  // The connection's own answer, written after those waiting.
  bool write(const protocol::Frame& f) {
    link_->answer(f.to_line());
    return true;
  }

  bool route(protocol::Req& req);

  // Counts a request in flight and starts it: one that `waits` on someone else on the waiting
  // pool, any other on the request pool, or, on a connection whose reader runs its last request
  // itself, kept for that until a later request comes.
  template <class Run>
  bool start(const protocol::Req& req, bool waits, Run&& run);

  void start_pending() {
    if (pending_) submit(*std::exchange(pending_, std::nullopt));
  }

  // Starts a request task on the request pool. When no worker can run it, the request is
  // answered at once with that failure and the connection goes on.
  bool submit(Task task);

  // Starts a request that waits on someone else on the waiting pool, or answers it at once with
  // pool::kTooManyWaiting when that pool is full.
  bool start_waiting(Task task);

  // Answers a counted request that cannot run with why.
  bool refuse(const Task& task, const error::Error& why);

  // The line an event channel's item is written as, if any; `closed` when the channel closed.
  std::optional<std::string> event_line(const sync::Received<protocol::Frame>& received, bool& closed);

  // On the event's sender, with the writer free: the events there are (read with the writer held).
  void write_events_now();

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
  Reader reader_{link_->outstanding, link_->answer_bytes(), link_->making_large};
};

}  // namespace talvo::server::detail
