/*
 * Builds task events as JSON data plus a source, a subject and a summary, then hands them to the
 * bus. The usual path starts in `emit_task_from`: `draft_for` copies the task out of the registry,
 * adds what the GitHub caches hold, and passes the `payload` result through `draft`; the caller's
 * extra fields are then merged in and `publish` sends the event. Code that already has its data
 * can call `draft` and `publish` directly. The text helpers share one habit: a missing or wrongly
 * typed JSON field counts as absent and is not an error.
 */
#include "tasks/records/tasks.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/common/text.h"
#include "github/items.h"

namespace talvo::tasks {
namespace {

// "Pull request" for a work item of kind "pr", "Issue" for any other.
std::string_view item_label(const registry::WorkItemRef& source) {
  return source.kind == "pr" ? "Pull request" : "Issue";
}

// The text at `key` when it is a string; null otherwise.
const std::string* string_at(const Json& data, const char* key) {
  // The pointer returned below refers into `data`, so it holds only while `data` lives and that
  // value is unchanged.
  if (!data.is_object()) return nullptr;
  const auto it = data.find(key);
  return it != data.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The trimmed text at `key` when it is a string that is not blank; none otherwise.
std::optional<std::string> trimmed_at(const Json& data, const char* key) {
  const std::string* s = string_at(data, key);
  if (s == nullptr) return std::nullopt;
  const std::string_view t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The actor is split into two optional parts: "github" sets the provider and no agent id, "task"
// and "" set neither, and another text such as "a7" becomes the agent id with no provider. The
// user returns early, before a reference is read from the data.
bus::EventSource source_for(std::string_view actor, const Json& data) {
  if (actor == "user") return bus::EventSource::user();
  std::optional<std::string> provider;
  if (actor == "github") provider = "github";
  std::optional<std::string> agent_id;
  if (!actor.empty() && actor != "task" && actor != "github") agent_id = std::string(actor);
  return bus::EventSource::task(std::move(provider), bus::legacy_ref_id(data), std::move(agent_id));
}

// The topic's summary before it is cut to one line.
std::string summary_for(std::string_view topic, const Json& data) {
  if (topic == "task.log") {
    std::string line = first_line(data);
    const std::string* kind = string_at(data, "kind");
    // A blank text gives an empty line whatever the kind, so a bare "Milestone: " is not produced.
    // A kind not listed below leaves the line without a prefix.
    if (line.empty() || kind == nullptr) return line;
    if (*kind == "milestone") return "Milestone: " + line;
    if (*kind == "decision") return "Decision: " + line;
    if (*kind == "blocker") return "Blocker: " + line;
    return line;
  }
  if (topic == "task.done") {
    const auto t = trimmed_at(data, "title");
    return t ? "Task done: " + *t : "Task done";
  }
  if (topic == "task.created") {
    if (const auto t = trimmed_at(data, "title")) return "Task created: " + *t;
    std::string line = first_line(data);
    return line.empty() ? "Task created" : line;
  }
  if (topic == "task.updated") {
    const std::string changes = joined(data);
    const std::string* stage = string_at(data, "stage");
    const std::string* prev = string_at(data, "prev_stage");
    // The stage wording needs both stages and a mention in "changes"; `payload` writes "stage" but
    // not "prev_stage". With "stage" = "review", "prev_stage" = "build" and changes ["stage",
    // "title"] the result is "Stage build → review", and the title change is not mentioned.
    // Without "prev_stage" it is "Task updated (stage, title)".
    if (stage != nullptr && prev != nullptr && changes.find("stage") != std::string::npos) {
      return fmt::format("Stage {} → {}", *prev, *stage);
    }
    return changes.empty() ? "Task updated" : fmt::format("Task updated ({})", changes);
  }
  if (topic == "task.deleted") return "Task deleted";
  if (topic == "task.canceled") {
    const auto reason = trimmed_at(data, "reason");
    return reason ? "Task canceled: " + *reason : "Task canceled";
  }
  // Topics without wording of their own get the bus's general summary of the data.
  return bus::BusEvent::summarize_data(data);
}

}  // namespace

std::string created_key(std::string_view task_id) { return fmt::format("task:{}:created", task_id); }
std::string deleted_key(std::string_view task_id) { return fmt::format("task:{}:deleted", task_id); }
std::string canceled_key(std::string_view task_id, std::uint64_t closed_ms) {
  return fmt::format("task:{}:canceled:{}", task_id, closed_ms);
}
std::string done_key(std::string_view task_id, std::uint64_t closed_ms) {
  return fmt::format("task:{}:done:{}", task_id, closed_ms);
}

std::string title(const registry::TaskRec& task, const github::WorkItem* item) {
  if (item != nullptr && !item->title.empty()) return item->title;
  if (task.title) {
    // A title of white space alone counts as no title and falls through to the work item label.
    const std::string_view own = text::trim(*task.title);
    if (!own.empty()) return std::string(own);
  }
  if (task.sources.empty()) return {};
  const auto& source = task.sources.front();
  return fmt::format("{} #{}", item_label(source), source.id);
}

// Parts are collected without checking for blanks, since the loop at the end trims and filters
// them. Once a task has work items its own title plays no part here, even when no item is cached,
// unlike in `title`. Only the first work item is described.
std::string first_prompt(const registry::TaskRec& task, const github::WorkItem* item) {
  std::vector<std::string> parts;
  if (!task.sources.empty()) {
    const auto& source = task.sources.front();
    if (item != nullptr && !item->title.empty()) {
      parts.push_back(fmt::format("{} #{}: {}", item_label(source), source.id, item->title));
    } else {
      parts.push_back(fmt::format("{} #{}", item_label(source), source.id));
    }
    if (item != nullptr && item->body) parts.push_back(github::body_text(*item->body));
    parts.push_back(item != nullptr && !item->url.empty() ? item->url : source.url);
  } else {
    parts.push_back(task.title.value_or(""));
  }
  if (task.brief) parts.push_back(*task.brief);

  std::string out;
  for (const auto& part : parts) {
    const std::string_view t = text::trim(part);
    // Skipping before the separator is added keeps blank parts from leaving stray gaps: the title
    // "Fix login" with a brief of spaces gives just "Fix login".
    if (t.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return out;
}

// The id, projects, stage, text, title and sources are always set, even when empty; the remaining
// keys appear only when there is a value, so a reader must test for them.
Json payload(const registry::TaskRec& task, const github::WorkItem* item,
             const std::optional<std::string>& repo) {
  Json data = Json::object();
  data["task_id"] = task.id;
  data["project_ids"] = task.project_ids();
  data["stage"] = std::string(task.stage.name());
  data["text"] = first_prompt(task, item);
  data["title"] = title(task, item);
  // Starting from an explicit array makes a task without work items carry `[]` and not null.
  Json sources = Json::array();
  for (const auto& source : task.sources) sources.push_back(source.to_json());
  data["sources"] = std::move(sources);
  if (task.project_id) data["project_id"] = *task.project_id;
  if (!task.sources.empty()) data["work_item"] = task.sources.front().to_json();
  if (item != nullptr) {
    if (!item->labels.empty()) data["labels"] = item->labels;
    if (!item->assignees.empty()) data["assignees"] = item->assignees;
    if (item->milestone) data["milestone"] = *item->milestone;
    if (!item->url.empty()) data["url"] = item->url;
  }
  if (repo && !repo->empty()) data["repo"] = *repo;
  return data;
}

// Takes plain ids instead of a record, so it can be built when the registry no longer holds the
// task, a case in which `draft_for` returns nothing.
Json deleted_payload(std::string_view task_id, const std::optional<std::string>& project_id) {
  Json data{{"task_id", std::string(task_id)}};
  if (project_id) data["project_id"] = *project_id;
  return data;
}

std::string first_line(const Json& data) {
  const std::string* given = string_at(data, "text");
  if (given == nullptr) return {};
  std::string found;
  // Returning true ends the walk at the first line with content: "\n  Fixed it \nmore" gives
  // "Fixed it".
  text::for_each_line(*given, [&](std::string_view line) {
    const std::string_view t = text::trim(line);
    if (t.empty()) return false;
    found = t;
    return true;
  });
  return found;
}

std::string joined(const Json& data) {
  if (!data.is_object()) return {};
  const auto it = data.find("changes");
  if (it == data.end() || !it->is_array()) return {};
  std::string out;
  for (const auto& change : *it) {
    // Entries that are not strings are passed over without a separator, so ["stage", 3, "title"]
    // gives "stage, title".
    if (!change.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += change.get_ref<const std::string&>();
  }
  return out;
}

bus::Draft draft(std::string_view actor, std::string_view topic, std::string_view task_id,
                 std::optional<std::string> dedup_key, Json data) {
  bus::EventSubject subject;
  bus::collect_project_ids(subject, data);
  // An empty id leaves the subject without a task, while the projects found in the data still
  // stand.
  if (!task_id.empty()) subject.task_id = std::string(task_id);
  // The summary must be made before `data` is moved below. In the braced list that follows,
  // elements are evaluated left to right, so `source_for` still reads the full data before the
  // last element moves it; a call with parentheses would not promise that order.
  std::string summary = bus::BusEvent::summarize(summary_for(topic, data));
  return bus::Draft{std::string(topic),   source_for(actor, data), std::move(subject),
                    std::move(dedup_key), std::move(summary),      std::move(data)};
}

std::optional<bus::Draft> draft_for(state::RuntimeState& shared, std::string_view actor,
                                    std::string_view topic, std::string_view task_id,
                                    std::optional<std::string> dedup_key) {
  struct Copy {
    registry::TaskRec task;
    std::optional<std::filesystem::path> folder;
  };
  // Copied out, so the caches are read and the payload built with the lock released.
  auto copy = shared.registry.with([&](const registry::Registry& reg) -> std::optional<Copy> {
    auto found = reg.task(task_id);
    if (!found) return std::nullopt;
    // `found` refers to the registry's record, which may change once the lock is released, so the
    // whole task is copied here.
    Copy out{**found, std::nullopt};
    if (out.task.project_id) {
      if (auto project = reg.project(*out.task.project_id)) out.folder = (*project)->path;
    }
    return out;
  });
  if (!copy) return std::nullopt;

  std::optional<github::WorkItem> item;
  std::optional<std::string> repo;
  // A task with no project, or one whose project the registry does not know, has no folder; the
  // event is then built from the record alone.
  if (copy->folder) {
    if (!copy->task.sources.empty()) {
      const auto& source = copy->task.sources.front();
      item = github::cached_item(*copy->folder, source.kind, source.id);
    }
    repo = github::cached_repo(*copy->folder);
  }
  // The item pointer refers to the local optional, which outlives the `payload` call.
  return draft(actor, topic, task_id, std::move(dedup_key),
               payload(copy->task, item ? &*item : nullptr, repo));
}

void publish(state::RuntimeState& shared, bus::Draft draft) {
  // A failed append is dropped (see the header); a duplicate key stored nothing.
  (void)shared.publish_offered(std::move(draft));
}

void emit_task_from(state::RuntimeState& shared, std::string_view actor, std::string_view topic,
                    std::string_view task_id, std::optional<std::string> dedup_key,
                    std::vector<std::pair<std::string, Json>> extra) {
  auto event = draft_for(shared, actor, topic, task_id, std::move(dedup_key));
  if (!event) return;
  // Merged after `draft` has derived the source and subject, so an extra "repo" or "project_ids"
  // changes the data but neither of those. When `extra` repeats a name, the last value wins.
  for (auto& [name, value] : extra) event->data[name] = std::move(value);
  event->summary = bus::BusEvent::summarize_data(event->data);
  publish(shared, std::move(*event));
}

void emit_task(state::RuntimeState& shared, std::string_view topic, std::string_view task_id,
               std::optional<std::string> dedup_key, std::vector<std::pair<std::string, Json>> extra) {
  emit_task_from(shared, "user", topic, task_id, std::move(dedup_key), std::move(extra));
}

}  // namespace talvo::tasks
