// The record of all mutable runtime state, shared by every handler, background loop, client
// connection and the services below the handlers (supervisor, holders, engines, councils): the
// registry, the settings, the event bus and event channel, the agent supervisor's tables, the probe
// tables, the notifier, the browser broker and the stop notification.
//
// One instance per process, built once with the runtime and shared by reference counting between
// the main thread and every task; it lives until the process exits. Every member is safe to use
// from any thread.
//
// Locks. The locks of the agentflow engine, the registry and the supervisor may be held across
// blocking work (a boot waiting for its holder, a save); wherever two are held together they are
// taken in the order agentflow engine -> registry -> supervisor -> live transcripts, and several at
// once only through `sync::lock_in_order`. The other locks (settings, bus, the probe tables, link
// status, the option and command caches) are leaves: nothing that takes another ranked lock runs
// under them. Settings and bus are held across their file writes by design (settings.json is saved
// before the new value replaces the old, a bus event is appended under the bus lock) so that the
// file follows the order of updates; neither is held while waiting on another thread or a child.
// `set_settings` holds probe_states while it updates the per-backend probe state. Each lock's rank
// (core/state/ranks.h) encodes this order, and a checked build aborts on a take out of order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/sync/latch.h"
#include "base/sync/locks.h"
#include "base/sync/signal.h"
#include "base/system/fs.h"
#include "core/agents/supervisor.h"
#include "core/config/commands_cache.h"
#include "core/config/config_cache.h"
#include "core/councils/council_engine.h"
#include "core/flows/flow_engine.h"
#include "core/flows/flow_gate.h"
#include "core/makings/makings.h"
#include "core/removals/removals.h"
#include "core/state/browser.h"
#include "core/state/events.h"
#include "core/state/hooks.h"
#include "core/state/notifier.h"
#include "core/state/pairing.h"
#include "core/state/probe.h"
#include "core/state/promoted.h"
#include "core/state/quota.h"
#include "core/state/ranks.h"
#include "core/state/usage_scan.h"
#include "core/undo/undo.h"
#include "store/registry/registry.h"
#include "store/root/paths.h"
#include "store/settings/account_mac.h"
#include "store/settings/settings.h"
#include "wire/bus.h"
#include "wire/server.h"

namespace talvo::state {

// One computation running now (the backend list, the quotas); every caller that asks meanwhile
// waits for its outcome: the value, or the text of the failure that kept the run from giving one.
template <class T>
struct Flight {
  std::shared_future<std::expected<T, std::string>> outcome;
  std::uint64_t run = 0;   // tells this run from a later one
  std::size_t joined = 0;  // callers that wait for it without running their own
};
// A flight's slot: held only to join or start a run, or to clear the finished one.
template <class T>
using FlightSlot = sync::Synchronized<std::optional<Flight<T>>>;

using ProbeFlight = Flight<std::vector<backend::BackendProbe>>;

// The Macs sync's slot: whether a sync task runs, and the pass that callers arriving meanwhile wait
// for (the one after the running pass, shared by all of them). A pass's outcome is success or the
// failure's text; a pass whose promise goes unkept was cancelled.
using MacsOutcome = std::expected<void, std::string>;
struct MacsPass {
  std::promise<MacsOutcome> promise;
  std::shared_future<MacsOutcome> outcome = promise.get_future().share();
};
struct MacsFlight {
  bool running = false;
  std::shared_ptr<MacsPass> next;
  std::uint64_t joined = 0;  // callers that took the pass after a running one, so far
};

// Always owned by a shared_ptr (threads that outlive a call, such as a holder's read loop, keep a
// reference through shared_from_this).
struct RuntimeState final : EventLines, Publisher, std::enable_shared_from_this<RuntimeState> {
  RuntimeState(paths::Paths p, paths::RuntimeConfig c, std::shared_ptr<notify::Notifier> n,
               registry::Registry reg, settings::Settings set);

  const paths::Paths paths;
  const paths::RuntimeConfig config;
  std::shared_ptr<notify::Notifier> notifier;  // may be null (tests)
  sync::Synchronized<settings::Settings, rank::Settings> settings;
  sync::Synchronized<registry::Registry, rank::Registry> registry;
  // Whether a change no request waits for is in memory and not yet on disk (`registry::save_kept`);
  // the tick saves again while it is.
  fs::Unsaved registry_unsaved{"registry"};
  sync::Synchronized<bus::Bus, rank::Bus> bus;
  flow::Gate flows;
  sync::Synchronized<agent::Supervisor, rank::Supervisor> supervisor;
  sync::Synchronized<agent::LiveTranscripts, rank::LiveTranscripts> live_transcripts;
  sync::Synchronized<agent::ConfigStates, rank::ConfigStates> config_states;
  sync::Synchronized<agent::CatalogStamps, rank::CatalogStamps> catalog_stamps;
  sync::Synchronized<agent::ReplyWaiters, rank::ReplyWaiters> reply_waiters;
  // Issues catalog stamps: every holder started takes one, and so does a changed model catalog.
  std::atomic<std::uint64_t> stamp_counter{0};
  sync::Synchronized<std::map<std::string, agent::BackendProbeState>, rank::ProbeStates> probe_states;
  sync::Synchronized<std::optional<std::vector<backend::BackendProbe>>, rank::ProbeCache> probe_cache;
  FlightSlot<std::vector<backend::BackendProbe>> probe_flight;
  std::atomic<std::uint64_t> boot_seq{1};
  server::EventChannel events{server::EventChannel::kDefaultCapacity,
                              [](const protocol::Frame& f) { return f.weight(); }, protocol::kEventRingBytes};
  sync::Synchronized<std::string, rank::LinkStatus> link_status{std::string("offline")};
  // The driven table: each paired machine that sent this one a request through the relay, with the
  // instant its last envelope was opened. A leaf, held only to look up, note or sweep.
  sync::Synchronized<std::map<std::string, std::chrono::steady_clock::time_point>> driven_by;
  // The relink signal: asks the relay link for a fresh session (at most one wake-up pending).
  sync::Signal link_wake;
  sync::Latch stop_notify;  // set once by the runtime's stop; "stopping" is its is_set()
  browser::Broker broker;
  std::atomic<bool> signed_in{false};
  // The option and slash-command caches, loaded from the data root when the state is made. Each
  // lock is held only to look up, change or copy its map, never across a wait or a file write:
  // the copy taken after a change goes to the cache's writer.
  sync::Synchronized<config::Cache, rank::ConfigCache> config_cache;
  sync::Synchronized<config::Commands, rank::CommandsCache> commands_cache;
  config::CacheWriter config_cache_writer;
  config::CacheWriter commands_cache_writer;
  // Deletes the worktree folders that removals moved aside, in the background (core/removals/removals.h).
  removals::Remover remover;
  // The worktrees requests are making, until each request is done (core/makings/makings.h); an
  // entry its keeper names (`names`) is kept, any other is taken back.
  makings::Record makings;
  // The calls that run up the layers (core/state/hooks.h), each set once at start by its owner.
  hooks::Hooks hooks;
  // Usage: the ledger and the scan's state, and the turn one scan holds for its whole run (taken
  // before the state's and the registry's lock, never while holding either; no lock is held with
  // it, so the scan's children, sqlite3, run unlocked).
  sync::Synchronized<usage::scan::State, rank::UsageScan> usage_scan;
  sync::Turn<rank::UsageTurn> usage_turn;
  // The undo records of recently archived tasks; a plain lock held for one store, look-up or drop,
  // with nothing else taken inside.
  sync::Synchronized<task_hub::UndoArchives> undo_archives;
  // Chats promoted to task leads, until their next prompt; a plain lock held for one insert,
  // look-up or drop, taken last.
  sync::Synchronized<runtime::PromotedLeads> promoted_leads;

  // Subscription quotas: the last merged list with the instant it was stored and its records as
  // sent (held only to copy or replace it), and the flight of the quota probe run.
  sync::Synchronized<std::optional<quota::KeptQuotas>> quota_cache;
  FlightSlot<std::vector<quota::BackendQuota>> quota_flight;

  // Councils: the run table, loaded at start before any task runs. Held only to read or change runs
  // and save them, never across a wait, and never together with the registry or supervisor locks.
  sync::Synchronized<council::Engine, rank::Councils> councils;

  // Account: sign-in and sign-out hold `account_turn` across their whole work, taken before any
  // other lock. A Macs sync pass and a device removal hold `macs_turn` across theirs (taken before
  // settings, never under another lock). `macs` is the account's machines as the service last
  // listed them (held only to copy or replace the list; the Macs view holds it after settings),
  // `macs_synced_at` the instant the last sync pass began, `macs_flight` the slot through which
  // callers join the Macs sync.
  //
  // These two are turns (sync::Turn), held with no lock: each is held across the children of its
  // work (curl to the account service, the secret store's tool), only to keep one sign-in,
  // sign-out, sync pass or removal at a time. Neither child calls the runtime back, and a waiter
  // waits only for the one under way to end.
  sync::Turn<sync::Unordered<"account turn">> account_turn;
  sync::Turn<sync::Unordered<"macs turn">> macs_turn;
  sync::Synchronized<std::vector<account::Mac>> macs;
  sync::Synchronized<std::optional<std::chrono::steady_clock::time_point>> macs_synced_at;
  sync::Synchronized<MacsFlight> macs_flight;
  // Pairing with another machine: the outgoing and incoming requests (core/state/pairing.h). The open
  // drives to other machines by device id, weakly held, so sign-out and unpairing can cut them; a
  // plain lock held while they are cut (then each drive's own locks), never across a wait.
  pair::Pairing pairing;
  sync::Synchronized<drive::Table> drives;
  // How long drives wait; set before the runtime serves anything (tests shorten them).
  drive::Times drive_times;

  // Whether the keeper of a worktree being made names it: a registry worktree at its folder (for a
  // hub folder: a task's hub there), a council member's tree there (not yet while the run's save is owed), or
  // a folder the saved state of its agentflow run names and whose add finished (a run's state names a folder
  // it puts back for a rerun before git adds it), or that the run let go of to the user (shown in the
  // registry). Takes the registry or the council lock and runs git; call with no lock held.
  makings::Named names(const makings::Entry& entry);
  // Drops the hidden registry record of a run's worktree that no saved run names, before its
  // take-back (`makings::Unrecord`); nothing for other keepers. Takes the registry lock and saves.
  Result<void> unrecord(const makings::Entry& entry);
  // The user's two desktop-notification switches: (needs, done).
  std::pair<bool, bool> notify_prefs();
  // Where a new worktree of `project` goes: its own worktree folder / `worktree`; else the
  // settings' worktree root (the data root's worktrees folder when unset) / `project_dir` /
  // `worktree`. Names are used as given; nothing is checked or created.
  std::filesystem::path worktree_dest(const registry::ProjectRec& project, std::string_view project_dir,
                                      std::string_view worktree);
  Result<std::optional<bus::BusEvent>> publish(bus::Draft draft) override;
  // Stores the draft as `publish` does and hands the stored event to the publish hook (the
  // agentflow engine's inbox) before the bus takes the next event: the engine is offered events in
  // the order of the log, so the last one it routed tells which stored events it never saw.
  Result<std::optional<bus::BusEvent>> publish_offered(bus::Draft draft);
  void send_event(std::string method, Json params) override;
  // An event whose line the sender wrote already (`EventLines`).
  void send_event(std::string method, Json params, std::string line) override;
};

}  // namespace talvo::state
