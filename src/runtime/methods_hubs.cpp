// The task hub methods: making a hub, reading one, and mounting or unmounting repositories in it.
#include "runtime/methods.h"
#include "runtime/methods/hubs_handlers.h"

namespace talvo::runtime {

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
