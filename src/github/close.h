// Closing the tasks whose GitHub items are all finished: done when some item was merged or closed
// as completed, canceled (with the first dropped item's reason) when every item was dropped. A
// closed task without a worktree is archived at once.
//
// The decisions, changes and save happen in one span under the registry lock; the task events are
// built and published after it is released, through the GitHub task-event hook.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/state/runtime_state.h"
#include "github/items.h"
#include "store/registry/registry_records.h"

namespace talvo::github {

// What to do with one task: nothing, or close it (canceled or done, with the reason of a cancel).
struct Closing {
  std::string task_id;
  bool canceled = true;
  std::optional<std::string> reason;
};

// The closing decision of one task over the state of the items that `list` holds.
std::optional<Closing> closing_of(const registry::TaskRec& task, const WorkItems& list);

// Closes and archives the project's finished tasks, saves the registry when it changed, publishes
// "task.done" / "task.canceled" with "by" "source", and sends "registry.changed" when anything
// changed. Never fails.
void prune_done_tasks(state::RuntimeState& shared, std::string_view project_id, const WorkItems& list);

// The same over the project's stored poll state, without reaching GitHub; nothing for an unknown
// project or one never polled.
void prune_cached(state::RuntimeState& shared, std::string_view project_id);

}  // namespace talvo::github
