// `vesk council`: listing and editing councils, running one on a request, following its run and
// reading the members' answers and transcripts. Two layers, both over the request function `Call`
// (cli/call.h): `council_via` turns the words after `council` into an action and its params, and
// `council_do` runs an action on params (the MCP server's council tool calls it with params of its
// own), adding the caller's identity, numbering members from 0 on the wire and rendering answers.
#pragma once

#include <string_view>

#include "base/json/json.h"
#include "cli/call.h"
#include "cli/run.h"

namespace talvo::cli {

inline constexpr std::string_view kCouncilUsage =
    "usage: vesk council list | get <id> | run <id> --prompt <text|@file|-> [--limit N] "
    "[--skip-caller-vendor] [--schema <path|json>] [--key <k>] [--worktree <wt>] | status [<run_id>] | "
    "result <run_id> | read <run_id> <member> | cancel <run_id> | cleanup [<run_id>] | submit --json "
    "<json|@file|-> | edit <id> --instruction <text|@file|-> | open <run_id> <member>";

// An action name and its params, read from the words after `council`.
struct CouncilAction {
  std::string action;
  Json params;
};
Result<CouncilAction> parse_council_args(const Args& words);

// Runs `action` with `params` (an object): the text to print, or the error.
Out council_do(const Call& call, std::string_view action, Json params, const Pause& pause = sleep_pause);

// `vesk council <action> ...`: the words after `council`.
Out council_via(const Call& call, const Args& words);

// "@council:<id> · <name> · <n> members · <v> vendors", a line per member, then the instruction.
std::string format_council(const Json& council);

}  // namespace talvo::cli
