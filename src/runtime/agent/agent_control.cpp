#include "runtime/agent/agent_control.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/holder/holder_msg.h"
#include "agents/supervisor/prompt_entry.h"
#include "agents/supervisor/to_holder.h"
#include "agents/transcript/transcript_need.h"
#include "runtime/agent/agent_send.h"
#include "runtime/runtime.h"

namespace talvo::runtime {

namespace {

using protocol::AgentStatus;

// The agent's queue, or null when it has none. The control requests never make one: an agent
// without a queue has nothing running and nothing waiting, and an id that names nothing must not
// leave an entry behind.
queue::PromptQueue* queue_of(agent::Supervisor& sup, std::string_view agent_id) {
  const auto it = sup.slots.find(agent_id);
  if (it == sup.slots.end() || !it->second.queue) return nullptr;
  return &*it->second.queue;
}

Result<std::uint64_t> queue_id(const Params& params) {
  if (auto id = params.opt_u64("id")) return *id;
  return fail(error::Error::msg("missing id"));
}

// The status of a starting agent whose waiting prompts are gone: idle, kept in memory until the
// next save (the boot under way saves when it ends).
void mark_idle(state::RuntimeState& shared, std::string_view agent_id) {
  auto reg = shared.registry.lock();
  if (auto rec = reg->agent_mut(agent_id)) (*rec)->status = AgentStatus::idle;
}

Reply with_snapshot(Runtime& rt, Json body) {
  return Reply(std::move(body), rt.snapshot_mode(SnapshotMode::fast), SnapshotKind::complete);
}

}  // namespace

Json need_request_id(std::string_view id) {
  std::int64_t n = 0;
  const char* end = id.data() + id.size();
  const auto parsed = std::from_chars(id.data(), end, n);
  // Only the number's own spelling goes back as a number: the agent may have used "007" as a text
  // id, and answering it as 7 would name another request.
  if (parsed.ec == std::errc() && parsed.ptr == end && fmt::format("{}", n) == id) return Json(n);
  return Json(std::string(id));
}

Result<Reply> interrupt_agent(Runtime& rt, const Params& params) {
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));
  const std::string& id = *agent_id;
  state::RuntimeState& shared = rt.shared();

  AgentStatus status = AgentStatus::idle;
  bool starting = false;
  std::shared_ptr<const agent::Blocks> cancelled;
  {
    agent::SaveAfterLocks save;
    auto sup = shared.supervisor.lock();
    starting = sup->is_starting(id);
    if (starting) {
      // No holder to tell yet: the prompts simply never go out.
      (void)sup->queue_of(id).on_clear();
    } else if (queue::PromptQueue* q = queue_of(*sup, id)) {
      if (q->busy && q->in_flight) {
        // The next prompt waits for the cancelled turn's end (the intake sends it then), so the
        // cancelled turn's last words stay in its own reply.
        if (auto sent = agent::apply_effect(shared, *sup, id, q->on_cancel(), save); !sent) {
          q->cancelling = false;
          return fail(std::move(sent.error()));
        }
        // Closed before the next prompt goes out, so only the cancelled turn's requests close.
        cancelled = agent::cancel_live_needs(shared, id);
        const bool next = std::ranges::any_of(q->waiting, [](const auto& p) { return !p.steering; });
        status = next ? AgentStatus::running : AgentStatus::idle;
      } else {
        auto applied = agent::apply_effect(shared, *sup, id, q->settle_and_next(), save);
        if (!applied) return fail(std::move(applied.error()));
        status = *applied;
      }
    }
  }

  if (starting) {
    mark_idle(shared, id);
    rt.emit_registry();
    return with_snapshot(rt, Json{{"status", std::string(protocol::name(status))}});
  }
  std::optional<std::string> session;
  {
    auto reg = shared.registry.lock();
    if (auto rec = reg->agent_mut(id)) {
      session = (*rec)->grok_session_id;
      (*rec)->status = status;
      (*rec)->touch();
      if (status == AgentStatus::idle) {
        (*rec)->unread_done = false;
        (*rec)->unread_count = 0;
      }
      // The holder was told already: the record of what the agent does now is kept whatever the
      // save does.
      registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
    }
  }
  agent::save_cancelled_needs(shared, id, session, std::move(cancelled));
  rt.emit_registry();
  return with_snapshot(rt, Json{{"status", std::string(protocol::name(status))}});
}

Result<Reply> answer_need(Runtime& rt, const Params& params) {
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));
  auto request_id = params.text("request_id");
  if (!request_id) return fail(std::move(request_id.error()));
  const std::string& id = *agent_id;
  const std::string answer = params.any_text("answer").value_or("");
  state::RuntimeState& shared = rt.shared();

  {
    auto sup = shared.supervisor.lock();
    holder::msg::Answer line{need_request_id(*request_id), params.raw("result", Json::object())};
    // The answer goes out first: a request marked answered whose answer never left would show the
    // user a closed question while the agent still waits on it.
    if (auto sent = agent::send_to_holder(*sup, id, holder::HoldMsg(std::move(line))); !sent) {
      return fail(std::move(sent.error()));
    }
    shared.live_transcripts.with([&](agent::LiveTranscripts& live) {
      if (agent::Blocks* blocks = agent::blocks_for_write(live, id, false)) {
        transcript::resolve_need(*blocks, *request_id, "answered", answer);
      }
    });
  }

  {
    auto reg = shared.registry.lock();
    if (auto rec = reg->agent_mut(id); rec && (*rec)->status == AgentStatus::needs) {
      (*rec)->status = AgentStatus::running;
      (*rec)->touch();
    }
  }
  rt.emit_registry();
  return with_snapshot(rt, Json{{"ok", true}});
}

Result<Reply> unqueue(Runtime& rt, const Params& params) {
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));
  auto n = queue_id(params);
  if (!n) return fail(std::move(n.error()));
  const std::string& id = *agent_id;
  state::RuntimeState& shared = rt.shared();

  bool starting = false;
  bool emptied = false;
  std::optional<queue::QueuedPrompt> taken;
  {
    auto sup = shared.supervisor.lock();
    starting = sup->is_starting(id);
    queue::PromptQueue* q = queue_of(*sup, id);
    if (q != nullptr) taken = q->take(*n);
    if (!taken) return fail(error::Error::already_sent());
    emptied = q->waiting.empty();
  }
  if (starting && emptied) mark_idle(shared, id);
  rt.emit_registry();

  Json files = Json::array();
  for (const auto& f : taken->files) files.push_back(f);
  Json prompt{{"text", taken->text},
              {"files", std::move(files)},
              {"images", Json(taken->images)},
              {"attachments", transcript::to_json(taken->attachments)}};
  return with_snapshot(rt, Json{{"prompt", std::move(prompt)}});
}

Result<Reply> clear_queue(Runtime& rt, const Params& params) {
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));
  const std::string& id = *agent_id;
  state::RuntimeState& shared = rt.shared();

  bool starting = false;
  bool running = false;
  std::size_t left = 0;
  {
    auto sup = shared.supervisor.lock();
    starting = sup->is_starting(id);
    if (queue::PromptQueue* q = queue_of(*sup, id)) {
      running = !starting && q->busy;
      (void)q->on_clear();
      left = q->waiting.size();
    }
  }
  if (starting) mark_idle(shared, id);
  rt.emit_registry();
  return with_snapshot(rt, Json{{"queue_len", left}, {"running", running}});
}

Result<Reply> retry_agent(Runtime& rt, const Params& params) {
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));

  std::optional<std::pair<std::string, std::vector<std::string>>> last;
  {
    auto sup = rt.shared().supervisor.lock();
    if (const agent::AgentSlot* slot = sup->find(*agent_id); slot != nullptr && slot->last_prompt) {
      last.emplace(slot->last_prompt->text, slot->last_prompt->files);
    }
  }
  if (!last) return fail(error::Error::empty_prompt());

  // Each path goes as {"path"}: as a bare text the send request would read a trailing ":7" of a
  // file's own name as a line range.
  Json files = Json::array();
  for (auto& path : last->second) files.push_back(Json{{"path", std::move(path)}});
  const Json send_params{{"agent_id", *agent_id},
                         {"text", std::move(last->first)},
                         {"files", std::move(files)},
                         {"retry", true}};
  return send_agent(rt, Params(send_params));
}

Result<Reply> steer_agent(Runtime& rt, const Params& params) {
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));
  auto n = queue_id(params);
  if (!n) return fail(std::move(n.error()));
  const std::string& id = *agent_id;
  const Reply refused(Json{{"ok", false}});

  // Held from the checks through the line, so the turn cannot end between the busy check and
  // the mark.
  auto sup = rt.shared().supervisor.lock();
  if (!sup->can_steer(id) || sup->is_starting(id)) return refused;
  queue::PromptQueue* q = queue_of(*sup, id);
  if (q == nullptr || !q->busy) return refused;
  const queue::QueuedPrompt* prompt = q->mark_steering(*n);
  if (prompt == nullptr) return refused;
  holder::msg::Steer line{.id = prompt->id, .blocks = prompt->blocks, .attachments = prompt->attachments};
  if (auto sent = agent::send_to_holder(*sup, id, holder::HoldMsg(std::move(line))); !sent) {
    q->unmark_steering(*n);
    return fail(std::move(sent.error()));
  }
  return Reply(Json{{"ok", true}});
}

}  // namespace talvo::runtime
