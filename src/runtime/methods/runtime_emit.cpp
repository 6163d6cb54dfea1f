// The `emit` request: an event a client or an agent puts on the bus.
//
// `emit_event` reads what it needs under the registry lock (at most twice) and from the agentflow
// engine's published state, never under a lock while publishing: the bus append and the frame send
// must not hold up the handlers that wait on those locks. The stored event is handed to the
// agentflow engine's queue, never waiting on the engine. Callers hold no lock.

#include <algorithm>
#include <utility>

#include "core/flows/flow_context.h"
#include "flow/nodes/settle.h"
#include "runtime/methods/runtime_handlers.h"
#include "runtime/runtime.h"
#include "tasks/records/task_hub_resolve.h"
#include "tasks/records/tasks.h"

namespace talvo::runtime {
namespace {

// "cli" and "user" name kinds of sender, not agents.
bool is_agent(const std::optional<std::string>& sender) {
  return sender && *sender != "cli" && *sender != "user";
}

void add_project(std::vector<std::string>& ids, std::string id) {
  if (std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
}

void add_projects(std::vector<std::string>& ids, const registry::TaskRec& task) {
  for (auto& id : task.project_ids()) add_project(ids, std::move(id));
}

// Data: "data", else "payload", else {}; an object gains the request's "text" unless it has one.
Json event_data(const Params& params) {
  const Json* given = params.present("data");
  if (given == nullptr) given = params.present("payload");
  Json data = given != nullptr ? *given : Json::object();
  if (const Json* t = params.present("text"); t != nullptr && t->is_string() &&
                                              !t->get_ref<const std::string&>().empty() && data.is_object() &&
                                              !data.contains("text")) {
    data["text"] = *t;
  }
  return data;
}

// What the agentflow engine knows of the emitting node: its chain's context (added to object
// data, the data's own members winning) and the task and projects its run works for.
flow::RunSubject apply_flow(const flow::View& view, const protocol::FlowTag& tag, Json& data) {
  if (const auto chain = view.context(tag.run_id, tag.scope, tag.node_id); chain && data.is_object()) {
    Json context = Json::object();
    flow::apply_context(*chain, context);
    for (const auto& [name, value] : context.items()) {
      if (!data.contains(name)) data[name] = value;
    }
  }
  return view.run_subject(tag.run_id);
}

// Completes the subject from the registry: the named task (or the sender's task), the sender's
// project when no task claims its worktree, and the named project. Names that match nothing are
// kept as they were typed.
void resolve_subject(const registry::Registry& reg, const std::optional<std::string>& task_ref,
                     const std::optional<std::string>& project_ref, const std::optional<std::string>& sender,
                     bus::EventSubject& subject) {
  if (!subject.task_id && task_ref) {
    if (auto task = task_hub::resolve_task(reg, *task_ref)) {
      subject.task_id = (*task)->id;
      add_projects(subject.project_ids, **task);
    } else {
      subject.task_id = *task_ref;
    }
  } else if (!subject.task_id && is_agent(sender)) {
    if (auto agent = reg.agent(*sender)) {
      const std::string& worktree = (*agent)->worktree_id;
      if (const auto* task = reg.task_for_worktree(worktree)) {
        subject.task_id = task->id;
        add_projects(subject.project_ids, *task);
      } else if (auto project = reg.project_for_worktree(worktree)) {
        add_project(subject.project_ids, (*project)->id);
      }
    }
  }
  if (project_ref) {
    const auto* project = reg.resolve_project(*project_ref);
    add_project(subject.project_ids, project != nullptr ? project->id : *project_ref);
  }
}

bus::EventSource emit_source(const std::optional<std::string>& sender,
                             const std::optional<protocol::FlowTag>& tag) {
  if (tag) return bus::EventSource::flow(sender, tag->flow_id);
  if (sender == "user") return bus::EventSource::user();
  if (!is_agent(sender)) return bus::EventSource::cli();
  return bus::EventSource::cli(sender);
}

std::string emit_summary(const Params& params, const Json& data) {
  if (auto s = params.trimmed("summary")) return bus::BusEvent::summarize(*s);
  if (auto t = params.trimmed("text")) return bus::BusEvent::summarize(*t);
  return bus::BusEvent::summarize_data(data);
}

Json key_json(const std::optional<std::string>& key) { return key ? Json(*key) : Json(nullptr); }

}  // namespace

Result<Json> emit_event(Runtime& rt, const Params& params) {
  state::RuntimeState& shared = rt.shared();
  auto topic = params.trimmed("topic");
  if (!topic) return fail(error::Error::msg("missing topic"));

  auto sender = params.trimmed("agent_id");
  if (!sender) sender = params.trimmed("from_agent");
  const auto tag = is_agent(sender) ? flow::flow_tag_of(shared, *sender) : std::nullopt;
  Json data = event_data(params);

  bus::EventSubject subject;
  if (tag) {
    auto run = apply_flow(*shared.flows.view(), *tag, data);
    subject.task_id = std::move(run.task_id);
    for (auto& id : run.project_ids) add_project(subject.project_ids, std::move(id));
    subject.run_id = tag->run_id;
    subject.node_id = tag->node_id;
  }

  std::optional<std::string> key;
  if (auto k = params.trimmed("key")) key = tag ? tag->flow_id + ":" + *k : std::move(*k);

  const auto task_ref = params.trimmed("task_id");
  const auto project_ref = params.trimmed("project_id");
  if (project_ref || (!subject.task_id && (task_ref || is_agent(sender)))) {
    shared.registry.with(
        [&](const registry::Registry& reg) { resolve_subject(reg, task_ref, project_ref, sender, subject); });
  }

  std::string summary = emit_summary(params, data);
  auto stored =
      shared.publish_offered(bus::Draft{std::move(*topic), emit_source(sender, tag), std::move(subject), key,
                                        std::move(summary), std::move(data)});
  if (!stored) return fail(stored.error());
  if (!*stored) return Json{{"ok", true}, {"deduped", true}, {"key", key_json(key)}};

  const bus::BusEvent& event = **stored;
  return Json{{"ok", true},
              {"deduped", false},
              {"event_id", event.id},
              {"key", key_json(key)},
              {"event", event.to_json()}};
}

}  // namespace talvo::runtime
