// What every agent child is started with besides its backend's own settings: the runtime's
// environment variables (how to reach the runtime, who the agent is, whether it runs inside an
// agentflow or a council, how permission requests are treated, where the command-line client
// and the browser shim are), the folder it starts in and the launch command.
//
// Pure functions of their inputs (the start folder checks the file system); safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "agents/acp/acp_child.h"
#include "agents/backends/backend.h"
#include "base/json/json.h"
#include "store/registry/registry_records.h"
#include "store/registry/status.h"
#include "store/root/paths.h"

namespace talvo::agent {

// The runtime's variables, in order: VESK_SOCK, VESK_AGENT_ID, VESK_WORKTREE (canonical when
// possible); for an agentflow node VESK_FLOW, VESK_RUN, VESK_FLOW_NODE and, when forced off,
// VESK_FLOW_FORCE_OFF=1; VESK_AUTO_ALLOW=1 when auto-allow is on; and when the command-line client
// is found, VESK_BIN, GH_BROWSER (the shim's path quoted for a shell) and BROWSER (plain).
acp::EnvPairs vesk_env(const paths::Paths& paths, std::string_view agent_id,
                       const std::filesystem::path& worktree, const std::optional<protocol::FlowTag>& flow,
                       bool auto_allow, bool force_off,
                       const std::optional<std::filesystem::path>& vesk_bin = paths::Paths::vesk_bin());

// VESK_UNATTENDED=1 for a council member; nothing otherwise. Comes last in the child's list.
acp::EnvPairs unattended_env(bool council_member);

// The list handed to the holder: `backend` (a backend's own pairs, a user-defined backend's among
// them) then `runtime`, with one pair per name, the later pair winning and taking the later place.
// The child's environment and its MCP server entry read the same list, and the entry takes a
// name's first pair: a backend's VESK_SOCK left in would point the agent's tools at another socket.
acp::EnvPairs child_env(const acp::EnvPairs& backend, const acp::EnvPairs& runtime);

// The folder the agent's child starts in: the folder its saved backend session was opened in,
// when the record names both that folder and the session and the folder still exists; otherwise
// the worktree folder.
std::filesystem::path spawn_dir(const registry::AgentRec& rec, const std::filesystem::path& worktree);

// The backend's command line, with "--dangerously-skip-permissions" appended for the agy backend
// when skip-permissions is on or the agent is an agentflow node.
Result<backend::CommandLine> backend_command(const backend::BackendSpec& spec,
                                             const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                                             const std::filesystem::path& start, bool skip_permissions,
                                             bool in_flow);

// Whether a parked choice of mode "auto" names a mode the session does not offer: the option id
// is "mode", the value the text "auto", the session has a "mode" option with a non-empty list of
// choices, and none of them is "auto".
bool unoffered_auto_mode(const Json& options, std::string_view option_id, const Json& value);

}  // namespace talvo::agent
