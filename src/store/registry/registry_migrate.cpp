// The load-time migrations: legacy spaces become tasks with hubs, every ordinary worktree gets
// exactly one task, and folder projects that became repositories become git projects. None of
// them fails: a git command, file or lookup that fails makes its step fall back.

#include <algorithm>
#include <chrono>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/common/text.h"
#include "git/git.h"
#include "store/registry/registry.h"
#include "store/registry/registry_lead.h"
#include "store/registry/task_hub_brief.h"

namespace talvo::registry {
namespace {

bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

bool is_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

bool can_stat(const stdfs::path& p) {
  std::error_code ec;
  const auto st = stdfs::status(p, ec);
  return !ec && stdfs::exists(st);
}

// Modification time of a folder in milliseconds since the epoch; 0 when it cannot be read.
std::uint64_t folder_ms(const stdfs::path& p) {
  std::error_code ec;
  const auto t = stdfs::last_write_time(p, ec);
  if (ec) return 0;
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string short_id(std::string_view id) { return std::string(text::take_chars(id, 8)); }

// Where a worktree sits: project and position in its worktrees.
struct Slot {
  std::size_t project;
  std::size_t worktree;
};

// The name of a worktree when it is not blank.
std::optional<std::string> name_if_set(const WorktreeRec& w) {
  if (text::trim(w.name).empty()) return std::nullopt;
  return w.name;
}

enum class BranchVia { git_cmd, git };

// The branch a worktree is on, for the tasks the migration makes: its name for folder projects,
// lost worktrees and missing folders, else what git says, else its name.
std::optional<std::string> branch_of(const ProjectRec& p, const WorktreeRec& w, BranchVia via) {
  if (p.kind == protocol::ProjectKind::folder || w.lost || !is_dir(w.path)) return name_if_set(w);
  const git::Args args = {"rev-parse", "--abbrev-ref", "HEAD"};
  Result<std::string> out =
      via == BranchVia::git ? git::git(w.path, args) : git::git_cmd(w.path, args, std::nullopt, {0});
  if (out) {
    const std::string_view b = text::trim(*out);
    if (!b.empty()) return std::string(b);
  }
  return name_if_set(w);
}

bool merged(const ProjectRec& p, const WorktreeRec& w, const std::optional<std::string>& branch) {
  if (p.kind == protocol::ProjectKind::folder || w.lost || !branch || !is_dir(w.path)) return false;
  // A failed run reads as not merged: the task the migration makes stays open.
  const auto merged = git::is_merged_now(w.path, *branch, p.base_branch);
  if (!merged) return false;
  return *merged;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Spaces

bool Registry::migrate_spaces_into_tasks() {
  if (spaces.empty()) return false;
  std::vector<LegacySpaceRec> old = std::move(spaces);
  spaces.clear();
  for (auto& space : old) {
    std::vector<TaskMount> mounts;
    for (const auto& m : space.mounts)
      mounts.push_back({m.alias, m.project_id, m.worktree_id, m.created_by_space});

    // A task that already stands for the space: the task of a worktree the space made.
    std::optional<std::string> task_id;
    for (const auto& m : space.mounts) {
      if (!m.created_by_space) continue;
      auto w = worktree(m.worktree_id);
      if (w && (*w)->task && task(*(*w)->task)) {
        task_id = (*w)->task;
        break;
      }
    }
    const std::optional<std::string> goal = task_hub::extract_brief_goal(space.root_dir);
    if (!task_id) {
      TaskRec t;
      t.id = task(space.id) ? new_id() : space.id;
      t.title = space.name;
      t.brief = goal;
      t.title_locked = true;
      t.stage = Stage::in_progress;
      t.created_ts = space.created_ts;
      t.stage_ts = space.created_ts;
      task_id = t.id;
      tasks.push_back(std::move(t));
    }

    WorktreeRec root;
    if (space.root_worktree) {
      root = std::move(*space.root_worktree);
    } else {
      root.id = space.root_worktree_id;
      root.path = space.root_dir;
      root.name = space.name;
      root.is_main = true;
      root.hidden = true;
      root.lost = !can_stat(space.root_dir);
    }
    root.task = task_id;

    for (const auto& m : space.mounts) {
      if (!m.created_by_space) continue;
      if (auto w = worktree_mut(m.worktree_id)) (*w)->task = task_id;
    }

    if (auto found = task_mut(*task_id)) {
      TaskRec& t = **found;
      t.worktree_id.reset();
      if (blank(t.brief)) t.brief = goal;
      if (blank(t.title)) t.title = space.name;
      t.hub = TaskHub{space.slug, space.root_dir, space.root_worktree_id, std::move(root), std::move(mounts)};
    }
    sync_task_lead(*task_id);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Tasks and worktrees, one to one

WorktreeGit read_worktree_git(const ProjectRec& project, const WorktreeRec& worktree) {
  WorktreeGit out{branch_of(project, worktree, BranchVia::git), false};
  out.merged = merged(project, worktree, out.branch);
  return out;
}

bool Registry::migrate_tasks_and_worktrees(const WorktreeGits& known) {
  const std::uint64_t now = now_ms();
  bool changed = false;
  // Agents do not change here, so one index serves every pass; tasks are found by position,
  // which stays valid while tasks are appended.
  const detail::AgentIndex agent_index(agents);
  std::unordered_map<std::string, std::size_t> task_at;
  for (std::size_t i = 0; i < tasks.size(); ++i) task_at.emplace(tasks[i].id, i);
  const auto task_index = [&](const std::string& id) -> std::optional<std::size_t> {
    const auto it = task_at.find(id);
    if (it == task_at.end()) return std::nullopt;
    return it->second;
  };

  // 1. A task that follows outside work items keeps their titles.
  for (auto& t : tasks) {
    if (!t.sources.empty() && !t.title_locked) {
      t.title_locked = true;
      changed = true;
    }
  }

  // 2. Links to tasks that no longer exist.
  for (auto& p : projects) {
    for (auto& w : p.worktrees) {
      if (w.task && !task_at.contains(*w.task)) {
        w.task.reset();
        changed = true;
      }
    }
  }

  // 3, 4. Worktrees claimed by hubs never get a task of their own.
  std::unordered_set<std::string> project_worktrees;
  for (const auto& p : projects) {
    for (const auto& w : p.worktrees) project_worktrees.insert(w.id);
  }
  std::unordered_set<std::string> claimed;
  for (auto& t : tasks) {
    if (t.hub) {
      claimed.insert(t.hub->root_worktree_id);
      std::erase_if(t.hub->mounts,
                    [&](const TaskMount& m) { return !project_worktrees.contains(m.worktree_id); });
      for (const auto& m : t.hub->mounts) {
        if (m.created_by_task) claimed.insert(m.worktree_id);
      }
    }
    if (t.worktree_id && (!project_worktrees.contains(*t.worktree_id) || t.hub)) {
      t.worktree_id.reset();
      changed = true;
    }
  }

  // 5. Every owned worktree points back at its task (project worktrees first, then hub roots).
  {
    std::unordered_map<std::string_view, WorktreeRec*> worktree_at;
    for (auto& p : projects) {
      for (auto& w : p.worktrees) worktree_at.emplace(w.id, &w);
    }
    for (auto& t : tasks) {
      if (t.hub && t.hub->root_worktree)
        worktree_at.emplace(t.hub->root_worktree->id, &*t.hub->root_worktree);
    }
    const auto point = [&](const std::string& task_id, const std::string& wt_id) {
      const auto it = worktree_at.find(wt_id);
      if (it == worktree_at.end() || it->second->is_main || it->second->task == task_id) return;
      it->second->task = task_id;
      changed = true;
    };
    for (const auto& t : tasks) {
      if (t.worktree_id) point(t.id, *t.worktree_id);
      if (t.hub) {
        for (const auto& m : t.hub->mounts) {
          if (m.created_by_task) point(t.id, m.worktree_id);
        }
      }
    }
  }

  // 6. Ordinary worktrees grouped by their task, groups in order of first appearance.
  const auto ordinary = [&](const WorktreeRec& w) {
    return !w.is_main && !w.hidden && !claimed.contains(w.id);
  };
  std::vector<std::pair<std::size_t, std::vector<Slot>>> groups;  // task position, worktrees
  std::unordered_map<std::size_t, std::size_t> group_of;          // task position -> group
  for (std::size_t pi = 0; pi < projects.size(); ++pi) {
    for (std::size_t wi = 0; wi < projects[pi].worktrees.size(); ++wi) {
      const WorktreeRec& w = projects[pi].worktrees[wi];
      if (!ordinary(w) || !w.task) continue;
      const auto ti = task_index(*w.task);
      if (!ti || tasks[*ti].hub) continue;
      const auto [it, fresh] = group_of.emplace(*ti, groups.size());
      if (fresh) groups.push_back({*ti, {}});
      groups[it->second].second.push_back({pi, wi});
    }
  }

  // The task the migration makes for a worktree (split off, or never owned).
  const auto make_task = [&](Slot s, std::optional<std::string> brief,
                             const std::optional<std::string>& branch, bool is_merged) {
    const ProjectRec& p = projects[s.project];
    const WorktreeRec& w = p.worktrees[s.worktree];
    std::string title = name_if_set(w).value_or(branch.value_or("Worktree"));
    std::string id = add_task_opt(p.id, std::move(title), std::move(brief), {});
    TaskRec& t = tasks.back();
    t.worktree_id = w.id;
    t.branch = branch;
    t.stage = is_merged ? Stage::done : Stage::in_progress;
    if (is_merged) t.done_ts = now;
    if (const AgentRec* lead = detail::AgentIndex::oldest_top_level(agent_index.on(w.id))) {
      t.lead_agent_id = lead->id;
    }
    t.created_ts = now;
    t.stage_ts = now;
    projects[s.project].worktrees[s.worktree].task = std::move(id);
    changed = true;
  };

  // 7. A task with several worktrees keeps one and the others become tasks of their own.
  for (const auto& [ti, slots] : groups) {
    const std::string task_id = tasks[ti].id;
    std::string parent_title;
    if (const auto title = tasks[ti].title ? text::trim(*tasks[ti].title) : std::string_view{};
        !title.empty()) {
      parent_title = title;
    } else if (!tasks[ti].sources.empty()) {
      parent_title = fmt::format("#{}", tasks[ti].sources.front().id);
    } else {
      parent_title = short_id(task_id);
    }

    std::size_t keeper = 0;
    if (slots.size() > 1) {
      using Key = std::tuple<std::uint64_t, bool, std::uint64_t, std::size_t>;
      std::optional<Key> best;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        const WorktreeRec& w = projects[slots[i].project].worktrees[slots[i].worktree];
        std::uint64_t activity = 0;
        for (const AgentRec* a : agent_index.on(w.id))
          activity = std::max({activity, a->last_activity, a->created_ts});
        const Key key{activity, tasks[ti].worktree_id == w.id, folder_ms(w.path), i};
        if (!best || key > *best) {
          best = key;
          keeper = i;
        }
      }
    }

    // Asked of git only where it is used: the keeper's when its task has none yet, and each split
    // worktree's. A registry in shape has a branch on every task, so a load runs no git here.
    const auto branch_at = [&](std::size_t i) {
      const Slot s = slots[i];
      return branch_of(projects[s.project], projects[s.project].worktrees[s.worktree], BranchVia::git_cmd);
    };

    {
      const WorktreeRec& kw = projects[slots[keeper].project].worktrees[slots[keeper].worktree];
      TaskRec& t = tasks[ti];
      if (t.worktree_id != kw.id) {
        t.worktree_id = kw.id;
        changed = true;
      }
      if (!t.branch) {
        if (auto branch = branch_at(keeper)) {
          t.branch = std::move(branch);
          changed = true;
        }
      }
      if (detail::sync_lead(t, agent_index)) changed = true;
    }

    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (i == keeper) continue;
      const Slot s = slots[i];
      const auto branch = branch_at(i);
      const bool is_merged = merged(projects[s.project], projects[s.project].worktrees[s.worktree], branch);
      make_task(s,
                fmt::format("Split from task \"{}\" ({}) during Task-Worktree 1:1 migration.", parent_title,
                            short_id(task_id)),
                branch, is_merged);
    }
  }

  // 8. Ordinary worktrees that no task owns get one.
  for (std::size_t pi = 0; pi < projects.size(); ++pi) {
    for (std::size_t wi = 0; wi < projects[pi].worktrees.size(); ++wi) {
      const WorktreeRec& w = projects[pi].worktrees[wi];
      if (!ordinary(w) || w.task) continue;
      const auto read = known.find(w.path);
      const WorktreeGit asked = read != known.end() ? read->second : read_worktree_git(projects[pi], w);
      make_task({pi, wi}, std::nullopt, asked.branch, asked.merged);
    }
  }

  // 9. A task left without a worktree adopts the first live one that points at it; leads follow.
  std::unordered_map<std::string_view, std::string_view> first_pointing;  // task id -> worktree id
  for (const auto& p : projects) {
    for (const auto& w : p.worktrees) {
      if (w.task && !w.lost) first_pointing.emplace(*w.task, w.id);
    }
  }
  for (auto& t : tasks) {
    if (t.worktree_id || t.hub) continue;
    if (const auto it = first_pointing.find(t.id); it != first_pointing.end()) {
      t.worktree_id = std::string(it->second);
      changed = true;
    }
  }
  for (auto& t : tasks) {
    if (detail::sync_lead(t, agent_index)) changed = true;
  }
  return changed;
}

// ---------------------------------------------------------------------------------------------
// Folder projects that became repositories

bool Registry::promote_git() { return promote_git(repository_roots(folders_with_git())); }

std::vector<stdfs::path> Registry::folders_with_git() const {
  std::vector<stdfs::path> folders;
  for (const auto& p : projects) {
    if (p.kind == protocol::ProjectKind::folder && can_stat(p.path / ".git")) folders.push_back(p.path);
  }
  return folders;
}

std::vector<stdfs::path> Registry::repository_roots(const std::vector<stdfs::path>& folders) {
  std::vector<stdfs::path> roots;
  for (const auto& folder : folders) {
    auto resolved = git::resolve_project(folder);
    if (!resolved) continue;
    const auto* repo = std::get_if<git::ResolvedProject::Git>(&resolved->value);
    if (repo != nullptr && git::same_path(repo->root, folder)) roots.push_back(folder);
  }
  return roots;
}

bool Registry::promote_git(const std::vector<stdfs::path>& roots) {
  bool changed = false;
  for (auto& p : projects) {
    if (p.kind != protocol::ProjectKind::folder || std::ranges::find(roots, p.path) == roots.end()) continue;
    p.kind = protocol::ProjectKind::git;
    changed = true;
  }
  return changed;
}

}  // namespace talvo::registry
