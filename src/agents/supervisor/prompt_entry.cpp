/*
 * Takes a prompt from text to the agent's holder in three steps: build its content, enter it into
 * the agent's queue, carry out the effect the queue answers with. Building needs no lock, while
 * the other two run under the supervisor lock. The effect from enter_prompt has to reach
 * apply_effect, because a Send effect owns a prompt that has already left the queue. send_text
 * chains the three steps for a plain text, and emit_notify stands apart from them.
 */
#include "agents/supervisor/prompt_entry.h"

#include <utility>

#include "agents/holder/holder_msg.h"
#include "agents/supervisor/to_holder.h"
#include "agents/transcript/transcript_user.h"

namespace talvo::agent {

Result<queue::QueuedPrompt> build_prompt(const paths::RuntimeConfig& config, const std::filesystem::path& cwd,
                                         std::span<const std::filesystem::path> extra_roots,
                                         const std::optional<attach::HubCtx>& hub, std::string_view text,
                                         std::span<const files::FileRef> refs,
                                         std::span<const attach::ImageAttach> images,
                                         std::vector<transcript::UserAttachment> attachments, bool retry,
                                         bool embedded_context) {
  // The agent sees the hint sections; the queue listing and the painted message do not.
  auto blocks = attach::build_prompt_with_hub(cwd, extra_roots, hub, text, refs, images,
                                              config.max_file_bytes, embedded_context);
  if (!blocks) return fail(blocks.error());

  queue::QueuedPrompt prompt;
  prompt.text = transcript::strip_hints(text);
  prompt.files.reserve(refs.size());
  for (const auto& r : refs) prompt.files.push_back(r.path);
  prompt.images.reserve(images.size());
  for (const auto& img : images)
    prompt.images.push_back(Json{{"mime", img.mime}, {"name", img.name}, {"data", img.data}});
  prompt.attachments = std::move(attachments);
  prompt.blocks = std::move(*blocks);
  prompt.id = 0;
  prompt.retry = retry;
  prompt.steering = false;
  return prompt;
}

bool takes_embedded_context(const Supervisor& sup, std::string_view agent_id) {
  const auto* slot = sup.find(agent_id);
  return slot == nullptr || !slot->embedded_context || *slot->embedded_context;
}

Result<queue::Effect> enter_prompt(Supervisor& sup, std::string_view agent_id, queue::QueuedPrompt prompt) {
  // Kept for a later retry only once the queue took it: a rejected prompt must not replace the
  // last one the agent really got.
  queue::QueuedPrompt kept = prompt;
  auto& slot = sup.slot(agent_id);
  // The queue is made with the agent's first prompt, so code that only looks at a slot has to
  // allow for one without a queue.
  if (!slot.queue) slot.queue.emplace();
  auto entered = slot.queue->on_enter(std::move(prompt));
  if (!entered) return entered;
  slot.last_prompt = std::move(kept);
  return entered;
}

Result<protocol::AgentStatus> apply_effect(state::RuntimeState& shared, Supervisor& sup,
                                           std::string_view agent_id, queue::Effect effect,
                                           SaveAfterLocks& save) {
  const auto* slot = sup.find(agent_id);
  // Read before the effect is acted on and used only for Nothing: a prompt left waiting behind a
  // turn gives running, while a missing slot or queue gives idle.
  const bool busy = slot != nullptr && slot->queue && slot->queue->busy;

  if (std::holds_alternative<queue::Nothing>(effect)) {
    return busy ? protocol::AgentStatus::running : protocol::AgentStatus::idle;
  }
  // Idle is answered as soon as the cancel line is in the holder's channel; nothing here waits for
  // the turn to end.
  if (std::holds_alternative<queue::Cancel>(effect)) {
    if (auto sent = send_to_holder(sup, agent_id, holder::msg::Cancel{}); !sent) return fail(sent.error());
    return protocol::AgentStatus::idle;
  }

  auto& send = std::get<queue::Send>(effect);
  holder::msg::Prompt line;
  line.id = send.turn;
  // Copied, not moved: a failed send puts the whole prompt back into the queue, and a successful
  // one still has to paint its attachments.
  line.blocks = send.prompt.blocks;
  line.retry = send.prompt.retry;
  line.attachments = send.prompt.attachments;
  if (auto sent = send_to_holder(sup, agent_id, std::move(line)); !sent) {
    // The prompt has left the queue; it goes back to the front with its id so the next release
    // sends it again instead of losing it.
    sup.queue_of(agent_id).put_back(std::move(send.prompt));
    return fail(sent.error());
  }
  // A retry adds no second user message to the transcript and sends no "agent.prompt_sent".
  if (!send.prompt.retry) paint_sent(shared, sup, agent_id, send.prompt, save);
  return protocol::AgentStatus::running;
}

void paint_sent(state::RuntimeState& shared, const Supervisor& sup, std::string_view agent_id,
                const queue::QueuedPrompt& prompt, SaveAfterLocks& save) {
  // The list to save is picked up under the same lock as the push, so the saved transcript holds
  // this message.
  auto painted = shared.live_transcripts.with([&](LiveTranscripts& live) {
    Blocks* blocks = blocks_for_write(live, agent_id, true);
    transcript::push_user_with_attachments(*blocks, prompt.text, prompt.files, prompt.attachments);
    return blocks_of(live, agent_id);
  });
  const AgentSlot* slot = sup.find(agent_id);
  // Assigning starts any save the object still held, then keeps this one until the caller's object
  // is destroyed. Without a slot there is no session id to save under, yet the event below still
  // goes out.
  if (auto path = shared.paths.agent_transcript(agent_id); path && slot != nullptr)
    save = SaveAfterLocks(std::move(*path), slot->session_id, std::move(painted));
  Json files = Json::array();
  for (const auto& f : prompt.files) files.push_back(f);
  shared.send_event("agent.prompt_sent", Json{{"agent_id", agent_id},
                                              {"text", prompt.text},
                                              {"files", std::move(files)},
                                              {"attachments", transcript::to_json(prompt.attachments)}});
}

void emit_notify(notify::Notifier* notifier, const std::optional<std::string>& focused,
                 std::string_view agent_id, std::string_view title, NotifyKind kind, bool needs_on,
                 bool done_on, state::EventSink& events) {
  // The done switch also governs errors: with needs_on false and done_on true, a failed turn is
  // still posted.
  const bool on = kind == NotifyKind::need ? needs_on : done_on;
  if (!on) return;
  // Returning here skips the event as well as the desktop notification.
  if (focused && *focused == agent_id) return;
  const char* param = "need";
  const char* heading = "Waiting for you";
  switch (kind) {
    case NotifyKind::need: break;
    case NotifyKind::done:
      param = "done";
      heading = "Turn finished";
      break;
    case NotifyKind::error:
      param = "error";
      heading = "Turn failed";
      break;
  }
  if (notifier != nullptr) {
    notifier->request_permission_if_needed();
    notifier->post(agent_id, title, heading);
  }
  events.send_event("notify.posted", Json{{"kind", param}, {"agent_id", agent_id}, {"title", title}});
}

}  // namespace talvo::agent

namespace talvo::flow {

Result<void> send_text(state::RuntimeState& shared, std::string_view agent_id, std::string_view text) {
  std::filesystem::path folder;
  bool embedded = true;
  {
    auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
    const auto rec = reg->agent(agent_id);
    if (!rec) return fail(error::Error::unknown_agent());
    const auto wt = reg->worktree((*rec)->worktree_id);
    if (!wt) return fail(wt.error());
    // Copied out, along with the flag below, because both are used after this block has released
    // the locks.
    folder = (*wt)->path;
    embedded = agent::takes_embedded_context(*sup, agent_id);
  }
  // Built with no lock held: building looks at the folder.
  const std::vector<std::filesystem::path> roots{folder};
  auto prompt =
      agent::build_prompt(shared.config, folder, roots, std::nullopt, text, {}, {}, {}, false, embedded);
  if (!prompt) return fail(prompt.error());
  // Declared before the locks so that it is destroyed after them: its destructor serialises the
  // transcript, which then happens with neither lock held, on the error returns too.
  agent::SaveAfterLocks save;
  auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
  // The locks were released while the prompt was built, so the agent may have been removed since
  // the first lookup.
  if (!reg->agent(agent_id)) return fail(error::Error::unknown_agent());
  auto effect = agent::enter_prompt(*sup, agent_id, std::move(*prompt));
  if (!effect) return fail(effect.error());
  auto status = agent::apply_effect(shared, *sup, agent_id, std::move(*effect), save);
  if (!status) return fail(status.error());
  // Only running is recorded; on idle the record keeps the status it had.
  if (*status == protocol::AgentStatus::running) {
    if (auto rec = reg->agent_mut(agent_id)) (*rec)->status = protocol::AgentStatus::running;
  }
  return {};
}

}  // namespace talvo::flow
