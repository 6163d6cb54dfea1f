// Snapshot assembly from the registry, and the git columns of its worktree and mount views.

#include "wire/snapshot.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "base/sync/job_queue.h"
#include "base/sync/locks.h"
#include "base/sync/run_indexed.h"
#include "base/sync/task_group.h"
#include "git/git.h"

namespace talvo::registry {

std::atomic<bool> GIT_SWR_ACTIVE{false};

namespace {

using protocol::AgentStatus;

// The oldest cache entry fast mode serves (strict: one exactly this old is too old). Whether an
// entry is fresh (younger than 2.5 s) is the git layer's judgement, made on its own clock; fresh
// mode takes only those.
constexpr auto kFastAge = std::chrono::seconds(60);
constexpr std::size_t kMaxWorkers = 6;

void log_line(std::string_view line) { log::write_stderr(fmt::format("git state: {}\n", line)); }

std::string display(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

// A folder that has gone (or cannot be looked at) shows as lost without its record changing.
bool lost_on_disk(const stdfs::path& p) {
  std::error_code ec;
  (void)stdfs::status(p, ec);
  return static_cast<bool>(ec);
}

// ---------------------------------------------------------------------------------------------
// Bare views

protocol::WorktreeView worktree_view(const WorktreeRec& w) {
  protocol::WorktreeView v;
  v.id = w.id;
  v.path = display(w.path);
  v.name = w.name;
  v.is_main = w.is_main;
  v.lost = w.lost || lost_on_disk(w.path);
  v.task = w.task;
  v.setup = w.setup;
  return v;
}

protocol::ProjectView project_view(const ProjectRec& p) {
  protocol::ProjectView v;
  v.id = p.id;
  v.path = display(p.path);
  v.name = p.display_name();
  v.alias = p.alias;
  v.kind = p.kind;
  v.base_branch = p.base_branch;
  if (p.worktree_dir) v.worktree_dir = display(*p.worktree_dir);
  v.setup_script = p.setup_script;
  v.managed = p.managed;
  for (const auto& w : p.worktrees) {
    if (!w.hidden) v.worktrees.push_back(worktree_view(w));
  }
  return v;
}

// Agents that need the user come first, then those whose finished turn is unseen, then the rest.
int attention_group(const AgentRec& a) {
  switch (a.status) {
    case AgentStatus::needs:
    case AgentStatus::error:
    case AgentStatus::lost: return 0;
    case AgentStatus::idle: return a.unread_done ? 1 : 2;
    case AgentStatus::running: return 2;
  }
  return 2;
}

protocol::AgentView agent_view(const AgentRec& a) {
  protocol::AgentView v;
  v.id = a.id;
  v.worktree_id = a.worktree_id;
  v.summary = a.summary;
  v.title_override = a.title_override;
  v.session_id = a.grok_session_id;
  v.status = a.status;
  v.unread_done = a.status == AgentStatus::idle && a.unread_done;
  v.unread = a.unread_count;
  v.last_activity = a.last_activity;
  v.created_ts = a.created_ts;
  v.backend = a.backend;
  v.can_reload = a.can_reload;
  v.flow = a.flow;
  v.flow_editor = a.flow_editor;
  v.council_editor = a.council_editor;
  v.auto_allow = a.auto_allow;
  v.force_off = a.force_off;
  v.skip_permissions = a.skip_permissions;
  v.spawned_by = a.spawned_by;
  v.notify = a.notify;
  return v;
}

std::vector<protocol::AgentView> agent_views(const std::vector<AgentRec>& agents) {
  std::vector<const AgentRec*> shown;
  for (const auto& a : agents) {
    if (!a.council) shown.push_back(&a);
  }
  std::ranges::stable_sort(shown, [](const AgentRec* a, const AgentRec* b) {
    const int ga = attention_group(*a);
    const int gb = attention_group(*b);
    if (ga != gb) return ga < gb;
    return a->last_activity > b->last_activity;
  });
  std::vector<protocol::AgentView> out;
  out.reserve(shown.size());
  for (const AgentRec* a : shown) out.push_back(agent_view(*a));
  return out;
}

// The display name of the first project with this id, hidden or not; the id when none has it.
std::string project_name(const Registry& registry, const std::string& project_id) {
  for (const auto& p : registry.projects) {
    if (p.id == project_id) return p.display_name();
  }
  return project_id;
}

protocol::TaskMountView mount_view(const Registry& registry, const TaskMount& m) {
  protocol::TaskMountView v;
  v.alias = m.alias;
  v.project_id = m.project_id;
  v.project_name = project_name(registry, m.project_id);
  v.worktree_id = m.worktree_id;
  v.created_by_task = m.created_by_task;
  if (const auto w = registry.worktree(m.worktree_id)) {
    v.path = display((*w)->path);
    v.is_main = (*w)->is_main;
    v.lost = (*w)->lost || lost_on_disk((*w)->path);
  } else {
    v.lost = true;
  }
  return v;
}

// ---------------------------------------------------------------------------------------------
// Git columns: which views are asked

struct ProjectGit {
  bool git = false;
  std::optional<std::string> base;
};
using ProjectMap = std::unordered_map<std::string, ProjectGit>;

ProjectMap project_map(const protocol::Snapshot& s) {
  ProjectMap map;
  for (const auto& p : s.projects) {
    map.insert_or_assign(p.id, ProjectGit{p.kind == protocol::ProjectKind::git, p.base_branch});
  }
  return map;
}

// Calls fn(query, branch, dirty, merged) for every view that gets git columns, in query order:
// the worktrees of git projects, then the hub mounts of tasks whose project is a git project.
template <class Fn>
void each_git_view(protocol::Snapshot& s, const ProjectMap& projects, Fn&& fn) {
  for (auto& p : s.projects) {
    if (p.kind != protocol::ProjectKind::git) continue;
    for (auto& w : p.worktrees) {
      if (!w.lost) fn(GitQuery{w.path, p.base_branch, w.is_main}, w.branch, w.dirty, w.merged);
    }
  }
  for (auto& t : s.tasks) {
    if (!t.hub) continue;
    for (auto& m : t.hub->mounts) {
      if (m.lost) continue;
      const auto it = projects.find(m.project_id);
      if (it == projects.end() || !it->second.git) continue;
      fn(GitQuery{m.path, it->second.base, m.is_main}, m.branch, m.dirty, m.merged);
    }
  }
}

// The answers, or none when resolving failed unexpectedly: the views then keep their bare
// columns rather than the snapshot failing.
GitAnswers resolve_or_bare(const std::vector<GitQuery>& queries, bool fast) {
  try {
    return resolve_git_queries(queries, fast);
  } catch (const std::exception& e) {
    log_line(fmt::format("answering with bare columns: {}", e.what()));
    return {};
  } catch (...) {
    log_line("answering with bare columns: unknown exception");
    return {};
  }
}

// ---------------------------------------------------------------------------------------------
// Running queries

template <class Job>
void run_indexed(std::size_t n, const Job& job) {
  par::run_indexed(n, kMaxWorkers, "git state", job);
}

// Every query's columns as branch_and_dirty and is_merged give them. Spawning git is most of the
// cost, so the merge checks of linked worktrees of one repository against one base are made
// together, sharing their ref, ancestry and reflog lookups; only what that cannot settle is
// checked folder by folder. A repository's joint check starts as soon as its own folders are
// read, while the other repositories' folders still are, and what follows from a finished run
// goes ahead of the runs still waiting.
std::vector<GitAnswer> answer_all(const std::vector<GitQuery>& queries) {
  std::vector<GitAnswer> answers(queries.size());

  // The linked worktrees of one repository and one base; a folder whose repository cannot be
  // told is checked on its own. Telling a folder's repository reads two files and resolves a
  // path: done for all folders at once.
  std::vector<std::optional<stdfs::path>> repos(queries.size());
  run_indexed(queries.size(), [&](std::size_t i) {
    if (!queries[i].is_main) repos[i] = git::shared_repository(stdfs::path(queries[i].path));
  });
  constexpr std::size_t kAlone = static_cast<std::size_t>(-1);
  std::map<std::pair<std::string, std::optional<std::string>>, std::size_t> group_index;
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::size_t> group_of(queries.size(), kAlone);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto& repo = repos[i];
    if (!repo) continue;
    const auto [it, fresh] = group_index.try_emplace({repo->native(), queries[i].base}, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
    group_of[i] = it->second;
  }
  // Each group's folders still to be read.
  std::vector<std::atomic<std::size_t>> unread(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g)
    unread[g].store(groups[g].size(), std::memory_order_relaxed);

  const auto merged_alone = [&](std::size_t i) {
    answers[i].merged = git::is_merged(stdfs::path(queries[i].path), *answers[i].branch, queries[i].base);
  };
  const auto merged_group = [&](std::size_t g, par::JobQueue& jobs) {
    std::vector<std::size_t> members;
    for (const std::size_t i : groups[g]) {
      if (answers[i].branch) members.push_back(i);
    }
    if (members.size() < 2) {
      for (const std::size_t i : members) merged_alone(i);
      return;
    }
    std::vector<git::MergeAsk> asks;
    asks.reserve(members.size());
    for (const std::size_t i : members)
      asks.push_back({stdfs::path(queries[i].path), *answers[i].branch, queries[i].base});
    const auto got = git::merged_together(asks);
    for (std::size_t k = 0; k < members.size(); ++k) {
      const std::size_t i = members[k];
      if (got[k]) {
        answers[i].merged = *got[k];
      } else {
        jobs.add_next([&merged_alone, i](par::JobQueue&) { merged_alone(i); });
      }
    }
  };

  // The folders of repositories go first, each repository's together, so the joint checks start
  // early; the folders checked on their own, whose check follows their read at once, go last.
  std::vector<std::size_t> order;
  order.reserve(queries.size());
  for (const auto& members : groups) order.insert(order.end(), members.begin(), members.end());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (group_of[i] == kAlone) order.push_back(i);
  }
  par::JobQueue jobs;
  for (const std::size_t i : order) {
    jobs.add([&, i](par::JobQueue& more) {
      git::BranchDirty bd = git::branch_and_dirty(stdfs::path(queries[i].path));
      answers[i] = GitAnswer{std::move(bd.branch), bd.dirty, false};
      if (queries[i].is_main) return;
      const std::size_t g = group_of[i];
      if (g == kAlone) {
        if (answers[i].branch) merged_alone(i);
      } else if (unread[g].fetch_sub(1, std::memory_order_acq_rel) == 1) {
        more.add_next([&merged_group, g](par::JobQueue& then) { merged_group(g, then); });
      }
    });
  }
  jobs.run(kMaxWorkers, "git state");
  return answers;
}

// The background half of fast mode: recomputes the entries that are still not fresh, only so
// that the git layer's cache is refreshed.
void refresh_stale(const std::vector<GitQuery>& stale) {
  struct ClearOnExit {
    ~ClearOnExit() { GIT_SWR_ACTIVE.store(false, std::memory_order_release); }
  } clear;
  try {
    std::vector<GitQuery> due;
    for (const auto& q : stale) {
      const auto cols = git::cached_git_cols(q.path, q.is_main, q.base, kFastAge);
      if (!cols || !cols->fresh) due.push_back(q);
    }
    if (!due.empty()) (void)compute_git_queries_parallel(due);
  } catch (const std::exception& e) {
    log_line(fmt::format("background refresh failed: {}", e.what()));
  } catch (...) {
    log_line("background refresh failed: unknown exception");
  }
}

// The background refresh's owner: the exit path stops and joins it with every other group.
sync::TaskGroup& refresh_threads() {
  static sync::TaskGroup group("snapshot");
  return group;
}

// Starts the one background refresh unless one is already running; those entries are then
// served as they are this time.
void start_refresh(std::vector<GitQuery> stale) {
  if (GIT_SWR_ACTIVE.exchange(true, std::memory_order_acq_rel)) return;
  if (auto started = refresh_threads().start(
          "git-refresh", [stale = std::move(stale)](std::stop_token) { refresh_stale(stale); });
      !started) {
    GIT_SWR_ACTIVE.store(false, std::memory_order_release);
    log_line(fmt::format("cannot start the background refresh: {}", started.error().fmt()));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Views from the registry

protocol::Snapshot snapshot_bare(const Registry& registry) {
  protocol::Snapshot s;
  for (const auto& p : registry.projects) {
    if (!p.hidden) s.projects.push_back(project_view(p));
  }
  s.agents = agent_views(registry.agents);
  s.tasks.reserve(registry.tasks.size());
  for (const auto& t : registry.tasks) s.tasks.push_back(build_task_view(registry, t));
  s.recent_lineups = registry.recent_lineups;
  s.lineup_aliases = registry.lineup_aliases;
  return s;
}

protocol::TaskView build_task_view(const Registry& registry, const TaskRec& task) {
  protocol::TaskView v;
  if (task.hub) {
    protocol::TaskHubView hub;
    hub.slug = task.hub->slug;
    hub.root_dir = display(task.hub->root_dir);
    hub.root_worktree_id = task.hub->root_worktree_id;
    for (const auto& m : task.hub->mounts) hub.mounts.push_back(mount_view(registry, m));
    v.hub = std::move(hub);
  }
  v.id = task.id;
  v.project_id = task.project_id;
  v.title = task.title;
  v.title_locked = task.title_locked;
  v.brief = task.brief;
  v.sources = task.sources;
  v.done_ts = task.done_ts;
  v.canceled_ts = task.canceled_ts;
  v.created_ts = task.created_ts;
  v.stage = task.stage;
  v.stage_ts = task.stage_ts;
  v.worktree_id = task.worktree_id;
  v.branch = task.branch;
  v.lead_agent_id = task.lead_agent_id;
  v.last_update = task.last_update;
  v.archived_ts = task.archived_ts;
  v.mount_history = task.mount_history;
  return v;
}

void collect_queues(protocol::Snapshot& snapshot, const QueuedTexts& texts, const QueuedIds& ids,
                    const QueuedAttachments& attachments) {
  if (snapshot.agents.empty() || texts.empty()) return;
  for (auto& agent : snapshot.agents) {
    const auto text = texts.find(agent.id);
    if (text == texts.end()) continue;
    agent.queue_len = text->second.size();
    agent.queued = text->second;
    const auto id = ids.find(agent.id);
    agent.queued_ids = id == ids.end() ? std::vector<std::uint64_t>{} : id->second;
    const auto att = attachments.find(agent.id);
    agent.queued_attachments = att == attachments.end() ? std::vector<std::vector<Json>>{} : att->second;
  }
}

// ---------------------------------------------------------------------------------------------
// Git columns

void fill_git_mode(protocol::Snapshot& snapshot, bool fast) {
  const ProjectMap projects = project_map(snapshot);
  std::vector<GitQuery> queries;
  each_git_view(snapshot, projects,
                [&](GitQuery q, auto&, auto&, auto&) { queries.push_back(std::move(q)); });
  if (queries.empty()) return;
  const GitAnswers answers = resolve_or_bare(queries, fast);
  each_git_view(snapshot, projects,
                [&](const GitQuery& q, std::optional<std::string>& branch, bool& dirty, bool& merged) {
                  const auto it = answers.find(q);
                  if (it == answers.end()) return;
                  branch = it->second.branch;
                  dirty = it->second.dirty;
                  merged = it->second.merged;
                });
}

GitAnswers resolve_git_queries(const std::vector<GitQuery>& queries, bool fast) {
  GitAnswers answers;
  std::vector<GitQuery> misses;
  std::vector<GitQuery> stale;
  for (const auto& q : queries) {
    if (answers.contains(q)) continue;
    const auto cols = git::cached_git_cols(q.path, q.is_main, q.base, kFastAge);
    if (!cols || (!fast && !cols->fresh)) {
      misses.push_back(q);
      continue;
    }
    answers.insert_or_assign(q, GitAnswer{cols->branch, cols->dirty, cols->merged});
    if (!cols->fresh) stale.push_back(q);
  }
  if (!misses.empty()) {
    for (auto& [q, a] : compute_git_queries_parallel(misses))
      answers.insert_or_assign(std::move(q), std::move(a));
  }
  if (!stale.empty()) start_refresh(std::move(stale));
  return answers;
}

std::vector<std::pair<GitQuery, GitAnswer>> compute_git_queries_parallel(const std::vector<GitQuery>& queries,
                                                                         const AnswerFn& answer_fn) {
  std::vector<std::pair<GitQuery, GitAnswer>> out;
  out.reserve(queries.size());
  if (!answer_fn) {
    std::vector<GitAnswer> answers = answer_all(queries);
    for (std::size_t i = 0; i < queries.size(); ++i) out.emplace_back(queries[i], std::move(answers[i]));
    return out;
  }
  sync::Synchronized<std::vector<std::pair<GitQuery, GitAnswer>>> done;
  done.lock()->reserve(queries.size());
  run_indexed(queries.size(), [&](std::size_t i) {
    GitAnswer a = answer_fn(queries[i]);
    done.lock()->emplace_back(queries[i], std::move(a));
  });
  return std::move(*done.lock());
}

}  // namespace talvo::registry

std::size_t std::hash<talvo::registry::GitQuery>::operator()(
    const talvo::registry::GitQuery& q) const noexcept {
  std::size_t h = std::hash<std::string>{}(q.path);
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(q.base ? std::hash<std::string>{}(*q.base) : 0x51ed27);
  mix(q.is_main ? 1 : 2);
  return h;
}
