// The settings requests. `get_settings` answers one flat object that joins the stored settings
// with what the runtime derives (default folders, notification permission, relay link state);
// `set_settings` applies a partial update, saves it and answers the same object.
//
// An update is applied to a copy of the settings, under the settings lock, and the copy replaces
// the stored record only once settings.json holds it: a refused request or a failed save leaves
// memory and file as they were, and wakes and clears nothing. A change of the user-defined
// backends then reaches the backend catalogue (still under the settings lock, so the catalogue
// follows the order of saves) and, after the lock is released, the probe tables.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/backends/backend.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "runtime/methods/runtime_handlers.h"
#include "runtime/runtime.h"
#include "store/settings/custom_backend.h"
#include "store/settings/settings.h"

namespace talvo::runtime {
namespace {

using backend::CustomBackend;
using settings::Settings;

constexpr std::uint64_t kDefaultSleepAfterMins = 1440;
constexpr std::uint64_t kDefaultAutoArchiveDays = 7;
// A relay room id is 16 bytes in hexadecimal.
constexpr std::size_t kRoomChars = 32;

Json path_or_null(const std::optional<std::filesystem::path>& p) {
  if (!p) return nullptr;
  return p->native();
}

template <class T>
Json value_or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

// The relay link has something to serve: a room and at least one party that may use it.
bool remote_active(const settings::RemotePrefs& remote) {
  return text::char_count(remote.room) == kRoomChars &&
         (!remote.devices.empty() || remote.pending.has_value() || !remote.macs.empty());
}

Json devices_json(const std::vector<settings::Device>& devices) {
  Json list = Json::array();
  // The device key is its relay secret: never shown.
  for (const auto& d : devices) {
    list.push_back(Json{{"id", d.id}, {"name", d.name}, {"added", d.added}, {"last_seen", d.last_seen}});
  }
  return list;
}

bool is_builtin_id(std::string_view id) {
  return std::ranges::any_of(backend::builtins(), [&](const backend::SpecRef& s) { return s->id == id; });
}

// The first entry that breaks a rule decides the message.
Result<void> check_custom(const std::vector<CustomBackend>& list) {
  for (const auto& b : list) {
    if (text::trim(b.id).empty() || text::trim(b.command).empty()) {
      return fail(error::Error::msg("a custom agent needs a command"));
    }
    // The id names probe folders and cache entries, so it must stay one file name.
    if (!fs::is_plain_component(b.id)) {
      return fail(error::Error::msg(fmt::format("the id {} is not a plain name", b.id)));
    }
    if (is_builtin_id(b.id)) return fail(error::Error::msg(fmt::format("the id {} is taken", b.id)));
    if (std::ranges::count(list, b.id, &CustomBackend::id) > 1) {
      return fail(error::Error::msg(fmt::format("two custom agents share the id {}", b.id)));
    }
  }
  return {};
}

Result<std::vector<CustomBackend>> read_custom(const Json& value) {
  if (!value.is_array()) return fail(error::Error::msg("malformed custom_backends"));
  auto list = json::from_value<std::vector<CustomBackend>>(value);
  if (!list) return fail(error::Error::msg("malformed custom_backends"));
  if (auto ok = check_custom(*list); !ok) return fail(std::move(ok.error()));
  return std::move(*list);
}

// What one accepted update makes of the stored settings.
struct Update {
  Settings next;
  bool custom_changed = false;
  bool wake_link = false;
};

// A JSON string sets the text (the empty one included); any other value leaves it.
void apply_text(const Params& params, std::string_view key, Settings& s,
                void (Settings::*set)(std::string_view)) {
  if (const auto v = params.any_text(key)) (s.*set)(*v);
}

void apply_flag(const Params& params, std::string_view key, bool& out) {
  if (const auto v = params.boolean(key)) out = *v;
}

void apply_count(const Params& params, std::string_view key, std::optional<std::uint64_t>& out) {
  if (const auto v = params.opt_u64(key)) out = *v;
}

// The folder of task hubs; its older name is read only when the current one is absent, so a
// present but unusable "tasks_hub_root" hides "spaces_root".
void apply_tasks_hub_root(const Params& params, Settings& s) {
  const std::string_view key = params.member("tasks_hub_root") != nullptr ? "tasks_hub_root" : "spaces_root";
  apply_text(params, key, s, &Settings::set_tasks_hub_root);
}

// Pairing is armed only for a signed-in user; otherwise any request clears a pending code.
// Returns whether a device was removed.
bool apply_remote(const Params& params, settings::RemotePrefs& remote, bool signed_in) {
  if (const auto pair = params.boolean("remote_pair")) {
    if (*pair && signed_in) {
      remote.arm();
    } else {
      remote.disarm();
    }
  }
  const auto unpair = params.any_text("remote_unpair");
  return unpair && remote.unpair(*unpair);
}

Result<Update> apply_params(const Settings& current, const Params& params, bool signed_in) {
  Update u{current};
  Settings& s = u.next;
  apply_text(params, "worktree_root", s, &Settings::set_worktree_root);
  apply_flag(params, "notify_needs", s.notify.needs);
  apply_count(params, "sleep_after_mins", s.sleep_after_mins);
  apply_count(params, "auto_archive_days", s.auto_archive_days);
  apply_flag(params, "notify_done", s.notify.done);
  apply_flag(params, "agy_skip_permissions", s.agy_skip_permissions);
  apply_flag(params, "acp_v2", s.acp_v2);
  apply_text(params, "default_backend", s, &Settings::set_default_backend);
  if (const Json* v = params.member("custom_backends")) {
    auto list = read_custom(*v);
    if (!list) return fail(std::move(list.error()));
    if (*list != s.custom_backends) {
      s.custom_backends = std::move(*list);
      u.custom_changed = true;
    }
  }
  apply_text(params, "projects_root", s, &Settings::set_projects_root);
  apply_tasks_hub_root(params, s);

  const bool active_before = remote_active(s.remote);
  const bool removed = apply_remote(params, s.remote, signed_in);
  u.wake_link = removed || active_before != remote_active(s.remote);
  return u;
}

const CustomBackend* find_custom(const std::vector<CustomBackend>& list, std::string_view id) {
  const auto it = std::ranges::find(list, id, &CustomBackend::id);
  return it == list.end() ? nullptr : &*it;
}

// Forgets the probes of backends that are gone and makes the next requirement check probe every
// backend that is new or whose definition changed.
void refresh_probe_tables(agent::Shared& shared, const std::vector<CustomBackend>& before,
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
  agent::Shared& sh = rt.shared();
  std::vector<CustomBackend> custom_before;
  std::vector<CustomBackend> custom_after;
  bool custom_changed = false;
  bool wake_link = false;
  {
    auto stored = sh.settings.lock();
    auto update = apply_params(*stored, params, sh.signed_in.load());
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
