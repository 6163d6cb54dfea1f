// STAND-IN until the relay session is built: the Macs view's question whether another machine
// drove this one lately. It answers as the real one does when nothing is linked: no.
#pragma once

#include <string_view>

#include "core/shared.h"

namespace talvo::remote {

// Whether the machine `device_id` sent this one a request less than 60 s ago (the driven table).
inline bool driving_me(agent::Shared& /*shared*/, std::string_view /*device_id*/) { return false; }

}  // namespace talvo::remote
