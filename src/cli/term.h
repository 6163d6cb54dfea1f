// `vesk term` and `vesk setup wait`: the calling agent's worktree terminal tabs (list, type into,
// wait for, read) and its setup script; and `vesk browser`: pages in the worktree's browser.
// Every request speaks for the calling agent (VESK_AGENT_ID). The commands are written over the
// request function `Call`; cli/commands.h holds their connection forms.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "cli/call.h"
#include "cli/run.h"

namespace talvo::cli {

// A terminal's raw output as plain lines: one emulated line with its cursor, where carriage
// returns, backspaces and erase-in-line sequences act, and every other escape sequence and
// control character is dropped.
std::string strip_ansi(std::string_view raw);

// The pause between two looks of `term wait` and `setup wait`.
inline constexpr std::chrono::milliseconds kTermPoll{500};

Out term_ls_via(const Call& call, const Args& words);
Out term_send_via(const Call& call, const Args& words);
Out term_wait_via(const Call& call, const Args& words);
Out term_read_via(const Call& call, const Args& words);
Out setup_wait_via(const Call& call, const Args& words);

// The help text of `vesk browser`.
std::string_view browser_help();
// The `browser` params' "args" of an op and its words; `cwd` is the client's folder (none when it
// cannot be read), `stdin_text` what `eval -` reads.
Result<Json> browser_args(std::string_view op, const Args& words,
                          const std::optional<std::filesystem::path>& cwd,
                          const std::function<Result<std::string>()>& stdin_text);
// The words after `browser`: the help for none or "help", else one `browser` request.
Out browser_via(const Call& call, const Args& words);

}  // namespace talvo::cli
