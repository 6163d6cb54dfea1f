/*
 * Decides whether this machine should hold a connection to its relay room and collects what that
 * connection needs. `Link::from_settings` rules out the unwanted cases before it derives keys and
 * loads the token, and returns a snapshot that later settings changes do not reach; `request`
 * turns it into an address and headers. The remaining functions publish the link status and share
 * the replay guard.
 */
#include "remote/link.h"

#include <algorithm>

#include <fmt/format.h>

#include "remote/account.h"
#include "remote/plan.h"
#include "remote/replay_guard.h"

namespace talvo::remote {

namespace {}  // namespace

Result<Link::Request> Link::request() const {
  Request out;
  out.url = fmt::format("{}/ws/{}?role=mac", relay_url, room);
  if (jwt) out.headers.emplace_back("Authorization", "Bearer " + *jwt);
  // Runs after the token is added, so that the check covers the header as well as the address.
  if (auto ok = check_request(out.url, out.headers); !ok) return fail(std::move(ok.error()));
  return out;
}

std::optional<Link> Link::from_settings(state::RuntimeState& shared) {
  if (!shared.signed_in.load()) return std::nullopt;
  bool wanted = false;
  Link link;
  shared.settings.with([&](const settings::Settings& s) {
    wanted = keep_awake_wanted(s.remote);
    link.room = s.remote.room;
    link.push_tags = s.remote.push_tags();
  });
  // Without a whole room there is nowhere to be reached, whoever might want to.
  if (!settings::is_room(link.room)) return std::nullopt;
  // Nothing is paired or pending, so the link is worth having only for a machine that could ask to
  // pair. This machine's own entry must not count, or it would keep up a link for itself.
  if (!wanted) {
    const std::string own = plan::device_id(shared.paths);
    if (!shared.signed_in.load()) return std::nullopt;
    wanted = shared.macs.with([&](const std::vector<account::Mac>& macs) {
      return std::ranges::any_of(macs, [&](const account::Mac& m) { return m.device_id != own && m.pubkey; });
    });
    if (!wanted) return std::nullopt;
  }
  link.relay_url = shared.config.relay_url;
  // Takes the settings and machine list locks itself, so neither may be held here.
  link.keys = key_set(shared);
  link.jwt = current_jwt(shared);
  return link;
}

std::optional<std::string> current_jwt(state::RuntimeState& shared) {
  auto token = account::load_token(shared.paths.root, shared.config.keychain_service);
  // An empty token counts as none; otherwise `request` would send a bare "Bearer ".
  if (!token || token->empty()) return std::nullopt;
  return token;
}

bool keep_awake_wanted(const settings::RemotePrefs& remote) {
  if (!settings::is_room(remote.room)) return false;
  return !remote.devices.empty() || remote.pending.has_value() || !remote.macs.empty();
}

void publish_link_status(state::RuntimeState& shared, std::string_view status) {
  *shared.link_status.lock() = std::string(status);
  // The status lock was released at the end of the statement above, so the event goes out without
  // it.
  shared.send_event("remote.status", Json{{"status", status}, {"state", status}});
}

std::shared_ptr<ReplayGuard> relay_guard(state::RuntimeState& shared) {
  watch_relay_guard(shared);
  return ReplayGuard::of(shared.paths.relay_seen());
}

void watch_relay_guard(state::RuntimeState& shared) {
  // Holds the runtime weakly, so the watch does not keep it alive; the condition turns false once
  // the runtime is gone or its stop is set.
  ReplayGuard::watch(shared.paths.relay_seen(), [runtime = shared.weak_from_this()] {
    const auto alive = runtime.lock();
    return alive && !alive->stop_notify.is_set();
  });
}

}  // namespace talvo::remote
