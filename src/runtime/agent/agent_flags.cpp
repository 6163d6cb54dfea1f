// A skip-permissions change reaches the agent only through a new session start, so the agent is
// restarted in place: what the user queued and the option choices parked for the session survive
// the restart, while open permission requests of the stopped session can no longer be answered and
// are shown as cancelled. The new flag is saved before the agent is stopped: a save that fails
// refuses the change and leaves the agent as it was.
#include "runtime/agent/agent_flags.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agents/holder/holder_msg.h"
#include "agents/supervisor/boot.h"
#include "agents/supervisor/to_holder.h"
#include "core/state/agent_tables.h"
#include "core/state/runtime_state.h"
#include "runtime/runtime.h"
#include "wire/snapshot.h"

namespace talvo::runtime {

namespace agent_flags_impl {

constexpr std::string_view kAgy = "agy";

// What of the agent survives its restart, taken out of the supervisor before the stop.
struct Kept {
  std::optional<queue::PromptQueue> queue;
  std::vector<std::pair<std::string, Json>> parked;
  agent::SharedBlocks live;
  // The live transcript as its pending needs were cancelled, to be saved; null when none was.
  std::shared_ptr<const agent::Blocks> cancelled;
};

// Takes the queue (its turn settled), the parked choices and the live transcript, the latter with
// its pending needs cancelled.
Kept take_kept(state::RuntimeState& shared, agent::Supervisor& sup, const registry::AgentRec& rec) {
  Kept kept;
  agent::AgentSlot& slot = sup.slot(rec.id);
  slot.keepalive = 0;
  kept.queue = std::exchange(slot.queue, std::nullopt);
  if (kept.queue) kept.queue->settle();
  kept.parked = std::exchange(slot.parked, {});

  kept.cancelled = agent::cancel_live_needs(shared, rec.id);
  auto live = shared.live_transcripts.lock();
  if (const auto it = live->find(rec.id); it != live->end()) kept.live = it->second;
  return kept;
}

// Puts back what survives; empty things stay out. The caller holds the supervisor lock.
void put_back(state::RuntimeState& shared, agent::Supervisor& sup, const std::string& agent_id, Kept& kept) {
  if (kept.live && !kept.live->empty()) shared.live_transcripts.lock()->insert_or_assign(agent_id, kept.live);
  agent::AgentSlot& slot = sup.slot(agent_id);
  if (kept.queue && !kept.queue->waiting.empty()) slot.queue = std::move(kept.queue);
  if (!kept.parked.empty()) slot.parked = std::move(kept.parked);
}

// The stored default follows a person's choice; settings.json is written before memory changes.
Result<void> store_skip_default(state::RuntimeState& shared, bool on) {
  auto settings = shared.settings.lock();
  if (settings->agy_skip_permissions == on) return {};
  settings::Settings next = *settings;
  next.agy_skip_permissions = on;
  if (auto saved = next.save(shared.paths.settings()); !saved) return fail(std::move(saved.error()));
  *settings = std::move(next);
  return {};
}

Result<std::string> agent_id_of(const Params& params) { return params.text("agent_id"); }

}  // namespace agent_flags_impl

Result<Reply> set_skip_permissions(Runtime& rt, const Params& params) {
  using namespace agent_flags_impl;
  auto id = agent_id_of(params);
  if (!id) return fail(std::move(id.error()));
  const auto on = params.boolean("on");
  if (!on) return fail(error::Error::msg("missing on"));
  state::RuntimeState& shared = rt.shared();

  std::optional<std::uint64_t> seq;
  std::shared_ptr<const agent::Blocks> cancelled;
  std::optional<std::string> session;
  {
    auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
    auto found = reg->agent_mut(*id);
    if (!found) return fail(error::Error::unknown_agent());
    registry::AgentRec& rec = **found;
    if (rec.status == protocol::AgentStatus::lost) return fail(error::Error::lost());
    if (rec.backend != kAgy) return fail(error::Error::msg("only Antigravity supports Skip Permissions"));
    if (rec.flow) return fail(error::Error::msg("Agentflow Antigravity nodes keep Skip Permissions on"));
    if (!rec.flow_editor) {
      if (auto stored = store_skip_default(shared, *on); !stored) return fail(std::move(stored.error()));
    }
    if (rec.skip_permissions != *on) {
      registry::Change change(*reg);
      rec.skip_permissions = *on;
      rec.status = protocol::AgentStatus::idle;
      rec.grok_pid.reset();
      if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
      Kept kept = take_kept(shared, *sup, rec);
      cancelled = kept.cancelled;
      session = rec.grok_session_id;
      agent::kill_agent(shared, *sup, rec.id);
      put_back(shared, *sup, rec.id, kept);
      seq = sup->mark_starting(rec.id);
    }
  }
  if (seq) {
    rt.emit_registry();
    agent::save_cancelled_needs(shared, *id, session, std::move(cancelled));
    (void)agent::boot_agent_seq(rt.shared_ptr(), *id, std::nullopt, *seq);
  }
  return Reply(Json{{"ok", true}}, rt.snapshot_mode(SnapshotMode::fast), SnapshotKind::complete);
}

Result<Reply> set_auto_allow(Runtime& rt, const Params& params) {
  using namespace agent_flags_impl;
  auto id = agent_id_of(params);
  if (!id) return fail(std::move(id.error()));
  const bool on = params.boolean("on").value_or(false);
  state::RuntimeState& shared = rt.shared();

  protocol::Snapshot snap;
  {
    auto reg = shared.registry.lock();
    auto found = reg->agent_mut(*id);
    if (!found) return fail(error::Error::unknown_agent());
    registry::Change change(*reg);
    registry::AgentRec& rec = **found;
    rec.auto_allow = on;
    // Turning it off for an agentflow node's agent must outweigh the run's own default.
    if (rec.flow) rec.force_off = !on;
    if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
    snap = registry::snapshot_bare(*reg);
  }
  bool told = true;
  {
    auto sup = shared.supervisor.lock();
    if (sup->has_holder(*id)) told = agent::send_to_holder(*sup, *id, holder::msg::AutoAllow{on}).has_value();
  }
  // The record changed and was saved even when its holder could not be told.
  rt.emit_registry();
  if (!told) return fail(error::Error::holder("disconnected"));
  return Reply(Json{{"ok", true}}, std::move(snap), SnapshotKind::registry);
}

Result<Reply> set_agent_title(Runtime& rt, const Params& params) {
  using namespace agent_flags_impl;
  auto id = agent_id_of(params);
  if (!id) return fail(std::move(id.error()));
  state::RuntimeState& shared = rt.shared();

  auto reg = shared.registry.lock();
  auto found = reg->agent_mut(*id);
  if (!found) return fail(error::Error::unknown_agent());
  registry::Change change(*reg);
  (*found)->title_override = params.trimmed("title");
  if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
  rt.emit_registry();
  return Reply(Json{{"ok", true}}, registry::snapshot_bare(*reg), SnapshotKind::registry);
}

Result<Reply> mark_viewed(Runtime& rt, const Params& params) {
  using namespace agent_flags_impl;
  auto id = agent_id_of(params);
  if (!id) return fail(std::move(id.error()));
  state::RuntimeState& shared = rt.shared();

  protocol::Snapshot snap;
  {
    auto reg = shared.registry.lock();
    if (auto found = reg->agent_mut(*id)) {
      (*found)->unread_done = false;
      (*found)->unread_count = 0;
    }
    // That the user looked is a record of what happened, not a change to refuse: it is kept
    // whatever the save does, and the tick saves again.
    registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
    snap = registry::snapshot_bare(*reg);
  }
  rt.emit_registry();
  return Reply(Json{{"ok", true}}, std::move(snap), SnapshotKind::registry);
}

}  // namespace talvo::runtime
