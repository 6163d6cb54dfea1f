#include "tasks/worktrees/create_worktree.h"

#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/system/fs.h"
#include "core/makings/makings.h"
#include "git/git.h"
#include "github/github.h"
#include "tasks/records/branch_names.h"
#include "tasks/records/ops.h"
#include "tasks/records/tasks.h"
#include "tasks/worktrees/branch_worktree.h"
#include "tasks/worktrees/setup.h"
#include "wire/snapshot.h"

namespace talvo::tasks {
namespace create_worktree_impl {

// How many generated names an automatic branch tries before the last one is taken unchecked.
constexpr int kAutoAttempts = 8;

// The request as read, before anything is looked up.
struct Request {
  std::string project_id;
  std::string label;
  std::string branch;
  bool auto_branch = false;
  std::optional<std::string> task_id;
  std::optional<registry::WorkItemRef> work_item;
  std::optional<std::string> title;
  std::optional<std::string> brief;
  bool title_locked = true;
};

// A registered worktree of the project is on the branch already.
struct Existing {
  std::string worktree_id;
};

// The worktree the step put on disk.
struct Fresh {
  std::filesystem::path folder;
  std::string branch;  // local: without the remote's name in front
  bool existed = false;
  bool reclaimed = false;
  bool from_fork = false;
};

using Made = std::variant<Existing, Fresh>;

// The name git would take for the branch, as written and without its remote part, both checked
// before they name a folder or reach git.
Result<void> check_names(const std::filesystem::path& repo, std::string_view branch, std::string_view local) {
  if (auto ok = git::check_branch_name(repo, branch); !ok) return ok;
  if (local != branch) return git::check_branch_name(repo, local);
  return {};
}

// The creation step: everything that runs git, with no lock held.
Result<Made> put_on_disk(state::RuntimeState& shared, const registry::ProjectRec& project, std::string branch,
                         bool auto_branch, const std::optional<std::string>& pr_number) {
  std::string remote = "origin";
  if (pr_number) {
    auto head = github::resolve_pr_branch(project.path, *pr_number);
    if (!head) return fail(std::move(head.error()));
    branch = std::move(head->branch);
    remote = std::move(head->remote);
  }
  const bool from_fork = remote != "origin";
  const std::string remote_prefix = remote + "/";
  if (auto ok = check_names(project.path, branch, text::strip_prefixes(branch, remote_prefix)); !ok) {
    return fail(std::move(ok.error()));
  }

  const std::string group = worktree_group_name(project);
  if (auto_branch) {
    for (int attempt = 0; attempt < kAutoAttempts; ++attempt) {
      const auto folder = shared.worktree_dest(project, group, git::branch_dir_name(branch));
      const auto taken = git::branch_exists_on(project.path, branch, remote);
      if (!taken) return fail(std::move(taken.error()));
      if (!*taken && !fs::exists(folder)) break;
      branch = new_auto_task_branch();
    }
  }
  std::string local(text::strip_prefixes(branch, remote_prefix));

  auto listed = git::list_worktrees(project.path);
  if (!listed) return fail(std::move(listed.error()));
  for (const git::WorktreeInfo& entry : *listed) {
    if (entry.branch != local) continue;
    for (const registry::WorktreeRec& w : project.worktrees) {
      if (!w.hidden && git::same_path(entry.path, w.path)) return Existing{w.id};
    }
    break;
  }

  const auto folder = shared.worktree_dest(project, group, git::branch_dir_name(branch));
  // Asked before a worktree is moved, so that a failed look-up leaves nothing moved.
  const auto existed = git::branch_exists_on(project.path, branch, remote);
  if (!existed) return fail(std::move(existed.error()));
  auto moved = git::reclaim_branch(project.path, local, folder);
  if (!moved) return fail(std::move(moved.error()));
  if (*moved) return Fresh{std::move(**moved), std::move(local), *existed, true, from_fork};

  auto added =
      makings::make(makings::Want::on_branch(project.path, folder, branch, project.base_branch, remote));
  if (!added) return fail(std::move(added.error()));
  return Fresh{std::move(added->folder), std::move(local), added->existed, false, from_fork};
}

// Reads the params up to the point where the registry must be consulted.
Result<Request> read_request(const params::Params& params) {
  Request req;
  auto project_id = params.text("project_id");
  if (!project_id) return fail(std::move(project_id.error()));
  req.project_id = std::move(*project_id);
  req.auto_branch = params.flag("auto_branch");
  auto label = params.opt_text("label");
  auto branch = params.opt_text("branch");
  if (!req.auto_branch || branch) {
    if (!label || !branch) return fail(error::Error::msg("label and branch are required"));
    req.label = std::move(*label);
    req.branch = std::move(*branch);
  } else {
    req.branch = new_auto_task_branch();
    req.label = label ? std::move(*label) : req.branch;
  }
  return req;
}

// Reads what only matters once the project is known to be usable: the work item, the task and
// what a task made here gets.
Result<void> read_task_part(const params::Params& params, Request& req) {
  if (const Json* item = params.present("work_item")) {
    auto read = json::from_value<registry::WorkItemRef>(*item);
    if (!read) return fail(error::Error::msg(fmt::format("bad work_item: {}", read.error().fmt())));
    req.work_item = std::move(*read);
  }
  req.task_id = params.any_text("task_id");
  req.title = params.trimmed("title");
  const Json* brief = params.member("brief");
  req.brief = params.trimmed(brief != nullptr && brief->is_string() ? "brief" : "notes");
  req.title_locked = params.boolean("title_locked").value_or(true);
  return {};
}

// Everything the step needs, copied out under the registry lock, or the answer when the bound
// task's worktree can be handed back.
struct Prepared {
  registry::ProjectRec project;
  std::optional<std::string> pr_number;
  // The bound task's worktree when it may still be alive: it is handed back when its folder is.
  struct Alive {
    std::string worktree_id;
    std::filesystem::path folder;
    std::string task_id;
  };
  std::optional<Alive> alive;
};

Result<Prepared> prepare(state::RuntimeState& shared, const params::Params& params, Request& req) {
  (void)promote_git(shared);
  auto reg = shared.registry.lock();
  auto found = reg->project(req.project_id);
  if (!found) return fail(std::move(found.error()));
  Prepared out{**found, std::nullopt, std::nullopt};
  if (out.project.kind == protocol::ProjectKind::folder) return fail(error::Error::not_git());
  if (!fs::exists(out.project.path)) {
    return fail(error::Error::msg(fmt::format("This project folder is gone: {}", out.project.path.string())));
  }
  if (auto ok = read_task_part(params, req); !ok) return fail(std::move(ok.error()));

  std::optional<registry::WorkItemRef> item = req.work_item;
  const registry::TaskRec* bound = nullptr;
  if (req.task_id) {
    auto task = reg->task(*req.task_id);
    if (!task) return fail(std::move(task.error()));
    bound = *task;
    if (!item && !bound->sources.empty() && bound->sources.front().kind == "pr")
      item = bound->sources.front();
  } else if (item) {
    bound = reg->find_task_by_source(out.project.id, *item);
  }
  if (item && item->kind == "pr") out.pr_number = item->id;

  if (bound != nullptr && bound->worktree_id) {
    auto tree = reg->worktree(*bound->worktree_id);
    if (tree && !(*tree)->lost) out.alive = Prepared::Alive{(*tree)->id, (*tree)->path, bound->id};
  }
  return out;
}

// Registers the worktree the step made and binds it to its task, under the registry lock; the
// snapshot is taken after the save. `launch` gets the setup to start, `made_task` the task made
// here. A save that fails takes all of it back: the worktree stays unregistered, for the request's
// batch to take back.
Result<CreatedWorktree> register_fresh(state::RuntimeState& shared, const Request& req,
                                       const registry::ProjectRec& project, const Fresh& fresh,
                                       std::optional<SetupLaunch>& launch,
                                       std::optional<std::string>& made_task) {
  auto reg = shared.registry.lock();
  registry::Change change(*reg);
  const bool auto_named = req.auto_branch && req.label.size() > 4 && req.label.starts_with("task-");
  auto id = reg->add_worktree(project.id, fresh.folder, auto_named ? fresh.branch : req.label, false);
  if (!id) return fail(std::move(id.error()));
  auto script = setup_for_new_worktree(project, fresh.reclaimed, fresh.from_fork);
  registry::WorktreeRec* tree = *reg->worktree_mut(*id);
  if (script) {
    tree->setup = protocol::Setup::running();
    launch = SetupLaunch{*id, fresh.folder, project.path, std::move(*script)};
  }

  // The named task may have been deleted while git ran: the worktree is still registered, bound to
  // no task (a link to a task that is gone would dangle).
  std::optional<std::string> task_id;
  if (req.task_id) {
    if (reg->task(*req.task_id)) task_id = *req.task_id;
  } else if (req.work_item) {
    if (const auto* known = reg->find_task_by_source(project.id, *req.work_item)) {
      task_id = known->id;
    } else {
      task_id = reg->add_task_opt(project.id, std::nullopt, req.brief, {*req.work_item});
      made_task = task_id;
    }
  } else {
    const std::string title = req.title ? *req.title : std::string(text::trim(req.label));
    task_id = reg->add_task_opt(project.id, title, req.brief, {});
    registry::TaskRec& made = **reg->task_mut(*task_id);
    made.title_locked = req.title_locked;
    made.stage = registry::Stage::in_progress;
    made_task = task_id;
  }
  if (task_id) {
    tree = *reg->worktree_mut(*id);
    tree->task = task_id;
    registry::TaskRec& bound = **reg->task_mut(*task_id);
    bound.worktree_id = *id;
    bound.branch = fresh.branch;
  }

  if (auto saved = change.commit(shared.paths.registry()); !saved) {
    launch.reset();
    made_task.reset();
    return fail(std::move(saved.error()));
  }
  return CreatedWorktree{*id, task_id, fresh.existed, registry::snapshot_bare(*reg)};
}

}  // namespace create_worktree_impl

Result<CreatedWorktree> create_worktree(state::RuntimeState& shared, Host& host,
                                        const params::Params& params) {
  using namespace create_worktree_impl;
  auto req = read_request(params);
  if (!req) return fail(std::move(req.error()));
  auto prepared = prepare(shared, params, *req);
  if (!prepared) return fail(std::move(prepared.error()));

  // The bound task's worktree comes back when its folder is still there.
  if (const auto& alive = prepared->alive; alive && fs::exists(alive->folder)) {
    auto reg = shared.registry.lock();
    return CreatedWorktree{alive->worktree_id, alive->task_id, true, registry::snapshot_bare(*reg)};
  }

  // A worktree made here that is not registered when the request ends is taken back.
  makings::Batch batch(shared.makings, "create_worktree");
  auto made = put_on_disk(shared, prepared->project, req->branch, req->auto_branch, prepared->pr_number);
  if (!made) return fail(std::move(made.error()));

  if (const auto* existing = std::get_if<Existing>(&*made)) {
    auto reg = shared.registry.lock();
    CreatedWorktree out{existing->worktree_id, std::nullopt, true, registry::snapshot_bare(*reg)};
    if (auto tree = reg->worktree(existing->worktree_id)) out.task_id = (*tree)->task;
    return out;
  }

  std::optional<SetupLaunch> launch;
  std::optional<std::string> made_task;
  auto created = register_fresh(shared, *req, prepared->project, std::get<Fresh>(*made), launch, made_task);
  if (!created) return fail(std::move(created.error()));
  emit_registry(shared);
  if (launch) launch_setup(shared, host, std::move(*launch));
  if (made_task) emit_task(shared, "task.created", *made_task, created_key(*made_task), {});
  return created;
}

std::optional<std::string> task_create_repo(const std::filesystem::path& project_dir) {
  if (auto cached = github::cached_repo(project_dir)) return cached;
  return github::repo_of(project_dir);
}

Result<PromotedWorktree> promote_worktree(state::RuntimeState& shared, const PromoteWorktree& in) {
  std::string branch = in.branch;
  if (in.generated) {
    const auto taken = git::branch_exists_on(in.project->path, branch, "origin");
    if (!taken) return fail(std::move(taken.error()));
    if (*taken) branch = fmt::format("{}-{}", branch, in.suffix);
  }
  auto made = task_hub::create_branch_worktree_on_disk(shared, *in.project, branch, "");
  if (!made) return fail(std::move(made.error()));
  return PromotedWorktree{std::move(made->folder), made->reused,
                          std::string(text::strip_prefixes(text::trim(branch), "origin/"))};
}

}  // namespace talvo::tasks
