#include "runtime/agent/agent_options.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "agents/acp/acp_term.h"
#include "agents/holder/holder.h"
#include "agents/holder/holder_msg.h"
#include "agents/supervisor/boot.h"
#include "agents/supervisor/to_holder.h"
#include "core/agents/queue.h"
#include "core/agents/supervisor.h"
#include "core/config/config.h"
#include "core/config/config_cache.h"
#include "core/state/agent_tables.h"
#include "runtime/agent/backend_config.h"
#include "runtime/faces.h"
#include "runtime/runtime.h"
#include "store/registry/registry.h"
#include "usage/agy.h"
#include "usage/scan.h"
#include "wire/protocol.h"

namespace talvo::runtime {

namespace {

using protocol::AgentStatus;

constexpr std::string_view kNoAnswer = "the agent didn't answer the switch";
constexpr std::string_view kBusyMessage =
    "Finish or stop the current turn before switching to a newly added model.";
constexpr std::string_view kFlowMessage =
    "Workflow nodes keep their session model. Edit the node to change models for future runs.";
constexpr std::string_view kCannotReloadMessage =
    "This agent can't reload its session in place. Start a new chat to use newly added models.";

std::atomic<std::int64_t> g_switch_wait_ms{20'000};

Json or_null(const std::optional<Json>& value) { return value ? *value : Json(nullptr); }

std::optional<Json> cached_catalog(state::RuntimeState& shared, std::string_view backend) {
  return shared.config_cache.with([&](const config::Cache& cache) { return cache.get(backend); });
}

std::optional<Json> live_state(state::RuntimeState& shared, std::string_view agent_id) {
  return shared.config_states.with([&](const agent::ConfigStates& states) -> std::optional<Json> {
    const auto it = states.find(agent_id);
    if (it == states.end()) return std::nullopt;
    return it->second;
  });
}

std::uint64_t agent_stamp(state::RuntimeState& shared, std::string_view agent_id) {
  return shared.catalog_stamps.with([&](const agent::CatalogStamps& stamps) {
    const auto it = stamps.find(agent_id);
    return it == stamps.end() ? std::uint64_t{0} : it->second;
  });
}

// Whether the backend's model catalog moved on after the agent's session reported its models. A
// backend no probe has looked at has no stamp and is never newer.
bool catalog_newer(state::RuntimeState& shared, std::string_view backend, std::uint64_t stamp) {
  return shared.probe_states.with([&](const std::map<std::string, agent::BackendProbeState>& states) {
    const auto it = states.find(std::string(backend));
    return it != states.end() && stamp < it->second.catalog_stamp;
  });
}

// The saved state carried onto the backend's catalog, else whichever of the two exists.
std::optional<Json> saved_or_catalog(const std::optional<Json>& saved, const std::optional<Json>& catalog) {
  if (saved && catalog) return config::Cache::refreshed(*saved, *catalog);
  return saved ? saved : catalog;
}

// An asleep agy agent's context meter, read from its own transcript under the usage home, becomes
// the config's usage when the config has none; a failed read leaves the config as it was.
void add_agy_meter(state::RuntimeState& shared, const std::string& session_id, Json& config) {
  if (!config.is_object()) return;
  if (const auto it = config.find("usage"); it != config.end() && !it->is_null()) return;
  const std::filesystem::path home = usage::scan::home(usage_ledger(shared));
  if (home.empty()) return;
  std::optional<Json> meter;
  if (const auto fault = sync::contain([&] { meter = usage::agy::latest_context(home, session_id); })) return;
  if (meter) config["usage"] = std::move(*meter);
}

bool can_reload(const registry::AgentRec& rec) {
  return rec.can_reload && rec.grok_session_id.has_value() && !rec.flow.has_value();
}

// One option change as the request reads it.
struct Change {
  std::string agent_id;
  std::string config_id;
  Json value;
  std::uint64_t id = 0;  // names the change in the holder line and in its answer
};

// What the request found and did under the registry and supervisor locks.
struct Parked {
  std::string backend;  // empty without a record
  std::optional<Json> state;
};
struct Sent {};
struct Refused {
  Json body;
};
struct Reloading {
  std::string backend;
  Json state;    // the agent's state until its session is up again
  Json preview;  // the backend's catalog with the choice made
  std::uint64_t seq = 0;
};
using Step = std::variant<Parked, Sent, Refused, Reloading>;

// A save that fails is the answer: the record and the parked choice are both taken back.
Result<Step> park(state::RuntimeState& shared, const Change& c, registry::Registry& reg,
                  agent::Supervisor& sup) {
  registry::Change change(reg);
  Parked out;
  if (auto rec = reg.agent_mut(c.agent_id)) {
    out.backend = (*rec)->backend;
    if (auto base = saved_or_catalog((*rec)->config, cached_catalog(shared, out.backend))) {
      out.state = config::Cache::preview(*base, c.config_id, c.value);
      (*rec)->config = *out.state;
    }
  }
  if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
  // Earlier entries stay: they are applied in order, so the latest choice of an option wins.
  sup.slot(c.agent_id).parked.emplace_back(c.config_id, c.value);
  return Step(std::move(out));
}

// A model that the running session does not offer but the backend's catalog does: only a new
// session can take it.
bool needs_reload(const Change& c, const std::optional<Json>& live, const std::optional<Json>& catalog) {
  if (!live || !catalog) return false;
  const bool model_option =
      config::is_model_config_id(*live, c.config_id) || config::is_model_config_id(*catalog, c.config_id);
  return model_option && !config::model_has_choice(*live, c.value) &&
         config::model_has_choice(*catalog, c.value);
}

// Anything a restart would cut short: a turn, a start, queued work being released, work the
// holder runs outside a turn, a terminal the agent started.
bool busy_for_reload(const agent::Supervisor& sup, const registry::AgentRec& rec, std::string_view agent_id) {
  if (rec.status == AgentStatus::running || rec.status == AgentStatus::needs) return true;
  if (sup.is_starting(agent_id)) return true;
  if (const agent::AgentSlot* slot = sup.find(agent_id); slot != nullptr && slot->queue && slot->queue->busy)
    return true;
  const holder::Offturn off = holder::offturn(agent_id);
  if (!off.tasks.empty() || !off.terminals.empty() || off.busy) return true;
  return acp_term::terms().any_live(agent_id);
}

Refused refusal(std::string_view code, std::string_view message, const Json& merged) {
  Json body{
      {"ok", false}, {"code", code}, {"reload_required", true}, {"message", message}, {"config", merged}};
  if (code == "reload_unsupported") body["can_reload"] = false;
  return Refused{std::move(body)};
}

Result<Step> reload(state::RuntimeState& shared, const Change& c, registry::Registry& reg,
                    agent::Supervisor& sup, registry::AgentRec& rec, const Json& live, const Json& catalog) {
  const Json merged = config::merge_catalog_models(live, catalog);
  if (busy_for_reload(sup, rec, c.agent_id)) return Step(refusal("busy", kBusyMessage, merged));
  if (rec.flow) return Step(refusal("reload_unsupported", kFlowMessage, merged));
  if (!rec.can_reload || !rec.grok_session_id)
    return Step(refusal("reload_unsupported", kCannotReloadMessage, merged));
  if (rec.status == AgentStatus::lost) return fail(error::Error::lost());

  Reloading out;
  out.backend = rec.backend;
  out.state = config::prepare_model_reload(live, catalog, c.config_id, c.value);
  out.preview = config::Cache::preview(catalog, c.config_id, c.value);
  // The record goes to disk before the agent is stopped: a save that fails stops nothing.
  registry::Change change(reg);
  rec.config = out.state;
  rec.status = AgentStatus::idle;
  rec.grok_pid.reset();
  if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));

  // What the user sees and what is owed to the agent outlive its holder: the transcript stays on
  // screen while it restarts, waiting prompts go out once it is up, the hub note comes with the
  // next prompt.
  agent::AgentSlot& before = sup.slot(c.agent_id);
  before.keepalive = 0;
  const agent::SharedBlocks transcript =
      shared.live_transcripts.with([&](const agent::LiveTranscripts& live_blocks) -> agent::SharedBlocks {
        const auto it = live_blocks.find(c.agent_id);
        return it == live_blocks.end() ? nullptr : it->second;
      });
  std::optional<queue::PromptQueue> queue = std::exchange(before.queue, std::nullopt);
  if (queue) queue->settle();
  const bool hub_note = std::exchange(before.hub_note, false);

  agent::kill_agent(shared, sup, c.agent_id);

  if (transcript && !transcript->empty()) {
    shared.live_transcripts.with(
        [&](agent::LiveTranscripts& live_blocks) { live_blocks.insert_or_assign(c.agent_id, transcript); });
  }
  agent::AgentSlot& after = sup.slot(c.agent_id);
  if (queue && !queue->waiting.empty()) after.queue = std::move(queue);
  after.hub_note = hub_note;
  // The boot applies it once the session is up: that is what selects the new model.
  after.parked = {{c.config_id, c.value}};
  out.seq = sup.mark_starting(c.agent_id);
  return Step(std::move(out));
}

Result<Step> under_locks(state::RuntimeState& shared, const Change& c) {
  auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
  if (!sup->has_holder(c.agent_id)) return park(shared, c, *reg, *sup);
  auto found = reg->agent_mut(c.agent_id);
  if (!found) return fail(error::Error::unknown_agent());
  registry::AgentRec& rec = **found;
  const std::optional<Json> live = live_state(shared, c.agent_id);
  const std::optional<Json> catalog = cached_catalog(shared, rec.backend);
  if (needs_reload(c, live, catalog)) return reload(shared, c, *reg, *sup, rec, *live, *catalog);
  auto sent = agent::send_to_holder(*sup, c.agent_id, holder::msg::SetConfig{c.id, c.config_id, c.value});
  if (!sent) return fail(std::move(sent.error()));
  return Step(Sent{});
}

bool is_answer(const Json& params, const Change& c) {
  if (!params.is_object()) return false;
  const auto agent = params.find("agent_id");
  const auto id = params.find("id");
  return agent != params.end() && *agent == c.agent_id && id != params.end() && id->is_number() &&
         *id == Json(c.id);
}

// The params of the holder's answer to the change; nothing when the time ran out or the
// subscription lost frames or closed (the answer may have been among them).
std::optional<Json> await_answer(sync::Subscriber<protocol::Frame>& frames, const Change& c) {
  const sync::Deadline deadline =
      sync::deadline_after(std::chrono::milliseconds(g_switch_wait_ms.load(std::memory_order_relaxed)));
  for (;;) {
    auto got = frames.recv_until(deadline);
    if (!got) return std::nullopt;
    const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got);
    if (frame == nullptr) return std::nullopt;
    const protocol::Event* event = (*frame)->as_event();
    if (event == nullptr || event->method != "agent.config_result") continue;
    if (is_answer(event->params, c)) return event->params;
  }
}

Json member_or_null(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

Result<Reply> finish_sent(state::RuntimeState& shared, const Change& c, const Json& answer) {
  const bool ok = member_or_null(answer, "ok") == Json(true);
  const Json config = member_or_null(answer, "config");
  const Json message = member_or_null(answer, "message");
  const std::optional<Json> cleaned = ok ? config::Cache::clean(config) : std::nullopt;

  std::optional<std::string> backend;
  std::uint64_t stamp = 0;
  {
    auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
    stamp = agent_stamp(shared, c.agent_id);
    if (auto rec = reg->agent_mut(c.agent_id)) {
      backend = (*rec)->backend;
      if (cleaned) {
        // The session took the change already: its record is kept whatever the save does.
        (*rec)->config = *cleaned;
        registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
      }
    }
  }

  bool merge = false;
  std::optional<Json> catalog;
  if (backend) {
    catalog = cached_catalog(shared, *backend);
    merge = catalog && catalog_newer(shared, *backend, stamp);
    if (cleaned) {
      // A session older than the catalog must not shrink the backend's model list to its own.
      (void)remember_config(shared, *backend,
                            merge ? config::Cache::preview(*catalog, c.config_id, c.value) : *cleaned);
    }
  }
  Json shown = merge && config.is_object() ? config::merge_catalog_models(config, *catalog) : config;
  return Reply(Json{{"ok", ok}, {"message", message}, {"config", std::move(shown)}});
}

}  // namespace

Result<Reply> agent_config(Runtime& rt, const Params& params) {
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));
  state::RuntimeState& shared = rt.shared();

  std::string backend;
  std::optional<Json> saved;
  std::optional<Json> live;
  std::optional<std::string> session_id;
  bool reloadable = false;
  std::uint64_t stamp = 0;
  {
    auto reg = shared.registry.lock();
    auto rec = reg->agent(*agent_id);
    if (!rec) return Reply(Json{{"cached", true}, {"can_reload", false}, {"config", nullptr}});
    backend = (*rec)->backend;
    saved = (*rec)->config;
    session_id = (*rec)->grok_session_id;
    reloadable = can_reload(**rec);
    auto sup = shared.supervisor.lock();
    if (sup->has_holder(*agent_id)) live = live_state(shared, *agent_id);
    stamp = agent_stamp(shared, *agent_id);
  }

  const std::optional<Json> catalog = cached_catalog(shared, backend);
  if (live) {
    const bool merge = catalog && catalog_newer(shared, backend, stamp);
    Json config = merge ? config::merge_catalog_models(*live, *catalog) : *live;
    return Reply(Json{{"cached", false}, {"can_reload", reloadable}, {"config", std::move(config)}});
  }
  std::optional<Json> config = saved_or_catalog(saved, catalog);
  if (backend == "agy" && config && session_id) add_agy_meter(shared, *session_id, *config);
  return Reply(Json{{"cached", true}, {"can_reload", reloadable}, {"config", or_null(config)}});
}

Result<Reply> set_agent_config(Runtime& rt, const Params& params) {
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));
  auto config_id = params.text("config_id");
  if (!config_id) return fail(std::move(config_id.error()));
  state::RuntimeState& shared = rt.shared();
  const Change c{.agent_id = std::move(*agent_id),
                 .config_id = std::move(*config_id),
                 .value = params.raw("value", Json(nullptr)),
                 .id = agent::next_option_change_id()};
  // Subscribed before the line can reach the holder, so a quick answer is not missed.
  auto frames = shared.events.subscribe();

  auto step = under_locks(shared, c);
  if (!step) return fail(std::move(step.error()));

  if (auto* parked = std::get_if<Parked>(&*step)) {
    if (parked->state && remember_config_inner(shared, parked->backend, *parked->state))
      emit_backend_config_changed(shared, parked->backend);
    return Reply(Json{{"ok", true}, {"parked", true}, {"config", or_null(parked->state)}});
  }
  if (auto* refused = std::get_if<Refused>(&*step)) return Reply(std::move(refused->body));
  if (auto* reloading = std::get_if<Reloading>(&*step)) {
    if (remember_config_inner(shared, reloading->backend, reloading->preview))
      emit_backend_config_changed(shared, reloading->backend);
    rt.emit_registry();
    (void)agent::boot_agent_seq(rt.shared_ptr(), c.agent_id, std::nullopt, reloading->seq);
    return Reply(Json{{"ok", true}, {"reloading", true}, {"config", std::move(reloading->state)}},
                 rt.snapshot_mode(SnapshotMode::full), SnapshotKind::complete);
  }

  auto answer = await_answer(frames, c);
  if (!answer) return fail(error::Error::msg(std::string(kNoAnswer)));
  return finish_sent(shared, c, *answer);
}

void set_switch_wait_for_testing(std::chrono::milliseconds wait) { g_switch_wait_ms.store(wait.count()); }

}  // namespace talvo::runtime
