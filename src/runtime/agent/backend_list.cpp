// The backend list and the scheduling of option probes.
#include "runtime/agent/backend_list.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "agents/backends/backend.h"
#include "agents/backends/backend_fingerprint.h"
#include "agents/backends/backend_latest.h"
#include "agents/backends/backend_upgrade.h"
#include "base/common/log.h"
#include "base/common/saturate.h"
#include "base/sync/locks.h"
#include "base/sync/task_group.h"
#include "runtime/agent/config_probe.h"
#include "runtime/runtime.h"
#include "runtime/singleflight.h"

namespace talvo::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::optional<std::string>;  // nothing for success, else the error's text

// How long a failed option probe keeps an unchanged backend from being probed again unforced.
constexpr auto kCoolDown = std::chrono::seconds(60);
// A plain count, 60000 by default, so that it can be atomic: `set_cool_down` may store a new value
// while another thread is checking a probe state.
std::atomic<std::chrono::milliseconds::rep> g_cool_down_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kCoolDown).count()};

// Owns the option-probe threads; each ends when its probe does, and the group is stopped with
// every other at the process's exit.
sync::TaskGroup& probe_tasks() {
  // Created on first use and never deleted, so no static destructor tears the group down while a
  // probe thread still uses it.
  static auto* group = new sync::TaskGroup("backend-probes");
  return *group;
}

struct ReaderSlot {
  sync::Mutex<sync::Unordered<"backend list reader">> mu;
  ConfigReader reader;
};

ReaderSlot& reader_slot() {
  static auto* slot = new ReaderSlot();
  return *slot;
}

// Turns an exception into error text, since the callers sharing this run get its outcome as a
// value. The new list is applied before it is returned, so the backend cache has already been
// updated when a caller receives it.
std::expected<std::vector<backend::BackendProbe>, std::string> probe_every_backend(
    state::RuntimeState& shared) {
  try {
    auto list = backend::probe_all(shared.config, shared.paths);
    apply_backend_probes(shared, list);
    return list;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the backend probe failed"));
  }
}

// Copies the installed reader under the slot's lock and runs the copy without it, so
// `set_config_reader` never waits for a running probe. Exceptions become error text, so the probe
// task always has an outcome to publish.
Outcome read_config(state::RuntimeState& shared, const std::string& id) {
  ConfigReader reader;
  {
    auto& slot = reader_slot();
    const std::lock_guard lock(slot.mu);
    reader = slot.reader;
  }
  if (!reader) reader = read_backend_config;
  try {
    auto done = reader(shared, id);
    if (!done) return done.error().fmt();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("the backend config probe failed");
  }
}

// Removes the backend's running-probe marker when its task goes away without having removed it
// (stopped before it ran, or ended abnormally), so the next call starts a new probe.
class ClearInflight {
 public:
  ClearInflight(std::shared_ptr<state::RuntimeState> shared, std::string id, std::uint64_t seq)
      : shared_(std::move(shared)), id_(std::move(id)), seq_(seq) {}
  // The source is disarmed, because a moved-from guard is still destroyed. `spawn_probe_task`
  // moves its guard into shared storage, and the temporary left behind must not remove the marker
  // of a probe that is about to start.
  ClearInflight(ClearInflight&& other) noexcept
      : shared_(std::move(other.shared_)),
        id_(std::move(other.id_)),
        seq_(other.seq_),
        disarmed_(other.disarmed_) {
    other.disarmed_ = true;
  }
  ClearInflight& operator=(ClearInflight&&) = delete;
  // Takes the `probe_states` lock itself, so an armed guard must not be destroyed by a thread that
  // already holds it. Code holding the lock calls `clear`, which disarms the guard first.
  ~ClearInflight() {
    if (disarmed_ || !shared_) return;
    auto states = shared_->probe_states.lock();
    clear(*states);
  }
  // The caller holds probe_states.
  void clear(std::map<std::string, agent::BackendProbeState>& states) {
    disarmed_ = true;
    const auto it = states.find(id_);
    // The sequence number ties the guard to its own run: a guard for run 3 that finds a marker for
    // run 4 leaves it in place.
    if (it != states.end() && it->second.inflight && it->second.inflight->seq == seq_)
      it->second.inflight.reset();
  }

 private:
  std::shared_ptr<state::RuntimeState> shared_;
  std::string id_;
  std::uint64_t seq_;
  bool disarmed_ = false;
};

// What a probe task owns. The guard is destroyed before the promise, so a waiter woken by a broken
// promise never finds the dead run's marker.
struct ProbeTask {
  std::promise<Outcome> promise;
  ClearInflight guard;
};

// Starts the thread that runs the probe and fulfils `promise`. The caller must have stored the
// marker for `seq` already. If the thread can't be started, releasing the last reference to `task`
// removes the marker and breaks the promise, so waiters get the cancelled error from `to_result`
// instead of blocking forever.
void spawn_probe_task(std::shared_ptr<state::RuntimeState> shared, std::string id,
                      std::promise<Outcome> promise, std::uint64_t seq) {
  auto task = std::make_shared<ProbeTask>(ProbeTask{std::move(promise), ClearInflight(shared, id, seq)});
  auto started =
      probe_tasks().start(fmt::format("probe-{}", id), [shared, id, task](std::stop_token) mutable {
        // One probe per backend at a time: its running-probe marker is the reservation every other
        // caller joins, so no lock is held while the backend runs.
        Outcome outcome = read_config(*shared, id);
        {
          auto states = shared->probe_states.lock();
          task->guard.clear(*states);
        }
        // Published only after the marker is gone. A forced caller woken here loops and looks for
        // a marker again, and it must not find the one of the run that just ended.
        task->promise.set_value(std::move(outcome));
        task.reset();
      });
  if (!started) log::write_stderr(fmt::format("backend probe: {}\n", started.error().fmt()));
}

// Blocks until the probe publishes its outcome or its promise is destroyed, so call it with no
// lock held. A promise destroyed without a value arrives as `std::future_error` and becomes the
// cancelled error.
Result<void> to_result(const std::shared_future<Outcome>& outcome) {
  try {
    const Outcome& got = outcome.get();
    if (got) return fail(error::Error::msg(*got));
    return {};
  } catch (const std::future_error&) {
    return fail(error::Error::msg("backend config probe cancelled"));
  }
}

}  // namespace

Result<std::vector<backend::BackendProbe>> probe_backends_singleflight(state::RuntimeState& shared) {
  return singleflight(shared.probe_flight, kBackendProbeCancelled,
                      [&] { return probe_every_backend(shared); });
}

Result<std::vector<backend::BackendProbe>> Runtime::probe_backends() {
  return probe_backends_singleflight(shared());
}

// Swaps in the new list, compares it with the previous one and with the versions held in the probe
// states, then starts the background probes. The three locks are taken one after another, never
// nested, and the probes start after the last is released.
void apply_backend_probes(state::RuntimeState& shared, const std::vector<backend::BackendProbe>& list) {
  std::optional<std::vector<backend::BackendProbe>> previous;
  {
    auto kept = shared.probe_cache.lock();
    previous = std::exchange(*kept, list);
  }
  std::vector<std::string> reprobe;
  {
    auto states = shared.probe_states.lock();
    for (const auto& p : list) {
      bool changed = false;
      if (previous) {
        const auto e = std::ranges::find(*previous, p.id, &backend::BackendProbe::id);
        // A change here means the backend works now and either did not before or reports another
        // version: "1.2" to "1.3" counts, and so does failing to working. Working to failing does
        // not, nor does a version missing on either side, nor a backend absent from the previous
        // list.
        if (e != previous->end())
          changed = p.ok && (!e->ok || (p.version && e->version && *p.version != *e->version));
      }
      const auto it = states->find(p.id);
      bool mark = changed;
      // The version held in the probe state is compared as well, which finds a change even when
      // there is no previous list to compare with.
      if (it != states->end() && p.ok && p.version && it->second.seen_version) {
        mark = changed || *it->second.seen_version != *p.version;
      }
      if (mark) {
        (*states)[p.id].mark_changed();
        if (p.ok) reprobe.push_back(p.id);
      } else if (!previous && it != states->end() && !it->second.seen_version && p.version) {
        // On the first list, a state without a seen version takes the current one as its baseline
        // and is not marked, so a later different version shows up as a change.
        it->second.seen_version = p.version;
      }
    }
  }
  if (reprobe.empty()) return;
  {
    // Options never cached are probed when they are first asked for, not now.
    auto cache = shared.config_cache.lock();
    std::erase_if(reprobe, [&](const std::string& id) { return !cache->get(id); });
  }
  // Forced, so neither the age of the last probe nor a cool-down after a failure holds it back.
  for (auto& id : reprobe) start_backend_probe(shared, std::move(id), true);
}

Result<Reply> list_backends(Runtime& rt, const Params& params) {
  state::RuntimeState& shared = rt.shared();
  if (params.flag("refresh")) {
    backend::invalidate_latest_cache();
    backend::invalidate_require_cache();
  } else if (auto kept = *shared.probe_cache.lock()) {
    // `kept` is a copy, and the cache lock ended with the condition above, so the JSON is built
    // without holding it.
    Json backends = Json::array();
    for (const auto& p : *kept) backends.push_back(p.to_json());
    return Reply(Json{{"backends", std::move(backends)}});
  }
  auto list = rt.probe_backends();
  if (!list) return fail(std::move(list.error()));
  Json backends = Json::array();
  for (const auto& p : *list) backends.push_back(p.to_json());
  return Reply(Json{{"backends", std::move(backends)}});
}

Result<Reply> upgrade_backend(Runtime& rt, const Params& params) {
  auto id = params.text("id");
  if (!id) return fail(std::move(id.error()));
  state::RuntimeState& shared = rt.shared();
  // The lambda turns a thrown exception into the same kind of error as a returned one, so a single
  // check below handles both before any cache is touched.
  Result<backend::BackendProbe> fresh = [&]() -> Result<backend::BackendProbe> {
    try {
      return backend::upgrade(*id, shared.config, shared.paths);
    } catch (const std::exception& e) {
      return fail(error::Error::msg(e.what()));
    }
  }();
  if (!fresh) return fail(std::move(fresh.error()));
  backend::invalidate_require_cache();

  // Replaces the entry with the upgraded backend's id in place, keeping the list's order, and
  // returns false when the list has no such entry.
  const auto put = [&](std::vector<backend::BackendProbe>& list) {
    const auto at = std::ranges::find(list, *id, &backend::BackendProbe::id);
    if (at != list.end()) {
      *at = *fresh;
      return true;
    }
    return false;
  };
  // The reply's own copy of the list, taken under the same lock as the update, so it contains the
  // fresh probe.
  std::optional<std::vector<backend::BackendProbe>> list;
  {
    auto kept = shared.probe_cache.lock();
    if (*kept) {
      if (!put(**kept)) (*kept)->push_back(*fresh);
      list = **kept;
    }
  }
  // With no kept list, every backend is probed, which also stores the result. The upgrade's own
  // probe then replaces the entry for this id, and the list is stored again only if that entry
  // exists.
  if (!list) {
    auto probed = rt.probe_backends();
    if (!probed) return fail(std::move(probed.error()));
    list = std::move(*probed);
    if (put(*list)) *shared.probe_cache.lock() = *list;
  }

  if (fresh->ok) {
    // Creates the probe state if there is none. The lock ends with this statement, before the
    // background probe is started.
    shared.probe_states.lock()->operator[](*id).mark_changed();
    start_backend_probe(shared, *id, true);
  }
  Json backends = Json::array();
  for (const auto& p : *list) backends.push_back(p.to_json());
  return Reply(Json{{"backend", fresh->to_json()}, {"backends", std::move(backends)}});
}

// A probe that has already copied the previous reader finishes with it; the new one applies from
// the next read on.
void set_config_reader(ConfigReader reader) {
  auto& slot = reader_slot();
  const std::lock_guard lock(slot.mu);
  slot.reader = std::move(reader);
}

// A change outranks everything else: it makes a probe due and cancels the cool-down. Otherwise age
// and cool-down are reported separately, and the caller must check both. With `max_age` 300 s and
// a 60 s cool-down, a probe made 400 s ago that failed 20 s ago gives due and cooling both true,
// so an unforced call still does nothing.
ProbeDue check_probe_state(const agent::BackendProbeState* state, std::optional<std::uint64_t> fingerprint,
                           const std::optional<std::string>& version, std::chrono::seconds max_age) {
  if (state == nullptr) return {.due = true, .cooling = false};
  // An unknown current fingerprint or version is not a change. A known one compared with a state
  // that has seen none is, because an empty optional differs from a filled one.
  const bool changed = (fingerprint && state->seen_fingerprint != fingerprint) ||
                       (version && state->seen_version != version) || state->changed;
  const auto now = Clock::now();
  const bool due = !state->probed_at || now - *state->probed_at >= max_age;
  if (changed) return {.due = true, .cooling = false};
  const auto cool_down = std::chrono::milliseconds(g_cool_down_ms.load());
  return {.due = due, .cooling = state->failed_at && now - *state->failed_at < cool_down};
}

std::optional<std::uint64_t> current_fingerprint(state::RuntimeState& shared, std::string_view backend_id) {
  auto spec = backend::get(backend_id);
  if (!spec) return std::nullopt;
  return backend::config_fingerprint(**spec, shared.config, shared.paths);
}

// Reads only the kept list and never starts a probe. The result is empty when no list is kept,
// when the id is not in it, or when its entry has no version.
std::optional<std::string> known_backend_version(state::RuntimeState& shared, std::string_view backend_id) {
  auto kept = shared.probe_cache.lock();
  if (!*kept) return std::nullopt;
  const auto it = std::ranges::find(**kept, backend_id, &backend::BackendProbe::id);
  if (it == (*kept)->end()) return std::nullopt;
  return it->version;
}

// Each pass either joins the running probe or starts one, then waits for its outcome. Suppose a
// forced call arrives while run 4 is in progress: it waits for run 4, drops that outcome and
// loops. It then joins run 5 if another caller has started it, or starts run 5 itself, and returns
// that outcome. An unforced call returns the outcome of whichever probe it joined.
Result<void> run_backend_probe(state::RuntimeState& shared, const std::string& backend_id, bool force) {
  std::optional<std::uint64_t> first_seen;  // the probe a forced call found running on arrival
  for (;;) {
    // Both are read before `probe_states` is locked, so that lock is not held during the
    // fingerprint work or together with the backend cache's lock. They are read anew on each pass,
    // since waiting may have made them stale.
    const auto fingerprint = current_fingerprint(shared, backend_id);
    const auto version = known_backend_version(shared, backend_id);
    std::shared_future<Outcome> outcome;
    bool final = true;
    std::optional<std::promise<Outcome>> started;
    std::uint64_t seq = 0;
    {
      auto states = shared.probe_states.lock();
      auto& state = (*states)[backend_id];
      if (state.inflight) {
        outcome = state.inflight->outcome;
        ++state.inflight->joined;
        if (force && !first_seen) {
          first_seen = state.inflight->seq;
          final = false;
        } else if (force) {
          // Only a run numbered above the one found on arrival started after this call did, so
          // only its outcome may be returned.
          final = state.inflight->seq > *first_seen;
        }
      } else {
        if (!force) {
          const auto due = check_probe_state(&state, fingerprint, version,
                                             std::chrono::seconds(shared.config.probe_ttl_secs));
          // Success here means only that nothing was run. During a cool-down the earlier failure
          // is not reported again.
          if (!due.due || due.cooling) return {};
        }
        state.probe_seq = sat::next(state.probe_seq);
        seq = state.probe_seq;
        started.emplace();
        outcome = started->get_future().share();
        // Stored under the same lock that found no marker, so two callers can't both start a probe
        // of this backend.
        state.inflight = agent::InflightProbe{.outcome = outcome, .seq = seq};
      }
    }
    // Started once the marker is in place, so every caller from now on joins this probe.
    if (started) spawn_probe_task(shared.shared_from_this(), backend_id, std::move(*started), seq);
    auto result = to_result(outcome);
    if (final) return result;
  }
}

// The thread started here mostly waits: `run_backend_probe` runs the probe on another thread of
// the same group, or joins one already running. The captured `owner` keeps the runtime state alive
// until the call returns.
void start_backend_probe(state::RuntimeState& shared, std::string backend_id, bool force) {
  auto owner = shared.shared_from_this();
  auto started = probe_tasks().start(
      fmt::format("reprobe-{}", backend_id),
      [owner, backend_id, force](std::stop_token) { (void)run_backend_probe(*owner, backend_id, force); });
  if (!started) log::write_stderr(fmt::format("backend probe: {}\n", started.error().fmt()));
}

namespace detail {
// The value is read at each check, so it also applies to failures recorded before the call.
void set_cool_down(std::chrono::milliseconds cool_down) { g_cool_down_ms.store(cool_down.count()); }
void join_probe_tasks(sync::Deadline deadline) { (void)probe_tasks().join(deadline); }
}  // namespace detail

}  // namespace talvo::runtime
