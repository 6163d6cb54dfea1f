#include "tasks/lifecycle/task_reopen.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/random.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "core/makings/makings.h"
#include "git/git.h"
#include "tasks/records/ops.h"
#include "tasks/records/task_hub.h"
#include "tasks/records/tasks.h"
#include "tasks/worktrees/branch_worktree.h"
#include "tasks/worktrees/setup.h"
#include "tasks/worktrees/teardown.h"
#include "wire/snapshot.h"

namespace talvo::tasks {
namespace task_reopen_impl {

namespace stdfs = std::filesystem;

bool is_multi(const registry::TaskRec& task) {
  return task.hub || task.mount_history.size() >= 2 || (!task.project_id && task.sources.empty());
}

// Open again, in progress; the time of a stage change never goes back.
void mark_reopened(registry::TaskRec& task) {
  task.done_ts.reset();
  task.canceled_ts.reset();
  task.archived_ts.reset();
  if (task.stage != registry::Stage::in_progress) {
    task.stage = registry::Stage::in_progress;
    task.stage_ts = std::max(task.stage_ts, registry::now_ms());
  }
}

// What both paths end with, the registry locked: the lead re-derived, the commit of the change
// (with the hub's brief when the task has one; a refused save takes the whole reopen back and
// launches nothing), the answer.
Result<Reopened> finish(state::RuntimeState& shared, registry::Registry& reg, registry::Change& change,
                        std::string_view task_id, std::vector<SetupLaunch>& launches) {
  reg.sync_task_lead(task_id);
  if (auto saved = task_hub::commit_with_brief(change, reg, shared.paths.registry(), task_id); !saved) {
    launches.clear();
    return fail(std::move(saved.error()));
  }
  auto task = reg.task(task_id);
  if (!task) return fail(std::move(task.error()));
  Reopened out;
  out.task = registry::build_task_view(reg, **task);
  out.snapshot = registry::snapshot_bare(reg);
  return out;
}

// Registers a worktree made for the task and marks its setup running when its script will start.
Result<std::string> register_worktree(registry::Registry& reg, const registry::ProjectRec& project,
                                      const stdfs::path& folder, std::string name, std::string_view task_id,
                                      bool reused, bool from_fork, std::vector<SetupLaunch>& launches) {
  auto id = reg.add_worktree(project.id, folder, std::move(name), false);
  if (!id) return fail(std::move(id.error()));
  auto tree = reg.worktree_mut(*id);
  if (!tree) return fail(std::move(tree.error()));
  (*tree)->task = std::string(task_id);
  if (auto script = setup_for_new_worktree(project, reused, from_fork)) {
    (*tree)->setup = protocol::Setup::running();
    launches.push_back({*id, folder, project.path, std::move(*script)});
  }
  return id;
}

std::optional<registry::ProjectRec> project_copy(state::RuntimeState& shared, std::string_view project_id) {
  auto reg = shared.registry.lock();
  auto project = reg->project(project_id);
  if (!project) return std::nullopt;
  return **project;
}

Result<Reopened> reopen_hub(state::RuntimeState& shared, TaskTurn& turn, std::string_view task_id,
                            std::vector<SetupLaunch>& launches) {
  const stdfs::path hubs_root = git::expand_tilde(tasks_hub_root(shared));
  std::optional<std::string> existing_root;
  std::string title;
  std::vector<registry::TaskMountMemory> memories;
  {
    auto reg = shared.registry.lock();
    auto task = reg->task(task_id);
    if (!task) return fail(std::move(task.error()));
    if ((*task)->hub && fs::exists((*task)->hub->root_dir)) existing_root = (*task)->hub->root_worktree_id;
    title = tasks::title(**task);
    memories = (*task)->mount_history;
  }

  if (existing_root) {
    auto reg = shared.registry.lock();
    auto task = reg->task_mut(task_id);
    if (!task) return fail(std::move(task.error()));
    registry::Change change(*reg);
    mark_reopened(**task);
    auto out = finish(shared, *reg, change, task_id, launches);
    if (out) out->worktree_id = existing_root;
    return out;
  }

  // The worktrees the task had made, back on their branches. One that cannot be made fails the
  // reopen, and every one made before it goes again with the request's worktree batch: a retry
  // finds nothing in its way. A checkout of one of the branches that another open task works in
  // refuses the reopen before anything is made.
  std::vector<std::optional<registry::ProjectRec>> projects(memories.size());
  std::vector<task_hub::WantedBranch> wanted;
  std::vector<std::optional<task_hub::BranchWorktree>> made(memories.size());
  // git's hooks may send requests of this task while its worktrees are made.
  if (auto made_all = [&]() -> Result<void> {
        const TaskTurn::Lent lent(turn);
  for (std::size_t i = 0; i < memories.size(); ++i) {
    const auto& memory = memories[i];
    if (!memory.created_by_task || !memory.branch) continue;
    projects[i] = project_copy(shared, memory.project_id);
    if (projects[i]) wanted.push_back({&*projects[i], *memory.branch});
  }
  if (auto ok = task_hub::refuse_held_branches(shared, wanted, task_id); !ok)
    return fail(std::move(ok.error()));
  for (std::size_t i = 0; i < memories.size(); ++i) {
    if (!projects[i]) continue;
    auto on_disk =
        task_hub::create_branch_worktree_on_disk(shared, *projects[i], *memories[i].branch, task_id);
    if (!on_disk) return fail(std::move(on_disk.error()));
    made[i] = std::move(*on_disk);
  }
        return {};
      }();
      !made_all) {
    return fail(std::move(made_all.error()));
  }
  if (auto answer = turn.intervened_answer(shared, task_id)) return fail(std::move(*answer));

  // Nothing is registered for a task that is gone; what a step refuses here records nothing.
  return [&]() -> Result<Reopened> {
    auto reg = shared.registry.lock();
    registry::Change change(*reg);
    const auto refuse = [&](error::Error why) -> Result<Reopened> {
      change.take_back();
      launches.clear();
      return fail(std::move(why));
    };
    if (auto task = reg->task(task_id); !task) return refuse(std::move(task.error()));
    const std::string slug = task_hub::unique_slug(hubs_root, *reg, title, task_id);
    const stdfs::path root_dir = hubs_root / slug;
    const std::string root_id = random::uuid_v4();
    std::vector<registry::TaskMount> mounts;
    std::vector<LeftOut> left_out;
    for (std::size_t i = 0; i < memories.size(); ++i) {
      const auto& memory = memories[i];
      auto found = reg->project(memory.project_id);
      if (!found) {
        left_out.push_back({memory.alias, "its project is no longer registered"});
        continue;
      }
      const registry::ProjectRec project = **found;
      if (memory.created_by_task) {
        if (!made[i]) {
          left_out.push_back({memory.alias, "no branch of it was remembered"});
          continue;
        }
        auto id = register_worktree(*reg, project, made[i]->folder, memory.branch.value_or(memory.alias),
                                    task_id, made[i]->reused, false, launches);
        if (!id) return refuse(std::move(id.error()));
        mounts.push_back({memory.alias, project.id, *id, true});
        continue;
      }
      const auto& trees = project.worktrees;
      auto pick = std::ranges::find_if(trees, &registry::WorktreeRec::is_main);
      if (pick == trees.end()) pick = trees.begin();
      if (pick == trees.end()) {
        left_out.push_back({memory.alias, "its project has no worktree"});
        continue;
      }
      if (pick->lost || !fs::exists(pick->path)) {
        left_out.push_back({memory.alias, fmt::format("its folder {} is missing", pick->path.string())});
        continue;
      }
      mounts.push_back({memory.alias, project.id, pick->id, false});
    }
    auto task = reg->task_mut(task_id);
    if (!task) return refuse(std::move(task.error()));
    mark_reopened(**task);
    (*task)->worktree_id.reset();
    (*task)->hub = registry::TaskHub{
        slug, root_dir, root_id, task_hub::make_root_worktree(std::string(task_id), title, root_dir, root_id),
        std::move(mounts)};
    // The hub folder is made here, under a name nothing used: it goes with a refused reopen.
    std::vector<std::string> aliases;
    for (const auto& m : (*task)->hub->mounts) aliases.push_back(m.alias);
    const auto take_back_hub = [&] { remove_hub_folder(shared, root_dir, aliases, slug); };
    if (auto built = task_hub::ensure_synthetic_root(**task, *reg); !built) {
      take_back_hub();
      return refuse(std::move(built.error()));
    }
    auto done = finish(shared, *reg, change, task_id, launches);
    if (!done) {
      take_back_hub();
      return done;
    }
    done->worktree_id = root_id;
    done->left_out = std::move(left_out);
    return done;
  }();
}

// The branch a single-repository task works on when none is asked for.
std::string derived_branch(const registry::TaskRec& task) {
  if (task.branch && !text::trim(*task.branch).empty()) return *task.branch;
  if (!task.sources.empty()) return fmt::format("{}-{}", task.sources.front().kind, task.sources.front().id);
  return fmt::format("task-{}", text::take_chars(task.id, 8));
}

Result<Reopened> reopen_single(state::RuntimeState& shared, TaskTurn& turn, std::string_view task_id,
                               const std::optional<std::string>& branch_param,
                               std::vector<SetupLaunch>& launches) {
  registry::TaskRec task;
  registry::ProjectRec project;
  std::optional<std::string> usable;
  {
    const TaskTurn::Lent lent(turn);
    (void)promote_git(shared);
  }
  {
    auto reg = shared.registry.lock();
    auto found = reg->task(task_id);
    if (!found) return fail(std::move(found.error()));
    task = **found;
    if (!task.project_id) return fail(error::Error::unknown_project());
    auto p = reg->project(*task.project_id);
    if (!p) return fail(std::move(p.error()));
    project = **p;
    if (task.worktree_id) {
      if (auto tree = reg->worktree(*task.worktree_id); tree && !(*tree)->lost && fs::exists((*tree)->path)) {
        usable = task.worktree_id;
      }
    }
  }

  std::optional<ReopenResult> step;
  if (project.kind != protocol::ProjectKind::folder && !usable) {
    std::optional<std::string> pr;
    if (!task.sources.empty() && task.sources.front().kind == "pr") pr = task.sources.front().id;
    auto restored = [&] {
      // git's hooks may send requests of this task while its worktree is made.
      const TaskTurn::Lent lent(turn);
      return restore_task_worktree(shared, {project, branch_param.value_or(derived_branch(task)), pr});
    }();
    if (!restored) return fail(std::move(restored.error()));
    if (auto answer = turn.intervened_answer(shared, task_id)) return fail(std::move(*answer));
    step = std::move(*restored);
  }

  // A worktree made here is registered only for a task that is still there; one a refusal leaves
  // unregistered goes with the request's worktree batch.
  return [&]() -> Result<Reopened> {
    auto reg = shared.registry.lock();
    if (auto found = reg->task(task_id); !found) return fail(std::move(found.error()));
    registry::Change change(*reg);
    const auto refuse = [&](error::Error why) -> Result<Reopened> {
      change.take_back();
      launches.clear();
      return fail(std::move(why));
    };
    std::optional<std::string> worktree = usable;
    if (step) {
      if (step->existing_worktree_id) {
        if (auto owned = refuse_open_owner(*reg, *step->existing_worktree_id, task_id); !owned) {
          return refuse(std::move(owned.error()));
        }
        if (auto tree = reg->worktree_mut(*step->existing_worktree_id)) (*tree)->task = std::string(task_id);
        worktree = step->existing_worktree_id;
      } else {
        const std::string name = task.title && !text::trim(*task.title).empty() ? *task.title : step->branch;
        auto id = register_worktree(*reg, project, step->path, name, task_id, step->reused, step->from_fork,
                                    launches);
        if (!id) return refuse(std::move(id.error()));
        worktree = *id;
      }
    }
    auto found = reg->task_mut(task_id);
    if (!found) return refuse(std::move(found.error()));
    mark_reopened(**found);
    if (worktree) {
      (*found)->worktree_id = worktree;
      if (step) (*found)->branch = step->branch;
    }
    auto done = finish(shared, *reg, change, task_id, launches);
    // Only a reopen that was saved looks at the task again.
    if (done) done->worktree_id = (*found)->worktree_id;
    return done;
  }();
}

}  // namespace task_reopen_impl

Result<Reopened> task_reopen(state::RuntimeState& shared, Host& host, const params::Params& params) {
  using namespace task_reopen_impl;
  auto task_id = params.text("task_id");
  if (!task_id) return fail(std::move(task_id.error()));
  const std::optional<std::string> branch = params.trimmed("branch");

  // The reopen takes its turn among the task's removals: after a delete it answers so. It lets the
  // turn go while git makes its worktrees: a removal that comes meanwhile (from a hook of that
  // git, say) goes first, and the reopen then answers what it did and takes its worktrees back.
  TaskTurn turn(*task_id);
  if (turn.deleted_by_another()) return fail(std::move(*turn.overtaken_answer(shared, *task_id)));
  registry::Stage before;
  bool multi = false;
  {
    auto reg = shared.registry.lock();
    auto task = reg->task(*task_id);
    if (!task) return fail(std::move(task.error()));
    before = (*task)->stage;
    multi = is_multi(**task);
  }
  std::vector<SetupLaunch> launches;
  // The worktrees the reopen makes: what it has not registered when it ends is taken back.
  BatchInTurn batch(turn, shared.makings, "task_reopen");
  auto reopened =
      multi ? reopen_hub(shared, turn, *task_id, launches) : reopen_single(shared, turn, *task_id, branch, launches);
  if (!reopened) return fail(std::move(reopened.error()));
  emit_registry(shared);
  for (auto& launch : launches) launch_setup(shared, host, std::move(launch));
  std::vector<std::pair<std::string, Json>> data{{"changes", Json::array({"reopened", "stage"})}};
  if (before != registry::Stage::in_progress) data.emplace_back("prev_stage", std::string(before.name()));
  emit_task(shared, "task.updated", *task_id, std::nullopt, std::move(data));
  return reopened;
}

}  // namespace talvo::tasks
