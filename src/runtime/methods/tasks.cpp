// The task methods, with those of a task's worktrees, its projects and their git trees. The
// handlers sit beside this table, one file per kind of request (tasks_handlers.h names each file):
// tasks_edit.cpp, tasks_log.cpp, tasks_close.cpp, tasks_worktrees.cpp, tasks_git.cpp,
// tasks_projects.cpp and tasks_setup.cpp.
#include "runtime/methods.h"
#include "runtime/methods/tasks_handlers.h"

namespace talvo::runtime {

// Binds each task, worktree, project and git request name to its flags and the handler that
// answers it, as one constant table handed out as a view. No handler runs here and no state is
// touched; the caller gets the rows and picks from them. Flags belong to the row, so two names may
// share one handler yet carry different flags.
std::span<const Method> task_methods() {
  // Must stay static, because the returned span only points at these rows and would dangle if the
  // array ended with the call. Empty braces give a row no flags, while `|` joins several, as for
  // "task_done". "list_joinable" and "list_worktrees" reach the same handler, so a change to it
  // alters both answers.
  static constexpr Method kMethods[] = {
      {"task_create", MethodFlag::fast_git, task_create},
      {"task_update", MethodFlag::fast_git, task_update},
      {"task_delete", MethodFlag::council_member_guard, task_delete},
      {"task_cancel", MethodFlag::council_member_guard, task_cancel},
      {"task_reopen", MethodFlag::council_member_guard, task_reopen},
      {"task_promote", MethodFlag::fast_git, task_promote},
      {"task_shelve", {}, task_shelve},
      {"task_complete", MethodFlag::council_member_guard, task_complete},
      {"task_done", MethodFlag::council_member_guard | MethodFlag::fast_git, task_done},
      {"task_log", MethodFlag::fast_git, task_log},
      {"task_activity", {}, task_activity},
      {"task_set_lead", MethodFlag::fast_git, task_set_lead},
      {"task_undo_archive", {}, task_undo_archive},
      {"create_worktree", MethodFlag::flow_node_guard, create_worktree},
      {"close_worktree", {}, close_worktree},
      {"join_worktrees", {}, join_worktrees},
      {"rename_worktree", MethodFlag::fast_git, rename_worktree},
      {"list_joinable", {}, list_joinable},
      {"list_worktrees", {}, list_joinable},
      {"list_branches", {}, list_branches},
      {"import_project", {}, import_project},
      {"discover_projects", {}, discover_projects},
      {"create_managed_project", {}, create_managed_project},
      {"unload_project", {}, unload_project},
      {"remove_lost", {}, remove_lost},
      {"reorder", MethodFlag::fast_git, reorder},
      {"set_project_settings", MethodFlag::fast_git, set_project_settings},
      {"set_lineup_alias", MethodFlag::fast_git, set_lineup_alias},
      {"suggest_setup", {}, suggest_setup},
      {"run_setup", {}, run_setup},
      {"git_commit", {}, git_commit},
      {"git_push", {}, git_push},
      {"git_diff", {}, git_diff},
      {"git_stage", {}, git_stage},
      {"git_rollback", {}, git_rollback},
      {"git_summary", {}, git_summary},
  };
  // The span takes its length from the array's type, so a new row needs no count updated.
  return kMethods;
}

}  // namespace talvo::runtime
