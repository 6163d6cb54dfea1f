// The report a run's notify agent (the agent that planned the run) receives once the run has
// ended: the run's status, how each node of its root chain ended, and what each repository it
// worked in now holds (branch, head, base, size of the change).
//
// `send_plan_settlement` runs inside `finish_run` under the engine lock and takes the registry lock
// briefly; the git queries and the delivery run on a thread of their own that nobody waits for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/flows/flow_engine.h"
#include "core/state/runtime_state.h"

namespace talvo::flow {

// One repository or folder the run worked in.
struct MountSettlementInfo {
  std::string alias;
  std::string worktree_id;
  std::filesystem::path path;
  std::optional<std::string> base;
  std::optional<std::string> head;
  bool is_git = false;
};

// One line per node of the definition on how its root-chain execution ended.
std::vector<std::string> settlement_node_lines(const Run& run);
// The repositories of the run (its mounts, else its task's hub mounts or worktree) with the
// commit each started from and the last checkpoint made there.
std::vector<MountSettlementInfo> settlement_mounts(const Run& run, const registry::Registry& reg);
// The line of one repository, from git in its folder; a plain or vanished folder is a
// "folder mount".
std::string settlement_repository_line(const MountSettlementInfo& info);
// The whole report.
std::string settlement_text(std::string_view run_id, std::string_view label,
                            const std::optional<std::string>& task_id, std::string_view status,
                            const std::vector<std::string>& node_lines,
                            const std::vector<std::string>& repository_lines);

// Sends the ended run's report to `notify_agent` (through the deliver hook); nothing for a run the
// engine lacks or a blank agent id.
void send_plan_settlement(state::RuntimeState& shared, const Engine& engine, std::string_view run_id,
                          const std::optional<std::string>& notify_agent);

}  // namespace talvo::flow
