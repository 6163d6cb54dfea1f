// The create request. Its course: check the backend and the worktree with no lock held; register
// the record and apply the caller's choices under the registry and supervisor locks; save; release
// both locks; announce; start the boot; with `wait`, wait for it with no lock held.
//
// A registry that cannot be saved refuses the create: the record and the supervisor's slot are
// taken back before the locks are let go, nothing is announced and no boot starts, so a retry
// makes exactly one agent.
#include "runtime/agent/agent_create.h"

#include "runtime/fission.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agents/supervisor/boot.h"
#include "base/common/text.h"
#include "core/config/config_cache.h"
#include "council/editor.h"
#include "git/git.h"
#include "runtime/agent/backend_config.h"
#include "runtime/agent/backend_list.h"
#include "runtime/runtime.h"
#include "store/councils/council_records.h"
#include "store/registry/registry.h"
#include "tasks/records/fixed_worktree.h"
#include "wire/server.h"
#include "wire/snapshot.h"

namespace talvo::runtime {

namespace agent_create_impl {

namespace stdfs = std::filesystem;

// How often a waiting create looks whether its client is still there.
constexpr auto kGoneCheck = std::chrono::milliseconds(200);
// How much longer than the boot's own limit a waiting create waits by default.
constexpr std::uint64_t kWaitPastBootSecs = 2;
// Longer waits are cut to this, so the deadline stays far inside the clock's range.
constexpr std::uint64_t kMaxWaitSecs = std::uint64_t{10} * 365 * 24 * 3600;
constexpr std::string_view kAgy = "agy";

Result<backend::SpecRef> chosen_backend(state::RuntimeState& shared, const Params& params) {
  Result<backend::SpecRef> spec = [&]() -> Result<backend::SpecRef> {
    if (auto named = params.trimmed("backend")) return backend::get(*named);
    return default_backend(shared);
  }();
  if (!spec) return spec;
  if (auto ok = (*spec)->require_async(shared.config, shared.paths); !ok) return fail(std::move(ok.error()));
  return spec;
}

// What the caller chose, read once before any lock is taken.
struct Choices {
  std::string backend_id;
  std::string worktree_id;
  std::optional<std::string> council_editor;
  std::optional<std::string> flow_editor;
  std::optional<std::string> session_id;
  std::optional<std::string> summary;
  std::optional<std::string> from_agent;
  bool auto_allow = false;
  bool wait = false;
  std::uint64_t wait_secs = 0;
  // Skip-permissions: the top-level flag and the one inside `config`.
  std::optional<bool> skip_top;
  std::optional<bool> skip_config;
  // (category, value) in the order model, effort, mode, fast.
  std::vector<config::CategoryRequest> option_requests;

  bool editor() const { return flow_editor.has_value() || council_editor.has_value(); }
};

void read_config(const Params& params, Choices& c) {
  const Json* config = params.member("config");
  if (config == nullptr || !config->is_object()) return;
  // A `skip_permissions` of the wrong type hides `skipPermissions`: the snake-case key wins even
  // when it is unusable.
  if (auto it = config->find("skip_permissions"); it != config->end()) {
    if (it->is_boolean()) c.skip_config = it->get<bool>();
  } else if (auto alt = config->find("skipPermissions"); alt != config->end() && alt->is_boolean()) {
    c.skip_config = alt->get<bool>();
  }
  for (const char* key : {"model", "effort", "mode", "fast"}) {
    auto it = config->find(key);
    if (it != config->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      c.option_requests.emplace_back(key, it->get<std::string>());
    }
  }
}

// The agy skip-permissions rule: the agent's own value, and the new stored default (none: the
// default stays). Editors always skip; a person's explicit choice becomes the next default, an
// agent's never does.
std::pair<bool, std::optional<bool>> skip_permissions_for(const Choices& c, bool stored_default) {
  bool agent_value = stored_default;
  if (c.editor()) {
    agent_value = true;
  } else if (c.skip_top) {
    agent_value = *c.skip_top;
  } else if (c.skip_config) {
    agent_value = *c.skip_config;
  }
  std::optional<bool> new_default;
  if (!c.editor() && !c.from_agent) {
    if (c.skip_config) {
      new_default = *c.skip_config;
    } else if (c.skip_top && !c.session_id) {
      new_default = *c.skip_top;
    }
  }
  return {agent_value, new_default};
}

// Applies the option choices to the new agent: the settings it can take are parked for the
// attach, a person's choices become the backend's remembered ones. The keys nothing could take.
std::vector<std::string> apply_option_requests(state::RuntimeState& shared, agent::Supervisor& sup,
                                               const Choices& c, std::string_view agent_id) {
  if (c.option_requests.empty()) return {};
  const std::optional<Json> cached = shared.config_cache.lock()->get(c.backend_id);
  auto placed = config::Cache::sets_by_category(cached, c.option_requests);
  if (!c.from_agent && cached) {
    Json state = *cached;
    for (const auto& [option_id, value] : placed.sets)
      state = config::Cache::preview(state, option_id, value);
    (void)remember_config(shared, c.backend_id, state);
  }
  if (!placed.sets.empty()) {
    auto& slot = sup.slot(agent_id);
    slot.parked = config::Cache::merge(std::move(slot.parked), placed.sets);
  }
  return std::move(placed.missing);
}

// Everything done under the registry and supervisor locks.
struct Registered {
  std::string agent_id;
  std::uint64_t seq = 0;
  std::vector<std::string> config_skipped;
};

// Either a new agent, or the reply naming the agent that already holds the session.
using Registration = std::variant<Registered, Reply>;

Result<Registration> register_under_locks(state::RuntimeState& shared, const Choices& c) {
  auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
  if (c.session_id) {
    auto holder = std::ranges::find(reg->agents, c.session_id, &registry::AgentRec::grok_session_id);
    if (holder != reg->agents.end()) {
      return Registration(Reply(Json{{"agent", holder->to_json()}, {"existing", true}},
                                registry::snapshot_bare(*reg), SnapshotKind::registry));
    }
  }
  registry::Change change(*reg);
  auto rec = agent::register_agent(*reg, *sup, c.worktree_id, c.session_id, c.backend_id, c.summary);
  if (!rec) return fail(std::move(rec.error()));
  const std::string id = rec->id;
  // A refused create leaves nothing: neither the record nor the slot the registration started.
  const auto refuse = [&](error::Error why) -> Result<Registration> {
    change.take_back();
    sup->slots.erase(id);
    return fail(std::move(why));
  };
  registry::AgentRec& agent = **reg->agent_mut(id);

  if (c.editor() || c.auto_allow) {
    agent.auto_allow = true;
    agent.flow_editor = c.flow_editor;
    agent.council_editor = c.council_editor;
  }
  if (c.backend_id == kAgy) {
    auto settings = shared.settings.lock();
    const auto [value, new_default] = skip_permissions_for(c, settings->agy_skip_permissions);
    if (new_default && *new_default != settings->agy_skip_permissions) {
      // The new default replaces the old one only once it is on disk.
      settings::Settings next = *settings;
      next.agy_skip_permissions = *new_default;
      if (auto saved = next.save(shared.paths.settings()); !saved) return refuse(std::move(saved.error()));
      *settings = std::move(next);
    }
    agent.skip_permissions = value;
  }
  if (c.from_agent && *c.from_agent != id) agent.spawned_by = c.from_agent;
  if (const auto* task = reg->task_for_worktree(c.worktree_id)) {
    const std::string task_id = task->id;
    (void)reg->sync_task_lead(task_id);
  }

  if (c.wait) {
    // The agent's coming up counts as a finished turn the user has not looked at yet.
    registry::AgentRec& fresh = **reg->agent_mut(id);
    fresh.unread_done = true;
    fresh.unread_count = 1;
    fresh.touch();
  }
  if (auto saved = change.commit(shared.paths.registry()); !saved) return refuse(std::move(saved.error()));
  Registered out;
  out.agent_id = id;
  out.config_skipped = apply_option_requests(shared, *sup, c, id);
  out.seq = sup->boot_seq_of(id);
  return Registration(std::move(out));
}

// Waits for the boot with no lock held; its failure, the time running out, or the client leaving
// (looked at every kGoneCheck) is the request's error. The boot goes on either way.
Result<void> wait_for_boot(std::future<std::optional<std::string>>& boot, const Registered& r,
                           std::uint64_t wait_secs) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::min(wait_secs, kMaxWaitSecs));
  const std::stop_token gone = server::client_gone();
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (boot.wait_for(std::min<std::chrono::steady_clock::duration>(left, kGoneCheck)) ==
        std::future_status::ready)
      break;
    if (gone.stop_requested()) return fail(error::Error::msg("the client left before the agent came up"));
    if (left <= kGoneCheck) return fail(error::Error::spawn_timeout(wait_secs, r.agent_id));
  }
  std::optional<std::string> failure;
  try {
    failure = boot.get();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) return fail(error::Error::boot_failed(r.agent_id, std::move(*failure)));
  return {};
}

}  // namespace agent_create_impl

std::uint64_t default_wait_secs(bool resuming) {
  const agent::ReadyTimeouts limits = agent::ready_timeouts();
  const auto boot = resuming ? limits.boot_with_session : limits.boot;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(boot.count(), 0)) +
         agent_create_impl::kWaitPastBootSecs;
}

// The kept backend list, or a fresh one shared with any probe already running; a failed probe
// reads as an empty list.
std::vector<backend::BackendProbe> probe_backends(state::RuntimeState& shared) {
  if (auto kept = *shared.probe_cache.lock()) return *kept;
  auto probes = probe_backends_singleflight(shared);
  return probes ? std::move(*probes) : std::vector<backend::BackendProbe>{};
}

Result<backend::SpecRef> default_backend(state::RuntimeState& shared) {
  const auto preferred = shared.settings.with([](const settings::Settings& s) { return s.default_backend; });
  if (preferred) {
    // A default that cannot run gives way to the probes without a word.
    if (auto spec = backend::get(*preferred); spec && (*spec)->require_async(shared.config, shared.paths)) {
      return spec;
    }
  }
  for (const auto& probe : probe_backends(shared)) {
    if (!probe.ok) continue;
    if (auto spec = backend::get(probe.id)) return spec;
    break;
  }
  return fail(error::Error::backend_missing("no agent CLI found. Install one, or pass --backend."));
}

Result<Reply> create_agent(Runtime& rt, const Params& params) {
  using namespace agent_create_impl;
  state::RuntimeState& shared = rt.shared();
  if (auto ok = guard_flow_node_fission(rt, "create_agent", params); !ok) return fail(std::move(ok.error()));

  Choices c;
  c.wait = params.flag("wait");
  auto spec = chosen_backend(shared, params);
  if (!spec) return fail(std::move(spec.error()));
  c.backend_id = (*spec)->id;

  c.council_editor = params.trimmed("council_editor");
  if (c.council_editor) {
    if (auto ready = council::prepare_editor(shared, *c.council_editor, params.member("council_draft"));
        !ready)
      return fail(std::move(ready.error()));
    auto wt = council::editor_worktree(shared);
    if (!wt) return fail(std::move(wt.error()));
    c.worktree_id = std::move(*wt);
  } else {
    auto wt = params.text("worktree_id");
    if (!wt) return fail(std::move(wt.error()));
    c.worktree_id = std::move(*wt);
  }
  c.session_id = params.opt_text("session_id");
  c.summary = params.trimmed("summary");
  c.flow_editor = params.trimmed("flow_editor");
  c.from_agent = params.opt_text("from_agent");
  c.auto_allow = params.flag("auto_allow");
  c.skip_top = params.boolean("skip_permissions");
  c.wait_secs = params.opt_u64("wait_secs").value_or(default_wait_secs(c.session_id.has_value()));
  read_config(params, c);

  auto registration = register_under_locks(shared, c);
  if (!registration) return fail(std::move(registration.error()));
  if (auto* existing = std::get_if<Reply>(&*registration)) return std::move(*existing);
  auto& r = std::get<Registered>(*registration);

  rt.emit_registry();
  auto boot = agent::boot_agent_seq(rt.shared_ptr(), r.agent_id, c.session_id, r.seq);
  if (c.wait) {
    if (auto up = wait_for_boot(boot, r, c.wait_secs); !up) return fail(std::move(up.error()));
    rt.emit_registry();
  }

  Json agent_json = shared.registry.with([&](const registry::Registry& reg) -> Json {
    auto rec = reg.agent(r.agent_id);
    return rec ? (*rec)->to_json() : Json(nullptr);
  });
  if (agent_json.is_null()) return fail(error::Error::unknown_agent());
  Json body{{"agent", std::move(agent_json)}, {"config_skipped", r.config_skipped}};
  return Reply(std::move(body), rt.snapshot_mode(SnapshotMode::fast), SnapshotKind::complete);
}

}  // namespace talvo::runtime
