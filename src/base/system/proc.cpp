#include "base/system/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/sync/locks.h"
#include "base/system/fs.h"

extern char** environ;

namespace talvo::proc {
namespace {

using Clock = std::chrono::steady_clock;
using error::Error;

constexpr std::size_t kChunk = 64 * 1024;
// How often a child is looked at when the kernel gives no process descriptor to wait on.
constexpr auto kMaxPollSlice = std::chrono::milliseconds(20);

std::atomic<bool> g_pidfd_enabled{true};

// The children whose starters reap them, each with who ends it at the exit. Starting takes the
// start lock shared, the sweep of adopted children takes it alone, so the sweep never sees a
// started child that is not recorded.
struct Owned {
  // Held across each start of a child by design: a recorded lock here would be one the child check
  // finds at every start.
  std::shared_mutex starting;  // raw lock: the child runner's own, held shared across each start
  // raw lock: the child runner's own, taken inside a start to record the child it started.
  std::mutex mu;
  std::condition_variable gone;  // raw lock: waits with `mu`; a child was disowned
  std::unordered_map<pid_t, AtExit> pids;
  bool ended = false;  // `end_children` was called: children are killed as they start
};

Owned& owned() {
  // Never destroyed: reaper threads may still use it while statics go away.
  static auto* o = new Owned();
  return *o;
}

// Held while a child starts: `reap_adopted` waits until the child is recorded with `own`, so it
// never reaps a child that ended before its starter knew its pid.
class OwnedStart {
 public:
  OwnedStart() { owned().starting.lock_shared(); }
  ~OwnedStart() { owned().starting.unlock_shared(); }
  OwnedStart(const OwnedStart&) = delete;
  OwnedStart& operator=(const OwnedStart&) = delete;

  // Records the child; one that starts once the exit ended the children is killed at once, its
  // group with it (its starter then sees it killed, as the exit would have had it).
  void own(pid_t pid, AtExit at_exit) {
    Owned& o = owned();
    const std::lock_guard held(o.mu);
    o.pids.insert_or_assign(pid, at_exit);
    if (o.ended) ::kill(-pid, SIGKILL);
  }
};

// Milliseconds left until `deadline` for poll(), rounded up so a wake-up never comes early; -1
// (forever) without a deadline.
int poll_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

bool expired(std::optional<Clock::time_point> deadline) { return deadline && Clock::now() >= *deadline; }

// Blocks SIGPIPE for the calling thread while it writes to pipes, and swallows a SIGPIPE the
// writes raised, so a child that closes its stdin costs an EPIPE and never this process.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    was_pending_ = pending();
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
  ~SigpipeBlocked() {
    if (!was_pending_ && pending()) {
      const timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  static bool pending() {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGPIPE) == 1;
  }

  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

ExitStatus decode_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{.code = WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return ExitStatus{.signal = WTERMSIG(status)};
  return ExitStatus{};
}

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  if (g_pidfd_enabled.load(std::memory_order_relaxed)) {
    // The kernel sets close-on-exec on every process descriptor.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
#endif
  (void)pid;
  return UniqueFd();
}

// A spawned child until it is reaped. The lock orders reaping against signalling, so a signal never
// goes to a pid (or group) the kernel may already have handed to someone else. Destruction kills
// the group of a child that was not reaped yet and reaps it.
class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid), pidfd_(open_pidfd(pid)) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    const std::lock_guard lock(mu_);
    if (done_) return;
    ::kill(-pid_, SIGKILL);
    (void)reap_locked(true);
  }

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

  Result<std::optional<ExitStatus>> try_reap() {
    const std::lock_guard lock(mu_);
    return reap_locked(false);
  }

  // Waits for the end until `deadline` (forever without one); none when the deadline passed first.
  // Never blocks while holding the lock, so other threads can signal the child meanwhile.
  Result<std::optional<ExitStatus>> wait_until(std::optional<Clock::time_point> deadline) {
    auto slice = std::chrono::milliseconds(1);
    for (;;) {
      if (auto st = try_reap(); !st || *st) return st;
      if (expired(deadline)) return std::nullopt;
      if (pidfd_.valid()) {
        pollfd p{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, poll_ms(deadline)) < 0 && errno != EINTR) return fail(Error::last_os_error());
      } else if (!deadline) {
        // Waits without reaping, so the reap itself happens under the lock. ECHILD means another
        // thread reaped it; the next round reads its status.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno != EINTR &&
            errno != ECHILD) {
          return fail(Error::last_os_error());
        }
      } else {
        std::this_thread::sleep_for(std::min<Clock::duration>(slice, *deadline - Clock::now()));
        slice = std::min(slice * 2, kMaxPollSlice);
      }
    }
  }

  void signal_group(int sig) {
    const std::lock_guard lock(mu_);
    if (!done_) ::kill(-pid_, sig);
  }

  // The group, then every descendant the process table shows below the child, under the lock, so
  // none of them is looked up or signalled after the child was reaped.
  void signal_tree(int sig) {
    const std::lock_guard lock(mu_);
    if (done_) return;
    const auto table = process_table();
    ::kill(-pid_, sig);
    for (const pid_t pid : descendants(table, pid_)) (void)::kill(pid, sig);
  }

 private:
  Result<std::optional<ExitStatus>> reap_locked(bool block) {
    if (done_) {
      if (status_) return status_;
      return fail(Error::from_errno(ECHILD));
    }
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    done_ = true;
    // ECHILD: something else in this process reaped our child; its status is gone for good.
    if (r < 0) {
      const Error lost = Error::last_os_error();
      disown(pid_);
      return fail(lost);
    }
    disown(pid_);
    status_ = decode_status(status);
    return status_;
  }

  const pid_t pid_;
  const UniqueFd pidfd_;
  sync::Mutex<sync::Unordered<"process reap">> mu_;
  bool done_ = false;
  std::optional<ExitStatus> status_;
};

// A new child with this process's ends of its pipes. Member order makes destruction close the
// pipes before the child is killed and reaped.
struct Spawned {
  std::unique_ptr<Process> process;
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
};

// Moves a descriptor to 3 or above, so that the file actions that set up the child's 0-2 never
// overwrite a pipe end that happens to sit there (when this process runs with 0-2 closed).
std::expected<UniqueFd, int> above_std(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(errno);
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  auto read = above_std(std::move(pipe.read));
  if (!read) return std::unexpected(read.error());
  auto write = above_std(std::move(pipe.write));
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

Result<void> set_nonblocking(const UniqueFd& fd) {
  if (!fd.valid()) return {};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::last_os_error());
  return {};
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Own process group, every signal at its default, nothing blocked: the child starts clean whatever
// this process's threads ignore or block. (glibc leaves the two real-time signals it reserves for
// itself ignored; programs never use those.)
int set_attributes(SpawnAttr& attr) {
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  int rc = ::posix_spawnattr_setflags(attr.get(),
                                      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  return rc;
}

// Connects the child's descriptor `target` (1 or 2) as `how` says; a captured stream's read end
// lands in `parent_end`, its write end in `child_end` (kept open until the spawn is done). A merged
// standard error goes into `out_end`, the write end of the captured standard output. Fails with
// an errno.
std::expected<void, int> route_output(FileActions& fa, int target, Stdio how, UniqueFd& parent_end,
                                      UniqueFd& child_end, const UniqueFd& out_end) {
  int rc = 0;
  switch (how) {
    case Stdio::inherit: return {};
    case Stdio::discard:
      rc = ::posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", O_WRONLY, 0);
      break;
    case Stdio::capture: {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      parent_end = std::move(pipe->read);
      child_end = std::move(pipe->write);
      rc = ::posix_spawn_file_actions_adddup2(fa.get(), child_end.get(), target);
      break;
    }
    case Stdio::merge:
      if (target != STDERR_FILENO || !out_end.valid()) return std::unexpected(EINVAL);
      rc = ::posix_spawn_file_actions_adddup2(fa.get(), out_end.get(), target);
      break;
  }
  if (rc != 0) return std::unexpected(rc);
  return {};
}

bool names_key(std::string_view entry, std::string_view key) {
  return entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=';
}

bool valid_key(std::string_view key) { return !key.empty() && key.find('=') == std::string_view::npos; }

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// In the checked build, aborts when this thread holds a lock under which no child may start
// (`sync::check_no_children`), naming the program and its first words.
void check_no_children(const std::string& program, const std::vector<std::string>& args) {
  std::string what = program;
  for (const auto& arg : args) {
    if (what.size() > 80) break;
    what += ' ';
    what += arg;
  }
  sync::check_no_children(what);
}

// Starts `cmd`, or says why it did not start: before the program (a pipe, the file actions) or at
// the program itself (not found on PATH, not executable, a working folder that cannot be entered).
std::expected<Spawned, StartFailure> spawn_process(const Command& cmd, bool stdin_pipe) {
  if constexpr (sync::kCheckedLocks) check_no_children(cmd.program.string(), cmd.args);
  const auto before = [](int err) { return std::unexpected(StartFailure{err, false}); };
  FileActions fa;
  SpawnAttr attr;
  if (const int rc = set_attributes(attr); rc != 0) return before(rc);

  Spawned s;
  UniqueFd child_in, child_out, child_err;
  if (stdin_pipe) {
    auto pipe = make_pipe();
    if (!pipe) return before(pipe.error());
    s.in = std::move(pipe->write);
    child_in = std::move(pipe->read);
    if (const int rc = ::posix_spawn_file_actions_adddup2(fa.get(), child_in.get(), STDIN_FILENO); rc != 0) {
      return before(rc);
    }
  } else if (const int rc =
                 ::posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
             rc != 0) {
    return before(rc);
  }
  if (cmd.out == Stdio::merge) return before(EINVAL);
  if (auto r = route_output(fa, STDOUT_FILENO, cmd.out, s.out, child_out, child_out); !r)
    return before(r.error());
  if (auto r = route_output(fa, STDERR_FILENO, cmd.err, s.err, child_err, child_out); !r)
    return before(r.error());
  if (cmd.cwd) {
    if (const int rc = ::posix_spawn_file_actions_addchdir_np(fa.get(), cmd.cwd->c_str()); rc != 0) {
      return before(rc);
    }
  }

  std::vector<std::string> argv_strings;
  argv_strings.reserve(cmd.args.size() + 1);
  argv_strings.push_back(cmd.program.native());
  argv_strings.insert(argv_strings.end(), cmd.args.begin(), cmd.args.end());
  const std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> custom_env;
  if (cmd.env) custom_env = c_strings(*cmd.env);
  char* const* envp = cmd.env ? custom_env.data() : environ;

  const bool search = cmd.program.native().find('/') == std::string::npos;
  pid_t pid = -1;
  int rc = 0;
  OwnedStart start;
  if (search && !cmd.env) {
    rc = ::posix_spawnp(&pid, cmd.program.c_str(), fa.get(), attr.get(), argv.data(), envp);
  } else {
    std::filesystem::path program = cmd.program;
    if (search) {
      auto found = search_path(cmd.program.native(), *cmd.env, cmd.cwd);
      if (!found) return std::unexpected(StartFailure{found.error(), true});
      program = std::move(*found);
    }
    rc = ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp);
  }
  if (rc != 0) return std::unexpected(StartFailure{rc, true});
  start.own(pid, cmd.at_exit);
  s.process = std::make_unique<Process>(pid);
  return s;
}

// One captured stream of `run`: reads what is there, keeps up to `cap` bytes.
struct Capture {
  UniqueFd fd;
  std::string& text;
  bool& truncated;
  std::size_t cap;

  Result<void> read_some() {
    std::array<char, kChunk> buf;
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return {};
      return fail(Error::last_os_error());
    }
    if (n == 0) {
      fd.reset();
      return {};
    }
    const auto got = static_cast<std::size_t>(n);
    const std::size_t keep = std::min(got, cap - std::min(cap, text.size()));
    text.append(buf.data(), keep);
    if (keep < got) truncated = true;
    return {};
  }
};

// The input of `run`, written as the pipe takes it. A child that stops reading ends the input.
struct Feed {
  UniqueFd fd;
  std::string_view rest;

  Result<void> write_some() {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return {};
      if (errno == EPIPE) {
        fd.reset();
        return {};
      }
      return fail(Error::last_os_error());
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
    if (rest.empty()) fd.reset();
    return {};
  }
};

// Ends a run whose time is up: the whole group dies, the child is reaped. A child that had ended by
// itself keeps its status; its group is still killed, as descendants in it held the output open.
Result<void> time_out(Process& process, bool reaped, Output& output) {
  output.timed_out = true;
  if (reaped) {
    ::kill(-process.pid(), SIGKILL);
    return {};
  }
  process.signal_group(SIGKILL);
  auto st = process.wait_until(std::nullopt);
  if (!st) return fail(st.error());
  return {};
}

Result<Output> pump(Spawned& s, std::string_view input, const Options& options) {
  Output output;
  Feed feed{std::move(s.in), input};
  if (input.empty()) feed.fd.reset();
  std::array<Capture, 2> captures{
      Capture{std::move(s.out), output.out, output.out_truncated, options.max_output},
      Capture{std::move(s.err), output.err, output.err_truncated, options.max_output},
  };
  for (const UniqueFd* fd : {&feed.fd, &captures[0].fd, &captures[1].fd}) {
    if (auto r = set_nonblocking(*fd); !r) return fail(r.error());
  }
  const auto deadline =
      options.timeout ? std::optional<Clock::time_point>(Clock::now() + *options.timeout) : std::nullopt;
  const SigpipeBlocked no_sigpipe;
  Process& process = *s.process;
  bool reaped = false;

  for (;;) {
    if (!reaped) {
      auto st = process.try_reap();
      if (!st) return fail(st.error());
      if (*st) {
        reaped = true;
        output.code = (*st)->code;
        output.signal = (*st)->signal;
      }
    }
    const bool output_open = captures[0].fd.valid() || captures[1].fd.valid();
    if (reaped && !output_open) break;
    if (expired(deadline)) {
      if (auto r = time_out(process, reaped, output); !r) return fail(r.error());
      break;
    }
    if (!output_open && !feed.fd.valid()) {
      if (auto st = process.wait_until(deadline); !st) return fail(st.error());
      continue;
    }

    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    const auto watch = [&](int fd, short events) {
      fds[count++] = pollfd{.fd = fd, .events = events, .revents = 0};
      return count - 1;
    };
    const std::size_t feed_at = feed.fd.valid() ? watch(feed.fd.get(), POLLOUT) : SIZE_MAX;
    std::array<std::size_t, 2> capture_at{SIZE_MAX, SIZE_MAX};
    for (std::size_t i = 0; i < captures.size(); ++i) {
      if (captures[i].fd.valid()) capture_at[i] = watch(captures[i].fd.get(), POLLIN);
    }
    int wait_ms = poll_ms(deadline);
    if (!reaped && process.pidfd() >= 0) {
      watch(process.pidfd(), POLLIN);
    } else if (!reaped) {
      const int slice = static_cast<int>(kMaxPollSlice.count());
      wait_ms = wait_ms < 0 ? slice : std::min(wait_ms, slice);
    }

    if (::poll(fds.data(), count, wait_ms) < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os_error());
    }
    if (feed_at != SIZE_MAX && fds[feed_at].revents != 0) {
      if (auto r = feed.write_some(); !r) return fail(r.error());
    }
    for (std::size_t i = 0; i < captures.size(); ++i) {
      if (capture_at[i] != SIZE_MAX && fds[capture_at[i]].revents != 0) {
        if (auto r = captures[i].read_some(); !r) return fail(r.error());
      }
    }
  }
  return output;
}

}  // namespace

Result<UniqueFd> dup_fd(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail(Error::last_os_error());
  return UniqueFd(copy);
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  // posix_spawn takes char* const[] for historical reasons; it never writes through them.
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

namespace {

// The search list execvp falls back to when PATH is unset.
std::string default_search_path() {
  const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string path(n, '\0');
  ::confstr(_CS_PATH, path.data(), n);
  path.resize(n - 1);
  return path;
}

}  // namespace

// Looks `name` up on the PATH of the child's own environment, the way execvp would in the child:
// an empty entry is the working folder, and a relative entry is taken from the child's folder.
// ENOENT when no entry has it, EACCES when only unusable files of that name were found.
std::expected<std::filesystem::path, int> search_path(const std::string& name,
                                                      const std::vector<std::string>& env,
                                                      const std::optional<std::filesystem::path>& cwd) {
  if (name.empty()) return std::unexpected(ENOENT);
  std::string list;
  const auto it = std::ranges::find_if(env, [](const std::string& e) { return names_key(e, "PATH"); });
  list = it != env.end() ? it->substr(5) : default_search_path();

  bool denied = false;
  std::string_view rest = list;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    const std::filesystem::path seen_from_here =
        cwd && candidate.is_relative() ? *cwd / candidate : candidate;
    struct stat st {};
    if (::stat(seen_from_here.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::access(seen_from_here.c_str(), X_OK) == 0) return candidate;
      denied = true;
    } else if (errno == EACCES) {
      denied = true;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(denied ? EACCES : ENOENT);
}

Command& Command::set_env(std::string_view key, std::string_view value) {
  if (!valid_key(key)) return *this;
  if (!env) env = current_environment();
  std::erase_if(*env, [&](const std::string& e) { return names_key(e, key); });
  std::string entry;
  entry.reserve(key.size() + 1 + value.size());
  entry.append(key).append("=").append(value);
  env->push_back(std::move(entry));
  return *this;
}

Command& Command::unset_env(std::string_view key) {
  if (!valid_key(key)) return *this;
  if (!env) env = current_environment();
  std::erase_if(*env, [&](const std::string& e) { return names_key(e, key); });
  return *this;
}

// ---- RunSet

struct RunSet::State {
  Hook listed;
  Hook unlisted;
  sync::Mutex<sync::Unordered<"run set">> mu;
  sync::CondVar changed;
  // A number may stand twice for a moment: a run leaves only after its child was reaped, and by
  // then another run may have started with the number handed on.
  std::multiset<pid_t> groups;
  // The output pipes of the listed runs (by inode), for ending whoever else holds them.
  std::multiset<ino_t> pipes;
  bool ended = false;
};

namespace {

// The set the runs of this thread are listed in, if any, and the mark they carry.
thread_local RunSet::State* t_bound = nullptr;
thread_local const std::string* t_mark = nullptr;

// Lists a run in its thread's set from its start until it returns.
class Listing {
 public:
  Listing(RunSet::State* set, pid_t pgid, std::vector<ino_t> pipes)
      : set_(set), pgid_(pgid), pipes_(std::move(pipes)) {
    if (set_ == nullptr) return;
    bool ended = false;
    {
      const std::lock_guard lock(set_->mu);
      set_->groups.insert(pgid_);
      set_->pipes.insert(pipes_.begin(), pipes_.end());
      ended = set_->ended;
    }
    if (set_->listed) set_->listed(pgid_);
    if (ended) ::kill(-pgid_, SIGKILL);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() {
    if (set_ == nullptr) return;
    {
      const std::lock_guard lock(set_->mu);
      set_->groups.erase(set_->groups.find(pgid_));
      for (const ino_t pipe : pipes_) set_->pipes.erase(set_->pipes.find(pipe));
    }
    set_->changed.notify_all();
    if (set_->unlisted) set_->unlisted(pgid_);
  }

 private:
  RunSet::State* const set_;
  const pid_t pgid_;
  const std::vector<ino_t> pipes_;
};

}  // namespace

RunSet::RunSet(Hook listed, Hook unlisted) : state_(std::make_unique<State>()) {
  state_->listed = std::move(listed);
  state_->unlisted = std::move(unlisted);
}

RunSet::~RunSet() = default;

void RunSet::end(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->mu);
  state_->ended = true;
  // A listed number was not handed on: the run's child is not reaped yet, or the run still reads
  // output that members of its group hold, as when a time-out kills the group.
  for (const pid_t group : state_->groups) ::kill(-group, SIGTERM);
  state_->changed.wait_for(lock, grace, [this] { return state_->groups.empty(); });
  for (const pid_t group : state_->groups) ::kill(-group, SIGKILL);
  // What a run started that left its group or session and still holds the run's output.
  if (state_->pipes.empty()) return;
  const std::vector<ino_t> pipes(state_->pipes.begin(), state_->pipes.end());
  lock.unlock();
  (void)end_pipe_holders(pipes, process_table());
}

bool RunSet::ended_here() {
  if (t_bound == nullptr) return false;
  const std::lock_guard lock(t_bound->mu);
  return t_bound->ended;
}

RunSet::Bind::Bind(RunSet& set, std::string mark)
    : previous_(t_bound), mark_(std::move(mark)), previous_mark_(t_mark) {
  t_bound = set.state_.get();
  t_mark = &mark_;
}

RunSet::Bind::~Bind() {
  t_bound = previous_;
  t_mark = previous_mark_;
}

// ---- run

Result<Output> run(const Command& given, const Options& options) {
  std::optional<Command> marked;
  if (t_bound != nullptr && t_mark != nullptr && !t_mark->empty()) {
    marked = given;
    const auto equals = t_mark->find('=');
    marked->set_env(std::string_view(*t_mark).substr(0, equals),
                    equals == std::string::npos ? "" : std::string_view(*t_mark).substr(equals + 1));
  }
  const Command& cmd = marked ? *marked : given;
  auto spawned = spawn_process(cmd, cmd.input.has_value());
  if (!spawned) return fail(Error::from_errno(spawned.error().err));
  const Listing listing(
      t_bound, spawned->process->pid(),
      t_bound != nullptr ? pipe_inodes({spawned->out.get(), spawned->err.get()}) : std::vector<ino_t>());
  return pump(*spawned, cmd.input ? std::string_view(*cmd.input) : std::string_view(), options);
}

// ---- Child

struct Child::State : Spawned {};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Result<Child> Child::spawn(const Command& cmd) {
  auto child = start(cmd);
  if (!child) return fail(Error::from_errno(child.error().err));
  return std::move(*child);
}

std::expected<Child, StartFailure> Child::start(const Command& cmd) {
  if (cmd.input) {
    // A caller bug, not a run-time failure.
    std::fputs("proc: Child::spawn takes no Command::input; feed the child with write_all\n", stderr);
    std::abort();
  }
  auto spawned = spawn_process(cmd, !cmd.null_stdin);
  if (!spawned) return std::unexpected(spawned.error());
  return Child(std::make_unique<State>(std::move(*spawned)));
}

pid_t Child::pid() const { return state_->process->pid(); }
pid_t Child::pgid() const { return state_->process->pid(); }

Result<void> Child::write_all(std::string_view bytes) {
  if (!state_->in.valid()) return fail(Error::from_errno(EBADF));
  const SigpipeBlocked no_sigpipe;
  while (!bytes.empty()) {
    const ssize_t n = ::write(state_->in.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Child::close_stdin() { state_->in.reset(); }

int Child::stdout_fd() const { return state_->out.get(); }
int Child::stderr_fd() const { return state_->err.get(); }

Result<std::optional<ExitStatus>> Child::try_wait() { return state_->process->try_reap(); }

Result<ExitStatus> Child::wait() {
  auto st = state_->process->wait_until(std::nullopt);
  if (!st) return fail(st.error());
  return **st;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  return state_->process->wait_until(Clock::now() + timeout);
}

void Child::kill_group(int sig) { state_->process->signal_group(sig); }

void Child::kill_tree(int sig) { state_->process->signal_tree(sig); }

// ---- LineReader

LineReader::LineReader(int fd, std::size_t max_line, Wait wait) : fd_(fd), max_line_(max_line), wait_(wait) {}

Result<bool> LineReader::fill() {
  // Read into without clearing first: a line read costs no fill of the whole block.
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kChunk);
  start_ = 0;
  size_ = 0;
  for (;;) {
    if (wait_ == Wait::poll) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
    }
    const ssize_t n = ::read(fd_, buf_.get(), kChunk);
    if (n > 0) {
      size_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      continue;
    }
    break;
  }
  return fail(Error::last_os_error());
}

Result<std::optional<LineReader::Line>> LineReader::next() {
  Line line;
  // One byte beyond the cap is kept so that a "\r" right after max_line bytes can still be told
  // from content.
  const std::size_t keep_max = max_line_ + 1;
  bool dropped = false;
  bool any = false;
  const auto take = [&](std::string_view part) {
    any = true;
    const std::size_t room = keep_max - std::min(keep_max, line.text.size());
    line.text.append(part.substr(0, room));
    if (part.size() > room) dropped = true;
  };

  for (;;) {
    const std::string_view pending = std::string_view(buf_.get(), size_).substr(start_);
    const auto newline = pending.find('\n');
    if (newline != std::string_view::npos) {
      take(pending.substr(0, newline));
      start_ += newline + 1;
      break;
    }
    if (!pending.empty()) take(pending);
    start_ = size_;
    if (eof_) {
      if (!any) return std::nullopt;
      break;
    }
    if (auto more = fill(); !more) return fail(more.error());
  }

  if (!dropped && line.text.ends_with('\r')) line.text.pop_back();
  if (dropped || line.text.size() > max_line_) {
    line.text.resize(std::min(line.text.size(), max_line_));
    line.truncated = true;
  }
  return line;
}

// ---- The process table

namespace {

std::optional<ProcEntry> read_entry(pid_t pid) {
  // The kernel's file, through the door for files of other programs.
  auto text = fs::read_outside("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const std::string line = text->substr(0, text->find('\n'));
  // The name stands in parentheses and may itself hold spaces and ")": fields follow the last ")".
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcEntry e;
  e.pid = pid;
  long ppid = 0;
  long pgrp = 0;
  long session = 0;
  if (!(rest >> e.state >> ppid >> pgrp >> session)) return std::nullopt;
  e.ppid = static_cast<pid_t>(ppid);
  e.pgrp = static_cast<pid_t>(pgrp);
  e.session = static_cast<pid_t>(session);
  return e;
}

}  // namespace

std::vector<ProcEntry> process_table() {
  std::vector<ProcEntry> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto e = read_entry(static_cast<pid_t>(std::stol(name)))) out.push_back(*e);
  }
  return out;
}

std::vector<pid_t> descendants(const std::vector<ProcEntry>& table, pid_t root) {
  std::unordered_multimap<pid_t, pid_t> children;
  for (const auto& e : table) children.emplace(e.ppid, e.pid);
  std::vector<pid_t> out;
  std::vector<pid_t> parents{root};
  // Breadth first, so a parent always comes before its children.
  for (std::size_t next = 0; next < parents.size(); ++next) {
    const auto [from, to] = children.equal_range(parents[next]);
    for (auto it = from; it != to; ++it) {
      if (it->second == root || std::ranges::find(out, it->second) != out.end()) continue;
      out.push_back(it->second);
      parents.push_back(it->second);
    }
  }
  return out;
}

std::vector<pid_t> session_groups(const std::vector<ProcEntry>& table, pid_t sid) {
  std::vector<pid_t> out;
  for (const auto& e : table) {
    if (e.session == sid && !e.ended() && std::ranges::find(out, e.pgrp) == out.end()) out.push_back(e.pgrp);
  }
  return out;
}

std::vector<pid_t> pipe_holders(const std::vector<ProcEntry>& table, ino_t pipe_inode) {
  const std::string wanted = "pipe:[" + std::to_string(pipe_inode) + "]";
  std::vector<pid_t> out;
  for (const auto& e : table) {
    if (e.ended()) continue;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(e.pid) + "/fd";
    for (auto it = std::filesystem::directory_iterator(fds, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
      std::error_code read_ec;
      if (std::filesystem::read_symlink(it->path(), read_ec).native() == wanted) {
        out.push_back(e.pid);
        break;
      }
    }
  }
  return out;
}

std::vector<ino_t> pipe_inodes(std::initializer_list<int> fds) {
  std::vector<ino_t> out;
  for (const int fd : fds) {
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) out.push_back(st.st_ino);
  }
  return out;
}

namespace {

// `sig` to `pid` and to its process group as `table` shows it, unless that is `own_group` (or a
// group that is no group of its own: 0 or 1).
void signal_with_group(const std::vector<ProcEntry>& table, pid_t pid, pid_t own_group, int sig) {
  for (const auto& e : table) {
    if (e.pid == pid && e.pgrp > 1 && e.pgrp != own_group) (void)::kill(-e.pgrp, sig);
  }
  (void)::kill(pid, sig);
}

}  // namespace

bool end_pipe_holders(const std::vector<ino_t>& pipes, std::vector<ProcEntry> table) {
  constexpr int kPasses = 50;
  constexpr std::chrono::milliseconds kPause{5};
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  for (int pass = 0; pass < kPasses; ++pass) {
    if (pass > 0) {
      std::this_thread::sleep_for(kPause);
      table = process_table();
    }
    bool held = false;
    for (const ino_t inode : pipes) {
      for (const pid_t holder : pipe_holders(table, inode)) {
        if (holder == self) continue;
        held = true;
        signal_with_group(table, holder, own_group, SIGKILL);
        for (const pid_t below : descendants(table, holder)) (void)::kill(below, SIGKILL);
      }
    }
    if (!held) return true;
  }
  return false;
}

// The most of a process's environment read to look for an entry in it.
constexpr std::uint64_t kEnvironCap = std::uint64_t{16} << 20;

std::vector<pid_t> carriers(const std::vector<ProcEntry>& table, std::string_view entry) {
  std::vector<pid_t> out;
  if (entry.empty()) return out;
  for (const auto& e : table) {
    if (e.ended()) continue;
    // Another program's environment, through the door: one past the cap carries nothing here.
    const auto read = fs::read_outside("/proc/" + std::to_string(e.pid) + "/environ", kEnvironCap);
    if (!read) continue;
    const std::string& env = *read;
    for (std::size_t start = 0; start < env.size();) {
      const std::size_t end = std::min(env.find('\0', start), env.size());
      if (std::string_view(env).substr(start, end - start) == entry) {
        out.push_back(e.pid);
        break;
      }
      start = end + 1;
    }
  }
  return out;
}

bool end_carriers(const std::vector<std::string>& entries, std::chrono::milliseconds grace,
                  std::chrono::milliseconds patience) {
  if (entries.empty()) return true;
  constexpr std::chrono::milliseconds kPause{10};
  const auto start = std::chrono::steady_clock::now();
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::unordered_set<pid_t> asked;  // sent SIGTERM once
  for (;;) {
    const auto table = process_table();
    const bool late = std::chrono::steady_clock::now() >= start + grace;
    bool held = false;
    for (const auto& entry : entries) {
      for (const pid_t carrier : carriers(table, entry)) {
        if (carrier == self) continue;
        held = true;
        if (late) {
          signal_with_group(table, carrier, own_group, SIGKILL);
        } else if (asked.insert(carrier).second) {
          signal_with_group(table, carrier, own_group, SIGTERM);
        }
      }
    }
    if (!held) return true;
    if (std::chrono::steady_clock::now() >= start + patience) return false;
    std::this_thread::sleep_for(kPause);
  }
}

// ---- Adopted children

Result<void> become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return fail(Error::last_os_error());
  return {};
}

bool is_subreaper() {
  int on = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
}

std::size_t reap_adopted() {
  if (!is_subreaper()) return 0;
  Owned& o = owned();
  const std::unique_lock no_starts(o.starting);
  std::size_t reaped = 0;
  const pid_t self = ::getpid();
  for (const auto& e : process_table()) {
    if (e.ppid != self || e.state != 'Z') continue;
    {
      const std::lock_guard held(o.mu);
      if (o.pids.contains(e.pid)) continue;
    }
    int status = 0;
    if (::waitpid(e.pid, &status, WNOHANG) == e.pid) ++reaped;
  }
  return reaped;
}

// ---- Owned children

std::expected<pid_t, int> spawn_by_hand(const char* path, const posix_spawn_file_actions_t* actions,
                                        const posix_spawnattr_t* attr, char* const* argv, char* const* envp,
                                        AtExit at_exit) {
  if constexpr (sync::kCheckedLocks) {
    std::vector<std::string> args;
    for (char* const* a = argv != nullptr && *argv != nullptr ? argv + 1 : argv;
         a != nullptr && *a != nullptr; ++a)
      args.emplace_back(*a);
    check_no_children(path, args);
  }
  pid_t pid = -1;
  OwnedStart start;
  if (const int rc = ::posix_spawn(&pid, path, actions, attr, argv, envp); rc != 0)
    return std::unexpected(rc);
  start.own(pid, at_exit);
  return pid;
}

void disown(pid_t pid) {
  Owned& o = owned();
  {
    const std::lock_guard held(o.mu);
    o.pids.erase(pid);
  }
  o.gone.notify_all();
}

namespace {

// `sig` to each child's process group and, for one that leads a session, to every group of it.
void signal_children(const std::vector<pid_t>& children, int sig) {
  const std::vector<ProcEntry> table = process_table();
  for (const pid_t child : children) {
    (void)::kill(-child, sig);
    for (const pid_t group : session_groups(table, child)) {
      if (group != child) (void)::kill(-group, sig);
    }
  }
}

// Those of `children` that are still owned (not reaped yet); `o.mu` is held.
std::vector<pid_t> still_owned(const Owned& o, const std::vector<pid_t>& children) {
  std::vector<pid_t> out;
  for (const pid_t child : children) {
    if (o.pids.contains(child)) out.push_back(child);
  }
  return out;
}

}  // namespace

std::size_t end_children(std::chrono::milliseconds grace, std::chrono::milliseconds patience, bool everyone) {
  Owned& o = owned();
  std::vector<pid_t> children;
  {
    const std::lock_guard held(o.mu);
    o.ended = true;
    for (const auto& [pid, at_exit] : o.pids) {
      if (everyone || at_exit == AtExit::end) children.push_back(pid);
    }
  }
  if (children.empty()) return 0;
  // A number stays listed until its owner reaped the child, so none of these went to another
  // process yet (the owner reaps, then disowns: a signal can only race a reap that just happened).
  signal_children(children, SIGTERM);
  std::unique_lock lock(o.mu);
  const auto reaped = [&] { return still_owned(o, children).empty(); };
  if (o.gone.wait_for(lock, grace, reaped)) return 0;
  children = still_owned(o, children);
  lock.unlock();
  signal_children(children, SIGKILL);
  lock.lock();
  (void)o.gone.wait_for(lock, patience, reaped);
  return still_owned(o, children).size();
}

bool children_ended() {
  Owned& o = owned();
  const std::lock_guard held(o.mu);
  return o.ended;
}

namespace detail {
void set_pidfd_enabled(bool enabled) { g_pidfd_enabled.store(enabled, std::memory_order_relaxed); }
bool is_owned(pid_t pid) {
  Owned& o = owned();
  const std::lock_guard held(o.mu);
  return o.pids.contains(pid);
}
}  // namespace detail

}  // namespace talvo::proc
