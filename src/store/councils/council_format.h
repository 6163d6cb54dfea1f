// The texts of a council run, made from its JSON views (a run view or a result view) rather than
// from the run records, so the runtime and the command-line client format the same views alike:
// a member's name, its one-line state, the run's status line and block, and the full result.
//
// A key counts as text only when it holds a string and as a count only when it holds a
// non-negative integer; anything else takes the stated fallback. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"

namespace talvo::council {

// "{backend_name} ({model})", or the backend name alone without a model.
std::string who(const Json& member);
// "{n}. {who}: {state text}{diff}{ · JSON}" for one member view; `run_reason` names why a stopped
// member stopped when the member itself does not say.
std::string member_line(const Json& member, const std::optional<std::string>& run_reason);
// "run_id={} · {status}{ (reason)} · {done}/{total} replied · {elapsed}"; the elapsed time runs to
// "ended_ts", else to `now_ms` (the clock when not given).
std::string status_line(const Json& run, std::optional<std::uint64_t> now_ms = std::nullopt);
// The status line with the council's name, then one member line per member.
std::string format_status(const Json& run, std::optional<std::uint64_t> now_ms = std::nullopt);
// The status block, then per member its trees, changed files, JSON answer or errors, and reply.
std::string format_result(const Json& run, std::optional<std::uint64_t> now_ms = std::nullopt);

}  // namespace talvo::council
