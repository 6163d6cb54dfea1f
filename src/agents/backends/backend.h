// The agent backends: the fixed catalogue of built-in backends and the user-defined ones, what it
// takes to start each (command line, extra environment, the program it depends on), and the checks
// that tell whether a backend can run (its `--version` probe and the require check with its
// one-minute cache).
//
// Entries are immutable and handed out as shared references that stay valid for the life of the
// process, also after the user-defined list was replaced. Everything here may be called from any
// thread: the user-defined list sits behind a reader-writer lock, the require cache behind a
// mutex held only for one lookup, insertion or clearing. Probes and require checks block their
// caller while an outside program runs (at most the version time-out, twice for grok).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "core/state/probe.h"
#include "store/root/paths.h"
#include "store/settings/custom_backend.h"

namespace talvo::backend {

namespace stdfs = std::filesystem;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// How long a backend's program may take to answer `--version`.
inline constexpr std::chrono::milliseconds kVersionTimeout = std::chrono::seconds(10);

// How a backend is started.
namespace launch {
// The grok agent, whose command line comes from the runtime configuration.
struct Grok {};
// A program found on PATH, with fixed arguments.
struct Program {
  std::string program;
  std::vector<std::string> args;
};
// An ACP adapter package shipped in the adapters folder, run with node; `cli` is the vendor's own
// program that the adapter drives, named to it through the variable `cli_env`.
struct Adapter {
  std::string package;
  std::string cli;
  std::string cli_env;
};
// A user-defined backend.
struct Custom {
  std::string command;
  std::vector<std::string> args;
  EnvPairs env;
};
}  // namespace launch

using Launch = std::variant<launch::Grok, launch::Program, launch::Adapter, launch::Custom>;

// A program and its arguments.
struct CommandLine {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// One catalogue entry.
struct BackendSpec {
  Launch launch;
  std::string id;
  std::string name;  // the display name every message uses
  // Speaks pi's own line protocol instead of ACP.
  bool speaks_pi = false;
  // Resumed sessions are rebuilt from the backend's own history files, never replayed over ACP.
  bool history_from_disk = false;
  // Past sessions can be listed and resumed.
  bool resumable = false;
  // Session options come from the `models` member of the session-open result.
  bool legacy_models = false;
  // `initialize` carries `_meta.parameterizedModelPicker`.
  bool model_picker = false;
  // A running agent follows its chat into a new task worktree.
  bool session_moves = false;
  // May speak ACP version 2 (when the user's `acp_v2` setting is on).
  bool supports_v2 = false;

  bool is_custom() const { return std::holds_alternative<launch::Custom>(launch); }

  // The program that replaces this backend's command line: the configuration's override map,
  // else VESK_BACKEND_BIN_<ID> (ASCII upper case; set to the empty text still counts).
  static std::optional<std::string> bin_override(std::string_view id, const paths::RuntimeConfig& cfg);

  // The command line of the backend's program working in `cwd`. Fails with "the {} adapter is
  // missing from this build" when an adapter's entry script cannot be found.
  Result<CommandLine> command(const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                              const stdfs::path& cwd) const;

  // Variables to add to the child's environment: the adapter's program variable when that program
  // is on PATH, a custom backend's own pairs; none with an override.
  EnvPairs env(const paths::RuntimeConfig& cfg) const;

  // <adapters>/<id>/node_modules/<package>/dist/index.js, for adapter entries only.
  std::optional<stdfs::path> adapter_entry(const stdfs::path& adapters) const;

  // Whether the backend's program is installed and usable, and its version line.
  BackendProbe probe(const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                     std::chrono::milliseconds version_timeout = kVersionTimeout) const;

  // `probe` plus the latest published version, where look-ups are allowed.
  BackendProbe probe_with_update(const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                                 std::chrono::milliseconds version_timeout = kVersionTimeout) const;

  // Succeeds at once when the program passed a check less than 60 s ago and is unchanged;
  // otherwise checks it ("backend_missing" with the probe's message, or "Can't find {}. Install
  // its CLI, then retry.") and remembers a success. Grok is checked with its own check
  // (`grok::require`), run against the override program when there is one.
  Result<void> require(const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                       std::chrono::milliseconds version_timeout = kVersionTimeout) const;

  // The form callers on request threads use: a fresh cache entry answers without starting
  // anything; otherwise `require` runs, and an exception escaping it becomes a generic error.
  Result<void> require_async(const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                             std::chrono::milliseconds version_timeout = kVersionTimeout) const;
};

using SpecRef = std::shared_ptr<const BackendSpec>;

// ---------------------------------------------------------------------------------------------
// The catalogue

// The 16 built-in backends, in their fixed order.
const std::vector<SpecRef>& builtins();
// Whether `id` is a built-in backend's, which a user-defined one may not take.
bool is_builtin_id(std::string_view id);

// A backend by id: built-ins first, then the user-defined ones, exact match. Fails with
// "unknown backend: {}".
Result<SpecRef> get(std::string_view id);
// The display name of the backend `get` finds; none for an unknown id. Fits
// `registry::AgentRec::display_label`.
std::optional<std::string> display_name(std::string_view id);

// A copy of the current user-defined list.
std::vector<SpecRef> custom();

// Replaces the user-defined list with the records whose id and command are not blank and whose id
// is not a built-in one, then empties the require cache.
void set_custom(const std::vector<CustomBackend>& list);

// The first regular file called `name` with an execute bit in a PATH folder.
std::optional<stdfs::path> which(std::string_view name);

// The variable's value when it is set and not empty.
std::optional<stdfs::path> env_dir(const char* variable);

// Where the backend's own program lives, as far as it can be told without running anything.
std::optional<stdfs::path> resolved_cli_path(const BackendSpec& spec, const paths::RuntimeConfig& cfg);

// ---------------------------------------------------------------------------------------------
// The require cache

// Changes when the program file is replaced or updated.
struct RequireCacheKey {
  std::string id;
  stdfs::path cli;
  unsigned __int128 mtime_ns = 0;  // 0 when unknown or before the epoch
  std::uint64_t size = 0;

  friend bool operator==(const RequireCacheKey&, const RequireCacheKey&) = default;
  friend std::strong_ordering operator<=>(const RequireCacheKey&, const RequireCacheKey&);
};

// None when the program cannot be found or its metadata read, or an adapter's entry file is
// missing: such backends are checked every time.
std::optional<RequireCacheKey> require_cache_key(const BackendSpec& spec, const paths::RuntimeConfig& cfg,
                                                 const paths::Paths& paths);

// True when a check for `key` succeeded less than 60 s ago.
bool require_cache_fresh(const RequireCacheKey& key);
// Records a successful check now.
void require_cache_remember(const RequireCacheKey& key);
// Forgets every success.
void invalidate_require_cache();

namespace detail {
// Moves every remembered success `by` into the past, so tests can let entries expire.
void age_require_cache(std::chrono::steady_clock::duration by);
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Probing

enum class VersionFailure { NotFound, TimedOut };

// The trimmed first line of `program --version`. Failing to start, a failure status and an empty
// first line are NotFound.
std::expected<std::string, VersionFailure> version_line(std::string_view program,
                                                        std::chrono::milliseconds timeout = kVersionTimeout);

// Probes every built-in backend (catalogue order), then every user-defined one (configured order),
// one thread each, all at once; the result keeps that order. A probe that throws is reported as
// not ok with "couldn't check whether {} is installed".
std::vector<BackendProbe> probe_all(const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                                    std::chrono::milliseconds version_timeout = kVersionTimeout);

// ---------------------------------------------------------------------------------------------
// Versions

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::string> pre;
  friend bool operator==(const Version&, const Version&) = default;
};

// The first version number in `text` ("codex-cli 0.46.0" gives "0.46.0"), with a pre-release
// suffix when it starts with alpha, beta, rc, pre, dev, canary or next.
std::optional<std::string> extract_version(std::string_view text);
std::optional<Version> parse_version(std::string_view text);
// Semantic Versioning's precedence of two pre-release texts.
std::strong_ordering cmp_prerelease(std::string_view a, std::string_view b);
// Whether `latest` should be offered over `current`: never a pre-release over a release, never
// across date-style and semantic numbering.
bool is_newer_version(std::string_view current, std::string_view latest);

// ---------------------------------------------------------------------------------------------
// Folder order for configuration fingerprints

// The first `limit` entries of `folder` (name, path) in ascending byte order of their names; an
// unreadable folder has none, unreadable entries are skipped.
std::vector<std::pair<std::string, stdfs::path>> first_entries_by_name(const stdfs::path& folder,
                                                                       std::size_t limit = 64);

}  // namespace talvo::backend
