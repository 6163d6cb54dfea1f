/*
 * Learns a backend's options and commands by starting its agent once, and serves them to clients
 * from the caches. A request either forces a probe, probes on demand or only reads the caches. The
 * probe body notes fingerprint, version, generation and a sequence number before the agent starts,
 * then stores what came back and records the outcome. The probe states and both caches are shared
 * with other threads, so each is locked briefly and what was noted at the start decides what may
 * still be written at the end.
 */
#include "runtime/agent/config_probe.h"

#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/backends/acp_launch.h"
#include "agents/backends/backend.h"
#include "agents/backends/pi_bridge.h"
#include "agents/backends/sessions.h"
#include "base/common/log.h"
#include "core/config/config.h"
#include "runtime/agent/backend_config.h"
#include "runtime/agent/backend_list.h"
#include "runtime/runtime.h"

namespace talvo::runtime {
namespace config_probe_impl {

// The choices of the state's model option (the first whose category is "model"); null when it
// has none.
Json model_choices(const std::optional<Json>& state) {
  // Every way of having no model list ends in null, so two states without one compare equal and
  // don't count as a model change.
  if (!state || !state->is_object()) return nullptr;
  const auto options = state->find("options");
  if (options == state->end() || !options->is_array()) return nullptr;
  for (const Json& option : *options) {
    if (option.is_object() && option.value("category", Json()) == "model") {
      const auto choices = option.find("options");
      return choices == option.end() ? Json() : *choices;
    }
  }
  return nullptr;
}

// Reads the options and commands the backend's agent reports when a session opens in `cwd`.
Result<sessions::ProbedConfig> run_reader(state::RuntimeState& shared, const backend::BackendSpec& spec,
                                          const std::filesystem::path& cwd) {
  if (auto ok = spec.require_async(shared.config, shared.paths); !ok) return fail(std::move(ok.error()));
  std::error_code ec;
  std::filesystem::create_directories(cwd, ec);
  const bool acp_v2 = shared.settings.with([](const settings::Settings& s) { return s.acp_v2; });
  auto cmd = spec.command(shared.config, shared.paths, cwd);
  if (!cmd) return fail(std::move(cmd.error()));
  const acp::EnvPairs env = spec.env(shared.config);
  sessions::ConfigProbe probe;
  // The starter borrows `cmd`, `env` and `cwd` by reference, so it must not be called after this
  // function returns.
  probe.start = [&]() -> Result<acp::AcpChild> {
    if (spec.speaks_pi) return pi::spawn(cmd->program, cmd->args, env, cwd);
    return acp::spawn(cmd->program, cmd->args, env, cwd);
  };
  probe.name = spec.name;
  probe.cwd = cwd.string();
  probe.v2 = acp::wants_v2(spec, acp_v2);
  probe.model_picker = spec.model_picker;
  probe.grok_models = spec.legacy_models;
  return sessions::read_config(probe);
}

}  // namespace config_probe_impl

Result<void> read_backend_config(state::RuntimeState& shared, const std::string& backend_id) {
  using namespace config_probe_impl;
  // Read before the agent starts: a change made while it runs is then not recorded as already
  // seen.
  const auto fingerprint = current_fingerprint(shared, backend_id);
  const auto version = known_backend_version(shared, backend_id);
  // A backend without an entry counts as generation 0. The number is compared again after the
  // probe to tell whether the entry was reset meanwhile.
  const std::uint64_t generation = shared.probe_states.with([&](auto& states) {
    const auto it = states.find(backend_id);
    return it == states.end() ? std::uint64_t{0} : it->second.generation;
  });
  // fetch_add returns the old value, so a counter at 6 gives this probe 7. The stamp is taken
  // before the work, so a probe that starts later has a higher one.
  const std::uint64_t seq = shared.stamp_counter.fetch_add(1) + 1;

  // The lambda gathers an unknown backend, an invalid id and a failed run into one result, so that
  // a single branch below records and logs them.
  auto probed = [&]() -> Result<sessions::ProbedConfig> {
    auto spec = backend::get(backend_id);
    if (!spec) return fail(std::move(spec.error()));
    const auto cwd = shared.paths.probe_cwd(backend_id);
    if (!cwd) return fail(error::Error::msg(fmt::format("invalid backend id: {}", backend_id)));
    return run_reader(shared, **spec, *cwd);
  }();
  if (!probed) {
    const std::string why = probed.error().fmt();
    log::write_stderr(fmt::format("[config] probe {}: {}\n", backend_id, why));
    shared.probe_states.with([&](auto& states) {
      auto& state = states[backend_id];
      // With another generation the outcome belongs to an outdated state and the entry stays as it
      // is; the failure is still logged and returned.
      if (state.generation != generation) return;
      state.failed_at = std::chrono::steady_clock::now();
      state.seen_fingerprint = fingerprint;
      state.seen_version = version;
      state.changed = false;
    });
    return fail(error::Error::msg(why));
  }

  const Json fresh = config::state(probed->options, std::nullopt);
  const bool commands_changed = remember_commands(shared, backend_id, std::move(probed->commands));
  // Must be read before the new state is stored: it supplies the choices to carry over and is the
  // old side of the model comparison.
  const std::optional<Json> cached = shared.config_cache.lock()->get(backend_id);
  const Json stored = cached ? config::Cache::refreshed(*cached, fresh) : fresh;
  const bool options_changed = remember_config_inner(shared, backend_id, stored);
  // The cache is read again, so the comparison uses what was really kept and not what was meant to
  // be stored.
  const bool models_changed =
      model_choices(cached) != model_choices(shared.config_cache.lock()->get(backend_id));

  shared.probe_states.with([&](auto& states) {
    auto& state = states[backend_id];
    if (state.generation == generation) {
      state.probed_at = std::chrono::steady_clock::now();
      state.failed_at.reset();
      state.seen_fingerprint = fingerprint;
      state.seen_version = version;
      state.changed = false;
    }
    // Stamps rise even when the generation moved on, and max keeps them from falling: a probe with
    // 7 that ends after one with 9 leaves 9. Zero means not stamped yet, so the first probe stamps
    // without a change.
    if (options_changed || state.config_seq == 0) state.config_seq = std::max(state.config_seq, seq);
    if (models_changed || !cached || state.catalog_stamp == 0) {
      state.catalog_stamp = std::max(state.catalog_stamp, seq);
    }
  });
  // Announced after the stamps are written, so a listener that asks at once finds the new ones.
  if (commands_changed || options_changed) emit_backend_config_changed(shared, backend_id);
  return {};
}

std::optional<Json> probe_backend_config(state::RuntimeState& shared, const std::string& backend_id) {
  const auto fingerprint = current_fingerprint(shared, backend_id);
  const auto version = known_backend_version(shared, backend_id);
  const ProbeDue due = shared.probe_states.with([&](auto& states) {
    const auto it = states.find(backend_id);
    return check_probe_state(it == states.end() ? nullptr : &it->second, fingerprint, version,
                             std::chrono::seconds(shared.config.probe_ttl_secs));
  });
  const bool cached = shared.config_cache.lock()->get(backend_id).has_value();
  if (cached && shared.commands_cache.lock()->has(backend_id)) {
    // An entry that isn't due, or whose last failure is cooling down, starts nothing; the cached
    // state is returned either way.
    if (due.due && !due.cooling) start_backend_probe(shared, backend_id, false);
  } else if (!due.cooling) {
    (void)run_backend_probe(shared, backend_id, false);
  }
  return shared.config_cache.lock()->get(backend_id);
}

Result<Reply> backend_config(Runtime& rt, const Params& params) {
  auto id = params.text("backend");
  if (!id) return fail(std::move(id.error()));
  state::RuntimeState& shared = rt.shared();
  std::optional<Json> state;
  // "refresh" wins when both flags are set, and it is the one path on which a probe failure
  // reaches the client.
  if (params.flag("refresh")) {
    if (auto done = run_backend_probe(shared, *id, true); !done) return fail(std::move(done.error()));
    state = shared.config_cache.lock()->get(*id);
  } else if (params.flag("probe")) {
    state = probe_backend_config(shared, *id);
  } else {
    state = shared.config_cache.lock()->get(*id);
  }
  const bool skip = *id == "agy" &&
                    shared.settings.with([](const settings::Settings& s) { return s.agy_skip_permissions; });
  const auto project = params.opt_text("project_id");
  const auto commands = shared.commands_cache.lock()->get(
      *id, project ? std::optional<std::string_view>(*project) : std::nullopt);
  // Missing commands or options are sent as null, which a client can tell from an empty list.
  return Reply(Json{{"commands", commands ? Json(*commands) : Json()},
                    {"config", attach_agy_skip(state.value_or(Json()), *id, skip)}});
}

}  // namespace talvo::runtime
