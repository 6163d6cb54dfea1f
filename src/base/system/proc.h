// Running outside programs: one-shot runs with captured output and a time-out (`run`), long-running
// children with pipes (`Child`), and a line reader for what children write (`LineReader`).
//
// Every child starts through posix_spawn in a process group of its own (its pgid is its pid), with
// default signal dispositions, an empty signal mask, an explicit environment and working folder, and
// standard input from /dev/null unless the caller feeds it. Every descriptor this module opens is
// close-on-exec, so a child receives only its three standard descriptors (plus whatever other code in
// this process opened without close-on-exec). Every child is reaped on every path; one still running
// when its owner lets go is killed together with its whole process group first.
//
// This module starts every child of the process (the few started by hand too, `spawn_by_hand`), and
// lists each from its start until its owner reaps it, so that the exit path ends every one that is
// left (`end_children`): no child outlives the process's exit.
//
// Writing to a child's stdin never raises SIGPIPE in this process, whatever its disposition: a child
// that stops reading shows up as EPIPE. The process must leave SIGCHLD at its default and must not
// reap children it does not own (waitpid(-1, ...)), or these children's statuses are lost.
//
// This process's environment is read when a child starts without `Command::env` and by `set_env`;
// like getenv, that must not race with setenv in another thread.
//
// Thread safety: `run` may be called from any number of threads at once. A `Child` may be shared by
// threads as one writer of stdin, one reader per output stream, and any number of threads waiting on
// or signalling it (a signal never reaches a pid that was already reaped). A `LineReader` belongs to
// one thread.
#pragma once

#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/common/error.h"

namespace talvo::proc {

// Where one of the child's output streams goes.
enum class Stdio {
  capture,  // a pipe to this process
  inherit,  // this process's own descriptor
  discard,  // /dev/null
  merge,    // standard error only, beside a captured standard output: into that same pipe, so the
            // two streams are read as one, in the order the child wrote them
};

// Why a child did not start, as the system said it (an errno): before its program ran (a pipe, the
// file actions) or at the program itself (not found on PATH, not executable, a working folder that
// cannot be entered).
struct StartFailure {
  int err = 0;
  bool at_program = false;
};

// Who ends a child that is still running when the process leaves through its exit path.
enum class AtExit : std::uint8_t {
  end,    // `end_children`, early in the exit, with every other child
  owner,  // its owner, later in the exit (an agent's backend and the terminals it opened, which the
          // exit ends last); the exit's last `end_children` ends whatever is left of them
};

struct Command {
  // An absolute or relative path when it contains a slash (a relative one is taken from `cwd`),
  // else a name looked up on the child's PATH. Also the child's argv[0].
  std::filesystem::path program;
  std::vector<std::string> args;
  // The child's working folder; this process's own when unset. A folder that cannot be entered
  // fails the start with its errno, like a missing program.
  std::optional<std::filesystem::path> cwd;
  // The child's whole environment as "KEY=VALUE" entries; this process's environment when unset.
  std::optional<std::vector<std::string>> env;
  // Written to the child's stdin, which is then closed. Without it stdin is /dev/null. `run` only.
  std::optional<std::string> input;
  // `Child` only: stdin is /dev/null instead of a pipe (`write_all` then fails with EBADF), for
  // children that are never fed, so one that reads its input sees the null device's end at once.
  bool null_stdin = false;
  Stdio out = Stdio::capture;
  Stdio err = Stdio::capture;
  AtExit at_exit = AtExit::end;

  // Set or remove one variable on top of `env`, which starts as a copy of this process's
  // environment on first use. A key that is empty or holds '=' names no variable and is ignored.
  Command& set_env(std::string_view key, std::string_view value);
  Command& unset_env(std::string_view key);
};

// How a reaped child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct Options {
  // Without one, `run` waits as long as the child lives and its output stays open.
  std::optional<std::chrono::milliseconds> timeout;
  // The most bytes kept of each captured stream; the rest is read and dropped.
  std::size_t max_output = std::size_t{16} << 20;
};

struct Output {
  // The child's end. Both unset when the time-out killed it; when the child had ended by itself but
  // descendants kept its output open until the time-out, its own status stays.
  std::optional<int> code;
  std::optional<int> signal;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  bool timed_out = false;

  bool success() const { return !timed_out && code == 0; }
};

// Runs `cmd` to its end: feeds `input`, collects the captured streams (at most `max_output` bytes of
// each) and reaps the child. Input and output move together in one poll loop, so a child that writes
// much before reading never stalls. When the child ends but descendants keep its stdout or stderr
// open, reading goes on until they close them, or until the time-out, which then kills the group.
// On time-out the whole process group gets SIGKILL, the child is reaped and the output so far comes
// back with `timed_out` set; wording the failure is the caller's. A program that cannot start gives
// `Error::from_errno` with the start's errno ("No such file or directory (os error 2)").
Result<Output> run(const Command& cmd, const Options& options = {});

// Runs that end together, for work whose outside programs must not outlive a stop of this
// process (a git command and the hooks it runs, whose half-done work is cleaned up at the next
// start). A thread binds itself to the set for a stretch of work (`Bind`); every `run` it starts
// meanwhile is listed from its start until it returns. `end` stops them all and every one a bound
// thread starts afterwards.
//
// Thread safety: any thread may bind to the set, and `end` may be called from any thread while
// runs go on. The set must outlive every bound stretch.
class RunSet {
 public:
  struct State;

  // Called with the process group of each run as it is listed (its child started, not reaped yet)
  // and as it leaves the list (reaped, or about to be killed and reaped when the run failed), on
  // the run's own thread; either may be empty. For a record of the groups outside this process.
  using Hook = std::function<void(pid_t pgid)>;
  explicit RunSet(Hook listed = {}, Hook unlisted = {});
  ~RunSet();
  RunSet(const RunSet&) = delete;
  RunSet& operator=(const RunSet&) = delete;

  // Sends SIGTERM to the group of every listed run, so that programs that clean up on it (git
  // drops its lock files and a worktree it was still making) do so, waits at most `grace` for
  // them to leave the list, and sends SIGKILL to the groups still listed and to every process that
  // still holds a listed run's output, whatever its group or session (`end_pipe_holders`). Every run a bound
  // thread starts from then on gets SIGKILL at its start. The runs themselves end as killed children do, on
  // their own threads. Later calls only repeat the signals.
  void end(std::chrono::milliseconds grace);

  // Whether this thread is bound to a set whose runs were ended (`end`): the process is on its way
  // out, and whatever the thread starts next is killed at once.
  static bool ended_here();

  // While it lives, the `run` calls of the thread that made it are listed in `set`. Binds nest;
  // the innermost one counts. A `mark` ("KEY=VALUE") is added to the environment of each of
  // those runs, and so reaches whatever they start: a later process can find them by it
  // (`end_carriers`), whether or not their groups were ever recorded anywhere.
  class Bind {
   public:
    explicit Bind(RunSet& set, std::string mark = {});
    ~Bind();
    Bind(const Bind&) = delete;
    Bind& operator=(const Bind&) = delete;

   private:
    State* previous_;
    std::string mark_;
    const std::string* previous_mark_;
  };

 private:
  std::unique_ptr<State> state_;
};

// A long-running child: stdin is a pipe (`write_all`, `close_stdin`) unless the command asks for
// the null device, stdout and stderr go
// where the command says (a captured stream is read through its descriptor, for instance with a
// LineReader on a thread of its own; a captured stream nobody reads stalls the child once the pipe
// fills). Destroying or overwriting a Child whose process was not reaped kills its process group
// with SIGKILL and reaps it.
class Child {
 public:
  // `cmd.input` must be unset (a Child is fed through write_all); setting it is a bug and aborts.
  static Result<Child> spawn(const Command& cmd);
  // The same, for a caller that words a failure itself.
  static std::expected<Child, StartFailure> start(const Command& cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const;
  pid_t pgid() const;

  // Blocks until all of `bytes` went into the pipe. EPIPE once the child stopped reading, EBADF
  // after close_stdin.
  Result<void> write_all(std::string_view bytes);
  // The child sees end of input. Idempotent.
  void close_stdin();

  // The read ends of captured streams, -1 for a stream that is not captured. They stay owned by
  // the Child and valid for its lifetime; they are blocking.
  int stdout_fd() const;
  int stderr_fd() const;

  // The status once the child has ended (it is then reaped), none while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends. Does not close stdin: close it first when the child reads to end.
  Result<ExitStatus> wait();
  // As wait, giving up (none) after `timeout`.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

  // Sends `sig` to the child's whole process group; nothing once the child was reaped.
  void kill_group(int sig = SIGKILL);
  // Sends `sig` to the child's process group and to every descendant of the child that left it
  // (for its own group or session), while the child was not reaped: its number, and so what
  // descends from it, may be another process's after that; nothing once it was reaped.
  void kill_tree(int sig = SIGKILL);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Splits what a descriptor delivers into lines, for children that speak newline-delimited JSON.
// Reads in blocks and keeps at most `max_line` bytes of any line, so a child cannot make it grow
// without bound. Borrows the descriptor (blocking or not); one thread at a time.
class LineReader {
 public:
  struct Line {
    // Without its "\n" (or "\r\n").
    std::string text;
    // The line was longer than `max_line`: `text` holds its first `max_line` bytes, the rest was
    // dropped.
    bool truncated = false;
  };

  // How a read waits for input. A thread blocked in read() on a socket is woken each time the
  // peer takes in what this side's writer wrote (the system wakes every sleeper on the socket when
  // room frees up); one blocked in poll() for input is not, which spares the peer's reading thread
  // that wake-up. `poll` fits a socket that carries little this way and much the other way.
  enum class Wait { read, poll };

  explicit LineReader(int fd, std::size_t max_line = std::size_t{16} << 20, Wait wait = Wait::read);

  // The next line, none at end of input. A last line without "\n" still counts.
  Result<std::optional<Line>> next();

 private:
  Result<bool> fill();

  int fd_;
  std::size_t max_line_;
  Wait wait_;
  std::unique_ptr<char[]> buf_;  // one block, made at the first read
  std::size_t size_ = 0;         // bytes of the block read
  std::size_t start_ = 0;
  bool eof_ = false;
};

// ---------------------------------------------------------------------------------------------
// Building blocks for the few children that must be started by hand (on a pseudo-terminal, or with
// stdout and stderr sharing one pipe); they keep the rules above.

// An owned descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Linux releases the descriptor even when close fails, so a failure is not retried.
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// A private close-on-exec copy of `fd` (numbered 3 or above), for a thread that must own the
// descriptor it reads whatever happens to the original.
Result<UniqueFd> dup_fd(int fd);

// NUL-terminated char* arrays over `strings` for posix_spawn; `strings` must outlive the result.
std::vector<char*> c_strings(const std::vector<std::string>& strings);

// Looks `name` up on the PATH of the child's own environment `env` ("KEY=value" entries), the way
// execvp would in the child: an empty entry is the working folder, and a relative entry is taken
// from the child's folder. ENOENT when no entry has it, EACCES when only unusable files of that name
// were found.
std::expected<std::filesystem::path, int> search_path(const std::string& name,
                                                      const std::vector<std::string>& env,
                                                      const std::optional<std::filesystem::path>& cwd);

// ---------------------------------------------------------------------------------------------
// The process table, read from /proc, for ending what a child left behind.

// One process as the kernel shows it.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = 0;  // 'Z' for a zombie waiting for its reaper

  bool ended() const { return state == 'Z' || state == 'X'; }
};

// Every process that can be read now; one that ends between the listing and its read is left out.
std::vector<ProcEntry> process_table();
// The processes below `root` by parent links, parents before their children; `root` itself is not
// one of them.
std::vector<pid_t> descendants(const std::vector<ProcEntry>& table, pid_t root);
// The process groups of session `sid` that still have a member that has not ended.
std::vector<pid_t> session_groups(const std::vector<ProcEntry>& table, pid_t sid);
// The processes of `table` that hold a descriptor of the pipe whose inode is `pipe_inode` (as
// fstat gives it for either end). Processes of other users cannot be looked into and never count.
std::vector<pid_t> pipe_holders(const std::vector<ProcEntry>& table, ino_t pipe_inode);
// The inodes of the pipes behind the descriptors (fstat's st_ino); a descriptor that is not open
// is left out.
std::vector<ino_t> pipe_inodes(std::initializer_list<int> fds);
// Kills every process but this one that holds one of the pipes, with what lives below it and its
// process group (unless that is this process's own), whatever group or session it moved to. As a
// holder may start others faster than one pass ends them, passes repeat (at most 50, 5 ms apart)
// until nothing but this process holds them; `table` is the first pass's process table (read
// before the killed children's orphans moved to another parent). Whether they were let go.
bool end_pipe_holders(const std::vector<ino_t>& pipes, std::vector<ProcEntry> table);

// The processes of `table` whose environment, as they were started with it, holds `entry`
// ("KEY=VALUE"). Processes of other users cannot be looked into and never count.
std::vector<pid_t> carriers(const std::vector<ProcEntry>& table, std::string_view entry);
// Ends every process but this one whose environment holds one of `entries`, with its process
// group (unless that is this process's own): SIGTERM first, so that programs that clean up on it
// do (git drops its lock files and a worktree it was still making), SIGKILL to what is left once
// `grace` passed; waits, for at most `patience`, until none that has not ended is left. Passes
// repeat, as one may start others while it is ended. Whether none is left. Nothing is read when
// `entries` is empty.
bool end_carriers(const std::vector<std::string>& entries, std::chrono::milliseconds grace,
                  std::chrono::milliseconds patience);

// ---------------------------------------------------------------------------------------------
// Owned children. Every child this module starts (`run`, `Child`, `spawn_by_hand`) is owned from
// its start until its starter reaps it: only the starter reaps it, and the exit path ends it if it
// still runs then. Nothing else in the process starts children (scripts/check-layers holds every
// posix_spawn, fork, exec, popen and system to this module's source).

// Starts a child by hand, for the few that `run` and `Child` cannot start (on a pseudo-terminal,
// with stdout and stderr sharing one pipe), keeping the rules above: posix_spawn of the file at
// `path` with the caller's file actions and attributes, owned as `at_exit` says. Its starter reaps
// it (waitpid) and then calls `disown`. The spawn's error number when it fails.
std::expected<pid_t, int> spawn_by_hand(const char* path, const posix_spawn_file_actions_t* actions,
                                        const posix_spawnattr_t* attr, char* const* argv, char* const* envp,
                                        AtExit at_exit);
// The owner reaped `pid`: it is no longer owned.
void disown(pid_t pid);

// The exit path's end of the owned children that still run: each one owned for `AtExit::end` (with
// `everyone`, each one) gets SIGTERM, with its process group and, when it leads a session (a
// terminal's shell), every group of that session, so that programs that clean up on it do (git
// drops its lock files); those whose owners have not reaped them within `grace` get SIGKILL, and
// the call waits at most `patience` more for their owners to reap them. From the first call on,
// every child started is killed at its start. The number of those it ended that are still not
// reaped.
std::size_t end_children(std::chrono::milliseconds grace, std::chrono::milliseconds patience,
                         bool everyone = false);
// Whether `end_children` was called: the process is on its way out.
bool children_ended();

// ---------------------------------------------------------------------------------------------
// Adopted children. A process that is a child subreaper inherits the orphans of its descendants:
// a process whose parent ended stays below it (its ppid becomes this process), so it can still be
// found and ended, and once it ends this process must reap it.
//
// `reap_adopted` reaps every child of this process that has ended and that nobody here owns. It
// does nothing unless this process is a subreaper, so code that starts children in other ways
// (tests with fork) keeps their statuses.

// Makes this process a child subreaper.
Result<void> become_subreaper();
bool is_subreaper();
// Reaps the ended children that nobody here owns; how many it reaped.
std::size_t reap_adopted();

namespace detail {
// Tests switch off process descriptors to exercise the waitpid-polling path that kernels without
// pidfd_open take. Affects children spawned afterwards.
void set_pidfd_enabled(bool enabled);
// Whether `pid` is owned now: its starter recorded it and has not reaped it. A child runs a moment
// before its starter records it, so what the child does is no sign that it is owned.
bool is_owned(pid_t pid);
}  // namespace detail

}  // namespace talvo::proc
