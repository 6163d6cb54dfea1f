// Scheduled starts: at most one waiting per definition and node, none for a disabled definition.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "flow/runs.h"
#include "store/flows/flow_def.h"

namespace talvo::flow {
namespace cron_impl {

// Both parts are compared because an event cause can name the same node.
bool cron_of(const StartCause& cause, std::string_view node) {
  return cause.kind == StartCause::Kind::cron && cause.node == node;
}

}  // namespace cron_impl

// True means the start was handed on, whether its run began or it waits behind the limit; false
// means the definition is disabled or such a start already waits.
Result<bool> start_cron(state::RuntimeState& shared, std::string_view flow_id, std::string_view node) {
  if (!def_id_ok(flow_id)) return fail(error::Error::msg(fmt::format("No agentflow named {}.", flow_id)));
  auto engine = shared.flows.lock();
  auto def = engine->store.get(flow_id);
  if (!def) return fail(std::move(def.error()));
  if (!def->enabled) return false;
  // Only causes still in `queued` count: one taken out to have its run made does not hold back the
  // next schedule.
  if (const auto waiting = engine->queued.find(std::string(flow_id));
      waiting != engine->queued.end() &&
      std::ranges::any_of(waiting->second, [&](const StartCause& c) { return cron_impl::cron_of(c, node); }))
    return false;
  auto started = start_or_wait(shared, *engine, flow_id,
                               StartCause{.kind = StartCause::Kind::cron, .node = std::string(node)});
  if (!started) return fail(std::move(started.error()));
  return true;
}

// The queue's file is written only if something was dropped.
void keep_no_cron_if_disabled(Engine& engine, const FlowDef& def) {
  if (!def.enabled && drop_cron_causes(engine, def.id)) engine.save_pending();
}

// Changes the queue in memory only, so a caller that gets true has to call `save_pending`.
bool drop_cron_causes(Engine& engine, std::string_view flow_id) {
  const auto waiting = engine.queued.find(std::string(flow_id));
  if (waiting == engine.queued.end()) return false;
  const auto dropped =
      waiting->second.erase_if([](const StartCause& c) { return c.kind == StartCause::Kind::cron; });
  if (waiting->second.empty()) engine.queued.erase(waiting);
  return dropped > 0;
}

}  // namespace talvo::flow
