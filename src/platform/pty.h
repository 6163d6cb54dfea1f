// Pseudo-terminals for the user's shells: open a master/slave pair of a given size, start a
// program on the slave side as the leader of a new session whose controlling terminal it is, then
// read, write and resize through the master and watch, wait for and kill the program.
//
// Every descriptor opened here is close-on-exec, so a program started anywhere else in the process
// never inherits a terminal side; the started program gets the slave as its descriptors 0, 1 and
// 2 and nothing more. It starts with every signal at its default action and none blocked (the
// runtime's own ignored SIGPIPE and blocked SIGTERM must not leak into a user's shell).
//
// Ownership: each handle owns its descriptor and closes it when destroyed. The output of a
// terminal ends (a read gives 0) once every holder of the slave side has closed it, so the caller
// drops its Slave as soon as the program has started.
//
// Thread safety: distinct handles may be used from distinct threads at once. A Child is used by
// one thread at a time; it is the only one that reaps its process, so `kill` never signals a
// process id that was given back to the system.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"

namespace talvo::pty {

// A terminal's size in character cells; the pixel size given to the terminal is always 0.
struct Size {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// A blocking reader of the terminal's output (its own copy of the master descriptor).
class Reader {
 public:
  explicit Reader(Fd fd) : fd_(std::move(fd)) {}
  // Up to `buf.size()` bytes; 0 when the output has ended. A read interrupted by a signal is
  // retried. Linux reports the end of a terminal's output as EIO, which is read as 0 here.
  Result<std::size_t> read(std::span<char> buf);
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// The terminal's input (its own copy of the master descriptor).
class Writer {
 public:
  explicit Writer(Fd fd) : fd_(std::move(fd)) {}
  // Writes every byte, blocking while the terminal's input queue is full.
  Result<void> write_all(std::string_view bytes);
  // Writes go straight to the terminal; nothing is buffered here, so this only reports success.
  Result<void> flush();

 private:
  Fd fd_;
};

class Master {
 public:
  explicit Master(Fd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  // A reader on a duplicate of the master descriptor.
  Result<Reader> clone_reader() const;
  // The input writer, on a duplicate of the master descriptor; a second call fails.
  Result<Writer> take_writer();
  // Sets the new size; the terminal's foreground process group receives SIGWINCH.
  Result<void> resize(Size size);

 private:
  Fd fd_;
  bool writer_taken_ = false;
};

// The slave side: its path (opened again by the program, which so gains it as its controlling
// terminal) and a descriptor held while the program starts.
struct Slave {
  Fd fd;
  std::string path;
};

struct Pair {
  Master master;
  Slave slave;
};

// Opens a new pair with the given size. Fails with the system's error (kind io).
Result<Pair> open(Size size);

struct Spawn {
  // The program to run; a path, never looked up on PATH. Also its argv[0].
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // The whole environment as "NAME=VALUE" entries.
  std::vector<std::string> env;
};

// The process exit code a status stands for: its exit status, or 1 when a signal ended it.
int exit_code(int wait_status);

// A program started on a terminal. Destroying a Child whose process was never reaped kills and
// reaps it, so no failed start leaves a process behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The exit code once the program has ended (reaping it), none while it runs.
  Result<std::optional<int>> try_wait();
  // Blocks until the program has ended; its exit code.
  Result<int> wait();
  // Hangs up the program's session: SIGHUP to the program and to every process group of its
  // session (the program is the session's leader), so a background job ends whatever the shell.
  // The end of all of them is checked at once and after each of four pauses of 50 ms; whatever of
  // them still runs then gets SIGKILL. Processes that left the session are not touched. Does
  // nothing once the program has been reaped. Reaps the program when it ended within the pauses;
  // after SIGKILL the caller waits for it.
  Result<void> kill();

 private:
  pid_t pid_;
  std::optional<int> code_;  // set once reaped
};

// Starts `what` on the slave side: a new session whose controlling terminal is the slave (the
// program's process group id equals its pid), the slave as standard input, output and error, every
// signal at its default action, an empty signal mask. Fails with the system's error (kind io) when
// the program cannot be started, its working folder entered included.
Result<Child> spawn(const Slave& slave, const Spawn& what);

// The terminal's foreground process group as the master side sees it; 0 or less when unknown.
pid_t foreground_group(int master_fd);

}  // namespace talvo::pty
