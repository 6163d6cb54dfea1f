// The account operations on the runtime state: sign-in and sign-out, the Macs sync that announces
// this machine and keeps the account's list of machines (`state::RuntimeState::macs`), and removing a
// machine from the account.
//
// Everything here blocks (the account service, the token store, the machine probe): callers are a
// request's own thread, a loop or a relay task, never a short section under a lock. Locks: sign-in
// and sign-out hold `account_turn` for their work and wake the relay after releasing it; a sync
// pass and a removal hold `macs_turn`, and inside it the settings lock only to build this
// machine's record or to settle the paired machines. Any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/locks.h"
#include "core/state/runtime_state.h"
#include "remote/plan.h"
#include "store/settings/account_mac.h"

namespace talvo::remote {

inline constexpr std::string_view kSignInToReach = "Sign in to reach your other Macs.";
inline constexpr std::string_view kSignInToManage = "Sign in to manage your Macs.";
inline constexpr std::string_view kThisMac = "That's this Mac. Use Sign out instead.";
inline constexpr std::string_view kSyncCancelled = "macs sync cancelled";

// Checks and stores `token` (trimmed) for this machine; then marks the runtime signed in and wakes
// the relay. A failure changes nothing and is the account layer's text.
std::expected<void, std::string> sign_in(state::RuntimeState& shared, std::string_view token);
// Forgets the stored token, marks the runtime signed out, cuts every drive and wakes the relay.
void sign_out(state::RuntimeState& shared);

// One Macs sync: while signed out "Sign in to reach your other Macs." at once; else waits for a
// pass that begins after this call (the one it starts, or the next one, shared by every caller
// that asked during the running pass) and gives that pass's outcome.
state::MacsOutcome sync_macs(state::RuntimeState& shared);
// The same without waiting for the outcome (the background sync, which must not be held up by a
// slow service when the runtime stops).
void sync_macs_soon(state::RuntimeState& shared);
// Stores the account's list: settles the paired machines with it (saving the settings when they
// changed, or when an earlier change is still owed to disk; a failed save keeps the settled list,
// logged once; a dropped paired machine wakes the relay), replaces `macs` and sends "remote.macs".
void apply_macs(state::RuntimeState& shared, std::vector<account::Mac> list);
// Removes another machine from the account and applies the list that is left.
state::MacsOutcome remove_device(state::RuntimeState& shared, std::string_view device_id);

// This machine's record for the account service, from its relay identity (made when missing, and
// the settings saved), its paired machines and the machine description. A new identity whose save
// fails is not kept, and the save's error is the outcome.
Result<Json> own_record(state::RuntimeState& shared, const std::optional<plan::Machine>& machine);

}  // namespace talvo::remote
