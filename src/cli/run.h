// The command-line client's shell: what a command gives back and the dispatcher that picks it.
//
// A command is one short process: it parses its words, sends requests over one connection, builds
// its whole output as one text and ends. Nothing is printed while it runs; the entry point prints
// the finished text (standard output, exit 0) or the error text (standard error, exit 1).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"

namespace talvo::cli {

class Conn;

// A command's words (the process arguments after the program name, or after a command word).
using Args = std::vector<std::string>;

// A command's result: the output text (possibly empty: nothing is printed), or the error. Errors
// are plain texts printed as they are, so commands build them with `error_text`.
using Out = Result<std::string>;

// The error a command ends with; its fmt() is `text` unchanged.
inline std::unexpected<error::Error> error_text(std::string text) {
  return std::unexpected(error::Error::msg(std::move(text)));
}

// A command: the open connection and the words after its command (or subcommand) word.
using Command = Out (*)(Conn& conn, const Args& words);

// The help text; ends with a line feed.
std::string_view help_text();

// True when the words ask for the help text (none, "help" first, or "-h" / "--help" anywhere).
bool wants_help(const Args& words);

// The dispatcher: opens the connection (before looking at any word), then runs the command named
// by the first word with the words after it. `words` holds at least the command word.
Out run(const Args& words);

// The same on a connection opened by the caller (tests point it at their own socket).
Out run_on(Conn& conn, const Args& words);

// `text` as it may reach a terminal: every control character but line feed and tab is written in
// caret notation ("^[" for ESC, "^A" for 0x01, "^?" for DEL), and a C1 control (U+0080 to U+009F)
// as "M-" and the caret form of the character 0x80 below it. Agent text carries whatever its
// program printed; shown raw, an escape sequence in it could retitle or clear the user's terminal
// or write to their clipboard.
std::string terminal_safe(std::string_view text);

// Writes all of `text` to `f` and flushes it. A descriptor left non-blocking by whoever shares it
// is waited on until it takes more, so the text arrives whole; any other failure (a full device,
// a closed pipe when SIGPIPE is ignored) is the error.
Result<void> write_whole(std::FILE* f, std::string_view text);

// The program entry for every word but "mcp": prints the help or runs a command, and gives the
// exit status (0 or 1). Output goes to `out`, errors to `err`; a stream that is a terminal gets
// the text through `terminal_safe`, any other stream the text unchanged. Output that cannot be
// written is a failure too: exit 1 with the reason on `err`.
int main_entry(const Args& words, std::FILE* out, std::FILE* err);

}  // namespace talvo::cli
