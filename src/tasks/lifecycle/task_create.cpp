/*
 * Makes single-project tasks and edits a task's title, brief and stage. Both requests read their
 * parameters first, then check, change, save and take the answer's view and snapshot in one hold
 * of the registry lock, and send events once it is released. Slow lookups stay outside that hold:
 * task_create fills in a work item's address before it, and task_update renames the branch after
 * it. Facts the events need, such as whether a task was made or which stage it left, are kept in
 * locals declared before the hold.
 */
#include "tasks/lifecycle/task_create.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"
#include "github/github.h"
#include "store/registry/registry.h"
#include "tasks/records/branch_names.h"
#include "tasks/records/ops.h"
#include "tasks/records/task_hub.h"
#include "tasks/records/tasks.h"
#include "wire/snapshot.h"

namespace talvo::tasks {
namespace task_create_impl {

// No slash at the end: fill_item_url puts one between the parts.
constexpr std::string_view kGithubWeb = "https://github.com";

// These two refusals are shared, so creating and editing a task answer with the same words.
error::Error needs_title() { return error::Error::msg("a task needs a title"); }
error::Error title_from_item() { return error::Error::msg("this task's title comes from its issue / PR"); }

// The work item of "source" (JSON null counts as absent); the reader's message when it is not one.
Result<std::optional<registry::WorkItemRef>> read_source(const params::Params& params) {
  const Json* raw = params.present("source");
  if (raw == nullptr) return std::optional<registry::WorkItemRef>();
  json::Reader r;
  registry::WorkItemRef item;
  decode(*raw, item, r);
  // decode reports through the reader, so `item` may be used only after this check.
  if (!r.ok()) return fail(error::Error::msg(fmt::format("bad source: {}", r.error()->message)));
  return std::optional<registry::WorkItemRef>(std::move(item));
}

// The brief: "brief" when it is a string, else "notes"; trimmed, blank meaning none. Gives the key
// that carried it as well; none when neither is a string.
struct BriefParam {
  // Kept because task_update lists the change under the key the request used.
  std::string key;
  // None here means "clear the brief", unlike a missing BriefParam, which leaves the brief alone.
  std::optional<std::string> text;
};
std::optional<BriefParam> read_brief(const params::Params& params) {
  // The first key holding a string wins even when blank: brief "  " with notes "x" gives no text
  // under "brief", and the notes are not read.
  for (std::string_view key : {"brief", "notes"}) {
    if (params.any_text(key)) return BriefParam{std::string(key), params.trimmed(key)};
  }
  return std::nullopt;
}

// The item's GitHub address from the project's repository; stays empty without a repository.
Result<void> fill_item_url(state::RuntimeState& shared, std::string_view project_id,
                           registry::WorkItemRef& item) {
  std::filesystem::path folder;
  {
    auto reg = shared.registry.lock();
    auto project = reg->project(project_id);
    if (!project) return fail(std::move(project.error()));
    // The path is copied so that the lock is released before the repository lookup.
    folder = (*project)->path;
  }
  // The cached answer is tried first; repo_of runs only when there is none.
  std::optional<std::string> repo = github::cached_repo(folder);
  if (!repo) repo = github::repo_of(folder);
  if (repo) {
    // For repository "o/r" and id 7, kind "pr" gives the path o/r/pull/7; any other kind gives
    // o/r/issues/7.
    item.url = fmt::format("{}/{}/{}/{}", kGithubWeb, *repo, item.kind == "pr" ? "pull" : "issues", item.id);
  }
  return {};
}

}  // namespace task_create_impl

bool creates_hub(const params::Params& params) {
  const Json* list = params.member("project_ids");
  // "projects" is read only when "project_ids" is missing; a "project_ids" that is a string, say,
  // counts as 0 entries and hides it.
  if (list == nullptr) list = params.member("projects");
  const std::size_t count = list != nullptr && list->is_array() ? list->size() : 0;
  if (count > 1) return true;
  return count == 1 && !params.opt_text("project_id");
}

Result<EditedTask> task_create(state::RuntimeState& shared, const params::Params& params) {
  using namespace task_create_impl;
  auto project_id = params.text("project_id");
  if (!project_id) return fail(std::move(project_id.error()));
  auto source = read_source(params);
  if (!source) return fail(std::move(source.error()));
  std::optional<registry::WorkItemRef> item = std::move(*source);
  std::optional<std::string> title = params.trimmed("title");
  std::optional<std::string> brief;
  if (auto given = read_brief(params)) brief = std::move(given->text);
  const std::optional<bool> title_locked = params.boolean("title_locked");

  // Must run before the hold below, since fill_item_url takes the registry lock itself. An item
  // whose repository is not found keeps its empty url and goes on.
  if (item && item->url.empty()) {
    if (auto filled = fill_item_url(shared, *project_id, *item); !filled)
      return fail(std::move(filled.error()));
  }

  std::string task_id;
  bool created = false;
  EditedTask out;
  {
    auto reg = shared.registry.lock();
    // Checked in the same hold as the change, since the project may have gone after fill_item_url
    // released the lock.
    if (auto project = reg->project(*project_id); !project) return fail(std::move(project.error()));
    registry::Change change(*reg);
    if (!item) {
      if (!title) return fail(needs_title());
      task_id = reg->add_task(*project_id, std::move(title), std::move(brief), {});
      if (title_locked) {
        if (auto task = reg->task_mut(task_id)) (*task)->title_locked = *title_locked;
      }
      created = true;
    } else if (title) {
      return fail(title_from_item());
    } else if (const registry::TaskRec* existing = reg->find_task_by_source(*project_id, *item)) {
      task_id = existing->id;
    } else {
      task_id = reg->add_task(*project_id, std::nullopt, std::move(brief), {std::move(*item)});
      created = true;
    }
    // Runs for a found task too, though nothing was changed; `created` alone decides about
    // "task.created".
    if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
    auto task = reg->task(task_id);
    if (!task) return fail(std::move(task.error()));
    out.task = registry::build_task_view(*reg, **task);
    out.snapshot = registry::snapshot_bare(*reg);
  }
  emit_registry(shared);
  if (created) emit_task(shared, "task.created", task_id, created_key(task_id), {});
  return out;
}

Result<EditedTask> task_update(state::RuntimeState& shared, const params::Params& params) {
  using namespace task_create_impl;
  auto task_id = params.text("task_id");
  if (!task_id) return fail(std::move(task_id.error()));
  const std::optional<std::string> from_agent = params.trimmed("from_agent");
  const std::string actor = from_agent.value_or("user");
  std::optional<registry::Stage> stage;
  // Parsed before the lock is taken, so an unknown stage is refused without touching the registry.
  if (auto typed = params.trimmed("stage")) {
    stage = registry::Stage::parse(*typed);
    if (!stage) {
      return fail(error::Error::msg(fmt::format(
          "Unknown stage: {}. Pick from new, planning, confirming, ready, in_progress, in_review, blocked, "
          "on_hold, done, canceled.",
          *typed)));
    }
  }
  // Read untrimmed so that a blank title is seen and refused below, not taken as absent.
  const std::optional<std::string> new_title = params.any_text("title");
  const std::optional<BriefParam> brief = read_brief(params);

  std::vector<std::string> changes;
  std::optional<std::string> prev_stage;
  std::optional<registry::TaskRec::Closed> closed;
  std::optional<std::string> title_now;
  EditedTask out;
  {
    auto reg = shared.registry.lock();
    registry::Change change(*reg);
    const bool on_disk = reg->task_has_worktree(*task_id);
    auto found = reg->task_mut(*task_id);
    if (!found) return fail(std::move(found.error()));
    registry::TaskRec& task = **found;

    // The title comes first because the remaining refusals before the save are in this block;
    // brief and stage are edited once none can follow.
    if (new_title) {
      if (!task.sources.empty()) return fail(title_from_item());
      std::string trimmed(text::trim(*new_title));
      if (trimmed.empty()) return fail(needs_title());
      if (from_agent && task.title_locked) {
        return fail(error::Error::msg("this task's title is locked and cannot be overwritten by an agent"));
      }
      // The user's title locks it even unchanged; an agent's counts as a change whatever it was.
      if (from_agent || task.title != trimmed) {
        task.title = std::move(trimmed);
        changes.emplace_back("title");
      }
      task.title_locked = true;
    }

    if (brief && task.brief != brief->text) {
      task.brief = brief->text;
      changes.push_back(brief->key);
    }

    if (stage) {
      const std::uint64_t now = registry::now_ms();
      // The old stage name must be taken before mark_closed or the assignment below replaces it.
      if (*stage != task.stage) {
        prev_stage = std::string(task.stage.name());
        changes.emplace_back("stage");
      }
      if (*stage == registry::Stage::done || *stage == registry::Stage::canceled) {
        // `closed` is set only for a close made now, so sending "done" again for a done task
        // announces no second "task.done".
        if (const auto closing = task.mark_closed(*stage, now); closing.newly) closed = closing;
        if (!on_disk && !task.archived_ts) task.archived_ts = now;
      } else {
        // Any open stage clears the close and archive times, even when it equals the current
        // stage, so an archived open task comes back too.
        task.done_ts.reset();
        task.canceled_ts.reset();
        task.archived_ts.reset();
        if (*stage != task.stage) {
          task.stage = *stage;
          // Keeps the stage time from going back when the clock does: with now 900 and stage_ts
          // 1000 it stays 1000.
          task.stage_ts = std::max(now, task.stage_ts);
        }
      }
    }

    const bool retitled = std::ranges::find(changes, "title") != changes.end();
    if (retitled) title_now = task.title;
    // A hub's brief is written again only when something changed; an edit without changes still
    // saves the registry.
    const bool rebrief = !changes.empty() && task.hub;
    // The hub's root worktree takes the new title before the save, so both are stored, or taken
    // back, together.
    if (rebrief && retitled && task.hub->root_worktree)
      task.hub->root_worktree->name = task.title.value_or("");
    // A refused save takes the whole edit back: `task` is not to be used then.
    if (auto saved = rebrief ? task_hub::commit_with_brief(change, *reg, shared.paths.registry(), *task_id)
                             : change.commit(shared.paths.registry());
        !saved) {
      return fail(std::move(saved.error()));
    }
    out.task = registry::build_task_view(*reg, task);
    out.snapshot = registry::snapshot_bare(*reg);
  }

  // Runs after the save and with the lock released. When a branch was renamed, its later view and
  // snapshot replace the ones taken above, so the answer shows the new name.
  if (title_now) {
    if (auto renamed = maybe_rename_auto_branch(shared, *task_id, *title_now)) {
      out.task = std::move(renamed->task);
      out.snapshot = std::move(renamed->snapshot);
    }
  }
  emit_registry(shared);
  // "task.updated" goes before the close event: in_progress to done sends changes ["stage"] with
  // prev_stage "in_progress", then "task.done".
  if (!changes.empty()) {
    std::vector<std::pair<std::string, Json>> extra{{"changes", Json(changes)}};
    if (prev_stage) extra.emplace_back("prev_stage", *prev_stage);
    emit_task_from(shared, actor, "task.updated", *task_id, std::nullopt, std::move(extra));
  }
  if (closed) {
    // `closed` is set only inside the stage branch, so `stage` holds a value here.
    const bool done = *stage == registry::Stage::done;
    emit_task_from(shared, actor, done ? "task.done" : "task.canceled", *task_id,
                   done ? done_key(*task_id, closed->at) : canceled_key(*task_id, closed->at),
                   {{"by", actor}});
  }
  return out;
}

}  // namespace talvo::tasks
