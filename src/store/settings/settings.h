// The user's preferences, kept in settings.json in the data root: where new worktrees, managed
// projects and task hubs go, which notifications are posted, the default and user-defined
// backends, the idle-sleep and auto-archive periods, two backend switches, the council
// definitions and this Mac's pairing preferences.
//
// A plain value. The runtime keeps one behind a plain mutex; the in-memory record is
// authoritative and every change is followed by a save of the whole file (mode 0600, through
// settings.json.tmp and a rename) under that lock. The file may be the only copy of the user's
// custom backends and pairing keys, so defaults never replace it: a file that does not parse is
// moved aside as settings.json.corrupt-<secs> before the defaults are used, and a file that exists
// but cannot be read is not saved over until it reads again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/system/fs.h"
#include "store/councils/council_records.h"
#include "store/settings/custom_backend.h"
#include "store/settings/remote_prefs.h"

namespace talvo::settings {

namespace stdfs = std::filesystem;

struct NotifyPrefs {
  bool needs = true;  // post when an agent waits for the user
  bool done = true;   // post when an agent finishes a turn

  OJson to_ojson() const;
  friend bool operator==(const NotifyPrefs&, const NotifyPrefs&) = default;
};

struct Settings {
  std::optional<stdfs::path> worktree_root;
  NotifyPrefs notify;
  std::optional<std::string> default_backend;
  std::vector<backend::CustomBackend> custom_backends;
  std::optional<stdfs::path> projects_root;
  std::optional<stdfs::path> tasks_hub_root;
  RemotePrefs remote;
  std::optional<std::uint64_t> sleep_after_mins;   // unset: 1440; 0: never
  std::optional<std::uint64_t> auto_archive_days;  // unset: 7; 0: off
  bool agy_skip_permissions = false;
  bool acp_v2 = false;
  std::vector<council::CouncilDef> councils;

  // The settings at `path`, or the defaults when the file is missing or unreadable (one line on
  // standard error says why it was unreadable). A file that does not read as settings is renamed
  // to "<path>.corrupt-<secs>" (copied when it cannot be renamed) and one line says so.
  static Settings load(const stdfs::path& path);

  // Writes the whole record, pretty, keys in declaration order, no final line feed. Refused while
  // a file at `path` cannot be read, or does not parse and cannot be kept aside as `load` does.
  // A request saves a changed copy and keeps it only once this succeeds.
  Saved save(const stdfs::path& path) const;

  // Each trims white space; an empty result unsets the field. No other check.
  void set_worktree_root(std::string_view value);
  void set_projects_root(std::string_view value);
  void set_tasks_hub_root(std::string_view value);
  void set_default_backend(std::string_view value);

  // The file form.
  OJson to_ojson() const;
  std::string to_text() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Saves a change the runtime made to the settings with no request waiting for it (what a relay
// session or the account's machine list recorded): the change stays in memory whatever the save
// does and reaches the disk with the next save that succeeds. A failure is logged once; while one
// is owed (`kept_unsaved().pending()`), the writers of such changes save again at their next pass
// even when they change nothing. True when the save succeeded.
bool save_kept(const Settings& settings, const stdfs::path& path);
fs::Unsaved& kept_unsaved();

void decode(const Json& v, NotifyPrefs& out, json::Reader& r);
// Every key optional; "spaces_root" is read as tasks_hub_root; a repeated key is an error.
void decode(const Json& v, Settings& out, json::Reader& r);

}  // namespace talvo::settings
