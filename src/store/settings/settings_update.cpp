#include "store/settings/settings_update.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/system/fs.h"

namespace talvo::settings {
namespace {

using backend::CustomBackend;
using params::Params;

// A relay room id is 16 bytes in hexadecimal.
constexpr std::size_t kRoomChars = 32;

// The first entry that breaks a rule decides the message.
Result<void> check_custom(const std::vector<CustomBackend>& list, const IsBuiltin& builtin) {
  for (const auto& b : list) {
    if (text::trim(b.id).empty() || text::trim(b.command).empty()) {
      return fail(error::Error::msg("a custom agent needs a command"));
    }
    // The id names probe folders and cache entries, so it must stay one file name.
    if (!fs::is_plain_component(b.id)) {
      return fail(error::Error::msg(fmt::format("the id {} is not a plain name", b.id)));
    }
    if (builtin(b.id)) return fail(error::Error::msg(fmt::format("the id {} is taken", b.id)));
    if (std::ranges::count(list, b.id, &CustomBackend::id) > 1) {
      return fail(error::Error::msg(fmt::format("two custom agents share the id {}", b.id)));
    }
  }
  return {};
}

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
bool apply_remote(const Params& params, RemotePrefs& remote, bool signed_in) {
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

}  // namespace

Result<std::vector<CustomBackend>> read_custom(const Json& value, const IsBuiltin& builtin) {
  if (!value.is_array()) return fail(error::Error::msg("malformed custom_backends"));
  auto list = json::from_value<std::vector<CustomBackend>>(value);
  if (!list) return fail(error::Error::msg("malformed custom_backends"));
  if (auto ok = check_custom(*list, builtin); !ok) return fail(std::move(ok.error()));
  return std::move(*list);
}

Result<Update> apply_update(const Settings& current, const Params& params, bool signed_in,
                            const IsBuiltin& builtin) {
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
    auto list = read_custom(*v, builtin);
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

bool remote_active(const RemotePrefs& remote) {
  return text::char_count(remote.room) == kRoomChars &&
         (!remote.devices.empty() || remote.pending.has_value() || !remote.macs.empty());
}

}  // namespace talvo::settings
