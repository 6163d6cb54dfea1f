// The account requests: sign-in and sign-out, the account's machines as the workbench's list of
// other machines (`macs_view`) and as the account's devices (`devices_view`), removing a machine
// from the account, and pairing with another machine. The work itself is the remote layer's
// (remote/account_ops.h); these handlers read the params, run it on the request's thread and shape the
// replies.
#pragma once

#include <optional>
#include <string>

#include "base/common/error.h"
#include "core/state/shared.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// {"chip", "error", "macs", "me", "model", "name", "pairing"}: every machine of the account but this
// one with whether it is paired, drivable, can pair and drove this one lately; this machine's model
// and chip only once the machine probe has run (never waited for).
Json macs_view(agent::Shared& shared, const std::optional<std::string>& error);
// {"devices", "error", "me"}: every machine of the account, this one marked "me".
Json devices_view(agent::Shared& shared, const std::optional<std::string>& error);

Result<Reply> sign_in(Runtime& rt, const Params& params);
Result<Reply> sign_out(Runtime& rt, const Params& params);
Result<Reply> remote_macs(Runtime& rt, const Params& params);
Result<Reply> account_devices(Runtime& rt, const Params& params);
Result<Reply> account_remove_device(Runtime& rt, const Params& params);
// Pairing with another machine; each answers the Macs view.
Result<Reply> remote_pair(Runtime& rt, const Params& params);
Result<Reply> remote_pair_answer(Runtime& rt, const Params& params);
Result<Reply> remote_pair_cancel(Runtime& rt, const Params& params);
Result<Reply> remote_unpair(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
