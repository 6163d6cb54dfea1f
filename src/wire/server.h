// The runtime's socket server and its small services: the process lock that keeps one runtime
// per data root, the runtime's log line, and file identity for noticing a replaced socket.
//
// Limits that keep what a local client sends from ending the runtime or growing it without bound:
//   - a frame line is at most kMaxLine (64 MiB): a longer one is answered "bad_frame" and the
//     connection closed; a line is held in memory once, not copied on its way to the parser;
//   - one frame builds at most protocol::kMaxFrameValues JSON values: past it the frame does not
//     parse, is answered "bad_frame" and the connection goes on;
//   - a connection has at most kMaxInFlight requests in flight (running, waiting for a worker, or
//     answered but not yet written), and reads no request while it holds kMaxUnwrittenBytes of
//     answers not yet written (one answer bigger than that goes out alone; past the bytes it holds
//     only the answers of requests already in flight); at either cap it stops reading its input
//     until answers drain under it, so a client that pipelines without reading its answers blocks
//     in its own writes, however big the answers it asks for;
//   - request tasks run on the request pool (pool::kMaxWorkers workers at most; more wait there),
//     except those that wait on someone else (MethodFlag::waits): they run on the waiting pool
//     (pool::kMaxWaiting at most), and one that finds it full is answered pool::kTooManyWaiting at once,
//     so waiting requests never take the workers the others need;
//   - no thread ever waits for a client to read: what the socket does not take waits in the
//     connection (its answers, counted in flight, so the cap above bounds them) and is written as
//     the socket drains; events are taken from the event channel only while nothing waits, so a
//     client that does not read falls behind the channel and is told "events.lagged"; once it
//     reads, it gets every event the channel still keeps for it without waiting for a new one.
//     A closing connection gives a client that takes nothing of what waits for it a few seconds
//     (during the exit, the exit's answer grace), then closes; answers it drops so are counted in
//     the log: its own line, or the exit's.
//   - a connection that winds down (the runtime stops) reads no more requests, but answers the
//     quits its client sent before it closes: another quit began the exit meanwhile.
// The threads that read and write the socket connections are the request pool's: a connection is
// watched only once a thread waits for it, and is refused ("connection not served") only when no
// thread waits for any connection and none can be started, or no descriptor is left for it; the
// client is told why in an "err" line with id "0". Threads left idle give their place in the pool
// back within a second.
// Faults stay with the unit they hit: a connection whose thread cannot start is closed, a request
// whose worker cannot start or whose handler throws (memory running out included) is answered
// with an error; both are logged and the listener goes on accepting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/sync/basics.h"
#include "base/sync/broadcast.h"
#include "base/sync/channel.h"
#include "base/sync/latch.h"
#include "base/sync/locks.h"
#include "base/sync/pool.h"
#include "store/root/paths.h"
#include "wire/methods.h"
#include "wire/protocol.h"

namespace talvo::server {

// The runtime's event channel: every event frame goes to every connection.
using EventChannel = sync::Broadcast<protocol::Frame>;

// Where a served connection's frames go: the socket, or a peer machine through the relay link.
class Sink {
 public:
  virtual ~Sink() = default;
  // The frame's text; true when delivered or queued, false when the connection is gone.
  virtual bool send(std::string_view text) = 0;
  // Writes what goes out of the frame's line (the text, then its line end if the sink has one)
  // without waiting: how many of those bytes left, or none when the connection is gone. A sink
  // that never waits for long delivers the whole frame through `send`, which this default does.
  virtual std::optional<std::size_t> send_some(std::string_view text) {
    if (!send(text)) return std::nullopt;
    return text.size() + 1;
  }
};

// The writing half of an accepted socket connection: each text goes out as one line.
class SocketSink : public Sink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  bool send(std::string_view text) override;
  std::optional<std::size_t> send_some(std::string_view text) override;

 private:
  int fd_;
};

// A connection's link to a driven machine (empty until "remote_attach"); shared with the drive
// tasks of the connection and dropped with it.
struct DriveSlot {
  sync::Mutex<sync::Unordered<"server">> mu;
  std::shared_ptr<void> drive;
};

// What the connection loop needs of the runtime. The runtime implements it; tests use fakes.
class Host {
 public:
  virtual ~Host() = default;
  virtual Result<protocol::HandshakeOk> handshake(const protocol::Handshake& hello) = 0;
  // What the loop must know of a method before it runs it (none for a name nobody serves).
  virtual MethodRef find_method(std::string_view method) const = 0;
  // Answers one request to the method `find_method` found for its name. Called from many threads
  // at once; may take long.
  virtual Result<Json> dispatch(const MethodRef& found, const std::string& method, const Json& params) = 0;
  // The drive methods (flagged `drive`): the answer frame. `replies` lets an attached drive forward the
  // driven machine's frames.
  virtual protocol::Frame drive(const std::shared_ptr<DriveSlot>& slot, sync::Sender<protocol::Frame> replies,
                                const std::string& id, const std::string& method, const Json& params) = 0;
  virtual EventChannel& events() = 0;
  // Set once when the runtime stops.
  virtual const sync::Latch& stopping() const = 0;
  // The workbench registration of the browser broker.
  virtual void workbench_joined() = 0;
  virtual void workbench_left() = 0;
  // Where request tasks run.
  virtual pool::ThreadPool& request_pool() { return pool::shared(); }
  // Where the requests that wait on someone else run.
  virtual pool::ThreadPool& wait_pool() { return pool::waits(); }
};

// One line of a connection's input. `too_long` marks a line that passed the frame size limit
// (its text is dropped and the connection ends after the answer).
struct Line {
  std::string text;
  bool too_long = false;
};

// The longest frame line a connection may send.
inline constexpr std::size_t kMaxLine = std::size_t{64} << 20;

// The most requests one connection has in flight before it stops reading.
inline constexpr std::size_t kMaxInFlight = 32;

// The most bytes of answers made and not yet written a connection holds before it stops reading.
// The count alone bounds nothing in bytes: an agent's transcript may be hundreds of megabytes, and
// kMaxInFlight of them behind a client that reads slowly are gigabytes. As big as the longest frame
// line a client may send, which keeps many ordinary answers in flight (a pipelining client is not
// slowed) and a few big ones at most.
inline constexpr std::size_t kMaxUnwrittenBytes = std::size_t{64} << 20;

namespace detail {
// The cap a test of the checked build set in place of kMaxUnwrittenBytes; 0 when none is set.
inline std::atomic<std::size_t> test_unwritten_cap{0};
}  // namespace detail

// A connection's cap of answer bytes not yet written: kMaxUnwrittenBytes, or in the checked build
// the smaller one a test set (`set_unwritten_bytes_cap`), so that a few answers of a few megabytes
// reach it instead of over a hundred megabytes of them.
inline std::size_t unwritten_bytes_cap() {
#ifndef NDEBUG
  if (const std::size_t set = detail::test_unwritten_cap.load(std::memory_order_relaxed); set != 0) return set;
#endif
  return kMaxUnwrittenBytes;
}

// Tests, in the checked build: sets the cap of answer bytes not yet written for every connection
// read from then on (0 puts kMaxUnwrittenBytes back). False in other builds, where it is kept.
inline bool set_unwritten_bytes_cap([[maybe_unused]] std::size_t bytes) {
#ifndef NDEBUG
  detail::test_unwritten_cap.store(bytes, std::memory_order_relaxed);
  return true;
#else
  return false;
#endif
}

struct ServeOptions {
  // `runtime.lock` as this runtime holds it (LockFile::fd), so the watch can tell when another
  // runtime took the data root over; -1 leaves that check out.
  int lock_fd = -1;
  // How often the socket file and the lock are checked; the first check comes at once.
  std::chrono::milliseconds watch_every = std::chrono::seconds(10);
  // Called in each watch after the lock was checked and before the socket file is: what happens
  // to the data root in between must not make the watch take another runtime's socket.
  std::function<void()> between_checks;
};

// Binds `runtime.sock` inside the data root (made 0700) and sets it 0600 before listening,
// without touching the process's file-creation mask; accepts connections of this user only,
// each on a thread of its own. Every `watch_every` it checks the lock and the socket file, and
// binds the socket again when it is gone or replaced, unless another runtime now holds the data
// root's lock (checked again after the socket was seen gone, since a runtime that takes the root
// over replaces the socket right after it took the lock): then it logs "another runtime took over
// {root}" and fails, leaving the socket to that runtime. Returns when the runtime stops (the
// socket file removed). Fails when the socket cannot be set up. Blocks the calling thread.
Result<void> serve(std::shared_ptr<Host> host, const paths::Paths& paths, ServeOptions options = {});

// Serves one socket connection and closes `fd` at the end: the request pool's threads read and
// answer it (see server_reactor.cpp), this call waits for the connection's end. Lines end at a newline (one
// carriage return before it is dropped, a last line without one still counts); a read failure or text that is
// not UTF-8 ends the connection with "client read failed: {}". A fault in the loop ends this connection only
// ("connection failed: {}").
void serve_socket(std::shared_ptr<Host> host, int fd);

// On a thread that runs a request waiting on someone else (MethodFlag::waits): stopped once that
// request's connection has ended (its client closed it, or it can no longer be written), so the
// wait ends at once and gives its place in the waiting pool back; its answer would reach nobody.
// Anywhere else a token that never stops.
std::stop_token client_gone();

// The answer of a request given later from any thread: the request's thread is let go at once and
// no thread waits for the answer (a request that waits on someone else holds nothing meanwhile). The first
// answer counts, later ones are dropped; one never given is answered "internal error: the request ended
// without an answer" when the last holder lets it go. Once the request's connection has ended (`gone`) the
// answer is dropped and its place among the parked answers given back at once.
class LaterAnswer {
 public:
  virtual ~LaterAnswer() = default;
  virtual void answer(Result<Json> result) = 0;
  virtual std::stop_token gone() const = 0;
};

// The most answers parked at once across the runtime.
inline constexpr std::size_t kMaxParked = 4096;

// Answers made and not yet written to their clients (or dropped with their connections), across
// every connection of the process; an answer made in place (a quit's) counts from before its
// handler runs.
std::size_t answers_unwritten();
// Waits until none is left (see `answers_unwritten`) or until `deadline`: how many are left then.
// The connections' writers write them as their clients take them; this only waits.
std::size_t wait_for_answers(sync::Deadline deadline);

// How long the answers made before the exit get to reach their clients, however starved of CPU
// the threads that write them are; a client that takes none of its answers holds the exit no
// longer than this.
inline constexpr auto kAnswerGrace = std::chrono::seconds(5);

// For the exit path, once it began: waits as `wait_for_answers` does, and the connections that
// close meanwhile wait for their clients as long (not their own close wait), then drop what is
// left once this returns: the answers left then, which it returns, are the ones no client took.
// The server's own stop waits for the same before it joins its connections, so no connection
// counts as left running while the exit still waits for its answers.
std::size_t answer_before_exit(sync::Deadline deadline);

// On a thread that runs a request (dispatched by the connection loop): takes the request's answer
// from its handler, whose own return value is then not sent; the handler (or whoever it hands this
// to) answers through it. None anywhere else; pool::kTooManyWaiting when kMaxParked answers are
// parked already. One request takes it once: a second call hands out the same one.
Result<std::shared_ptr<LaterAnswer>> answer_later();

// The connection loop: reads frames from `lines`, answers them through `sink`, forwards events.
// Returns when the connection ends.
void serve_client(const std::shared_ptr<Host>& host, Sink& sink, sync::Receiver<Line> lines, bool remote);

// Writes one frame through the sink.
bool send(Sink& sink, const protocol::Frame& frame);

// The open, exclusively locked `runtime.lock`. The lock lasts as long as this object (the
// operating system drops it when the process ends in any way).
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile();
  LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockFile& operator=(LockFile&&) = delete;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Creates the data root (0700), opens `runtime.lock` and takes its lock, trying 20 times 50 ms
// apart; then writes this process's id into it (digits only). `already_running` when another
// process holds it throughout; any other failure is the converted I/O error.
Result<LockFile> lock(const paths::Paths& paths);

// Writes "[YYYY-MM-DD HH:MM:SS] runtime pid N build B: message" to standard error, in one piece.
void life(std::string_view message);

// Raises this process's soft limit of open descriptors to its hard limit (on macOS to at most
// OPEN_MAX, past which the system refuses it): each socket connection holds three descriptors (its
// socket, its waker's and its reader's timer's). Returns the line to log: "descriptor limit {n}",
// with "(raised from {m})" when it was raised, or with why it could not be.
std::string raise_descriptor_limit();

// The inode number of `path` (links followed), or none when its metadata cannot be read.
std::optional<std::uint64_t> inode(const std::filesystem::path& path);

// True when the socket watch must bind again: the file at the socket's path is not the one it
// bound last. A file standing there when none could be read right after the bind counts too;
// nothing there then and nothing now does not.
bool socket_moved(std::optional<std::uint64_t> bound, std::optional<std::uint64_t> now);

}  // namespace talvo::server
