#include "runtime/relay_link.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/proc.h"
#include "base/task_group.h"
#include "runtime/runtime.h"

namespace talvo::runtime {

namespace {

using RelayWeak = std::weak_ptr<agent::Shared>;

// How long a wait lasts before the stop is looked at again.
constexpr auto kRelayStopCheck = std::chrono::milliseconds(100);
constexpr std::size_t kRoomHexLength = 32;

sync::TaskGroup& relay_group() {
  static auto* group = new sync::TaskGroup("relay");
  return *group;
}

// Waiting for the relay link layer: without it no link is ever wanted.
std::optional<RelayLink> link_from_settings_pending(agent::Shared&) { return std::nullopt; }
std::optional<std::string> session_pending(agent::Shared&, const RelayLink&) { return std::nullopt; }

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
      std::optional<RelayLink> link;
      {
        auto shared = weak_.lock();
        if (!shared) return;
        link = layer_.link_from_settings(*shared);
        keep_awake(*shared, link.has_value());
        if (!link) {
          if (*shared->link_status.lock() != "offline") publish_link_status(*shared, "offline");
        }
      }
      if (!link) {
        std::shared_ptr<agent::Shared> hold = weak_.lock();
        if (!hold) return;
        sync::Signal& wake = hold->link_wake;
        hold.reset();
        // The signal lives in the shared state, which `wait` keeps alive while it uses it.
        if (relay_wait(weak_, stop, times_.no_link_wait, &wake) == Woke::stopped) return;
        continue;
      }
      if (!connect(*link)) return;
      if (relay_wait(weak_, stop, pause_, nullptr) == Woke::stopped) return;
      pause_ = next_backoff(pause_, times_.backoff_max);
    }
  }

 private:
  // One connection and what follows it; false when the runtime is gone.
  bool connect(const RelayLink& link) {
    auto shared = weak_.lock();
    if (!shared) return false;
    publish_link_status(*shared, "connecting");
    const auto began = sync::Clock::now();
    std::optional<std::string> error;
    if (auto fault = sync::contain([&] { error = layer_.session(*shared, link); })) error = *fault;
    if (!error) {
      pause_ = times_.backoff_first;
    } else {
      publish_link_status(*shared, "unreachable");
      log::write_stderr(fmt::format("relay: {}\n", *error));
      if (sync::Clock::now() - began >= times_.settled) pause_ = times_.backoff_first;
    }
    publish_link_status(*shared, "offline");
    return true;
  }

  void keep_awake(agent::Shared& shared, bool linked) {
    if (!linked) {
      child_.reset();
      return;
    }
    const bool wanted =
        shared.settings.with([](const settings::Settings& s) { return keep_awake_wanted(s.remote); });
    if (wanted && !child_) {
      proc::Command cmd;
      cmd.program = times_.keep_awake;
      cmd.args = {"-i", "-w", std::to_string(::getpid())};
      cmd.null_stdin = true;
      cmd.out = proc::Stdio::discard;
      cmd.err = proc::Stdio::discard;
      auto started = proc::Child::spawn(cmd);
      if (started) {
        child_.emplace(std::move(*started));
      } else {
        log::write_stderr(fmt::format("caffeinate: {}\n", started.error().fmt()));
      }
    } else if (!wanted && child_) {
      child_.reset();
    }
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
  if (!options.layer.link_from_settings) options.layer.link_from_settings = link_from_settings_pending;
  if (!options.layer.session) options.layer.session = session_pending;
  auto supervisor = std::make_shared<LinkSupervisor>(RelayWeak(rt.shared_ptr()), std::move(options.layer),
                                                     std::move(options.times));
  return relay_group().start("relay", [supervisor](std::stop_token stop) { supervisor->run(stop); });
}

std::size_t relay_threads() { return relay_group().running(); }

void publish_link_status(agent::Shared& shared, std::string_view status) {
  *shared.link_status.lock() = std::string(status);
  shared.send_event("remote.status", Json{{"status", status}, {"state", status}});
}

bool keep_awake_wanted(const settings::RemotePrefs& remote) {
  if (remote.room.size() != kRoomHexLength) return false;
  return !remote.devices.empty() || remote.pending.has_value() || !remote.macs.empty();
}

sync::Clock::duration next_backoff(sync::Clock::duration pause, sync::Clock::duration max) {
  return pause >= max / 2 ? max : pause * 2;
}

}  // namespace talvo::runtime
