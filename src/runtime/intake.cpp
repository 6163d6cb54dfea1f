/*
 * Applies agent events to the runtime's state. The entry point picks a handler by the event's
 * method; a handler changes the supervisor's queue and slot and the registry record under their
 * locks, copies out what it needs, and tells waiters and clients after releasing them. Where the
 * registry and supervisor locks are held together, the registry comes first; handlers that need
 * the supervisor first release it before taking the registry. Slow work goes to a thread group,
 * and a delayed restart carries a sequence number so that a newer start can overrule it.
 */
#include "runtime/intake.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents/acp/acp_updates.h"
#include "agents/backends/backend.h"
#include "agents/backends/grok.h"
#include "agents/supervisor/boot.h"
#include "agents/supervisor/prompt_entry.h"
#include "agents/supervisor/to_holder.h"
#include "base/common/log.h"
#include "base/sync/task_group.h"
#include "core/config/commands_cache.h"
#include "core/config/config_cache.h"
#include "runtime/agent/backend_config.h"
#include "runtime/agent/deliver.h"
#include "runtime/agent/summaries.h"

namespace talvo::runtime {

namespace {

namespace stdfs = std::filesystem;
using protocol::AgentStatus;

// Owns the threads that must not hold up the reactor. Each ends on its own or at the runtime's
// stop; the group is stopped with every other at the process's exit.
sync::TaskGroup& side_tasks() {
  // Allocated once and never deleted, so no static destructor can take the group away from a
  // thread that still runs at exit.
  static auto* group = new sync::TaskGroup("intake");
  return *group;
}

// Returns without waiting for the work. If the thread cannot start, the work is dropped with a
// line on stderr, so a caller whose work must leave a trace in the state has to start its own
// thread and handle the failure, as restart_later does.
void run_aside(std::string_view name, sync::TaskGroup::Task fn) {
  if (auto started = side_tasks().start(name, std::move(fn)); !started) {
    log::write_stderr(fmt::format("intake: {}\n", started.error().fmt()));
  }
}

// Waits up to `delay`; false when the runtime or the group stopped first.
bool wait_unless_stopped(const state::RuntimeState& shared, const std::stop_token& stop,
                         sync::Clock::duration delay) {
  const auto deadline = sync::deadline_after(delay);
  while (!stop.stop_requested()) {
    // The stop token does not wake a wait on stop_notify, so the wait is cut into slices of at
    // most 100 ms and the token is looked at between them. A delay of 250 ms becomes slices of
    // about 100, 100 and 50 ms.
    const auto slice =
        std::min<sync::Clock::duration>(deadline - sync::Clock::now(), std::chrono::milliseconds(100));
    if (slice <= sync::Clock::duration::zero()) return true;
    if (shared.stop_notify.wait_for(slice)) return false;
  }
  return false;
}

// Reads a non-negative integer; a missing key, a fraction, a text or a negative number gives
// nothing. The sign is checked before the cast, since -1 would otherwise become the largest 64-bit
// value.
std::optional<std::uint64_t> u64_param(const Json& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// A missing key and a value that is not text both read as the empty string, so callers cannot tell
// them from an empty text.
std::string text_param(const Json& params, const char* key) {
  const auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the JSON value true counts; 1 and "true" read as false.
bool true_param(const Json& params, const char* key) {
  const auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

// A prompt whose line could not reach the holder is back at the front of the queue; the agent
// counts as idle so the next prompt or release sends it again.
void release_after_failed_send(agent::Supervisor& sup, std::string_view agent_id) {
  auto& q = sup.queue_of(agent_id);
  q.in_flight.reset();
  q.busy = false;
}

// Carries out the queue's decision; whether a prompt went out.
bool send_next(state::RuntimeState& shared, agent::Supervisor& sup, std::string_view agent_id,
               queue::Effect effect, agent::SaveAfterLocks& save) {
  // Read before the effect is moved into apply_effect, after which it can no longer be asked.
  const bool sends = std::holds_alternative<queue::Send>(effect);
  auto applied = agent::apply_effect(shared, sup, agent_id, std::move(effect), save);
  if (sends && !applied) release_after_failed_send(sup, agent_id);
  return sends && applied.has_value();
}

// Copies the session and its folder out under the registry lock, then reads the title on a side
// thread. That thread holds only a weak reference while it reads, so a slow read does not keep the
// state alive; if the state is gone by then, the title is dropped.
void offer_generated_title(const std::shared_ptr<state::RuntimeState>& shared, const std::string& agent_id) {
  std::optional<stdfs::path> cwd;
  std::optional<std::string> session;
  {
    auto reg = shared->registry.lock();
    auto rec = reg->agent(agent_id);
    if (!rec) return;
    session = (*rec)->grok_session_id;
    // The session's own folder goes before the worktree's path. With neither, or without a
    // session, there is nothing to look a title up by.
    if ((*rec)->session_cwd) {
      cwd = *(*rec)->session_cwd;
    } else if (auto wt = reg->worktree((*rec)->worktree_id)) {
      cwd = (*wt)->path;
    }
  }
  if (!cwd || !session) return;
  std::error_code ec;
  // A folder that cannot be resolved keeps its path as recorded.
  if (auto canonical = stdfs::canonical(*cwd, ec); !ec) cwd = std::move(canonical);
  run_aside("grok-title", [weak = std::weak_ptr<state::RuntimeState>(shared), agent_id, cwd = *cwd,
                           session = *session](std::stop_token) {
    auto title = grok::generated_title(cwd, session);
    if (!title) return;
    if (auto s = weak.lock()) maybe_set_summary(*s, agent_id, *title);
  });
}

// Works in two steps: the supervisor lock covers ending the turn and sending the next prompt, then
// the registry lock covers the record. The first step's result decides whether the agent stays
// running or becomes idle.
void on_turn_done(const std::shared_ptr<state::RuntimeState>& shared, const std::string& agent_id,
                  const Json& params) {
  const std::uint64_t turn = u64_param(params, "turn").value_or(0);
  bool sent = false;
  // The end of a turn the user interrupted: nothing to announce.
  bool cancelled = false;
  std::optional<std::string> focused;
  {
    // Declared before the lock, so it is destroyed after the lock is released.
    agent::SaveAfterLocks save;
    auto sup = shared->supervisor.lock();
    auto& q = sup->queue_of(agent_id);
    // Asked before on_turn_done gets to change the queue.
    cancelled = q.cancelled(turn);
    auto effect = q.on_turn_done(turn);
    // A report of a turn other than the one in flight.
    if (q.busy && !std::holds_alternative<queue::Send>(effect)) return;
    focused = sup->focused;
    sent = send_next(*shared, *sup, agent_id, std::move(effect), save);
  }

  std::vector<std::string> waiters;
  {
    auto reg = shared->registry.lock();
    const bool child = reg->spawned_child(agent_id);
    if (auto rec = reg->agent_mut(agent_id)) {
      auto& r = **rec;
      r.touch();
      // When another prompt went out, the waiters stay on the record and hear nothing yet; they
      // are taken once a turn ends with no prompt sent after it.
      if (sent) {
        r.status = AgentStatus::running;
      } else {
        r.status = AgentStatus::idle;
        // The exchange empties the list, so a later end does not report to the same waiters again.
        waiters = std::exchange(r.notify, {});
        if (!cancelled) turn_end_marks(*shared, r, focused, child);
      }
    }
    registry::save_kept(*reg, shared->paths.registry(), shared->registry_unsaved);
  }
  notify_waiters(shared, agent_id, "done", std::move(waiters));
  offer_generated_title(shared, agent_id);
}

// Settles a prompt that was offered to a running turn. If the turn took it in, it leaves the queue
// and is painted as sent; otherwise it becomes an ordinary queued prompt. A report without a
// usable id, or for an agent without a queue, changes nothing.
void on_steered(state::RuntimeState& shared, const std::string& agent_id, const Json& params) {
  const auto prompt_id = u64_param(params, "id");
  if (!prompt_id) return;
  const bool injected = true_param(params, "injected");
  bool went = false;
  {
    agent::SaveAfterLocks save;
    auto sup = shared.supervisor.lock();
    const auto it = sup->slots.find(agent_id);
    if (it == sup->slots.end() || !it->second.queue) return;
    auto& q = *it->second.queue;
    if (injected) {
      auto prompt = q.take_steered(*prompt_id);
      // An id for which the queue hands back no prompt ends here, so nothing is painted or
      // announced for it.
      if (!prompt) return;
      agent::paint_sent(shared, *sup, agent_id, *prompt, save);
    } else {
      // Not injected: the prompt stays queued as an ordinary one and goes out when the running
      // turn ends; with no turn running it goes out now.
      if (!q.unmark_steering(*prompt_id) || q.busy) return;
      // Reached only when the prompt was unmarked and no turn is in flight, so nothing else would
      // come along to send it.
      went = send_next(shared, *sup, agent_id, q.settle_and_next(), save);
    }
  }
  if (went) {
    // Taken only now that the supervisor lock is gone. Other handlers take the registry first and
    // the supervisor inside it; the opposite nesting here could deadlock with them.
    auto reg = shared.registry.lock();
    if (auto rec = reg->agent_mut(agent_id)) {
      (*rec)->status = AgentStatus::running;
      (*rec)->touch();
    }
    registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  }
  shared.send_event("registry.changed", Json::object());
}

// Copies "needs", "error" or "running" onto the record. Another text leaves the status as it is
// but still counts as activity through touch.
void on_status(const std::shared_ptr<state::RuntimeState>& shared, const std::string& agent_id,
               const Json& params) {
  const std::string status = text_param(params, "status");
  std::vector<std::string> waiters;
  std::string outcome;
  {
    auto reg = shared->registry.lock();
    if (status == "error") {
      // A turn in flight reports its own failure ("agent.error" or "agent.holder_gone").
      auto sup = shared->supervisor.lock();
      const auto* slot = sup->find(agent_id);
      // Returns before the record is touched, so the waiters stay listed for the report that ends
      // the turn.
      if (slot != nullptr && slot->queue && slot->queue->busy) return;
    }
    const bool child = reg->spawned_child(agent_id);
    auto rec = reg->agent_mut(agent_id);
    if (!rec) return;
    auto& r = **rec;
    // Kept from before the change, because waiting_marks is given the status the agent came from.
    const AgentStatus previous = r.status;
    if (status == "needs") {
      r.status = AgentStatus::needs;
    } else if (status == "error") {
      r.status = AgentStatus::error;
    } else if (status == "running") {
      r.status = AgentStatus::running;
    }
    r.touch();
    if (r.status == AgentStatus::error && status == "error") {
      waiters = std::exchange(r.notify, {});
      outcome = "error";
    } else if (r.status == AgentStatus::needs && status == "needs") {
      // Copied, not taken as for an error: the waiters hear that the agent needs something and
      // stay listed for its end.
      waiters = r.notify;
      outcome = "needs";
      const auto focused = shared->supervisor.with([](const agent::Supervisor& sup) { return sup.focused; });
      waiting_marks(*shared, r, previous, focused, child);
    }
  }
  // The outcome is set only for "error" and "needs", so a "running" report tells no waiters.
  if (!outcome.empty()) notify_waiters(shared, agent_id, outcome, std::move(waiters));
}

// Fails the turn in flight and tells the waiters and clients. An error that carries a turn number
// must match that turn; one without a number applies to whatever turn is running. A message that
// looks like a failed sign-in also raises "auth.failed", even when no turn was in flight.
void on_error(const std::shared_ptr<state::RuntimeState>& shared, const std::string& agent_id,
              const Json& params) {
  const std::string message = text_param(params, "message");
  const auto turn = u64_param(params, "turn");
  const bool auth = grok::looks_like_auth_error(message);
  std::string backend_label = "agent";
  std::vector<std::string> waiters;
  bool busy = false;
  {
    auto reg = shared->registry.lock();
    std::optional<std::string> focused;
    {
      auto sup = shared->supervisor.lock();
      if (turn) {
        // A late error of an earlier turn.
        const auto* slot = sup->find(agent_id);
        // An empty in_flight compares unequal to every number, so an error that arrives after its
        // turn ended stops here too, before the sign-in event.
        if (slot == nullptr || !slot->queue || slot->queue->in_flight != *turn) return;
      }
      focused = sup->focused;
      // The result says whether a turn was there to fail; without one, the record is left alone
      // and no failed turn is announced.
      busy = sup->settle_turn(agent_id);
    }
    if (auth) {
      if (auto rec = reg->agent(agent_id)) {
        // An unknown agent or backend keeps the label "agent" in the sign-in text.
        if (auto spec = backend::get((*rec)->backend)) backend_label = (*spec)->name;
      }
    }
    if (busy) waiters = record_failed_turn(*shared, *reg, agent_id, focused);
  }
  if (auth) {
    shared->send_event("auth.failed",
                       Json{{"message", fmt::format("Not signed in. Finish login in the {} CLI, then retry.",
                                                    backend_label)}});
  }
  if (busy) {
    notify_waiters(shared, agent_id, "error", std::move(waiters));
    shared->send_event("agent.turn_failed", Json{{"agent_id", agent_id}, {"message", message}});
  }
}

// A restart that failed and was not taken over by a newer start leaves the agent in error, no
// longer starting, says so and tells its waiters.
void restart_failed(const std::shared_ptr<state::RuntimeState>& shared, const std::string& agent_id,
                    std::uint64_t seq, const std::string& message) {
  std::vector<std::string> waiters;
  {
    // Both locks are held from the check of the sequence number to the change of the record, so a
    // newer start cannot slip in between and have its status overwritten.
    auto [reg, sup] = sync::lock_in_order(shared->registry, shared->supervisor);
    if (sup->boot_seq_of(agent_id) != seq) return;
    sup->slot(agent_id).starting = false;
    auto rec = reg->agent_mut(agent_id);
    if (!rec) return;
    (*rec)->status = AgentStatus::error;
    (*rec)->touch();
    // Taken under the lock but told after it, once the record is saved and the failure announced.
    waiters = std::exchange((*rec)->notify, {});
    registry::save_kept(*reg, shared->paths.registry(), shared->registry_unsaved);
  }
  shared->send_event("agent.boot_failed", Json{{"agent_id", agent_id}, {"message", message}});
  shared->send_event("registry.changed", Json::object());
  notify_waiters(shared, agent_id, "error", std::move(waiters));
}

// Resumes the agent after `delay` with the boot sequence number `seq` it was marked starting with.
// A restart whose thread cannot start, or that dies of a fault, ends as a failed one.
void restart_later(const std::shared_ptr<state::RuntimeState>& shared, const std::string& agent_id,
                   std::uint64_t seq, sync::Clock::duration delay) {
  // The thread holds the state itself, not a weak reference, so the state lives at least until the
  // wait and the resume are over; the short slices of the wait keep that brief after a stop.
  auto started = side_tasks().start(
      "keepalive",
      [shared, agent_id, seq, delay](std::stop_token stop) {
        // A stop during the wait is no failure of the agent, so the record is left as it was.
        if (!wait_unless_stopped(*shared, stop, delay)) return;
        auto resumed = agent::resume_started_seq(*shared, agent_id, seq);
        if (!resumed) restart_failed(shared, agent_id, seq, resumed.error().fmt());
      },
      [shared, agent_id, seq](std::string_view, std::string_view fault) {
        restart_failed(shared, agent_id, seq, std::string(fault));
      });
  if (!started) restart_failed(shared, agent_id, seq, started.error().fmt());
}

// Chooses one of three outcomes under the locks and acts on it after they are released. An agent
// that was running or in needs has its turn failed; one between turns is restarted while its count
// is within the limit, and otherwise ends in error. The count rises in all three cases, so deaths
// in the middle of a turn use up restarts as well.
void on_holder_gone(const std::shared_ptr<state::RuntimeState>& shared, const std::string& agent_id) {
  enum class Next : std::uint8_t { failed_turn, restart, give_up };
  Next next = Next::give_up;
  std::uint32_t count = 0;
  std::uint64_t seq = 0;
  std::vector<std::string> waiters;
  std::shared_ptr<const agent::Blocks> cancelled;
  std::optional<std::string> session;
  {
    auto reg = shared->registry.lock();
    auto rec = reg->agent_mut(agent_id);
    if (!rec || (*rec)->status == AgentStatus::lost) return;
    // Read before the branches below change the status, which is what tells a death in a turn from
    // one between turns.
    const bool mid_turn = (*rec)->status == AgentStatus::running || (*rec)->status == AgentStatus::needs;
    std::optional<std::string> focused;
    {
      auto sup = shared->supervisor.lock();
      const bool dropped = shared->catalog_stamps.with(
          [&](agent::CatalogStamps& stamps) { return sup->drop_dead_holder(agent_id, stamps); });
      // When no holder was dropped, the report ends here, before the restart count rises or a turn
      // is failed.
      if (!dropped) return;
      focused = sup->focused;
      auto& slot = sup->slot(agent_id);
      // Stops at the largest value: wrapping to zero would bring the count back under the limit
      // and allow restarts again.
      if (slot.keepalive != std::numeric_limits<std::uint32_t>::max()) ++slot.keepalive;
      count = slot.keepalive;
      if (mid_turn) {
        // With a limit of 3, the third counted death between turns still restarts, after 16 s, and
        // the fourth gives up. An agent that is already starting is not restarted a second time
        // and takes the give-up path.
        next = Next::failed_turn;
      } else if (count <= shared->config.restart_limit && !sup->is_starting(agent_id)) {
        next = Next::restart;
        // Counts as starting for the whole wait, so nothing else starts it meanwhile.
        seq = sup->mark_starting(agent_id);
      }
    }
    // The holder's open requests went with it.
    cancelled = agent::cancel_live_needs(*shared, agent_id);
    // Copied while the record is locked, because the cancelled requests are saved under this
    // session after the lock is released.
    session = (*rec)->grok_session_id;
    if (next == Next::failed_turn) {
      waiters = record_failed_turn(*shared, *reg, agent_id, focused);
    } else if (next == Next::give_up) {
      (*rec)->status = AgentStatus::error;
      (*rec)->touch();
      waiters = std::exchange((*rec)->notify, {});
      registry::save_kept(*reg, shared->paths.registry(), shared->registry_unsaved);
    }
  }
  agent::save_cancelled_needs(*shared, agent_id, session, std::move(cancelled));
  // Only the values copied above are used from here on; the record may already have changed again.
  switch (next) {
    case Next::failed_turn:
      notify_waiters(shared, agent_id, "error", std::move(waiters));
      shared->send_event("agent.turn_failed", Json{{"agent_id", agent_id}});
      return;
    case Next::give_up: notify_waiters(shared, agent_id, "error", std::move(waiters)); return;
    case Next::restart: restart_later(shared, agent_id, seq, keepalive_backoff(count)); return;
  }
}

// Brings an agent's options into its record and, when they are news, into the cache of its
// backend. The frame says only whether the catalog changed; the options come from config_states.
// Each table is read under its own lock and copied, so no two of these locks are held at once.
void on_config(state::RuntimeState& shared, const std::string& agent_id, const Json& params) {
  const bool catalog_changed = true_param(params, "catalog_changed");
  const auto state = shared.config_states.with([&](const agent::ConfigStates& states) -> std::optional<Json> {
    const auto it = states.find(agent_id);
    if (it == states.end()) return std::nullopt;
    return it->second;
  });
  // An agent without a stamp reads as 0, which loses against a backend that has one.
  const std::uint64_t agent_stamp = shared.catalog_stamps.with([&](const agent::CatalogStamps& stamps) {
    const auto it = stamps.find(agent_id);
    return it == stamps.end() ? std::uint64_t{0} : it->second;
  });
  if (!state) return;
  const auto cleaned = config::Cache::clean(*state);
  if (!cleaned) return;

  std::string backend_id;
  {
    auto reg = shared.registry.lock();
    auto rec = reg->agent_mut(agent_id);
    if (!rec) return;
    backend_id = (*rec)->backend;
    // Comparing first spares a save when the report brings nothing new.
    if ((*rec)->config != cleaned) {
      (*rec)->config = *cleaned;
      registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
    }
  }

  const auto cached =
      shared.config_cache.with([&](const config::Cache& cache) { return cache.get(backend_id); });
  const std::uint64_t backend_stamp = shared.probe_states.with([&](const auto& states) {
    const auto it = states.find(backend_id);
    return it == states.end() ? std::uint64_t{0} : it->second.catalog_stamp;
  });
  Json value;
  // The first report for a backend fills its cache. Later ones count only when the catalog changed
  // and the agent's stamp is not older than the backend's: stamp 7 against 5 refreshes the cached
  // value, 5 against 7 is ignored.
  if (!cached) {
    value = *cleaned;
  } else if (catalog_changed && agent_stamp >= backend_stamp) {
    value = config::Cache::refreshed(*cached, *cleaned);
  } else {
    return;
  }
  const bool changed = remember_config(shared, backend_id, value);
  // The backend's catalog is as new as the newest agent session that reported it.
  if ((backend_stamp == 0 || changed) && agent_stamp != 0) {
    shared.probe_states.with([&](auto& states) {
      auto& stamp = states[backend_id].catalog_stamp;
      // The lock was released since backend_stamp was read, so another report may have raised the
      // stamp; the maximum keeps it from going back.
      stamp = std::max(stamp, agent_stamp);
    });
  }
}

// The title and the commands are looked for separately, so finding one does not hide the other.
void on_update(state::RuntimeState& shared, const std::string& agent_id, const Json& params) {
  if (auto title = acp::session_title(params)) maybe_set_summary(shared, agent_id, *title);
  if (auto commands = acp::available_commands(params)) {
    // The slot gets a copy, because the list itself is moved into the cache on the next line.
    shared.supervisor.with([&](agent::Supervisor& sup) { sup.slot(agent_id).commands = *commands; });
    remember_agent_commands(shared, agent_id, std::move(*commands));
  }
}

}  // namespace

// Dispatches by method name. Handlers that may tell waiters or start a thread get the shared
// pointer, since that work can outlast the call; the others finish with the state within it and
// get a plain reference.
void ingest(const std::shared_ptr<state::RuntimeState>& shared, const protocol::Frame& frame) {
  const auto* event = frame.as_event();
  if (event == nullptr || !event->params.is_object()) return;
  const auto id = event->params.find("agent_id");
  if (id == event->params.end() || !id->is_string()) return;
  const std::string agent_id = id->get<std::string>();
  const std::string& method = event->method;
  const Json& params = event->params;

  if (method == "agent.turn_done") {
    on_turn_done(shared, agent_id, params);
  } else if (method == "agent.steered") {
    on_steered(*shared, agent_id, params);
  } else if (method == "agent.status") {
    on_status(shared, agent_id, params);
  } else if (method == "agent.error") {
    on_error(shared, agent_id, params);
  } else if (method == "agent.holder_gone") {
    on_holder_gone(shared, agent_id);
  } else if (method == "agent.config") {
    on_config(*shared, agent_id, params);
  } else if (method == "agent.commands") {
    const auto commands = params.find("commands");
    if (commands != params.end() && commands->is_array()) {
      // These commands go to the cache only; those of an "agent.update" are also kept in the
      // agent's slot.
      remember_agent_commands(*shared, agent_id, commands->get<std::vector<Json>>());
    }
  } else if (method == "agent.update") {
    on_update(*shared, agent_id, params);
  }
}

// The registry lock covers only building the key; the cache is written after it is released.
void remember_agent_commands(state::RuntimeState& shared, std::string_view agent_id,
                             std::vector<Json> commands) {
  std::optional<std::string> key;
  {
    auto reg = shared.registry.lock();
    auto rec = reg->agent(agent_id);
    if (!rec) return;
    auto project = reg->project_for_worktree((*rec)->worktree_id);
    if (!project) return;
    key = config::Commands::key((*rec)->backend, (*project)->id);
  }
  (void)remember_commands(shared, *key, std::move(commands));
}

std::chrono::seconds keepalive_backoff(std::uint32_t n) {
  if (n <= 1) return std::chrono::seconds(1);
  std::uint64_t secs = 1;
  // Gives 4 s for n = 2, 16 s for 3 and 64 s, cut to 60, for 4. The loop ends once the value
  // reaches 60, so a huge n neither overflows nor loops long.
  for (std::uint32_t i = 1; i < n && secs < 60; ++i) secs *= 4;
  return std::chrono::seconds(std::min<std::uint64_t>(secs, 60));
}

// Lets an agent that has been up long enough start again from a full allowance of restarts. With a
// settle time of 60000 ms, a holder attached 59999 ms ago keeps its count and one attached 60000
// ms ago loses it.
void clear_settled_keepalive(state::RuntimeState& shared, std::uint64_t settle_ms) {
  const std::uint64_t now = registry::now_ms();
  auto sup = shared.supervisor.lock();
  for (auto& [agent_id, slot] : sup->slots) {
    // An agent without a holder keeps its count, so one that is waiting for its restart does not
    // get the allowance back.
    if (slot.keepalive == 0 || !slot.attached_at || !sup->has_holder(agent_id)) continue;
    // If the clock reads earlier than the attach, the age is 0; the plain subtraction would wrap
    // to a huge age and clear the count at once.
    const std::uint64_t up = now > *slot.attached_at ? now - *slot.attached_at : 0;
    if (up >= settle_ms) slot.keepalive = 0;
  }
}

std::size_t intake_threads() { return side_tasks().running(); }

}  // namespace talvo::runtime
