// The handlers of the task family, whose table is tasks.cpp: tasks, their worktrees, the user's
// projects and the worktrees' git. Each is a thin arm over its operation in tasks/ (the guard its
// flags name, the call, the `Reply`); the ones that change the registry answer with the registry
// snapshot. They sit in one file per kind of request, named below.
//
// Safe from any thread.
#pragma once

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// ---- tasks_edit.cpp: making a task and editing it (tasks/lifecycle/task_create.h,
// tasks/lifecycle/task_promote.h, tasks/lifecycle/task_lead.h)

// `task_create` {project_id, source, title, brief | notes, title_locked}: {"task"}. With a list of
// projects ("project_ids" or "projects") it answers as `task_create_hub`. Passes the
// council-member guard itself first.
Result<Reply> task_create(Runtime& rt, const Params& params);
// `task_update` {task_id, title, brief | notes, stage, from_agent}: {"task"}. Passes the
// council-member guard itself first.
Result<Reply> task_update(Runtime& rt, const Params& params);
// `task_promote` {agent_id, title, branch}: {"ok", "task", "worktree_id", "agent_id", "path"}. The
// agentflow-node guard runs first.
Result<Reply> task_promote(Runtime& rt, const Params& params);
// `task_set_lead` {task_id, agent_id}: {"ok", "task"}.
Result<Reply> task_set_lead(Runtime& rt, const Params& params);

// ---- tasks_log.cpp: a task's log and activity feed (tasks/lifecycle/task_log.h,
// tasks/worktrees/activity.h)

// `task_log` {text, kind, task_id, worktree_id, from_agent}: {"ok", "task", "update"}. Passes the
// council-member guard itself first.
Result<Reply> task_log(Runtime& rt, const Params& params);
// `task_activity` {task_id, limit?}: {items}, the task's feed newest first; a non-negative integer
// limit keeps that many rows (at least one), anything else 100.
Result<Reply> task_activity(Runtime& rt, const Params& params);

// ---- tasks_close.cpp: closing a task or a worktree, and taking a closing back
// (tasks/lifecycle/task_log.h, tasks/lifecycle/task_close.h, tasks/lifecycle/task_delete.h,
// tasks/lifecycle/task_reopen.h, tasks/lifecycle/undo_restore.h, tasks/lifecycle/task_lead.h,
// tasks/worktrees/close_worktree.h)

// `task_done` {task_id}: {"ok", "task"}. Runs behind the council-member guard (its flag).
Result<Reply> task_done(Runtime& rt, const Params& params);
// `task_cancel` {task_id, keep_worktree, force, reason, from_agent} and `task_complete` {task_id,
// keep_worktree, force}: {"ok", "task", "removed_worktree"} and, when the sandbox went through the
// teardown, "undo" (the record, or null). Run behind the council-member guard (their flag).
Result<Reply> task_cancel(Runtime& rt, const Params& params);
Result<Reply> task_complete(Runtime& rt, const Params& params);
// `task_shelve` {task_id, force}: {"ok", "task"}.
Result<Reply> task_shelve(Runtime& rt, const Params& params);
// `task_delete` {task_id, force}: {"ok"}. Runs behind the council-member guard (its flag).
Result<Reply> task_delete(Runtime& rt, const Params& params);
// `task_reopen` {task_id, branch}: {"ok", "task", "worktree_id" (null when none)}. Runs behind the
// council-member guard (its flag).
Result<Reply> task_reopen(Runtime& rt, const Params& params);
// `task_undo_archive` {undo | task_id}: {"ok", "task"} and the snapshot.
Result<Reply> task_undo_archive(Runtime& rt, const Params& params);
// `close_worktree` {worktree_id, force}: {"removed": true} and, when the worktree was marked lost
// before, "lost": true.
Result<Reply> close_worktree(Runtime& rt, const Params& params);
// `remove_lost` {worktree_id}: {"ok"}.
Result<Reply> remove_lost(Runtime& rt, const Params& params);

// ---- tasks_worktrees.cpp: making, renaming, adopting and ordering worktrees
// (tasks/worktrees/create_worktree.h, tasks/worktrees/worktrees.h, tasks/worktrees/git_requests.h).
// Params are read leniently ("missing {}" for an absent or non-string required key, before the
// registry is touched).

// `create_worktree` {project_id, label, branch, auto_branch, task_id, work_item, title, brief,
// notes, title_locked}: {"worktree_id", "task_id"?, "existing_branch"} and the snapshot, always.
// Runs behind the agentflow-node guard (its flag).
Result<Reply> create_worktree(Runtime& rt, const Params& params);
// `rename_worktree` {worktree_id, name}: {"ok": true}.
Result<Reply> rename_worktree(Runtime& rt, const Params& params);
// `list_joinable` and `list_worktrees` {project_id}: {worktrees: [{path, branch}]}, the git
// worktrees the project could adopt.
Result<Reply> list_joinable(Runtime& rt, const Params& params);
// `join_worktrees` {project_id, paths}: {"worktree_ids"} in the order of "paths"; an element that
// is not a string is the empty path, a "paths" that is not an array is empty.
Result<Reply> join_worktrees(Runtime& rt, const Params& params);
// `reorder` {ids, project_id?}: {"ok": true}; the string elements of "ids" order the worktrees of
// the project named by a non-empty "project_id", else the projects.
Result<Reply> reorder(Runtime& rt, const Params& params);

// ---- tasks_git.cpp: one worktree's git and a project's branches (tasks/worktrees/git_requests.h,
// tasks/worktrees/git_actions.h). The registry lock is taken only to copy or settle what git needs;
// git runs with it released.

// `git_summary` {worktree_id, n?}: the worktree's git state, {"kind": "lost"} or {"kind": "none"}
// for a folder that is gone or not a repository of its own.
Result<Reply> git_summary(Runtime& rt, const Params& params);
// `git_diff` {worktree_id, path, commit?}: the path's diff body {binary, patch, path, truncated},
// uncommitted without a commit, else in the commit or between the two ids of "A..B".
Result<Reply> git_diff(Runtime& rt, const Params& params);
// `git_stage` {worktree_id, on?, path?, n?}: stages (unstages only for "on" false) the path, or
// every change without one; answers {state}.
Result<Reply> git_stage(Runtime& rt, const Params& params);
// `git_commit` {worktree_id, message, n?}: commits every change; answers {hash, state} and sends
// "registry.changed".
Result<Reply> git_commit(Runtime& rt, const Params& params);
// `git_rollback` {worktree_id, commit?, path?, n?}: reverts the commit, else discards the path's
// changes, else every change; answers {state} and sends "registry.changed".
Result<Reply> git_rollback(Runtime& rt, const Params& params);
// `git_push` {worktree_id, n?}: pushes the current branch, setting its upstream on "origin" when
// it has none, and sends "registry.changed"; answers {ahead, behind, branch, state, upstream}.
Result<Reply> git_push(Runtime& rt, const Params& params);
// `list_branches` {project_id}: {branches}.
Result<Reply> list_branches(Runtime& rt, const Params& params);

// ---- tasks_projects.cpp: the user's projects (tasks/lifecycle/projects.h)

// `import_project` {path}: {"project_id", "created", "focused", "preselect_worktree"}.
Result<Reply> import_project(Runtime& rt, const Params& params);
// `unload_project` {project_id, delete_dir (JSON true only)}: {"ok": true}.
Result<Reply> unload_project(Runtime& rt, const Params& params);
// `discover_projects` {}: {"projects": the suggested folders}.
Result<Reply> discover_projects(Runtime& rt, const Params& params);
// `create_managed_project` {name, git_init (JSON false only turns it off)}: {"project_id", "path"}.
Result<Reply> create_managed_project(Runtime& rt, const Params& params);
// `set_project_settings` {project_id, alias, base_branch, setup_script, worktree_dir}: {}.
Result<Reply> set_project_settings(Runtime& rt, const Params& params);
// `set_lineup_alias` {project_ids | key, alias}: {"key"}. The project ids are the text elements of
// the array "project_ids", else the "+"-separated parts of the text "key"; the alias has its line
// breaks turned into spaces and is trimmed, and an empty one removes the lineup's name.
Result<Reply> set_lineup_alias(Runtime& rt, const Params& params);

// ---- tasks_setup.cpp: a project's setup script (tasks/worktrees/setup.h, github/setup.h)

// `run_setup` {worktree_id}: {"ok": true} once the script has started; the reply does not wait for
// it, its outcome lands on the worktree's "setup".
Result<Reply> run_setup(Runtime& rt, const Params& params);
// `suggest_setup` {path}: {"script", "reasons"}.
Result<Reply> suggest_setup(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
