// Creating a task and editing its title, brief and stage. A new task gets no worktree: it starts
// in stage new, bound to one project, and either carries its own title or takes it from the work
// item (issue or pull request) it is tied to; a second request for the same item gives back the
// task made by the first. An edit records a stage change on the task only (closing stamps the close
// time and archives a task with nothing on disk; reopening clears the close and archive times) and
// gives the task's automatic branch the name of its new title.
//
// Titles: a title set by the user locks it; an agent (the request's "from_agent") may set a title
// only while it is unlocked, and doing so locks it; a task tied to a work item accepts no title.
//
// Locking: each takes the registry lock for its checks, changes, save and snapshot in one hold
// and publishes after releasing it; the branch rename after a new title runs git with no lock
// held. Call without holding any lock, on a thread that may block.
#pragma once

#include "base/common/error.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "wire/views.h"

namespace talvo::tasks {

// What "task_create" and "task_update" answer.
struct EditedTask {
  protocol::TaskView task;      // after the change
  protocol::Snapshot snapshot;  // taken under the registry lock, after the save
};

// Whether "task_create" with these params builds a multi-repository task hub instead: a project
// list ("project_ids", else "projects") of more than one entry, or of exactly one entry without a
// non-empty string "project_id".
bool creates_hub(const params::Params& params);

// "task_create" {project_id, source, title, brief | notes, title_locked} on the single-project
// path. "source" is a work item {source, kind, id, url}; an empty url is filled in from the
// project's GitHub repository when one is known. "title_locked" (a boolean) applies to a task
// without a work item; otherwise the title is locked. Refusals, each before anything changed:
// "missing project_id", "bad source: <reader's message>", unknown_project, "a task needs a title",
// "this task's title comes from its issue / PR"; then a failed save (kind io: no task stays).
// Announces "task.created" only for a task it made.
Result<EditedTask> task_create(state::RuntimeState& shared, const params::Params& params);

// "task_update" {task_id, title, brief | notes, stage, from_agent}. Refusals, each before anything
// changed: "missing task_id", "Unknown stage: <text>. Pick from new, ..., canceled.", unknown_task,
// "this task's title comes from its issue / PR", "a task needs a title", "this task's title is
// locked and cannot be overwritten by an agent"; then a failed save of the registry or of a hub's
// brief (kind io: the changes are taken back).
// Always saves. Announces "task.updated" with the change names ("title", the brief's key as sent,
// "stage") and "prev_stage", then "task.done" or "task.canceled" for a close this request made.
Result<EditedTask> task_update(state::RuntimeState& shared, const params::Params& params);

}  // namespace talvo::tasks
