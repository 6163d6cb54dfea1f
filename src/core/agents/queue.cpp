/*
 * Moves an agent's prompts between waiting and running and returns what the holder must be told. A
 * prompt either leaves at once from on_enter or waits until a release picks it through next(),
 * which passes over prompts marked as steering. Turns and waiting prompts draw their numbers from
 * one counter, so a turn id never equals a queue id given out by the same queue.
 */
#include "core/agents/queue.h"

#include <algorithm>
#include <utility>

#include "base/common/text.h"

namespace talvo::queue {
namespace {

// A text block holding only spaces is not content, while a block of any other named type is,
// without a look at its data.
bool block_is_content(const Json& block) {
  if (!block.is_object()) return false;
  const auto type = block.find("type");
  if (type == block.end() || !type->is_string()) return false;
  if (type->get_ref<const std::string&>() != "text") return true;
  const auto text = block.find("text");
  return text != block.end() && text->is_string() && !text::trim(text->get_ref<const std::string&>()).empty();
}

template <class Pred>
std::deque<QueuedPrompt>::iterator find_waiting(std::deque<QueuedPrompt>& waiting, Pred pred) {
  return std::ranges::find_if(waiting, pred);
}

}  // namespace

bool QueuedPrompt::is_empty() const {
  return text::trim(text).empty() && files.empty() && images.empty() && attachments.empty() &&
         std::ranges::none_of(blocks, block_is_content);
}

Result<Effect> PromptQueue::on_enter(QueuedPrompt prompt) {
  if (prompt.is_empty()) return fail(error::Error::empty_prompt());
  prompt.steering = false;
  // Tests busy and not in_flight, so prompts also wait while the queue is held. From a fresh
  // queue, A leaves as turn 1, B and C wait with ids 2 and 3, and the end of turn 1 sends B as
  // turn 4.
  if (busy) {
    prompt.id = number();
    waiting.push_back(std::move(prompt));
    return Effect(Nothing{});
  }
  prompt.id = 0;
  const std::uint64_t turn = number();
  in_flight = turn;
  busy = true;
  return Effect(Send{std::move(prompt), turn});
}

Effect PromptQueue::on_turn_done(std::uint64_t turn) {
  // An empty in_flight differs from every number, so this also ignores ends reported while held or
  // idle.
  if (in_flight != turn) return Nothing{};
  in_flight.reset();
  busy = false;
  cancelling = false;
  return next();
}

Effect PromptQueue::on_cancel() {
  if (!in_flight) return Nothing{};
  cancelling = true;
  return Cancel{};
}

Effect PromptQueue::settle_and_next() {
  in_flight.reset();
  busy = false;
  cancelling = false;
  return next();
}

void PromptQueue::settle() {
  in_flight.reset();
  busy = false;
  cancelling = false;
  // next() skips marked prompts, so a mark outliving its turn would leave the prompt stuck in the
  // queue.
  for (auto& p : waiting) p.steering = false;
}

void PromptQueue::hold() {
  in_flight.reset();
  busy = true;
  cancelling = false;
}

Effect PromptQueue::on_clear() {
  std::erase_if(waiting, [](const QueuedPrompt& p) { return !p.steering; });
  return Nothing{};
}

std::optional<QueuedPrompt> PromptQueue::take(std::uint64_t id) {
  const auto it = find_waiting(waiting, [id](const QueuedPrompt& p) { return p.id == id && !p.steering; });
  if (it == waiting.end()) return std::nullopt;
  QueuedPrompt out = std::move(*it);
  waiting.erase(it);
  return out;
}

QueuedPrompt* PromptQueue::mark_steering(std::uint64_t id) {
  const auto it = find_waiting(waiting, [id](const QueuedPrompt& p) { return p.id == id && !p.steering; });
  if (it == waiting.end()) return nullptr;
  it->steering = true;
  return &*it;
}

bool PromptQueue::unmark_steering(std::uint64_t id) {
  const auto it = find_waiting(waiting, [id](const QueuedPrompt& p) { return p.id == id; });
  if (it == waiting.end()) return false;
  return std::exchange(it->steering, false);
}

std::optional<QueuedPrompt> PromptQueue::take_steered(std::uint64_t id) {
  const auto it = find_waiting(waiting, [id](const QueuedPrompt& p) { return p.id == id; });
  if (it == waiting.end()) return std::nullopt;
  QueuedPrompt out = std::move(*it);
  waiting.erase(it);
  return out;
}

void PromptQueue::put_back(QueuedPrompt prompt) {
  // A prompt that was sent straight from on_enter still has id 0 and needs a number before take or
  // mark_steering can single it out.
  if (prompt.id == 0) prompt.id = number();
  prompt.steering = false;
  waiting.push_front(std::move(prompt));
}

Effect PromptQueue::next() {
  const auto it = find_waiting(waiting, [](const QueuedPrompt& p) { return !p.steering; });
  if (it == waiting.end()) return Nothing{};
  QueuedPrompt prompt = std::move(*it);
  waiting.erase(it);
  const std::uint64_t turn = number();
  in_flight = turn;
  busy = true;
  return Send{std::move(prompt), turn};
}

}  // namespace talvo::queue
