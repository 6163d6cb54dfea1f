/*
 * Checks the parameters first, so a malformed request is refused before the registry is touched.
 * One hold of the registry lock then covers every lookup and copies out the task and its project's
 * folder. The event and the cause are assembled from those copies alone, after the lock is gone.
 */
#include "tasks/records/item_cause.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/common/random.h"
#include "base/common/text.h"
#include "base/json/params.h"
#include "github/github.h"
#include "store/registry/registry.h"
#include "wire/bus_event.h"

namespace talvo::tasks {

using error::Error;

Result<flow::StartCause> item_cause(state::RuntimeState& shared, const Json& item) {
  const params::Params p(item);
  const std::string event = p.any_text("event").value_or("");
  if (event != "task.picked") return fail(Error::msg(fmt::format("Unknown task event: {}", event)));
  auto task_id = p.text("task_id");
  if (!task_id) return fail(std::move(task_id.error()));
  const std::optional<std::string> worktree_id = p.opt_text("worktree_id");
  const std::string text = p.any_text("text").value_or("");

  registry::TaskRec task;
  std::optional<std::filesystem::path> project_folder;
  {
    auto reg = shared.registry.lock();
    auto found = reg->task(*task_id);
    if (!found) return fail(std::move(found.error()));
    // Copied whole: everything after this block reads the task without the lock, while the
    // registry may already be changing.
    task = **found;
    if (worktree_id) {
      auto tree = reg->worktree(*worktree_id);
      if (!tree) return fail(std::move(tree.error()));
      if ((*tree)->task != task.id) return fail(Error::msg("That worktree isn't on this task."));
      // A task without a project has no owner to compare with, so being bound to the task is
      // enough.
      if (task.project_id) {
        auto owner = reg->project_for_worktree(*worktree_id);
        if (!owner) return fail(std::move(owner.error()));
        if ((*owner)->id != *task.project_id)
          return fail(Error::msg("That worktree belongs to another Project."));
      }
    }
    if (task.project_id) {
      // A failed lookup is no refusal here: the folder stays empty and the event goes without
      // "repo".
      if (auto project = reg->project(*task.project_id)) project_folder = (*project)->path;
    }
  }

  const std::vector<std::string> project_ids = task.project_ids();
  Json data{{"text", text},
            {"task_id", task.id},
            {"project_id", task.project_id ? Json(*task.project_id) : Json(nullptr)},
            {"project_ids", project_ids},
            {"stage", std::string(task.stage.name())}};
  // "work_item" and "repo" are left out when there is nothing to tell, while "project_id" is
  // always there, as null when the task has none.
  if (!task.sources.empty()) data["work_item"] = task.sources.front().to_json();
  if (project_folder) {
    if (auto repo = github::repo_of(*project_folder)) data["repo"] = *repo;
  }

  bus::BusEvent picked;
  picked.id = random::uuid_v4();
  picked.ts = registry::now_ms();
  picked.topic = "task.picked";
  picked.source = bus::EventSource{"user", std::nullopt, std::nullopt, std::nullopt};
  picked.subject.project_ids = project_ids;
  picked.subject.task_id = task.id;
  // Blank text falls back to the task's title, then to an empty summary; "text" in the data still
  // holds what was written.
  picked.summary = bus::BusEvent::summarize(text::trim(text).empty() ? task.title.value_or("") : text);
  picked.data = std::move(data);

  flow::StartCause cause;
  cause.kind = flow::StartCause::Kind::item;
  cause.task_id = task.id;
  cause.worktree_id = worktree_id;
  cause.event = std::move(picked);
  return cause;
}

}  // namespace talvo::tasks
