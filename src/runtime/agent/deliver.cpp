#include "runtime/agent/deliver.h"

#include <cstdio>

#include <fmt/format.h>

#include "agents/supervisor/boot.h"
#include "agents/supervisor/prompt_entry.h"
#include "base/task_group.h"
#include "base/text.h"
#include "runtime/agent/agent_send.h"
#include "runtime/agent/prompt_notes.h"
#include "wire/bus_event.h"

namespace talvo::runtime {

namespace {

// Reports to waiting agents run here; the group joins them when the process ends.
sync::TaskGroup& waiter_threads() {
  static sync::TaskGroup group("waiters");
  return group;
}

std::string_view outcome_sentence(std::string_view outcome) {
  if (outcome == "needs") {
    return "It is blocked waiting for the user. You can't unblock it; tell the user to look at that agent.";
  }
  if (outcome == "error") return "That turn did not complete.";
  return "It finished this turn.";
}

std::string last_assistant_text(agent::Shared& shared, std::string_view agent_id) {
  auto [sup, live] = sync::lock_in_order(shared.supervisor, shared.live_transcripts);
  const auto blocks = agent::blocks_of(*live, agent_id);
  if (!blocks) return {};
  for (auto it = blocks->rbegin(); it != blocks->rend(); ++it) {
    if (const auto* a = it->as<transcript::Block::Assistant>()) return a->text;
  }
  return {};
}

void report_to_waiters(agent::Shared& shared, const std::string& agent_id, const std::string& outcome,
                       const std::vector<std::string>& waiters) {
  const std::string reply(text::take_chars(last_assistant_text(shared, agent_id), 4000));
  const std::string body =
      fmt::format("stopped: {} \u00b7 {} Last reply:\n{}\n(Full text: \"$VESK_BIN\" read {} --last 30)",
                  outcome, outcome_sentence(outcome), reply, short_id(agent_id));
  const std::string message = source_prefix(shared, agent_id) + " " + body;
  for (const auto& waiter : waiters) {
    bus::Draft draft;
    draft.topic = "message";
    draft.source = bus::EventSource::cli(agent_id);
    draft.summary = bus::BusEvent::summarize(message);
    draft.data = Json{{"to", waiter}, {"text", message}, {"notify", outcome}};
    (void)shared.publish(std::move(draft));
    if (auto delivered = deliver(shared, waiter, message); !delivered) {
      std::fputs(
          fmt::format("[notify] dropped: {} -> {}: {}\n", agent_id, waiter, delivered.error().fmt()).c_str(),
          stderr);
    }
  }
}

}  // namespace

Result<void> deliver(agent::Shared& shared, std::string_view agent_id, std::string_view text) {
  auto checked = checked_agent(shared, agent_id);
  if (!checked) return fail(checked.error());
  const auto folder = checked->second.path;

  bool wake = false;
  {
    auto sup = shared.supervisor.lock();
    wake = !sup->has_holder(agent_id) && !sup->is_starting(agent_id);
  }
  if (wake) {
    if (auto resumed = agent::resume_agent(shared, agent_id); !resumed) return fail(resumed.error());
  }

  protocol::AgentStatus status{};
  {
    auto sup = shared.supervisor.lock();
    const std::vector<std::filesystem::path> roots{folder};
    auto effect = agent::build_and_enter_with_hub(shared.config, folder, roots, std::nullopt, *sup, agent_id,
                                                  text, {}, {}, {}, false);
    if (!effect) return fail(effect.error());
    auto applied = agent::apply_effect(shared, *sup, agent_id, std::move(*effect));
    if (!applied) return fail(applied.error());
    status = *applied;
  }

  {
    auto reg = shared.registry.lock();
    if (auto rec = reg->agent_mut(agent_id)) {
      (*rec)->status = status;
      (*rec)->touch();
    }
    if (auto saved = reg->save(shared.paths.registry()); !saved) return fail(saved.error());
  }
  shared.send_event("registry.changed", Json::object());
  return {};
}

void notify_waiters(std::shared_ptr<agent::Shared> shared, std::string agent_id, std::string outcome,
                    std::vector<std::string> waiters) {
  if (waiters.empty() || !shared) return;
  auto started = waiter_threads().start(fmt::format("notify-{}", short_id(agent_id)),
                                        [shared, agent_id, outcome, waiters](std::stop_token) {
                                          report_to_waiters(*shared, agent_id, outcome, waiters);
                                        });
  if (!started) {
    std::fputs(fmt::format("[notify] dropped: {}: {}\n", agent_id, started.error().fmt()).c_str(), stderr);
  }
}

}  // namespace talvo::runtime
