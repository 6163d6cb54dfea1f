// Folding session updates into a transcript.
//
// An agent reports its work as a stream of session updates: ACP "session/update" notifications
// (message and thought chunks, tool calls and their updates, plans), already normalised, and a few
// of the system's own ("subagent_update", "session_message", "vesk_subagent", "vesk_changes"). The
// fold turns one update into a change of a block list: it appends blocks, extends the text of the
// last message in place, updates tool, plan, need and subagent blocks, and recurses into subagents.
//
// The fold is deterministic (the holder and the supervisor fold the same updates into their own
// copies and must agree), never fails (malformed members count as absent, unknown kinds change
// nothing), and costs one bounded search for the tagged update plus at most one scan of the list
// from its end; streamed text is appended in place, amortised O(1) per byte. It runs on the
// caller's thread on a list the caller holds exclusively.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/acp/acp_chunk.h"
#include "core/agents/transcript.h"

namespace talvo::transcript {

// Subagent lists deeper than this are not reached by "vesk_subagent" routing: a transcript folded
// from updates must read back within the readers' nesting limit.
inline constexpr std::size_t kMaxSubagentDepth = 48;

// The fold of one update at the top level (no session context).
void apply_update(std::vector<Block>& blocks, const Json& update);
// The fold of one update into the block list of the subagent whose session id is `session`
// (absent at the top level).
void apply_in(std::vector<Block>& blocks, const Json& update, std::optional<std::string_view> session);

// The fold of a typed text chunk at the top level: the very change apply_update makes of
// chunk.to_json(), without a JSON tree.
void apply_text_chunk(std::vector<Block>& blocks, const acp::TextChunk& chunk);

// A new list with every update folded in order, at the top level.
std::vector<Block> fold_live(std::span<const Json> updates);

// The "vesk_changes" update for a turn's changed files, or nothing when `files` is empty or the
// two revisions are equal.
std::optional<Json> changes_update(std::string_view from, std::string_view to,
                                   std::span<const git::FileStat> files);

// A copy of the object inside `value` that carries a kind the fold knows, looking through the
// members "update", "params", "payload" and "chunk" at most seven levels deep. Callers pass 0.
std::optional<Json> find_tagged_depth(const Json& value, std::size_t depth);

// The text of a tagged update: its collected "content", else its "data", else its "text".
std::string body_text(const Json& tagged);
// The text of a content value (strings, arrays of content, text/data/content members, diffs).
// Callers pass depth 0.
std::string collect_text(const Json& value, std::size_t depth);
// "content" when it is a text, or the "text" members of its elements joined by line feeds.
std::string content_text(const Json& object);
// The tool block detail: `text` trimmed, else the text of "rawOutput", else of "rawInput".
std::string tool_detail(const Json& tagged, std::string_view text);
// "toolCallId", else "tool_call_id" when there is no "toolCallId" at all.
std::optional<std::string> tool_id(const Json& tagged);
// "title", else a "kind" that is not a tool-call kind, else "Tool".
std::string tool_name(const Json& tagged);
// The member `key` when it is a JSON string.
std::optional<std::string> str_field(const Json& value, std::string_view key);

}  // namespace talvo::transcript
