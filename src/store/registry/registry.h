// The registry: the runtime's persistent model of the user's projects, their worktrees, the
// tasks and the agents, with the recently used multi-project lineups and their names.
//
// It is read from registry.json once at start (`load`, which recovers from a damaged file, repairs
// and migrates older forms) and then lives in memory behind the runtime's registry lock. Nothing
// here locks or saves on its own: a caller holds the lock for a whole operation and, when it
// changed anything, keeps holding it through `save`, which rewrites the file whole (pretty JSON,
// through a ".tmp" sibling and a rename, mode 0600).
//
// Only `read_import`, `repository_roots` and the load-time `promote_git` and migrations (git,
// blocking), the forms of `import` and `join_worktree` that read git themselves, and
// `persist_handle` (a file) reach outside the value. A caller that shares the registry reads git
// first, with no lock held, and hands what it read to the change it then makes under the lock.
// Lookups give pointers into the registry that stay valid until the next change of the list they
// point into.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/system/fs.h"
#include "store/registry/registry_records.h"
#include "store/root/paths.h"

namespace talvo::git {
struct WorktreeInfo;
}  // namespace talvo::git

namespace talvo::registry {

// What the migration asks git about a worktree it gives a task: the branch the worktree is on,
// and whether that branch's work has reached the project's base.
struct WorktreeGit {
  std::optional<std::string> branch;
  bool merged = false;

  friend bool operator==(const WorktreeGit&, const WorktreeGit&) = default;
};
// Those answers by worktree folder, read before the registry lock is taken.
using WorktreeGits = std::map<stdfs::path, WorktreeGit>;

// An import's reading of git (`Registry::read_import`), made with no lock held: the folder
// resolved, and the project an import adds when no project has the folder's root yet.
struct ImportRead {
  stdfs::path root;                   // the repository's main checkout, or the plain folder
  bool plain = false;                 // the folder is not inside a git work tree
  std::optional<stdfs::path> linked;  // the linked worktree the folder is
  Result<ProjectRec> fresh;           // the project to add, or why git could not list its worktrees
  WorktreeGits gits;                  // the migration's answers for the fresh project's worktrees
};

// What importing a folder did.
struct ImportOutcome {
  std::string project_id;
  std::optional<std::string> preselect_worktree;  // the worktree a client shows first
  bool focused = false;                           // the folder was already a project
  bool created = false;                           // a new project was added

  friend bool operator==(const ImportOutcome&, const ImportOutcome&) = default;
};

struct Registry {
  std::vector<ProjectRec> projects;  // in the order clients show them
  std::vector<AgentRec> agents;
  std::vector<TaskRec> tasks;
  std::vector<LegacySpaceRec> spaces;                    // read from older files only; never written
  std::vector<std::vector<std::string>> recent_lineups;  // newest first, at most 8
  std::map<std::string, std::string> lineup_aliases;     // lineup key -> the user's name for it

  friend bool operator==(const Registry&, const Registry&) = default;

  // -------------------------------------------------------------------------------------------
  // The file

  // Reads the registry file at `path`. No file: the empty registry, nothing written. A file that
  // cannot be read or is not UTF-8: an io error, the file untouched. A file that does not parse is
  // renamed (or, when that fails, copied) to "<name>.corrupt-<secs>" with a line on standard error
  // and loading goes on empty; when it can be neither renamed nor copied, loading fails so that
  // the only copy is never overwritten. Then the load-time repairs and migrations run, and the
  // file is saved when they changed anything (a failed save fails the load).
  static Result<Registry> load(const stdfs::path& path);

  // Writes the whole registry to `path` through "<path>.tmp" and a rename, creating missing
  // parent folders. The file is private to its owner (0600). The runtime saves its registry only
  // through `Change` (a request's change) or `save_kept` (a change no request waits for), never
  // through this alone: a failed save must not leave a refused change in memory.
  Saved save(const stdfs::path& path) const;

  // The file's text: pretty JSON, two-space indent, no newline at the end.
  std::string to_text() const;
  // Reads the file's text strictly; the error carries the codec's description. The records are
  // read straight from the parse (`from_text_quick`) and, when that gives up, by the strict reader,
  // so the result is always that of `from_text_strict`.
  static Result<Registry> from_text(std::string_view text);
  // The strict reader alone: the text parsed into a document, the records read from it.
  static Result<Registry> from_text_strict(std::string_view text);
  // The quick reader alone: the registry the strict reader reads, or none wherever it fails (and
  // wherever the quick reader does not follow it, see base/json/json_dom.h).
  static std::optional<Registry> from_text_quick(std::string_view text, json::Tail tail = json::Tail::none);
  OJson to_ojson() const;

  // What a new runtime does with the agents' live fields: status idle, no unread marks, no pid.
  void reset_agents_for_start();

  // -------------------------------------------------------------------------------------------
  // Lookups. Not found: unknown_project, unknown_worktree, unknown_task or unknown_agent.

  Result<const ProjectRec*> project(std::string_view id) const;
  Result<ProjectRec*> project_mut(std::string_view id);
  // Searched in every project's worktrees in order, then in the hubs' root worktrees.
  Result<const WorktreeRec*> worktree(std::string_view id) const;
  Result<WorktreeRec*> worktree_mut(std::string_view id);
  Result<const TaskRec*> task(std::string_view id) const;
  Result<TaskRec*> task_mut(std::string_view id);
  Result<const AgentRec*> agent(std::string_view id) const;
  Result<AgentRec*> agent_mut(std::string_view id);
  // The project whose worktrees hold it (hub roots are not searched).
  Result<const ProjectRec*> project_for_worktree(std::string_view worktree_id) const;

  // None (nullptr) when nothing matches.
  const TaskRec* task_by_hub_root(std::string_view worktree_id) const;
  // The task bound to a worktree: the hub whose root it is, else the worktree's own task link,
  // else the first task that has it as its worktree or as a mount made for it.
  const TaskRec* task_for_worktree(std::string_view worktree_id) const;
  // The task a caller working in the worktree acts for (the task log, hub info, a mount made from
  // the caller's worktree, the hub attach context): `task_for_worktree`, else the first open task
  // (not done, canceled or archived), in list order, whose hub mounts the worktree by reference.
  // A worktree that a hub shares with its project is found there this way, which the other lookups
  // (events, prompt notes, new agents, pull requests) do not do.
  const TaskRec* task_for_caller_worktree(std::string_view worktree_id) const;
  bool task_has_worktree(std::string_view task_id) const;
  // The first task of the project with a source naming the same item (url not compared).
  const TaskRec* find_task_by_source(std::string_view project_id, const WorkItemRef& item) const;
  // The visible project a user's text names: its id, its folder (absolute, "~" expanded), its
  // folder name or its display name (both ignoring ASCII case), in that order of passes.
  const ProjectRec* resolve_project(std::string_view typed) const;
  // The oldest top-level agent on a worktree (smallest created_ts, then smallest id, then list
  // order); the lead ordering.
  const AgentRec* oldest_top_level_agent_on(std::string_view worktree_id) const;

  // -------------------------------------------------------------------------------------------
  // Changes. None of them saves. A change that fails has changed nothing.

  // A new task (fresh id, title locked, stage new, created now) appended to the list; its id.
  std::string add_task_opt(std::optional<std::string> project_id, std::optional<std::string> title,
                           std::optional<std::string> brief, std::vector<WorkItemRef> sources);
  std::string add_task(std::string project_id, std::optional<std::string> title,
                       std::optional<std::string> brief, std::vector<WorkItemRef> sources);
  // A new worktree record appended to the project's worktrees (its path made plain); its id.
  Result<std::string> add_worktree(std::string_view project_id, stdfs::path path, std::string name,
                                   bool is_main);
  // Removes the worktree from every project with its agents, its mounts and task links; the ids of
  // the agents removed (the caller stops them and deletes their files). A hub's root stays.
  std::vector<std::string> drop_worktree(std::string_view worktree_id);
  // Marks the worktree lost and its agents lost; their ids.
  Result<std::vector<std::string>> mark_lost(std::string_view worktree_id);
  // Adopts a worktree that git already lists for the project (with a task unless it is the main
  // one), recorded with the path git lists; its id. `listed` is `git::list_worktrees` of the
  // project's folder, read before the lock was taken; a registered folder needs none of it.
  // Errors: unknown_project, not_git, "that worktree is not in git worktree list", the listing's.
  Result<std::string> join_worktree(std::string_view project_id, const stdfs::path& path,
                                    const Result<std::vector<git::WorktreeInfo>>& listed);
  // The same, listing the worktrees itself (git, blocking): for a registry no other thread shares.
  Result<std::string> join_worktree(std::string_view project_id, const stdfs::path& path);
  // Removes the project with its worktrees, agents, single-project tasks and lineups; the ids of
  // the agents removed.
  Result<std::vector<std::string>> unload_project(std::string_view project_id);
  // Remembers a multi-repository lineup at the front of recent_lineups.
  void record_lineup(const std::vector<std::string>& project_ids);
  // Re-derives the task's lead agent; whether it changed.
  bool sync_task_lead(std::string_view task_id);
  // A council member, or an agent spawned by another agent that still exists.
  bool spawned_child(std::string_view agent_id) const;

  // What importing `path` asks of git, read without the registry (git, blocking). Errors: the
  // folder's resolution (io, lost, git's own).
  static Result<ImportRead> read_import(const stdfs::path& path);
  // Makes a project of the folder `read` resolved, or finds the project that covers it. Runs no
  // git unless the migration meets another worktree without a task, which it asks git about.
  Result<ImportOutcome> import(const ImportRead& read);
  // `promote_git`, `read_import` and the import in one (git, blocking): for a registry no other
  // thread shares.
  Result<ImportOutcome> import(const stdfs::path& path);

  // -------------------------------------------------------------------------------------------
  // Load-time migrations; each gives whether it changed anything and never fails.

  // Turns each legacy space into a task with a hub.
  bool migrate_spaces_into_tasks();
  // Repairs links and gives every ordinary worktree exactly one task. A worktree given a task of
  // its own is asked of git (its branch, whether it is merged) unless `known` answers for it.
  bool migrate_tasks_and_worktrees(const WorktreeGits& known = {});
  // Folder projects whose folder is now the root of a repository become git projects: the three
  // steps below in one (git, blocking).
  bool promote_git();
  // The folders of the folder projects that hold a ".git" now: those promote_git asks git about.
  std::vector<stdfs::path> folders_with_git() const;
  // Of `folders`, those that are now the main checkout of a repository (git, blocking).
  static std::vector<stdfs::path> repository_roots(const std::vector<stdfs::path>& folders);
  // The folder projects whose folder is one of `roots` become git projects; whether any did.
  bool promote_git(const std::vector<stdfs::path>& roots);
};

// Writes the agent's handle file `agents/<id>.json` in place (mode 0600): {agent_id,
// worktree_id, grok_session_id, grok_pid}. An id that is not one plain file name is refused.
Result<void> persist_handle(const paths::Paths& paths, const AgentRec& agent);

// A worktree's path as git lists it: no "." or ".." component, no doubled or trailing "/". Worktree
// records keep their paths so (also those of older files, made so as they are loaded), whatever
// spelling a request gave.
stdfs::path plain_path(const stdfs::path& path);

// What the migration asks git about `worktree` of `project` when it gives the worktree a task of
// its own (git, blocking).
WorktreeGit read_worktree_git(const ProjectRec& project, const WorktreeRec& worktree);

// A fresh UUID version 4 (lower case, hyphenated), the id of every record made here.
std::string new_id();

// A change a request makes to the registry, begun (under the registry lock) before anything is
// changed and committed after: `commit` saves the registry and, when the save fails, puts it back
// as it was when the change began, so nothing of the refused request stays in memory for a later
// save to write. A commit that succeeds begins the next change from what it saved. Pointers into
// the registry taken during the change are invalid after a failed commit.
class Change {
 public:
  explicit Change(Registry& reg) : reg_(&reg), before_(reg) {}
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  Saved commit(const stdfs::path& path);
  // Puts the registry back as it was when the change began, without saving: for a request refused
  // after it changed the registry and before its commit (a file it writes first could not be).
  void take_back() { *reg_ = before_; }

 private:
  Registry* reg_;
  Registry before_;
};

// Saves a change no request waits for (a sweep, a loop, what the supervisor records of a running
// agent): the change holds in memory whatever the save does, because it records what happened; a
// failure is noted in `unsaved` (logged once) and the runtime's tick saves again until it succeeds.
void save_kept(const Registry& reg, const stdfs::path& path, fs::Unsaved& unsaved);

}  // namespace talvo::registry
