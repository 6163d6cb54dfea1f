// Pairing two machines of one account: the calls the relay session makes into it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "core/shared.h"
#include "wire/server.h"

namespace talvo::pair {

// Serves a machine of the account that is not paired yet: its opened texts until `texts` closes,
// answering through `sink`.
void serve_candidate(agent::Shared& shared, std::string device_id, std::shared_ptr<server::Sink> sink,
                     sync::Receiver<std::string> texts);

// Forgets the paired machine `device_id`.
void unpair(agent::Shared& shared, std::string_view device_id);

}  // namespace talvo::pair
