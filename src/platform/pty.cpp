#include "platform/pty.h"

#include "base/system/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace talvo::pty {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() { return std::exchange(fd_, -1); }

void Fd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

Result<Fd> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail(error::Error::last_os_error());
  return Fd(copy);
}

winsize to_winsize(Size size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  return ws;
}

}  // namespace

Result<std::size_t> Reader::read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The master side reads EIO once no process holds the slave side open any more.
    if (errno == EIO) return 0;
    return fail(error::Error::last_os_error());
  }
}

Result<void> Writer::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error::Error::last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> Writer::flush() { return {}; }

Result<Reader> Master::clone_reader() const {
  auto fd = duplicate(fd_.get());
  if (!fd) return fail(fd.error());
  return Reader(std::move(*fd));
}

Result<Writer> Master::take_writer() {
  if (writer_taken_) return fail(error::Error::io("cannot take writer more than once"));
  auto fd = duplicate(fd_.get());
  if (!fd) return fail(fd.error());
  writer_taken_ = true;
  return Writer(std::move(*fd));
}

Result<void> Master::resize(Size size) {
  const winsize ws = to_winsize(size);
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return fail(error::Error::last_os_error());
  return {};
}

Result<Pair> open(Size size) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return fail(error::Error::last_os_error());
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return fail(error::Error::last_os_error());
  }
  std::array<char, 128> name{};
  if (const int rc = ::ptsname_r(master.get(), name.data(), name.size()); rc != 0) {
    return fail(error::Error::from_errno(rc));
  }
  std::string path(name.data());
  // O_NOCTTY: the runtime itself must never gain a user's terminal as its controlling terminal.
  Fd slave(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return fail(error::Error::last_os_error());
  const winsize ws = to_winsize(size);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return fail(error::Error::last_os_error());
  return Pair{Master(std::move(master)), Slave{std::move(slave), std::move(path)}};
}

int exit_code(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1; }

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, 0)), code_(other.code_) {}

Child::~Child() {
  if (pid_ <= 0 || code_) return;
  (void)kill();
  (void)wait();
}

Result<std::optional<int>> Child::try_wait() {
  if (code_) return code_;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == 0) return std::optional<int>();
    if (got == pid_) {
      code_ = exit_code(status);
      proc::disown(pid_);
      return code_;
    }
    if (errno == EINTR) continue;
    return fail(error::Error::last_os_error());
  }
}

Result<int> Child::wait() {
  if (code_) return *code_;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, 0);
    if (got == pid_) {
      code_ = exit_code(status);
      proc::disown(pid_);
      return *code_;
    }
    if (got < 0 && errno == EINTR) continue;
    return fail(error::Error::last_os_error());
  }
}

namespace {

// SIGHUP (or SIGKILL) to every process group of session `sid`. A stopped job is woken as well, so
// that it takes its hang-up.
void signal_session(pid_t sid, int sig) {
  for (const pid_t group : proc::session_groups(proc::process_table(), sid)) {
    (void)::kill(-group, sig);
    if (sig == SIGHUP) (void)::kill(-group, SIGCONT);
  }
}

}  // namespace

Result<void> Child::kill() {
  if (code_ || pid_ <= 0) return {};
  if (::kill(pid_, SIGHUP) != 0) return fail(error::Error::last_os_error());
  // Every group of the terminal's session, as closing a terminal window does: jobs of a shell with
  // job control have groups of their own, and not every shell passes the hang-up on to them. A
  // process that left the session (setsid, a daemon) is not touched.
  signal_session(pid_, SIGHUP);
  constexpr int kPauses = 4;
  const auto ended = [this] {
    auto done = try_wait();
    const bool shell_gone = done && *done;
    (void)proc::reap_adopted();
    return shell_gone && proc::session_groups(proc::process_table(), pid_).empty();
  };
  for (int pause = 0;; ++pause) {
    if (ended()) return {};
    if (pause == kPauses) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  signal_session(pid_, SIGKILL);
  if (!code_ && ::kill(pid_, SIGKILL) != 0) return fail(error::Error::last_os_error());
  // What was killed ends at once; give it the same pauses to be gone, so an orphan this process
  // adopted is reaped here rather than left as a zombie.
  for (int pause = 0; pause < kPauses && !ended(); ++pause) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

Result<Child> spawn(const Slave& slave, const Spawn& what) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (const int rc = ::posix_spawn_file_actions_init(&fa); rc != 0) return fail(error::Error::from_errno(rc));
  if (const int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&fa);
    return fail(error::Error::from_errno(rc));
  }
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // The new session is made before the file actions run, so opening the slave by its path
  // (without O_NOCTTY) makes it the session's controlling terminal.
  int rc =
      ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, slave.path.c_str(), O_RDWR, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&fa, STDIN_FILENO, STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&fa, STDIN_FILENO, STDERR_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_addchdir_np(&fa, what.cwd.c_str());
  pid_t pid = -1;
  if (rc == 0) {
    std::vector<std::string> argv_strings;
    argv_strings.reserve(what.args.size() + 1);
    argv_strings.push_back(what.program);
    argv_strings.insert(argv_strings.end(), what.args.begin(), what.args.end());
    const auto argv = proc::c_strings(argv_strings);
    const auto envp = proc::c_strings(what.env);
    const auto started =
        proc::spawn_by_hand(what.program.c_str(), &fa, &attr, argv.data(), envp.data(), proc::AtExit::end);
    if (started) {
      pid = *started;
    } else {
      rc = started.error();
    }
  }
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(error::Error::from_errno(rc));
  return Child(pid);
}

pid_t foreground_group(int master_fd) { return ::tcgetpgrp(master_fd); }

}  // namespace talvo::pty
