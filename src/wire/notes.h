// The workbench's notes inside prompt texts: blocks from "<vesk>" through "</vesk>" that the
// workbench adds for the agent and that people never typed. Event summaries and transcripts both
// leave the notes at the start and the end of a text out. Pure functions.
#pragma once

#include <string_view>

namespace talvo::notes {

inline constexpr std::string_view kOpen = "<vesk>";
inline constexpr std::string_view kClose = "</vesk>";

// The text trimmed, without the note blocks at its start (each up to the next close tag, white
// space trimmed after each) and at its end (each from the last open tag). A block between other
// text stays; an unterminated open tag at the start ends the removal there.
std::string_view strip(std::string_view text);

}  // namespace talvo::notes
