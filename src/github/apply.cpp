/*
 * Applies a poll of one repository to a project: enrolls open issues as tasks, publishes pull
 * request events and reports changes on the tasks involved. Enrolling comes first, against the
 * keys the bus has seen; then, unless the repository is new, the changes are published or seeded.
 * What touched a task is gathered across changes and updates, so a task gets one update event
 * however many items hit it. The registry and the bus are shared, each locked for short spans, and
 * no git command runs while the registry is locked.
 */
#include "github/apply.h"

#include <algorithm>
#include <filesystem>

#include "core/state/hooks.h"
#include "git/git.h"
#include "store/registry/registry.h"

namespace talvo::github {
namespace {

// The views point at string literals, so a Named can be kept after pr_names returns.
struct Named {
  std::string_view topic;
  std::string_view summary;  // "PR #{}" ... filled below
  std::string_view touched;
};

Named pr_names(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::opened: return {"pr.opened", "opened", "pr_opened"};
    case ChangeKind::closed: return {"pr.closed", "closed", "pr_closed"};
    case ChangeKind::merged: return {"pr.merged", "merged", "pr_merged"};
  }
  // A kind the switch does not list reads as opened.
  return {"pr.opened", "opened", "pr_opened"};
}

// Task ids with the names of what touched them, both in order of first appearance.
class Touched {
 public:
  // A linear search keeps the order of first appearance, which a sorted map would lose. A name
  // given twice is kept once: adding title, labels, title for one task leaves title, labels.
  void add(const std::string& task_id, std::string_view name) {
    auto it = std::ranges::find_if(entries_, [&](const auto& e) { return e.first == task_id; });
    if (it == entries_.end()) {
      entries_.push_back({task_id, {std::string(name)}});
      return;
    }
    if (std::ranges::find(it->second, name) == it->second.end()) it->second.emplace_back(name);
  }
  std::vector<std::pair<std::string, std::vector<std::string>>>& entries() { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

registry::WorkItemRef ref_of(const WorkItem& item) {
  return registry::WorkItemRef{"github", item.kind, item.id, item.url};
}

// An absent value goes out as null, so the member is present in every work item.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json pr_data(const WorkItem& item, ChangeKind kind, const std::string& repo, std::string_view project_id,
             const std::optional<std::string>& task_id) {
  Json work_item{{"source", "github"},
                 {"kind", item.kind},
                 {"id", item.id},
                 {"title", item.title},
                 {"url", item.url},
                 {"state", item.state},
                 {"labels", item.labels},
                 {"head_ref", opt_json(item.head_ref)},
                 {"base_ref", opt_json(item.base_ref)},
                 {"author", item.author},
                 {"cross_repo", item.cross_repo ? Json(*item.cross_repo) : Json(nullptr)}};
  Json data{{"text", event_text(item, kind)},
            {"work_item", std::move(work_item)},
            {"repo", repo},
            {"project_id", project_id},
            {"project_ids", Json::array({project_id})}};
  // Unlike the null members of the work item, the task id is left out when no task was found.
  if (task_id) data["task_id"] = *task_id;
  return data;
}

// Stage new again for each reopened task; the previous stage of those whose stage changed.
std::vector<std::pair<std::string, std::string>> reopen_tasks(state::RuntimeState& shared, Touched& touched) {
  std::vector<std::pair<std::string, std::string>> prev;
  auto reg = shared.registry.lock();
  bool changed = false;
  const std::uint64_t now = registry::now_ms();
  for (auto& [task_id, names] : touched.entries()) {
    // Only tasks that an update named as reopened are changed here; the others stay in the list
    // for their event.
    if (std::ranges::find(names, "reopened") == names.end()) continue;
    auto task = reg->task_mut(task_id);
    if (!task) continue;
    registry::TaskRec& t = **task;
    // Checked before the resets and apart from the stage, since a task already in stage new can
    // still carry one of these times and then needs saving.
    if (t.done_ts || t.canceled_ts || t.archived_ts) changed = true;
    t.done_ts.reset();
    t.canceled_ts.reset();
    t.archived_ts.reset();
    if (t.stage != registry::Stage::new_) {
      // Keeps the old stage before it is overwritten; apply reports it as prev_stage.
      prev.emplace_back(task_id, std::string(t.stage.name()));
      t.stage = registry::Stage::new_;
      // The stage time never moves back: with 500 stored and a clock at 400 it stays 500.
      t.stage_ts = std::max(t.stage_ts, now);
      // The names are edited in place, so the stage change also reaches the event's list of
      // changes.
      if (std::ranges::find(names, "stage") == names.end()) names.emplace_back("stage");
      changed = true;
    }
  }
  if (changed) registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  return prev;
}

}  // namespace

std::string event_text(const WorkItem& item, ChangeKind kind) {
  const std::string noun = item.kind == "pr" ? "Pull request" : "Issue";
  // An opened issue reads as "Issue #12: Title"; the other kinds put their name between the number
  // and the colon.
  const std::string heading = kind == ChangeKind::opened
                                  ? noun + " #" + item.id + ": " + item.title
                                  : noun + " #" + item.id + " " + std::string(name(kind)) + ": " + item.title;
  std::string out;
  for (const std::string& part : {heading, item.body ? body_text(*item.body) : std::string(), item.url}) {
    if (part.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  return out;
}

std::vector<std::string> enroll_issues(state::RuntimeState& shared, std::string_view project_id,
                                       const Poll& poll, bool all_open) {
  std::vector<WorkItem> candidates;
  if (poll.first) {
    for (const auto& item : poll.view.items) {
      if (item.kind == "issue" && item.state == "open") candidates.push_back(item);
    }
    // A first poll enrolls from the full item list, not from the changes. Issues whose opened key
    // the bus already knows were handled before, so they are dropped here even if their task is
    // gone by now.
    if (!all_open) {
      // This lock ends with the block, before the registry lock is taken below.
      auto bus = shared.bus.lock();
      std::erase_if(candidates, [&](const WorkItem& item) {
        return bus->seen(dedup_key(poll.view.repo, item, ChangeKind::opened));
      });
    }
  } else {
    for (const auto& c : poll.changes) {
      if (c.kind == ChangeKind::opened && c.item.kind == "issue") candidates.push_back(c.item);
    }
  }
  std::vector<std::string> created;
  if (candidates.empty()) return created;
  auto reg = shared.registry.lock();
  for (const auto& item : candidates) {
    const auto ref = ref_of(item);
    // An issue that already belongs to a task of the project is passed over, so enrolling it again
    // adds nothing.
    if (reg->find_task_by_source(project_id, ref) != nullptr) continue;
    created.push_back(reg->add_task_opt(std::string(project_id), std::nullopt, std::nullopt, {ref}));
  }
  if (!created.empty()) registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  return created;
}

std::optional<std::pair<std::string, bool>> resolve_task(state::RuntimeState& shared,
                                                         std::string_view project_id, const WorkItem& item) {
  // Paths and task ids are copied under the lock, so the git runs below need neither the lock nor
  // a pointer into the registry.
  std::vector<std::pair<std::filesystem::path, std::string>> worktrees;
  {
    auto reg = shared.registry.lock();
    if (const auto* task = reg->find_task_by_source(project_id, ref_of(item)))
      return std::pair{task->id, false};
    if (item.kind != "pr" || !item.head_ref) return std::nullopt;
    auto project = reg->project(project_id);
    if (!project) return std::nullopt;
    for (const auto& wt : (*project)->worktrees) {
      if (const auto* task = reg->task_for_worktree(wt.id)) worktrees.emplace_back(wt.path, task->id);
    }
  }
  // The first worktree whose branch equals the head ref wins, and a folder that is gone is
  // skipped. With a detached HEAD git prints "HEAD", which does not match an ordinary branch name.
  for (const auto& [path, task_id] : worktrees) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    // A failed run names no task here: the event goes out for the item alone.
    auto branch = git::git(path, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (branch && *branch == *item.head_ref) return std::pair{task_id, true};
  }
  return std::nullopt;
}

void apply(state::RuntimeState& shared, std::string_view project_id, const Poll& poll) {
  const std::string& repo = poll.view.repo;
  const std::string seeded_marker = "github:" + repo + ":seeded";
  const std::string enrolled_marker = "github:" + repo + ":tasks-enrolled";
  bool new_repo = false;
  bool all_open = false;
  if (poll.first) {
    // Both markers are read before anything is seeded, since the answers decide which news stays
    // silent below.
    auto bus = shared.bus.lock();
    new_repo = !bus->seen(seeded_marker);
    all_open = !bus->seen(enrolled_marker);
  }
  // Must run before the changes are seeded: on a first poll the opened keys of new issues would
  // otherwise count as seen and those issues would get no task.
  const auto created = enroll_issues(shared, project_id, poll, all_open);
  if (poll.first) shared.bus.lock()->seed(enrolled_marker);
  if (new_repo) {
    // A repository met for the first time records its keys together with the marker and stops, so
    // pull requests that were already there are not announced and no task update is published.
    auto keys = dedup_keys(repo, poll.changes);
    keys.push_back(seeded_marker);
    shared.bus.lock()->seed(keys);
    shared.send_event("github.changed", Json{{"project_id", project_id}});
    return;
  }
  // When the whole backlog was enrolled, the new tasks get no "task.created" events, which could
  // be a flood.
  if (!all_open) {
    for (const auto& task_id : created) {
      if (auto draft =
              hooks::task_draft(shared, task_id, "task.created", "github", "task:" + task_id + ":created")) {
        hooks::task_publish(shared, std::move(*draft));
      }
    }
  }
  Touched touched;
  for (const auto& change : poll.changes) {
    const std::string k = dedup_key(repo, change.item, change.kind);
    if (change.item.kind == "issue") {
      // Issues raise no event of their own here; the key is stored so that enroll_issues leaves
      // the issue out on a later first poll.
      shared.bus.lock()->seed(k);
      continue;
    }
    if (change.item.kind != "pr") continue;
    const auto task = resolve_task(shared, project_id, change.item);
    const Named names = pr_names(change.kind);
    bus::Draft draft;
    draft.topic = std::string(names.topic);
    draft.summary = "PR #" + change.item.id + " " + std::string(names.summary) + ": " + change.item.title;
    draft.data = pr_data(change.item, change.kind, repo, project_id,
                         task ? std::optional<std::string>(task->first) : std::nullopt);
    draft.source = bus::EventSource::integration("github", repo + "#" + change.item.id);
    draft.subject.project_ids = {std::string(project_id)};
    if (task) draft.subject.task_id = task->first;
    draft.dedup_key = k;
    (void)shared.publish_offered(std::move(draft));
    // Only a branch match counts here. A task that holds the item as a reference is touched by the
    // updates loop below, which skips branch matches in turn, so the two loops do not report one
    // item for the same task twice.
    if (task && task->second) touched.add(task->first, names.touched);
  }
  for (const auto& update : poll.updates) {
    const auto task = resolve_task(shared, project_id, update.item);
    if (!task || task->second) continue;
    for (const auto& n : update.changes) touched.add(task->first, n);
  }
  if (!touched.empty()) {
    // Runs before the drafts are built, so they follow the new stage and the names already hold
    // "stage" where it changed.
    const auto prev = reopen_tasks(shared, touched);
    for (const auto& [task_id, names] : touched.entries()) {
      auto draft = hooks::task_draft(shared, task_id, "task.updated", "github", std::nullopt);
      if (!draft) continue;
      // The member assignments below need an object, so data of another type is replaced.
      if (!draft->data.is_object()) draft->data = Json::object();
      draft->data["changes"] = names;
      // Found only for a task whose stage moved, such as a done one that was reopened; a task that
      // was merely edited gets no prev_stage.
      const auto p = std::ranges::find_if(prev, [&](const auto& e) { return e.first == task_id; });
      if (p != prev.end()) draft->data["prev_stage"] = p->second;
      // Computed after the members are added, so it is made from the final data.
      draft->summary = bus::BusEvent::summarize_data(draft->data);
      hooks::task_publish(shared, std::move(*draft));
    }
  }
  shared.send_event("github.changed", Json{{"project_id", project_id}});
}

}  // namespace talvo::github
