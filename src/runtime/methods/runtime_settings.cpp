// The settings requests. `get_settings` answers one flat object that joins the stored settings
// with what the runtime derives (default folders, notification permission, relay link state);
// `set_settings` applies a partial update, saves it and answers the same object.
//
// An update, whose rules are the settings store's (settings::apply_update), is applied to a copy of
// the settings, under the settings lock, and the copy replaces the stored record only once
// settings.json holds it: a refused request or a failed save leaves memory and file as they were,
// and wakes and clears nothing. A change of the user-defined
// backends then reaches the backend catalogue (still under the settings lock, so the catalogue
// follows the order of saves) and, after the lock is released, the probe tables.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/backends/backend.h"
#include "runtime/methods/runtime_handlers.h"
#include "runtime/runtime.h"
#include "store/settings/custom_backend.h"
#include "store/settings/settings.h"
#include "store/settings/settings_update.h"

namespace talvo::runtime {
namespace {

using backend::CustomBackend;
using settings::Settings;

constexpr std::uint64_t kDefaultSleepAfterMins = 1440;
constexpr std::uint64_t kDefaultAutoArchiveDays = 7;

Json path_or_null(const std::optional<std::filesystem::path>& p) {
  if (!p) return nullptr;
  return p->native();
}

template <class T>
Json value_or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

Json devices_json(const std::vector<settings::Device>& devices) {
  Json list = Json::array();
  // The device key is its relay secret: never shown.
  for (const auto& d : devices) {
    list.push_back(Json{{"id", d.id}, {"name", d.name}, {"added", d.added}, {"last_seen", d.last_seen}});
  }
  return list;
}

const CustomBackend* find_custom(const std::vector<CustomBackend>& list, std::string_view id) {
  const auto it = std::ranges::find(list, id, &CustomBackend::id);
  return it == list.end() ? nullptr : &*it;
}

// Forgets the probes of backends that are gone and makes the next requirement check probe every
// backend that is new or whose definition changed.
void refresh_probe_tables(state::RuntimeState& shared, const std::vector<CustomBackend>& before,
                          const std::vector<CustomBackend>& after) {
  shared.probe_cache.lock()->reset();
  auto states = shared.probe_states.lock();
  for (const auto& old : before) {
    if (find_custom(after, old.id) != nullptr) continue;
    states->erase(old.id);
  }
  for (const auto& now : after) {
    const CustomBackend* old = find_custom(before, now.id);
    if (old == nullptr || *old != now) (*states)[now.id].mark_changed();
  }
}

}  // namespace

Json settings_body(Runtime& rt) {
  const std::optional<bool> authorized =
      rt.shared().notifier ? rt.shared().notifier->authorized() : std::optional<bool>();
  Json body = rt.shared().settings.with([&](const Settings& s) {
    Json customs = Json::array();
    for (const auto& b : s.custom_backends) customs.push_back(b.to_json());
    return Json{
        {"acp_v2", s.acp_v2},
        {"agy_skip_permissions", s.agy_skip_permissions},
        {"auto_archive_days", s.auto_archive_days.value_or(kDefaultAutoArchiveDays)},
        {"custom_backends", std::move(customs)},
        {"default_backend", value_or_null(s.default_backend)},
        {"notify_authorized", value_or_null(authorized)},
        {"notify_done", s.notify.done},
        {"notify_needs", s.notify.needs},
        {"projects_root", path_or_null(s.projects_root)},
        {"projects_root_default", rt.paths().projects.native()},
        {"remote_devices", devices_json(s.remote.devices)},
        {"remote_pending", value_or_null(s.remote.pending)},
        {"remote_room", s.remote.room},
        {"remote_url", rt.config().relay_url},
        {"sleep_after_mins", s.sleep_after_mins.value_or(kDefaultSleepAfterMins)},
        {"tasks_hub_root", path_or_null(s.tasks_hub_root)},
        {"tasks_hub_root_default", rt.paths().tasks.native()},
        {"worktree_root", path_or_null(s.worktree_root)},
        {"worktree_root_default", rt.paths().worktrees.native()},
    };
  });
  body["remote_status"] = *rt.shared().link_status.lock();
  return body;
}

Result<Json> set_settings(Runtime& rt, const Params& params) {
  state::RuntimeState& sh = rt.shared();
  std::vector<CustomBackend> custom_before;
  std::vector<CustomBackend> custom_after;
  bool custom_changed = false;
  bool wake_link = false;
  {
    auto stored = sh.settings.lock();
    auto update = settings::apply_update(*stored, params, sh.signed_in.load(), backend::is_builtin_id);
    if (!update) return fail(std::move(update.error()));
    if (auto saved = update->next.save(rt.paths().settings()); !saved) return fail(std::move(saved.error()));
    custom_changed = update->custom_changed;
    wake_link = update->wake_link;
    if (custom_changed) {
      backend::set_custom(update->next.custom_backends);
      custom_before = std::move(stored->custom_backends);
      custom_after = update->next.custom_backends;
    }
    *stored = std::move(update->next);
  }
  if (custom_changed) refresh_probe_tables(sh, custom_before, custom_after);
  if (wake_link) sh.link_wake.notify();
  return settings_body(rt);
}

}  // namespace talvo::runtime
