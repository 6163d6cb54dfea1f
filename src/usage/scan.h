// The usage scan: brings the usage ledger up to date from the agents' own logs and databases,
// reading again only the units whose files changed, and publishes the result in the shared scan
// state.
//
// `scan` is the pure step on a private copy of the ledger: the changed units of a backend are read
// on a few threads and what they read is merged in the order the units were listed, so the result
// is what one thread would make. `run` is the one way the shared ledger changes: one run at a time
// (`Ledger::usage_turn`, held with no lock, so the readers' children run unlocked), driven from
// the calling thread, the copy saved to usage.json and published whole. The background loop,
// `usage_overview` (through `refresh`) and `session_usage` call it. What a run takes of the
// runtime's state comes through the `Ledger` face.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/locks.h"
#include "core/state/ranks.h"
#include "core/state/usage_scan.h"
#include "store/registry/registry.h"
#include "store/registry/registry_records.h"
#include "store/root/paths.h"
#include "store/settings/settings.h"
#include "usage/source.h"

namespace talvo::usage::scan {

using Unit = std::vector<stdfs::path>;

// What a scan run lends of the runtime's state: the data root's folders, the configured usage
// home, the settings (the user's own worktree folder), the registry (its projects), the scan's
// state and the turn one run holds from its start to its end, taken before the scan state's and
// the registry's, never while holding either. Filled from the state where a scan is asked for
// (runtime/faces.h); the references stay good while `owner` lives, which a run in the background
// keeps.
struct Ledger {
  const paths::Paths& paths;
  const paths::RuntimeConfig& config;
  sync::Synchronized<settings::Settings, state::rank::Settings>& settings;
  sync::Synchronized<registry::Registry, state::rank::Registry>& registry;
  sync::Synchronized<State, state::rank::UsageScan>& usage_scan;
  sync::Turn<state::rank::UsageTurn>& usage_turn;
  std::shared_ptr<const void> owner;
};

// One backend's sources: how its units are found under the home folder (with their files' stamps
// when the listing takes them) and how one is read.
struct Backend {
  std::string_view id;
  std::function<std::vector<Listed>(const stdfs::path& home)> units;
  std::function<Read<std::vector<SessionUsage>>(const Unit& unit)> parse;
  // Whether each log of a unit counts on its own (a unit is not one database and its journal): a
  // log that does not read is then left out alone.
  bool separate_logs = false;
};

// Units found by `find` as a backend's, their stamps taken by the scan.
std::function<std::vector<Listed>(const stdfs::path& home)> unstamped(
    std::function<std::vector<Unit>(const stdfs::path& home)> find);

// The ten backends in scan order (claude, codex, grok, pi, opencode, kilo, goose, gemini, kimi,
// agy).
std::span<const Backend> backends();

// Updates `store` in place: a new price table or newly learned project folders or roots make every
// source look new; then each backend (only the one named `only`, when given) has every unit read
// whose files changed (a file whose stamp was unsure counts as changed unless it stands to the
// nanosecond, change time included, as it did before this process read it), and the sessions attributed to a
// project are stored under
// "{backend}:{session id}", merged with the record kept there (`merge_session`), or replacing it
// whole when the price table changed. A unit that fails to read keeps its old stamps and sessions
// and gives one `Broken`, in the order they occurred. A file of a unit of several that is not a
// regular file, or of separate logs that the reader's error names, gives its own `Broken` and is
// left out of the read, and of the stamps, while the others are read and counted. A log that did
// not read (alone in its unit, or of separate logs) is remembered: until its size, times or
// identity change it is not read again and is named broken again at every scan. A unit read
// with records whose time does not read gives one line on standard error with their count.
std::vector<Broken> scan(const stdfs::path& home, Store& store,
                         const std::vector<registry::ProjectRec>& projects,
                         const std::vector<stdfs::path>& roots, std::optional<std::string_view> only,
                         std::span<const Backend> table = backends());

// The usage roots: the data root's worktrees folder, the user's worktree folder when set, and the
// projects folder.
std::vector<stdfs::path> roots(const Ledger& ledger);

// Where the backends keep their data: the configured usage home, else the user's home, else empty.
stdfs::path home(const Ledger& ledger);

// One scan run (waits for a running one first). When the scan changed the ledger, saves it to
// usage.json ("usage: could not save {}: {}" on standard error when that fails) and publishes it; a run of
// all backends stamps `scanned_at` and replaces `broken`, a run of one backend replaces only that backend's
// entries. A fault in the work leaves the state as it was ("usage: scan failed: {}"). Returns this run's
// broken list.
std::vector<Broken> run(const Ledger& ledger, std::optional<std::string> only = std::nullopt,
                        std::span<const Backend> table = backends());

// For a refresh request: starts a background run of all backends when none runs and none ended in
// the last 30 s (or none ended yet), marking the state as scanning. Returns the state as it stood
// right after that decision, so its store is the one from before the run it may have started. The
// run it starts holds a copy of `ledger`, whose `owner` keeps the state it refers to.
State refresh(const Ledger& ledger);

// Unix milliseconds now (0 before the epoch).
std::uint64_t now_ms();

namespace detail {

// How many threads read the changed units of a scan at once, and the files of a large unit: one
// per core, at most eight, unless set here (tests compare a scan on one thread with one on
// several).
void set_read_workers(std::size_t workers);

}  // namespace detail

}  // namespace talvo::usage::scan
