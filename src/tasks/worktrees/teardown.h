// Freeing a task's sandbox when the task is completed, canceled or shelved: its agents, the
// worktrees it made (its own, or its hub's feature mounts), its hub folder and the agentflow runs
// that work for it. Refused while the sandbox holds work that would be lost, unless forced.
// Completing or canceling without force keeps an undo record (core/undo/undo.h) in the shared undo
// table and hands it back, so that the task can be brought back later.
//
// Also here, for the other requests that remove a task's worktrees (closing one worktree, deleting
// a task, reopening one): the selection of a task's live agentflow runs, the removal of one
// worktree from disk, the unsaved-work check of a delete, and the worktree a reopened task gets.
//
// Locking: the agentflow engine alone, then the registry (with the supervisor and the live
// transcripts inside it while the undo record is built); no lock is held while git inspects or
// removes a worktree. Call without holding any.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/sync/held_mark.h"
#include "core/flows/flow_engine.h"
#include "core/makings/makings.h"
#include "core/removals/removals.h"
#include "core/state/runtime_state.h"
#include "core/undo/undo.h"
#include "store/registry/registry.h"
#include "tasks/records/host.h"
#include "tasks/records/serving.h"
#include "wire/views.h"

namespace talvo::tasks {

namespace teardown_impl {
struct TurnSlot;
}

// What a removal runs while it keeps its task's turn (`TaskTurn::Across`).
inline constexpr std::string_view kHooklessGit =
    "git's worktree list, status, branch and ref reads and prune, which run none of the repository's hooks";

// Removals of one task's worktrees take turns: a teardown, a delete of the task, a close of one
// of its worktrees or a reopen holds its turn from before it reads the task until it has answered,
// so the second of two acts on what the first left.
class TaskTurn {
 public:
  // Waits for the task's turn and takes it.
  explicit TaskTurn(std::string_view task_id);
  // Queues, without waiting, behind the removal that dropped the record of the worktree
  // `worktree_id` while it holds its task's turn or others wait for it (`dropping`); holds
  // nothing (`queued` false) when no such removal is under way. Call under the registry lock,
  // having found the record gone, then `take` once the lock is let go.
  struct AfterDropOf {
    std::string_view worktree_id;
  };
  explicit TaskTurn(AfterDropOf dropped);
  ~TaskTurn();
  TaskTurn(const TaskTurn&) = delete;
  TaskTurn& operator=(const TaskTurn&) = delete;

  // Whether this one waits for, or holds, a turn.
  bool queued() const { return slot_ != nullptr; }

  // The turn let go while its holder runs git, whose hooks may send a request that takes this
  // very turn (a checkout hook that completes or deletes the task): that request goes ahead
  // instead of waiting for the git that waits for it. What the holder works on stays its own
  // meanwhile, since it has changed no record yet and the worktrees it makes are in the makings
  // record, which no other request takes. When the value ends, the turn is taken again;
  // `intervened` then tells whether another request held it meanwhile, and `overtaken_answer`
  // whether that one tore the task down or deleted it. No child starts while the turn is held
  // otherwise: the checked build aborts at one.
  class Lent {
   public:
    explicit Lent(TaskTurn& turn);
    ~Lent();
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

   private:
    TaskTurn& turn_;
  };
  // What the holder answers, changing nothing, when another request held the turn while it was
  // lent: what that one did when it tore the task down or deleted it (`overtaken_answer`), else
  // `Task "<title>" was changed by another request while this one ran git; nothing changed.`.
  // None when no other request held it.
  std::optional<error::Error> intervened_answer(state::RuntimeState& shared, std::string_view task_id) const;
  // The turn held across git that runs none of the repository's hooks (`kHooklessGit`): a
  // removal's inspections and its removal keep the turn, so the second of two removals acts on
  // what the first left. `why` names the git it covers. While it lives, children may start on this
  // thread under the held turn.
  class Across {
   public:
    Across(TaskTurn& turn, std::string_view why);
    ~Across();
    Across(const Across&) = delete;
    Across& operator=(const Across&) = delete;

   private:
    TaskTurn& turn_;
  };
  // The task whose turn it is (empty when not queued).
  const std::string& task_id() const { return id_; }
  // Waits for the turn queued for and takes it; nothing when not queued or already taken.
  void take();

  // What this removal answers, changing nothing, when another one tore the task down while it
  // waited (`Task "<title>" was completed and archived by another request; nothing changed.`,
  // "canceled", "shelved" as it happened) or deleted it (`Task "<title>" was deleted by another
  // request; nothing changed.`); none when it goes on.
  std::optional<error::Error> overtaken_answer(state::RuntimeState& shared, std::string_view task_id) const;
  // True when another removal deleted the task while this one waited.
  bool deleted_by_another() const { return deleted_by_another_.has_value(); }
  // What a close of the worktree `worktree_id` answers, changing nothing, when another close took
  // it away while this one waited (`Worktree "<name>" was closed by another request; nothing
  // changed.`); none when it goes on. Call once the turn is taken.
  std::optional<error::Error> closed_answer(std::string_view worktree_id) const;
  // Notes the worktrees whose records this removal drops (under the registry lock, as it drops
  // them): a close of one of them that finds its record gone queues behind it.
  void dropping(const std::vector<std::string>& worktree_ids);
  // Notes the worktree `worktree_id`, named `name`, closed by this removal, for those waiting on
  // it.
  void closed(std::string_view worktree_id, std::string name);
  // Marks the task torn down by this removal, for those waiting on it.
  void tore_down() { done_ = true; }
  // Marks the task, titled `title`, deleted by this removal.
  void deleted(std::string title) {
    done_ = true;
    deleted_ = std::move(title);
  }

 private:
  void lend_turn();
  void retake_turn();
  // Marks the turn for the checked build's child check while it is held, neither lent nor held
  // across hookless git.
  void remark();

  teardown_impl::TurnSlot* slot_ = nullptr;
  std::string id_;
  sync::HeldMark mark_{"a task's turn"};
  unsigned across_ = 0;
  bool lent_ = false;
  std::uint64_t taken_at_lend_ = 0;  // the slot's `taken` when the turn was lent
  bool intervened_ = false;
  std::uint64_t seen_ = 0;  // the slot's `finished` when this one queued
  bool held_ = false;
  bool overtaken_ = false;
  std::optional<std::string> deleted_by_another_;
  bool done_ = false;
  std::optional<std::string> deleted_;
};

// A request's worktree batch (`makings::Batch`) opened in its task's turn: its end, which takes
// back what the request made and did not register, runs in the turn, across git that runs no hook.
class BatchInTurn {
 public:
  BatchInTurn(TaskTurn& turn, makings::Record& record, std::string request)
      : turn_(turn), batch_(record, std::move(request)) {}
  ~BatchInTurn() {
    const TaskTurn::Across across(turn_, "the batch's take-back, git's worktree removal and prune");
    batch_.settle();
  }
  BatchInTurn(const BatchInTurn&) = delete;
  BatchInTurn& operator=(const BatchInTurn&) = delete;

 private:
  TaskTurn& turn_;
  makings::Batch batch_;
};

// How the task is being closed.
struct TeardownIntent {
  enum class Kind : std::uint8_t { complete, cancel, shelve };
  Kind kind = Kind::complete;
  std::string by = "user";            // cancel: the canceling agent's id, or "user"
  std::optional<std::string> reason;  // cancel: why, when given

  static TeardownIntent complete() { return {}; }
  static TeardownIntent cancel(std::string by, std::optional<std::string> reason) {
    return {Kind::cancel, std::move(by), std::move(reason)};
  }
  static TeardownIntent shelve() { return {Kind::shelve, "user", std::nullopt}; }
};

struct TeardownResult {
  bool closed_now = false;      // done or canceled by this call (never for shelve)
  std::uint64_t closed_ts = 0;  // the done or cancel time
  protocol::TaskView task_view;
  std::optional<task_hub::UndoTaskArchive> undo;  // exactly when a record was kept
  protocol::Snapshot snapshot;                    // after the change
  std::optional<std::string> project_id;
  bool removed_worktree = false;  // the task had a hub or lost a worktree record
  bool reason_changed = false;    // cancel: an already canceled task got a new reason
};

// Tears the task's sandbox down and records its new stage (done, canceled, or on hold for a shelve
// of a task still open). Refusals, each before anything changed: unknown_task; a shelve of a closed
// task ("This task is closed. Archive it to free the workspace."); a failed dirty inspection; and,
// without force, kind dirty `Won't archive task "<title>" until you deal with it: <parts>.` with the
// parts "dirty worktrees: <name> (<n> uncommitted, <n> untracked, <n> unmerged commits), ...",
// "running agents: <labels>" and "active plan runs: <ids>" (the last two only for a task with a hub)
// joined by "; ", and the counts summed over the dirty worktrees; and a worktree git would refuse
// to remove (locked, or missing from its repository's list). The agents' processes are stopped
// before the removals; a removal that fails then ends it with that error, the task as it was and
// its agents in the registry, asleep and resumable, with no undo record kept; so does a registry
// save that fails (its error, kind io), which also puts the moved folders back. Their records, files
// and conversations go only once every removal succeeded and the change is saved. Emits nothing.
//
// Teardowns take turns with the task's other removals (`TaskTurn`): one that waited while another
// tore the task down or deleted it answers what that one did and changes nothing; after one that
// failed it goes on.
Result<TeardownResult> teardown_task_sandbox(state::RuntimeState& shared, Host& host,
                                             std::string_view task_id, const TeardownIntent& intent,
                                             bool force);

// The intent of the teardown a `Serving` records (what a teardown serves, kept beside every folder
// it hides so that a stop before its save is finished at the next start).
TeardownIntent intent_of(const Serving& serving);

// At start: the teardown `cut` recorded, which a stop cut short after it hid some of the task's
// worktrees and before its save, done again as it was asked on the registry that save never
// changed: the folders still in place are removed (unsaved work refused as the request refused it),
// every worktree record of the task goes and the task gets its stage, keeping the branch and the
// mounts the request read before it hid anything (the hidden folders no longer tell). Refusals and
// results as `teardown_task_sandbox`'s.
Result<TeardownResult> finish_cut_teardown(state::RuntimeState& shared, Host& host, const Serving& cut);

// How many removals of the task wait for another one of it to end (tests wait on it).
std::size_t teardowns_waiting(std::string_view task_id);

// Sets the task's latest update to the cancel reason ("Canceled: <reason>", kind decision, by the
// canceller, at `now`) unless there is no reason, or the same decision by the same canceller is
// already there and the task was canceled before this call. True when an already canceled task got
// a new reason.
bool apply_cancel_reason(registry::TaskRec& task, bool canceled_now, std::uint64_t now, std::string_view by,
                         const std::optional<std::string>& reason);

// ---- the task's worktrees and runs

// The worktrees the task owns (its hub's root, its feature mounts, its own worktree) and every
// ordinary worktree of a project linked to it, each once.
std::vector<std::string> task_worktree_set(const registry::Registry& reg, const registry::TaskRec& task);

// The runs that are not over, as the agentflow engine has them now (takes its lock).
std::vector<flow::Engine::LiveRun> live_runs(state::RuntimeState& shared);
// The ids of those runs that work for the task: named by its id, working in one of its worktrees
// (as the run's, a chain's or an execution's), or in a folder inside its hub folder. Engine order.
std::vector<std::string> task_active_runs(const std::vector<flow::Engine::LiveRun>& runs,
                                          std::string_view task_id,
                                          const std::set<std::string, std::less<>>& worktrees,
                                          const std::optional<std::filesystem::path>& hub_dir);

// One worktree a request removes from disk.
struct DeleteEntry {
  std::filesystem::path repo;
  std::filesystem::path path;
  std::optional<std::string> base_branch;
};

// Refuses, before anything is touched, what git would refuse of any of the worktrees: one that is
// locked, or a folder missing from git's list of its repository's worktrees. Only reads. Blocks.
Result<void> check_disk_trees(const std::vector<DeleteEntry>& entries);

// The folder of a hub that goes with its task's worktrees: where it is, the aliases of its mounts'
// links, and the task's slug.
struct HubFolder {
  std::filesystem::path dir;
  std::vector<std::string> aliases;
  std::string slug;
};

// Removes the worktrees from disk the one way every request does (core/removals/removals.h): unsaved work
// refused unless forced, then each folder moved aside, recorded with the request it `serves`, git's
// record pruned and its cached git state dropped, all or none; the folders are deleted in the
// background. `records` change once the folders are aside, before git forgets them (at once when
// there are none); their error puts them back and is the result. Blocks on git only.
//
// `hub`, when given, is the torn-down hub's folder, which goes aside with the worktrees and is
// deleted with them when its parent is the tasks hub root, or, for a hub made under an earlier
// root, when its name is the task's slug and its top level holds nothing but BRIEF.md, an empty
// contracts/ and the aliases' links; otherwise it stays (the log says why) and, once the records
// changed, loses the aliases' links. A save that fails puts it back with the worktrees; a stop
// after the save leaves it recorded, and the next start deletes it.
Result<void> remove_disk_trees(state::RuntimeState& shared, const std::vector<DeleteEntry>& entries,
                               bool force, const Serving& serves, const removals::AfterMove& records,
                               const std::optional<HubFolder>& hub = std::nullopt);

// At start, before the removals record is taken up (`removals::Remover::resume`) and once the
// requests a stop cut short were finished (`finish_cut_requests`): finishes in the registry each
// removal left, whose folder is hidden while the registry still keeps its worktree. The worktree
// records at those folders go as a removal's records go (with their agents, their hub mounts and
// links, their tasks' links to them), so none is shown lost and the request sent again finds
// nothing left to remove. The registry's save failing is the result: the hidden folders must then
// stay recorded until a start that can save.
Result<void> finish_cut_removals(state::RuntimeState& shared, Host& host);

// Stops the processes of the agents on the worktrees under the registry lock (`Host::
// stop_worktree_agents`): they stay in the registry, asleep; their handle files are written once
// the lock is let go. Takes the registry lock itself.
void stop_agents(state::RuntimeState& shared, Host& host, const std::vector<std::string>& worktree_ids);
// Saves the registry with the stopped agents in it, after a removal that failed once they were
// stopped: they are resumed from there. What it records happened whatever the save does, so it is
// kept in memory and a failed save is tried again by the tick. Takes the registry lock itself.
void keep_stopped_agents(state::RuntimeState& shared);

// The agents living on worktrees a request drops, taken out of the registry with the
// request's change (`registry::Change`, begun before): their records leave with the change's save,
// and only once that succeeded does `forget` stop them and remove their supervisor slots,
// terminals and files (`Host::kill_worktree_agents` for each worktree), so a save that fails and
// takes the change back finds them as they were. Used under the registry lock.
class DroppedAgents {
 public:
  DroppedAgents(registry::Registry& reg, std::vector<std::string> worktree_ids);
  void forget(Host& host);

 private:
  registry::Registry gone_;  // only the records taken out
  std::vector<std::string> worktree_ids_;
};

// Takes back a hub folder a request made and whose records' save failed (a torn-down hub's folder
// goes with its worktrees through `remove_disk_trees`): the links named by the aliases first, then
// the folder with everything in it, links removed and never followed, when `remove_disk_trees`
// would let it go; otherwise it stays and the log says why. Other failures are ignored.
void remove_hub_folder(state::RuntimeState& shared, const std::filesystem::path& hub_dir,
                       const std::vector<std::string>& aliases, std::string_view slug);

// ---- deleting and reopening a task

// Refuses, at the first worktree that holds unsaved work (commits of a branch merged into the base
// do not count), with kind dirty `Won't delete worktree <path> until you deal with it. <n>
// uncommitted, <n> untracked, <n> commits not on any other ref.`; a failed inspection ends it with
// that error. Only reads. Blocks.
Result<void> check_delete_clean(const std::vector<DeleteEntry>& entries);

// Removes every task record with this id, keeping the others' order.
void drop_task_record(registry::Registry& reg, std::string_view task_id);

// What a reopened single-repository task needs to get its worktree back.
struct ReopenRequest {
  registry::ProjectRec project;  // a copy
  std::string branch;
  std::optional<std::string> pr_number;  // when the task's first source is a pull request
};

struct ReopenResult {
  std::optional<std::string> existing_worktree_id;  // a registered worktree already on the branch
  std::filesystem::path path;
  std::string branch;                     // the local branch name
  bool reused = false;                    // an existing checkout was taken over; nothing was added
  bool from_fork = false;                 // the branch came from another repository's pull request
  std::optional<std::string> new_branch;  // the local branch made for a new worktree
};

// The project's registered worktree (not hidden, not its main one) that git lists with `local`
// checked out; none when git lists no checkout of it or that checkout is not registered. Blocks.
struct Checkout {
  std::string worktree_id;
  std::filesystem::path path;
};
Result<std::optional<Checkout>> registered_checkout(const registry::ProjectRec& project,
                                                    std::string_view local);

// Refuses (`That worktree belongs to the open task "<title>".`) when the worktree is bound to an
// open task other than `task_id`: a checkout another open task works in is never taken from it.
Result<void> refuse_open_owner(const registry::Registry& reg, std::string_view worktree_id,
                               std::string_view task_id);

// Finds or makes the worktree of the branch (a pull request's head branch and remote when a
// number is given): a registered worktree that has it checked out, else a moved or new worktree
// under the project's worktree folder. The branch is checked before it names a folder. Blocks.
Result<ReopenResult> restore_task_worktree(state::RuntimeState& shared, const ReopenRequest& request);

}  // namespace talvo::tasks
