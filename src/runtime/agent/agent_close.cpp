// Removing files never fails a close: an agent whose files were never written, or whose folder is
// already gone, closes all the same. An id that is not a plain path component yields no path (the
// data root's path builders refuse it), so nothing outside the agent's own files is ever removed.
#include "runtime/agent/agent_close.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agents/transcript/transcript_cache.h"
#include "core/state/agent_tables.h"
#include "core/state/runtime_state.h"
#include "council/editor.h"
#include "flow/nodes/finish.h"
#include "runtime/agent/agent_create.h"
#include "runtime/agent/prompt_notes.h"
#include "runtime/runtime.h"
#include "store/councils/council_records.h"
#include "wire/snapshot.h"

namespace talvo::runtime {

namespace agent_close_impl {

namespace stdfs = std::filesystem;

void remove_quietly(const std::optional<stdfs::path>& path) {
  if (!path) return;
  std::error_code ec;
  stdfs::remove(*path, ec);
}

void remove_tree_quietly(const std::optional<stdfs::path>& path) {
  if (!path) return;
  std::error_code ec;
  stdfs::remove_all(*path, ec);
}

// Stops the agent and leaves nothing of it in the supervisor: once its record is gone, no table
// may keep an entry that a later agent or a late event could pick up. The caller holds the
// supervisor lock.
void forget_agent(state::RuntimeState& shared, agent::Supervisor& sup, const std::string& agent_id) {
  agent::kill_agent(shared, sup, agent_id);
  sup.slots.erase(agent_id);
}

void remove_agent_files(state::RuntimeState& shared, const std::string& agent_id) {
  remove_quietly(shared.paths.agent_handle(agent_id));
  transcript::remove_cached(shared.paths.agent_transcript(agent_id));
}

// The draft a closed agent was the last editor of: it goes with it. A saved council never does.
std::optional<std::string> orphaned_draft(const registry::Registry& reg, const registry::AgentRec& closed) {
  if (!closed.council_editor || !council::is_draft_id(*closed.council_editor)) return std::nullopt;
  const bool still_edited = std::ranges::any_of(
      reg.agents, [&](const registry::AgentRec& a) { return a.council_editor == closed.council_editor; });
  if (still_edited) return std::nullopt;
  return closed.council_editor;
}

}  // namespace agent_close_impl

Result<Reply> close_agent(Runtime& rt, const Params& params) {
  using namespace agent_close_impl;
  auto id = params.text("agent_id");
  if (!id) return fail(std::move(id.error()));
  state::RuntimeState& shared = rt.shared();

  std::string closed_id;
  std::optional<std::string> orphan;
  std::optional<protocol::Snapshot> snapshot;
  {
    auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
    auto found = reg->agent(*id);
    if (!found) return fail(error::Error::unknown_agent());
    const registry::AgentRec closed = **found;
    closed_id = closed.id;

    // The record goes first; the agent is stopped and forgotten only once that is saved, so a
    // refused close leaves it as it was.
    registry::Change change(*reg);
    std::erase_if(reg->agents, [&](const registry::AgentRec& a) { return a.id == closed.id; });
    orphan = orphaned_draft(*reg, closed);
    if (const auto* task = reg->task_for_worktree(closed.worktree_id)) {
      const std::string task_id = task->id;
      (void)reg->sync_task_lead(task_id);
    }
    if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
    forget_agent(shared, *sup, closed.id);
    forget_promoted_lead(shared, closed.id);
    snapshot = registry::snapshot_bare(*reg);
  }
  // The draft and the agent's files go once the locks are free (the council engine is never
  // locked with the registry; removing files waits on the disk).
  if (orphan) council::drop_draft(shared, *orphan);
  remove_agent_files(shared, closed_id);
  remove_tree_quietly(shared.paths.agent_attachments_dir(closed_id));
  rt.emit_registry();
  return Reply(Json{{"ok", true}}, std::move(*snapshot), SnapshotKind::registry);
}

void kill_worktree_agents(Runtime& rt, registry::Registry& reg, std::string_view worktree_id) {
  for (const auto& a : reg.agents) {
    if (a.worktree_id == worktree_id) forget_promoted_lead(rt.shared(), a.id);
  }
  kill_worktree_agents_with(rt, reg, worktree_id);
}

std::vector<registry::AgentRec> stop_worktree_agents(Runtime& rt, registry::Registry& reg,
                                                     std::string_view worktree_id) {
  state::RuntimeState& shared = rt.shared();
  std::vector<registry::AgentRec> stopped;
  if (std::ranges::any_of(reg.agents,
                          [&](const registry::AgentRec& a) { return a.worktree_id == worktree_id; })) {
    auto sup = shared.supervisor.lock();
    for (auto& a : reg.agents) {
      if (a.worktree_id != worktree_id) continue;
      agent::sleep_agent(shared, *sup, a.id);
      a.grok_pid.reset();
      if (a.status == protocol::AgentStatus::running || a.status == protocol::AgentStatus::needs) {
        a.status = protocol::AgentStatus::idle;
      }
      stopped.push_back(a);
    }
  }
  rt.terms().kill_worktree(worktree_id);
  return stopped;
}

std::vector<registry::AgentRec> Runtime::stop_worktree_agents(registry::Registry& reg,
                                                              std::string_view worktree_id) {
  return runtime::stop_worktree_agents(*this, reg, worktree_id);
}

void Runtime::kill_worktree_agents(registry::Registry& reg, std::string_view worktree_id) {
  runtime::kill_worktree_agents(*this, reg, worktree_id);
}

void Runtime::kill_worktree_agents_with(registry::Registry& reg, std::string_view worktree_id) {
  runtime::kill_worktree_agents_with(*this, reg, worktree_id);
}

// A running run whose worktree or task goes away ends as failed; its workspace is kept.
void Runtime::doom(std::string_view run_id) {
  auto engine = shared().flows.lock();
  const auto run = engine->runs.find(std::string(run_id));
  if (run == engine->runs.end() || !run->second.live()) return;
  run->second.touched = true;
  flow::finish_run(shared(), *engine, run_id, flow::RunStatus::failed);
}

void kill_worktree_agents_with(Runtime& rt, registry::Registry& reg, std::string_view worktree_id) {
  using namespace agent_close_impl;
  state::RuntimeState& shared = rt.shared();
  std::vector<std::string> ids;
  for (const auto& a : reg.agents) {
    if (a.worktree_id == worktree_id) ids.push_back(a.id);
  }
  if (!ids.empty()) {
    auto sup = shared.supervisor.lock();
    for (const auto& id : ids) {
      forget_agent(shared, *sup, id);
      remove_agent_files(shared, id);
    }
  }
  std::erase_if(reg.agents, [&](const registry::AgentRec& a) { return a.worktree_id == worktree_id; });
  rt.terms().kill_worktree(worktree_id);
}

}  // namespace talvo::runtime
