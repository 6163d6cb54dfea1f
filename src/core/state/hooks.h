// The calls that run against the layer order. Layers are ordered by who calls whom, and a few calls
// go the other way: task code publishes events that the agentflow engine above it must see, GitHub
// polling publishes task events, the agentflow and council engines put prompts in front of agents
// through the runtime, and relay peers are served by the runtime's connection loop. Each such call
// goes through one hook of the runtime state: the lower layer calls the function below, the layer
// that owns the work sets the hook once at start. A hook that nobody set does nothing, and its
// call succeeds.
//
// Thread safety: a hook may be set and called from any thread; a call runs on the caller's thread
// with a copy of the hook taken at the call, never under a lock of the hook table.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/common/error.h"
#include "base/sync/channel.h"
#include "base/sync/locks.h"
#include "wire/bus_event.h"
#include "wire/server.h"

namespace talvo::state {
struct RuntimeState;
}

namespace talvo::hooks {

// The publish hook: offers an event the bus stored to the agentflow engine, whose entry nodes may
// start or queue runs on it (`flow::on_published`). Set by the agentflow engine.
using Published = std::function<void(state::RuntimeState&, const bus::BusEvent&)>;

// The GitHub task-event hook: the task event of a task as the registry holds it now, none when no
// such task exists (`tasks::draft_for`), and publishing one (`tasks::publish`, which also runs the
// publish hook). GitHub's apply builds, amends and publishes its task events through it. Set by the
// tasks layer.
struct TaskEvents {
  std::function<std::optional<bus::Draft>(state::RuntimeState&, std::string_view task_id,
                                          std::string_view topic, std::string_view actor,
                                          std::optional<std::string> dedup_key)>
      draft_for;
  std::function<void(state::RuntimeState&, bus::Draft)> publish;
};

// The deliver hook: a prompt the runtime composed itself, put in front of an agent (woken when it
// sleeps) without prefix, notes or guard (`runtime::deliver`). The agentflow and council engines
// deliver their notices and reports through it. Set by the runtime.
using Deliver =
    std::function<Result<void>(state::RuntimeState&, std::string_view agent_id, std::string_view text)>;

// The drive hook: serves one relay peer's connection with the runtime's connection loop and the
// relay's refusals, answering through `sink` until `lines` closes (`server::serve_client` with the
// runtime as its host). Set by the runtime.
using ServePeer = std::function<void(server::Sink& sink, sync::Receiver<server::Line> lines)>;

// One hook: empty until set; setting it again replaces it for later calls.
template <class Fn>
class Hook {
 public:
  void set(Fn fn) {
    auto next = std::make_shared<const Fn>(std::move(fn));
    const std::lock_guard lock(mu_);
    fn_ = std::move(next);
  }
  // The hook as it is now, null when unset.
  std::shared_ptr<const Fn> get() const {
    const std::lock_guard lock(mu_);
    return fn_;
  }

 private:
  mutable sync::Mutex<sync::Unordered<"state hooks">> mu_;
  std::shared_ptr<const Fn> fn_;
};

// The hook table of one runtime's state (`state::RuntimeState::hooks`).
struct Hooks {
  Hook<Published> published;
  Hook<TaskEvents> task_events;
  Hook<Deliver> deliver;
  Hook<ServePeer> serve_peer;
};

// The calls lower layers make. Each runs its hook, or does nothing when the hook is unset.

// The publish hook with a stored event.
void on_published(state::RuntimeState& shared, const bus::BusEvent& event);

// The GitHub task-event hook: the draft (none when unset or when the task is gone), then publishing
// it.
std::optional<bus::Draft> task_draft(state::RuntimeState& shared, std::string_view task_id,
                                     std::string_view topic, std::string_view actor,
                                     std::optional<std::string> dedup_key);
void task_publish(state::RuntimeState& shared, bus::Draft draft);

// The deliver hook; success when unset.
Result<void> deliver(state::RuntimeState& shared, std::string_view agent_id, std::string_view text);

// The drive hook; returns at once, leaving `lines` to close, when unset.
void serve_peer(state::RuntimeState& shared, server::Sink& sink, sync::Receiver<server::Line> lines);

}  // namespace talvo::hooks
