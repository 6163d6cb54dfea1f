// This machine's link to its own room at the relay: what one connection needs (the relay's
// address, the room, the key set, the phones' push tags and the sign-in token), whether a link is
// wanted at all, and the link status that clients show.
//
// `Link::from_settings` takes the settings lock and then the account's machine list lock, one
// after the other and never both, and reads the stored token (a file or the token store), so it
// runs on the supervisor's own thread, never under another lock. Any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "core/state/runtime_state.h"
#include "remote/envelope.h"
#include "remote/websocket.h"
#include "store/settings/remote_prefs.h"

namespace talvo::remote {

class ReplayGuard;

struct Link {
  // The relay's base address (the runtime configuration's, read once at start-up).
  std::string relay_url;
  std::string room;
  KeySet keys;
  std::vector<std::string> push_tags;
  std::optional<std::string> jwt;

  struct Request {
    std::string url;
    WsHeaders headers;
  };
  // "{relay_url}/ws/{room}?role=mac", with "Authorization: Bearer {jwt}" when there is a token.
  // Fails with the websocket client's text for an unusable address, and when the token cannot be
  // a header value (a control character other than tab) or would go unencrypted off this machine.
  Result<Request> request() const;

  // The link to keep up, none when none is wanted: signed in, and this machine's room is whole
  // and it has a paired phone, an armed pairing secret or a paired machine, or another machine
  // of the account has a public key (a possible pairing partner).
  static std::optional<Link> from_settings(state::RuntimeState& shared);
};

// The stored sign-in token, none when there is none or it is empty.
std::optional<std::string> current_jwt(state::RuntimeState& shared);

// Whether the machine should stay awake for its link: a whole relay room (32 characters) and a
// paired phone, an armed pairing secret or a paired machine.
bool keep_awake_wanted(const settings::RemotePrefs& remote);

// The replay guard of the data root, the one every opener of relayed envelopes holds (the link's
// sessions, the drives, the pairings). Its file is watched from the first call on, for as long as
// the runtime runs: read then, and looked at once a second also while no one holds the guard (the
// link down or not up yet), so that a file deleted or put back meanwhile is written again before a
// kill finds it so. `watch_relay_guard` starts the watch alone, as each try to link does.
std::shared_ptr<ReplayGuard> relay_guard(state::RuntimeState& shared);
void watch_relay_guard(state::RuntimeState& shared);

// Records the link status and sends "remote.status" with it (under "status" and "state"), also
// when it did not change.
void publish_link_status(state::RuntimeState& shared, std::string_view status);

}  // namespace talvo::remote
