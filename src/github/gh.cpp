#include "github/gh.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include "base/env.h"
#include "base/text.h"

namespace talvo::github {
namespace {

using GhClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<std::int64_t> g_deadline_ms{20000};
std::atomic<std::int64_t> g_exit_grace_ms{2000};
std::atomic<std::int64_t> g_kill_grace_ms{1000};

// The two output pipes of a run, read as data arrives. A stream is done at end of file or at a read
// error.
struct GhPipes {
  std::array<int, 2> fds{-1, -1};
  std::array<std::string, 2> bufs;
  std::array<bool, 2> done{true, true};

  GhPipes(int out, int err) : fds{out, err}, done{out < 0, err < 0} {}

  bool all_done() const { return done[0] && done[1]; }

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
      char chunk[8192];
      const ssize_t got = ::read(fds[which[i]], chunk, sizeof chunk);
      if (got > 0) {
        bufs[which[i]].append(chunk, static_cast<std::size_t>(got));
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
      return fail(error::Error::gh_missing());
    }
    return fail(std::move(child.error()));
  }
  const pid_t group = child->pgid();
  GhPipes pipes(child->stdout_fd(), child->stderr_fd());
  const auto deadline = GhClock::now() + lim.deadline;
  milliseconds interval{5};
  for (;;) {
    auto status = child->try_wait();
    if (!status) {
      child->kill_group(SIGKILL);
      (void)child->wait();
      return fail(std::move(status.error()));
    }
    if (*status) {
      const proc::ExitStatus ended = **status;
      if (!pipes.drain_until(GhClock::now() + lim.exit_grace)) {
        // Something the child started still holds its output: end the whole group.
        ::kill(-group, SIGKILL);
        (void)pipes.drain_until(GhClock::now() + lim.kill_grace);
        return fail(error::Error::msg("gh left a process holding its output"));
      }
      return RunOutput{ended, std::move(pipes.bufs[0]), std::move(pipes.bufs[1])};
    }
    const auto now = GhClock::now();
    if (now >= deadline) {
      child->kill_group(SIGKILL);
      (void)child->wait();
      (void)pipes.drain_until(GhClock::now() + lim.kill_grace);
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
