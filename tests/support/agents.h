// Ending the agents a test started.
#pragma once

#include <chrono>
#include <vector>

#include "agents/holder.h"
#include "core/shared.h"
#include "support/fake_program.h"

namespace talvo::testing {

// Kills every agent the supervisor knows; true when each one's holder ended within `limit`.
inline bool kill_all_agents(agent::Shared& shared, std::chrono::milliseconds limit) {
  std::vector<holder::Handle> handles;
  {
    auto sup = shared.supervisor.lock();
    for (auto& [id, slot] : sup->slots) {
      if (slot.handle) {
        if (const auto* h = holder::handle_of(*slot.handle)) handles.push_back(*h);
      }
      agent::kill_agent(shared, *sup, id);
    }
  }
  bool ended = true;
  for (const auto& h : handles) ended = eventually([&] { return !h.alive(); }, limit) && ended;
  return ended;
}

}  // namespace talvo::testing
