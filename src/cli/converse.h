// The conversation commands of `vesk`: read another agent's conversation, send it a prompt, wait
// for agents to stop, and spawn a new agent. The text-shaping parts are free functions so that
// the exact outputs can be checked without a runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/sync/basics.h"
#include "cli/args.h"
#include "cli/run.h"

namespace talvo::cli::converse {

inline constexpr std::string_view kReadUsage =
    "usage: vesk read <agent> [--last N | --turns | --turn N | --grep <pattern>]";
inline constexpr std::string_view kSendUsage = "usage: vesk send <agent> <message> [--notify]";
inline constexpr std::string_view kWaitUsage = "usage: vesk wait <agent...> [--timeout N]";

inline constexpr std::uint64_t kDefaultLast = 20;
inline constexpr std::uint64_t kPageSize = 200;
inline constexpr std::chrono::seconds kWakeDeadline{30};
inline constexpr std::chrono::milliseconds kSettlePoll{250};
inline constexpr std::uint64_t kDefaultWaitSeconds = 300;
inline constexpr std::chrono::seconds kWaitPoll{1};

// An unsigned decimal number with at most one leading "+"; nothing else is trimmed.
std::optional<std::uint64_t> parse_count(std::string_view text);

// ---- read

struct ReadMode {
  enum class Kind : std::uint8_t { last, turns, turn, grep };
  Kind kind = Kind::last;
  std::uint64_t number = kDefaultLast;  // the count of `last`, the turn of `turn`
  std::string pattern;                  // the pattern of `grep`, as typed
  friend bool operator==(const ReadMode&, const ReadMode&) = default;
};

// The mode from the `--turns` switch and the value flags `last`, `turn` and `grep`.
Result<ReadMode> read_mode(bool turns, const std::map<std::string, std::string, std::less<>>& flags);

// The one line a block shows as in a conversation, or nothing for blocks that are no speech.
std::optional<std::string> bubble(const Json& block);
// One line saying which tool a tool block ran.
std::string tool_what(const Json& block);

std::string last_view(std::string_view label, const std::vector<Json>& blocks);
std::string outline(std::string_view label, const std::vector<Json>& blocks);
Out turn_view(std::string_view label, const std::vector<Json>& blocks, std::uint64_t turn);
std::string grep_view(std::string_view label, const std::vector<Json>& blocks, std::string_view pattern);

// ---- send and wait

// The receipt of a `send` answer for the agent `agent_id` shown as `label`.
std::string send_receipt(std::string_view label, std::string_view agent_id, const Json& answer);

struct Waiting {
  std::string id;
  std::string label;
};

// One pass of `vesk wait` over a fresh snapshot: appends a line to `report` for every agent that
// stopped (or is gone) and removes it from `waiting`; the others keep their order.
void wait_pass(const Json& snapshot, std::vector<Waiting>& waiting, std::string& report);

// The failure of a wait that ran out of time with `waiting` still at work.
std::string wait_timeout(std::string_view report, std::uint64_t limit, const std::vector<Waiting>& waiting);

// ---- spawn

struct SpawnOptions {
  std::optional<std::string> backend, worktree, workspace, prompt, model, effort, mode;
  bool notify = false;
  std::optional<bool> skip_permissions;
};

// The params of `create_agent` for the worktree record `worktree` and the calling agent `caller`.
Json spawn_params(const SpawnOptions& opts, const Json& worktree, std::string_view caller);

// An error frame of `create_agent` as the command's error text; `with_prompt` (a first prompt was
// given) adds the line saying that it was not sent.
std::string spawn_failure(std::string_view code, std::string_view message, const Json& data,
                          bool with_prompt);

// The line printed for a created agent: its short id, backend and worktree name, and the options
// the backend could not take (the result's `config_skipped`).
std::string spawn_line(std::string_view short_id, std::string_view backend, std::string_view worktree_name,
                       const Json& result);

// ---- the snapshot fields these commands read

// True only when the member `key` of `v` is the boolean true.
bool is_true(const Json& v, std::string_view key);
// The member `key` of `v` when it is a non-negative integer.
std::optional<std::uint64_t> count_member(const Json& v, std::string_view key);
// The agent view with this exact id, or nullptr.
const Json* agent_by_id(const Json& snapshot, std::string_view id);

// The deadline of a wait of `limit_seconds` from now: a limit of a century or more (which the
// monotonic clock's nanoseconds could not hold) waits without a practical end.
sync::Deadline wait_deadline(std::uint64_t limit_seconds);

}  // namespace talvo::cli::converse
