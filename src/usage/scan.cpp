#include "usage/scan.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/task_group.h"
#include "base/text.h"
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

sync::TaskGroup& scan_group() {
  static auto* group = new sync::TaskGroup("usage");
  return *group;
}

// The units of a database backend: its file under the home folder and that file's log.
std::function<std::vector<Listed>(const stdfs::path&)> database_units(const char* relative) {
  return unstamped([relative](const stdfs::path& home) { return opencode::units(home / relative); });
}

// A unit must be read when a file is new, changed or gone since its last successful read.
bool unit_changed(const Store& store, const Listed& unit, const std::vector<std::optional<Stamp>>& stamps) {
  for (std::size_t i = 0; i < unit.files.size(); ++i) {
    const std::string& file = unit.files[i];
    const auto known =
        text::is_utf8(file) ? store.sources.find(std::string_view(file)) : store.sources.find(path_key(file));
    const std::optional<Stamp>& now = stamps[i];
    if (known == store.sources.end() ? now.has_value() : (!now || *now != known->second)) return true;
  }
  return false;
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
      {"claude", claude::listed, claude::parse},
      {"codex", codex::listed, codex::parse},
      {"grok", unstamped(grok::units), grok::parse},
      {"pi", unstamped(pi::units), pi::parse},
      {"opencode", database_units(".local/share/opencode/opencode.db"),
       [](const Unit& unit) { return opencode::parse("opencode", unit); }},
      {"kilo", database_units(".local/share/kilo/kilo.db"),
       [](const Unit& unit) { return opencode::parse("kilo", unit); }},
      {"goose", database_units(".local/share/goose/sessions/sessions.db"), goose::parse},
      {"gemini", unstamped(gemini::units), gemini::parse},
      {"kimi", unstamped(kimi::units), kimi::parse},
      {"agy", unstamped(agy::units), agy::parse},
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
      if (!unit_changed(store, listed, *stamps)) continue;
      // A file of several that is not a regular file is named broken and left out; the others
      // are read. A unit of one gives the reader's own error.
      Unit unit;
      const std::size_t named = broken.size();
      std::vector<bool> read_here(files.size(), true);
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (files.size() > 1) {
          if (auto why = irregular(files[i])) {
            broken.push_back(Broken{std::string(backend.id), std::move(*why)});
            read_here[i] = false;
            continue;
          }
        }
        unit.emplace_back(files[i]);
      }
      if (unit.empty()) continue;
      (void)take_unreadable_times();
      auto sessions = backend.parse(unit);
      if (const std::uint64_t skipped = take_unreadable_times(); skipped > 0) {
        log::write_stderr(fmt::format("usage: {}: {}: skipped {} records whose time does not read\n",
                                      backend.id, path_key(unit.front()), skipped));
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
          store.sources.insert_or_assign(std::move(key), *now);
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
    // A scan that read nothing new leaves the file and the published ledger as they are.
    changed = *fresh != *current;
    if (!changed) return;
    if (auto saved = fresh->save(file); !saved) {
      log::write_stderr(fmt::format("usage: could not save {}: {}\n", file.native(), saved.error().fmt()));
    }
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
