/*
 * Both ways of sending a run's event build it from the same draft, so a stored event and one made
 * here agree on source, subject, summary and data. Publishing hands the draft to the shared state
 * first, and only an event that comes back from there is journaled. The routing variant takes that
 * path and turns to a second draft when it yields nothing; that fallback is returned to the caller
 * without a journal line.
 */
#include "flow/run_events.h"

#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/random.h"
#include "store/registry_records.h"

namespace talvo::flow {
namespace run_events_impl {

// The draft of a run's event: the run's task and projects, the run and node, and the agent of the
// node's execution in that chain.
bus::Draft run_draft(const Engine& engine, std::string_view run_id, std::string_view topic,
                     std::optional<std::string_view> node, std::optional<std::string_view> scope,
                     std::string summary, Json data) {
  bus::EventSubject subject;
  std::optional<std::string> agent_id;
  if (const auto run = engine.runs.find(std::string(run_id)); run != engine.runs.end()) {
    subject.project_ids = run->second.project_ids;
    subject.task_id = run->second.task_id;
    if (node) {
      // With no scope given, the node is looked up in the chain "root". When no execution matches,
      // the agent stays empty though the subject still names the node.
      const std::string_view chain = scope.value_or("root");
      for (const auto& e : run->second.executions) {
        if (e.scope == chain && e.node == *node) {
          agent_id = e.agent_id;
          break;
        }
      }
    }
  }
  // Set outside the look-up, so an event of a run absent from the table still names its run and
  // node.
  subject.run_id = std::string(run_id);
  if (node) subject.node_id = std::string(*node);
  return bus::Draft{std::string(topic), bus::EventSource::flow(std::move(agent_id)),
                    std::move(subject), std::nullopt,
                    std::move(summary), std::move(data)};
}

}  // namespace run_events_impl

std::optional<bus::BusEvent> publish_run_event(agent::Shared& shared, const Engine& engine,
                                               std::string_view run_id, std::string_view topic,
                                               std::optional<std::string_view> node,
                                               std::optional<std::string_view> scope, std::string summary,
                                               Json data) {
  auto stored = shared.publish(
      run_events_impl::run_draft(engine, run_id, topic, node, scope, std::move(summary), std::move(data)));
  if (!stored) {
    log::write_stderr(
        fmt::format("flow run {}: couldn't store {}: {}\n", run_id, topic, stored.error().fmt()));
    return std::nullopt;
  }
  // The publish succeeded but gave no event: nothing is logged or journaled.
  if (!*stored) return std::nullopt;
  // Serialized before the return below moves the event out.
  engine.journal(run_id, Json{{"event", (*stored)->to_json()}, {"kind", "event"}});
  return std::move(**stored);
}

bus::BusEvent publish_for_routing(agent::Shared& shared, const Engine& engine, std::string_view run_id,
                                  std::string_view topic, std::optional<std::string_view> node,
                                  std::optional<std::string_view> scope, std::string summary, Json data) {
  // Summary and data are passed as copies: the fallback needs them intact after a failed publish.
  if (auto event = publish_run_event(shared, engine, run_id, topic, node, scope, summary, data))
    return std::move(*event);
  auto draft =
      run_events_impl::run_draft(engine, run_id, topic, node, scope, std::move(summary), std::move(data));
  bus::BusEvent event;
  event.id = random::uuid_v4();
  event.ts = registry::now_ms();
  event.topic = std::move(draft.topic);
  event.source = std::move(draft.source);
  event.subject = std::move(draft.subject);
  event.summary = std::move(draft.summary);
  event.data = std::move(draft.data);
  return event;
}

}  // namespace talvo::flow
