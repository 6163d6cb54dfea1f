// Ending the agents a test started.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/holder/holder.h"
#include "agents/supervisor/prompt_entry.h"
#include "core/state/agent_tables.h"
#include "core/state/runtime_state.h"
#include "support/fake_program.h"

namespace talvo::testing {

// Kills every agent the supervisor knows; true when each one's holder ended within `limit`.
inline bool kill_all_agents(state::RuntimeState& shared, std::chrono::milliseconds limit) {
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

// The events named `method` that reached `events` since it was last read; reads it empty.
inline std::size_t count_events(sync::Subscriber<protocol::Frame>& events, std::string_view method) {
  std::size_t n = 0;
  while (auto got = events.try_recv()) {
    if (const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got)) {
      if (const auto* e = (*frame)->as_event(); e != nullptr && e->method == method) ++n;
    }
  }
  return n;
}

// A copy of the agent's registry record; a blank one, failing the test, when it has none.
inline registry::AgentRec agent_record(state::RuntimeState& shared, const std::string& id) {
  auto reg = shared.registry.lock();
  auto rec = reg->agent(id);
  EXPECT_TRUE(rec) << "no record of agent " << id;
  return rec ? **rec : registry::AgentRec{};
}

// Enters a plain text prompt into the agent's queue, built as for an agent working in `cwd`. The
// caller holds the supervisor lock.
inline Result<queue::Effect> enter_text(const state::RuntimeState& shared, agent::Supervisor& sup,
                                        const std::filesystem::path& cwd, std::string_view agent_id,
                                        std::string_view text) {
  const std::filesystem::path roots[] = {cwd};
  auto prompt = agent::build_prompt(shared.config, cwd, roots, std::nullopt, text, {}, {}, {}, false, true);
  if (!prompt) return fail(prompt.error());
  return agent::enter_prompt(sup, agent_id, std::move(*prompt));
}

}  // namespace talvo::testing
