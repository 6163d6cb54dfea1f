/*
 * Chooses which projects are due, runs their polls and carries out merges and closes through `gh`.
 * tick gathers project ids from enabled flows and from tasks with GitHub sources, drops those
 * tried too recently and hands the rest to poll_project, which syncs, applies the changes and
 * prunes finished tasks. merge_pr and close_item check their input, run `gh` in the project's
 * folder and then go through the same poll. Registry data is copied out under its lock and the
 * lock released before a sync or a `gh` run begins.
 */
#include "github/poll.h"

#include <algorithm>

#include "base/common/text.h"
#include "github/apply.h"
#include "github/close.h"
#include "github/gh.h"
#include "github/github.h"
#include "github/sync.h"
#include "store/flows/flow_validate.h"
#include "store/registry/registry.h"

namespace talvo::github {
namespace {

// Polls after an action on GitHub: the item's cached views go, then the project is polled now.
void poll_after_action(state::RuntimeState& shared, std::string_view project_id,
                       const std::filesystem::path& folder, std::string_view kind, std::string_view id) {
  // The cached views go before the poll, so the item's state from before the action is not served
  // again. `id` must be the form `number` returned, as that is what the callers pass.
  forget_item(folder, kind, id);
  (void)poll_project(shared, project_id, 0, true);
}

// `gh` runs in the project's folder: one that is gone is named as such, not taken for a missing
// program or a folder without a repository.
Result<void> existing(const std::filesystem::path& folder) {
  // With an error code is_directory does not throw; a path that cannot be examined is reported as
  // not found too.
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return fail(error::Error::msg("project folder not found: " + folder.string()));
  }
  return {};
}

// Turns the method into one of three fixed flags, so the caller's text itself does not become an
// argument of `gh`.
std::optional<std::string> merge_option(std::string_view method) {
  if (method == "merge") return "--merge";
  if (method == "squash") return "--squash";
  if (method == "rebase") return "--rebase";
  return std::nullopt;
}

}  // namespace

Result<WorkItems> poll_project(state::RuntimeState& shared, std::string_view project_id,
                               std::uint64_t min_interval_ms, bool refresh) {
  std::filesystem::path folder;
  // Ids of the GitHub items this project's tasks refer to. A first sync looks them up one by one
  // when they are not among the open items.
  std::vector<std::string> referenced;
  {
    // This block ends before the sync so that other users of the registry do not wait on the
    // network. Folder and ids are therefore copies, and tasks added later are not seen by this
    // poll.
    auto reg = shared.registry.lock();
    auto project = reg->project(project_id);
    if (!project) return fail(std::move(project.error()));
    folder = (*project)->path;
    for (const auto& task : reg->tasks) {
      if (task.project_id != project_id) continue;
      for (const auto& ref : task.sources) {
        if (ref.source == "github") referenced.push_back(ref.id);
      }
    }
  }
  if (auto there = existing(folder); !there) return fail(std::move(there.error()));
  auto poll = sync(folder, refresh, min_interval_ms, referenced);
  if (!poll) return fail(std::move(poll.error()));
  // A cached answer carries no changes, so there is nothing to apply. Pruning runs either way, as
  // it works from the view, and comes after apply.
  if (poll->synced) apply(shared, project_id, *poll);
  prune_done_tasks(shared, project_id, poll->view);
  return std::move(poll->view);
}

bool subscribes_node(const flow::NodeDef& node) {
  if (!node.event) return false;
  if (node.provider && !node.provider->empty() && *node.provider != "github") return false;
  std::string_view topic = *node.event;
  // Retired topic names are translated first, so older definitions match the same list as new
  // ones.
  if (auto renamed = flow::normalize_legacy_event_topic(topic)) topic = *renamed;
  // Any "task." topic counts, not just the pull-request ones: such a flow needs its project polled
  // for item changes to reach its tasks.
  return topic == "pr.opened" || topic == "pr.merged" || topic == "pr.closed" || topic.starts_with("task.");
}

std::vector<flow::Workdir> watchlist(state::RuntimeState& shared) {
  std::vector<flow::Workdir> out;
  const auto view = shared.flows.view();
  // A workdir shared by several flows appears once for each; tick removes the duplicates after
  // resolving them to project ids.
  for (const auto& def : *view->defs) {
    if (def.enabled && std::ranges::any_of(def.nodes, subscribes_node)) out.push_back(def.workdir);
  }
  return out;
}

void tick(state::RuntimeState& shared, std::uint64_t now_ms) {
  const auto workdirs = watchlist(shared);
  std::vector<std::string> due;
  {
    auto reg = shared.registry.lock();
    std::vector<std::string> ids;
    for (const auto& w : workdirs) {
      for (auto& id : flow::flow_projects(*reg, w)) ids.push_back(std::move(id));
    }
    for (const auto& task : reg->tasks) {
      // One GitHub source is enough to have the task's projects watched, even when no flow reacts
      // to them.
      if (std::ranges::none_of(task.sources, [](const auto& s) { return s.source == "github"; })) continue;
      for (auto& id : task.project_ids()) ids.push_back(std::move(id));
    }
    // std::unique drops only adjacent duplicates, so the sort has to come first. Without this step
    // a project named by two flows could be polled twice in one tick.
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (auto& id : ids) {
      auto project = reg->project(id);
      // A flow or task may still name a project that is no longer registered; it is passed over.
      if (!project) continue;
      const std::uint64_t last = last_try((*project)->path);
      // A clock that stands before the last attempt counts as no time passed, instead of wrapping
      // to a huge number. With a last attempt at 1,000,000 the project is due from 1,300,000 on;
      // one never tried has 0 and is due at once.
      const std::uint64_t since = now_ms >= last ? now_ms - last : 0;
      if (since >= kTickGateMs) due.push_back(std::move(id));
    }
  }
  // Runs after the lock is released, since poll_project takes it again. The interval is 0 because
  // the gate above has already decided, and a failure of one project does not stop the others.
  for (const auto& id : due) (void)poll_project(shared, id, 0, true);
}

Result<std::filesystem::path> project_dir(state::RuntimeState& shared, std::string_view project_id) {
  std::filesystem::path folder;
  {
    auto reg = shared.registry.lock();
    auto project = reg->project(project_id);
    if (!project) return fail(std::move(project.error()));
    folder = (*project)->path;
  }
  if (auto there = existing(folder); !there) return fail(std::move(there.error()));
  return folder;
}

Result<void> merge_pr(state::RuntimeState& shared, std::string_view project_id, std::string_view id,
                      std::string_view method) {
  // Method and number are checked before the folder is looked up, so bad input runs nothing on
  // GitHub.
  const auto option = merge_option(method);
  if (!option) return fail(error::Error::msg("unknown merge method " + std::string(method)));
  auto n = number(id);
  if (!n) return fail(std::move(n.error()));
  auto folder = project_dir(shared, project_id);
  if (!folder) return fail(std::move(folder.error()));
  if (auto ran = gh(*folder, {"pr", "merge", *n, *option}); !ran) return fail(std::move(ran.error()));
  // The merge has already happened here, so a failing poll must not turn the answer into an error.
  poll_after_action(shared, project_id, *folder, "pr", *n);
  return {};
}

Result<void> close_item(state::RuntimeState& shared, std::string_view project_id, std::string_view kind,
                        std::string_view id, const std::optional<std::string>& comment) {
  // The kind becomes the first argument of `gh`, so only these two words may pass.
  if (kind != "pr" && kind != "issue")
    return fail(error::Error::msg("unknown work item kind " + std::string(kind)));
  auto n = number(id);
  if (!n) return fail(std::move(n.error()));
  auto folder = project_dir(shared, project_id);
  if (!folder) return fail(std::move(folder.error()));
  std::vector<std::string> args{std::string(kind), "close", *n};
  if (comment) {
    // A comment of nothing but white space is dropped and the item is closed without one.
    if (const auto trimmed = text::trim(*comment); !trimmed.empty()) {
      args.emplace_back("--comment");
      args.emplace_back(trimmed);
    }
  }
  if (auto ran = gh(*folder, args); !ran) return fail(std::move(ran.error()));
  poll_after_action(shared, project_id, *folder, kind, *n);
  return {};
}

}  // namespace talvo::github
