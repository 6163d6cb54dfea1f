// Construction of the runtime, its state and the small helpers every handler uses.
#include "runtime/runtime.h"

#include <chrono>

#include <fmt/format.h>

#include "agents/transcript/transcript_cache.h"
#include "base/common/log.h"
#include "core/state/agent_tables.h"
#include "flow/runs.h"
#include "remote/account.h"
#include "remote/drive.h"
#include "remote/plan.h"
#include "runtime/agent/deliver.h"
#include "tasks/records/ops.h"
#include "tasks/records/tasks.h"
#include "usage/scan.h"

namespace talvo::runtime {

// ---------------------------------------------------------------------------------------------
// Request parameters

std::string term_id(const Params& params) { return params.any_text("term_id").value_or(std::string()); }

// A size that opt_u64 does not give becomes 80 columns or 24 rows. A given one keeps its low 16
// bits, so 65616 becomes 80 and 65536 becomes 0.
std::pair<std::uint16_t, std::uint16_t> term_size(const Params& params) {
  const auto cols = params.opt_u64("cols");
  const auto rows = params.opt_u64("rows");
  return {cols ? static_cast<std::uint16_t>(*cols & 0xFFFF) : std::uint16_t{80},
          rows ? static_cast<std::uint16_t>(*rows & 0xFFFF) : std::uint16_t{24}};
}

std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 counts as 0; casting the negative count would give a huge number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Result<std::pair<std::string, stdfs::path>> Runtime::agent_wt(const Params& params) {
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(agent_id.error());
  // Held over both lookups, so the agent and its worktree come from the same state of the
  // registry. The id and path are returned as copies, usable after the lock is gone.
  auto reg = shared_->registry.lock();
  auto agent = reg->agent(*agent_id);
  if (!agent) return fail(agent.error());
  auto wt = reg->worktree((*agent)->worktree_id);
  if (!wt) return fail(wt.error());
  return std::pair{(*wt)->id, (*wt)->path};
}

// ---------------------------------------------------------------------------------------------
// Events: the "registry.changed" frame and the task events (built and published by the tasks
// layer)

void Runtime::emit_registry() { tasks::emit_registry(shared()); }

void Runtime::emit_task(std::string_view task_id, std::string_view topic, std::optional<std::string> key,
                        std::vector<std::pair<std::string, Json>> extra) {
  // The tasks layer takes the topic before the task id, the reverse of this method. Both are
  // string views, so the compiler would not notice a swap.
  tasks::emit_task(shared(), topic, task_id, std::move(key), std::move(extra));
}

void Runtime::emit_task_from(std::string_view task_id, std::string_view topic, std::string_view actor,
                             std::optional<std::string> key,
                             std::vector<std::pair<std::string, Json>> extra) {
  // Here the order becomes actor, topic, task id.
  tasks::emit_task_from(shared(), actor, topic, task_id, std::move(key), std::move(extra));
}

// ---------------------------------------------------------------------------------------------
// Construction

Runtime::Runtime(std::shared_ptr<state::RuntimeState> shared)
    : shared_(std::move(shared)), terms_(std::make_shared<term::Hub>(shared_)) {}

Result<std::shared_ptr<Runtime>> Runtime::with_mac(paths::Paths paths, paths::RuntimeConfig config) {
  // The notifier copies the paths before the next line moves them into create.
  auto notifier = std::make_shared<notify::MacNotifier>(paths);
  return create(std::move(paths), std::move(config), std::move(notifier));
}

namespace {

// A data root last used on another machine: new device id, signed out, remote part emptied. The
// machine's id is recorded only after that reset was saved, so a failed save is retried next start.
Result<void> settle_moved_data_root(const paths::Paths& paths, const paths::RuntimeConfig& config) {
  const auto hw = plan::hardware_uuid();
  // Without a hardware id there is nothing to compare, so the root is left as it is and nothing is
  // recorded.
  if (!hw) return {};
  if (plan::came_from_another(paths, *hw)) {
    log::write_stderr("device: data root came from another Mac; new device id, signed out, Remote reset\n");
    plan::forget_device_id(paths);
    if (config.accounts) account::sign_out(paths, config.keychain_service);
    auto settings = settings::Settings::load(paths.settings());
    // Only the remote part goes back to its defaults; the other loaded settings are saved again as
    // they were.
    settings.remote = settings::RemotePrefs{};
    if (auto saved = settings.save(paths.settings()); !saved) return saved;
  }
  plan::record_hardware(paths, *hw);
  return {};
}

}  // namespace

Result<std::shared_ptr<Runtime>> Runtime::create(paths::Paths paths, paths::RuntimeConfig config,
                                                 std::shared_ptr<notify::Notifier> notifier) {
  if (auto r = paths.ensure(); !r) return fail(r.error());
  paths.clean_previews();
  // Runs before the device id, the token and the settings are read below, so all three reflect a
  // reset made here.
  if (auto r = settle_moved_data_root(paths, config); !r) return fail(r.error());
  plan::device_id(paths);
  const bool signed_in =
      config.accounts && account::load_token(paths.root, config.keychain_service).has_value();

  auto registry = registry::Registry::load(paths.registry());
  if (!registry) return fail(registry.error());
  // Nothing runs yet: every agent starts idle, with no unread marks and no child. A start whose
  // registry cannot be saved ends here.
  registry::Change start(*registry);
  registry->reset_agents_for_start();
  // Council member agents and draft editors do not outlive a runtime; runs left going end here.
  auto councils = council::Engine::load(paths, *registry);
  // Covers the agent reset and whatever loading the councils changed in the registry. It has to
  // precede the construction of the state, which moves both the paths and the registry away.
  if (auto r = start.commit(paths.registry()); !r) return fail(r.error());

  auto settings = settings::Settings::load(paths.settings());
  if (!settings.custom_backends.empty()) backend::set_custom(settings.custom_backends);
  auto usage_store = std::make_shared<const usage::Store>(usage::Store::load(paths.usage()));

  // From here the locals are moved out, which is why the sign-in check and the usage store, both
  // needing paths or config, come earlier.
  auto shared = std::make_shared<state::RuntimeState>(
      std::move(paths), std::move(config), std::move(notifier), std::move(*registry), std::move(settings));
  shared->signed_in = signed_in;
  *shared->councils.lock() = std::move(councils);
  shared->usage_scan.lock()->store = std::move(usage_store);
  if (shared->notifier) {
    // The state owns the notifier and the notifier keeps this sender, so a strong pointer would
    // keep the state alive for ever. Once the state is gone, events are dropped.
    shared->notifier->bind_events([weak = std::weak_ptr<state::RuntimeState>(shared)](protocol::Frame frame) {
      if (auto s = weak.lock()) s->events.send(std::move(frame));
    });
  }
  auto rt = std::shared_ptr<Runtime>(new Runtime(std::move(shared)));
  // Has to wait until a shared_ptr owns the runtime: set_hooks calls weak_from_this, which would
  // give an empty pointer inside the constructor.
  rt->set_hooks();
  return rt;
}

void Runtime::set_hooks() {
  shared_->hooks.deliver.set([](state::RuntimeState& shared, std::string_view agent_id,
                                std::string_view text) { return deliver(shared, agent_id, text); });
  shared_->hooks.task_events.set(
      hooks::TaskEvents{[](state::RuntimeState& shared, std::string_view task_id, std::string_view topic,
                           std::string_view actor, std::optional<std::string> key) {
                          // The hook receives task id, topic, actor, while draft_for wants actor,
                          // topic, task id.
                          return tasks::draft_for(shared, actor, topic, task_id, std::move(key));
                        },
                        tasks::publish});
  shared_->flows.set_router(
      [shared = shared_.get()](flow::Engine& engine, const bus::BusEvent& event, flow::Gate::After& after) {
        flow::route_published(*shared, engine, event, after);
      });
  shared_->hooks.published.set(flow::on_published);
  shared_->hooks.serve_peer.set(
      [weak = weak_from_this()](server::Sink& sink, sync::Receiver<server::Line> lines) {
        if (auto rt = weak.lock()) server::serve_client(rt, sink, std::move(lines), /*remote=*/true);
      });
}

// ---------------------------------------------------------------------------------------------
// Shutdown

void Runtime::shutdown_agents() {
  // Both locks stay held to the end of the method, through the transcript saves and the kills.
  auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
  {
    // Cached transcripts are saved before any agent is killed, and this lock is released before
    // the kills begin. An agent with no cache entry or no session id is skipped.
    auto live = shared_->live_transcripts.lock();
    if (!reg->agents.empty() && !live->empty()) {
      for (const auto& agent : reg->agents) {
        const auto cached = live->find(agent.id);
        if (cached == live->end() || !agent.grok_session_id) continue;
        if (auto path = paths().agent_transcript(agent.id)) {
          if (cached->second) transcript::save_cached(*path, *agent.grok_session_id, *cached->second);
        }
      }
    }
  }
  // The kills walk a copy, so a change to the registry's list on the way cannot invalidate the
  // loop.
  const std::vector<registry::AgentRec> agents = reg->agents;
  for (const auto& agent : agents) agent::kill_agent(*shared_, *sup, agent.id);
}

void Runtime::quit_everything() {
  shutdown_agents();
  terms_->kill_all();
  shared_->send_event("quit.all", Json::object());
  // Leaves 300 ms for the quit event to reach clients before the stop. It is a fixed pause and
  // waits for no acknowledgement.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop();
}

protocol::Frame Runtime::drive(const std::shared_ptr<server::DriveSlot>& slot,
                               sync::Sender<protocol::Frame> replies, const std::string& id,
                               const std::string& method, const Json& params) {
  return drive::handle(*shared_, slot, std::move(replies), id, method, params);
}

}  // namespace talvo::runtime
