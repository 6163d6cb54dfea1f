/*
 * Gives one round of an agent node its agent and prompt. A first round moves any earlier
 * transcript aside, registers a new agent, records its id on the execution, boots it and sends the
 * contract prompt. A later round only sends the follow-up prompt to the agent it is given. The
 * caller gets the backend from `pick_backend` beforehand, because that may run a program.
 * Registration, session options and force-off are settled under the registry and supervisor locks,
 * before the boot.
 */
#include "flow/nodes/node_agent.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents/supervisor/boot.h"
#include "agents/supervisor/prompt_entry.h"
#include "core/state/agent_tables.h"
#include "flow/nodes/finish.h"

namespace talvo::flow {
namespace node_agent_impl {

namespace stdfs = std::filesystem;

bool given(const std::optional<std::string>& field) { return field && !field->empty(); }

// The node's current transcript goes to its history folder under the round's number.
Result<void> archive_transcript(const Engine& engine, const NodeRound& r) {
  const auto dir = engine.run_dir(r.run.id);
  if (!dir) return {};
  const stdfs::path current = *dir / "transcripts" / transcript_name(r.scope, r.node.id);
  std::error_code ec;
  // With no run folder or no transcript there is nothing to keep, so a node's first agent passes
  // as success.
  if (!stdfs::exists(current, ec)) return {};
  const stdfs::path history = *dir / "transcripts" / "history" / std::string(r.scope) / r.node.id;
  stdfs::create_directories(history, ec);
  if (ec) return fail(error::Error::io(ec.message()));
  // The move empties the live name for the next agent. Ten-digit padding keeps names in round
  // order: round 3 becomes "0000000003.json".
  stdfs::rename(current, history / fmt::format("{:010}.json", r.round), ec);
  if (ec) return fail(error::Error::io(ec.message()));
  return {};
}

std::string agent_title(const NodeRound& r) {
  if (r.scope == "root") return std::string(r.node.label());
  return fmt::format("{} \u00b7 {}", r.node.label(), r.scope);
}

// Registers the agent and sets it up as the node's; on a failure after the registration the
// agent goes again. The agent's id.
Result<std::string> register_node_agent(state::RuntimeState& shared, const NodeRound& r,
                                        const backend::BackendSpec& spec) {
  // Both locks stay held until the return, so no other holder sees the agent half set up.
  auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
  // The registry as it was before the agent, back when a save fails.
  registry::Change change(*reg);
  // `worktree_id` is dereferenced unchecked: `spawn_node_agent` has already refused a target
  // without one.
  auto rec = agent::register_agent(*reg, *sup, *r.target.worktree_id, std::nullopt, spec.id, std::nullopt);
  if (!rec) return fail(std::move(rec.error()));
  const std::string id = rec->id;
  // The agent never ran: it has no files yet to remove, and the failed commit took its record
  // back; only the supervisor's slot is left to clear.
  auto undo = [&](error::Error e) -> Result<std::string> {
    agent::kill_agent(shared, *sup, id);
    return fail(std::move(e));
  };
  {
    registry::AgentRec& a = **reg->agent_mut(id);
    a.title_override = agent_title(r);
    a.flow = protocol::FlowTag{r.run.flow_id, r.run.id, r.node.id, std::string(r.scope)};
    if (spec.id == "agy") a.skip_permissions = true;
  }
  if (auto saved = change.commit(shared.paths.registry()); !saved) return undo(std::move(saved.error()));
  const std::optional<Json> cached = shared.config_cache.lock()->get(spec.id);
  // The assignments are parked before the boot, which `spawn_node_agent` starts only after this
  // returns.
  if (auto sets = node_config_sets(cached, r.node); !sets.empty()) sup->slot(id).parked = std::move(sets);
  if (r.node.force_off == true) {
    // Without its force-off the agent must not run: it goes with the failed save.
    registry::Change off(*reg);
    (**reg->agent_mut(id)).force_off = true;
    // The first commit has already succeeded, so `undo` no longer fits: the saved record must be
    // removed by `forget_agent` and the registry written again.
    if (auto saved = off.commit(shared.paths.registry()); !saved) {
      (void)forget_agent(shared, *reg, *sup, id);
      registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
      return fail(std::move(saved.error()));
    }
  }
  return id;
}

// Both prompts are built from the same facts; only the follow-up is also given the round number.
PromptFacts facts_of(const NodeRound& r) {
  return PromptFacts{r.run.def.name, r.run.id, r.node, r.trigger, r.target.task_target, r.task};
}

}  // namespace node_agent_impl

Result<backend::SpecRef> pick_backend(state::RuntimeState& shared, const std::optional<std::string>& name) {
  // A named backend is only looked up, not checked with `require`; `checked_backend` does that for
  // a new agent.
  if (name) return backend::get(*name);
  // The check runs the backend's program: never under the settings lock.
  if (const auto chosen = shared.settings.lock()->default_backend) {
    // A default that is unknown or fails its check is no error here: the choice falls through to
    // the probes.
    auto spec = backend::get(*chosen);
    if (spec && (*spec)->require(shared.config, shared.paths)) return spec;
  }
  const auto probes = *shared.probe_cache.lock();
  if (probes) {
    for (const auto& p : *probes) {
      if (!p.ok) continue;
      if (auto spec = backend::get(p.id)) return spec;
      // Only the first ok probe counts. With a failed, b ok and c ok, b is looked up and c is not
      // tried even if b is unknown.
      break;
    }
  }
  return fail(error::Error::backend_missing(
      "This node has no backend and the workbench has no default. Set one on the node."));
}

config::Assignments node_config_sets(const std::optional<Json>& cached, const NodeDef& node) {
  using node_agent_impl::given;
  config::Assignments base;
  // A chosen model works without cached state; with neither, the base stays empty.
  if (given(node.model)) {
    base = config::Cache::sets_with_model(cached, *node.model);
  } else if (cached) {
    base = config::Cache::sets(*cached);
  }
  std::vector<config::CategoryRequest> requests;
  if (given(node.effort)) requests.emplace_back("effort", *node.effort);
  if (given(node.mode)) requests.emplace_back("mode", *node.mode);
  // A string `fast` is requested by category like effort and mode; a boolean is handled below, and
  // an empty string is ignored.
  if (node.fast && node.fast->is_string() && !node.fast->get_ref<const std::string&>().empty())
    requests.emplace_back("fast", node.fast->get<std::string>());
  if (!requests.empty())
    base = config::Cache::merge(std::move(base), config::Cache::sets_by_category(cached, requests).sets);
  // A boolean goes straight to an option id: that of the first "model_config" option, or "fast" if
  // it has no string id or there is none. With an option of id "turbo", false yields {turbo:
  // false}, so false is sent rather than skipped.
  if (node.fast && node.fast->is_boolean()) {
    std::string id = "fast";
    if (cached && (*cached).contains("options") && (*cached)["options"].is_array()) {
      for (const auto& option : (*cached)["options"]) {
        if (!option.is_object() || !option.contains("category") || option["category"] != "model_config")
          continue;
        if (option.contains("id") && option["id"].is_string()) id = option["id"].get<std::string>();
        break;
      }
    }
    base = config::Cache::merge(std::move(base), {{id, Json(node.fast->get<bool>())}});
  }
  return base;
}

Result<void> spawn_node_agent(state::RuntimeState& shared, Engine& engine, const NodeRound& r,
                              const backend::BackendSpec& spec) {
  using namespace node_agent_impl;
  if (!r.target.worktree_id) return fail(error::Error::msg("This run has no working directory."));
  // Archiving comes before registration, so a failure here leaves no agent to undo.
  if (auto archived = archive_transcript(engine, r); !archived) return archived;
  auto id = register_node_agent(shared, r, spec);
  if (!id) return fail(std::move(id.error()));
  shared.send_event("registry.changed", Json::object());
  if (auto it = engine.runs.find(r.run.id); it != engine.runs.end())
    it->second.exec_or_new(r.scope, r.node.id).agent_id = *id;
  agent::boot_agent(shared.shared_from_this(), *id, std::nullopt);
  return send_text(shared, *id, contract_prompt(facts_of(r)));
}

Result<void> followup_node_agent(state::RuntimeState& shared, const NodeRound& r, std::string_view agent_id) {
  return send_text(shared, agent_id, followup_prompt(node_agent_impl::facts_of(r), r.round));
}

}  // namespace talvo::flow
