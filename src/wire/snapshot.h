// Snapshot assembly: turns the in-memory registry into the client views (wire/views.h), merges
// the agents' prompt queues into them, and fills the git columns (branch, dirty, merged) of the
// worktree and task-hub mount views from the git layer's per-path cache.
//
// `snapshot_bare` and `build_task_view` are pure reads of the registry (plus one file-status call
// per visible worktree and mount); the caller holds the registry lock around them. The git forms
// (`fill_git*`, `resolve_git_queries`, `compute_git_queries_parallel`) may run git: call them on a
// thread that may block and never while holding the registry. They work on the caller's own copy
// of the snapshot and report no errors: a view whose git state cannot be had keeps its bare
// columns (no branch, clean, not merged).
//
// Two modes: fresh serves cache entries younger than 2.5 s and runs git for the rest before it
// returns; fast serves entries up to 60 s old at once and refreshes those older than 2.5 s on one
// background thread. At most one such refresh runs at a time (`GIT_SWR_ACTIVE`). Misses run on at
// most 6 worker threads that share one queue, so a slow repository does not hold up the others.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "store/registry/registry.h"
#include "wire/views.h"

namespace talvo::registry {

// ---------------------------------------------------------------------------------------------
// Views from the registry

// Visible projects with their visible worktrees, agents other than council members (those that
// need the user first, then finished-and-unseen, then the rest; most recent activity first within
// a group; ties keep registry order), every task, and the lineups. Git columns are bare; flows and
// integrations empty; the live agent fields false or empty.
protocol::Snapshot snapshot_bare(const Registry& registry);

// The view of one task; its hub mounts name their project (hidden ones included) and worktree.
protocol::TaskView build_task_view(const Registry& registry, const TaskRec& task);

// The agents' prompt queues, keyed by agent id, each list in queue order.
using QueuedTexts = std::unordered_map<std::string, std::vector<std::string>>;
using QueuedIds = std::unordered_map<std::string, std::vector<std::uint64_t>>;
using QueuedAttachments = std::unordered_map<std::string, std::vector<std::vector<Json>>>;

// Fills the queue fields of each agent view that has an entry in `texts`; the others keep theirs.
void collect_queues(protocol::Snapshot& snapshot, const QueuedTexts& texts, const QueuedIds& ids,
                    const QueuedAttachments& attachments);

// ---------------------------------------------------------------------------------------------
// Git columns

// The git columns one folder is asked for. Equal when all three fields are.
struct GitQuery {
  std::string path;
  std::optional<std::string> base;  // the project's base branch
  bool is_main = false;             // the project's own folder: never merged

  friend bool operator==(const GitQuery&, const GitQuery&) = default;
};

struct GitAnswer {
  std::optional<std::string> branch;
  bool dirty = false;
  bool merged = false;

  friend bool operator==(const GitAnswer&, const GitAnswer&) = default;
};

}  // namespace talvo::registry

// Queries key hash maps: equal queries (all three fields) hash alike.
template <>
struct std::hash<talvo::registry::GitQuery> {
  std::size_t operator()(const talvo::registry::GitQuery& q) const noexcept;
};

namespace talvo::registry {

using GitAnswers = std::unordered_map<GitQuery, GitAnswer>;

// True while a background refresh of stale cache entries runs; false at start. Set by the one
// resolver whose swap found it false, cleared when its refresh thread ends (or cannot start).
extern std::atomic<bool> GIT_SWR_ACTIVE;

// Fills branch, dirty and merged of the worktree views of "git" projects and of the hub mounts of
// tasks whose project is a visible "git" project; lost ones are not asked.
void fill_git_mode(protocol::Snapshot& snapshot, bool fast);
inline void fill_git(protocol::Snapshot& snapshot) { fill_git_mode(snapshot, false); }
inline void fill_git_fast(protocol::Snapshot& snapshot) { fill_git_mode(snapshot, true); }

// Answers every query from the cache where an entry is young enough, the rest by running git.
// Equal queries share one answer.
GitAnswers resolve_git_queries(const std::vector<GitQuery>& queries, bool fast);

// Runs every query (git's own cache still applies), on the calling thread for fewer than two,
// else on min(n, 6) workers (on the calling thread when none can be started). One (query, answer)
// per query in completion order. An exception in a worker stops the others and is rethrown here
// once all are joined. `answer` computes one query's columns; by default it runs git.
using AnswerFn = std::function<GitAnswer(const GitQuery&)>;
std::vector<std::pair<GitQuery, GitAnswer>> compute_git_queries_parallel(const std::vector<GitQuery>& queries,
                                                                         const AnswerFn& answer = {});

}  // namespace talvo::registry
