// Requests that act on an agent's running turn and on the prompts waiting behind it: stopping the
// turn, answering a request the agent waits on, taking back one waiting prompt or all of them,
// sending the last prompt again, and pushing a waiting prompt into the running turn.
//
// Each handler changes the prompt queue and queues its holder lines under the supervisor lock, so
// turn ids and lines stay in the order the event intake expects; the registry is locked only after
// the supervisor lock is released. None of them waits for the holder's answer. Safe from any
// thread.
#pragma once

#include <string_view>

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `interrupt` {agent_id}: cancels the running turn and starts the next waiting prompt that is not
// being steered. Replies {status: "running" | "idle"} with a complete snapshot. An agent still
// starting loses its waiting prompts (steered ones stay) and no holder line goes out.
Result<Reply> interrupt_agent(Runtime& rt, const Params& params);

// `answer_need` {agent_id, request_id, result?, answer?}: returns `result` (default {}) to the
// agent as the answer of its request `request_id`, then marks that request answered in the live
// transcript. Replies {ok: true} with a complete snapshot.
Result<Reply> answer_need(Runtime& rt, const Params& params);

// `unqueue` {agent_id, id}: removes the waiting prompt with queue id `id`; replies {prompt: {text,
// files, images, attachments}} with a complete snapshot, or already_sent when no such prompt waits.
Result<Reply> unqueue(Runtime& rt, const Params& params);

// `clear_queue` {agent_id}: drops every waiting prompt that is not being steered; replies
// {queue_len: the prompts left, running: whether a turn ran} with a complete snapshot.
Result<Reply> clear_queue(Runtime& rt, const Params& params);

// `retry` {agent_id}: sends the agent's last prompt (its text and file paths) again through the
// send request, marked as a repeat; the send request's reply or error. empty_prompt when the agent
// got no prompt since the runtime started.
Result<Reply> retry_agent(Runtime& rt, const Params& params);

// `steer` {agent_id, id}: hands the waiting prompt with queue id `id` to the holder for the running
// turn. {ok: true} once the line is queued; {ok: false} with nothing changed when the agent cannot
// take it now (no steering, starting, no turn running, no such prompt).
Result<Reply> steer_agent(Runtime& rt, const Params& params);

// The request id as it goes back to the agent: a JSON number when `id` is the canonical decimal
// form of a signed 64-bit integer ("7", "-7", "0"), else the text unchanged ("007", "+7", "-0", "").
Json need_request_id(std::string_view id);

}  // namespace talvo::runtime
