// When a project's repository is polled, and one poll strung together: sync, apply what changed,
// close finished tasks. The runtime's tick polls every watched project (enabled agentflows with a
// node that reacts to GitHub or task events, tasks that refer to GitHub items) at most once per
// five minutes; "work_items" polls on demand (throttled); a merge or close from the workbench
// polls at once. Also the two GitHub actions the workbench takes: merging a pull request and
// closing an item.
//
// Blocking; takes the agentflow engine lock only to list definitions and the registry lock only in
// short spans, never across a sync.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "core/state/runtime_state.h"
#include "github/items.h"
#include "store/flows/flow_def.h"

namespace talvo::github {

// The tick polls a project once this long has passed since its last attempt.
inline constexpr std::uint64_t kTickGateMs = 300000;

// Syncs the project, applies a poll that reached GitHub, then closes finished tasks from its view.
// Errors: unknown_project, "project folder not found: <folder>", or the sync's.
Result<WorkItems> poll_project(state::RuntimeState& shared, std::string_view project_id,
                               std::uint64_t min_interval_ms, bool refresh);

// Polls, one after the other, every watched project whose last attempt is at least five minutes
// before `now_ms`. Never fails.
void tick(state::RuntimeState& shared, std::uint64_t now_ms);

// The workdirs of the enabled agentflows with a node that watches GitHub.
std::vector<flow::Workdir> watchlist(state::RuntimeState& shared);
// A node with an event subscription of provider none, "" or "github" whose topic (its new name when
// it is a retired one) is a pull-request topic or begins with "task.".
bool subscribes_node(const flow::NodeDef& node);

// The project's folder; unknown_project when there is none, "project folder not found: <folder>"
// when it is gone.
Result<std::filesystem::path> project_dir(state::RuntimeState& shared, std::string_view project_id);

// Merges pull request `id` with "merge", "squash" or "rebase", then forgets the cached item and polls
// the project at once (its outcome does not change the answer).
Result<void> merge_pr(state::RuntimeState& shared, std::string_view project_id, std::string_view id,
                      std::string_view method);
// Closes an issue or pull request, with a comment when one is left after trimming; then forgets
// and polls as a merge does.
Result<void> close_item(state::RuntimeState& shared, std::string_view project_id, std::string_view kind,
                        std::string_view id, const std::optional<std::string>& comment);

}  // namespace talvo::github
