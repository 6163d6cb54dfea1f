// The agent session holder: one per running agent. It starts the agent's backend child, opens or
// reopens its ACP session, keeps that session open across client attaches, answers the agent's
// requests (permissions and questions through the user, terminals through its own terminal
// table) and speaks the holder line protocol (holder_msg.h) with the supervisor over in-memory
// pipes (Unix socket pairs with 256 KiB of buffer each way).
//
// Threads of one holder, all sharing one `Session` by shared_ptr: the holder thread (boot, then
// the accept loop), the child message loop (the only reader of the child's two queues), one
// thread per attached connection, the context-usage prefetch watchdogs, one thread per ACP
// terminal request, the version-1 terminal followers, the agent-created terminal watchers and the
// background-task grace timer. Every one of them ends on the stop flag or on the end of what it
// waits for; none outlives the holder by more than its own wait.
//
// Locks: `Session::state` (the state lock, may be held across a blocking write of the first
// hello) before the child's stderr tail, the off-turn table and the agent-created terminal table,
// never the reverse; `Session::workdir` is released before the state lock is taken. Lines go to
// the line channel after the state lock is released, except where a handler says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/acp/acp_child.h"
#include "agents/backends/turn_failure.h"
#include "agents/holder/holder_msg.h"
#include "base/json/json.h"
#include "base/sync/basics.h"
#include "base/sync/broadcast.h"
#include "base/sync/channel.h"
#include "base/sync/latch.h"
#include "base/sync/locks.h"
#include "base/sync/signal.h"
#include "base/sync/task_group.h"
#include "core/agents/supervisor.h"
#include "core/agents/transcript.h"
#include "wire/views.h"

namespace talvo::holder {

// ---------------------------------------------------------------------------------------------
// Start-up.

// Everything a holder is started with; built by the supervisor and moved into the holder.
struct HoldArgs {
  std::string agent_id;
  std::filesystem::path cwd;
  std::string program;
  std::vector<std::string> args;
  acp::EnvPairs env;  // added over the runtime's environment for the child; also read by name
  std::string backend;
  std::optional<std::string> session_id;  // the backend session to reopen
  bool pi = false;
  bool replay_history = false;
  bool acp_v2 = false;
};

// The stop flag: false until set, then true for good. Waiters block on it, or register a signal
// that setting it notifies (for threads that wait on several things at once).
class StopFlag {
 public:
  void set() {
    std::vector<std::shared_ptr<sync::Signal>> wakers;
    {
      std::lock_guard lock(mu_);
      if (set_) return;
      set_ = true;
      wakers = wakers_;
    }
    cv_.notify_all();
    for (auto& w : wakers) w->notify();
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  // True when the flag was set before the time ran out.
  bool wait_until(sync::Deadline deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return set_; });
  }
  // `waker` is notified when the flag is set, at once when it already is.
  void add_waker(std::shared_ptr<sync::Signal> waker) {
    std::unique_lock lock(mu_);
    if (set_) {
      lock.unlock();
      waker->notify();
      return;
    }
    wakers_.push_back(std::move(waker));
  }
  void remove_waker(const std::shared_ptr<sync::Signal>& waker) {
    std::lock_guard lock(mu_);
    std::erase(wakers_, waker);
  }

 private:
  mutable sync::Mutex<sync::Unordered<"holder stop flag">> mu_;
  mutable sync::CondVar cv_;
  bool set_ = false;
  std::vector<std::shared_ptr<sync::Signal>> wakers_;
};

// One end of an in-memory duplex pipe (a Unix stream socket pair, 262,144 bytes of buffer each
// way). Closes its descriptor when dropped.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(int fd) : fd_(fd) {}
  PipeEnd(PipeEnd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PipeEnd& operator=(PipeEnd&& o) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};
// A connected pair; fails with the system's error.
Result<std::pair<PipeEnd, PipeEnd>> make_pipe();

// What the supervisor keeps of a running holder. Cheap to copy; copies share everything.
class Handle {
 public:
  // Sets the stop flag; works whether or not the holder still runs; repeating it changes nothing.
  void kill() const;
  // Opens one client connection: sends one end of a new pipe to the holder and reads the first
  // line from the other, the hello; a first line over 64 MiB is dropped with a log line and the
  // line after it is the hello. Fails with "the agent is gone" when the holder has ended or
  // the stream ends before a line; with the decoding failure when the line does not decode.
  Result<std::pair<msg::Hello, PipeEnd>> connect_hello() const;
  // Whether the holder can still take connections (its task has not ended).
  bool alive() const;
  // Whether it was asked to stop.
  bool stopping() const;
  // The supervisor's hold on this holder: kill() stops it; alive() while it runs and was not
  // asked to stop.
  std::shared_ptr<const agent::HolderLink> link() const;
  // The process group id of the holder's current backend child; 0 before one is spawned.
  std::uint32_t pgid() const;

  // Internal: built by start().
  struct Parts {
    sync::Sender<PipeEnd> conns;
    std::shared_ptr<StopFlag> stop;
    std::shared_ptr<std::atomic<std::uint32_t>> pgid;
  };
  explicit Handle(Parts parts) : parts_(std::move(parts)) {}

 private:
  Parts parts_;
};

// The holder behind a link made by Handle::link(); null for any other link (a test's fake).
const Handle* handle_of(const agent::HolderLink& link);

// The ready signal: the child's process id once the session is open, or the boot's error text.
// A holder stopped during its boot sends nothing (the future then reports a broken promise).
using Ready = std::variant<std::uint32_t, std::string>;

// Creates the handle and starts the holder thread; never fails (a thread that cannot start
// reports its error on the ready signal).
std::pair<Handle, std::future<Ready>> start(HoldArgs args);

// Process groups of backend children that holders spawned and have not yet killed.
// Kills the group `pgid` once: only when it is in the live table (then also leaves the process
// book). 0 does nothing.
void reap_pgid(std::uint32_t pgid);
// The runtime's exit: SIGKILL to every live group, the table emptied, every agent-created
// terminal killed; the process book is left for the next start.
void kill_all();

// ---------------------------------------------------------------------------------------------
// The session state every holder thread shares.

// An option switch in flight to the agent, keyed by its JSON-RPC id.
struct PendingSet {
  std::uint64_t id = 0;  // the supervisor's set_config id
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

// A steering prompt in flight, keyed by its JSON-RPC id.
struct SteerEntry {
  std::uint64_t id = 0;  // the supervisor's steer id
  std::string text;
  std::vector<std::string> files;
  std::vector<transcript::UserAttachment> attachments;
};

struct HoldState {
  std::string session_id;
  std::string status = "idle";
  std::vector<Json> live;  // at most kLiveUpdates
  std::vector<transcript::Block> transcript;
  std::optional<std::string> last_error;
  std::string backend;
  std::string agent_id;
  std::optional<std::filesystem::path> kimi_home;
  std::optional<turn_failure::KimiTurn> kimi_turn;
  std::map<std::string, holder::Need> needs;  // by acp::request_id_key of the request id
  std::vector<Json> commands;
  Json options;
  std::optional<Json> usage;
  Json grok_catalog;
  std::map<std::uint64_t, PendingSet> pending;
  std::optional<Json> context_usage;
  std::set<std::uint64_t> prefetches;
  std::optional<std::pair<std::string, std::string>> changes_base;  // (folder, tree id)
  std::vector<std::string> tasks;
  std::vector<protocol::BgItem> items;
  std::set<std::string> cancellable;  // "kind:id"
  std::optional<std::string> message_id;
  std::map<std::string, std::string> subagent_parents;
  std::map<std::uint64_t, SteerEntry> steers;
  std::map<std::string, std::string> subagent_titles;
  std::map<std::string, std::string> tool_titles;
  std::optional<std::uint64_t> turn;
  std::optional<std::uint64_t> prefetch_id;
  std::uint64_t next_config_id = 900'000'000;
  std::uint64_t next_usage_id = 800'000'000;
  std::uint64_t next_cancel_id = 700'000'000;
  std::uint64_t next_steer_id = 600'000'000;
  std::uint32_t pid = 0;
  // The number of the last transcript change sent in a line (msg::Hello explains the numbers):
  // taken with `next_seq` under this state's lock, in the same section that makes the change.
  std::uint64_t seq = 0;
  bool no_reply = false;
  bool grok_models = false;
  bool speaks_v2 = false;
  bool embedded_context = false;
  bool can_load = false;
  bool prefetch_on = false;
  bool prompt_answered = false;
  bool echo_seen = false;
  bool echoes_user = false;
  bool running_seen = false;
  bool replaying = false;
  // The holder has ended: its off-turn entry is gone and is never written again.
  bool ended = false;

  std::uint64_t next_seq() { return ++seq; }
};

inline constexpr std::size_t kLiveUpdates = 200;
inline constexpr std::size_t kLineChannelSlots = 256;
// What a connection that falls behind the line channel keeps of the lines it has not written yet:
// up to this many bytes of them it writes later, in order, as if it had never fallen behind; only
// one that falls further behind loses the oldest and is greeted again (handle_client).
inline constexpr std::size_t kKeptLineBytes = std::size_t{32} << 20;
// The most "terminal/wait_for_exit" requests of one agent that wait for their command at once;
// one more is answered with the error pool::kTooManyWaiting at once.
inline constexpr std::size_t kMaxTerminalWaits = 64;

// The hello of the state; called with the state lock held.
msg::Hello hello_of(const HoldState& s);

// The holder's working folder, shared behind a reader-writer lock.
struct HolderWorkdir {
  std::filesystem::path cwd;
  acp::EnvPairs env;

  // Moves to `dir` (canonical when possible); true when the folder changed, and then `env`
  // carries VESK_WORKTREE with the new folder.
  bool set_cwd(const std::filesystem::path& dir);
};

// The way out of one attached connection, shared by its writer thread and every thread that
// sends a holder line. Whoever holds `mu` moves lines from the connection's subscription to its
// socket, in the channel's order: a sender writes a line itself when the socket takes it at once
// (one hop less on the way to the supervisor), and leaves the rest to the writer thread, which
// alone waits on the socket and answers a loss of lines the connection no longer keeps (a lag)
// with a fresh hello. The writer thread is woken by the sender only when something is left to it.
struct ConnOut {
  ConnOut(int fd_, sync::Subscriber<std::string> lines_, std::shared_ptr<sync::Signal> wake_)
      : fd(fd_), lines(std::move(lines_)), wake(std::move(wake_)) {}

  const int fd;
  sync::Mutex<sync::Unordered<"holder connection out">> mu;
  sync::Subscriber<std::string> lines;  // guarded by mu
  std::string pending;                  // taken from `lines`, not yet written; guarded by mu
  bool lagged = false;                  // a loss taken whose hello is not written yet; guarded by mu
  bool closed = false;                  // the end of the channel taken; guarded by mu
  bool failed = false;                  // a write failed; guarded by mu
  // Wakes the writer thread.
  const std::shared_ptr<sync::Signal> wake;
};

// Everything the holder's threads share.
struct Session {
  explicit Session(sync::Sender<std::string> child_writer) : writer(std::move(child_writer)) {}

  std::string agent_id;
  std::string session_id;
  bool unattended = false;
  bool speaks_v2 = false;

  sync::Synchronized<HoldState> state;
  // Serialized holder lines (no line feed), fanned out to every connection.
  sync::Broadcast<std::string> lines{kLineChannelSlots};
  // The bytes of lines each connection keeps while it is behind (kKeptLineBytes).
  std::size_t kept_line_bytes = kKeptLineBytes;
  // JSON-RPC lines to the agent's stdin; a send to a closed writer is dropped.
  sync::Sender<std::string> writer;
  // The child's stderr tail (cleared when a turn starts).
  std::function<void()> clear_stderr_tail;
  std::function<std::vector<std::string>()> stderr_tail;

  mutable sync::SharedMutex<sync::Unordered<"holder workdir">> workdir_mu;
  HolderWorkdir workdir;
  std::atomic<bool> auto_allow{false};
  std::shared_ptr<StopFlag> stop;
  // The agent's terminal requests that wait for their command now (kMaxTerminalWaits at most).
  std::atomic<std::size_t> terminal_waits{0};

  // The attached connections' ways out.
  sync::Mutex<sync::Unordered<"holder connection outs">> outs_mu;
  std::vector<std::shared_ptr<ConnOut>> outs;

  // Sends one holder line to every connection; never fails. A line that changes the transcript
  // carries the number its change took (HoldState::next_seq): the checked build aborts on one
  // without, which a reader greeted after it would fold a second time.
  void send_line(const HoldMsg& m) {
    if constexpr (sync::kCheckedLocks) {
      if (change_number(m) == std::optional<std::uint64_t>(0))
        sync::detail::die("holder: a transcript change sent unnumbered");
    }
    lines.send(encode(m));
    forward_now();
  }
  // The same for a line already encoded.
  void send_encoded(std::string line) {
    lines.send(std::move(line));
    forward_now();
  }
  // Writes what the connections have queued to the sockets that take it without waiting, on the
  // calling thread; a connection whose writer is busy is left to it.
  void forward_now();
  // A connection's subscription to the line channel: it keeps every line it falls behind on, up
  // to `kept_line_bytes` of them, and hears of a loss only beyond that.
  sync::Subscriber<std::string> subscribe_lines() {
    return lines.subscribe_keeping([](const std::string&) { return true; },
                                   [](const std::string& line) { return line.size(); }, kept_line_bytes);
  }
  // Queues one JSON-RPC message for the agent; dropped when the child's stdin is gone.
  void push(const acp::Rpc& m) const { writer.send(m.to_line()); }
};

// ---------------------------------------------------------------------------------------------
// Start-up, serving and connections: the pieces behind start() and the holder thread.

// What a successful boot hands to the serve loop.
struct Booted {
  acp::AcpChild child;
  std::string session_id;  // the reopened one, else what session/new gave (maybe empty)
  Json init;               // the initialize result ({} when it carried none)
  std::uint32_t pid = 0;   // also the child's process group id; 0 when the system gave none
  bool speaks_v2 = false;
  Json opened;           // the result of the request that opened the session
  bool resumed = false;  // the saved session was reopened, not replaced by a new one
};

// Spawns the backend and opens its session: a version-2 attempt first when `args.acp_v2` (any
// failure of its initialize, or a version-1 answer, falls back to a fresh child on version 1),
// then load, resume or a new session. Fails with the text to report. A stop seen right after a
// spawn fails the boot; `pgid` always holds the group of the latest child.
std::expected<Booted, std::string> boot_and_open(const HoldArgs& args, std::atomic<std::uint32_t>& pgid,
                                                 const StopFlag& stop);

// The member at a JSON pointer of object keys ("/a/b"), none when a step is missing or not an
// object. Null members count as present.
const Json* json_at(const Json& v, std::string_view pointer);

// Whether an opening failure means the saved session is gone.
bool is_missing_session_err(std::string_view text);

// Whether `pgid` is in the live table (spawned by a holder and not yet reaped).
bool live_group(std::uint32_t pgid);

// The serve loop of a booted holder: builds the state, starts the child message loop, accepts
// connections until the stop flag is set or the attach channel closes, then kills the agent's
// terminals and child and returns once every thread it started has ended.
void serve(Booted booted, const HoldArgs& args, sync::Receiver<PipeEnd> conns, std::shared_ptr<StopFlag> stop,
           bool grok_models);

// Serves one connection on the calling thread (its writer side) until the stop flag, the end of
// the supervisor's input, or a failed read or write; its reader runs as a thread of `group`.
// Shutting `conn` down from another thread ends both sides.
void handle_client(std::shared_ptr<Session> session, std::shared_ptr<PipeEnd> conn, sync::TaskGroup& group);

// Carries out one supervisor message (the nine that go to the holder; others are ignored).
void handle_message(Session& session, HoldMsg m);

// ---------------------------------------------------------------------------------------------
// The child message loop (the only reader of the child's queues). Runs until both queues close,
// then sets the stop flag. `caught_up` is set the first time the loop finds no request queued
// while no replay runs.
// With `child` given (the child whose queues these are; used only at the start), what its stdout
// reader queues is handled on the reader's thread when no pass is running, in the same order and
// by the same rules.
void run_child_loop(std::shared_ptr<Session> session, sync::Receiver<acp::Rpc> requests,
                    sync::Receiver<acp::Rpc> replies, std::shared_ptr<sync::Latch> caught_up,
                    acp::AcpChild* child = nullptr);

// Sends one context-usage prefetch when prefetching is on, and starts its 15-s watchdog.
void prefetch_context(const std::shared_ptr<Session>& session);

// ---------------------------------------------------------------------------------------------
// Inside the child message loop. The loop's parts live in holder_loop.cpp (structure, session
// updates, vendor notifications), holder_requests.cpp (the agent's requests), holder_replies.cpp
// (replies and turn ends) and holder_v2.cpp (protocol-2 sessions); they are declared here so each
// part can be driven on its own.

// The holder's copy of one terminal that a protocol-2 agent runs itself.
struct V2Term {
  std::optional<std::string> command;
  std::string output;  // the last kV2TermBytes bytes
  std::optional<std::int64_t> exit_code;
  std::optional<std::string> signal;
  std::optional<std::string> tool_call;  // the tool call whose content shows this terminal

  void append_bytes(std::string_view bytes);
  // The output (invalid UTF-8 replaced), then "[signal S]" or "[exit N]" on a line of its own.
  std::string render() const;
};
inline constexpr std::size_t kV2TermBytes = 262'144;

// Terminals of a protocol-2 session by id; owned by the loop, no lock.
class V2Terminals {
 public:
  // (tool call id, rendered text) when a terminal shown in a tool call has new text to show.
  using Shown = std::optional<std::pair<std::string, std::string>>;
  Shown on_terminal_chunk(const Json& update);
  Shown on_terminal_update(const Json& update);
  // Replaces terminal items of a tool call's content by their rendered output, when there is any.
  void inline_tool_terminals(Json& params);
  void inline_item(std::string_view tool_call_id, Json& item);
  const V2Term* find(std::string_view id) const;

 private:
  std::map<std::string, V2Term, std::less<>> terms_;
};

// The chain of subagent sessions from the main session down to `id` (outermost first); empty for
// the main session, nothing for a session that does not lead back to it within 17 steps.
std::optional<std::vector<std::string>> subagent_path(const HoldState& s, std::string_view id);

// What the loop keeps between messages.
struct LoopState {
  V2Terminals v2_terms;
  std::set<std::string> followed;  // terminals a follower was started for
};

// Handles one request of the agent (permission, question, terminal, extension, unknown).
void handle_agent_request(const std::shared_ptr<Session>& session, const acp::Rpc& request);
// Handles "$/cancel_request"; false when the message is not one.
bool handle_cancel_request(Session& session, const acp::Rpc& message);
// Handles one message of the reply channel; returns when its turn-end work is done.
void handle_reply(const std::shared_ptr<Session>& session, const acp::Rpc& reply);
// Handles one notification of the request channel (vendor notifications, session updates).
void handle_notification(const std::shared_ptr<Session>& session, LoopState& loop, acp::Rpc message);
// The session-update handling of a typed text chunk of a protocol-1 session: the same outcome as
// handle_session_update of chunk.to_json(), without the JSON tree.
void handle_text_chunk(Session& session, const acp::TextChunk& chunk);
// The session-update handling of one notification's params.
void handle_session_update(const std::shared_ptr<Session>& session, LoopState& loop, Json params);
// Protocol 2: the notification's params to go on with (maybe replaced), or nothing when consumed.
std::optional<Json> v2_prehandle(const std::shared_ptr<Session>& session, LoopState& loop, Json params);
// Protocol 2: a "state_update" update object; may end the turn.
void handle_v2_state_update(const std::shared_ptr<Session>& session, const Json& update,
                            const V2Terminals& terms);
// Protocol 2, inside the session-update handling: inlines terminal output, notes tool titles and
// routes by session. The params to fold and whether they were wrapped for a subagent, or nothing
// when the update is dropped.
std::optional<std::pair<Json, bool>> v2_route(const std::shared_ptr<Session>& session, LoopState& loop,
                                              Json params);
// The "claude/sdkMessage" notification's message.
void on_sdk_message(const std::shared_ptr<Session>& session, const Json& message);

// A turn has ended with the state already updated: waits for the change summary of `base` and
// sends the end lines (prompt_done and status idle, or error).
struct TurnEnd {
  std::uint64_t turn = 0;
  std::string stop_reason;
  std::optional<std::string> error;
  std::optional<std::pair<std::string, std::string>> base;  // the change baseline taken
};
void finish_turn(Session& session, const TurnEnd& end);

// The text with which a turn without any agent output ends.
inline constexpr std::string_view kNoResponseText =
    "The agent ended the turn without completing a response. Check its credentials, quota, or provider "
    "connection in the terminal.";

// ---------------------------------------------------------------------------------------------
// Off-turn state: what keeps an agent busy outside a turn, in one process-wide table.

struct Offturn {
  std::vector<std::string> tasks;
  std::vector<std::string> terminals;
  std::vector<protocol::BgItem> items;
  bool busy = false;
  friend bool operator==(const Offturn&, const Offturn&) = default;
};

enum class BusyMode : std::uint8_t { set, clear, keep };

// A copy of the agent's entry; the default when it has none.
Offturn offturn(std::string_view agent_id);
// Rebuilds the agent's entry from `state` (which the caller holds locked) and its live terminals;
// nothing once the holder of `state` has ended.
void recompute_offturn(const HoldState& state, std::string_view agent_id, BusyMode mode);
// Removes the agent's entry.
void forget_offturn(std::string_view agent_id);
// The holder's end: marks `state` (which the caller holds locked) ended and removes the agent's
// entry, so threads that still drain the child's output cannot write it back.
void end_offturn(HoldState& state, std::string_view agent_id);

// Follows one agent-created terminal until it has been gone for 10 s, then recomputes and sends
// "settled" {finished: true} when no turn runs. Starts its own thread.
void watch_terminals(std::shared_ptr<Session> session, std::string terminal_id);

// ---------------------------------------------------------------------------------------------
// The working-copy snapshot and the turn's change summary.

// The tree id of the folder's working copy (git::snapshot_tree), or nothing when git fails.
std::optional<std::string> snapshot(const std::filesystem::path& dir);
// When `from` is present and the working copy's tree moved since it: folds a "vesk_changes"
// update into the transcript and sends it as an "update" line. Never fails.
void emit_changes(const std::optional<std::string>& from, const std::filesystem::path& dir, Session& session);

namespace detail {

// How long a new holder waits for its message loop to catch up before it takes connections (5 s).
// Tests lengthen it, so a hello that waits for it shows as one that never comes.
void set_catch_up_wait(std::chrono::milliseconds wait);

}  // namespace detail

}  // namespace talvo::holder
