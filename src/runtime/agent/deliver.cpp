/*
 * Enters texts into agents' queues for the runtime and reports the end of a turn to the agents
 * waiting for it. A report runs on a thread of the waiter group: it takes the agent's last reply,
 * builds one message and hands it to `deliver` for each waiter. `deliver` takes its locks one
 * after the other, the supervisor's to queue and the registry's to record, and holds neither while
 * it builds the prompt or waits for an agent to wake.
 */
#include "runtime/agent/deliver.h"

#include <cstdio>

#include <fmt/format.h>

#include "agents/supervisor/boot.h"
#include "agents/supervisor/prompt_entry.h"
#include "base/common/text.h"
#include "base/sync/task_group.h"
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

// Any outcome other than "needs" and "error" reads as a finished turn.
std::string_view outcome_sentence(std::string_view outcome) {
  if (outcome == "needs") {
    return "It is blocked waiting for the user. You can't unblock it; tell the user to look at that agent.";
  }
  if (outcome == "error") return "That turn did not complete.";
  return "It finished this turn.";
}

std::string last_assistant_text(state::RuntimeState& shared, std::string_view agent_id) {
  auto [sup, live] = sync::lock_in_order(shared.supervisor, shared.live_transcripts);
  const auto blocks = agent::blocks_of(*live, agent_id);
  if (!blocks) return {};
  // Walks from the newest block back, so tool or user blocks after the last reply are skipped. The
  // text is copied while the locks are still held.
  for (auto it = blocks->rbegin(); it != blocks->rend(); ++it) {
    if (const auto* a = it->as<transcript::Block::Assistant>()) return a->text;
  }
  return {};
}

void report_to_waiters(state::RuntimeState& shared, const std::string& agent_id, const std::string& outcome,
                       const std::vector<std::string>& waiters) {
  // The copy into a string is needed: the full text is a temporary that is gone after this
  // statement.
  const std::string reply(text::take_chars(last_assistant_text(shared, agent_id), 4000));
  const std::string body =
      fmt::format("stopped: {} \u00b7 {} Last reply:\n{}\n(Full text: \"$VESK_BIN\" read {} --last 30)",
                  outcome, outcome_sentence(outcome), reply, short_id(agent_id));
  const std::string message = source_prefix(shared, agent_id) + " " + body;
  for (const auto& waiter : waiters) {
    // Stored and broadcast only: a report starts no agentflow.
    (void)shared.publish(bus::turn_report(agent_id, waiter, message, outcome));
    // A waiter that can't be reached is logged and the loop goes on, so the others still get their
    // report.
    if (auto delivered = deliver(shared, waiter, message); !delivered) {
      std::fputs(
          fmt::format("[notify] dropped: {} -> {}: {}\n", agent_id, waiter, delivered.error().fmt()).c_str(),
          stderr);
    }
  }
}

}  // namespace

Result<void> deliver(state::RuntimeState& shared, std::string_view agent_id, std::string_view text) {
  auto checked = checked_agent(shared, agent_id);
  if (!checked) return fail(checked.error());
  const auto folder = checked->second.path;

  // Built with no lock held: building looks at the folder.
  const std::vector<std::filesystem::path> roots{folder};
  auto prompt =
      agent::build_prompt(shared.config, folder, roots, std::nullopt, text, {}, {}, {}, false, true);
  if (!prompt) return fail(prompt.error());

  Entered entered;
  std::optional<std::uint64_t> wake;
  auto done = [&]() -> Result<void> {
    // Declared before the lock and so destroyed after it: the save comes once the supervisor is
    // free.
    agent::SaveAfterLocks save;
    auto sup = shared.supervisor.lock();
    auto into_queue = enter_waking(shared, *sup, agent_id, std::move(*prompt), wake, save);
    if (!into_queue) return fail(into_queue.error());
    entered = *into_queue;
    return {};
  }();
  // Waking waits for the agent, so it happens after the lambda has released the supervisor. It
  // runs before `done` is checked, which means a wake-up failure is the one returned if both
  // failed.
  if (wake) {
    if (auto woken = wake_entered(shared, agent_id, *wake, entered); !woken) return fail(woken.error());
  }
  if (!done) return fail(done.error());

  {
    auto reg = shared.registry.lock();
    // The agent may have left the registry while it was being woken; then only the status update
    // is skipped.
    if (auto rec = reg->agent_mut(agent_id)) {
      keep_status_when_queued(**rec, entered);
      (*rec)->touch();
    }
    // The prompt is in the agent's queue already: the record of it is kept whatever the save does.
    registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  }
  shared.send_event("registry.changed", Json::object());
  return {};
}

void notify_waiters(std::shared_ptr<state::RuntimeState> shared, std::string agent_id, std::string outcome,
                    std::vector<std::string> waiters) {
  if (waiters.empty() || !shared) return;
  // The lambda holds its own shared pointer, which keeps the state alive until the last report is
  // out.
  auto started = waiter_threads().start(fmt::format("notify-{}", short_id(agent_id)),
                                        [shared, agent_id, outcome, waiters](std::stop_token) {
                                          report_to_waiters(*shared, agent_id, outcome, waiters);
                                        });
  if (!started) {
    std::fputs(fmt::format("[notify] dropped: {}: {}\n", agent_id, started.error().fmt()).c_str(), stderr);
  }
}

}  // namespace talvo::runtime
