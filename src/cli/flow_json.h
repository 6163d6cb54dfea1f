// Reading an agentflow definition for `vesk task plan` and the `vesk flow` commands: from a file,
// or from standard input when it is not a terminal. An input on which nothing arrives within
// 300 ms counts as none, so a command run without a pipe never hangs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/common/error.h"
#include "base/json/json.h"

namespace talvo::cli {

// The parsed JSON of the file at `path`, or of standard input without one. `label` names the JSON
// in the messages: "no <label> JSON on stdin (pass --file <path> or pipe JSON)" (a terminal,
// nothing within the first wait, or a blank text), "invalid <label> JSON: <parser>", "stdin is not
// valid UTF-8: <where>", "failed to read <path>: <system error>". Standard input is read by a
// detached thread, which a command that ends first leaves behind.
Result<Json> read_flow_json(std::string_view label, const std::optional<std::string>& path);
// The same on another descriptor, with another first wait (tests).
Result<Json> read_flow_json_from(int fd, std::string_view label, const std::optional<std::string>& path,
                                 std::chrono::milliseconds first_wait = std::chrono::milliseconds(300));

}  // namespace talvo::cli
