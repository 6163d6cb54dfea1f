/*
 * Turns a task's current registry record into a bus event draft and sends it. draft_for copies the
 * record under the registry lock, then derives the payload, source, subject and summary from that
 * copy, so they all describe the same state. publish hands the draft to the shared state and
 * passes the stored event on to the hooks.
 */
#include "tasks/tasks.h"

#include <utility>

#include "base/text.h"
#include "core/hooks.h"

namespace talvo::tasks {
namespace {

Json payload(const registry::TaskRec& task, std::string_view actor) {
  Json data = Json::object();
  data["task_id"] = task.id;
  data["title"] = task.title ? std::string(text::trim(*task.title)) : std::string();
  data["stage"] = std::string(task.stage.name());
  if (task.project_id) data["project_id"] = *task.project_id;
  data["project_ids"] = task.project_ids();
  data["actor"] = std::string(actor);
  return data;
}

bus::EventSource source_for(std::string_view actor, const Json& data) {
  if (actor == "user") return bus::EventSource::user();
  std::optional<std::string> provider;
  if (actor == "github") provider = "github";
  std::optional<std::string> agent_id;
  if (!actor.empty() && actor != "task" && actor != "github") agent_id = std::string(actor);
  return bus::EventSource::task(std::move(provider), bus::legacy_ref_id(data), std::move(agent_id));
}

}  // namespace

std::optional<bus::Draft> draft_for(sync::Synchronized<registry::Registry>& registry,
                                    std::string_view task_id, std::string_view topic, std::string_view actor,
                                    std::optional<std::string> dedup_key) {
  // Copied out so the payload is built with the lock released.
  const auto task = registry.with([&](const registry::Registry& reg) -> std::optional<registry::TaskRec> {
    auto found = reg.task(task_id);
    if (!found) return std::nullopt;
    // The lookup refers to the registry's own record, so the copy has to be made before the
    // callback ends and the lock is released.
    return **found;
  });
  if (!task) return std::nullopt;

  Json data = payload(*task, actor);
  bus::EventSubject subject;
  subject.project_ids = task->project_ids();
  if (!task->id.empty()) subject.task_id = task->id;
  std::string summary = bus::BusEvent::summarize_data(data);
  // A braced list is evaluated left to right: source_for reads `data` before the last element
  // moves it. The summary is likewise taken beforehand.
  return bus::Draft{std::string(topic),   source_for(actor, data), std::move(subject),
                    std::move(dedup_key), std::move(summary),      std::move(data)};
}

void publish(agent::Shared& shared, bus::Draft draft) {
  auto stored = shared.publish(std::move(draft));
  if (stored && *stored) hooks::on_published(shared, **stored);
}

}  // namespace talvo::tasks
