// The small argument functions every command uses to read flags, switches, text arguments and
// environment variables.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "cli/run.h"

namespace talvo::cli {

// The flag map (name without "--" -> value) and the remaining words in their order.
struct Flags {
  std::map<std::string, std::string, std::less<>> flags;
  Args positional;

  // The value of a flag, when given.
  std::optional<std::string> get(std::string_view name) const;
};

// Reads `words` left to right: "--name" followed by a word, where name is one of `value_flags`,
// stores that word (taken unchanged, even when it begins with "--"); a later occurrence replaces
// the value. Every other word ("--switches", a value flag as the last word, "--", "--a=b") is
// positional.
Flags parse_flags(const Args& words, std::initializer_list<std::string_view> value_flags);

// Removes every word "--" + `name`; true when at least one was there.
bool take_switch(Args& words, std::string_view name);

// A tri-state flag such as --skip-permissions / --no-skip-permissions: an off-word sets false; an
// on-word sets true, or the value of a following "true"/"false" word (ASCII case ignored), or of
// "on-word=value". The last setting wins. The other words are returned in their order.
struct BoolFlag {
  std::optional<bool> value;
  Args rest;
};
Result<BoolFlag> take_bool_flag(const Args& words, std::initializer_list<std::string_view> on_words,
                                std::initializer_list<std::string_view> off_words);

// The flag's value with surrounding white space removed; none when missing or blank.
std::optional<std::string> opt_trimmed_flag(const Flags& flags, std::string_view name);

// The most a file named on the command line ("@path", a schema or agentflow file) may hold.
inline constexpr std::uint64_t kNamedFileCap = std::uint64_t{16} << 20;

// The text of a file the user named, read through fs's door: a regular file (a link to one is
// followed) of at most kNamedFileCap bytes. The error is why it was not read: the system's error
// ("No such file or directory (os error 2)"), "not a regular file (a fifo)", "larger than 16 MiB".
std::expected<std::string, std::string> read_named_file(const std::string& path);

// "-": all of standard input; "@path": the file's content; anything else: the word itself.
Out text_arg(std::string_view word);
// The same with an explicit input stream for "-" (tests).
Out text_arg(std::string_view word, std::FILE* stdin_stream);

// The variable's value trimmed; none when unset, not valid UTF-8, or blank.
std::optional<std::string> non_empty_env(const char* name);

// "unexpected argument: <word>" and the command's usage line on the next line: a word the command
// does not take. The program ends such a command with exit status 2.
std::unexpected<error::Error> unexpected_argument(std::string_view word, std::string_view usage);
bool is_unexpected_argument(const error::Error& e);

// The calling agent's id (VESK_AGENT_ID exactly as set, empty accepted), or
// "not running inside a Vesk agent".
Out me();

// Set params["agent_id"] (resp. "caller_agent_id") to the trimmed id when it is given and not
// blank; otherwise leave params alone.
void attach_agent_id(Json& params, const std::optional<std::string>& id);
void attach_caller_agent_id(Json& params, const std::optional<std::string>& id);

// The string member `key` of `v`; empty when `v` is no object, the key is missing or no string.
std::string s(const Json& v, std::string_view key);

// The first `count` characters and "…" when the text is longer; otherwise the text.
std::string clip(std::string_view text, std::size_t count);

// words[from..] joined with single spaces.
std::string join_words(const Args& words, std::size_t from = 0);

// The text, or JSON null when there is none.
Json or_null(const std::optional<std::string>& value);

}  // namespace talvo::cli
