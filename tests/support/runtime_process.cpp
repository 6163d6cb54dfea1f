/*
 * Starts the talvo program in a chosen data root and follows its life through its standard error.
 * A reader thread appends captured lines to a log guarded by one mutex and signals a condition
 * variable, on which the line waits sleep. Connecting first waits for the listening line, then
 * opens the socket in the data root. Destruction kills the process group, reaps the child and
 * joins the reader.
 */
#include "support/runtime_process.h"

#include <fstream>

#include <unistd.h>

namespace talvo::testing {

std::filesystem::path talvo_program() { return std::filesystem::path(TALVO_BIN_DIR) / "talvo"; }
std::filesystem::path talvo_cli_program() { return std::filesystem::path(TALVO_BIN_DIR) / "talvo-cli"; }

std::string quick_tick(std::chrono::milliseconds period) {
  return "TALVO_TEST_TICK_MS=" + std::to_string(period.count());
}

std::unique_ptr<RuntimeProcess> RuntimeProcess::start(const std::filesystem::path& home,
                                                      const std::vector<std::string>& extra_env,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::string>& launcher) {
  proc::Command cmd;
  cmd.program = talvo_program();
  cmd.args = args;
  // Both inserts go to the front, so talvo's path goes in first and the launcher's own arguments
  // then land before it. Launcher {"env", "-i"} with args {"x"} runs `env -i <talvo> x`. The
  // program is replaced last because its old value is needed above.
  if (!launcher.empty()) {
    cmd.args.insert(cmd.args.begin(), cmd.program.string());
    cmd.args.insert(cmd.args.begin(), launcher.begin() + 1, launcher.end());
    cmd.program = launcher.front();
  }
  cmd.set_env("TALVO_HOME", home.string());
  cmd.set_env("TALVO_NO_TRAY", "1");
  cmd.set_env("TERM", "dumb");
  // New worktrees go inside this runtime's data root, so runtimes started one after another by one
  // test program never find each other's worktrees in the way.
  cmd.set_env("TALVO_WORKTREES", (home / "worktrees").string());
  for (const auto& kv : extra_env) {
    // Splits at the first '=', so "A=b=c" sets A to "b=c".
    const auto eq = kv.find('=');
    cmd.set_env(kv.substr(0, eq), kv.substr(eq + 1));
  }
  cmd.out = proc::Stdio::discard;
  cmd.err = proc::Stdio::capture;
  auto child = proc::Child::spawn(cmd);
  if (!child) return nullptr;
  auto rp = std::unique_ptr<RuntimeProcess>(new RuntimeProcess(std::move(*child)));
  rp->socket_ = home / "runtime.sock";
  // The thread keeps the raw pointer, which stays valid when the unique_ptr is returned, as the
  // object itself does not move.
  rp->reader_ = std::thread([p = rp.get()] { p->read_stderr(); });
  // A watch that ends the runtime's group once this test program is gone (killed by a time-out,
  // say), and itself once the runtime has ended and been reaped: nothing the test started
  // outlives it.
  proc::Command watch;
  watch.program = "/bin/sh";
  // In the script $1 is this test program and $2 the runtime; `kill -0` only probes whether a pid
  // exists, and the negative pid addresses the process group.
  watch.args = {"-c",
                "while kill -0 \"$1\" 2>/dev/null; do kill -0 \"$2\" 2>/dev/null || exit 0; sleep 0.5; done; "
                "kill -KILL -\"$2\" \"$2\" 2>/dev/null",
                "watch", std::to_string(::getpid()), std::to_string(rp->pid())};
  watch.null_stdin = true;
  watch.out = proc::Stdio::discard;
  watch.err = proc::Stdio::discard;
  if (auto w = proc::Child::spawn(watch)) rp->watch_.emplace(std::move(*w));
  return rp;
}

RuntimeProcess::RuntimeProcess(proc::Child child) : child_(std::move(child)) {}

long RuntimeProcess::status_number(std::string_view key) const {
  std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon check demands the whole name: "VmRSS" matches "VmRSS:" but "Vm" does not. stol
    // skips the leading blanks and stops at the unit; a field whose value is not a number makes it
    // throw.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

RuntimeProcess::~RuntimeProcess() {
  child_.kill_group();
  (void)child_.wait_for(std::chrono::seconds(5));
  // The reader uses the log, mutex and condition variable, so it must have ended before these
  // members are destroyed.
  if (reader_.joinable()) reader_.join();
}

void RuntimeProcess::read_stderr() {
  proc::LineReader reader(child_.stderr_fd());
  for (;;) {
    // Read without the lock, so waiting tests can search the log while this blocks.
    auto line = reader.next();
    std::lock_guard lock(mu_);
    if (!line || !*line) {
      log_.closed = true;
      cv_.notify_all();
      return;
    }
    log_.lines.push_back(std::move((*line)->text));
    cv_.notify_all();
  }
}

std::optional<std::string> RuntimeProcess::wait_for_line(std::string_view needle,
                                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Counts the lines already searched in this call. Each call starts at zero, so a line logged
  // before the call also matches.
  std::size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < log_.lines.size(); ++seen) {
      if (log_.lines[seen].find(needle) != std::string::npos) return log_.lines[seen];
    }
    if (log_.closed) return std::nullopt;
    // A line can arrive just as the wait times out; the size check gives it one more search.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == log_.lines.size()) {
      return std::nullopt;
    }
  }
}

bool RuntimeProcess::wait_listening() {
  for (;;) {
    if (wait_for_line(": listening")) return true;
    std::lock_guard lock(mu_);
    if (log_.closed) return false;
  }
}

std::optional<FrameClient> RuntimeProcess::connect() {
  if (!wait_listening()) return std::nullopt;
  return FrameClient::connect(socket_);
}

std::vector<std::string> RuntimeProcess::lines() const {
  std::lock_guard lock(mu_);
  return log_.lines;
}

std::optional<proc::ExitStatus> RuntimeProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto status = child_.wait_for(timeout);
  if (!status || !*status) return std::nullopt;
  return **status;
}

}  // namespace talvo::testing
