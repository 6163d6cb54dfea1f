/*
 * Publishes the events of flow runs, keeping long replies bounded in what is stored while routing
 * still works with the whole text. Data first has its replies cut, then goes into a draft built
 * from the run's state, then to the shared publish and, if that yields an event, into the run's
 * journal. One entry point returns the stored event with its replies still cut, or nothing; the
 * other puts the whole replies back and returns an event even when none was stored. When a journal
 * is read back later, the node's own reply can be made whole again from its execution's last text.
 */
#include "flow/routing/run_events.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/random.h"
#include "base/common/text.h"
#include "store/registry/registry_records.h"

namespace talvo::flow {
namespace run_events_impl {

// The draft of a run's event: the run's task and projects, the run and node, and the agent of the
// node's execution in that chain.
bus::Draft run_draft(const Engine& engine, std::string_view run_id, std::string_view topic,
                     std::optional<std::string_view> node, std::optional<std::string_view> scope,
                     std::string summary, Json data) {
  bus::EventSubject subject;
  std::optional<std::string> agent_id;
  // An unknown run is no error: the event then carries no projects, task or agent, only the run
  // and node ids set below.
  if (const auto run = engine.runs.find(std::string(run_id)); run != engine.runs.end()) {
    subject.project_ids = run->second.project_ids;
    subject.task_id = run->second.task_id;
    if (node) {
      const std::string_view chain = scope.value_or("root");
      for (const auto& e : run->second.executions) {
        if (e.scope == chain && e.node == *node) {
          agent_id = e.agent_id;
          break;
        }
      }
    }
  }
  subject.run_id = std::string(run_id);
  if (node) subject.node_id = std::string(*node);
  return bus::Draft{std::string(topic), bus::EventSource::flow(std::move(agent_id)),
                    std::move(subject), std::nullopt,
                    std::move(summary), std::move(data)};
}

// A reply taken out of an event's data for its bounded form, and where it goes back.
struct CutReply {
  // Path from the root of the event's data, such as /text or /branches/2/text.
  Json::json_pointer at;
  std::string whole;
};

// Swaps the string at `holder[key]` for its bounded form when it is over the bound.
void bound_member(Json& holder, const char* key, const Json::json_pointer& at, std::vector<CutReply>& cuts) {
  if (!holder.is_object()) return;
  const auto found = holder.find(key);
  if (found == holder.end() || !found->is_string() ||
      found->get_ref<const std::string&>().size() <= kReplyBound)
    return;
  // The text is moved out first, so the member must be assigned again right after; the bounded
  // form is built from the moved text.
  std::string whole = std::move(found->get_ref<std::string&>());
  *found = bounded_reply(whole);
  cuts.push_back({at / key, std::move(whole)});
}

// Bounds the replies the data carries: its own text and those of a join's branches. The whole
// replies that were cut, moved out rather than copied.
std::vector<CutReply> bound_replies(Json& data) {
  std::vector<CutReply> cuts;
  const Json::json_pointer top;
  bound_member(data, "text", top, cuts);
  for (const auto& [list, key] : {std::pair{"branches", "text"}, std::pair{"members", "last_text"}}) {
    // The checks come before the lookup because operator[] on a mutable object would add a missing
    // key as null, changing the event's data.
    if (!data.is_object() || !data.contains(list) || !data[list].is_array()) continue;
    Json& entries = data[list];
    for (std::size_t i = 0; i < entries.size(); ++i) bound_member(entries[i], key, top / list / i, cuts);
  }
  return cuts;
}

// Stores the event with its data as given (see `publish_run_event`).
std::optional<bus::BusEvent> store(state::RuntimeState& shared, const Engine& engine, std::string_view run_id,
                                   std::string_view topic, std::optional<std::string_view> node,
                                   std::optional<std::string_view> scope, std::string summary, Json data) {
  auto stored =
      shared.publish(run_draft(engine, run_id, topic, node, scope, std::move(summary), std::move(data)));
  // Two different empty results: an error is logged, while a success that holds no event passes
  // silently. Neither reaches the journal.
  if (!stored) {
    log::write_stderr(
        fmt::format("flow run {}: couldn't store {}: {}\n", run_id, topic, stored.error().fmt()));
    return std::nullopt;
  }
  if (!*stored) return std::nullopt;
  // The journal entry is serialized before the event is moved out to the caller.
  engine.keep_journal(run_id, Json{{"event", (*stored)->to_json()}, {"kind", "event"}});
  return std::move(**stored);
}

}  // namespace run_events_impl

std::string bounded_reply(std::string_view reply) {
  if (reply.size() <= kReplyBound) return std::string(reply);
  // The note comes on top of the kept bytes, so the result can be longer than kReplyBound.
  std::string out(text::take_bytes(reply, kReplyBound));
  out += fmt::format("\u2026 ({} bytes in all; the whole reply is in the node's output)", reply.size());
  return out;
}

// The text is replaced only if it equals the bounded form of this execution's last text, so an
// event carrying some other text stays as it is. This relies on bounded_reply giving the same
// output for the same reply; changing its note would leave replies in older journals cut.
void restore_whole_reply(bus::BusEvent& event, const Execution& e) {
  if (e.last_text.size() <= kReplyBound || !event.data.is_object()) return;
  const auto text = event.data.find("text");
  if (text == event.data.end() || !text->is_string()) return;
  if (text->get_ref<const std::string&>() == bounded_reply(e.last_text)) *text = e.last_text;
}

std::optional<bus::BusEvent> publish_run_event(state::RuntimeState& shared, const Engine& engine,
                                               std::string_view run_id, std::string_view topic,
                                               std::optional<std::string_view> node,
                                               std::optional<std::string_view> scope, std::string summary,
                                               Json data) {
  (void)run_events_impl::bound_replies(data);
  return run_events_impl::store(shared, engine, run_id, topic, node, scope, std::move(summary),
                                std::move(data));
}

// For callers that must route the event whether or not it could be stored, as when a closed
// execution's end is announced again.
bus::BusEvent publish_for_routing(state::RuntimeState& shared, const Engine& engine, std::string_view run_id,
                                  std::string_view topic, std::optional<std::string_view> node,
                                  std::optional<std::string_view> scope, std::string summary, Json data) {
  using namespace run_events_impl;
  std::vector<CutReply> cuts = bound_replies(data);
  bus::BusEvent event;
  // Summary and data are copied here, not moved, because the fallback below still needs them.
  if (auto stored = store(shared, engine, run_id, topic, node, scope, summary, data)) {
    event = std::move(*stored);
  } else {
    // The fallback event gets its own id and time and exists only in memory.
    auto draft = run_draft(engine, run_id, topic, node, scope, std::move(summary), std::move(data));
    event.id = random::uuid_v4();
    event.ts = registry::now_ms();
    event.topic = std::move(draft.topic);
    event.source = std::move(draft.source);
    event.subject = std::move(draft.subject);
    event.summary = std::move(draft.summary);
    event.data = std::move(draft.data);
  }
  // Done after storing, so the journal keeps the bounded text and only the returned event carries
  // the whole one. The paths still fit, since cutting replaced strings in place and moved no
  // entry.
  for (auto& cut : cuts) event.data[cut.at] = std::move(cut.whole);
  return event;
}

}  // namespace talvo::flow
