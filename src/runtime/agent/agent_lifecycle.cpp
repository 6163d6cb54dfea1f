// The boot these requests start is detached: it reports its own failure ("agent.boot_failed"),
// and the new boot sequence number taken under the locks supersedes any older boot or resume of
// the agent still under way. The record's change is saved before the agent is stopped: a save that
// fails is the request's error, stops nothing and leaves the record as it was.
#include "runtime/agent/agent_lifecycle.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "agents/supervisor/boot.h"
#include "agents/supervisor/to_holder.h"
#include "agents/transcript/transcript_cache.h"
#include "core/state/agent_tables.h"
#include "core/state/runtime_state.h"
#include "runtime/runtime.h"

namespace talvo::runtime {

namespace agent_lifecycle_impl {

// The automatic restarts after holder deaths count again from zero.
void forget_restart_count(agent::Supervisor& sup, std::string_view agent_id) {
  if (auto it = sup.slots.find(agent_id); it != sup.slots.end()) it->second.keepalive = 0;
}

// Removes the agent's live transcript from the table and hands it over (null without one).
agent::SharedBlocks take_live_transcript(state::RuntimeState& shared, std::string_view agent_id) {
  auto live = shared.live_transcripts.lock();
  const auto it = live->find(agent_id);
  if (it == live->end()) return nullptr;
  agent::SharedBlocks blocks = std::move(it->second);
  live->erase(it);
  return blocks;
}

Reply ok_with_fast_snapshot(Runtime& rt, Json body = Json{{"ok", true}}) {
  return Reply(std::move(body), rt.snapshot_mode(SnapshotMode::fast), SnapshotKind::complete);
}

}  // namespace agent_lifecycle_impl

Result<Reply> reopen_agent(Runtime& rt, std::string_view agent_id, bool clear) {
  using namespace agent_lifecycle_impl;
  state::RuntimeState& shared = rt.shared();
  std::uint64_t seq = 0;
  std::shared_ptr<const agent::Blocks> cancelled;
  std::optional<std::string> session;
  {
    auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
    auto rec = reg->agent_mut(agent_id);
    if (!rec) return fail(error::Error::unknown_agent());
    if ((*rec)->status == protocol::AgentStatus::lost) return fail(error::Error::lost());
    if (!clear) session = (*rec)->grok_session_id;
    registry::Change change(*reg);
    registry::AgentRec& agent = **rec;
    agent.status = protocol::AgentStatus::idle;
    agent.unread_done = false;
    agent.unread_count = 0;
    agent.grok_pid.reset();
    if (clear) {
      agent.grok_session_id.reset();
      agent.session_cwd.reset();
    }
    if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));

    forget_restart_count(*sup, agent_id);
    // A restart keeps the conversation on screen while the agent comes back up on the same session;
    // the stopped holder's open requests show as cancelled.
    if (!clear) cancelled = agent::cancel_live_needs(shared, agent_id);
    agent::SharedBlocks kept = clear ? nullptr : take_live_transcript(shared, agent_id);
    // The hub note is owed to the agent, not to its holder: it comes with the prompt that follows
    // the restart (a hub mount marks the agent to restart and to get it).
    const bool hub_note = std::exchange(sup->slot(agent_id).hub_note, false);
    agent::kill_agent(shared, *sup, agent_id);
    sup->slot(agent_id).hub_note = hub_note;
    if (kept && !kept->empty()) shared.live_transcripts.lock()->insert_or_assign(std::string(agent_id), kept);
    seq = sup->mark_starting(agent_id);
  }
  // Removed once the locks are free (a removal waits for a save of the file under way); it counts
  // as the file's newest save, so a late save of the stopped holder does not bring it back.
  if (clear) transcript::remove_cached(shared.paths.agent_transcript(agent_id));
  agent::save_cancelled_needs(shared, agent_id, session, std::move(cancelled));
  rt.emit_registry();
  (void)agent::boot_agent_seq(rt.shared_ptr(), std::string(agent_id), std::nullopt, seq);
  return ok_with_fast_snapshot(rt);
}

Result<Reply> restart_agent(Runtime& rt, const Params& params) {
  auto id = params.text("agent_id");
  if (!id) return fail(std::move(id.error()));
  return reopen_agent(rt, *id, false);
}

Result<Reply> clear_agent(Runtime& rt, const Params& params) {
  auto id = params.text("agent_id");
  if (!id) return fail(std::move(id.error()));
  return reopen_agent(rt, *id, true);
}

Result<Reply> respawn_agent(Runtime& rt, const Params& params) {
  using namespace agent_lifecycle_impl;
  auto id = params.text("agent_id");
  if (!id) return fail(std::move(id.error()));
  state::RuntimeState& shared = rt.shared();
  std::optional<std::uint64_t> seq;
  std::shared_ptr<const agent::Blocks> cancelled;
  std::optional<std::string> session;
  {
    auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
    forget_restart_count(*sup, *id);
    auto rec = reg->agent_mut(*id);
    if (!rec) return fail(error::Error::unknown_agent());
    if ((*rec)->status == protocol::AgentStatus::lost) return fail(error::Error::lost());
    {
      auto stamps = shared.catalog_stamps.lock();
      (void)sup->drop_dead_holder(*id, *stamps);
    }
    // A boot under way is not superseded, and a live holder is not replaced.
    if (!sup->is_starting(*id) && !sup->has_holder(*id)) {
      registry::Change change(*reg);
      (*rec)->status = protocol::AgentStatus::idle;
      if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
      // The dead holder's open requests went with it.
      cancelled = agent::cancel_live_needs(shared, *id);
      session = (*rec)->grok_session_id;
      seq = sup->mark_starting(*id);
    }
  }
  if (seq) {
    agent::save_cancelled_needs(shared, *id, session, std::move(cancelled));
    rt.emit_registry();
    (void)agent::boot_agent_seq(rt.shared_ptr(), *id, std::nullopt, *seq);
  }
  return ok_with_fast_snapshot(rt);
}

Result<Reply> wake_agent(Runtime& rt, const Params& params) {
  auto id = params.text("agent_id");
  if (!id) return fail(std::move(id.error()));
  state::RuntimeState& shared = rt.shared();
  {
    auto sup = shared.supervisor.lock();
    if (sup->has_holder(*id) || sup->is_starting(*id)) return Reply(Json{{"ok", true}, {"woke", false}});
  }
  if (auto resumed = agent::resume_agent(shared, *id); !resumed) return fail(std::move(resumed.error()));
  return Reply(Json{{"ok", true}, {"woke", true}});
}

}  // namespace talvo::runtime
