// The agentflow, council, task-hub, GitHub, setup and pairing methods. Registered with their flags ahead of
// their handlers, which land here.
#include "runtime/methods.h"
#include "runtime/task_handlers_hubs.h"

namespace talvo::runtime {

// Gives the dispatch a view of the table, not a copy. A row with two values leaves the handler at
// the default of `Method`; only `task_create_hub` and `task_hub_info` name one here.
std::span<const Method> flow_methods() {
  // Must stay static: the returned span only points at the array, and an automatic one would be
  // gone once the function returns.
  static constexpr Method kMethods[] = {
      {"task_plan", MethodFlag::flow_node_guard},
      {"flow_list", {}},
      {"flow_get", {}},
      {"flow_put", MethodFlag::flow_node_guard},
      {"flow_delete", {}},
      {"flow_enable", {}},
      {"flow_run", {}},
      {"flow_runs", {}},
      {"flow_run_state", {}},
      {"flow_cancel_run", MethodFlag::flow_node_guard},
      {"flow_pause_run", {}},
      {"flow_rerun", MethodFlag::flow_node_guard},
      {"flow_revise", MethodFlag::flow_node_guard},
      {"flow_approve", MethodFlag::flow_node_guard},
      {"flow_cancel_scope", {}},
      {"flow_open_worktree", {}},
      {"flow_promote_template", {}},
      {"flow_events", {}},
      {"flow_node_output", {}},
      {"flow_node_transcript", {}},
      {"run_context", {}},
      {"council_", MethodFlag::prefix},
      {"task_create_hub", MethodFlag::council_member_guard, task_create_hub},
      {"task_hub_info", {}, task_hub_info},
      {"task_mount", {}},
      {"task_unmount", {}},
      {"task_undo_archive", {}},
      {"github_status", {}},
      {"suggest_setup", {}},
      {"remote_pair", {}},
      {"remote_pair_answer", {}},
      {"remote_pair_cancel", {}},
      {"remote_unpair", {}},
  };
  // The span takes its length from the array type, so adding or removing a row needs no count to
  // be kept in step.
  return kMethods;
}

}  // namespace talvo::runtime
