#include "store/settings.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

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

OJson path_or_null(const std::optional<stdfs::path>& p) {
  if (!p) return nullptr;
  return p->native();
}

template <class T>
OJson value_or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

// An optional path is read as an optional text.
void read_path(json::Fields& f, std::string_view key, std::optional<stdfs::path>& out,
               std::initializer_list<std::string_view> aliases = {}) {
  std::optional<std::string> text;
  f.opt(key, text, aliases);
  out.reset();
  if (text) out = stdfs::path(*text);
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
    auto copied = bytes ? fs::write_atomic(aside, *bytes, 0600) : Result<void>(fail(bytes.error()));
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

Result<void> Settings::save(const stdfs::path& path) const {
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

void Settings::set_worktree_root(std::string_view value) { worktree_root = path_or_unset(value); }
void Settings::set_projects_root(std::string_view value) { projects_root = path_or_unset(value); }
void Settings::set_tasks_hub_root(std::string_view value) { tasks_hub_root = path_or_unset(value); }
void Settings::set_default_backend(std::string_view value) { default_backend = trimmed_or_unset(value); }

OJson Settings::to_ojson() const {
  OJson o;
  o["worktree_root"] = path_or_null(worktree_root);
  OJson n;
  n["needs"] = notify.needs;
  n["done"] = notify.done;
  o["notify"] = std::move(n);
  o["default_backend"] = value_or_null(default_backend);
  OJson backends = OJson::array();
  for (const auto& b : custom_backends) backends.push_back(b.to_ojson());
  o["custom_backends"] = std::move(backends);
  o["projects_root"] = path_or_null(projects_root);
  o["tasks_hub_root"] = path_or_null(tasks_hub_root);
  o["remote"] = remote.to_ojson();
  o["sleep_after_mins"] = value_or_null(sleep_after_mins);
  o["auto_archive_days"] = value_or_null(auto_archive_days);
  if (agy_skip_permissions) o["agy_skip_permissions"] = true;
  if (acp_v2) o["acp_v2"] = true;
  OJson defs = OJson::array();
  for (const auto& c : councils) defs.push_back(c.to_ojson());
  o["councils"] = std::move(defs);
  return o;
}

std::string Settings::to_text() const { return json::dump_pretty(to_ojson()); }

void decode(const Json& v, NotifyPrefs& out, json::Reader& r) {
  json::Fields f(v, r, "struct NotifyPrefs");
  if (!f.valid()) return;
  f.req("needs", out.needs);
  f.req("done", out.done);
}

void decode(const Json& v, Settings& out, json::Reader& r) {
  json::Fields f(v, r, "struct Settings");
  if (!f.valid()) return;
  read_path(f, "worktree_root", out.worktree_root);
  f.def("notify", out.notify);
  f.opt("default_backend", out.default_backend);
  f.def("custom_backends", out.custom_backends);
  read_path(f, "projects_root", out.projects_root);
  read_path(f, "tasks_hub_root", out.tasks_hub_root, {"spaces_root"});
  f.def("remote", out.remote);
  f.opt("sleep_after_mins", out.sleep_after_mins);
  f.opt("auto_archive_days", out.auto_archive_days);
  f.def("agy_skip_permissions", out.agy_skip_permissions);
  f.def("acp_v2", out.acp_v2);
  f.def("councils", out.councils);
}

}  // namespace talvo::settings
