/*
 * Keeps what backends report in two shared caches, one for option state and one for command lists,
 * and tells clients when the option state changed. A store that changes its cache copies the whole
 * cache to JSON under the cache's lock, then submits the copy to that cache's writer after the
 * lock is released. A store that changes nothing stops there, with no write and no event.
 */
#include "runtime/agent/backend_config.h"

#include <optional>
#include <string>
#include <utility>

namespace talvo::runtime {

bool remember_config_inner(state::RuntimeState& shared, std::string_view key, const Json& state) {
  std::optional<Json> copy;
  {
    auto cache = shared.config_cache.lock();
    if (!cache->put(key, state)) return false;
    copy = cache->to_json();
  }
  shared.config_cache_writer.submit(std::move(*copy));
  return true;
}

bool remember_config(state::RuntimeState& shared, std::string_view key, const Json& state) {
  if (!remember_config_inner(shared, key, state)) return false;
  emit_backend_config_changed(shared, key);
  return true;
}

bool remember_commands(state::RuntimeState& shared, std::string_view key, config::Commands::List list) {
  std::optional<Json> copy;
  {
    auto commands = shared.commands_cache.lock();
    if (!commands->put(key, std::move(list))) return false;
    copy = commands->to_json();
  }
  shared.commands_cache_writer.submit(std::move(*copy));
  return true;
}

Json attach_agy_skip(Json state, std::string_view backend, bool skip) {
  if (backend != "agy") return state;
  // With no cached state, a true `skip` still has to reach clients, so a minimal object is built
  // to carry it. Null with a false `skip` stays null.
  if (state.is_null() && skip) {
    return Json{{"options", Json::array()}, {"usage", nullptr}, {"skip_permissions", true}};
  }
  if (state.is_object()) state["skip_permissions"] = skip;
  return state;
}

void emit_backend_config_changed(state::RuntimeState& shared, std::string_view backend) {
  // Each of these three locks is dropped at the end of its own statement, so no two are held
  // together and none is held while the event is sent.
  const bool skip = shared.settings.lock()->agy_skip_permissions;
  Json config = shared.config_cache.lock()->get(backend).value_or(Json());
  std::optional<config::Commands::List> commands = shared.commands_cache.lock()->get(backend, std::nullopt);
  Json params{{"backend", std::string(backend)},
              {"config", attach_agy_skip(std::move(config), backend, skip)},
              {"commands", commands ? Json(*commands) : Json()}};
  shared.send_event("backend.config_changed", std::move(params));
}

}  // namespace talvo::runtime
