// The user's terminals in worktrees: shells (or shell-wrapped commands such as a project's setup
// script) on pseudo-terminals, and the hub that is the runtime's one table of them.
//
// A terminal is named by its worktree id and a terminal id the caller chooses. Each running
// session has two threads of the hub's task group: "term-out-<worktree>" streams the terminal's
// output to clients as "terminal.output" events and keeps its newest 256 KiB, and
// "term-wait-<worktree>" watches the shell for its exit (within about 40 ms) and, for an
// interactive shell, polls every 400 ms whether a program other than the shell holds the
// terminal's foreground ("terminal.busy"). A shell that exits by itself finishes its session with
// "terminal.exit"; a session the hub closes is finished without one, and its wait thread then
// hangs up the shell and its process group (SIGKILL after 200 ms) and reaps it.
//
// Sessions stay in the table after they finish until they are replaced or removed: a finished
// command can still be re-attached and read. Generations, from one counter per hub starting at 1,
// tell apart the sessions that followed one another under one key; output chunks are numbered
// from 0 within a session, and a snapshot's `next_seq` is the number of the first chunk not in
// its replay, so a client that shows the replay and then the events from `next_seq` on shows
// every byte once.
//
// Thread safety: every member of the hub may be called from any thread. Lock order: the hub's
// table, then one lock of a session; a session's locks are never held together, and events are
// sent after the output tail is unlocked. Dropping the hub closes every terminal.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/common/error.h"
#include "base/sync/channel.h"
#include "base/sync/latch.h"
#include "base/sync/locks.h"
#include "base/sync/single_flight.h"
#include "base/sync/task_group.h"
#include "core/state/events.h"
#include "platform/pty.h"

namespace talvo::term {

// The newest output a session keeps.
inline constexpr std::size_t kTailLimit = 262144;
// The size of one read from the terminal, and so the largest chunk of one output event.
inline constexpr std::size_t kReadChunk = 8192;

// Where the sessions' events go; the threads keep their own references.
using Events = std::shared_ptr<state::EventSink>;
// Delivers the exit code of a command that ended by itself; closed without a value when the
// terminal was closed or replaced first.
using ExitReceiver = sync::Receiver<std::int32_t>;
using ExitSender = sync::Sender<std::int32_t>;

// A command to run in place of an interactive shell: the shell runs it with "-c".
struct Command {
  std::string cmd;
  // Added to the child's environment after the standard variables, in order; a pair replaces a
  // variable of the same name.
  std::vector<std::pair<std::string, std::string>> env;
};

// What opening or re-attaching a terminal gives the client.
struct OpenInfo {
  std::string replay;  // the kept output, standard base64
  std::string shell;
  std::string cwd;
  std::uint64_t gen = 0;
  std::uint64_t next_seq = 0;
  bool busy = false;
  bool exited = false;
};

// One shell on a pseudo-terminal. Shared by the hub's table and the session's two threads; the
// terminal's master side closes when the last of them lets go.
class Session {
 public:
  using KillSender = sync::Sender<std::monostate>;

  Session(std::string worktree_id, std::string term_id, std::optional<int> master_fd, std::uint64_t gen,
          pty::Writer writer, pty::Master master, KillSender kill_tx, pid_t pid, bool runs_command);

  const std::string worktree_id;
  const std::string term_id;
  // Absent when the terminal gives none; busy is then never polled.
  const std::optional<int> master_fd;
  const std::uint64_t gen;
  std::atomic<std::uint64_t> seq{0};  // chunks emitted; advanced under the tail lock
  sync::Synchronized<std::string> tail;
  sync::Synchronized<pty::Writer> writer;
  sync::Synchronized<pty::Master> master;
  sync::Synchronized<std::optional<KillSender>> kill_tx;  // taken by the first finish
  const pid_t pid;                                        // the shell's; 0 when unknown
  const bool runs_command;
  std::atomic<bool> busy;
  std::atomic<bool> exited{false};
  // Set by the wait thread once the shell has been reaped (or could not be waited for).
  sync::Latch reaped;
  // Orders the changes of `busy` with their events, so a poll that raced with the finish can
  // never announce "busy" after the finish announced the end of it.
  sync::Mutex<sync::Unordered<"terminal busy">> busy_mu;
};

// Appends one chunk to a session's kept output and trims it to its newest kTailLimit bytes,
// starting after the first line feed of what is kept (so it starts at a line start) when there is
// one.
void append_tail(std::string& tail, std::string_view chunk);

// The shell to run: $SHELL, the user's login shell, /bin/zsh, /bin/sh, the first that exists.
std::string default_shell();

// The child's environment: this process's own without TERM and COLORTERM, then TERM and
// COLORTERM for a colour terminal, then the command's pairs, each replacing a variable of its name.
std::vector<std::string> child_env(const Command* command);

// Starts the shell (with "-l" when `login`; "-c" and the command's text for a command) on the
// slave side in `cwd`.
Result<pty::Child> spawn_shell(const pty::Slave& slave, const std::string& shell, const std::string& cwd,
                               bool login, const Command* command);

// A command session's command with the sender of its exit code.
struct Run {
  Command command;
  std::optional<ExitSender> exit_tx;
};

// Starts a session and its two threads in `threads`. Fails with "lost" when `cwd` is gone (nothing
// is started), with io for a terminal or start failure; a session whose threads cannot be started
// is finished and its shell killed and reaped before the error is returned.
Result<std::shared_ptr<Session>> spawn_session(std::string worktree_id, std::string term_id,
                                               const std::string& cwd, pty::Size size, std::uint64_t gen,
                                               std::optional<Run> run, const Events& events,
                                               sync::TaskGroup& threads);

// Records one chunk of output and sends it as "terminal.output".
void emit_output(Session& session, state::EventSink& events, std::string_view chunk);
// Recomputes `busy` from the terminal's foreground process group and announces a change. Does
// nothing for a command session, a session without a master descriptor, or a finished one.
void poll_busy(Session& session, state::EventSink& events);
// Ends a session: the first call wakes the wait thread to kill the shell, announces the end of
// busy and, with a code, sends "terminal.exit". Later calls do nothing.
void finish(Session& session, std::optional<std::int32_t> code, state::EventSink& events);
// The session's snapshot for a client opening it in `cwd`.
OpenInfo open_info(Session& session, const std::string& cwd);

class Hub {
 public:
  // A terminal's kept output with its busy flag.
  struct Peek {
    std::string tail;
    bool busy = false;
  };

  explicit Hub(Events events);
  // Closes every terminal.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Re-attaches to the running terminal of the key (resizing it), or to a finished command when
  // `restart` is not asked; otherwise starts a new shell in `cwd` in place of whatever was there.
  // Rows are clamped to 2..200, columns to 2..500.
  Result<OpenInfo> open(std::string_view worktree_id, std::string_view term_id, const std::string& cwd,
                        std::uint16_t cols, std::uint16_t rows, bool restart);
  // Replaces the key's terminal with one that runs `command` at 100 by 30; the receiver gives its
  // exit code when it ends by itself.
  Result<ExitReceiver> run(std::string_view worktree_id, std::string_view term_id, const std::string& cwd,
                           Command command);
  // Closes the key's terminal; an unknown key is fine.
  void kill(std::string_view worktree_id, std::string_view term_id);
  void kill_worktree(std::string_view worktree_id);
  // Closes every terminal and waits (2 s at most) until their shells have been reaped, so the
  // runtime leaves none behind when it quits right after.
  void kill_all();

  // The running session of the key: io "no terminal", or io "terminal exited" once it finished.
  Result<std::shared_ptr<Session>> live(std::string_view worktree_id, std::string_view term_id);
  Result<void> write(std::string_view worktree_id, std::string_view term_id, std::string_view bytes);
  Result<void> resize(std::string_view worktree_id, std::string_view term_id, std::uint16_t cols,
                      std::uint16_t rows);
  // The kept output and busy flag of a running session or a finished command; io "no terminal"
  // otherwise.
  Result<Peek> peek(std::string_view worktree_id, std::string_view term_id);
  // (terminal id, busy) of every running terminal of the worktree, in no defined order.
  std::vector<std::pair<std::string, bool>> states(std::string_view worktree_id);
  // Removes and returns the sessions that meet `which`.
  std::vector<std::shared_ptr<Session>> take(const std::function<bool(const Session&)>& which);

 private:
  using Table = std::unordered_map<std::string, std::shared_ptr<Session>>;

  // `open` and `run` once no other call of the key is under way.
  Result<OpenInfo> open_alone(const std::string& key, std::string_view worktree_id, std::string_view term_id,
                              const std::string& cwd, pty::Size size, bool restart);
  Result<ExitReceiver> run_alone(const std::string& key, std::string_view worktree_id,
                                 std::string_view term_id, const std::string& cwd, Command command);

  // Puts `session` under `key`; a session it displaces is finished.
  void insert(const std::string& key, std::shared_ptr<Session> session);

  Events events_;
  std::atomic<std::uint64_t> next_gen_{1};
  sync::Synchronized<Table> sessions_;
  // One open or run per key at a time, so overlapping calls re-attach instead of starting twice: a
  // call that finds another under way waits for it and looks again (no lock is held while the
  // shell starts). The value only says the call ran.
  sync::SingleFlight<std::string, bool> starting_;
  // Owns every session's threads; declared last so it is stopped and joined first.
  sync::TaskGroup threads_{"terminals"};
};

}  // namespace talvo::term
