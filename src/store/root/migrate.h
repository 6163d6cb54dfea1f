// The one-time move from the legacy data root ("vesk" beside "talvo" in the configuration folder)
// to the current one. The legacy tree is only read: the copy is built in "<name>.migrating" beside
// the data root and renamed into place in one step, under an exclusive lock on
// "<name>.migrating.lock", and the marker ".migrated-from-vesk" in the data root makes every later
// start a no-op. A data root that already holds the user's state is never replaced.
//
// Runs at start before the process lock, on the main thread; two runtimes starting together
// serialise on the lock file. A failure is a message (an `error` kind Error) that the entry point
// prints before refusing to start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/common/error.h"
#include "base/json/json.h"

namespace talvo::migrate {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kMarkerName = ".migrated-from-vesk";

struct Skipped {};             // TALVO_HOME or VESK_HOME is set
struct AlreadyMigrated {};     // the data root holds the marker
struct TargetHasUserState {};  // the data root already holds the user's state
struct NoSource {};            // nothing worth copying in the legacy data root
struct Migrated {
  stdfs::path from;
  stdfs::path to;
  std::uint64_t files = 0;  // files copied and links made
  bool vesk_was_running = false;
};

struct MigrationOutcome {
  std::variant<Skipped, AlreadyMigrated, TargetHasUserState, NoSource, Migrated> value;

  // "migrated {} file(s) from {} to {} (vesk_was_running={})" for a migration; none otherwise.
  std::optional<std::string> log_message() const;
};

// The marker written into the data root: {"from", "at", "vesk_was_running"}, pretty, then "\n".
struct MigrationMarker {
  std::string from;
  std::string at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  bool vesk_was_running = false;

  std::string to_text() const;
};
void decode(const Json& v, MigrationMarker& out, json::Reader& r);

// Skipped when a data-root variable is set; otherwise migrates <config>/vesk into <config>/talvo,
// the configuration folder found as the data root's own is.
Result<MigrationOutcome> migrate_default_user();

Result<MigrationOutcome> migrate_from_vesk(const stdfs::path& legacy, const stdfs::path& current);

// Entries never copied: sockets, locks, pid and temporary files, the runtime's own crash table,
// focus file and marker, and any folder named "logs".
bool should_skip_entry(std::string_view name, bool is_dir);

// Whether the legacy folder holds at least one file or link that would be copied.
bool source_has_migratable_state(const stdfs::path& dir);

// Copies `src` into the existing folder `dst` by the rules above, never replacing what is there.
// Files keep their permission bits, except the ones that hold keys, secrets or conversation text
// (settings, registry, process book, event log, dedup keys, agents/*.json), which become 0600.
// Returns the number of files copied and links made.
Result<std::uint64_t> copy_dir_recursive(const stdfs::path& src, const stdfs::path& dst);

// Whether a legacy runtime answers on one of the legacy folder's sockets.
bool detect_live_vesk_socket(const stdfs::path& legacy);

}  // namespace talvo::migrate
