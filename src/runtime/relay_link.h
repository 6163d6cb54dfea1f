// Supervision of this machine's link to the relay service: whether a link should exist at all,
// one relay connection after another with a doubling pause after failed ones, the keep-awake child
// while paired devices or machines may reach this runtime, and the link status clients show.
//
// The supervisor is one thread of its own group, holding only a weak reference to the shared
// state; it ends at the runtime's stop (or the group's stop at the process's exit) and kills its
// keep-awake child as it ends. What happens inside one connection belongs to the remote layer,
// which the supervisor reaches through `RelayLayer` (tests put their own in).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/common/error.h"
#include "base/sync/basics.h"
#include "core/state/runtime_state.h"
#include "platform/programs.h"
#include "remote/link.h"

namespace talvo::runtime {

class Runtime;

struct RelayLayer {
  // The link to keep up, none when none is wanted (remote::Link::from_settings by default).
  std::function<std::optional<remote::Link>(state::RuntimeState&)> link_from_settings;
  // Runs one connection to its end: none when it ended cleanly, else the error text.
  std::function<std::optional<std::string>(state::RuntimeState&, const remote::Link&)> session;
};

struct RelayTimes {
  // How long a supervisor without a link waits before it looks again (a wake-up comes sooner).
  sync::Clock::duration no_link_wait = std::chrono::seconds(5);
  sync::Clock::duration backoff_first = std::chrono::seconds(1);
  sync::Clock::duration backoff_max = std::chrono::seconds(60);
  // A failed connection that lasted this long starts the pauses over.
  sync::Clock::duration settled = std::chrono::seconds(60);
  // The command (program first) that keeps the machine from idle sleep while this process lives.
  std::vector<std::string> keep_awake = programs::keep_awake_command(::getpid());
};

struct RelayOptions {
  RelayLayer layer;
  RelayTimes times;
};

// Starts the supervisor; fails only when no thread can be started.
Result<void> start_relay_supervisor(Runtime& rt, RelayOptions options = {});

// Supervisor threads still running, in the whole process (tests wait for none).
std::size_t relay_threads();

// The pause after `pause`: doubled, never beyond `max`.
sync::Clock::duration next_backoff(sync::Clock::duration pause, sync::Clock::duration max);

}  // namespace talvo::runtime
