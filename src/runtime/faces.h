// The narrow faces the runtime fills from its state for the layers below that take one instead of
// the whole state. A filled face lends references into the state, nothing copied, so it sees the
// state as it is at each use; where a face carries a hold on the state, work it starts in the
// background keeps the state alive through it.
#pragma once

#include "base/sync/locks.h"
#include "core/state/runtime_state.h"
#include "usage/scan.h"

namespace talvo::runtime {

// The usage scan's face: the data root's folders, the usage home, the settings, the registry, the
// scan state and the scan lock, with a hold on the state.
inline usage::scan::Ledger usage_ledger(state::RuntimeState& shared) {
  return {shared.paths,      shared.config,     shared.settings,          shared.registry,
          shared.usage_scan, shared.usage_turn, shared.shared_from_this()};
}

}  // namespace talvo::runtime
