// This machine's own session at the relay: one connection to its room in the mac role. It presents
// the user's credential, names the phones whose pushes the room may send, pings the relay every
// 20 s, turns the runtime's "notify.posted" events into pushes, opens each envelope with the first
// key of the room that fits, hands phones and paired machines to peer tasks and the machines of the
// account that are not paired yet to pairing candidates, claims the armed pairing secret for a new
// phone, and seals what the peers answer.
//
// Replays: an envelope whose nonce was already opened under the same key is dropped, in this session
// or an earlier one, before a restart too (`ReplayGuard`); so is a request whose id that peer
// already sent in this session. A new peer is admitted only for an envelope that opens and passes
// that check, at most 8 at once. A peer that stops taking its input
// never holds the session up: its frames wait in a backlog while the session goes on reading and
// pinging, and a peer whose queue stays full is dropped alone.
//
// The session runs on the supervisor's thread until the connection fails, the relay goes silent,
// the runtime stops or asks for a fresh link (the relink signal), while it connects too; its peers
// end with it. The settings lock and the driven table's lock are taken briefly, one at a time,
// never across a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/sync/basics.h"
#include "core/state/runtime_state.h"
#include "remote/envelope.h"
#include "remote/link.h"

namespace talvo::remote {

struct SessionTimes {
  // How long connecting (TCP, TLS, the websocket upgrade) may take.
  sync::Clock::duration connect_within = std::chrono::seconds(15);
  // The ticker: a ping each time, and the credential checked.
  sync::Clock::duration ping_every = std::chrono::seconds(20);
  // A ping unanswered this long when the next tick comes means the relay went silent.
  sync::Clock::duration silent_after = std::chrono::seconds(10);
  // A peer whose queue stays full this long is dropped.
  sync::Clock::duration peer_stuck = std::chrono::seconds(30);
};

// Runs one session to its end: success for the runtime's stop and for the relink signal, else the
// text of what ended it ("relay stopped answering", "relay closed the link", a connect, send or
// seal failure).
std::expected<void, std::string> session(state::RuntimeState& shared, const Link& link,
                                         const SessionTimes& times = {});

// Moves the armed pairing secret into a new phone named "Phone" (settings saved, "remote.devices"
// sent) and relabels entry `index` of `keys` and `ciphers` with the phone's device id, which it
// answers; none when no secret is armed, or when the settings cannot be saved (the secret then
// stays armed, and the failure is logged).
std::optional<std::string> claim(state::RuntimeState& shared, std::size_t index, KeySet& keys,
                                 CipherList& ciphers);

// Renames the paired phone `device_id` and marks it seen; settings saved (a failed save keeps the
// change, logged once, for the next save), "remote.devices" sent.
void rename(state::RuntimeState& shared, std::string_view device_id, std::string_view name);

// The name a "remote_hello" request carries, or none.
std::optional<std::string> hello_name(const Json& frame);
// The id of a "remote_pair_bye" request, or none.
std::optional<std::string> pair_bye(const Json& frame);

// Notes that the paired machine `device_id` just sent a request; "remote.macs" when it was not
// driving this machine before.
void note_driven(state::RuntimeState& shared, std::string_view device_id);
// Forgets machines quiet for 60 s or more; "remote.macs" when one was forgotten.
void sweep_driven(state::RuntimeState& shared);
// Whether the machine `device_id` sent this one a request less than 60 s ago.
bool driving_me(state::RuntimeState& shared, std::string_view device_id);

// An envelope no key opened: the account's machines are synchronised (in the background) unless a
// synchronisation began less than 10 s ago, so a machine new to the account is learned.
void resync_for_strangers(state::RuntimeState& shared);

}  // namespace talvo::remote
