// Starts the real `talvo` program for integration tests: a private data root, the given
// environment, and its standard error collected line by line so tests can wait for log lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sync/basics.h"
#include "base/system/proc.h"
#include "support/base/patience.h"
#include "support/client.h"

namespace talvo::testing {

// Where the build put the programs.
std::filesystem::path talvo_program();
std::filesystem::path talvo_cli_program();

// The environment entry ("K=V") that has a runtime started by a test run its tick every `period`
// instead of every twenty seconds (the checked build's runtime honours it): for a test that waits
// for what the tick does, a start tried again after a failed save or the auto-archive sweep.
std::string quick_tick(std::chrono::milliseconds period = std::chrono::milliseconds(200));

class RuntimeProcess {
 public:
  // Starts talvo with TALVO_HOME=`home`, TALVO_WORKTREES=`home`/worktrees, TALVO_NO_TRAY=1, TERM
  // set (no login shell) and the extra "K=V" entries; `args` are its command-line arguments. With
  // a `launcher` (a program and its arguments), that is started instead with talvo's path and
  // arguments after its own, and is to exec them.
  static std::unique_ptr<RuntimeProcess> start(const std::filesystem::path& home,
                                               const std::vector<std::string>& extra_env = {},
                                               const std::vector<std::string>& args = {},
                                               const std::vector<std::string>& launcher = {});
  ~RuntimeProcess();

  pid_t pid() const { return child_.pid(); }
  proc::Child& child() { return child_; }

  // Waits until a stderr line containing `needle` arrives; the line, or none at the deadline or
  // when stderr closed first.
  std::optional<std::string> wait_for_line(std::string_view needle,
                                           std::chrono::milliseconds timeout = kPatience);
  // Waits for the ": listening" line for as long as the runtime lives: only its end (standard error
  // closed) ends the wait, so a start slowed by a loaded machine is waited for. False when it ended
  // without listening.
  bool wait_listening();
  // A client of the runtime's socket, waiting for as long as the runtime lives; none once it ended
  // without listening.
  std::optional<FrameClient> connect();
  // Every stderr line so far.
  std::vector<std::string> lines() const;

  // A number of the process's status in /proc now (e.g. "Threads", or "VmRSS" in KiB); -1 when
  // it cannot be read.
  long status_number(std::string_view key) const;

  // Waits for the process to end.
  std::optional<proc::ExitStatus> wait_exit(std::chrono::milliseconds timeout = kPatience);

 private:
  explicit RuntimeProcess(proc::Child child);
  void read_stderr();

  proc::Child child_;
  std::filesystem::path socket_;
  std::optional<proc::Child> watch_;  // ends the runtime should this program end first
  struct Log {
    std::vector<std::string> lines;
    bool closed = false;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Log log_;
  std::thread reader_;
};

}  // namespace talvo::testing
