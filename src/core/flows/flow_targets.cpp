/*
 * Resolves names against the caller's registry and the disk on each call, and keeps nothing
 * between calls. An execution's place is found in one of three ways: a run of a task's own
 * definition goes by that task's hub or worktree as the registry has it now, a run with mounts by
 * the mounts recorded in it, and any other run by its own folder. With a hub or mounts, the git
 * worktrees listed cover all of them and not the target alone. An unknown target comes back as an
 * error naming the node.
 */
#include "core/flows/flow_targets.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/common/text.h"
#include "git/git.h"
#include "store/flows/flow_validate.h"

namespace talvo::flow {

namespace stdfs = std::filesystem;

namespace {

error::Error unknown_target(std::string_view node_id, std::string_view target, std::string_view tail = ".") {
  return error::Error::msg(fmt::format("{}: unknown mount target {}{}", node_id, json::quote(target), tail));
}

bool is_git_project(const registry::ProjectRec* p) {
  return p != nullptr && p->kind == protocol::ProjectKind::git;
}

// `run.def.task_id` must be set: it is read here without a check, and the caller branches on it
// first.
Result<ExecTarget> plan_flow_target(const Run& run, std::string_view node_id, std::string_view target,
                                    const registry::Registry& reg) {
  auto found = reg.task(*run.def.task_id);
  if (!found) return fail(std::move(found.error()));
  const registry::TaskRec& task = **found;
  ExecTarget out;
  out.task_target = std::pair(*run.def.task_id, std::string(target));
  if (task.hub) {
    for (const auto& m : task.hub->mounts) {
      auto project = reg.project(m.project_id);
      auto tree = reg.worktree(m.worktree_id);
      // A mount that is not git, is no longer registered or has no folder on disk is left out of
      // the list without failing the execution.
      if (project && is_git_project(*project) && tree && folder_exists((*tree)->path)) {
        out.git_worktrees.emplace_back(m.worktree_id, (*tree)->path);
      }
    }
    // The hub's root reports `is_git` false even when git worktrees of its mounts are listed.
    if (target == "root") {
      out.dir = task.hub->root_dir;
      out.worktree_id = task.hub->root_worktree_id;
      return out;
    }
    const auto mount = std::find_if(task.hub->mounts.begin(), task.hub->mounts.end(),
                                    [&](const registry::TaskMount& m) { return m.alias == target; });
    if (mount == task.hub->mounts.end()) return fail(unknown_target(node_id, target));
    auto tree = reg.worktree(mount->worktree_id);
    if (!tree) return fail(std::move(tree.error()));
    auto project = reg.project(mount->project_id);
    out.dir = (*tree)->path;
    out.worktree_id = mount->worktree_id;
    // An unregistered project does not fail the target; it only leaves `is_git` false.
    out.is_git = project && is_git_project(*project);
    return out;
  }
  if (target != "root") return fail(unknown_target(node_id, target, " on single-repo task."));
  if (!task.worktree_id) return fail(error::Error::msg("Task has no active worktree."));
  auto tree = reg.worktree(*task.worktree_id);
  if (!tree) return fail(std::move(tree.error()));
  if ((*tree)->lost || !folder_exists((*tree)->path)) {
    return fail(
        error::Error::msg(fmt::format("Task worktree folder doesn't exist: {}", (*tree)->path.string())));
  }
  out.dir = (*tree)->path;
  out.worktree_id = (*tree)->id;
  auto project = reg.project_for_worktree((*tree)->id);
  if (project && is_git_project(*project)) {
    out.is_git = true;
    out.git_worktrees.emplace_back((*tree)->id, (*tree)->path);
  }
  return out;
}

}  // namespace

bool project_matches_flow(const registry::Registry& reg, const FlowDef& def, const bus::BusEvent& event) {
  const auto& named = event.subject.project_ids;
  const auto one_project = [&](const registry::ProjectRec* p) {
    // An event that names no project passes. For a definition on project A, events naming nothing
    // or just A match, while one naming B, or both A and B, does not.
    return named.empty() || (named.size() == 1 && named[0] == p->id);
  };
  switch (def.workdir.mode) {
    case Workdir::Mode::worktree: {
      const auto* p = reg.resolve_project(def.workdir.project);
      return p != nullptr && one_project(p);
    }
    case Workdir::Mode::multi: {
      // Either side naming no project means no restriction. Otherwise one shared project is
      // enough: projects A and B match an event naming B and C.
      if (named.empty() || def.workdir.projects.empty()) return true;
      const auto ids = flow_projects(reg, def.workdir);
      return std::any_of(named.begin(), named.end(), [&](const std::string& id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
      });
    }
    case Workdir::Mode::fixed: {
      const auto* p = project_at(reg, def.workdir.path);
      // A fixed folder that belongs to no known project gives nothing to compare with, so every
      // event matches.
      return p == nullptr || one_project(p);
    }
  }
  return false;
}

Result<ExecTarget> resolve_run_execution_target(const Run& run, std::string_view node_id,
                                                const registry::Registry& reg) {
  const NodeDef* node = run.def.node(node_id);
  // A node id the definition does not have is treated like a node with no target and works at the
  // root.
  const std::string target = node != nullptr && node->target ? *node->target : "root";
  // The definition's own task decides the route. `run.task_id`, the task an ordinary run works
  // for, only fills in `task_target` below.
  if (run.def.task_id) return plan_flow_target(run, node_id, target, reg);

  ExecTarget out;
  if (run.task_id) out.task_target = std::pair(*run.task_id, target);
  if (!run.mounts.empty()) {
    for (const auto& m : run.mounts) {
      if (m.is_git && folder_exists(m.path)) out.git_worktrees.emplace_back(m.worktree_id, m.path);
    }
    if (target == "root") {
      out.dir = run.workdir;
      out.worktree_id = run.worktree_id;
      // The root counts as git only when the single mount is itself the run's folder. With two
      // mounts the root is a folder around them, so this is false.
      out.is_git =
          run.mounts.size() == 1 && run.mounts[0].is_git && git::same_path(run.mounts[0].path, run.workdir);
      return out;
    }
    const auto mount = std::find_if(run.mounts.begin(), run.mounts.end(),
                                    [&](const RunMount& m) { return m.alias == target; });
    if (mount == run.mounts.end()) return fail(unknown_target(node_id, target));
    if (!folder_exists(mount->path)) {
      return fail(error::Error::msg(fmt::format("Mount folder doesn't exist: {}", mount->path)));
    }
    out.dir = mount->path;
    out.worktree_id = mount->worktree_id;
    out.is_git = mount->is_git;
    return out;
  }
  if (target != "root") return fail(unknown_target(node_id, target));
  out.dir = run.workdir;
  out.worktree_id = run.worktree_id;
  out.is_git = run.def.workdir.mode == Workdir::Mode::worktree;
  // `is_git` follows the definition's mode alone, but the worktree is listed only when the run has
  // its id and the folder is there.
  if (out.is_git && run.worktree_id && folder_exists(run.workdir)) {
    out.git_worktrees.emplace_back(*run.worktree_id, run.workdir);
  }
  return out;
}

std::string scope_label(const bus::BusEvent& root_event) {
  constexpr std::size_t kMax = 120;
  // Trimming only decides whether the summary is blank; the label keeps the summary's own leading
  // spaces.
  if (!text::trim(root_event.summary).empty()) return std::string(text::take_chars(root_event.summary, kMax));
  if (root_event.data.is_object()) {
    const auto t = root_event.data.find("text");
    if (t != root_event.data.end() && t->is_string()) {
      std::string_view first = t->get_ref<const std::string&>();
      // Only the first line is tried: "  Fix login \r\nmore" gives "Fix login", while a text
      // starting with a line break falls through to the topic. Without a line break the whole text
      // is taken.
      first = first.substr(0, first.find('\n'));
      if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
      first = text::trim(first);
      if (!first.empty()) return std::string(text::take_chars(first, kMax));
    }
  }
  return root_event.topic;
}

}  // namespace talvo::flow
