#include "tasks/hubs/hub_info.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "git/git.h"
#include "tasks/records/task_hub.h"
#include "tasks/records/task_hub_resolve.h"
#include "wire/snapshot.h"

namespace talvo::task_hub {
namespace hub_info_impl {

namespace stdfs = std::filesystem;

// One mount as the registry holds it, copied out for the git work.
struct MountQuery {
  registry::TaskMount mount;
  std::string project;  // the display name, or the project id when the project is gone
  stdfs::path path;     // empty when the worktree is gone
  bool is_git = false;
  bool is_main = false;
  std::optional<std::string> base_branch;
  bool lost = false;
};

bool info_path_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::status(p, ec));
}

// The first task whose hub folder, mounted worktree or own worktree is the same place as `folder`.
const registry::TaskRec* task_at_folder(const registry::Registry& reg, const stdfs::path& folder) {
  const auto at = [&](std::string_view worktree_id) {
    const auto tree = reg.worktree(worktree_id);
    return tree && git::same_path((*tree)->path, folder);
  };
  for (const registry::TaskRec& task : reg.tasks) {
    if (task.hub) {
      if (git::same_path(task.hub->root_dir, folder)) return &task;
      for (const registry::TaskMount& mount : task.hub->mounts) {
        if (at(mount.worktree_id)) return &task;
      }
    }
    if (task.worktree_id && at(*task.worktree_id)) return &task;
  }
  return nullptr;
}

// The id of the task the params name.
Result<std::string> find_task(const registry::Registry& reg, const params::Params& params) {
  if (auto ref = params.trimmed("task_id")) {
    auto task = resolve_task(reg, *ref);
    if (!task) return fail(std::move(task.error()));
    return (*task)->id;
  }
  const registry::TaskRec* found = nullptr;
  if (auto agent_id = params.trimmed("agent_id")) {
    auto agent = reg.agent(*agent_id);
    if (!agent) return fail(error::Error::unknown_agent());
    found = reg.task_for_caller_worktree((*agent)->worktree_id);
  } else if (auto worktree_id = params.trimmed("worktree_id")) {
    found = reg.task_for_caller_worktree(*worktree_id);
    if (found == nullptr) found = task_at_folder(reg, *worktree_id);
  }
  if (found == nullptr) return fail(error::Error::unknown_task());
  return found->id;
}

MountQuery query_of(const registry::Registry& reg, const registry::TaskMount& mount) {
  MountQuery q{mount, mount.project_id, {}, false, false, std::nullopt, true};
  if (const auto project = reg.project(mount.project_id)) {
    q.project = project_display_name(**project);
    q.is_git = (*project)->kind == protocol::ProjectKind::git;
    q.base_branch = (*project)->base_branch;
  }
  if (const auto tree = reg.worktree(mount.worktree_id)) {
    q.path = (*tree)->path;
    q.is_main = (*tree)->is_main;
    q.lost = (*tree)->lost || !info_path_exists(q.path);
  }
  return q;
}

Json mount_view(const MountQuery& q) {
  Json branch = nullptr;
  bool dirty = false;
  bool merged = false;
  git::AheadBehind counts;
  if (!q.lost && q.is_git) {
    git::BranchDirty state = git::branch_and_dirty(q.path);
    dirty = state.dirty;
    counts = git::ahead_behind(q.path);
    if (state.branch) {
      merged = !q.is_main && git::is_merged(q.path, *state.branch, q.base_branch);
      branch = std::move(*state.branch);
    }
  }
  return Json{{"alias", q.mount.alias},  {"project_id", q.mount.project_id},
              {"project", q.project},    {"worktree_id", q.mount.worktree_id},
              {"path", q.path.string()}, {"branch", std::move(branch)},
              {"is_main", q.is_main},    {"created_by_task", q.mount.created_by_task},
              {"dirty", dirty},          {"ahead", counts.ahead},
              {"behind", counts.behind}, {"merged", merged},
              {"lost", q.lost}};
}

}  // namespace hub_info_impl

Result<Json> hub_info(state::RuntimeState& shared, const params::Params& params) {
  using namespace hub_info_impl;
  auto task_id = shared.registry.with([&](const registry::Registry& reg) { return find_task(reg, params); });
  if (!task_id) return fail(std::move(task_id.error()));
  const auto runs = shared.flows.view()->task_plan_runs(*task_id);

  std::vector<MountQuery> queries;
  std::optional<protocol::TaskView> view;
  {
    auto reg = shared.registry.lock();
    const auto task = reg->task(*task_id);
    if (!task) return fail(error::Error::unknown_task());
    if ((*task)->hub) {
      for (const registry::TaskMount& mount : (*task)->hub->mounts) queries.push_back(query_of(*reg, mount));
    }
    view = registry::build_task_view(*reg, **task);
  }
  view->plan_runs = runs;

  Json mounts = Json::array();
  for (const MountQuery& q : queries) mounts.push_back(mount_view(q));
  return Json{{"task", view->to_json()}, {"mounts", std::move(mounts)}, {"plan_runs", runs.to_json()}};
}

}  // namespace talvo::task_hub
