/*
 * Clears an agent from the shared tables to three depths: sleep, kill, then drop, which also
 * erases the registry record. Dropping returns what remove_files needs to delete the agent's files
 * afterwards.
 */
#include "core/state/agent_tables.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace talvo::agent {

namespace {

template <class Table>
void forget(Table& table, std::string_view agent_id) {
  // An id with no entry is left alone, so forgetting it twice changes nothing.
  table.with([&](auto& map) {
    if (const auto it = map.find(agent_id); it != map.end()) map.erase(it);
  });
}

}  // namespace

void sleep_agent(state::RuntimeState& shared, Supervisor& sup, std::string_view agent_id) {
  sup.slot(agent_id).on_sleep();
  forget(shared.catalog_stamps, agent_id);
}

void kill_agent(state::RuntimeState& shared, Supervisor& sup, std::string_view agent_id) {
  sup.slot(agent_id).on_kill();
  forget(shared.catalog_stamps, agent_id);
  forget(shared.config_states, agent_id);
  forget(shared.live_transcripts, agent_id);
}

Dropped drop_agent(state::RuntimeState& shared, registry::Registry& reg, Supervisor& sup,
                   std::string_view agent_id) {
  Dropped out{std::string(agent_id), nullptr, reg.agent(agent_id).has_value()};
  out.blocks =
      shared.live_transcripts.with([&](const LiveTranscripts& live) { return blocks_of(live, agent_id); });
  // Must follow the read above, since the kill erases the live transcript that `blocks` comes
  // from.
  if (out.recorded) kill_agent(shared, sup, agent_id);
  std::erase_if(reg.agents, [&](const registry::AgentRec& a) { return a.id == agent_id; });
  return out;
}

void remove_files(const state::RuntimeState& shared, const Dropped& dropped) {
  if (!dropped.recorded) return;
  // With an error_code, remove reports failure instead of throwing, so a handle that can't be
  // removed doesn't keep the transcript from being tried.
  std::error_code ec;
  if (auto handle = shared.paths.agent_handle(dropped.agent_id)) std::filesystem::remove(*handle, ec);
  if (auto file = shared.paths.agent_transcript(dropped.agent_id)) std::filesystem::remove(*file, ec);
}

}  // namespace talvo::agent
