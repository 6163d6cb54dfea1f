// The task hub methods: making a hub, reading one, and mounting or unmounting repositories in it.
// Thin arms over tasks/hubs/hub_create.h, tasks/hubs/hub_info.h, tasks/hubs/hub_mount.h and
// tasks/hubs/hub_unmount.h, registered with their flags below.
#include <utility>

#include "runtime/methods.h"
#include "runtime/methods/hubs_handlers.h"
#include "runtime/runtime.h"
#include "tasks/hubs/hub_create.h"
#include "tasks/hubs/hub_info.h"
#include "tasks/hubs/hub_mount.h"
#include "tasks/hubs/hub_unmount.h"

namespace talvo::runtime {

Result<Reply> task_create_hub(Runtime& rt, const Params& params) {
  auto made = task_hub::create_hub(rt.shared(), params);
  if (!made) return fail(std::move(made.error()));
  Json body{{"task", made->task.to_json()},
            {"task_id", std::move(made->task_id)},
            {"worktree_id", std::move(made->worktree_id)}};
  return Reply(std::move(body), std::move(made->snapshot), SnapshotKind::registry);
}

namespace {

// `task_hub_info` {task_id | agent_id | worktree_id}: {"task", "mounts", "plan_runs"}.
Result<Reply> task_hub_info(Runtime& rt, const Params& params) {
  auto info = task_hub::hub_info(rt.shared(), params);
  if (!info) return fail(std::move(info.error()));
  return Reply(std::move(*info));
}

// ---- mounts

// `task_mount` {project, branch, alias, task_id, worktree_id, agent_id | from_agent, title | name}:
// {"task", "task_id", "mount" (null when there is none), "upgraded"} and the snapshot. Runs behind
// the agentflow-node guard (its flag).
Result<Reply> task_mount(Runtime& rt, const Params& params) {
  auto mounted = task_hub::mount(rt.shared(), rt, params);
  if (!mounted) return fail(std::move(mounted.error()));
  Json body{{"task", mounted->task.to_json()},
            {"task_id", std::move(mounted->task_id)},
            {"mount", mounted->mount ? mounted->mount->to_json() : Json(nullptr)},
            {"upgraded", mounted->upgraded}};
  return Reply(std::move(body), std::move(mounted->snapshot), SnapshotKind::registry);
}

// `task_unmount` {task_id, alias, force}: {"ok", "task"} and the snapshot. Runs behind the
// agentflow-node guard (its flag).
Result<Reply> task_unmount(Runtime& rt, const Params& params) {
  auto unmounted = task_hub::unmount(rt.shared(), rt, params);
  if (!unmounted) return fail(std::move(unmounted.error()));
  Json body{{"ok", true}, {"task", unmounted->task.to_json()}};
  return Reply(std::move(body), std::move(unmounted->snapshot), SnapshotKind::registry);
}

}  // namespace

std::span<const Method> hub_methods() {
  static constexpr Method kMethods[] = {
      {"task_create_hub", MethodFlag::council_member_guard, task_create_hub},
      {"task_hub_info", {}, task_hub_info},
      {"task_mount", MethodFlag::flow_node_guard, task_mount},
      {"task_unmount", MethodFlag::flow_node_guard, task_unmount},
  };
  return kMethods;
}

}  // namespace talvo::runtime
