// STAND-INS until the relay layer is built: the calls the account operations and the Macs view
// make into pairing and driving. Each does what the real one does when nothing is paired or
// driven: no drive to cut, an empty pairing view, nothing to forget.
#pragma once

#include <string_view>

#include "base/json.h"
#include "core/shared.h"

namespace talvo::drive {

// Cuts every link through which this machine drives another, answering the calls still waiting
// with `message`. None exists yet.
inline void cut_all(agent::Shared& /*shared*/, std::string_view /*message*/) {}

}  // namespace talvo::drive

namespace talvo::pair {

// The pairing state's view: the incoming and the outgoing request, null when there is none.
inline Json view(agent::Shared& /*shared*/) { return Json{{"incoming", nullptr}, {"outgoing", nullptr}}; }
// Drops finished requests to machines that are no longer paired.
inline void forget_unpaired(agent::Shared& /*shared*/) {}

}  // namespace talvo::pair
