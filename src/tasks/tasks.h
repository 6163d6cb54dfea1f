// Task events: the bus event that announces a change in a task's life ("task.created",
// "task.updated", "task.done", ...), built from the task's current registry record.
//
// Minimal form: the payload carries the task's id, title, stage, projects and the actor; the task
// activity module extends it with the task text, its work items and their cached GitHub details.
//
// Thread safety: `draft_for` takes the registry lock for the lookup alone, so it may be called
// from any thread that does not hold that lock already.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/sync.h"
#include "core/shared.h"
#include "store/registry.h"
#include "wire/bus_event.h"

namespace talvo::tasks {

// The event for the task with exactly this id, none when the registry holds no such task.
//
// The actor says who caused it: "user" the user, "github" the GitHub polling, "task" or "" the
// task itself, any other text the id of the agent that acted. The source is kind "user" for the
// user, else kind "task" (provider "github" for the polling, the agent's id for an agent). The
// subject is the task and its projects; the data {"task_id", "title" (trimmed, "" when none),
// "stage", "project_id" (when set), "project_ids", "actor"}; the summary comes from the data.
std::optional<bus::Draft> draft_for(sync::Synchronized<registry::Registry>& registry,
                                    std::string_view task_id, std::string_view topic, std::string_view actor,
                                    std::optional<std::string> dedup_key);

// Stores the event on the bus and broadcasts it, then offers the stored event to the agentflow
// engine (the publish hook). A duplicate of a dedup key, or a bus failure, publishes nothing and is
// not reported: a task event is a side effect of whatever changed the task. Takes no registry lock.
void publish(agent::Shared& shared, bus::Draft draft);

}  // namespace talvo::tasks
