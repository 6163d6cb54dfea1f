/*
 * Forwards each call to the hook set at that moment, or falls back to no action, no draft or
 * success. The shared pointer from get() keeps the callable alive during the call, even if another
 * thread replaces the hook.
 */
#include "core/state/hooks.h"

#include "core/state/runtime_state.h"

namespace talvo::hooks {

void on_published(state::RuntimeState& shared, const bus::BusEvent& event) {
  // The second test catches a hook set to an empty std::function, which would throw when called.
  if (const auto hook = shared.hooks.published.get(); hook && *hook) (*hook)(shared, event);
}

std::optional<bus::Draft> task_draft(state::RuntimeState& shared, std::string_view task_id,
                                     std::string_view topic, std::string_view actor,
                                     std::optional<std::string> dedup_key) {
  const auto hook = shared.hooks.task_events.get();
  // This hook is a struct, so being set doesn't prove that this member is filled.
  if (!hook || !hook->draft_for) return std::nullopt;
  return hook->draft_for(shared, task_id, topic, actor, std::move(dedup_key));
}

void task_publish(state::RuntimeState& shared, bus::Draft draft) {
  const auto hook = shared.hooks.task_events.get();
  if (hook && hook->publish) hook->publish(shared, std::move(draft));
}

Result<void> deliver(state::RuntimeState& shared, std::string_view agent_id, std::string_view text) {
  if (const auto hook = shared.hooks.deliver.get(); hook && *hook) return (*hook)(shared, agent_id, text);
  return {};
}

void serve_peer(state::RuntimeState& shared, server::Sink& sink, sync::Receiver<server::Line> lines) {
  if (const auto hook = shared.hooks.serve_peer.get(); hook && *hook) (*hook)(sink, std::move(lines));
}

}  // namespace talvo::hooks
