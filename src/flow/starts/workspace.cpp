/*
 * Gives a run the folders it works in and records them in the registry, and later clears out what
 * runs left behind when their state was never saved. A run borrows its task's hub or worktree,
 * gets a worktree of one project, or gets a hub folder that links one folder per project; new git
 * worktrees are made first and recorded second. Registry data is copied out under its lock, and
 * the lock is released before git or GitHub is asked, so facts read earlier are checked again
 * where they matter. The clearing pass works the other way round: it compares what git lists with
 * what runs, tasks and registry records name, and reserves a run's id while it removes that run's
 * worktree.
 */
#include "flow/starts/workspace.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/common/text.h"
#include "core/makings/makings.h"
#include "core/removals/removals.h"
#include "git/git.h"
#include "github/github.h"
#include "store/flows/flow_validate.h"
#include "store/registry/registry.h"
#include "tasks/records/fixed_worktree.h"
#include "tasks/records/task_hub.h"
#include "wire/server.h"

namespace talvo::flow {

namespace stdfs = std::filesystem;

namespace workspace_impl {

error::Error no_project(std::string_view ref) {
  return error::Error::msg(fmt::format("No Project named {}.", ref));
}

// A record counts when it is not marked lost and its path is a directory right now. The
// `error_code` overload turns a failed check into false instead of an exception.
bool usable(const registry::WorktreeRec& w) {
  std::error_code ec;
  return !w.lost && stdfs::is_directory(w.path, ec);
}

// Makes the run's worktree at `dest` on `branch` through the makings record, kept by the run:
// the existing branch of `remote` when there is one, else a new branch from the project's base.
Result<stdfs::path> add_run_worktree(const registry::ProjectRec& project, const stdfs::path& dest,
                                     const std::string& branch, std::string_view remote,
                                     std::string_view run_id) {
  auto want = makings::Want::on_branch(project.path, dest, branch, project.base_branch, std::string(remote));
  want.keeper = makings::Keeper::run;
  want.run = run_id;
  auto made = makings::make(want);
  if (!made) return fail(std::move(made.error()));
  // Callers record the folder the making reports rather than `dest`, so the registry names the
  // place that was really used.
  return std::move(made->folder);
}

// Records the run's worktree under its project (hidden, on the task when given) and saves.
Result<std::string> record_run_worktree(state::RuntimeState& shared, std::string_view project_id,
                                        const stdfs::path& folder, std::string name,
                                        const std::optional<std::string>& task_id,
                                        const std::optional<std::string>& task_branch) {
  // Held until the function returns, so finding the project, adding the record, updating the task
  // and saving are one step to others who take this lock.
  auto reg = shared.registry.lock();
  registry::Change change(*reg);
  auto project = reg->project_mut(project_id);
  if (!project) return fail(std::move(project.error()));
  registry::WorktreeRec wt;
  wt.id = registry::new_id();
  wt.path = folder;
  wt.name = std::move(name);
  wt.hidden = true;
  wt.task = task_id;
  (*project)->worktrees.push_back(wt);
  // A task has room for one worktree and one branch, so it is pointed at this worktree just when
  // the caller passes a branch. `multi_workspace` makes several worktrees and passes none; there
  // `wt.task` is the sole link. A task that is gone does not fail the call: the worktree is still
  // recorded.
  if (task_branch && task_id) {
    if (auto task = reg->task_mut(*task_id)) {
      (*task)->worktree_id = wt.id;
      (*task)->branch = *task_branch;
    }
  }
  // The worktree is already on disk here. A failed save is returned without removing it; leftovers
  // of that kind are what `sweep_unsaved_run_worktrees` looks for.
  if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
  return wt.id;
}

// Asks git which branch is checked out in `folder`. A failed call or blank output gives none, and
// the caller then leaves the mount without a branch instead of failing.
std::optional<std::string> head_branch(const stdfs::path& folder) {
  auto out = git::git(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!out) return std::nullopt;
  std::string branch(text::trim(*out));
  if (branch.empty()) return std::nullopt;
  return branch;
}

// One worktree or folder per project under the run's hub folder, each linked there by its alias.
Result<RunWorkspace> multi_workspace(state::RuntimeState& shared, const std::optional<stdfs::path>& run_dir,
                                     const std::optional<std::string>& task_id,
                                     const std::vector<std::string>& refs, std::string_view run_id) {
  // Without a run folder there is no place for the hub, so this is settled before anything is
  // created.
  if (!run_dir) return fail(error::Error::msg(fmt::format("No run {}.", run_id)));
  const stdfs::path hub = *run_dir / "hub";
  std::error_code ec;
  stdfs::create_directories(hub, ec);
  if (ec) return fail(error::Error::io(ec.message()));
  auto hub_id = ensure_fixed_worktree(shared, hub);
  if (!hub_id) return fail(std::move(hub_id.error()));
  std::vector<registry::ProjectRec> projects;
  std::vector<std::string> aliases;
  {
    // All refs are resolved before the first worktree is made, so an unknown project stops the
    // start with just the hub in place. The records are copied because the pointers must not be
    // used once the lock is gone, and the lock has to go because `record_run_worktree` takes it
    // again in the loop below.
    auto reg = shared.registry.lock();
    std::vector<const registry::ProjectRec*> found;
    for (const auto& ref : refs) {
      const registry::ProjectRec* p = reg->resolve_project(ref);
      if (p == nullptr) return fail(no_project(ref));
      found.push_back(p);
    }
    // Aliases are worked out from the whole list at once and stay in step with `projects`:
    // `aliases[i]` belongs to `projects[i]`.
    aliases = multi_mount_aliases(found);
    for (const auto* p : found) projects.push_back(*p);
  }
  RunWorkspace out{.workdir = hub, .worktree_id = *hub_id};
  const std::string short_run = std::string(run_id.substr(1));
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const auto& project = projects[i];
    RunMount mount{.alias = aliases[i], .project_id = project.id};
    // A project that is not git has no worktrees to make, so its own folder is mounted. `branch`
    // and `is_git` keep their defaults, and the run shares that folder with whoever else uses it.
    if (project.kind != protocol::ProjectKind::git) {
      auto id = ensure_fixed_worktree(shared, project.path);
      if (!id) return fail(std::move(id.error()));
      mount.worktree_id = *id;
      mount.path = project.path.string();
    } else {
      // Run "r1a2b3c4d" with alias "api" gives the folder name "run-1a2b3c4d-api" and the branch
      // "vesk/run-1a2b3c4d-api". `run_of_branch` and `at_run_place` read this pattern back, so the
      // three must change together.
      const std::string name = fmt::format("run-{}-{}", short_run, mount.alias);
      const std::string branch = "vesk/" + name;
      auto created = add_run_worktree(project, shared.worktree_dest(project, mount.alias, name), branch,
                                      "origin", run_id);
      if (!created) return fail(std::move(created.error()));
      auto id = record_run_worktree(shared, project.id, *created, name, task_id, std::nullopt);
      if (!id) return fail(std::move(id.error()));
      mount.worktree_id = *id;
      mount.path = created->string();
      mount.branch = branch;
      mount.is_git = true;
    }
    // The alias is the link's name inside the hub, so two mounts with the same alias would claim
    // the same link.
    if (auto linked = task_hub::sync_symlink(hub / mount.alias, mount.path); !linked)
      return fail(std::move(linked.error()));
    out.mounts.push_back(std::move(mount));
  }
  return out;
}

// The run a run worktree's branch was made for: "vesk/run-<short id>" and
// "vesk/run-<short id>-<alias>" name run "r<short id>" (eight hexadecimal digits, as `new_run_id`
// draws them); none for any other branch.
std::optional<std::string> run_of_branch(std::string_view branch) {
  constexpr std::string_view kPrefix = "vesk/run-";
  if (!branch.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = branch.substr(kPrefix.size());
  // For "vesk/run-1a2b3c4d-api" the rest is "1a2b3c4d-api", the dash is at index 8 and the short
  // id is "1a2b3c4d", giving "r1a2b3c4d". Without a dash `find` returns `npos` and `substr` takes
  // the whole rest, which covers the form with no alias.
  const std::string_view short_id = rest.substr(0, rest.find('-'));
  const bool hex =
      std::ranges::all_of(short_id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  // `all_of` is true for an empty range, so the length test is what rejects a bare "vesk/run-".
  // Uppercase digits are rejected too.
  if (short_id.size() != 8 || !hex) return std::nullopt;
  return "r" + std::string(short_id);
}

// What start-up must leave alone: the folders and branches that a run's state or a registry
// record names, and the runs whose state is on disk.
struct Kept {
  std::vector<stdfs::path> folders;
  std::set<std::string> branches;
  std::set<std::string> runs;

  // A linear scan with `git::same_path` instead of a set lookup, so that the comparison of folders
  // is the same one `at_run_place` uses.
  bool holds_folder(const stdfs::path& folder) const {
    return std::ranges::any_of(folders, [&](const stdfs::path& f) { return git::same_path(f, folder); });
  }
};

// Reads both structures under locks the caller holds and returns copies, so the result can be used
// after the locks are released. It is a snapshot: runs begun afterwards are not in it.
Kept kept_by(const Engine& engine, const registry::Registry& reg) {
  Kept kept;
  const auto keep_branch = [&](const std::optional<std::string>& branch) {
    if (branch) kept.branches.insert(*branch);
  };
  for (const auto& [id, run] : engine.runs) {
    kept.runs.insert(id);
    kept.folders.emplace_back(run.workdir);
    keep_branch(run.branch);
    for (const auto& m : run.mounts) {
      kept.folders.emplace_back(m.path);
      keep_branch(m.branch);
    }
    for (const auto& scope : run.scopes) {
      kept.folders.emplace_back(scope.workdir);
      keep_branch(scope.branch);
    }
  }
  // Worktree records count whether or not they are hidden or marked lost: a path the registry
  // names is not the sweep's to remove.
  for (const auto& p : reg.projects) {
    kept.folders.push_back(p.path);
    for (const auto& w : p.worktrees) kept.folders.push_back(w.path);
  }
  // `record_run_worktree` can write a run's branch onto its task. Keeping task branches here means
  // the branch outlives the run's worktree while a task still names it.
  for (const auto& t : reg.tasks) {
    keep_branch(t.branch);
    if (t.hub) kept.folders.push_back(t.hub->root_dir);
  }
  return kept;
}

// Whether `folder` is where a run start puts a worktree of `project` named after `branch`:
// <the project's worktree folder>/<name>, else <worktree root>/<project or alias>/<name>, with
// the branch vesk/<name>.
bool at_run_place(const registry::ProjectRec& project, const stdfs::path& root, const stdfs::path& folder,
                  std::string_view branch) {
  // The folder "run-1a2b3c4d" on branch "vesk/run-1a2b3c4d" passes; the same branch checked out in
  // a folder called "mine" does not, so a worktree placed elsewhere by hand is left alone.
  if ("vesk/" + folder.filename().string() != branch) return false;
  if (project.worktree_dir) return git::same_path(folder.parent_path(), *project.worktree_dir);
  // For <root>/api/run-1a2b3c4d the parent of the parent is the root. The middle name is not
  // compared, since it may be the project's folder name or an alias.
  return git::same_path(folder.parent_path().parent_path(), root);
}

}  // namespace workspace_impl

// Works from a snapshot, then runs git with neither the engine nor the registry locked, and asks
// the live engine again through `hold` just before removing. Whatever cannot be established, such
// as a project whose worktrees cannot be listed, is skipped and its folders stay.
void sweep_unsaved_run_worktrees(state::RuntimeState& shared) {
  using namespace workspace_impl;
  std::vector<registry::ProjectRec> projects;
  Kept kept;
  {
    // Both locks are held together so that runs and records belong to the same moment. The engine
    // comes before the registry; taking the two in the opposite order elsewhere could deadlock.
    const auto engine = shared.flows.lock();
    const auto reg = shared.registry.lock();
    kept = kept_by(*engine, *reg);
    for (const auto& p : reg->projects) {
      if (p.kind == protocol::ProjectKind::git) projects.push_back(p);
    }
  }
  // Whether the run is still one that was never saved, and nothing starts it now: its id is then
  // held until its worktree is out.
  const auto hold = [&](const std::string& run_id) {
    // The snapshot may be old by now, so the run is looked up again. The check and the entry in
    // `swept` happen under one engine lock, which leaves no gap for a start to slip in between
    // them.
    auto engine = shared.flows.lock();
    if (engine->runs.contains(run_id) || engine->steps.holds_id(run_id)) return false;
    // A run whose state cannot be read is still a run: its folders stay.
    std::error_code ec;
    if (const auto dir = engine->run_dir(run_id); !dir || stdfs::exists(*dir / "state.json", ec))
      return false;
    engine->steps.swept.insert(run_id);
    return true;
  };
  // Gives back the id that `hold` entered. Both ways out of the loop body after a successful
  // `hold` call this; a new early exit must do so as well, or the id stays reserved.
  const auto let_go = [&](const std::string& run_id) { shared.flows.lock()->steps.swept.erase(run_id); };
  // The value is copied out in one expression, so the settings lock is released at its end and is
  // not held while git runs.
  const stdfs::path root = shared.settings.lock()->worktree_root.value_or(shared.paths.worktrees);
  for (const auto& project : projects) {
    auto listed = git::list_worktrees(project.path);
    if (!listed) continue;
    for (const auto& w : *listed) {
      // The main worktree is the project itself, and one without a branch cannot be traced to a
      // run by name.
      if (w.is_main || !w.branch) continue;
      const auto run_id = run_of_branch(*w.branch);
      if (!run_id || kept.runs.contains(*run_id)) continue;
      const stdfs::path folder = w.path;
      if (!at_run_place(project, root, folder, *w.branch) || kept.holds_folder(folder)) continue;
      // A worktree whose folder is gone is git's to prune; nothing of it is on the disk.
      std::error_code ec;
      if (!stdfs::is_directory(folder, ec)) continue;
      // Comes after the cheaper tests, so an id is reserved just for a worktree that is about to
      // be removed.
      if (!hold(*run_id)) continue;
      const std::vector<removals::Tree> trees{{project.path, folder, std::nullopt}};
      auto removed = removals::check_trees(trees);
      // Removal is tried only if the check passed. A failure of either lands in the branch below,
      // which releases the id, logs the reason and goes on to the next worktree.
      if (removed) removed = removals::remove_trees(shared.remover, trees, true);
      if (!removed) {
        let_go(*run_id);
        server::life(fmt::format("run worktree {} of run {}, which was never saved, stays: {}",
                                 folder.string(), *run_id, removed.error().fmt()));
        continue;
      }
      // The worktree has to be gone first, because git refuses to delete a branch that is checked
      // out in one. A branch that a run or a task names is kept, and so is one git fails to
      // delete; both are logged as kept.
      const bool own_branch = !kept.branches.contains(*w.branch);
      if (own_branch && git::delete_branch(project.path, *w.branch)) {
        server::life(fmt::format("removed run worktree {} and its branch {}: run {} was never saved",
                                 folder.string(), *w.branch, *run_id));
      } else {
        server::life(fmt::format("removed run worktree {}, kept its branch {}: run {} was never saved",
                                 folder.string(), *w.branch, *run_id));
      }
      let_go(*run_id);
    }
  }
}

// Drops the registry records of hub folders whose run was never saved. Only records change: the
// folders themselves are not touched here.
void forget_unsaved_hubs(state::RuntimeState& shared) {
  const auto view = shared.flows.view();
  // The run whose hub folder `folder` is, when it is one and that run was never saved.
  const auto unsaved_run = [&](const stdfs::path& folder) -> std::optional<std::string> {
    // The shape looked for is <runs_dir>/r1a2b3c4d/hub, the place where `multi_workspace` puts it.
    // The run id is then the name of the folder in the middle.
    if (folder.filename() != "hub" || folder.parent_path().parent_path() != view->runs_dir)
      return std::nullopt;
    const std::string run_id = folder.parent_path().filename().string();
    const auto dir = view->run_dir(run_id);
    std::error_code ec;
    // In doubt the record stays. A file that is simply missing leaves `ec` clear, so a set `ec`
    // means the check itself failed, and that is treated like a run that exists.
    if (!dir || view->run(run_id) || stdfs::exists(*dir / "state.json", ec) || ec) return std::nullopt;
    return run_id;
  };
  auto reg = shared.registry.lock();
  registry::Change change(*reg);
  std::vector<std::pair<stdfs::path, std::string>> forgotten;
  // The predicate also notes what it drops, with a copy of the path, because the record is gone by
  // the time the log lines are written.
  std::erase_if(reg->projects, [&](const registry::ProjectRec& p) {
    if (!p.hidden || p.kind == protocol::ProjectKind::git) return false;
    const auto run_id = unsaved_run(p.path);
    if (run_id) forgotten.emplace_back(p.path, *run_id);
    return run_id.has_value();
  });
  if (forgotten.empty()) return;
  // The log lines about forgotten hubs follow the save, so they report what has reached the disk.
  if (auto saved = change.commit(shared.paths.registry()); !saved) {
    server::life(
        fmt::format("the records of {} hub folder(s) of runs never saved stay until a later start: {}",
                    forgotten.size(), saved.error().fmt()));
    return;
  }
  for (const auto& [folder, run_id] : forgotten)
    server::life(fmt::format("forgot the hub folder {}: run {} was never saved", folder.string(), run_id));
}

// Makes and records one worktree for the run, on a pull request's branch when the task came from
// one and otherwise on a branch named after the run.
Result<SingleWorkspace> create_single_worktree_for_run(state::RuntimeState& shared,
                                                       const std::optional<std::string>& task_id,
                                                       std::string_view run_id,
                                                       std::string_view project_ref) {
  using namespace workspace_impl;
  registry::ProjectRec project;
  std::string dir_name;
  std::optional<std::string> pr;
  {
    auto reg = shared.registry.lock();
    const registry::ProjectRec* found = reg->resolve_project(project_ref);
    if (found == nullptr) return fail(no_project(project_ref));
    project = *found;
    dir_name = project.dir_name();
    if (task_id) {
      // Just the first source decides. A task that cannot be found leaves `pr` empty, and the run
      // gets a branch of its own.
      if (auto task = reg->task(*task_id);
          task && !(*task)->sources.empty() && (*task)->sources.front().kind == "pr")
        pr = (*task)->sources.front().id;
    }
  }
  // Run "r1a2b3c4d" gives the folder "run-1a2b3c4d" and the branch "vesk/run-1a2b3c4d", with no
  // alias, since there is one project.
  const std::string name = fmt::format("run-{}", run_id.substr(1));
  std::string branch = "vesk/" + name;
  std::string remote = "origin";
  // A pull request replaces the branch and the remote but not the folder name. With a head branch
  // "fix-login" the folder is still "run-1a2b3c4d", and as that branch does not follow the run
  // pattern, the sweep passes the worktree by.
  if (pr) {
    auto head = github::resolve_pr_branch(project.path, *pr);
    if (!head) return fail(std::move(head.error()));
    // The name comes from the pull request, not from this program, so it is checked before it is
    // handed to git as a branch.
    if (auto ok = git::check_branch_name(project.path, head->branch); !ok) return fail(std::move(ok.error()));
    branch = std::move(head->branch);
    remote = std::move(head->remote);
  }
  auto created =
      add_run_worktree(project, shared.worktree_dest(project, dir_name, name), branch, remote, run_id);
  if (!created) return fail(std::move(created.error()));
  // Passing the branch also sets the task's worktree and branch, so a later run of the same task
  // finds `t.worktree_id` in `setup_multi_run_workspace` and borrows this worktree.
  auto id = record_run_worktree(shared, project.id, *created, name, task_id, branch);
  if (!id) return fail(std::move(id.error()));
  return SingleWorkspace{*created, std::move(*id), project.path, std::move(branch)};
}

// The first match decides: without a task, the listed projects; then the task's hub, the task's
// worktree, the listed projects, and last the task's own project. A task that already has a hub or
// worktree therefore overrides `projects`.
Result<RunWorkspace> setup_multi_run_workspace(state::RuntimeState& shared,
                                               const std::optional<stdfs::path>& run_dir,
                                               const std::optional<std::string>& task_id,
                                               const std::vector<std::string>& projects,
                                               std::string_view run_id) {
  using namespace workspace_impl;
  if (!task_id) {
    if (projects.empty())
      return fail(error::Error::msg(
          "This agentflow follows a triggering task; pick a task or configure repositories on it."));
    return multi_workspace(shared, run_dir, task_id, projects, run_id);
  }
  // Describes folders that belong to the task and is returned only when `follows_task` is set. The
  // other paths build a fresh workspace without these two flags.
  RunWorkspace out{.touched = true, .borrowed = true};
  std::optional<std::string> project_id;
  bool follows_task = false;  // the task's own hub or worktree
  {
    auto reg = shared.registry.lock();
    auto task = reg->task(*task_id);
    if (!task) return fail(std::move(task.error()));
    const registry::TaskRec& t = **task;
    std::error_code ec;
    if (t.hub) {
      if (!stdfs::is_directory(t.hub->root_dir, ec))
        return fail(
            error::Error::msg(fmt::format("Task hub folder doesn't exist: {}", t.hub->root_dir.string())));
      // One mount that is lost or missing fails the whole workspace, so a run does not begin with
      // part of its task's folders.
      for (const auto& m : t.hub->mounts) {
        auto wt = reg->worktree(m.worktree_id);
        if (!wt) return fail(std::move(wt.error()));
        if (!usable(**wt))
          return fail(
              error::Error::msg(fmt::format("Task mount folder doesn't exist: {}", (*wt)->path.string())));
        // A missing project is tolerated, unlike a missing worktree: the mount is then treated as
        // not git and no branch is looked up for it.
        auto p = reg->project(m.project_id);
        out.mounts.push_back(RunMount{.alias = m.alias,
                                      .project_id = m.project_id,
                                      .worktree_id = m.worktree_id,
                                      .path = (*wt)->path.string(),
                                      .is_git = p && (*p)->kind == protocol::ProjectKind::git});
      }
      out.workdir = t.hub->root_dir;
      out.worktree_id = t.hub->root_worktree_id;
      follows_task = true;
    } else if (t.worktree_id) {
      auto wt = reg->worktree(*t.worktree_id);
      if (!wt) return fail(std::move(wt.error()));
      if (!usable(**wt))
        return fail(
            error::Error::msg(fmt::format("Task worktree folder doesn't exist: {}", (*wt)->path.string())));
      auto p = reg->project_for_worktree(*t.worktree_id);
      if (!p) return fail(std::move(p.error()));
      out.mounts.push_back(RunMount{.alias = (*p)->dir_name(),
                                    .project_id = (*p)->id,
                                    .worktree_id = (*wt)->id,
                                    .path = (*wt)->path.string(),
                                    .branch = t.branch,
                                    .is_git = (*p)->kind == protocol::ProjectKind::git});
      out.workdir = (*wt)->path;
      out.worktree_id = (*wt)->id;
      follows_task = true;
    } else if (projects.empty()) {
      // Reached when the task has neither hub nor worktree and no projects were listed.
      // `project_id` is set here alone, so further down it marks the case of a single project.
      if (!t.project_id)
        return fail(error::Error::msg("This task has no active worktree or multi-repo hub yet."));
      project_id = t.project_id;
    }
  }
  if (follows_task) {
    // `head_branch` runs git, so it waits until the registry lock is released. Hub mounts arrive
    // here without a branch; a worktree whose task names a branch keeps that one.
    for (auto& m : out.mounts) {
      if (m.is_git && !m.branch) m.branch = head_branch(m.path);
    }
    return out;
  }
  if (!project_id) return multi_workspace(shared, run_dir, task_id, projects, run_id);

  registry::ProjectRec project;
  {
    // The lock was released in between, so the project is looked up afresh and may turn out to be
    // gone.
    auto reg = shared.registry.lock();
    auto p = reg->project(*project_id);
    if (!p) return fail(std::move(p.error()));
    project = **p;
  }
  RunWorkspace own;
  // The project's own folder serves as the workspace, recorded as a fixed worktree; there is no
  // branch to report.
  if (project.kind != protocol::ProjectKind::git) {
    auto id = ensure_fixed_worktree(shared, project.path);
    if (!id) return fail(std::move(id.error()));
    own.workdir = project.path;
    own.worktree_id = *id;
    own.mounts.push_back(RunMount{.alias = project.dir_name(),
                                  .project_id = project.id,
                                  .worktree_id = *id,
                                  .path = project.path.string()});
    return own;
  }
  auto single = create_single_worktree_for_run(shared, task_id, run_id, project.id);
  if (!single) return fail(std::move(single.error()));
  own.workdir = single->folder;
  own.worktree_id = single->worktree_id;
  own.mounts.push_back(RunMount{.alias = project.dir_name(),
                                .project_id = project.id,
                                .worktree_id = single->worktree_id,
                                .path = single->folder.string(),
                                .branch = single->branch,
                                .is_git = true});
  return own;
}

}  // namespace talvo::flow

namespace talvo::flow {

// Returns the id of the registry record for the folder a run works in, adding one if the registry
// has none. Fixed mode takes the folder from the definition and multi mode takes the run's own
// folder; worktree mode goes on to the search below.
Result<std::string> ensure_fixed_or_worktree(state::RuntimeState& shared, const Run& run) {
  switch (run.def.workdir.mode) {
    case Workdir::Mode::fixed: return ensure_fixed_worktree(shared, run.def.workdir.path);
    case Workdir::Mode::multi: return ensure_fixed_worktree(shared, run.workdir);
    case Workdir::Mode::worktree: break;
  }
  // Held from the search to the save, so two callers cannot both miss the record and add it twice.
  // A repeated call finds the first one's record and returns the same id.
  auto reg = shared.registry.lock();
  for (const auto& p : reg->projects) {
    for (const auto& w : p.worktrees) {
      if (git::same_path(w.path, run.workdir)) return w.id;
    }
  }
  registry::Change change(*reg);
  // A run without `repo` ends up at `end()`, just like one whose project has been removed, and
  // both get the same error.
  const auto project = run.repo ? std::ranges::find_if(reg->projects,
                                                       [&](const registry::ProjectRec& p) {
                                                         return p.path == std::filesystem::path(*run.repo);
                                                       })
                                : reg->projects.end();
  if (project == reg->projects.end())
    return fail(error::Error::msg("The Project this run belonged to is gone."));
  auto found = reg->project_mut(project->id);
  if (!found) return fail(std::move(found.error()));
  registry::WorktreeRec wt;
  wt.id = registry::new_id();
  wt.path = run.workdir;
  // The same form that `create_single_worktree_for_run` uses: "r1a2b3c4d" becomes "run-1a2b3c4d".
  // Here the record points to the task, but the task's own worktree and branch are left as they
  // are.
  wt.name = fmt::format("run-{}", std::string_view(run.id).substr(1));
  wt.hidden = true;
  wt.task = run.task_id;
  (*found)->worktrees.push_back(wt);
  if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
  return wt.id;
}

}  // namespace talvo::flow
