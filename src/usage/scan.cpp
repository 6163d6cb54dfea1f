#include "usage/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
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

// Whether the log at `path` stands as it did before its last read, as far as this process knows.
bool stands_as_read(const std::string& path) {
  auto held = unsure_logs().take(path);
  if (!held) return false;
  const bool same = exact(path) == held;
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

// A unit must be read when a file is new, changed, replaced or gone since its last successful
// read, or its stamp was unsure and the file may have changed since.
bool unit_changed(const Store& store, const Listed& unit, const std::vector<std::optional<Stamp>>& stamps) {
  for (std::size_t i = 0; i < unit.files.size(); ++i) {
    const std::string& file = unit.files[i];
    const auto known = known_stamp(store, file);
    const std::optional<Stamp>& now = stamps[i];
    if (known == store.sources.end()) {
      if (now) return true;
      continue;
    }
    if (!now || now->mtime != known->second.mtime || now->size != known->second.size) return true;
    if (other_file(known->second, *now)) return true;
    if (known->second.unsure && !stands_as_read(file)) return true;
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
  for (const Backend& backend : table) {
    if (only && *only != backend.id) continue;
    std::vector<std::optional<Stamp>> taken;
    for (const Listed& listed : backend.units(home)) {
      const auto& files = listed.files;
      const std::vector<std::optional<Stamp>>* stamps = &listed.stamps;
      if (stamps->size() != files.size()) {
        taken.clear();
        for (const auto& file : files) taken.push_back(stamp(file));
        stamps = &taken;
      }
      if (!unit_changed(store, listed, *stamps)) {
        // A stamp once unsure whose file stood as it was read is sure once its second has passed. A
        // stamp that keeps no identity takes the file's, so a later replacement shows.
        for (std::size_t i = 0; i < files.size(); ++i) {
          const auto known = known_stamp(store, files[i]);
          if (known == store.sources.end()) continue;
          Stamp& held = known->second;
          if (held.unsure && !unsure(held.mtime, began)) held.unsure = false;
          if (const auto& now = (*stamps)[i]; now && !held.ino) {
            held.dev = now->dev;
            held.ino = now->ino;
            held.ctime = now->ctime;
          }
        }
        continue;
      }
      // A file of several that is not a regular file is named broken and left out; the others
      // are read. A unit of one gives the reader's own error. A log that did not read before and
      // has not changed since is named again and not read.
      Unit unit;
      std::vector<std::size_t> place;  // of each file of `unit` in `files`
      const std::size_t named = broken.size();
      std::vector<bool> read_here(files.size(), true);
      const bool alone = backend.separate_logs || files.size() == 1;
      for (std::size_t i = 0; i < files.size(); ++i) {
        auto why = alone ? failed_before(files[i]) : std::nullopt;
        if (!why && files.size() > 1) why = irregular(files[i]);
        if (why) {
          broken.push_back(Broken{std::string(backend.id), std::move(*why)});
          read_here[i] = false;
          continue;
        }
        unit.emplace_back(files[i]);
        place.push_back(i);
      }
      if (unit.empty()) continue;
      // The logs whose stamps are unsure, as they stand before the read.
      std::vector<std::optional<FileState>> before(files.size());
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (const auto& now = (*stamps)[i]; now && read_here[i] && unsure(now->mtime, began)) {
          before[i] = exact(files[i]);
        }
      }
      const auto read_unit = [&] {
        (void)take_unreadable_times();
        auto read = backend.parse(unit);
        // A read that failed counts nothing, skipped records included.
        if (const std::uint64_t skipped = take_unreadable_times(); skipped > 0 && read) {
          log::write_stderr(fmt::format("usage: {}: {}: skipped {} records whose time does not read\n",
                                        backend.id, path_key(unit.front()), skipped));
        }
        return read;
      };
      auto sessions = read_unit();
      // A log that does not read is named broken, remembered, and the unit read again without it.
      while (!sessions && (backend.separate_logs || unit.size() == 1)) {
        const auto at = named_file(unit, sessions.error());
        if (!at) break;
        remember_failure(unit[*at], sessions.error());
        if (unit.size() == 1) break;
        broken.push_back(Broken{std::string(backend.id), std::move(sessions.error())});
        read_here[place[*at]] = false;
        unit.erase(unit.begin() + static_cast<std::ptrdiff_t>(*at));
        place.erase(place.begin() + static_cast<std::ptrdiff_t>(*at));
        sessions = read_unit();
      }
      if (!sessions) {
        // A reader that opens a left-out file itself fails on it: it is named once.
        const Broken fault{std::string(backend.id), std::move(sessions.error())};
        if (std::find(broken.begin() + static_cast<std::ptrdiff_t>(named), broken.end(), fault) ==
            broken.end()) {
          broken.push_back(fault);
        }
        continue;
      }
      for (auto& session : *sessions) {
        if (!scope.project(session.cwd)) continue;
        std::string key = fmt::format("{}:{}", session.backend, session.session_id);
        if (new_prices && repriced.insert(key).second) {
          store.sessions.insert_or_assign(std::move(key), std::move(session));
        } else if (const auto held = store.sessions.find(key); held != store.sessions.end()) {
          merge_session(held->second, std::move(session));
        } else {
          store.sessions.emplace(std::move(key), std::move(session));
        }
      }
      for (std::size_t i = 0; i < files.size(); ++i) {
        std::string key = path_key(files[i]);
        // A file left out is read again, and named again, until it is a regular file.
        if (const auto& now = (*stamps)[i]; now && read_here[i]) {
          Stamp read = *now;
          read.unsure = unsure(read.mtime, began);
          if (read.unsure && before[i]) {
            unsure_logs().put(files[i], *before[i], sizeof(FileState) + files[i].size());
          } else if (read.unsure) {
            (void)unsure_logs().take(files[i]);
          }
          store.sources.insert_or_assign(std::move(key), read);
        } else {
          store.sources.erase(key);
        }
      }
    }
  }
  return broken;
}

std::vector<stdfs::path> roots(agent::Shared& shared) {
  std::vector<stdfs::path> out{shared.paths.worktrees};
  if (auto own = shared.settings.lock()->worktree_root) out.push_back(std::move(*own));
  out.push_back(shared.paths.projects);
  return out;
}

stdfs::path home(const agent::Shared& shared) {
  if (shared.config.usage_home) return *shared.config.usage_home;
  return platform::home_dir().value_or(stdfs::path());
}

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::vector<Broken> run(agent::Shared& shared, std::optional<std::string> only,
                        std::span<const Backend> table) {
  std::lock_guard one_at_a_time(shared.usage_lock);
  std::shared_ptr<const Store> current;
  {
    auto state = shared.usage_scan.lock();
    state->scanning = true;
    current = state->store;
  }
  std::vector<registry::ProjectRec> projects = shared.registry.lock()->projects;
  const std::vector<stdfs::path> usage_roots = roots(shared);
  const stdfs::path usage_home = home(shared);
  const stdfs::path file = shared.paths.usage();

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

  auto state = shared.usage_scan.lock();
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

State refresh(const std::shared_ptr<agent::Shared>& shared) {
  State decided;
  bool start = false;
  {
    auto state = shared->usage_scan.lock();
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
  auto started = scan_group().start("usage-scan", [shared](std::stop_token) { (void)run(*shared); });
  if (!started) {
    log::write_stderr(fmt::format("usage: {}\n", started.error().fmt()));
    shared->usage_scan.lock()->scanning = false;
    decided.scanning = false;
  }
  return decided;
}

}  // namespace talvo::usage::scan
