#include "store/settings/settings.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "base/json/json_fields.h"
#include "base/system/fs.h"

namespace talvo::settings {
namespace {

std::optional<std::string> trimmed_or_unset(std::string_view value) {
  const std::string_view t = text::trim(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<stdfs::path> path_or_unset(std::string_view value) {
  if (auto t = trimmed_or_unset(value)) return stdfs::path(*t);
  return std::nullopt;
}

std::uint64_t now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// Keeps a damaged file out of the way of the next save: renamed when possible, else copied. False
// when neither worked: the file is then still the only copy and must not be saved over.
bool keep_aside(const stdfs::path& path, std::string_view reason) {
  stdfs::path aside = path;
  aside += fmt::format(".corrupt-{}", now_secs());
  std::error_code ec;
  stdfs::rename(path, aside, ec);
  if (ec) {
    // A copy through the atomic writer, so a link at the copy's name is replaced, not followed.
    auto bytes = fs::read_file(path);
    Saved copied = bytes ? fs::write_atomic(aside, *bytes, 0600) : Saved(fail(bytes.error()));
    if (!copied) {
      log::write_stderr(fmt::format(
          "settings: {} didn't parse ({}); could not keep a copy at {} ({}); started with defaults "
          "and won't save over it\n",
          path.native(), reason, aside.native(), copied.error().fmt()));
      return false;
    }
  }
  log::write_stderr(fmt::format("settings: {} didn't parse ({}); kept it at {} and started with defaults\n",
                                path.native(), reason, aside.native()));
  return true;
}

// Why the file's text does not read as settings, when it does not.
std::optional<std::string> unreadable_reason(std::string_view text) {
  if (!text::is_utf8(text)) return "stream did not contain valid UTF-8";
  auto read = json::from_str<Settings>(text);
  if (!read) return read.error().fmt();
  return std::nullopt;
}

}  // namespace

Settings Settings::load(const stdfs::path& path) {
  const auto text = fs::read_file_if_exists(path);
  if (!text) {
    log::write_stderr(fmt::format(
        "settings: {} couldn't be read ({}); started with defaults and won't save over it until it reads\n",
        path.native(), text.error().fmt()));
    return Settings{};
  }
  if (!*text) return Settings{};
  if (auto reason = unreadable_reason(**text)) {
    keep_aside(path, *reason);
    return Settings{};
  }
  return *json::from_str<Settings>(**text);
}

Saved Settings::save(const stdfs::path& path) const {
  // The record in memory holds defaults when the file on disk did not read at start; that file may
  // be the user's only copy of custom backends and pairing keys, so it is never saved over while it
  // cannot be read, and a file that reads but does not parse is kept aside first.
  const auto current = fs::read_file_if_exists(path);
  if (!current) {
    return fail(error::Error::io(fmt::format(
        "settings: {} couldn't be read ({}), so it was not overwritten. Fix the file and try again.",
        path.native(), current.error().fmt())));
  }
  if (*current) {
    if (auto reason = unreadable_reason(**current); reason && !keep_aside(path, *reason)) {
      return fail(error::Error::io(
          fmt::format("settings: {} didn't parse and couldn't be kept aside, so it was not overwritten. Move "
                      "it away and try again.",
                      path.native())));
    }
  }
  if (path.has_parent_path()) {
    if (auto r = fs::create_dir_all(path.parent_path()); !r) return r;
  }
  // Holds the relay secret and pairing keys: owner only.
  return fs::write_atomic(path, to_text(), 0600);
}

fs::Unsaved& kept_unsaved() {
  static auto& unsaved = *new fs::Unsaved("settings");
  return unsaved;
}

bool save_kept(const Settings& settings, const stdfs::path& path) {
  return kept_unsaved().note(settings.save(path));
}

void Settings::set_worktree_root(std::string_view value) { worktree_root = path_or_unset(value); }
void Settings::set_projects_root(std::string_view value) { projects_root = path_or_unset(value); }
void Settings::set_tasks_hub_root(std::string_view value) { tasks_hub_root = path_or_unset(value); }
void Settings::set_default_backend(std::string_view value) { default_backend = trimmed_or_unset(value); }

namespace {

// clang-format off
constexpr auto kNotifyPrefs = json::record<NotifyPrefs>(
    "struct NotifyPrefs",
    json::req("needs", &NotifyPrefs::needs),
    json::req("done", &NotifyPrefs::done));
// clang-format on

// clang-format off
constexpr auto kSettings = json::record<Settings>(
    "struct Settings",
    json::opt_or_null("worktree_root", &Settings::worktree_root),
    json::def("notify", &Settings::notify),
    json::opt_or_null("default_backend", &Settings::default_backend),
    json::def("custom_backends", &Settings::custom_backends),
    json::opt_or_null("projects_root", &Settings::projects_root),
    json::opt_or_null("tasks_hub_root", &Settings::tasks_hub_root, "spaces_root"),
    json::def("remote", &Settings::remote),
    json::opt_or_null("sleep_after_mins", &Settings::sleep_after_mins),
    json::opt_or_null("auto_archive_days", &Settings::auto_archive_days),
    json::def_true("agy_skip_permissions", &Settings::agy_skip_permissions),
    json::def_true("acp_v2", &Settings::acp_v2),
    json::def("councils", &Settings::councils));
// clang-format on

}  // namespace

OJson NotifyPrefs::to_ojson() const { return kNotifyPrefs.to_ojson(*this); }
OJson Settings::to_ojson() const { return kSettings.to_ojson(*this); }

std::string Settings::to_text() const { return json::dump_pretty(to_ojson()); }

void decode(const Json& v, NotifyPrefs& out, json::Reader& r) { kNotifyPrefs.decode(v, out, r); }
void decode(const Json& v, Settings& out, json::Reader& r) { kSettings.decode(v, out, r); }

}  // namespace talvo::settings
