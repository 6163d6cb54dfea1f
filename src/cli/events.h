// `vesk emit` and `vesk event show|list`: publishing an event on the runtime's bus and reading
// events back. Parsing and formatting are pure; the commands (declared in cli/commands.h) send
// their one request over the command's connection. The `*_via` forms take that request as a
// function so the exact params a command sends can be checked without a runtime.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "cli/call.h"
#include "cli/run.h"

namespace talvo::cli {

inline constexpr std::string_view kEmitUsage =
    "usage: vesk emit <topic> [--text <T>] [--data <JSON>] [--summary <S>] [--key <K>]";
inline constexpr std::string_view kEventShowUsage = "usage: vesk event show <event_id>";
inline constexpr std::string_view kEventListUsage =
    "usage: vesk event list [--run <id>] [--node <n>] [--topic <t>] [--limit <N>]";

// The `emit` params from the words after `emit`; `agent` is the calling agent, if any.
Result<Json> parse_emit_req(const Args& words, const std::optional<std::string>& agent);

// The receipt line of an `emit` answer; `key` is the key that was sent.
std::string format_emit_result(std::string_view topic, const std::optional<std::string>& key,
                               const Json& answer);

// The `flow_events` params from the words after `event list`; `run` is the caller's run, if any.
Result<Json> parse_event_list_req(const Args& words, const std::optional<std::string>& run);

// One line per displayable item of `events` (bare records with a topic, journal entries of kind
// "event"), or "no events".
std::string format_event_list(const Json& events);

// The first line of the event's summary, data text, payload text or text; empty when none.
std::string event_summary_line(const Json& event);

// A short description of where the event came from.
std::string event_source_desc(const Json& event);

// The commands over any request function; the caller's agent and run come from VESK_AGENT_ID and
// VESK_RUN.
Out emit_via(const Call& call, const Args& words);
Out event_show_via(const Call& call, const Args& words);
Out event_list_via(const Call& call, const Args& words);

}  // namespace talvo::cli
