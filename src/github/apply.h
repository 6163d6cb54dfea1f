// What a sync found, in the runtime's own terms: open issues become tasks of the project, pull
// requests that open, close or merge become bus events tied to their task, edits and reopenings of
// linked items become "task.updated" events (a reopened item brings its closed task back to stage
// new), and clients get one "github.changed" frame.
//
// The dedup keys are what keep a restart (whose first sync reports every open item again) from
// announcing old news: the first poll of a repository only records its keys and markers.
//
// Task events are built and published through the GitHub task-event hook, stored pull-request
// events are offered to the agentflow engine through the publish hook. Takes the registry lock in
// short spans, the bus lock only for key look-ups and seeding; git branch queries run with no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/state/runtime_state.h"
#include "github/sync.h"

namespace talvo::github {

// Applies one sync's poll to the project. Never fails.
void apply(state::RuntimeState& shared, std::string_view project_id, const Poll& poll);

// Turns the poll's new open issues into tasks (all open ones when `all_open`); the new task ids in
// creation order. Saves the registry when it added any.
std::vector<std::string> enroll_issues(state::RuntimeState& shared, std::string_view project_id,
                                       const Poll& poll, bool all_open);

// The task of a work item: one whose references hold it, else (pull requests with a head branch)
// the task bound to a worktree of the project that has that branch checked out. The flag tells
// the branch match.
std::optional<std::pair<std::string, bool>> resolve_task(state::RuntimeState& shared,
                                                         std::string_view project_id, const WorkItem& item);

// The text of a pull-request event: heading, body (over 4,000 characters cut, with "…") and link,
// the empty parts left out, joined by a blank line.
std::string event_text(const WorkItem& item, ChangeKind kind);

}  // namespace talvo::github
