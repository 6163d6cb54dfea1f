#include "github/gh.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/common/env.h"
#include "base/common/text.h"
#include "base/sync/locks.h"

namespace talvo::github {
namespace {

using GhClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<std::int64_t> g_deadline_ms{20000};
std::atomic<std::int64_t> g_exit_grace_ms{2000};
std::atomic<std::int64_t> g_kill_grace_ms{1000};

// The most bytes kept of each stream, as for every other child.
constexpr std::size_t kMaxOutput = proc::Options{}.max_output;

// The two output pipes of a run, read as data arrives. A stream is done at end of file or at a read
// error. A stream that passes the cap is no longer read: the run is over then.
struct GhPipes {
  std::array<int, 2> fds{-1, -1};
  std::array<std::string, 2> bufs;
  std::array<bool, 2> done{true, true};
  bool too_large = false;

  GhPipes(int out, int err) : fds{out, err}, done{out < 0, err < 0} {}

  bool all_done() const { return done[0] && done[1]; }

  // The inodes of the pipes, for finding whoever else holds them.
  std::vector<ino_t> inodes() const { return proc::pipe_inodes({fds[0], fds[1]}); }

  // Waits at most until `until` for data, reads what came, and reports whether both ended.
  bool pump(GhClock::time_point until) {
    std::array<pollfd, 2> polled{};
    int n = 0;
    std::array<int, 2> which{};
    for (int i = 0; i < 2; ++i) {
      if (done[i]) continue;
      polled[n] = pollfd{fds[i], POLLIN, 0};
      which[n++] = i;
    }
    if (n == 0) return true;
    const auto left = std::chrono::duration_cast<milliseconds>(until - GhClock::now()).count();
    const int rc =
        ::poll(polled.data(), static_cast<nfds_t>(n), static_cast<int>(std::max<std::int64_t>(left, 0)));
    if (rc < 0 && errno != EINTR) {
      for (int i = 0; i < n; ++i) done[which[i]] = true;
      return true;
    }
    for (int i = 0; i < n && rc > 0; ++i) {
      if (polled[i].revents == 0) continue;
      std::string& buf = bufs[which[i]];
      char chunk[65536];
      const std::size_t room = std::min(sizeof chunk, kMaxOutput + 1 - std::min(kMaxOutput + 1, buf.size()));
      const ssize_t got = ::read(fds[which[i]], chunk, room);
      if (got > 0) {
        const auto more = static_cast<std::size_t>(got);
        // Grown by hand, so that the buffer's capacity never passes the cap either.
        if (buf.size() + more > buf.capacity()) {
          buf.reserve(std::min(kMaxOutput + 1, std::max(buf.capacity() * 2, buf.size() + more)));
        }
        buf.append(chunk, more);
        if (buf.size() > kMaxOutput) {
          too_large = true;
          done = {true, true};
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        done[which[i]] = true;
      }
    }
    return all_done();
  }

  // Reads until both streams ended or `until` passed; whether both ended.
  bool drain_until(GhClock::time_point until) {
    while (!all_done()) {
      if (GhClock::now() >= until) return false;
      pump(until);
    }
    return true;
  }
};

// The runs going on now, so that the exit path can end them. A run is listed from its start until
// its child was reaped and nothing is left of it.
struct LiveRun {
  proc::Child* child;
  std::vector<ino_t> pipes;
};

struct LiveRuns {
  sync::Mutex<sync::Unordered<"gh live calls">> mu;
  std::unordered_set<const LiveRun*> runs;
  bool closed = false;
};

LiveRuns& live_runs() {
  // Never destroyed: the exit path may use it while statics go away.
  static auto* runs = new LiveRuns();
  return *runs;
}

// Ends what is left of a run: its group (through the child while it is not reaped, which keeps the
// signal from reaching a group whose number was handed on), whatever still lives below a running
// child, the members its group kept, and every process that holds one of its pipes (a helper that
// left the group or the session) with its group and what lives below it. The process table is
// read before the child dies, as its children move to another parent then. As a holder may start
// others faster than one pass ends them, passes repeat (a bounded number of times) until nothing
// but this process holds the pipes.
void end_run(proc::Child& child, const std::vector<ino_t>& pipes) {
  const auto status = child.try_wait();
  const bool running = status && !status->has_value();
  auto table = proc::process_table();
  child.kill_group(SIGKILL);
  std::vector<pid_t> targets;
  if (running) targets = proc::descendants(table, child.pid());
  const pid_t group = child.pgid();
  for (const auto& e : table) {
    if (e.pgrp == group && e.pid != group && !e.ended()) targets.push_back(e.pid);
  }
  for (const pid_t pid : targets) (void)::kill(pid, SIGKILL);
  (void)proc::end_pipe_holders(pipes, std::move(table));
}

// Lists a run for the exit path while it lives; refuses to start one once the exit path ended them.
class Listed {
 public:
  explicit Listed(const LiveRun& run) : run_(run) {}
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;
  ~Listed() {
    if (!listed_) return;
    LiveRuns& live = live_runs();
    const std::lock_guard lock(live.mu);
    live.runs.erase(&run_);
  }
  // False when the exit path ended the runs already; the child is ended then.
  bool add() {
    LiveRuns& live = live_runs();
    const std::lock_guard lock(live.mu);
    if (live.closed) return false;
    live.runs.insert(&run_);
    listed_ = true;
    return true;
  }

 private:
  const LiveRun& run_;
  bool listed_ = false;
};

std::string deadline_text(milliseconds deadline) {
  return "gh timed out after " + std::to_string(deadline.count() / 1000) + "s";
}

}  // namespace

std::string gh_bin() { return env::var("VESK_GH_BIN").value_or("gh"); }

std::string key(const std::filesystem::path& folder) { return gh_bin() + '\x01' + folder.string(); }

Limits limits() {
  return Limits{milliseconds(g_deadline_ms.load()), milliseconds(g_exit_grace_ms.load()),
                milliseconds(g_kill_grace_ms.load())};
}

void set_limits(Limits limits) {
  g_deadline_ms.store(limits.deadline.count());
  g_exit_grace_ms.store(limits.exit_grace.count());
  g_kill_grace_ms.store(limits.kill_grace.count());
}

Result<RunOutput> run_gh_within(const proc::Command& command) {
  const Limits lim = limits();
  proc::Command cmd = command;
  cmd.null_stdin = true;
  cmd.out = proc::Stdio::capture;
  cmd.err = proc::Stdio::capture;
  auto child = proc::Child::spawn(cmd);
  if (!child) {
    if (child.error().kind() == error::Kind::io &&
        child.error().fmt().find("(os error 2)") != std::string::npos) {
      // A working folder that is gone fails the start just as a missing program does.
      std::error_code ec;
      if (cmd.cwd && !std::filesystem::is_directory(*cmd.cwd, ec)) {
        return fail(error::Error::msg("project folder not found: " + cmd.cwd->string()));
      }
      return fail(error::Error::gh_missing());
    }
    return fail(std::move(child.error()));
  }
  GhPipes pipes(child->stdout_fd(), child->stderr_fd());
  const LiveRun run{&*child, pipes.inodes()};
  Listed listed(run);
  if (!listed.add()) {
    end_run(*child, run.pipes);
    (void)child->wait();
    return fail(error::Error::msg("gh was not run: the runtime is stopping"));
  }
  // Ends everything the run started, reaps the child and lets the streams close.
  const auto end_all = [&] {
    end_run(*child, run.pipes);
    (void)child->wait();
    (void)pipes.drain_until(GhClock::now() + lim.kill_grace);
  };
  const auto deadline = GhClock::now() + lim.deadline;
  milliseconds interval{5};
  for (;;) {
    auto status = child->try_wait();
    if (!status) {
      end_all();
      return fail(std::move(status.error()));
    }
    if (pipes.too_large) {
      end_all();
      return fail(error::Error::msg("gh output too large"));
    }
    if (*status) {
      const proc::ExitStatus ended = **status;
      const bool closed = pipes.drain_until(GhClock::now() + lim.exit_grace);
      if (pipes.too_large) {
        end_all();
        return fail(error::Error::msg("gh output too large"));
      }
      if (!closed) {
        // Something the child started still holds its output.
        end_all();
        return fail(error::Error::msg("gh left a process holding its output"));
      }
      return RunOutput{ended, std::move(pipes.bufs[0]), std::move(pipes.bufs[1])};
    }
    const auto now = GhClock::now();
    if (now >= deadline) {
      end_all();
      return fail(error::Error::msg(deadline_text(lim.deadline)));
    }
    // Read while waiting, so a child that writes much never stalls on a full pipe.
    const auto step = std::min<GhClock::duration>(interval, deadline - now);
    if (pipes.all_done()) {
      std::this_thread::sleep_for(step);
    } else {
      pipes.pump(now + step);
    }
    interval = std::min(interval * 2, milliseconds(25));
  }
}

void end_runs() {
  LiveRuns& live = live_runs();
  const std::lock_guard lock(live.mu);
  live.closed = true;
  for (const LiveRun* run : live.runs) end_run(*run->child, run->pipes);
}

Result<std::string> gh(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.program = gh_bin();
  cmd.args = args;
  cmd.cwd = folder;
  auto run = run_gh_within(cmd);
  if (!run) return fail(std::move(run.error()));
  if (run->status.success()) return text::lossy_utf8(run->out);
  const std::string err(text::trim(text::lossy_utf8(run->err)));
  if (err.find("not logged") != std::string::npos) return fail(error::Error::gh_signed_out());
  if (!err.empty()) return fail(error::Error::msg(err));
  return fail(error::Error::msg("gh " + (args.empty() ? std::string() : args.front()) + " failed"));
}

Result<Json> json(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  auto out = gh(folder, args);
  if (!out) return fail(std::move(out.error()));
  auto doc = talvo::json::parse(*out);
  if (!doc) return fail(error::Error::msg("gh returned bad JSON: " + doc.error().fmt()));
  return std::move(doc->root());
}

}  // namespace talvo::github
