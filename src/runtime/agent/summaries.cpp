#include "runtime/agent/summaries.h"

#include <utility>

#include "agents/backends/backend.h"
#include "agents/supervisor/prompt_entry.h"
#include "agents/transcript/transcript_user.h"
#include "base/common/text.h"

namespace talvo::runtime {

namespace {

constexpr std::size_t kSummaryLimit = 120;

void post(state::RuntimeState& shared, const registry::AgentRec& rec,
          const std::optional<std::string>& focused, agent::NotifyKind kind) {
  const auto [needs_on, done_on] = shared.notify_prefs();
  agent::emit_notify(shared.notifier.get(), focused, rec.id, rec.display_label(backend::display_name), kind,
                     needs_on, done_on, shared);
}

bool is_focused(const std::optional<std::string>& focused, std::string_view agent_id) {
  return focused && *focused == agent_id;
}

// A sender tag that is opened and never closed: the rest is not a title.
bool opens_unclosed_tag(std::string_view text) {
  const bool opens = text.starts_with("[from ") || text.starts_with("[\u6765\u81ea ");
  return opens && text.find(']') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> clean_auto_summary(std::string_view text) {
  const std::string without_notes = std::string(text::trim(transcript::strip_hints(text)));
  if (opens_unclosed_tag(without_notes)) return std::nullopt;
  const std::string body = std::string(text::trim(registry::strip_source(without_notes)));
  if (body.empty() || body.starts_with("<vesk>")) return std::nullopt;
  std::string label = registry::one_line_label(body, kSummaryLimit);
  if (label.empty()) return std::nullopt;
  return label;
}

void maybe_set_summary(state::RuntimeState& shared, std::string_view agent_id, std::string_view candidate) {
  const auto summary = clean_auto_summary(candidate);
  if (!summary) return;
  {
    auto reg = shared.registry.lock();
    auto rec = reg->agent_mut(agent_id);
    if (!rec) return;
    if ((*rec)->summary_locked || (*rec)->summary == *summary) return;
    (*rec)->summary = *summary;
    (*rec)->summary_locked = true;
    const std::string worktree_id = (*rec)->worktree_id;
    std::optional<std::string> task_id;
    if (auto wt = reg->worktree(worktree_id)) task_id = (*wt)->task;
    if (task_id) {
      if (auto task = reg->task_mut(*task_id)) {
        const bool lead = (*task)->lead_agent_id && *(*task)->lead_agent_id == agent_id;
        if (lead && !(*task)->title_locked && (*task)->sources.empty()) (*task)->title = *summary;
      }
    }
    registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  }
  shared.send_event("registry.changed", Json::object());
}

std::vector<std::string> record_failed_turn(state::RuntimeState& shared, registry::Registry& reg,
                                            std::string_view agent_id,
                                            const std::optional<std::string>& focused) {
  const bool child = reg.spawned_child(agent_id);
  std::vector<std::string> waiters;
  if (auto rec = reg.agent_mut(agent_id)) {
    auto& r = **rec;
    r.status = protocol::AgentStatus::error;
    r.touch();
    if (!is_focused(focused, agent_id)) {
      ++r.unread_count;
      if (!child) post(shared, r, focused, agent::NotifyKind::error);
    }
    waiters = std::exchange(r.notify, {});
  }
  registry::save_kept(reg, shared.paths.registry(), shared.registry_unsaved);
  return waiters;
}

void turn_end_marks(state::RuntimeState& shared, registry::AgentRec& rec,
                    const std::optional<std::string>& focused, bool spawned_child) {
  if (is_focused(focused, rec.id)) {
    rec.unread_done = false;
    return;
  }
  rec.unread_done = true;
  ++rec.unread_count;
  if (!spawned_child) post(shared, rec, focused, agent::NotifyKind::done);
}

void waiting_marks(state::RuntimeState& shared, registry::AgentRec& rec, protocol::AgentStatus previous,
                   const std::optional<std::string>& focused, bool spawned_child) {
  if (previous != protocol::AgentStatus::needs && !is_focused(focused, rec.id)) ++rec.unread_count;
  if (!spawned_child) post(shared, rec, focused, agent::NotifyKind::need);
}

}  // namespace talvo::runtime
