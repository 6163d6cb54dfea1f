// What a run and its definition name, turned into folders, worktrees and labels: whether a
// published event concerns a definition's projects, where one node execution works (the run's
// folder, a mount, or a task's hub or worktree) and the display label of a chain.
//
// The registry is the caller's, already locked; nothing here locks. Only existence checks of
// folders touch the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/common/error.h"
#include "core/flows/flow_records.h"
#include "store/registry/registry.h"
#include "wire/bus_event.h"

namespace talvo::flow {

// Whether the event's projects fall under the definition's workdir.
bool project_matches_flow(const registry::Registry& reg, const FlowDef& def, const bus::BusEvent& event);

// Where one node execution works.
struct ExecTarget {
  std::filesystem::path dir;
  std::vector<std::pair<std::string, std::filesystem::path>> git_worktrees;  // (worktree id, folder) on disk
  std::optional<std::string> worktree_id;
  bool is_git = false;
  std::optional<std::pair<std::string, std::string>> task_target;  // (task id, target name)

  friend bool operator==(const ExecTarget&, const ExecTarget&) = default;
};

// From the node's target ("root" when it has none) and the run's mounts, or for a task plan flow
// from the task's hub or worktree.
Result<ExecTarget> resolve_run_execution_target(const Run& run, std::string_view node_id,
                                                const registry::Registry& reg);

// A chain's label: its root event's summary (when not blank), else the first line of its data's
// "text" (when not blank), at most 120 characters; else the topic.
std::string scope_label(const bus::BusEvent& root_event);

}  // namespace talvo::flow
