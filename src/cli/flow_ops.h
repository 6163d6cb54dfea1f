// The agentflow commands of `vesk`: the run ledger a node agent reads (`vesk run`), one node's full
// output (`vesk run output`), the definition commands (`vesk flow list|get|put|revise`) and the run
// commands (`vesk flow state|pause|resume|approve|rerun|cancel`). Each is written over the request
// function `Call` (cli/call.h), so the MCP server's flow tool runs the same operations; the
// commands in cli/commands.h read the words and call these.
//
// Argument checks come before any request. The texts returned are what the command prints; an
// error answer of the runtime is the command's error, word for word. Answers are read leniently: a
// missing key or one of another type counts as empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "cli/call.h"
#include "cli/run.h"

namespace talvo::cli {

inline constexpr std::string_view kNoRunId =
    "no run_id: pass --run <id> or run inside an active agentflow run";
inline constexpr std::string_view kRunOutputUsage =
    "usage: vesk run output <node> [--round <N>] [--run <id>]";
inline constexpr std::string_view kFlowGetUsage = "usage: vesk flow get <id>";
inline constexpr std::string_view kFlowPutUsage = "usage: vesk flow put <id> [--file <path>]";
inline constexpr std::string_view kFlowReviseUsage = "usage: vesk flow revise <run_id> [--file <path>]";
inline constexpr std::string_view kFlowStateUsage = "usage: vesk flow state <run_id>";
inline constexpr std::string_view kFlowApproveUsage =
    "usage: vesk flow approve <run_id> <node_id> [--approve|--reject] [--note <N>]";
inline constexpr std::string_view kFlowRerunUsage = "usage: vesk flow rerun <run_id> <node_id>";
inline constexpr std::string_view kFlowCancelUsage = "usage: vesk flow cancel <run_id>";

// ---- the run ledger

// The current run: `given` (trimmed) when not blank, else VESK_RUN, else the run working in
// VESK_WORKTREE's folder (`run_context`), else the run VESK_AGENT_ID serves as a node agent
// (`snapshot`); else kNoRunId. Failed lookups fall through to the next rule.
Result<std::string> resolve_run_id(const Call& call, const std::optional<std::string>& given);

// "    ← <topic> (<id>) [<source>]  ·  <summary>\n" for the event that started an execution.
std::string format_trigger_line(const Json& event);

// The ledger text of a `run_context` answer.
std::string format_run_ctx(const Json& ctx);

// `vesk run [<run>]`: the words after `run` (the first names the run, as typed).
Out run_ledger_via(const Call& call, const Args& words);

// ---- one node's output

struct RunOutputReq {
  std::string node;
  std::optional<std::uint64_t> round;
  std::optional<std::string> run;

  friend bool operator==(const RunOutputReq&, const RunOutputReq&) = default;
};
// The words after `run output`; `env_run` is VESK_RUN when it counts.
Result<RunOutputReq> parse_run_output_req(const Args& words, const std::optional<std::string>& env_run);

// The text of a `flow_node_output` answer.
std::string format_node_output(const Json& answer);

// `vesk run output <node> [--round <N>] [--run <id>]`.
Out run_output_via(const Call& call, const Args& words);

// ---- definitions

// "flow  <id>  <name>  rev <n>" and its "  run <id>  <status>  <pip>" lines, or "no agentflows".
std::string format_flow_list(const Json& answer);
// Sends `flow_list`; the list text.
Out flow_list(const Call& call);
// Sends `flow_get` {id}; the definition as pretty JSON.
Out flow_get_inner(const Call& call, std::string_view id);

// The id (definition id for put, run id for revise) and the optional --file path.
struct FlowDefArgs {
  std::string id;
  std::optional<std::string> file;

  friend bool operator==(const FlowDefArgs&, const FlowDefArgs&) = default;
};
Result<FlowDefArgs> parse_flow_put_args(const Args& words);
Result<FlowDefArgs> parse_flow_revise_args(const Args& words);

// The `flow_put` params for the definition `def` saved under `id` (the definition's own id is
// replaced); refuses a definition that is no object.
Result<Json> build_flow_put_req(std::string_view id, Json def);
// Sends `flow_put` {def, agent_id?}; "saved · <id> · rev <n>".
Out flow_put_inner(const Call& call, Json params);
// Sends `flow_revise` {run_id, def, agent_id?}; "revised · flow=<id> · rev=<n> · run=<id>".
Out flow_revise_inner(const Call& call, Json params);

// ---- run commands

// The state text of a `flow_run_state` answer; `task` is the run's task record when found.
std::string format_run_state(const Json& run, const std::optional<Json>& task);
// Sends `flow_run_state` (and `snapshot` for the task line); the state text.
Out flow_state_inner(const Call& call, std::string_view run_id);

// {run_id, paused, agent_id?} from the words after `pause` / `resume`.
Result<Json> parse_flow_pause_req(const Args& words, bool paused);
// Sends `flow_pause_run`; "paused · <run>" or "resumed · <run>".
Out flow_pause_inner(const Call& call, Json params);
// {run_id, node_id, approve, note?, agent_id?} from the words after `approve`.
Result<Json> parse_flow_approve_req(const Args& words);
// Sends `flow_approve`; "approved · <run> · <node>[ (<note>)]" or "rejected · …".
Out flow_approve_inner(const Call& call, Json params);
// {run_id, node_id, agent_id?} from the words after `rerun`.
Result<Json> parse_flow_rerun_req(const Args& words);
// Sends `flow_rerun`; "rerun · <run> · <node>".
Out flow_rerun_inner(const Call& call, Json params);
// {run_id, agent_id?} from the words after `cancel`.
Result<Json> parse_flow_cancel_req(const Args& words);
// Sends `flow_cancel_run`; "canceled · <run>".
Out flow_cancel_inner(const Call& call, Json params);

// ---- the `flow` subcommands over a request function, each with the words after its word

Out flow_list_via(const Call& call, const Args& words);
Out flow_get_via(const Call& call, const Args& words);
// Reads the definition (--file, else standard input) before anything is sent.
Out flow_put_via(const Call& call, const Args& words);
Out flow_revise_via(const Call& call, const Args& words);
Out flow_state_via(const Call& call, const Args& words);
Out flow_pause_via(const Call& call, const Args& words);
Out flow_resume_via(const Call& call, const Args& words);
Out flow_approve_via(const Call& call, const Args& words);
Out flow_rerun_via(const Call& call, const Args& words);
Out flow_cancel_via(const Call& call, const Args& words);

}  // namespace talvo::cli
