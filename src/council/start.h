// Starting a council run for a caller (an agent, or a worktree): the request is checked, the
// members are picked from the council's definition, every repository the caller works in is
// captured as it stands (uncommitted changes included), and the run is stored, announced and its
// members' setup started on a thread of its own. A caller's key makes the start idempotent. A run
// whose state cannot be saved is not started: the request fails with the save's error and the run
// is not kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"

namespace talvo::council {

// {"run_id", "run": view, "existing"}.
Result<Json> run(state::RuntimeState& shared, const params::Params& params);

// An agentflow council node's request: the council, the prompt the trigger gave, the node's own
// prompt (added to the council's instruction) and where the node works; a node at the root of a
// multi-repository run also names the run's mounts and folder.
struct NodeMount {
  std::string alias;
  std::string project_id;
  std::filesystem::path folder;
};
struct NodeMounts {
  std::vector<NodeMount> mounts;
  std::filesystem::path workdir;
};
struct NodeRequest {
  std::string council_id;
  std::string prompt;
  std::string node_prompt;
  std::string worktree_id;
  std::optional<NodeMounts> root_mounts;
};
// Starts a council run with no calling agent (no key, schema, limit or vendor filter); its id.
Result<std::string> run_for_node(state::RuntimeState& shared, const NodeRequest& request);

// "Councils need a git repository for {name}."
error::Error need_git(std::string_view name);

}  // namespace talvo::council
