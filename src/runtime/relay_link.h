// Supervision of this machine's link to the relay service: whether a link should exist at all,
// one relay connection after another with a doubling pause after failed ones, the keep-awake child
// while paired devices or machines may reach this runtime, and the link status clients show.
//
// The supervisor is one thread of its own group, holding only a weak reference to the shared
// state; it ends at the runtime's stop (or the group's stop at the process's exit) and kills its
// keep-awake child as it ends. What happens inside one connection belongs to the link layer, which
// reaches the supervisor through `RelayLayer`; its defaults are stand-ins that want no link.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "core/shared.h"
#include "store/remote_prefs.h"

namespace talvo::runtime {

class Runtime;

// What one relay connection needs from the settings: the relay's address and this machine's room.
struct RelayLink {
  std::string relay_url;
  std::string room;
};

struct RelayLayer {
  // The link to keep up, none when none is wanted.
  std::function<std::optional<RelayLink>(agent::Shared&)> link_from_settings;
  // Runs one connection to its end: none when it ended cleanly, else the error text.
  std::function<std::optional<std::string>(agent::Shared&, const RelayLink&)> session;
};

struct RelayTimes {
  // How long a supervisor without a link waits before it looks again (a wake-up comes sooner).
  sync::Clock::duration no_link_wait = std::chrono::seconds(5);
  sync::Clock::duration backoff_first = std::chrono::seconds(1);
  sync::Clock::duration backoff_max = std::chrono::seconds(60);
  // A failed connection that lasted this long starts the pauses over.
  sync::Clock::duration settled = std::chrono::seconds(60);
  // The program that keeps the machine from idle sleep; run with "-i", "-w" and this process's id.
  std::filesystem::path keep_awake = "/usr/bin/caffeinate";
};

struct RelayOptions {
  RelayLayer layer;
  RelayTimes times;
};

// Starts the supervisor; fails only when no thread can be started.
Result<void> start_relay_supervisor(Runtime& rt, RelayOptions options = {});

// Supervisor threads still running, in the whole process (tests wait for none).
std::size_t relay_threads();

// Records the link status and sends "remote.status" with it (under "status" and "state"), also
// when it did not change.
void publish_link_status(agent::Shared& shared, std::string_view status);

// Whether the machine should stay awake for its link: a full relay room (32 hexadecimal
// characters) and a paired device, an armed pairing or a paired machine.
bool keep_awake_wanted(const settings::RemotePrefs& remote);

// The pause after `pause`: doubled, never beyond `max`.
sync::Clock::duration next_backoff(sync::Clock::duration pause, sync::Clock::duration max);

}  // namespace talvo::runtime
