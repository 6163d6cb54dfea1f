// Task events: the bus events that announce a change in a task's life ("task.created",
// "task.updated", "task.done", "task.canceled", "task.deleted" and each "task.log" entry), built
// from the task's current registry record, and the small texts other task code reuses: the display
// title of a task, the text that says what it is about, and the first line of an event's text.
//
// An event's source says who caused it (the actor): "user" the user, "github" the GitHub polling,
// "task" or "" the task itself, any other text the id of the agent that acted. Its subject is the
// task and the projects its data names. A repeated announcement is kept off the bus by the dedup
// keys below: a close carries its time, so closing, reopening and closing again is announced twice
// while a repeated announcement of one close is not.
//
// Thread safety: everything but `draft_for`, `publish` and the `emit_task` pair is pure.
// `draft_for` takes the registry lock only to copy the task and its project's folder, so it must
// not be called with that lock held; `publish` takes no registry lock (the bus has its own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "core/state/runtime_state.h"
#include "github/github.h"
#include "store/registry/registry.h"
#include "wire/bus_event.h"

namespace talvo::tasks {

// Dedup keys: "task:<id>:created", "task:<id>:deleted", and for a close "task:<id>:canceled:<ms>"
// and "task:<id>:done:<ms>" with the close time in milliseconds since the Unix epoch.
std::string created_key(std::string_view task_id);
std::string deleted_key(std::string_view task_id);
std::string canceled_key(std::string_view task_id, std::uint64_t closed_ms);
std::string done_key(std::string_view task_id, std::uint64_t closed_ms);

// The display title: the cached item's title when it has one (as it is), else the task's own
// title trimmed, else "" for a task without work items, else "Pull request #N" or "Issue #N" after
// its first work item.
std::string title(const registry::TaskRec& task, const github::WorkItem* item = nullptr);

// What the task is about, as blank-line separated parts: for a task with work items a header
// ("Pull request #N: <item title>" or "Pull request #N"), the item's body (trimmed; over 4000
// characters cut to 4000 and "…") and the item's link (else the work item's own); for one without,
// its title; then its brief. Empty parts are left out.
std::string first_prompt(const registry::TaskRec& task, const github::WorkItem* item = nullptr);

// The data of "task.created", "task.updated", "task.done" and "task.canceled": the task's id,
// projects, stage, text, title and work items, its project, its first work item, the cached item's
// labels, assignees, milestone and url, and the repository ("owner/name"); a part that is not
// known is left out.
Json payload(const registry::TaskRec& task, const github::WorkItem* item,
             const std::optional<std::string>& repo);

// The data of "task.deleted": {"task_id"} and "project_id" when one is given.
Json deleted_payload(std::string_view task_id, const std::optional<std::string>& project_id);

// The first non-blank line of the data's "text", trimmed; "" when there is none.
std::string first_line(const Json& data);

// The texts of the data's "changes" joined with ", "; "" when there are none.
std::string joined(const Json& data);

// The event of one topic for one task: source from the actor (its reference from the data's "repo"
// and "work_item" id, none for the user), subject from the task id and the data's projects,
// the topic's one-line summary. Pure.
bus::Draft draft(std::string_view actor, std::string_view topic, std::string_view task_id,
                 std::optional<std::string> dedup_key, Json data);

// The event for the task with exactly this id as the registry holds it now, its payload completed
// from the GitHub caches of its project's folder; none when no task has that id.
std::optional<bus::Draft> draft_for(state::RuntimeState& shared, std::string_view actor,
                                    std::string_view topic, std::string_view task_id,
                                    std::optional<std::string> dedup_key);

// Stores the event on the bus and broadcasts it, handing the stored event to the publish hook (the
// agentflow engine) in the order of the log. A known dedup key publishes nothing; a bus failure is
// dropped: a task event is a side effect of whatever changed the task, never the reason that
// change fails.
void publish(state::RuntimeState& shared, bus::Draft draft);

// The task event of `draft_for`, with `extra` set in its data (replacing payload keys of the same
// name) and the summary taken from the final data, published; nothing for an unknown task. The
// caller holds no registry lock and learns nothing of the outcome.
void emit_task_from(state::RuntimeState& shared, std::string_view actor, std::string_view topic,
                    std::string_view task_id, std::optional<std::string> dedup_key,
                    std::vector<std::pair<std::string, Json>> extra);
// The same, caused by the user.
void emit_task(state::RuntimeState& shared, std::string_view topic, std::string_view task_id,
               std::optional<std::string> dedup_key, std::vector<std::pair<std::string, Json>> extra);

}  // namespace talvo::tasks
