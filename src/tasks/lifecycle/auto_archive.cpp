#include "tasks/lifecycle/auto_archive.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "agents/acp/acp_term.h"
#include "agents/holder/holder.h"
#include "base/sync/locks.h"
#include "base/sync/threads.h"
#include "core/flows/flow_engine.h"
#include "git/git.h"
#include "github/close.h"
#include "github/github.h"
#include "tasks/records/task_hub.h"
#include "tasks/worktrees/teardown.h"

namespace talvo::tasks {

namespace auto_archive_impl {

namespace stdfs = std::filesystem;

// One worktree the sweep removes.
struct ArchiveTree {
  std::string worktree_id;
  std::string project_id;
  stdfs::path repo;
  stdfs::path folder;
  std::optional<std::string> base;
  bool lost = false;
};

// A task chosen for archiving, copied out of the registry.
struct Candidate {
  std::string task_id;
  std::vector<std::string> aliases;
  std::vector<std::string> worktree_ids;
  std::vector<ArchiveTree> trees;
  std::vector<registry::TaskMountMemory> mount_history;
  std::optional<stdfs::path> hub_folder;
  std::string hub_slug;
  bool hub = false;
};

// The close time of a task that is done or canceled and not archived; none for any other.
std::optional<std::uint64_t> archivable_close(const registry::TaskRec& task) {
  if (task.archived_ts) return std::nullopt;
  if (task.stage != registry::Stage::done && task.stage != registry::Stage::canceled) return std::nullopt;
  return task.done_ts ? task.done_ts : task.canceled_ts;
}

// Whether the agent is doing or waiting for something: running, needing the user, starting, with
// queued prompts, off-turn work or a live terminal of its own.
bool agent_busy(const agent::Supervisor& sup, const registry::AgentRec& agent) {
  if (agent.status == protocol::AgentStatus::running || agent.status == protocol::AgentStatus::needs)
    return true;
  if (sup.is_starting(agent.id) || !sup.queued_texts(agent.id).empty()) return true;
  const holder::Offturn off = holder::offturn(agent.id);
  if (off.busy || !off.tasks.empty() || !off.terminals.empty() || !off.items.empty()) return true;
  return acp_term::terms().any_live(agent.id);
}

bool owns(const std::vector<std::string>& ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

// Whether an agent of the worktrees is busy; the supervisor is locked inside.
bool any_agent_busy(state::RuntimeState& shared, const registry::Registry& reg,
                    const std::vector<std::string>& ids) {
  auto sup = shared.supervisor.lock();
  return std::ranges::any_of(reg.agents, [&](const registry::AgentRec& a) {
    return owns(ids, a.worktree_id) && agent_busy(*sup, a);
  });
}

// The worktree ids the sweep takes as the task's own; empty when it has none.
std::vector<std::string> own_worktree_ids(const registry::Registry& reg, const registry::TaskRec& task) {
  if (task.hub) return task.owned_worktree_ids();
  if (task.worktree_id) return {*task.worktree_id};
  for (const auto& project : reg.projects) {
    for (const auto& tree : project.worktrees) {
      if (!tree.is_main && tree.task == task.id) return {tree.id};
    }
  }
  return {};
}

// The archive tree of a worktree; none when it or its project cannot be found, or when it is a
// main worktree or one of a folder project.
std::optional<ArchiveTree> archive_tree(const registry::Registry& reg, std::string_view worktree_id) {
  auto tree = reg.worktree(worktree_id);
  auto project = reg.project_for_worktree(worktree_id);
  if (!tree || !project) return std::nullopt;
  if ((*tree)->is_main || (*project)->kind == protocol::ProjectKind::folder) return std::nullopt;
  return ArchiveTree{(*tree)->id,   (*project)->id,          (*project)->path,
                     (*tree)->path, (*project)->base_branch, (*tree)->lost};
}

// What the sweep removes of a closed task whose own worktrees are `c.worktree_ids`, filled into `c`
// (the mount history read from git); false when its worktree is none the sweep may remove.
bool fill_candidate(const registry::Registry& reg, const registry::TaskRec& task, Candidate& c) {
  if (!task.hub) {
    auto tree = archive_tree(reg, c.worktree_ids.front());
    if (!tree) return false;
    c.trees.push_back(std::move(*tree));
    return true;
  }
  for (const auto& mount : task.hub->mounts) {
    if (!mount.created_by_task) continue;
    if (auto tree = archive_tree(reg, mount.worktree_id)) c.trees.push_back(std::move(*tree));
  }
  c.mount_history = task_hub::snapshot_mount_history(reg, *task.hub);
  c.hub_folder = task.hub->root_dir;
  c.hub_slug = task.hub->slug;
  for (const auto& mount : task.hub->mounts) c.aliases.push_back(mount.alias);
  return true;
}

Candidate candidate_base(const registry::Registry& reg, const registry::TaskRec& task) {
  Candidate c;
  c.task_id = task.id;
  c.hub = task.hub.has_value();
  c.worktree_ids = own_worktree_ids(reg, task);
  return c;
}

// Step one: the tasks old and idle enough, under the registry and supervisor locks.
std::vector<Candidate> choose(state::RuntimeState& shared, std::uint64_t max_age_ms, std::uint64_t now_ms) {
  std::vector<Candidate> out;
  auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
  for (const auto& task : reg->tasks) {
    const auto closed = archivable_close(task);
    if (!closed) continue;
    Candidate c = candidate_base(*reg, task);
    if (c.worktree_ids.empty()) continue;
    std::uint64_t last = *closed;
    bool busy = false;
    for (const auto& agent : reg->agents) {
      if (!owns(c.worktree_ids, agent.worktree_id)) continue;
      last = std::max(last, agent.last_activity);
      busy = busy || agent_busy(*sup, agent);
    }
    if (busy) continue;
    const std::uint64_t age = now_ms > last ? now_ms - last : 0;
    if (age < max_age_ms) continue;
    if (fill_candidate(*reg, task, c)) out.push_back(std::move(c));
  }
  return out;
}

// Whether a running agentflow run works for the task or on one of its worktrees.
bool run_holds(const flow::View& view, const Candidate& c) {
  for (const auto& [id, run] : view.runs) {
    if (run->live() && run->task_id == c.task_id) return true;
  }
  return std::ranges::any_of(c.worktree_ids, [&](const std::string& id) {
    const auto run = view.wt_run(id);
    return run && run->status == "running";
  });
}

bool needs_git(const ArchiveTree& tree) {
  std::error_code ec;
  return !tree.lost && stdfs::exists(tree.folder, ec);
}

// No uncommitted or untracked change, and no commit of its own unless its branch is merged, as git
// answers at that moment; a failed run says nothing is saved, and the task waits for a later sweep.
bool work_is_saved(const ArchiveTree& tree) {
  auto counts = git::inspect_dirty(tree.folder);
  if (!counts) return false;
  if (counts->uncommitted != 0 || counts->untracked != 0) return false;
  if (counts->unreferenced == 0) return true;
  const auto branch = git::current_branch(tree.folder);
  if (!branch) return false;
  const auto merged = git::is_merged_now(tree.folder, *branch, tree.base);
  if (!merged) return false;
  return *merged;
}

bool all_saved(const Candidate& c) {
  bool ok = true;
  const auto fault = sync::contain([&] {
    ok = std::ranges::all_of(c.trees, [](const ArchiveTree& t) { return !needs_git(t) || work_is_saved(t); });
  });
  return ok && !fault;
}

// Whether the candidate still passes its registry gates: no running agentflow run for it, and its
// agents idle with nothing queued. Each lock is held for its look-up alone.
bool still_idle(state::RuntimeState& shared, const Candidate& c) {
  if (run_holds(*shared.flows.view(), c)) return false;
  auto reg = shared.registry.lock();
  return !any_agent_busy(shared, *reg, c.worktree_ids);
}

// The registry's part for one candidate, under the registry lock: its gates are checked again (the
// task still closed and not archived, no running agentflow run for it, its agents idle with
// nothing queued) and, when they hold, its agents and worktree records go and the task is
// archived. False when one changed: the task stays as it is.
bool archive_records(state::RuntimeState& shared, Host& host, const Candidate& c,
                     const std::optional<std::string>& kept_branch, std::uint64_t now_ms,
                     std::set<std::string>& projects) {
  auto reg = shared.registry.lock();
  auto found = reg->task_mut(c.task_id);
  if (!found || !archivable_close(**found)) return false;
  if (run_holds(*shared.flows.view(), c) || any_agent_busy(shared, *reg, c.worktree_ids)) return false;
  for (const auto& id : c.worktree_ids) host.kill_worktree_agents_with(*reg, id);
  for (const auto& tree : c.trees) {
    const auto affected = task_hub::affected_hubs_for_worktree(*reg, tree.worktree_id);
    (void)reg->drop_worktree(tree.worktree_id);
    task_hub::cleanup_unlinked_mounts(*reg, affected);
    projects.insert(tree.project_id);
  }
  // Looked up again: dropping records may move the task in memory.
  registry::TaskRec& task = **reg->task_mut(c.task_id);
  if (c.hub) {
    if (!c.mount_history.empty()) task.mount_history = c.mount_history;
    task.hub.reset();
  } else if (kept_branch) {
    task.branch = kept_branch;
  }
  task.archived_ts = now_ms;
  task.worktree_id.reset();
  task.lead_agent_id.reset();
  // A sweep no request waits for: what it did stays in memory whatever the save does.
  registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  return true;
}

// Archives the candidate: its worktrees moved off the disk, keeping the branch a task without hub
// worked on, and its records. The registry gates are checked first, under their locks; the git
// gates and the move run with no lock held; then, with the folders aside and before git forgets
// them, the records are archived under the registry lock if the gates still hold, and otherwise
// the folders go back (a reopen, a turn or an agent start that came while git ran keeps the
// worktree). False when a gate or the removal failed: nothing was removed or recorded, and a later
// sweep tries again. `cut`, when given, is the record of the same archive a stop cut short, whose
// branch stands for what the hidden folder no longer tells.
bool archive(state::RuntimeState& shared, Host& host, const Candidate& c, std::uint64_t now_ms,
             std::set<std::string>& projects, const Serving* cut = nullptr) {
  std::vector<DeleteEntry> entries;
  for (const auto& tree : c.trees) {
    if (needs_git(tree)) entries.push_back({tree.repo, tree.folder, tree.base});
  }
  std::optional<std::string> kept_branch = cut ? cut->branch : std::nullopt;
  std::optional<HubFolder> hub;
  if (c.hub_folder) hub = HubFolder{*c.hub_folder, c.aliases, c.hub_slug};
  if (entries.empty() && !hub) return archive_records(shared, host, c, kept_branch, now_ms, projects);
  if (!still_idle(shared, c)) return false;
  bool removed = false;
  const auto fault = sync::contain([&] {
    if (!check_disk_trees(entries)) return;
    if (!c.hub && !cut && !entries.empty()) kept_branch = git::current_branch(entries.back().path);
    Serving serves;
    serves.request = Serving::Request::archive;
    serves.task_id = c.task_id;
    serves.branch = kept_branch;
    serves.history = c.mount_history;
    removed = remove_disk_trees(
                  shared, entries, false, serves,
                  [&]() -> Result<void> {
                    if (archive_records(shared, host, c, kept_branch, now_ms, projects)) return {};
                    return fail(error::Error::msg("the task changed while its worktrees were moved"));
                  },
                  hub)
                  .has_value();
  });
  return removed && !fault;
}

}  // namespace auto_archive_impl

std::vector<std::string> sweep_auto_archive(state::RuntimeState& shared, Host& host, std::uint64_t max_age_ms,
                                            std::uint64_t now_ms) {
  using namespace auto_archive_impl;
  std::vector<Candidate> candidates = choose(shared, max_age_ms, now_ms);
  if (candidates.empty()) return {};
  {
    const auto view = shared.flows.view();
    std::erase_if(candidates, [&](const Candidate& c) { return run_holds(*view, c); });
  }
  std::vector<std::string> archived;
  std::set<std::string> projects;
  for (const auto& c : candidates) {
    if (!all_saved(c)) continue;
    if (!archive(shared, host, c, now_ms, projects)) continue;
    archived.push_back(c.task_id);
  }
  if (!archived.empty()) {
    for (const auto& project_id : projects) github::prune_cached(shared, project_id);
    shared.send_event("registry.changed", Json::object());
  }
  return archived;
}

Result<void> finish_cut_archive(state::RuntimeState& shared, Host& host, const Serving& cut) {
  using namespace auto_archive_impl;
  Candidate c;
  {
    auto reg = shared.registry.lock();
    auto task = reg->task(cut.task_id);
    if (!task || !archivable_close(**task)) return {};
    c = candidate_base(*reg, **task);
    if (c.worktree_ids.empty() || !fill_candidate(*reg, **task, c)) return {};
  }
  if (c.hub) c.mount_history = cut.history;
  if (!all_saved(c)) return fail(error::Error::msg("a worktree of the task holds work git does not keep"));
  std::set<std::string> projects;
  if (!archive(shared, host, c, registry::now_ms(), projects, &cut))
    return fail(error::Error::msg("the task is busy, or its worktrees cannot be removed"));
  for (const auto& project_id : projects) github::prune_cached(shared, project_id);
  shared.send_event("registry.changed", Json::object());
  return {};
}

}  // namespace talvo::tasks
