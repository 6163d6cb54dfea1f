// User messages in the transcript, and the workbench's own notes ("hints") inside prompts.
//
// The text that reaches an agent as a prompt is not always what the user typed: the workbench
// wraps its notes in <vesk> hints, other programs wrap the user's words in tags, and a backend may
// replay a summary of an earlier conversation as a user message. These functions build and remove
// hints, decide what of a user message is shown, derive the user's text and files from ACP prompt
// content, append user messages without duplicates, and classify where a client command stands in
// a shell line. All are pure functions on values the caller owns; none takes a lock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/transcript.h"

namespace talvo::transcript {

// "<vesk>\nWorkbench note, not typed by the user.\n<note trimmed>\n</vesk>".
std::string hint(std::string_view note);

// The text trimmed, without the hints at its start and at its end. A hint in the middle stays.
std::string strip_hints(std::string_view text);

// What to show of a user message, or nothing when the message is not to be shown (a replayed
// conversation summary, an empty <user_query>, or nothing but tagged sections).
std::optional<std::string> visible_user_text(std::string_view text);

// The "text" members of the prompt's text blocks joined by line breaks, without hints. `content`
// is the JSON array of ACP prompt content blocks; anything else gives the empty text.
std::string user_text_from_prompt(const Json& content);

// One path per resource or resource-link block: relative to `root` when the path lies under it,
// else its last component.
std::vector<std::string> user_files_from_prompt(const Json& content, std::optional<std::string_view> root);

// Appends a user message, or completes the last block when that is a user block with the same
// (trimmed) text: new files and attachments are added to it, nothing else changes.
void push_user_with_attachments(std::vector<Block>& blocks, std::string_view text,
                                std::span<const std::string> files,
                                std::span<const UserAttachment> attachments);

// Gives user blocks of a rebuilt transcript the attachments of the cached transcript's user blocks
// with the same text, pairing them in message order; each cached message lends at most once.
void merge_cached_attachments(std::vector<Block>& blocks, std::span<const Block> cached);

// True when the prompt mentions a web address, a browser, a web page or a screenshot.
bool mentions_web(std::string_view text);

// Where the text in front of a client command occurrence leaves it.
struct CmdPrefix {
  enum class Kind { none, command, quoted };
  Kind kind = Kind::none;
  char quote = '\0';  // the quote that opened the argument, for `quoted`

  friend bool operator==(const CmdPrefix&, const CmdPrefix&) = default;
};
CmdPrefix is_cmd_prefix(std::string_view before);

}  // namespace talvo::transcript
