#include "runtime/relay_link.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "base/sync/task_group.h"
#include "base/system/proc.h"
#include "remote/replay_guard.h"
#include "remote/session.h"
#include "runtime/runtime.h"

namespace talvo::runtime {

namespace {

using RelayWeak = std::weak_ptr<state::RuntimeState>;

// How long a wait lasts before the stop is looked at again.
constexpr auto kRelayStopCheck = std::chrono::milliseconds(100);
// The most of a keep-awake child's error output that is logged.
constexpr std::size_t kKeepAwakeErrorBytes = 512;

sync::TaskGroup& relay_group() {
  static auto* group = new sync::TaskGroup("relay");
  return *group;
}

// One session of this machine's own relay link: none when it ended cleanly, else why it failed.
std::optional<std::string> relay_session(state::RuntimeState& shared, const remote::Link& link) {
  auto ended = remote::session(shared, link);
  if (ended) return std::nullopt;
  return std::move(ended.error());
}

// The error of a keep-awake child that has ended, none while it runs: the first line of what it
// wrote to its error output, else how it ended.
std::optional<std::string> keep_awake_ended(proc::Child& child) {
  auto status = child.try_wait();
  if (status && !*status) return std::nullopt;
  std::string said;
  if (const int fd = child.stderr_fd(); fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      said.resize(kKeepAwakeErrorBytes);
      const ssize_t n = ::read(fd, said.data(), said.size());
      said.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
  }
  said = std::string(text::trim(said.substr(0, said.find('\n'))));
  if (!said.empty()) return text::lossy_utf8(said);
  if (!status) return status.error().fmt();
  const proc::ExitStatus& how = **status;
  return how.code ? fmt::format("keep-awake program exited with status {}", *how.code)
                  : fmt::format("keep-awake program ended by signal {}", how.signal.value_or(0));
}

enum class Woke : std::uint8_t { stopped, timed_out, wake };

// Waits `delay`, or until the wake-up signal when `wake` is given.
Woke relay_wait(const RelayWeak& weak, const std::stop_token& stop, sync::Clock::duration delay,
                sync::Signal* wake) {
  const auto deadline = sync::deadline_after(delay);
  for (;;) {
    if (stop.stop_requested()) return Woke::stopped;
    auto shared = weak.lock();
    if (!shared || shared->stop_notify.is_set()) return Woke::stopped;
    const auto left = deadline - sync::Clock::now();
    if (left <= sync::Clock::duration::zero()) return Woke::timed_out;
    const auto slice = std::min<sync::Clock::duration>(left, kRelayStopCheck);
    if (wake != nullptr) {
      if (wake->wait_for(slice)) return Woke::wake;
    } else if (shared->stop_notify.wait_for(slice)) {
      return Woke::stopped;
    }
  }
}

class LinkSupervisor {
 public:
  LinkSupervisor(RelayWeak weak, RelayLayer layer, RelayTimes times)
      : weak_(std::move(weak)),
        layer_(std::move(layer)),
        times_(std::move(times)),
        pause_(times_.backoff_first) {}

  void run(const std::stop_token& stop) {
    for (;;) {
      std::optional<remote::Link> link;
      {
        auto shared = weak_.lock();
        if (!shared) return;
        link = layer_.link_from_settings(*shared);
        keep_awake(*shared, link.has_value());
        if (!link) {
          if (*shared->link_status.lock() != "offline") remote::publish_link_status(*shared, "offline");
        }
      }
      if (!link) {
        std::shared_ptr<state::RuntimeState> hold = weak_.lock();
        if (!hold) return;
        sync::Signal& wake = hold->link_wake;
        hold.reset();
        // The signal lives in the runtime state, which `wait` keeps alive while it uses it.
        if (relay_wait(weak_, stop, times_.no_link_wait, &wake) == Woke::stopped) return;
        continue;
      }
      if (!connect(*link, stop)) return;
      if (relay_wait(weak_, stop, pause_, nullptr) == Woke::stopped) return;
      pause_ = next_backoff(pause_, times_.backoff_max);
    }
  }

  // As the supervisor ends with the runtime, with no link holding the replay guard now: a guard
  // file deleted or put back while the link was down gets what the process kept.
  void settle_guard() {
    if (auto shared = weak_.lock()) remote::ReplayGuard::settle_kept(shared->paths.relay_seen());
  }

 private:
  // One connection and what follows it; false when the runtime is gone. A stop of the relay's
  // group (the exit path) ends the session as a change of link does, so it closes its connection
  // and saves what it saw before the exit path gives up on it.
  bool connect(const remote::Link& link, const std::stop_token& stop) {
    auto shared = weak_.lock();
    if (!shared) return false;
    const std::stop_callback on_stop(stop, [&shared] { shared->link_wake.notify(); });
    remote::publish_link_status(*shared, "connecting");
    const auto began = sync::Clock::now();
    std::optional<std::string> error;
    if (auto fault = sync::contain([&] { error = layer_.session(*shared, link); })) error = *fault;
    if (!error) {
      pause_ = times_.backoff_first;
    } else {
      remote::publish_link_status(*shared, "unreachable");
      log::write_stderr(fmt::format("relay: {}\n", *error));
      if (sync::Clock::now() - began >= times_.settled) pause_ = times_.backoff_first;
    }
    remote::publish_link_status(*shared, "offline");
    return true;
  }

  // Once per turn: a child that already ended counts as none (its error is logged), so it is
  // started again on this turn; at most one "caffeinate: " line per turn.
  void keep_awake(state::RuntimeState& shared, bool linked) {
    std::optional<std::string> failed;
    if (child_) failed = keep_awake_ended(*child_);
    if (failed) child_.reset();
    const bool wanted = linked && shared.settings.with([](const settings::Settings& s) {
      return remote::keep_awake_wanted(s.remote);
    });
    if (!wanted) {
      child_.reset();
    } else if (!child_ && !times_.keep_awake.empty()) {
      proc::Command cmd;
      cmd.program = times_.keep_awake.front();
      cmd.args.assign(times_.keep_awake.begin() + 1, times_.keep_awake.end());
      cmd.null_stdin = true;
      cmd.out = proc::Stdio::discard;
      cmd.err = proc::Stdio::capture;
      auto started = proc::Child::spawn(cmd);
      if (started) {
        child_.emplace(std::move(*started));
      } else if (!failed) {
        failed = started.error().fmt();
      }
    }
    if (failed) log::write_stderr(fmt::format("caffeinate: {}\n", *failed));
  }

  RelayWeak weak_;
  RelayLayer layer_;
  RelayTimes times_;
  sync::Clock::duration pause_;
  // Killed with its group when dropped, so it never outlives the supervisor.
  std::optional<proc::Child> child_;
};

}  // namespace

Result<void> start_relay_supervisor(Runtime& rt, RelayOptions options) {
  if (!options.layer.link_from_settings) options.layer.link_from_settings = remote::Link::from_settings;
  if (!options.layer.session) options.layer.session = relay_session;
  auto supervisor = std::make_shared<LinkSupervisor>(RelayWeak(rt.shared_ptr()), std::move(options.layer),
                                                     std::move(options.times));
  return relay_group().start("relay", [supervisor](std::stop_token stop) {
    supervisor->run(stop);
    supervisor->settle_guard();
  });
}

std::size_t relay_threads() { return relay_group().running(); }

sync::Clock::duration next_backoff(sync::Clock::duration pause, sync::Clock::duration max) {
  return pause >= max / 2 ? max : pause * 2;
}

}  // namespace talvo::runtime
