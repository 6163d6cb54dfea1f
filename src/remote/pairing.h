// Pairing two machines of one account. The user starts a request on one machine (`start`); it
// reaches the other machine's relay room over a drive sealed with a key derived for pairing and
// repeats a "remote_pair_hello" until that machine's user answers (`answer`), the request expires,
// or it is cancelled. Both machines show the same six-digit code made from their two public keys.
// Once accepted, each machine keeps the other among its paired machines in the settings;
// `unpair` removes one here, and `send_bye` tells that machine so.
//
// The answering machine serves a candidate (a machine of the account that is not paired yet) with
// `serve_candidate`, fed the candidate's decrypted frames by the relay session.
//
// The pairing state lives in state::RuntimeState::pairing (core/state/pairing.h). Locks: the account's
// machine list, the settings and the pairing state are each held only for short sections without waiting, one
// at a time, except `forget_unpaired`, which takes the pairing lock inside the settings lock. Events,
// notifications and frames go out after the locks are released. Any thread; the waiting work (a request's
// run, a candidate's hellos, a goodbye) runs on threads of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/common/error.h"
#include "core/state/pairing.h"
#include "core/state/runtime_state.h"
#include "remote/drive.h"
#include "wire/server.h"

namespace talvo::pair {

inline constexpr std::string_view kAlreadyPaired = "You're already paired with {}.";
inline constexpr std::string_view kNotAsking = "That Mac isn't asking to pair.";

// Starts a request to pair with the machine `device_id` of the account, replacing any earlier
// outgoing request. Fails with the text to show when that machine cannot be asked, or with the
// save's error when this machine's new relay identity could not be saved (none is kept then).
Result<void> start(state::RuntimeState& shared, std::string_view device_id);
// The user's answer to the incoming request of `device_id`; accepting pairs the two machines. An
// accept whose save fails pairs nothing and leaves the request waiting for an answer.
Result<void> answer(state::RuntimeState& shared, std::string_view device_id, bool accept);
// Withdraws the outgoing request (its run tells the other machine), or clears a finished one.
void cancel_outgoing(state::RuntimeState& shared);
// Removes the machine `device_id` from the paired machines on the user's request, relinks, cuts the
// drives to it and tells clients "remote.macs". A machine that is not paired changes nothing. When
// the settings cannot be saved the request fails with the save's error and nothing changes.
Saved unpair(state::RuntimeState& shared, std::string_view device_id);
// The same for the other machine's goodbye: no request waits for it and that machine no longer
// answers as a peer, so the removal holds whatever the save does and goes to disk with the next
// save that succeeds (a failure is logged once).
void unpaired_by_peer(state::RuntimeState& shared, std::string_view device_id);
// Tells the machine of `target` that the pairing ended ("remote_pair_bye"); blocks at most for
// the connection and the goodbye's call limit. Failures are silent.
void send_bye(state::RuntimeState& shared, drive::Target target);
// Serves the candidate `device_id`: answers the hellos among `texts` through `sink` until `texts`
// closes. Each hello waits for the user on a thread of its own.
void serve_candidate(state::RuntimeState& shared, std::string device_id, std::shared_ptr<server::Sink> sink,
                     sync::Receiver<std::string> texts);
// Drops a finished ("done") outgoing request to a machine that is no longer paired.
void forget_unpaired(state::RuntimeState& shared);

// The parts of a request that the machines' operations use; exposed for the relay session.
// The run of the outgoing request `number`: connects, says hello every few seconds until an answer,
// the deadline or a cancel; pairs on success and settles the request's state.
void run_outgoing(state::RuntimeState& shared, std::uint64_t number, drive::Target target,
                  std::string device_id, std::string name, std::string pubkey, sync::Receiver<bool> cancel);
// Settles the outgoing request `number`; a request replaced or cancelled meanwhile is left alone.
void set_outgoing(state::RuntimeState& shared, std::uint64_t number, OutgoingState state);
// Drops the incoming request of `device_id`, answering its hellos "no".
void cancel_incoming(state::RuntimeState& shared, std::string_view device_id);
// Tells clients the pairing view may have changed ("remote.pair").
void tell(state::RuntimeState& shared);

}  // namespace talvo::pair
