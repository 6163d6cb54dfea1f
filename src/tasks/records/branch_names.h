// Branch names of task worktrees: the automatic name a worktree gets before its task has a title,
// the test that recognises one, the readable name a title gives, and the rename from the first to
// the last once the task has a title.
//
// The name rules are pure. `maybe_rename_auto_branch` takes the registry lock twice, briefly, and
// runs git between the two with no lock held: call it on a thread that may block, without the
// registry lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/state/runtime_state.h"
#include "wire/views.h"

namespace talvo::tasks {

// "task-" and six lower-case hexadecimal digits taken from a fresh random id.
std::string new_auto_task_branch();

// Whether `name` has the shape of an automatic name: "task-" and 6, 7 or 8 ASCII hexadecimal
// digits of either case.
bool is_auto_task_branch(std::string_view name);

// "task/" and the title's slug (`task_hub::slugify`); for a title without ASCII letters or digits,
// "task-" and the first 8 characters of `fallback_id`.
std::string slugify_branch(std::string_view title, std::string_view fallback_id);

// What a rename hands back: the task's view and the registry snapshot, both taken after the save.
struct RenamedBranch {
  protocol::TaskView task;
  protocol::Snapshot snapshot;
};

// Gives the task's automatic branch the name its title derives, after the title has changed.
// Happens only for the task's own worktree when it is a linked worktree (not main, not lost, its
// folder present) of a git project whose checked-out branch is an automatic name that was never
// pushed (no upstream, nothing of that name on "origin"). When the derived name is taken locally
// or on "origin", the branch becomes that name, "-" and the old name's digits; when that is taken
// too, nothing happens. The task's branch follows, and so does the worktree's name when it was the
// old branch's. Nothing when no rename took place, whatever the reason; never fails. A rename done
// in git is recorded whatever the save after it does: the record stays in memory and a failed save
// is tried again by the tick (`registry::save_kept`).
std::optional<RenamedBranch> maybe_rename_auto_branch(state::RuntimeState& shared, std::string_view task_id,
                                                      std::string_view title);

}  // namespace talvo::tasks
