#include "usage/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "base/sync/locks.h"
#include "base/sync/run_indexed.h"
#include "base/sync/task_group.h"
#include "base/system/fs.h"
#include "platform/dirs.h"
#include "usage/agy.h"
#include "usage/claude.h"
#include "usage/codex.h"
#include "usage/gemini.h"
#include "usage/goose.h"
#include "usage/grok.h"
#include "usage/kimi.h"
#include "usage/ledger.h"
#include "usage/opencode.h"
#include "usage/pi.h"
#include "usage/prices.h"
#include "usage/scope.h"

namespace talvo::usage::scan {
namespace {

// A refresh within this long after a finished scan of all backends starts nothing.
constexpr std::uint64_t kRefreshAfterMs = 30'000;

// Whether a ledger's last save failed, by its file: the next scan saves it even when it read
// nothing new. Entries stay for the process (one per data root).
fs::Unsaved& ledger_unsaved(const stdfs::path& file) {
  static auto& ledgers = *new sync::Synchronized<std::map<std::string, std::unique_ptr<fs::Unsaved>>>();
  auto held = ledgers.lock();
  auto& slot = (*held)[file.native()];
  if (!slot) slot = std::make_unique<fs::Unsaved>("usage: " + file.native());
  return *slot;
}

sync::TaskGroup& scan_group() {
  static auto* group = new sync::TaskGroup("usage");
  return *group;
}

// The units of a database backend: its file under the home folder and that file's log.
std::function<std::vector<Listed>(const stdfs::path&)> database_units(const char* relative) {
  return unstamped([relative](const stdfs::path& home) { return opencode::units(home / relative); });
}

// The log at `path` as it stands now; none when it cannot be examined.
std::optional<FileState> exact(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileState::of(st);
}

// The logs whose stamps were unsure when they were read, as they stood before that read. The
// process forgets them at exit: a ledger loaded at start reads its unsure logs again.
Memo<FileState>& unsure_logs() {
  static auto* unsure = new Memo<FileState>(std::size_t{4} << 20);
  return *unsure;
}

// Whether the log at `path` stands as it did before its last read, as far as this process knows:
// as `now` shows it (examined by this scan's listing), or as it stands when the listing kept none.
bool stands_as_read(const std::string& path, const std::optional<FileState>& now) {
  auto held = unsure_logs().take(path);
  if (!held) return false;
  const bool same = (now ? now : exact(path)) == held;
  if (same) unsure_logs().put(path, *held, sizeof(FileState) + path.size());
  return same;
}

// Whether a stamp of a file changed in the second `mtime` was taken too soon to tell a later change
// within that second: it was taken in that second or the next (a file system's clock may lag the
// system's by a tick), or the file's time lies ahead of the scan.
bool unsure(std::uint64_t mtime, std::uint64_t scan_began) { return mtime + 1 >= scan_began; }

// The ledger's stamp of `file`, found without a copy of its path where it can be.
template <class S>
auto known_stamp(S& store, const std::string& file) {
  return text::is_utf8(file) ? store.sources.find(std::string_view(file))
                             : store.sources.find(path_key(file));
}

// Whether `now` shows a file other than the one `known` was taken of, or one written since whatever
// its length and time: another device or inode, or another change time. A stamp that keeps no
// identity (written before stamps kept one) shows none.
bool other_file(const Stamp& known, const Stamp& now) {
  if (!known.ino || !now.ino) return false;
  return known.dev != now.dev || known.ino != now.ino || known.ctime != now.ctime;
}

// Where the ledger keeps the stamp of each of a unit's files (its end when it keeps none), each
// found once for the scan's decision and the stamps it updates.
using KnownStamps = std::vector<std::map<std::string, Stamp, std::less<>>::iterator>;

// A unit must be read when a file is new, changed, replaced or gone since its last successful
// read, or its stamp was unsure and the file may have changed since.
bool unit_changed(const Store& store, const Listed& unit, const std::vector<std::optional<Stamp>>& stamps,
                  const KnownStamps& known_at) {
  for (std::size_t i = 0; i < unit.files.size(); ++i) {
    const auto known = known_at[i];
    const std::optional<Stamp>& now = stamps[i];
    if (known == store.sources.end()) {
      if (now) return true;
      continue;
    }
    if (!now || now->mtime != known->second.mtime || now->size != known->second.size) return true;
    if (other_file(known->second, *now)) return true;
    if (known->second.unsure &&
        !stands_as_read(unit.files[i], i < unit.states.size() ? unit.states[i] : std::nullopt)) {
      return true;
    }
  }
  return false;
}

// A log that did not read, as it stood then, and why.
struct FailedLog {
  FileState as_read;
  std::string why;
};

// The logs that did not read, by path: each is left out of its unit, and named broken again,
// until its size, times or identity change.
Memo<FailedLog>& failed_logs() {
  static auto* failed = new Memo<FailedLog>(std::size_t{4} << 20);
  return *failed;
}

// Why the log at `path` did not read, when it failed before and has not changed since.
std::optional<std::string> failed_before(const std::string& path) {
  auto failed = failed_logs().take(path);
  if (!failed || exact(path) != failed->as_read) return std::nullopt;
  std::string why = failed->why;
  const std::size_t weight = sizeof(FailedLog) + path.size() + why.size();
  failed_logs().put(path, std::move(*failed), weight);
  return why;
}

void remember_failure(const std::string& path, const std::string& why) {
  const auto now = exact(path);
  if (!now) return;
  failed_logs().put(path, FailedLog{*now, why}, sizeof(FailedLog) + path.size() + why.size());
}

// The place in `unit` of the file a reader's error names (errors begin with the path), when one
// does: the longest path that fits.
std::optional<std::size_t> named_file(const Unit& unit, std::string_view error) {
  std::optional<std::size_t> out;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    const std::string key = path_key(unit[i]);
    if (key.size() >= longest && error.size() > key.size() + 1 && error.starts_with(key) &&
        error.substr(key.size(), 2) == ": ") {
      out = i;
      longest = key.size();
    }
  }
  return out;
}

}  // namespace

std::function<std::vector<Listed>(const stdfs::path& home)> unstamped(
    std::function<std::vector<Unit>(const stdfs::path& home)> find) {
  return [find = std::move(find)](const stdfs::path& home) {
    std::vector<Listed> out;
    for (auto& unit : find(home)) {
      Listed listed;
      for (auto& file : unit) listed.files.push_back(file.native());
      out.push_back(std::move(listed));
    }
    return out;
  };
}

std::span<const Backend> backends() {
  static const Backend kTable[] = {
      {"claude", claude::listed, claude::parse, true},
      {"codex", codex::listed, codex::parse},
      {"grok", unstamped(grok::units), grok::parse, true},
      {"pi", unstamped(pi::units), pi::parse, true},
      {"opencode", database_units(".local/share/opencode/opencode.db"),
       [](const Unit& unit) { return opencode::parse("opencode", unit); }},
      {"kilo", database_units(".local/share/kilo/kilo.db"),
       [](const Unit& unit) { return opencode::parse("kilo", unit); }},
      {"goose", database_units(".local/share/goose/sessions/sessions.db"), goose::parse},
      {"gemini", unstamped(gemini::units), gemini::parse, true},
      {"kimi", unstamped(kimi::units), kimi::parse},
      {"agy", unstamped(agy::units), agy::parse, true},
  };
  return kTable;
}

namespace {

// What the scan does with one unit whose files changed: what is read of it and what came of it.
struct UnitRead {
  const Listed* listed = nullptr;
  std::vector<std::optional<Stamp>> taken;       // the stamps taken here, when the listing has none
  Unit unit;                                     // the files read
  std::vector<std::size_t> place;                // of each file of `unit` in the listing's files
  std::vector<bool> read_here;                   // by the listing's files
  std::vector<std::optional<FileState>> before;  // the unsure logs as they stood before the read
  std::vector<Broken> broken;                    // in the order they occurred
  std::optional<Read<std::vector<SessionUsage>>> sessions;  // none when nothing was read
  std::optional<std::string> skipped_line;                  // for standard error, written at the merge
  std::uint64_t bytes = 0;                                  // read from the files, on the reading thread

  // The stamps of the listing's files: the listing's own, or those taken here.
  const std::vector<std::optional<Stamp>>& stamps() const {
    return listed->stamps.size() == listed->files.size() ? listed->stamps : taken;
  }
};

// Units read at once; each batch is merged before the next is read.
constexpr std::size_t kReadBatch = 256;

// Decides on one listed unit: none when nothing changed (a stamp once unsure whose file stood as
// it was read is then sure once its second has passed, and a stamp that keeps no identity takes
// the file's, so a later replacement shows), else what to read. A file of several that is not a
// regular file is named broken and left out; a unit of one gives the reader's own error. A log
// that did not read before and has not changed since is named again and not read.
std::optional<UnitRead> prepare(Store& store, const Backend& backend, const Listed& listed,
                                std::uint64_t began) {
  UnitRead r;
  r.listed = &listed;
  const auto& files = listed.files;
  if (listed.stamps.size() != files.size()) {
    for (const auto& file : files) r.taken.push_back(stamp(file));
  }
  const auto& stamps = r.stamps();
  KnownStamps known_at;
  known_at.reserve(files.size());
  for (const auto& file : files) known_at.push_back(known_stamp(store, file));
  if (!unit_changed(store, listed, stamps, known_at)) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto known = known_at[i];
      if (known == store.sources.end()) continue;
      Stamp& held = known->second;
      if (held.unsure && !unsure(held.mtime, began)) held.unsure = false;
      if (const auto& now = stamps[i]; now && !held.ino) {
        held.dev = now->dev;
        held.ino = now->ino;
        held.ctime = now->ctime;
      }
    }
    return std::nullopt;
  }
  r.read_here.assign(files.size(), true);
  const bool alone = backend.separate_logs || files.size() == 1;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto why = alone ? failed_before(files[i]) : std::nullopt;
    if (!why && files.size() > 1) why = irregular(files[i]);
    if (why) {
      r.broken.push_back(Broken{std::string(backend.id), std::move(*why)});
      r.read_here[i] = false;
      continue;
    }
    r.unit.emplace_back(files[i]);
    r.place.push_back(i);
  }
  if (r.unit.empty()) return r;
  r.before.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (const auto& now = stamps[i]; now && r.read_here[i] && unsure(now->mtime, began)) {
      r.before[i] = exact(files[i]);
    }
  }
  return r;
}

// Reads the unit, on any thread. A log that does not read is named broken, remembered, and the
// unit read again without it.
void read_unit(const Backend& backend, UnitRead& r) {
  if (r.unit.empty()) return;
  const std::uint64_t bytes_before = bytes_read();
  const auto read_once = [&] {
    (void)take_unreadable_times();
    auto read = backend.parse(r.unit);
    // A read that failed counts nothing, skipped records included.
    r.skipped_line.reset();
    if (const std::uint64_t skipped = take_unreadable_times(); skipped > 0 && read) {
      r.skipped_line = fmt::format("usage: {}: {}: skipped {} records whose time does not read\n", backend.id,
                                   path_key(r.unit.front()), skipped);
    }
    return read;
  };
  auto sessions = read_once();
  while (!sessions && (backend.separate_logs || r.unit.size() == 1)) {
    const auto at = named_file(r.unit, sessions.error());
    if (!at) break;
    remember_failure(r.unit[*at], sessions.error());
    if (r.unit.size() == 1) break;
    r.broken.push_back(Broken{std::string(backend.id), std::move(sessions.error())});
    r.read_here[r.place[*at]] = false;
    r.unit.erase(r.unit.begin() + static_cast<std::ptrdiff_t>(*at));
    r.place.erase(r.place.begin() + static_cast<std::ptrdiff_t>(*at));
    sessions = read_once();
  }
  r.sessions = std::move(sessions);
  r.bytes = bytes_read() - bytes_before;
}

// What a scan keeps while it merges the units' reads in order.
struct Merging {
  Store& store;
  std::vector<Broken>& broken;
  std::set<std::string>& repriced;
  const Scope& scope;
  std::uint64_t began;
  bool new_prices;
};

// Takes what the unit read into the ledger and its broken files into the broken list.
void merge(Merging& m, const Backend& backend, UnitRead& r) {
  count_bytes_read(r.bytes);
  const std::size_t named = m.broken.size();
  std::move(r.broken.begin(), r.broken.end(), std::back_inserter(m.broken));
  if (!r.sessions) return;  // every file was left out
  if (r.skipped_line) log::write_stderr(*r.skipped_line);
  auto& sessions = *r.sessions;
  if (!sessions) {
    // A reader that opens a left-out file itself fails on it: it is named once.
    const Broken fault{std::string(backend.id), std::move(sessions.error())};
    if (std::find(m.broken.begin() + static_cast<std::ptrdiff_t>(named), m.broken.end(), fault) ==
        m.broken.end()) {
      m.broken.push_back(fault);
    }
    return;
  }
  for (auto& session : *sessions) {
    if (!m.scope.project(session.cwd)) continue;
    std::string key = fmt::format("{}:{}", session.backend, session.session_id);
    if (m.new_prices && m.repriced.insert(key).second) {
      m.store.sessions.insert_or_assign(std::move(key), std::move(session));
    } else if (const auto held = m.store.sessions.find(key); held != m.store.sessions.end()) {
      merge_session(held->second, std::move(session));
    } else {
      m.store.sessions.emplace(std::move(key), std::move(session));
    }
  }
  const auto& files = r.listed->files;
  const auto& stamps = r.stamps();
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string key = path_key(files[i]);
    // A file left out is read again, and named again, until it is a regular file.
    if (const auto& now = stamps[i]; now && r.read_here[i]) {
      Stamp read = *now;
      read.unsure = unsure(read.mtime, m.began);
      if (read.unsure && r.before[i]) {
        unsure_logs().put(files[i], *r.before[i], sizeof(FileState) + files[i].size());
      } else if (read.unsure) {
        (void)unsure_logs().take(files[i]);
      }
      m.store.sources.insert_or_assign(std::move(key), read);
    } else {
      m.store.sources.erase(key);
    }
  }
}

}  // namespace

std::vector<Broken> scan(const stdfs::path& home, Store& store,
                         const std::vector<registry::ProjectRec>& projects,
                         const std::vector<stdfs::path>& roots, std::optional<std::string_view> only,
                         std::span<const Backend> table) {
  const std::string& fetched = prices::table().fetched;
  // Records booked at other prices are replaced by this scan's reads, not merged with them.
  const bool new_prices = store.prices != fetched;
  std::set<std::string> repriced;
  if (new_prices) {
    store.sources.clear();
    store.prices = fetched;
  }
  const bool new_dirs = absorb_registry(store, projects);
  const bool new_roots = absorb_roots(store, roots);
  if (new_dirs || new_roots) store.sources.clear();
  const Scope scope(store, projects, roots);
  // Taken before any stamp, so that a stamp of this scan's second (or later) counts as unsure.
  const std::uint64_t began = now_ms() / 1000;

  std::vector<Broken> broken;
  Merging merging{store, broken, repriced, scope, began, new_prices};
  for (const Backend& backend : table) {
    if (only && *only != backend.id) continue;
    const std::vector<Listed> listing = backend.units(home);
    // The units are read in batches, each on several threads, and what they read is merged in the
    // listing's order, so the ledger and the broken list are what one thread would make.
    for (std::size_t from = 0; from < listing.size(); from += kReadBatch) {
      const std::span<const Listed> batch(listing.data() + from, std::min(kReadBatch, listing.size() - from));
      std::vector<UnitRead> reads;
      for (const Listed& listed : batch) {
        if (auto read = prepare(store, backend, listed, began)) reads.push_back(std::move(*read));
      }
      par::run_indexed(reads.size(), read_workers(), "usage",
                       [&](std::size_t i) { read_unit(backend, reads[i]); });
      for (UnitRead& read : reads) merge(merging, backend, read);
    }
  }
  return broken;
}

std::vector<stdfs::path> roots(const Ledger& ledger) {
  std::vector<stdfs::path> out{ledger.paths.worktrees};
  if (auto own = ledger.settings.lock()->worktree_root) out.push_back(std::move(*own));
  out.push_back(ledger.paths.projects);
  return out;
}

stdfs::path home(const Ledger& ledger) {
  if (ledger.config.usage_home) return *ledger.config.usage_home;
  return platform::home_dir().value_or(stdfs::path());
}

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::vector<Broken> run(const Ledger& ledger, std::optional<std::string> only,
                        std::span<const Backend> table) {
  const auto one_at_a_time = ledger.usage_turn.take();
  std::shared_ptr<const Store> current;
  {
    auto state = ledger.usage_scan.lock();
    state->scanning = true;
    current = state->store;
  }
  std::vector<registry::ProjectRec> projects = ledger.registry.lock()->projects;
  const std::vector<stdfs::path> usage_roots = roots(ledger);
  const stdfs::path usage_home = home(ledger);
  const stdfs::path file = ledger.paths.usage();

  auto fresh = std::make_shared<Store>();
  std::vector<Broken> found;
  bool changed = false;
  const auto fault = sync::contain([&] {
    *fresh = *current;
    found = scan(usage_home, *fresh, projects, usage_roots, only, table);
    // A scan that read nothing new leaves the file and the published ledger as they are, unless an
    // earlier save failed: the ledger in memory is then written again.
    changed = *fresh != *current;
    fs::Unsaved& unsaved = ledger_unsaved(file);
    if (!changed && !unsaved.pending()) return;
    // The ledger is made again from the logs at any time: a failed save keeps it published, logged
    // once, and the next scan saves it.
    unsaved.note(fresh->save(file));
  });

  auto state = ledger.usage_scan.lock();
  state->scanning = false;
  if (fault) {
    log::write_stderr(fmt::format("usage: scan failed: {}\n", *fault));
    return {};
  }
  if (changed) state->store = std::move(fresh);
  if (!only) {
    state->scanned_at = now_ms();
    state->broken = found;
  } else {
    std::erase_if(state->broken, [&](const Broken& b) { return b.backend == *only; });
    state->broken.insert(state->broken.end(), found.begin(), found.end());
  }
  return found;
}

State refresh(const Ledger& ledger) {
  State decided;
  bool start = false;
  {
    auto state = ledger.usage_scan.lock();
    const std::uint64_t now = now_ms();
    // A clock before the epoch starts nothing; a scan that ended "in the future" is age 0.
    const bool due =
        !state->scanned_at ||
        (now != 0 && (now > *state->scanned_at ? now - *state->scanned_at : 0) > kRefreshAfterMs);
    if (due && !state->scanning) {
      state->scanning = true;
      start = true;
    }
    decided = *state;
  }
  if (!start) return decided;
  auto started = scan_group().start("usage-scan", [ledger](std::stop_token) { (void)run(ledger); });
  if (!started) {
    log::write_stderr(fmt::format("usage: {}\n", started.error().fmt()));
    ledger.usage_scan.lock()->scanning = false;
    decided.scanning = false;
  }
  return decided;
}

namespace detail {

void set_read_workers(std::size_t workers) { usage::set_read_workers(workers); }

}  // namespace detail

}  // namespace talvo::usage::scan
