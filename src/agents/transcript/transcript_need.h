// Need blocks: the transcript entries for agent requests that wait for the user (permission
// requests, questions, leaving or entering plan mode, forms). A need block is added "pending",
// merged into while it waits, and closed "answered" or "cancelled".
//
// Plain functions over a block list the caller holds exclusively (the holder's state lock, the
// supervisor's live transcript); they keep no state and never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/transcript.h"

namespace talvo::transcript {

// Adds a pending need block, or merges into the last pending one of the same canonical method (or
// that, like the new one, is question-like). A request id made of digits is kept over a tool-call id.
void apply_need(std::vector<Block>& blocks, std::string_view id, std::string_view method, const Json& params);

// Closes the pending need blocks that `id` designates: the block with that id (every pending one
// when `id` is empty), the other pending blocks of its method, and for a question every pending
// block that carries questions. An empty `answer` leaves a stored answer.
void resolve_need(std::vector<Block>& blocks, std::string_view id, std::string_view status,
                  std::string_view answer);

// A need block still waiting for its answer.
bool is_pending_need(const Block& block);

// Closes every pending need block "cancelled", as when the turn or the holder that asked ended and
// nothing can answer them any more; a later request then gets a block of its own. Whether any was.
bool cancel_pending_needs(std::vector<Block>& blocks);

// "answered" for a completed tool call, "cancelled" for a failed or cancelled one, else nothing.
std::optional<std::string> terminal_need_status(const Json& update);

// The canonical method of the request a tool call stands for ("x.ai/ask_user_question",
// "x.ai/exit_plan_mode" or "session/request_permission"), or nothing for an ordinary tool call.
std::optional<std::string> interactive_tool_method(const Json& update);

// True when request params look like a question for the user.
bool is_question_like(const Json& params);

}  // namespace talvo::transcript
