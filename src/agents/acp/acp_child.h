// One agent program speaking ACP over its stdio, and the client side of the conversation with it:
// sending messages, one request at a time with its reply, the initialize handshakes of both
// protocol generations and the session requests.
//
// Three threads, owned by the record, serve a started child: the stdin writer takes lines from an unbounded
// queue and writes each whole, in order; the stdout read loop sorts every message into the
// incoming queue (the agent's requests and streamed notifications) or the replies queue (the rest),
// dropping lines that are not messages (not JSON, not UTF-8, no "jsonrpc") and going on; the
// stderr reader keeps the last 64 lines of at most 4096 bytes. The threads own their descriptors,
// so they never touch a descriptor the record has closed.
//
// Nothing the child writes can grow this process without bound: a stdout line longer than
// kMaxLineBytes is dropped (with one log line) while it is read, keeping no more than the cap of it,
// and reading goes on after its line feed. A fault inside one of the threads (an exception, a failed
// allocation) ends that child only: it is logged, kept as the child's `fault`, the child's process
// group is killed and both inbound queues close, so a waiting `request` (and any later `write`)
// fails with the fault in its text.
//
// Ownership: the AcpChild owns the process and its threads. Dropping it kills the child's whole
// process group, reaps it and joins the threads: the writer ends because its queue is closed, the
// readers at end of stream. A reader whose stream something outside the group keeps open is
// reported and left after TaskGroup::kDropGrace. Stopping the threads' group ends the child.
//
// Thread safety: `write`, the stderr tail and the id counter may be used from any thread.
// `request` and the handshake and session calls read the replies queue and so need exclusive use:
// one at a time per child. The holder of a running agent reads both queues itself instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/acp/acp.h"
#include "base/sync/basics.h"
#include "base/sync/channel.h"
#include "base/sync/latch.h"
#include "base/sync/locks.h"
#include "base/sync/task_group.h"
#include "base/system/proc.h"

namespace talvo::acp {

inline constexpr std::size_t kStderrTailLines = 64;
inline constexpr std::size_t kStderrLineBytes = 4096;
// The longest stdout line taken from a child. A large tool result arrives as one line, so the cap
// is generous; it bounds what one child can make this process hold.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// The reply to initialize, generation 2.
struct InitV2 {
  ProtocolVersion version;
  Json result;
};

// The reply to session/new.
struct NewSession {
  std::string session_id;  // empty when the agent sent none
  Json result;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

class AcpChild;

// The last lines a child wrote on stderr (at most kStderrTailLines, each cut to kStderrLineBytes),
// filled by one reader until the stream ends. Safe from any thread.
class StderrTail {
 public:
  // A tail that no reader fills: empty, and already at its end.
  static std::shared_ptr<StderrTail> without_reader();

  std::vector<std::string> lines() const;
  void clear();
  // The last line with more than white space on it, once the reader has reached the end of the
  // stream or `deadline` has passed; none when there is no such line.
  std::optional<std::string> last_words(sync::Deadline deadline) const;

  // The reader's side: one whole line, and the end of the stream.
  void push(std::string line);
  void end() { ended_.set(); }

 private:
  sync::Synchronized<std::deque<std::string>> lines_;
  sync::Latch ended_;
};

// Reads a child's stderr from `fd` to its end into `tail`, on the calling thread, then marks the
// tail ended. Invalid UTF-8 becomes U+FFFD; a last line without "\n" never enters the tail.
void read_stderr(int fd, StderrTail& tail);

// A child's stdin writer, run on a thread of its own: writes each line of `lines` with its line
// feed, whole and in order, until the queue ends or a write fails. The caller then closes the
// queue (later sends fail) and the child's stdin. Lines queued by any thread never wait for the
// child to read.
void write_lines(proc::Child& child, sync::Receiver<std::string>& lines);

// Starts `program` with `args` in `cwd`, `env` applied in order over this process's environment,
// in its own process group, and starts the three threads. Fails with the start's error (a missing
// program: "No such file or directory (os error 2)"); then no thread is started. A thread that
// cannot be started fails the call too ("cannot start thread ..."); the child's process group is
// then killed and the child reaped before the error returns. `at_exit`: who ends the child should it
// still run when the process exits (proc.h).
Result<AcpChild> spawn(std::string_view program, const std::vector<std::string>& args, const EnvPairs& env,
                       const std::filesystem::path& cwd, proc::AtExit at_exit = proc::AtExit::end);

class AcpChild {
 public:
  // A child whose queues someone else serves (a bridge that translates another protocol). Its
  // stderr tail stays empty.
  static AcpChild from_parts(proc::Child child, sync::Sender<std::string> outgoing, sync::Receiver<Rpc> inbox,
                             sync::Receiver<Rpc> replies);
  // The same with the threads of that bridge, which the record then owns: dropping it kills the
  // child, ends the writer queue and joins them. The bridge shares `child` to write its stdin, and
  // one of its threads fills `tail` from the child's stderr (without one the tail stays empty).
  static AcpChild from_parts(std::shared_ptr<proc::Child> child, sync::Sender<std::string> outgoing,
                             sync::Receiver<Rpc> inbox, sync::Receiver<Rpc> replies,
                             std::unique_ptr<sync::TaskGroup> threads,
                             std::shared_ptr<StderrTail> tail = nullptr);

  AcpChild(AcpChild&&) noexcept = default;
  // Kills and reaps the child this record held before taking over `other`'s.
  AcpChild& operator=(AcpChild&& other) noexcept;
  AcpChild(const AcpChild&) = delete;
  AcpChild& operator=(const AcpChild&) = delete;
  // Kills the child's process group and reaps the child.
  ~AcpChild();

  pid_t pgid() const { return child_->pgid(); }
  proc::Child& process() { return *child_; }

  // Queues one message for the child. Fails with "agent stdin gone" once the writer ended
  // ("agent stdin gone: {fault}" when a fault ended the child).
  Result<void> write(const Rpc& msg);

  // Sends a request with the next id and returns the child's whole reply. Replies to other ids and
  // stray messages on the replies queue are dropped. Fails with "acp closed" when the replies queue
  // ends first ("acp closed: {fault}" when a fault ended the child), and with "acp timed out" when
  // the deadline (set_deadline) passes first.
  Result<Rpc> request(std::string_view method, Json params);

  // A time limit over every later request of this child; Deadline::max() (the default) is none.
  void set_deadline(sync::Deadline deadline) { deadline_ = deadline; }
  bool deadline_passed() const;

  // initialize (generation 1), then the notification "initialized" once a reply came, error or
  // not. The result object (empty when absent), or the error's text.
  Result<Json> initialize(bool terminal, bool model_picker);
  // initialize (generation 2); no "initialized" follows.
  Result<InitV2> initialize_v2(bool model_picker);
  // session/new with the session extras.
  Result<NewSession> session_new(std::string_view cwd);
  // `method` ("session/load" or "session/resume") with sessionId, cwd and the session extras.
  Result<Json> session_open(std::string_view method, std::string_view session_id, std::string_view cwd);
  // session/list for `cwd`, one page, no extras: the listed entries as they came.
  Result<std::vector<Json>> session_list(std::string_view cwd);
  // session/resume (generation 2), asking for a replay from the start when `replay_from_start`.
  Result<Json> session_resume_v2(std::string_view session_id, std::string_view cwd, bool replay_from_start);

  // Extra members of every session-opening request; {"mcpServers": []} until the owner sets them.
  const Json& extras() const { return extras_; }
  void set_extras(Json extras) { extras_ = std::move(extras); }
  // `params` with every key of the extras set on it, when both are objects.
  Json session_params(Json params) const;

  // The id the next request takes (ids count up from 1).
  std::uint64_t take_id() { return next_id_->fetch_add(1); }

  // The queues, for an owner that serves the conversation itself.
  const sync::Sender<std::string>& outgoing() const { return outgoing_; }
  sync::Receiver<Rpc>& inbox() { return inbox_; }
  sync::Receiver<Rpc>& replies() { return replies_; }

  // Runs `hook` on the stdout reader thread each time it has queued what it read, and once more
  // on whichever thread closes the queues, so an owner that serves the queues can take the
  // messages there and then instead of waking a thread of its own. The hook must be quick and
  // must never wait for this child's queues (their only writer may be busy running it); a fault
  // inside it is logged and reading goes on. nullptr removes it: no call starts after that (one
  // already running may finish). False when this child never calls it (a bridge's child).
  bool on_queued(std::function<void()> hook);

  // A copy of the last stderr lines, oldest first; and emptying them.
  std::vector<std::string> stderr_tail() const;
  void clear_stderr_tail();
  // The last stderr line with more than white space on it, once the child's stderr has ended or
  // `deadline` has passed (a child that ended may still have lines on their way).
  std::optional<std::string> last_stderr_words(sync::Deadline deadline) const;

  // Why the child was ended early, when a fault in one of its threads ended it ("stdout reader
  // failed: out of memory"); none otherwise. Set before the inbound queues close.
  std::optional<std::string> fault() const;

 private:
  using Tail = StderrTail;
  using Fault = sync::Synchronized<std::optional<std::string>>;
  using Hook = sync::Synchronized<std::shared_ptr<const std::function<void()>>>;
  friend Result<AcpChild> spawn(std::string_view, const std::vector<std::string>&, const EnvPairs&,
                                const std::filesystem::path&, proc::AtExit);

  AcpChild(std::shared_ptr<proc::Child> child, sync::Sender<std::string> outgoing, sync::Receiver<Rpc> inbox,
           sync::Receiver<Rpc> replies, std::shared_ptr<Tail> tail, std::shared_ptr<Fault> fault,
           std::unique_ptr<sync::TaskGroup> threads = nullptr, std::shared_ptr<Hook> hook = nullptr);

  void stop();

  // The reply's result, or the error's text.
  Result<Json> call(std::string_view method, Json params);

  // Shared with the stdin writer, which writes through it; only this record kills and reaps it.
  std::shared_ptr<proc::Child> child_;
  sync::Sender<std::string> outgoing_;
  sync::Receiver<Rpc> inbox_;
  sync::Receiver<Rpc> replies_;
  std::shared_ptr<Tail> tail_;
  std::shared_ptr<Fault> fault_;
  std::shared_ptr<Hook> hook_;
  bool runs_hook_ = false;
  std::unique_ptr<std::atomic<std::uint64_t>> next_id_;
  Json extras_;
  sync::Deadline deadline_ = sync::Deadline::max();
  // The writer and readers, or the threads of the bridge that serves the queues; none when a
  // bridge without threads of its own does.
  std::unique_ptr<sync::TaskGroup> threads_;
};

namespace detail {
// Tests only: the stdout line cap of children started afterwards; 0 restores kMaxLineBytes.
void set_max_line_bytes(std::size_t bytes);

enum class ChildThread : std::uint8_t { stdin_writer, stdout_reader, stderr_reader };
// Tests only: in the next child started, `thread` throws `fault` once it has its first piece of
// work in hand (a line to write, a line read, a chunk of stderr), as a fault inside it would.
void fault_next_child(ChildThread thread, std::exception_ptr fault);
}  // namespace detail

}  // namespace talvo::acp
