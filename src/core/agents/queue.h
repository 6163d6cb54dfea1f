// An agent's prompt queue: decides whether a prompt goes to the agent's holder at once or waits
// behind the running turn, hands out the numbers that name turns and waiting prompts, keeps the
// marks of prompts being steered into the running turn, and picks the next prompt when a turn
// ends.
//
// The queue never talks to the holder: each deciding operation returns an `Effect` that the
// caller carries out while it still holds the supervisor lock, so turn ids reach the holder in the
// order the queue handed them out. Plain in-memory state, never saved; one per agent in the
// supervisor's queue table and only touched under the supervisor lock (no lock of its own).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "core/agents/transcript.h"

namespace talvo::queue {

// One prompt on its way to an agent.
struct QueuedPrompt {
  std::string text;                                     // as the user sees it (notes removed)
  std::vector<std::string> files;                       // attached file paths, as given
  std::vector<Json> images;                             // {"data", "mime", "name"} each
  std::vector<transcript::UserAttachment> attachments;  // shown in the transcript
  std::vector<Json> blocks;                             // the ACP content that goes to the agent
  std::uint64_t id = 0;                                 // queue id; 0 until it waits
  bool retry = false;     // repeats the previous prompt: not painted into the transcript again
  bool steering = false;  // being steered into the running turn

  // True when nothing in it would reach the agent: blank text, no files, images or attachments,
  // and no block that counts as content (a non-"text" block, or a "text" block with non-blank
  // text; a block without a "type" text counts as nothing).
  bool is_empty() const;
};

// Give the prompt to the holder as turn `turn`.
struct Send {
  QueuedPrompt prompt;
  std::uint64_t turn = 0;
};
// Tell the holder to cancel the running turn (made by `on_cancel`, for the interrupt request).
struct Cancel {};
// Nothing to tell the holder.
struct Nothing {};

using Effect = std::variant<Nothing, Send, Cancel>;

// Idle: not busy, nothing in flight. Running: busy with a turn in flight. Held: busy with nothing
// in flight, while the agent is being started; prompts entered then wait.
struct PromptQueue {
  std::optional<std::uint64_t> in_flight;  // the turn the holder is running
  std::deque<QueuedPrompt> waiting;        // oldest first
  std::uint64_t counter = 0;               // the last number handed out
  bool busy = false;
  bool cancelling = false;  // the turn in flight was cancelled and its end is still to come

  // Sends the prompt as a new turn when the queue is idle, else appends it with the next number as
  // its queue id. An empty prompt is refused with `empty_prompt` and changes nothing.
  Result<Effect> on_enter(QueuedPrompt prompt);
  // The end of turn `turn`: when it is the turn in flight, the queue is released and the next
  // unmarked prompt is sent. A late end of an older turn, or one while held, changes nothing.
  Effect on_turn_done(std::uint64_t turn);
  // Cancels the turn in flight (`Cancel`; `Nothing` without one). The turn stays in flight until
  // its end is reported, so what the agent still says of it stays in its reply, and the next
  // prompt goes out only then.
  Effect on_cancel();
  // The turn in flight is `turn` and was cancelled.
  bool cancelled(std::uint64_t turn) const { return cancelling && in_flight == turn; }
  // Releases the queue whatever it held and sends the next unmarked prompt, if any.
  Effect settle_and_next();
  // Releases the queue and clears every steering mark; nothing leaves and nothing is sent.
  void settle();
  // The held state, while the agent is being started.
  void hold();
  // Drops every unmarked waiting prompt; steered ones stay. Always `Nothing`.
  Effect on_clear();
  // Removes the oldest unmarked waiting prompt with queue id `id`.
  std::optional<QueuedPrompt> take(std::uint64_t id);
  // Marks the oldest unmarked waiting prompt with queue id `id` as steering. The pointer is valid
  // until the queue next changes.
  QueuedPrompt* mark_steering(std::uint64_t id);
  // Clears the mark of the oldest waiting prompt with queue id `id`; whether it had been set.
  bool unmark_steering(std::uint64_t id);
  // Removes the oldest waiting prompt with queue id `id`, marked or not.
  std::optional<QueuedPrompt> take_steered(std::uint64_t id);
  // A sent prompt whose line could not reach the holder goes back to the front of the waiting
  // prompts, unmarked, keeping its queue id (one that never waited gets the next number), so the
  // next release sends it first. The turn stays in flight until the queue is settled.
  void put_back(QueuedPrompt prompt);

 private:
  Effect next();
  std::uint64_t number() { return ++counter; }
};

}  // namespace talvo::queue
