// Rebuilding a transcript from grok's own conversation file.
//
// Grok writes each session's conversation to "chat_history.jsonl", one JSON object per line:
// "user" messages, "assistant" replies (text and the tool calls they made), "reasoning" and
// "tool_result" entries. A resumed grok agent gets its transcript from that file rather than from
// a replay over ACP. The import is a pure function of the file's text, safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "core/agents/transcript.h"

namespace talvo::transcript {

// Tool output kept in a rebuilt tool block, in bytes; longer output is cut at a character
// boundary and marked with "…".
inline constexpr std::size_t kChatHistoryDetailBytes = 2000;

// The blocks of a chat history: user messages the user typed and that show something (a repeat of
// the previous one is not added twice), consecutive replies merged into one assistant block,
// consecutive reasoning into one thought block, a completed tool block per tool call with the
// output of its result. Lines that do not parse and entries of other kinds are passed over, so
// this never fails; an empty text gives no blocks.
std::vector<Block> from_chat_history(std::string_view text);

}  // namespace talvo::transcript
