// Lookups and changes on the in-memory registry, and the agent handle file.

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/random.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "git/git.h"
#include "store/registry/registry.h"
#include "store/registry/registry_lead.h"

namespace talvo::registry {

using error::Error;

std::string new_id() { return random::uuid_v4(); }

namespace {

// Linear scan by id. The iterator is const or mutable to match the list, equals end() when nothing
// matches, and points at the first record if an id occurs twice.
template <class List>
auto find_by_id(List& list, std::string_view id) {
  return std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.id == id; });
}

// Folds only A to Z, byte by byte and independent of locale: "Repo" equals "REPO", while non-ASCII
// letters must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The worktree with `id`: project worktrees first, then the hubs' root worktrees.
template <class Reg>
auto find_worktree(Reg& reg, std::string_view id) -> decltype(&reg.projects.front().worktrees.front()) {
  for (auto& p : reg.projects) {
    for (auto& w : p.worktrees) {
      if (w.id == id) return &w;
    }
  }
  // Hub roots live inside their task rather than in any project, so they need this second pass. A
  // hub without a stored root record is skipped.
  for (auto& t : reg.tasks) {
    if (t.hub && t.hub->root_worktree && t.hub->root_worktree->id == id) return &*t.hub->root_worktree;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lookups

Result<const ProjectRec*> Registry::project(std::string_view id) const {
  const auto it = find_by_id(projects, id);
  if (it == projects.end()) return fail(Error::unknown_project());
  return &*it;
}

// The pointer leads into the projects vector, so adding or erasing projects can invalidate it.
Result<ProjectRec*> Registry::project_mut(std::string_view id) {
  const auto it = find_by_id(projects, id);
  if (it == projects.end()) return fail(Error::unknown_project());
  return &*it;
}

Result<const WorktreeRec*> Registry::worktree(std::string_view id) const {
  const WorktreeRec* w = find_worktree(*this, id);
  if (w == nullptr) return fail(Error::unknown_worktree());
  return w;
}

// Also reaches hub roots, which project_for_worktree does not. The pointer leads into a vector or
// a task's hub, so don't hold it while worktrees or tasks are added or erased.
Result<WorktreeRec*> Registry::worktree_mut(std::string_view id) {
  WorktreeRec* w = find_worktree(*this, id);
  if (w == nullptr) return fail(Error::unknown_worktree());
  return w;
}

Result<const TaskRec*> Registry::task(std::string_view id) const {
  const auto it = find_by_id(tasks, id);
  if (it == tasks.end()) return fail(Error::unknown_task());
  return &*it;
}

// Don't keep the pointer across add_task_opt: appending to tasks may move every record.
Result<TaskRec*> Registry::task_mut(std::string_view id) {
  const auto it = find_by_id(tasks, id);
  if (it == tasks.end()) return fail(Error::unknown_task());
  return &*it;
}

Result<const AgentRec*> Registry::agent(std::string_view id) const {
  const auto it = find_by_id(agents, id);
  if (it == agents.end()) return fail(Error::unknown_agent());
  return &*it;
}

Result<AgentRec*> Registry::agent_mut(std::string_view id) {
  const auto it = find_by_id(agents, id);
  if (it == agents.end()) return fail(Error::unknown_agent());
  return &*it;
}

// Searches project worktrees only, so the id of a hub's root worktree ends in unknown_worktree
// even though worktree() finds it.
Result<const ProjectRec*> Registry::project_for_worktree(std::string_view worktree_id) const {
  for (const auto& p : projects) {
    if (find_by_id(p.worktrees, worktree_id) != p.worktrees.end()) return &p;
  }
  return fail(Error::unknown_worktree());
}

// Compares the id kept on the hub itself, so it matches even when the hub holds no root record.
const TaskRec* Registry::task_by_hub_root(std::string_view worktree_id) const {
  for (const auto& t : tasks) {
    if (t.hub && t.hub->root_worktree_id == worktree_id) return &t;
  }
  return nullptr;
}

// Ownership is tried from the strongest link to the weakest: hub root, then the worktree's own
// task link, then the links held by tasks. A worktree link to a task that no longer exists falls
// through to the scan.
const TaskRec* Registry::task_for_worktree(std::string_view worktree_id) const {
  if (const TaskRec* t = task_by_hub_root(worktree_id)) return t;
  if (auto w = worktree(worktree_id); w && (*w)->task) {
    if (auto t = task(*(*w)->task)) return *t;
  }
  for (const auto& t : tasks) {
    if (t.worktree_id == worktree_id) return &t;
    if (t.hub) {
      for (const auto& m : t.hub->mounts) {
        // A mount the task did not create is only borrowed and doesn't make the task its owner;
        // task_for_caller_worktree handles those.
        if (m.created_by_task && m.worktree_id == worktree_id) return &t;
      }
    }
  }
  return nullptr;
}

// Ownership wins. Only an unowned worktree falls back to the first task, in list order, that is
// neither closed nor archived and borrows it through a hub mount.
const TaskRec* Registry::task_for_caller_worktree(std::string_view worktree_id) const {
  if (const TaskRec* t = task_for_worktree(worktree_id)) return t;
  for (const auto& t : tasks) {
    if (!t.hub || t.closed() || t.archived_ts) continue;
    for (const auto& m : t.hub->mounts) {
      if (!m.created_by_task && m.worktree_id == worktree_id) return &t;
    }
  }
  return nullptr;
}

bool Registry::task_has_worktree(std::string_view task_id) const {
  const auto t = task(task_id);
  if (!t) return false;
  // A hub or a worktree id on the task is enough and is not checked against the projects. The scan
  // below covers a link held only by the worktree.
  if ((*t)->hub || (*t)->worktree_id) return true;
  for (const auto& p : projects) {
    for (const auto& w : p.worktrees) {
      if (w.task == task_id) return true;
    }
  }
  return false;
}

const TaskRec* Registry::find_task_by_source(std::string_view project_id, const WorkItemRef& item) const {
  for (const auto& t : tasks) {
    // A task with no project never matches here, since an empty optional is not equal to any id.
    if (t.project_id != project_id) continue;
    for (const auto& s : t.sources) {
      if (s.same_item(item)) return &t;
    }
  }
  return nullptr;
}

// Each rule runs over all visible projects before the next is tried: exact id, path, directory
// name, display name. So a directory name on a later project beats a display name on an earlier
// one. Blank input and hidden projects give null.
const ProjectRec* Registry::resolve_project(std::string_view typed) const {
  const std::string_view want = text::trim(typed);
  if (want.empty()) return nullptr;
  const stdfs::path expanded = git::expand_tilde(stdfs::path(std::string(want)));
  const auto first = [&](auto&& pred) -> const ProjectRec* {
    for (const auto& p : projects) {
      if (!p.hidden && pred(p)) return &p;
    }
    return nullptr;
  };
  if (auto* p = first([&](const ProjectRec& p) { return p.id == want; })) return p;
  // Relative text skips the path rule, so it can match only as an id or a name.
  if (expanded.is_absolute()) {
    if (auto* p = first([&](const ProjectRec& p) { return git::same_path(expanded, p.path); })) return p;
  }
  if (auto* p = first([&](const ProjectRec& p) { return ascii_iequal(p.dir_name(), want); })) return p;
  return first([&](const ProjectRec& p) { return ascii_iequal(p.display_name(), want); });
}

const AgentRec* Registry::oldest_top_level_agent_on(std::string_view worktree_id) const {
  std::vector<const AgentRec*> on;
  for (const auto& a : agents) {
    if (a.worktree_id == worktree_id) on.push_back(&a);
  }
  return detail::AgentIndex::oldest_top_level(on);
}

// ---------------------------------------------------------------------------------------------
// Changes

std::string Registry::add_task_opt(std::optional<std::string> project_id, std::optional<std::string> title,
                                   std::optional<std::string> brief, std::vector<WorkItemRef> sources) {
  TaskRec t;
  t.id = new_id();
  t.project_id = std::move(project_id);
  t.title = std::move(title);
  // Locked even when no title was given.
  t.title_locked = true;
  t.brief = std::move(brief);
  t.sources = std::move(sources);
  t.stage = Stage::new_;
  t.created_ts = now_ms();
  t.stage_ts = t.created_ts;
  // The new task must end up last: join_worktree and the migration's make_task finish it through
  // tasks.back() right after this call.
  tasks.push_back(std::move(t));
  return tasks.back().id;
}

std::string Registry::add_task(std::string project_id, std::optional<std::string> title,
                               std::optional<std::string> brief, std::vector<WorkItemRef> sources) {
  return add_task_opt(std::move(project_id), std::move(title), std::move(brief), std::move(sources));
}

// Doesn't look for an existing record with the same path; join_worktree does that before calling.
// An unknown project fails before anything is added.
Result<std::string> Registry::add_worktree(std::string_view project_id, stdfs::path path, std::string name,
                                           bool is_main) {
  auto p = project_mut(project_id);
  if (!p) return fail(p.error());
  WorktreeRec w;
  w.id = new_id();
  w.path = plain_path(path);
  w.name = std::move(name);
  w.is_main = is_main;
  (*p)->worktrees.push_back(std::move(w));
  return (*p)->worktrees.back().id;
}

// Removes the worktree from projects along with its agents and the task links to it, and returns
// the removed agents' ids. The tasks themselves stay, and an unknown id with no agents on it
// yields an empty list.
std::vector<std::string> Registry::drop_worktree(std::string_view worktree_id) {
  std::vector<std::string> gone;
  // The ids must be gathered before the erase below, because the return value and the lead check
  // both need them.
  for (const auto& a : agents) {
    if (a.worktree_id == worktree_id) gone.push_back(a.id);
  }
  std::erase_if(agents, [&](const AgentRec& a) { return a.worktree_id == worktree_id; });
  for (auto& p : projects) {
    std::erase_if(p.worktrees, [&](const WorktreeRec& w) { return w.id == worktree_id; });
  }
  std::vector<std::string> lead_lost;
  for (auto& t : tasks) {
    if (t.hub) {
      std::erase_if(t.hub->mounts, [&](const TaskMount& m) { return m.worktree_id == worktree_id; });
    }
    if (t.worktree_id == worktree_id) t.worktree_id.reset();
    if (t.lead_agent_id && contains(gone, *t.lead_agent_id)) {
      t.lead_agent_id.reset();
      lead_lost.push_back(t.id);
    }
  }
  // Runs once the agents are erased, so a replacement lead is sought among those that remain.
  for (const auto& id : lead_lost) sync_task_lead(id);
  return gone;
}

// Unlike drop_worktree this keeps all records and only flags them, returning the ids of the agents
// it marked. An unknown worktree fails before anything changes.
Result<std::vector<std::string>> Registry::mark_lost(std::string_view worktree_id) {
  auto w = worktree_mut(worktree_id);
  if (!w) return fail(w.error());
  (*w)->lost = true;
  std::vector<std::string> ids;
  for (auto& a : agents) {
    if (a.worktree_id != worktree_id) continue;
    a.status = protocol::AgentStatus::lost;
    ids.push_back(a.id);
  }
  return ids;
}

Result<std::string> Registry::join_worktree(std::string_view project_id, const stdfs::path& path) {
  auto found = project(project_id);
  // Git runs only for a known git project. In the other cases the empty list is just a
  // placeholder, because the overload below reports the unknown project or the wrong kind before
  // it looks at the list.
  const Result<std::vector<git::WorktreeInfo>> listed = found && (*found)->kind == protocol::ProjectKind::git
                                                            ? git::list_worktrees((*found)->path)
                                                            : std::vector<git::WorktreeInfo>();
  return join_worktree(project_id, path, listed);
}

Result<std::string> Registry::join_worktree(std::string_view project_id, const stdfs::path& path,
                                            const Result<std::vector<git::WorktreeInfo>>& listed) {
  auto found = project(project_id);
  if (!found) return fail(found.error());
  const ProjectRec& p = **found;
  if (p.kind != protocol::ProjectKind::git) return fail(Error::not_git());
  // Joining twice returns the existing id. This comes before the listing is checked, so a known
  // worktree is found even when git failed.
  for (const auto& w : p.worktrees) {
    if (git::same_path(w.path, path)) return w.id;
  }
  if (!listed) return fail(listed.error());
  const auto entry = std::find_if(listed->begin(), listed->end(),
                                  [&](const git::WorktreeInfo& e) { return git::same_path(e.path, path); });
  if (entry == listed->end()) return fail(Error::msg("that worktree is not in git worktree list"));

  const std::string name = entry->branch.value_or("worktree");
  auto id = add_worktree(project_id, entry->path, name, entry->is_main);
  // The main worktree gets no task; any other newly joined one gets its own, linked from both
  // sides.
  if (!id || entry->is_main) return id;
  const std::string task_id = add_task_opt(std::string(project_id), name, std::nullopt, {});
  TaskRec& t = tasks.back();
  t.stage = Stage::in_progress;
  t.worktree_id = *id;
  t.branch = entry->branch;
  (*worktree_mut(*id))->task = task_id;
  return id;
}

Result<std::vector<std::string>> Registry::unload_project(std::string_view project_id) {
  auto found = project(project_id);
  if (!found) return fail(found.error());
  std::vector<std::string> worktree_ids;
  // Ids are copied first because drop_worktree erases from the very vector this loop reads.
  for (const auto& w : (*found)->worktrees) worktree_ids.push_back(w.id);

  std::vector<std::string> gone;
  for (const auto& wid : worktree_ids) {
    auto ids = drop_worktree(wid);
    gone.insert(gone.end(), ids.begin(), ids.end());
  }
  // Single-project tasks go with the project; multi-repository tasks only lose their links to it.
  std::erase_if(tasks, [&](const TaskRec& t) {
    // A task survives when it has a hub or remembers more than one mount; the loop below then
    // strips its links to this project.
    return !t.hub && t.mount_history.size() <= 1 && t.project_id == project_id;
  });
  for (auto& t : tasks) {
    // Matches by project, so it also removes mounts whose worktree record was already gone and
    // which drop_worktree never saw.
    if (t.hub) std::erase_if(t.hub->mounts, [&](const TaskMount& m) { return m.project_id == project_id; });
    std::erase_if(t.mount_history, [&](const TaskMountMemory& m) { return m.project_id == project_id; });
    if (t.project_id == project_id) t.project_id.reset();
  }
  std::erase_if(projects, [&](const ProjectRec& p) { return p.id == project_id; });

  for (auto& lineup : recent_lineups) std::erase(lineup, project_id);
  // A lineup needs at least two projects, so one reduced from two to one is dropped.
  std::erase_if(recent_lineups, [](const auto& l) { return l.size() < 2; });
  // Removing an id can make lineups equal: without x, [a, b, x] and [a, b] become the same. The
  // first one, which is the more recent, is kept.
  std::vector<std::string> seen;
  std::erase_if(recent_lineups, [&](const auto& l) {
    std::string key = lineup_key(l);
    if (contains(seen, key)) return true;
    seen.push_back(std::move(key));
    return false;
  });
  // Alias keys are project ids joined by '+'. Whole segments are compared, so unloading p1 drops
  // "p2+p1" but keeps "p10+p2".
  std::erase_if(lineup_aliases, [&](const auto& entry) {
    std::string_view key = entry.first;
    for (;;) {
      const auto plus = key.find('+');
      if (key.substr(0, plus) == project_id) return true;
      // No further '+' means the segment just compared was the last.
      if (plus == std::string_view::npos) return false;
      key.remove_prefix(plus + 1);
    }
  });
  return gone;
}

// Keeps the newest lineup first. Repeated ids are removed, keeping first positions, and fewer than
// two distinct ids record nothing.
void Registry::record_lineup(const std::vector<std::string>& project_ids) {
  std::vector<std::string> lineup;
  for (const auto& id : project_ids) {
    if (!contains(lineup, id)) lineup.push_back(id);
  }
  if (lineup.size() < 2) return;
  // Order is ignored: recording [b, a] replaces an earlier [a, b] and moves it to the front. Equal
  // sizes plus containment suffice because the new lineup has no duplicates.
  std::erase_if(recent_lineups, [&](const std::vector<std::string>& old) {
    return old.size() == lineup.size() &&
           std::all_of(lineup.begin(), lineup.end(),
                       [&](const std::string& id) { return contains(old, id); });
  });
  recent_lineups.insert(recent_lineups.begin(), std::move(lineup));
  // New entries go in at the front, so the cut drops the oldest.
  if (recent_lineups.size() > 8) recent_lineups.resize(8);
}

// Returns whether the lead changed, and false for an unknown task. It indexes all agents on each
// call, which is why the migration shares one index across its passes instead.
bool Registry::sync_task_lead(std::string_view task_id) {
  auto found = task_mut(task_id);
  if (!found) return false;
  return detail::sync_lead(**found, detail::AgentIndex(agents));
}

// A council agent counts without any parent. Otherwise the parent must still be registered, and an
// agent naming itself as parent doesn't count.
bool Registry::spawned_child(std::string_view agent_id) const {
  const auto a = agent(agent_id);
  if (!a) return false;
  if ((*a)->council) return true;
  const auto& parent = (*a)->spawned_by;
  if (!parent || *parent == agent_id) return false;
  return agent(*parent).has_value();
}

void Registry::reset_agents_for_start() {
  for (auto& a : agents) {
    // This also overwrites the lost status set by mark_lost, while the worktree's own lost flag
    // stays.
    a.status = protocol::AgentStatus::idle;
    a.unread_done = false;
    a.unread_count = 0;
    a.grok_pid.reset();
  }
}

// Works on the text alone, without touching the disk or resolving symlinks.
stdfs::path plain_path(const stdfs::path& path) {
  stdfs::path out = path.lexically_normal();
  // Normalizing keeps a trailing slash: "/a/x/../b/" becomes "/a/b/", whose file name is empty, so
  // the parent "/a/b" is taken. The root "/" has no relative part and stays as it is.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Handle file

Result<void> persist_handle(const paths::Paths& paths, const AgentRec& agent) {
  const auto file = paths.agent_handle(agent.id);
  if (!file)
    return fail(Error::io(fmt::format("agent id {} is not a plain file name", json::quote(agent.id))));
  if (auto r = fs::create_dir_all(file->parent_path()); !r) return r;
  OJson o;
  o["agent_id"] = agent.id;
  o["worktree_id"] = agent.worktree_id;
  // Missing values are written as null, so all four keys are present in each file.
  o["grok_session_id"] = agent.grok_session_id ? OJson(*agent.grok_session_id) : OJson(nullptr);
  o["grok_pid"] = agent.grok_pid ? OJson(*agent.grok_pid) : OJson(nullptr);
  // Mode 0600 lets only the owning user read and write the file.
  return fs::write_in_place(*file, json::dump_pretty(o), 0600);
}

}  // namespace talvo::registry
