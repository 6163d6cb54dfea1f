/*
 * Decides from a list of work items which tasks are finished, closes them in the registry and
 * announces it. The list becomes a table by kind and id, each task's references are looked up in
 * it, and one verdict comes out: leave, done or canceled. Changes are noted while the registry is
 * locked, and the events are built from those notes afterwards. A task that is already closed gets
 * no second event, though a later run may still archive it.
 */
#include "github/close.h"

#include <map>
#include <vector>

#include "core/state/hooks.h"
#include "github/gh.h"
#include "store/registry/registry.h"

namespace talvo::github {
namespace {

using ItemStates = std::map<ItemKey, std::pair<std::string, std::optional<std::string>>>;

// Kind is part of the key, so issue 5 and pull request 5 stay apart; a later entry for the same
// key replaces an earlier one.
ItemStates close_table(const WorkItems& list) {
  ItemStates table;
  for (const auto& item : list.items)
    table.insert_or_assign(ItemKey{item.kind, item.id}, std::pair{item.state, item.state_reason});
  return table;
}

// The reason an item counts as dropped; none when it counts as finished.
std::optional<std::string> dropped_reason(const std::string& kind, const std::string& state,
                                          const std::optional<std::string>& reason) {
  if (kind == "pr") {
    if (state == "closed") return "pull request closed without merging";
    return std::nullopt;
  }
  // An issue closed for another reason, or with none given, counts as finished.
  if (state == "closed" && reason == "duplicate") return "issue closed as duplicate";
  if (state == "closed" && reason == "not_planned") return "issue closed as not planned";
  return std::nullopt;
}

std::optional<Closing> decide(const registry::TaskRec& task, const ItemStates& table) {
  // Starts as canceled, and one finished item turns it to done: a duplicate issue plus a merged
  // pull request gives done. A dropped item's reason may remain, but publish_closed uses it only
  // for a cancel. Callers must rule out a task without references, which would pass the loop as
  // canceled.
  Closing out{task.id, true, std::nullopt};
  for (const auto& ref : task.sources) {
    // A reference from another source cannot be judged by this table, so the task is left as it
    // is; the same goes for an item the table lacks.
    if (ref.source != "github") return std::nullopt;
    const auto it = table.find(ItemKey{ref.kind, ref.id});
    if (it == table.end()) return std::nullopt;
    const auto& [state, reason] = it->second;
    if (state != "closed" && state != "merged") return std::nullopt;
    if (auto dropped = dropped_reason(ref.kind, state, reason)) {
      if (!out.reason) out.reason = std::move(dropped);
    } else {
      out.canceled = false;
    }
  }
  return out;
}

struct Noted {
  std::string task_id;
  std::uint64_t at = 0;
  std::optional<std::string> reason;
};

void publish_closed(state::RuntimeState& shared, const Noted& n, bool canceled) {
  const std::string topic = canceled ? "task.canceled" : "task.done";
  // The closing time is part of the key, so a task that is reopened and closed again later gets a
  // fresh key.
  const std::string dedup = "task:" + n.task_id + (canceled ? ":canceled:" : ":done:") + std::to_string(n.at);
  auto draft = hooks::task_draft(shared, n.task_id, topic, "github", dedup);
  if (!draft) return;
  if (!draft->data.is_object()) draft->data = Json::object();
  draft->data["by"] = "source";
  if (canceled && n.reason) {
    draft->data["reason"] = *n.reason;
    draft->summary = bus::BusEvent::summarize("Task canceled: " + *n.reason);
  }
  hooks::task_publish(shared, std::move(*draft));
}

}  // namespace

std::optional<Closing> closing_of(const registry::TaskRec& task, const WorkItems& list) {
  if (task.sources.empty()) return std::nullopt;
  return decide(task, close_table(list));
}

void prune_done_tasks(state::RuntimeState& shared, std::string_view project_id, const WorkItems& list) {
  const ItemStates table = close_table(list);
  std::vector<Noted> done;
  std::vector<Noted> canceled;
  bool changed = false;
  {
    auto reg = shared.registry.lock();
    // Decisions are gathered first and applied after, so no task changes while the task list is
    // being walked.
    std::vector<Closing> decisions;
    for (const auto& task : reg->tasks) {
      if (task.project_id != project_id || task.sources.empty()) continue;
      if (auto d = decide(task, table)) decisions.push_back(std::move(*d));
    }
    if (decisions.empty()) return;
    const std::uint64_t now = registry::now_ms();
    for (const auto& d : decisions) {
      const bool has_worktree = reg->task_has_worktree(d.task_id);
      auto found = reg->task_mut(d.task_id);
      if (!found) continue;
      registry::TaskRec& task = **found;
      // A task closed earlier is not marked or announced again, but it can still be archived
      // below, for instance once its worktree is gone.
      if (!task.closed()) {
        const auto closed =
            task.mark_closed(d.canceled ? registry::Stage::canceled : registry::Stage::done, now);
        (d.canceled ? canceled : done).push_back(Noted{task.id, closed.at, d.reason});
        changed = true;
      }
      if (!has_worktree && !task.archived_ts) {
        task.archived_ts = now;
        changed = true;
      }
    }
    if (changed) registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  }
  for (const auto& n : done) publish_closed(shared, n, false);
  for (const auto& n : canceled) publish_closed(shared, n, true);
  // Also sent when tasks were only archived, which has no task event of its own.
  if (changed) shared.send_event("registry.changed", Json::object());
}

void prune_cached(state::RuntimeState& shared, std::string_view project_id) {
  std::filesystem::path folder;
  {
    // Held only to copy the path; prune_done_tasks takes the same lock itself.
    auto reg = shared.registry.lock();
    auto project = reg->project(project_id);
    if (!project) return;
    folder = (*project)->path;
  }
  auto state = states().get(key(folder));
  if (!state) return;
  prune_done_tasks(shared, project_id, view(*state));
}

}  // namespace talvo::github
