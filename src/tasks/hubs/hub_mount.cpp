#include "tasks/hubs/hub_mount.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "core/makings/makings.h"
#include "git/git.h"
#include "tasks/records/ops.h"
#include "tasks/records/task_hub.h"
#include "tasks/records/task_hub_resolve.h"
#include "tasks/records/tasks.h"
#include "tasks/worktrees/branch_worktree.h"
#include "tasks/worktrees/setup.h"
#include "tasks/worktrees/teardown.h"
#include "wire/snapshot.h"

namespace talvo::task_hub {
namespace hub_mount_impl {

namespace stdfs = std::filesystem;
using Kind = MountPlan::Kind;

struct Request {
  std::string project;
  std::optional<std::string> branch;
  std::optional<std::string> alias;
  std::optional<std::string> task_ref;
  std::optional<std::string> worktree_ref;
  std::optional<std::string> agent_id;
  std::optional<std::string> title;
};

Result<Request> read_request(const params::Params& params) {
  Request req;
  req.task_ref = params.trimmed("task_id");
  req.worktree_ref = params.trimmed("worktree_id");
  req.agent_id = params.trimmed("agent_id");
  if (!req.agent_id) req.agent_id = params.trimmed("from_agent");
  auto project = params.trimmed("project");
  if (!project) return fail(error::Error::msg("missing project"));
  req.project = std::move(*project);
  req.branch = params.trimmed("branch");
  if (auto alias = params.trimmed("alias")) {
    auto valid = validate_alias(*alias);
    if (!valid) return fail(std::move(valid.error()));
    req.alias = std::move(*valid);
  }
  req.title = params.trimmed("title");
  if (!req.title) req.title = params.trimmed("name");
  return req;
}

bool folder_there(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::status(p, ec));
}

error::Error used_by_primary(std::string_view alias) {
  return error::Error::msg(fmt::format("alias \"{}\" is already used by this task's primary repo", alias));
}

error::Error used_in_task(std::string_view alias) {
  return error::Error::msg(fmt::format("alias \"{}\" is already used in this task", alias));
}

bool alias_taken(const registry::TaskHub& hub, std::string_view alias) {
  return std::ranges::any_of(hub.mounts, [&](const registry::TaskMount& m) { return m.alias == alias; });
}

// The caller's worktree: the "worktree_id" value as an id, else as the folder of a registered
// worktree or of a hub; without it, the calling agent's worktree.
std::optional<std::string> caller_worktree(const registry::Registry& reg, const Request& req) {
  if (req.worktree_ref) {
    if (reg.worktree(*req.worktree_ref)) return *req.worktree_ref;
    for (const auto& project : reg.projects) {
      for (const auto& tree : project.worktrees) {
        if (git::same_path(tree.path, *req.worktree_ref)) return tree.id;
      }
    }
    for (const auto& task : reg.tasks) {
      if (task.hub && git::same_path(task.hub->root_dir, *req.worktree_ref))
        return task.hub->root_worktree_id;
    }
    return std::nullopt;
  }
  if (req.agent_id) {
    if (auto agent = reg.agent(*req.agent_id)) return (*agent)->worktree_id;
  }
  return std::nullopt;
}

// A worktree a hub is built on: known, with its project, not lost and still on disk.
Result<std::pair<const registry::WorktreeRec*, const registry::ProjectRec*>> live_worktree(
    const registry::Registry& reg, std::string_view worktree_id) {
  auto tree = reg.worktree(worktree_id);
  if (!tree) return fail(std::move(tree.error()));
  auto project = reg.project_for_worktree(worktree_id);
  if (!project) return fail(std::move(project.error()));
  if ((*tree)->lost || !folder_there((*tree)->path))
    return fail(missing_project_err(**project, (*tree)->path));
  return std::pair{*tree, *project};
}

// The mount alias next to a primary mount: the caller's (never the primary's), else automatic.
Result<std::string> alias_beside(const Request& req, const std::optional<registry::TaskMount>& primary,
                                 const registry::ProjectRec& target) {
  std::vector<registry::TaskMount> mounts;
  if (primary) mounts.push_back(*primary);
  if (!req.alias) return unique_alias(mounts, target);
  if (primary && primary->alias == *req.alias) return fail(used_by_primary(*req.alias));
  return *req.alias;
}

// Without a branch the target's main worktree goes in: it must be usable.
Result<void> note_main_worktree(MountPlan& plan, const Request& req) {
  if (req.branch) return {};
  auto main = usable_main_worktree(plan.target);
  if (!main) return fail(std::move(main.error()));
  plan.main_worktree_id = (*main)->id;
  return {};
}

Result<void> plan_new_task(MountPlan& plan, const registry::Registry& reg, const Request& req,
                           const std::string& caller) {
  auto live = live_worktree(reg, caller);
  if (!live) return fail(std::move(live.error()));
  const registry::ProjectRec& own = *live->second;
  if (own.id == plan.target.id)
    return fail(error::Error::msg("That project is already the current workspace."));
  if (auto main = note_main_worktree(plan, req); !main) return main;
  plan.kind = Kind::new_task;
  plan.primary = registry::TaskMount{unique_alias({}, own), own.id, caller, false};
  auto alias = alias_beside(req, plan.primary, plan.target);
  if (!alias) return fail(std::move(alias.error()));
  plan.alias = std::move(*alias);
  plan.task_id = registry::new_id();
  plan.caller_worktree_id = caller;
  plan.title_given = req.title.has_value();
  plan.title = req.title
                   ? *req.title
                   : fmt::format("{} + {}", project_display_name(own), project_display_name(plan.target));
  plan.agent_id = req.agent_id;
  return {};
}

Result<void> plan_upgrade_worktree(MountPlan& plan, const registry::Registry& reg, const Request& req,
                                   const std::string& worktree_id) {
  auto live = live_worktree(reg, worktree_id);
  if (!live) return fail(std::move(live.error()));
  const auto& [tree, own] = *live;
  if (!req.alias && own->id == plan.target.id) {
    return fail(error::Error::msg("That project is already part of this task."));
  }
  plan.kind = Kind::upgrade_worktree;
  plan.primary = registry::TaskMount{unique_alias({}, *own), own->id, worktree_id, !tree->is_main};
  auto alias = alias_beside(req, plan.primary, plan.target);
  if (!alias) return fail(std::move(alias.error()));
  plan.alias = std::move(*alias);
  if (auto main = note_main_worktree(plan, req); !main) return main;
  for (const auto& agent : reg.agents) {
    if (agent.worktree_id == worktree_id) plan.agents.push_back(agent.id);
  }
  return {};
}

Result<void> plan_upgrade_bare(MountPlan& plan, const registry::Registry& reg, const Request& req,
                               const registry::TaskRec& task) {
  plan.kind = Kind::upgrade_bare;
  if (task.project_id && *task.project_id != plan.target.id) {
    if (auto own = reg.project(*task.project_id)) {
      auto main = usable_main_worktree(**own);
      if (!main) return fail(std::move(main.error()));
      plan.primary = registry::TaskMount{unique_alias({}, **own), (*own)->id, (*main)->id, false};
    }
  }
  if (auto main = note_main_worktree(plan, req); !main) return main;
  auto alias = alias_beside(req, plan.primary, plan.target);
  if (!alias) return fail(std::move(alias.error()));
  plan.alias = std::move(*alias);
  return {};
}

// Whether the feature mount's folder is on the branch (its current branch, "origin/" aside) or
// carries the branch's name. Read from its HEAD file: the plan is made under the registry lock.
bool on_branch(const registry::WorktreeRec& tree, std::string_view branch) {
  if (tree.name == branch) return true;
  const auto current = git::head_on_disk(tree.path);
  return current && *current == text::strip_prefixes(branch, "origin/");
}

Result<void> plan_feature(MountPlan& plan, const registry::Registry& reg, const Request& req,
                          const registry::TaskHub& hub) {
  const std::string& target = plan.target.id;
  const auto wanted = [&](const registry::TaskMount& m) { return !req.alias || m.alias == *req.alias; };
  plan.kind = Kind::feature;
  for (const auto& m : hub.mounts) {
    if (m.project_id == target && !m.created_by_task && wanted(m)) {
      plan.alias = m.alias;
      plan.takes_over = true;
      return {};
    }
  }
  for (const auto& m : hub.mounts) {
    if (m.project_id != target || !m.created_by_task) continue;
    auto tree = reg.worktree(m.worktree_id);
    if (tree && on_branch(**tree, *req.branch) && wanted(m)) {
      plan.kind = Kind::already_mounted;
      plan.alias = m.alias;
      return {};
    }
  }
  if (!req.alias) {
    if (std::ranges::any_of(hub.mounts,
                            [&](const auto& m) { return m.project_id == target && m.created_by_task; })) {
      return fail(error::Error::msg(
          fmt::format("{} is already mounted in this task; pass --alias to mount another branch",
                      project_display_name(plan.target))));
    }
    plan.alias = unique_alias(hub.mounts, plan.target);
    return {};
  }
  if (alias_taken(hub, *req.alias)) return fail(used_in_task(*req.alias));
  plan.alias = *req.alias;
  return {};
}

Result<void> plan_reference(MountPlan& plan, const Request& req, const registry::TaskHub& hub) {
  for (const auto& m : hub.mounts) {
    if (m.project_id == plan.target.id && (!req.alias || m.alias == *req.alias)) {
      plan.kind = Kind::already_mounted;
      plan.alias = m.alias;
      return {};
    }
  }
  if (req.alias && alias_taken(hub, *req.alias)) return fail(used_in_task(*req.alias));
  plan.kind = Kind::reference;
  if (auto main = note_main_worktree(plan, req); !main) return main;
  plan.alias = req.alias ? *req.alias : unique_alias(hub.mounts, plan.target);
  return {};
}

// ---- the second phase, under the registry lock

struct Carrying {
  state::RuntimeState& shared;
  registry::Registry& reg;
  const MountPlan& plan;
  std::optional<task_hub::BranchWorktree> made;  // the feature worktree on disk
  std::optional<tasks::SetupLaunch> launch;
  // Once the mount is saved: the agents to restart in the hub, and the records whose handle files
  // are rewritten after the registry lock is released.
  std::vector<std::string> restarts;
  std::vector<registry::AgentRec> handles;
  // The hub folder made here for a task that had none, for a mount that fails to take back.
  std::optional<registry::TaskHub> new_hub;
};

// Registers the feature worktree for the task, its setup marked running when it is to start.
Result<std::string> register_feature(Carrying& c) {
  auto id = c.reg.add_worktree(c.plan.target.id, c.made->folder, *c.plan.branch, false);
  if (!id) return fail(std::move(id.error()));
  auto tree = c.reg.worktree_mut(*id);
  if (!tree) return fail(std::move(tree.error()));
  (*tree)->task = c.plan.task_id;
  if (auto script = tasks::setup_for_new_worktree(c.plan.target, c.made->reused, false)) {
    (*tree)->setup = protocol::Setup::running();
    c.launch = tasks::SetupLaunch{*id, c.made->folder, c.plan.target.path, std::move(*script)};
  }
  return id;
}

// The mount the plan adds: the new feature worktree, else the target's main worktree (looked up
// again).
Result<registry::TaskMount> new_mount(Carrying& c) {
  if (c.made) {
    auto id = register_feature(c);
    if (!id) return fail(std::move(id.error()));
    return registry::TaskMount{c.plan.alias, c.plan.target.id, std::move(*id), true};
  }
  auto project = c.reg.project(c.plan.target.id);
  if (!project) return fail(std::move(project.error()));
  auto main = usable_main_worktree(**project);
  if (!main) return fail(error::Error::unknown_worktree());
  return registry::TaskMount{c.plan.alias, c.plan.target.id, (*main)->id, false};
}

registry::TaskHub new_hub(Carrying& c, const stdfs::path& hubs_root, const std::string& title) {
  registry::TaskHub hub;
  hub.slug = unique_slug(hubs_root, c.reg, title, c.plan.task_id);
  hub.root_dir = hubs_root / hub.slug;
  hub.root_worktree_id = registry::new_id();
  hub.root_worktree = make_root_worktree(c.plan.task_id, title, hub.root_dir, hub.root_worktree_id);
  return hub;
}

// Restarted on its next prompt, in its (new) folder, with the hub note.
void mark_for_hub(agent::Supervisor& sup, const std::string& agent_id) {
  agent::AgentSlot& slot = sup.slot(agent_id);
  slot.promote_restart = true;
  slot.hub_note = true;
}

Result<registry::TaskRec*> hub_task(registry::Registry& reg, const std::string& task_id) {
  auto task = reg.task_mut(task_id);
  if (!task) return fail(std::move(task.error()));
  if (!(*task)->hub) return fail(error::Error::msg("task has no hub"));
  return task;
}

Result<void> carry_into_hub(Carrying& c) {
  auto task = hub_task(c.reg, c.plan.task_id);
  if (!task) return fail(std::move(task.error()));
  if (!c.plan.takes_over && alias_taken(*(*task)->hub, c.plan.alias)) return fail(used_in_task(c.plan.alias));
  auto mount = new_mount(c);
  if (!mount) return fail(std::move(mount.error()));
  registry::TaskRec& t = **c.reg.task_mut(c.plan.task_id);
  auto& mounts = t.hub->mounts;
  if (c.plan.takes_over) {
    const auto old = std::ranges::find(mounts, c.plan.alias, &registry::TaskMount::alias);
    if (old != mounts.end()) {
      old->worktree_id = mount->worktree_id;
      old->created_by_task = true;
    }
  } else {
    mounts.push_back(std::move(*mount));
  }
  return ensure_synthetic_root(t, c.reg);
}

Result<void> carry_upgrade(Carrying& c, const stdfs::path& hubs_root) {
  auto task = c.reg.task_mut(c.plan.task_id);
  if (!task) return fail(std::move(task.error()));
  const std::string title = tasks::title(**task);
  registry::TaskHub hub = new_hub(c, hubs_root, title);
  if (c.plan.kind == Kind::upgrade_worktree && c.plan.primary->created_by_task) {
    if (auto tree = c.reg.worktree_mut(c.plan.primary->worktree_id)) (*tree)->task = c.plan.task_id;
  }
  if (c.plan.kind == Kind::upgrade_bare && c.plan.primary) {
    auto own = c.reg.project(c.plan.primary->project_id);
    const registry::WorktreeRec* main = nullptr;
    if (own) {
      if (auto found = usable_main_worktree(**own)) main = *found;
    }
    if (main == nullptr) return fail(error::Error::unknown_worktree());
    hub.mounts.push_back({c.plan.primary->alias, c.plan.primary->project_id, main->id, false});
  } else if (c.plan.primary) {
    hub.mounts.push_back(*c.plan.primary);
  }
  auto mount = new_mount(c);
  if (!mount) return fail(std::move(mount.error()));
  hub.mounts.push_back(std::move(*mount));

  registry::TaskRec& t = **c.reg.task_mut(c.plan.task_id);
  if (c.plan.kind == Kind::upgrade_worktree) {
    t.worktree_id.reset();
  } else {
    // A closed task that gets a repository is at work again.
    t.done_ts.reset();
    t.canceled_ts.reset();
    t.archived_ts.reset();
    if (t.stage != registry::Stage::in_progress && t.stage != registry::Stage::in_review) {
      t.stage = registry::Stage::in_progress;
      t.stage_ts = std::max(t.stage_ts, registry::now_ms());
    }
  }
  t.hub = std::move(hub);
  c.new_hub = t.hub;
  if (auto built = ensure_synthetic_root(t, c.reg); !built) return built;
  if (c.plan.kind == Kind::upgrade_worktree) c.restarts = c.plan.agents;
  c.reg.sync_task_lead(c.plan.task_id);
  return {};
}

Result<void> carry_new_task(Carrying& c, const stdfs::path& hubs_root) {
  registry::TaskRec task;
  task.id = c.plan.task_id;
  task.title = c.plan.title;
  task.title_locked = c.plan.title_given;
  task.stage = registry::Stage::in_progress;
  task.created_ts = task.stage_ts = registry::now_ms();
  registry::TaskHub hub = new_hub(c, hubs_root, c.plan.title);
  hub.mounts.push_back(*c.plan.primary);
  auto mount = new_mount(c);
  if (!mount) return fail(std::move(mount.error()));
  hub.mounts.push_back(std::move(*mount));
  const std::string root_id = hub.root_worktree_id;
  task.hub = std::move(hub);
  c.new_hub = task.hub;
  if (auto built = ensure_synthetic_root(task, c.reg); !built) return built;
  c.reg.tasks.push_back(std::move(task));
  if (c.plan.agent_id) {
    auto agent = c.reg.agent_mut(*c.plan.agent_id);
    if (agent && (*agent)->worktree_id == c.plan.caller_worktree_id) {
      (*agent)->worktree_id = root_id;
      c.handles.push_back(**agent);
      c.restarts.push_back(*c.plan.agent_id);
    }
  }
  c.reg.sync_task_lead(c.plan.task_id);
  return {};
}

Result<void> carry_out(Carrying& c, const stdfs::path& hubs_root) {
  switch (c.plan.kind) {
    case Kind::already_mounted: {
      auto task = c.reg.task_mut(c.plan.task_id);
      if (!task) return fail(std::move(task.error()));
      return ensure_synthetic_root(**task, c.reg);
    }
    case Kind::reference:
    case Kind::feature: return carry_into_hub(c);
    case Kind::upgrade_worktree:
    case Kind::upgrade_bare: return carry_upgrade(c, hubs_root);
    case Kind::new_task: return carry_new_task(c, hubs_root);
  }
  return {};
}

Result<MountedRepo> settle(Carrying& c, registry::Change& change) {
  auto task = c.reg.task(c.plan.task_id);
  if (!task) return fail(std::move(task.error()));
  if ((*task)->hub) {
    std::vector<std::string> ids;
    for (const auto& m : (*task)->hub->mounts) ids.push_back(m.project_id);
    c.reg.record_lineup(ids);
  }
  if (auto saved = change.commit(c.shared.paths.registry()); !saved) return fail(std::move(saved.error()));
  MountedRepo out;
  out.task = registry::build_task_view(c.reg, **task);
  out.task_id = c.plan.task_id;
  if (out.task.hub) {
    const auto& views = out.task.hub->mounts;
    const auto found = std::ranges::find(views, c.plan.alias, &protocol::TaskMountView::alias);
    if (found != views.end()) out.mount = *found;
  }
  out.upgraded = c.plan.kind == Kind::upgrade_worktree || c.plan.kind == Kind::upgrade_bare ||
                 c.plan.kind == Kind::new_task;
  out.snapshot = registry::snapshot_bare(c.reg);
  return out;
}

// After a mount that failed, with the registry taken back: its hub folder as the registry has it
// again. A hub made for it goes whole; a hub it changed gets its links and brief rebuilt and loses
// the link of a mount the registry does not have. What cannot be put back is logged.
void take_back_hub_files(state::RuntimeState& shared, const registry::Registry& reg, const Carrying& c) {
  if (c.new_hub) {
    std::vector<std::string> aliases;
    for (const auto& m : c.new_hub->mounts) aliases.push_back(m.alias);
    tasks::remove_hub_folder(shared, c.new_hub->root_dir, aliases, c.new_hub->slug);
    return;
  }
  auto task = reg.task(c.plan.task_id);
  if (!task || !(*task)->hub || !folder_there((*task)->hub->root_dir)) return;
  const registry::TaskHub& hub = *(*task)->hub;
  if (!alias_taken(hub, c.plan.alias)) remove_symlink(hub.root_dir / c.plan.alias);
  if (auto rebuilt = ensure_synthetic_root(**task, reg); !rebuilt) {
    log::write_stderr(fmt::format("task_mount: the hub folder {} of a refused mount was not rebuilt: {}\n",
                                  hub.root_dir.string(), rebuilt.error().fmt()));
  }
}

}  // namespace hub_mount_impl

Result<const registry::WorktreeRec*> usable_main_worktree(const registry::ProjectRec& project) {
  if (project.worktrees.empty()) return fail(error::Error::unknown_worktree());
  const auto main = std::ranges::find_if(project.worktrees, &registry::WorktreeRec::is_main);
  const registry::WorktreeRec& tree = main != project.worktrees.end() ? *main : project.worktrees.front();
  if (tree.lost || !hub_mount_impl::folder_there(tree.path))
    return fail(missing_project_err(project, tree.path));
  return &tree;
}

Result<MountPlan> plan_mount(state::RuntimeState& shared, const params::Params& params) {
  using namespace hub_mount_impl;
  auto req = read_request(params);
  if (!req) return fail(std::move(req.error()));
  auto reg = shared.registry.lock();
  auto target = resolve_project(*reg, req->project);
  if (!target) return fail(std::move(target.error()));
  MountPlan plan;
  plan.target = **target;
  plan.branch = req->branch;
  if (req->branch && plan.target.kind == protocol::ProjectKind::folder) return fail(error::Error::not_git());

  const std::optional<std::string> caller = caller_worktree(*reg, *req);
  const registry::TaskRec* task = nullptr;
  if (req->task_ref) {
    auto found = resolve_task(*reg, *req->task_ref);
    if (!found) return fail(std::move(found.error()));
    task = *found;
  } else if (!caller) {
    return fail(error::Error::msg("missing task_id"));
  } else {
    task = reg->task_for_caller_worktree(*caller);
  }

  Result<void> planned;
  if (task == nullptr) {
    planned = plan_new_task(plan, *reg, *req, *caller);
  } else {
    plan.task_id = task->id;
    if (task->hub && req->branch) {
      planned = plan_feature(plan, *reg, *req, *task->hub);
    } else if (task->hub) {
      planned = plan_reference(plan, *req, *task->hub);
    } else if (task->worktree_id) {
      planned = plan_upgrade_worktree(plan, *reg, *req, *task->worktree_id);
    } else {
      planned = plan_upgrade_bare(plan, *reg, *req, *task);
    }
  }
  if (!planned) return fail(std::move(planned.error()));
  // An automatic alias grows with its counter: it too must still name a link in the hub folder.
  if (auto ok = validate_alias(plan.alias); !ok) return fail(std::move(ok.error()));
  if (plan.primary) {
    if (auto ok = validate_alias(plan.primary->alias); !ok) return fail(std::move(ok.error()));
  }
  return plan;
}

Result<MountedRepo> finish_mount(state::RuntimeState& shared, tasks::Host& host, MountPlan plan) {
  using namespace hub_mount_impl;
  // The worktree the mount makes: taken back unless it is registered when the mount ends.
  makings::Batch batch(shared.makings, "task_mount");
  std::optional<BranchWorktree> made;
  if (plan.branch && plan.kind != Kind::already_mounted) {
    auto on_disk = create_branch_worktree_on_disk(shared, plan.target, *plan.branch, plan.task_id);
    if (!on_disk) return fail(std::move(on_disk.error()));
    made = std::move(*on_disk);
  }
  const stdfs::path hubs_root = git::expand_tilde(tasks::tasks_hub_root(shared));

  Result<MountedRepo> out;
  std::optional<tasks::SetupLaunch> launch;
  std::vector<registry::AgentRec> handles;
  {
    auto reg = shared.registry.lock();
    // A mount that fails records nothing: the registry goes back to what it was, and so does the
    // hub folder.
    registry::Change change(*reg);
    Carrying c{shared, *reg, plan, std::move(made), std::nullopt, {}, {}, std::nullopt};
    auto carried = carry_out(c, hubs_root);
    if (carried) {
      out = settle(c, change);
    } else {
      change.take_back();
      out = fail(std::move(carried.error()));
    }
    if (!out) {
      take_back_hub_files(shared, *reg, c);
    } else {
      launch = std::move(c.launch);
      handles = std::move(c.handles);
      if (!c.restarts.empty()) {
        auto sup = shared.supervisor.lock();
        for (const auto& agent : c.restarts) mark_for_hub(*sup, agent);
      }
    }
  }
  // Nor does it leave on disk what it made: the batch takes that back.
  if (!out) return out;
  for (const auto& agent : handles) (void)registry::persist_handle(shared.paths, agent);
  tasks::emit_registry(shared);
  if (launch) tasks::launch_setup(shared, host, std::move(*launch));
  if (plan.kind == Kind::new_task) {
    tasks::emit_task(shared, "task.created", plan.task_id, tasks::created_key(plan.task_id), {});
  } else if (out->upgraded) {
    tasks::emit_task(shared, "task.updated", plan.task_id, std::nullopt,
                     {{"changes", Json::array({"mounts"})}});
  }
  return out;
}

Result<MountedRepo> mount(state::RuntimeState& shared, tasks::Host& host, const params::Params& params) {
  auto plan = plan_mount(shared, params);
  if (!plan) return fail(std::move(plan.error()));
  return finish_mount(shared, host, std::move(*plan));
}

}  // namespace talvo::task_hub
