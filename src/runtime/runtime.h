// The central runtime object: it owns the runtime state (core/state/runtime_state.h, with its lock order),
// the terminal hub and the request handlers every connection, background loop and the tray call.
//
// One instance per process, built once by `Runtime::with_mac` and shared by reference counting
// between the main thread and every task; it lives until the process exits. Every member is safe
// to use from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/backends/backend.h"
#include "base/json/json.h"
#include "base/sync/channel.h"
#include "base/sync/latch.h"
#include "base/sync/task_group.h"
#include "core/state/runtime_state.h"
#include "flow/routing/engine.h"
#include "runtime/methods.h"
#include "runtime/notify.h"
#include "store/registry/registry.h"
#include "store/root/paths.h"
#include "store/settings/settings.h"
#include "tasks/records/host.h"
#include "wire/bus.h"
#include "wire/server.h"
#include "wire/views.h"
#include "workspace/term.h"

namespace talvo::runtime {

namespace stdfs = std::filesystem;

// The snapshot modes: git state from the cache with a background refresh (fast), or no older than
// 2.5 s with the full integration check (full).
enum class SnapshotMode : std::uint8_t { fast, full };

class Runtime : public server::Host, public tasks::Host, public std::enable_shared_from_this<Runtime> {
 public:
  // Builds the platform's notifier and the runtime. On error the caller prints "runtime: {}".
  static Result<std::shared_ptr<Runtime>> with_mac(paths::Paths paths, paths::RuntimeConfig config);
  // Loads every store of the data root in order, repairs what a previous run left behind and opens
  // the event channel.
  static Result<std::shared_ptr<Runtime>> create(paths::Paths paths, paths::RuntimeConfig config,
                                                 std::shared_ptr<notify::Notifier> notifier);

  state::RuntimeState& shared() { return *shared_; }
  const std::shared_ptr<state::RuntimeState>& shared_ptr() const { return shared_; }
  const paths::Paths& paths() const { return shared_->paths; }
  const paths::RuntimeConfig& config() const { return shared_->config; }
  term::Hub& terms() override { return *terms_; }

  // Sets the stop flag and wakes every waiter of the stop notification; harmless twice.
  void stop() { shared_->stop_notify.set(); }
  bool is_stopping() const { return shared_->stop_notify.is_set(); }

  // ---- requests
  // The method registry (runtime/methods.h), then the completion of a snapshot the reply carries.
  // The method found for a name carries its registry entry, so dispatch looks nothing up again.
  server::MethodRef find_method(std::string_view method) const override;
  Result<Json> dispatch(const server::MethodRef& found, const std::string& method,
                        const Json& params) override;
  // A request by its name alone.
  Result<Json> dispatch(const std::string& method, const Json& params) {
    return dispatch(find_method(method), method, params);
  }
  // The reply's body, with the snapshot it carries completed and put under "snapshot": agent
  // states, and for a registry snapshot also git state (from the cache only when `fast_git`),
  // queues, integrations and agentflow data, its "task" and "mount" views taken from it.
  Json complete(Reply reply, bool fast_git);

  Result<protocol::HandshakeOk> handshake(const protocol::Handshake& hello) override;

  // The task operations' face (tasks/records/host.h).
  std::vector<registry::AgentRec> stop_worktree_agents(registry::Registry& reg,
                                                       std::string_view worktree_id) override;
  void kill_worktree_agents(registry::Registry& reg, std::string_view worktree_id) override;
  void kill_worktree_agents_with(registry::Registry& reg, std::string_view worktree_id) override;
  void doom(std::string_view run_id) override;
  sync::TaskGroup& setup_watchers() override { return setup_watchers_; }
  protocol::Snapshot snapshot() { return snapshot_mode(SnapshotMode::full); }
  protocol::Snapshot snapshot_mode(SnapshotMode mode);

  // Events: "registry.changed" to every client; stored bus events from `emit` and task handlers.
  void emit_registry();
  void emit_task(std::string_view task_id, std::string_view topic, std::optional<std::string> key,
                 std::vector<std::pair<std::string, Json>> extra);
  void emit_task_from(std::string_view task_id, std::string_view topic, std::string_view actor,
                      std::optional<std::string> key, std::vector<std::pair<std::string, Json>> extra);

  // Shutdown: saves live transcripts and stops every agent; the full quit adds the terminals, the
  // "quit.all" notice, 300 ms and the stop notification.
  void shutdown_agents();
  void quit_everything();

  // server::Host
  protocol::Frame drive(const std::shared_ptr<server::DriveSlot>& slot, sync::Sender<protocol::Frame> replies,
                        const std::string& id, const std::string& method, const Json& params) override;
  server::EventChannel& events() override { return shared_->events; }
  const sync::Latch& stopping() const override { return shared_->stop_notify; }
  void workbench_joined() override { shared_->broker.workbench_joined(); }
  void workbench_left() override { shared_->broker.workbench_left(); }

  // The "agent_id" param's agent: its worktree id and folder; fails when the param is missing or
  // the agent or its worktree is not registered.
  Result<std::pair<std::string, stdfs::path>> agent_wt(const Params& params);

  // A fresh list of every backend, shared with whoever asks while it is made, and kept
  // (`probe_backends_singleflight`).
  Result<std::vector<backend::BackendProbe>> probe_backends();
  // Subscription quotas: {"orrin": the gateway app's routing view or null, "quota": the backends'
  // records (cached for two minutes, refreshed behind the caller) then the gateway's}.
  Result<Json> backend_quota(bool refresh);

 private:
  explicit Runtime(std::shared_ptr<state::RuntimeState> shared);
  // Sets the hooks the runtime owns (core/state/hooks.h): deliver, the relay peers' connection loop and
  // the GitHub task events.
  void set_hooks();

  // What a snapshot's agent views get: "starting" and "alive" only (live), those and the queues
  // (queues), or also "can_steer" with "background" cleared (all).
  enum class AgentStates : std::uint8_t { live, queues, all };
  void add_agent_states(protocol::Snapshot& snap, AgentStates what);
  // Agentflow summaries, worktree runs and task plan runs; hands back the plan runs of
  // `also_task` (none for null), read from the same published view.
  protocol::TaskPlanRuns add_flows(protocol::Snapshot& snap, const std::string* also_task);
  // What take-backs kept of the worktrees being made (core/makings/makings.h).
  void add_kept_worktrees(protocol::Snapshot& snap);

  std::shared_ptr<state::RuntimeState> shared_;
  std::shared_ptr<term::Hub> terms_;
  // Declared last: dropping the runtime stops and joins the watchers before anything they use.
  sync::TaskGroup setup_watchers_{"setup"};
};

// ---- request parameters (the shared conventions are those of params::Params)

// The "term_id" string, else "".
std::string term_id(const Params& params);
// ("cols", "rows") cut to their low 16 bits; 80 and 24 when absent or not unsigned integers.
std::pair<std::uint16_t, std::uint16_t> term_size(const Params& params);
// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_secs();

}  // namespace talvo::runtime
