// The worktrees requests are making, kept on disk until each request is done, so that a stop in
// the middle never leaves a worktree git keeps and no record knows; and the task hub folders they
// make, so that none is left that no task knows.
//
// This is the one door through which the runtime makes a worktree: a caller describes the worktree
// it wants (`Want`: on a branch, or detached and filled with a tree) and `make` records it, runs
// git's add and says what it made; nothing else runs git's add (scripts/check-layers refuses a
// call of git's add functions anywhere else).
//
// A request that makes worktrees (a new worktree, a mount with a branch, a restore from undo, a
// reopen, a promoted chat, a council member's copies, an agentflow run's worktrees at its start and
// their restore for a rerun) opens a `Batch` on its thread for as long as it runs. Before each
// worktree is made, the batch records its folder, its repository, the branch the add makes (never
// one that was there before), the record that keeps it once made (its keeper: the registry, a
// council run, or an agentflow run) and a mark the add's git and every hook it runs carry in their
// environment, in the data root's makings.json, written atomically. When the request is done the
// batch settles: an entry its keeper names just leaves the record; any other one is taken back
// (`take_back`) and leaves the record once that is done. A runtime that ended in the middle leaves
// its entries: `recover` at the next start first ends every process that still carries one of
// their marks (so it never races an add a killed runtime left running, whether or not its process
// group reached the process book), then settles them the same way.
//
// A take-back destroys nothing it did not make. A folder holding files the add did not write
// (untracked or changed files in a worktree whose add finished) is moved aside beside itself as
// ".<name>.kept-unsaved-<random>", and a branch holding commits no other ref has is left; what was
// kept is logged and recorded (`kept`, shown by the snapshot) until it is gone. An add git never
// finished (its entry still locked "initializing") made everything in its folder. Only what the
// add made is deleted: the folder through the removal machinery, the branch with `git branch -D`.
// A take-back leaves git nothing it keeps: the admin entry git locked while adding is unlocked and
// pruned with its folder, so a retry is never refused for a worktree nobody holds.
//
// A task hub's folder goes through the same record (`make_hub_folder`): recorded in the batch
// before it is made, kept once a task's hub names it (the registry keeps it), taken back otherwise.
// Its take-back deletes the brief (with the temporary file of a write a stop cut short), the empty
// "contracts" folder and the links a request puts in it; a folder holding anything else is moved
// aside and kept as a worktree's is.
//
// So does a managed project's folder (`make_project_folder`): recorded before it is made, with the
// repository its request starts in it, kept once the registry names a project at it, taken back
// otherwise. Its take-back deletes, through the removal machinery, a folder that holds nothing but
// that repository with at most the one commit its request makes (or nothing at all, when it makes
// none); a folder holding anything else, or whose repository holds more or cannot be read, is moved
// aside and kept as a worktree's is. So a stop between the folder and the registry's save never
// leaves a folder that refuses the request sent again.
//
// The git of each add runs where the exit path can end it (`end`): git and the hooks it runs get
// SIGTERM, then SIGKILL, the request takes back what it made, and the exit waits, up to its
// deadline, for every open batch to settle. The process groups of those adds are kept in the
// process book too.
//
// Safe form: only a folder that was not there when it was recorded is ever taken back, and no two
// entries name one folder (a second request making the same folder is refused with
// occupied_path). A record that cannot be read is moved aside as "makings.json.corrupt-N" (logged)
// and a new one begins. Thread safety: every member may be called from any thread; the record is
// written under its own lock, which nothing else is taken inside (git runs after it is released).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/sync/basics.h"
#include "core/removals/removals.h"

namespace talvo::makings {

// The record that keeps a worktree once its request made it: the registry (a task's or a hub's
// worktree), a council run (a member's copy) or an agentflow run (its own worktree, a mount of its
// hub, one put back for a rerun). A run's worktree is recorded hidden in the registry before the
// run's first save: only the run's saved state keeps it, and a take-back of it drops that record too.
// `hub` is a task hub's folder, no worktree: kept by the registry once a task's hub names it.
// `project` is a managed project's folder: kept by the registry once a project's folder is it.
enum class Keeper : std::uint8_t { registry, council, run, hub, project };

// A worktree to make, as its caller describes it.
struct Want {
  std::filesystem::path repo;
  std::filesystem::path folder;
  // On a branch: `branch` as written (perhaps "<remote>/<name>"); the branch when it is there
  // locally or on `remote`, else a new branch from `base` (the default start point without one).
  std::string branch;
  std::optional<std::string> base;
  std::string remote = "origin";
  // Detached instead: HEAD and index at the commit `base`, the files those of the tree `seed`.
  std::optional<std::string> seed;
  Keeper keeper = Keeper::registry;
  std::string run;  // the run that keeps it, when its keeper is a run (a bug to leave empty then)

  static Want on_branch(std::filesystem::path repo, std::filesystem::path folder, std::string branch,
                        std::optional<std::string> base, std::string remote = "origin");
  static Want seeded(std::filesystem::path repo, std::filesystem::path folder, std::string base_commit,
                     std::string tree, Keeper keeper);
};

// What `make` made: the folder, the branch the add made (none when it was there before) and
// whether the branch was there before, locally or on the remote.
struct Made {
  std::filesystem::path folder;
  std::optional<std::string> new_branch;
  bool existed = false;
};

// Makes the worktree: recorded first in this thread's batch, git's add run where the exit path can
// end it, carrying the entry's mark. On a thread without a batch it only runs git. Refused with
// occupied_path when another entry names the folder, or with the record's failed write; git's own
// refusals as git gives them (a failed add takes back what it made before it answers).
Result<Made> make(const Want& want);

// Makes a task hub's folder, with the folders above it: recorded first in this thread's batch
// (its keeper `hub`), so that one no task names when the request ends, or that a kill left, is
// taken back. A folder that is there is left as it is and not recorded; on a thread without a batch
// it is only made (a check refuses a caller of `task_hub::ensure_synthetic_root` that opens none).
Result<void> make_hub_folder(const std::filesystem::path& folder);

// Makes a managed project's folder, with the folders above it, then runs `fill` (which makes the
// repository in it, when `repository`): both recorded first in this thread's batch (its keeper
// `project`), so that one no project names when the request ends, or that a kill left, is taken
// back. `fill`'s git runs carrying the entry's mark, where the exit path can end it. Refused with
// occupied_path when the folder is there (the request never takes over a folder it did not make)
// or another entry names it; on a thread without a batch the folder is only made and filled.
Result<void> make_project_folder(const std::filesystem::path& folder, bool repository,
                                 const std::function<Result<void>()>& fill);

// What a managed project's folder holds that its request does not put there, in words ("it holds
// <name>"); none when it holds only the repository the request makes (`repository`), with at most
// the one commit it makes, or nothing at all. A repository git cannot read holds something else
// too. Blocks on git.
std::optional<std::string> stray_in_project_folder(const std::filesystem::path& dir, bool repository);

// What the top of a task hub's folder holds that no request puts there, in words ("it holds
// <name>"); none when it holds only its brief (BRIEF.md, and the BRIEF.md.tmp its write goes
// through), an empty "contracts" folder and links, those named in `links` when given.
std::optional<std::string> stray_in_hub_folder(const std::filesystem::path& dir,
                                               const std::optional<std::vector<std::string>>& links = {});

// One worktree (or hub folder) being made, as recorded.
struct Entry {
  std::filesystem::path folder;
  std::filesystem::path repo;         // empty for a hub folder; a project's own, or empty
  std::optional<std::string> branch;  // the branch the add makes
  std::string request;
  std::string mark;  // the id the add's processes carry in TALVO_MAKING
  Keeper keeper = Keeper::registry;
  std::optional<std::string> seed;  // the tree a detached worktree is filled with
  std::string run;                  // the run that keeps it, when its keeper is a run
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The environment entry the processes of an entry's add carry.
std::string mark_entry(std::string_view mark);

// What a take-back kept of a worktree being made, because the add had not made it.
struct Kept {
  std::filesystem::path was;  // the folder being made
  std::filesystem::path repo;
  std::optional<std::filesystem::path> folder;  // where that folder now is, when it was kept
  std::optional<std::string> branch;            // the branch left, when it holds commits of its own
  std::string why;
  std::string request;
  std::uint64_t at_ms = 0;
  friend bool operator==(const Kept&, const Kept&) = default;
};

// The record as written; an unreadable record is an error, a missing one empty.
struct Read {
  std::vector<Entry> entries;
  std::vector<Kept> kept;
};
Result<Read> read_file(const std::filesystem::path& record);
Result<std::vector<Entry>> read_record(const std::filesystem::path& record);

// Takes back what the add of `entry` made: its folder (when there) through the removal machinery,
// forced, unless it holds files the add did not write, in which case it is moved aside; git's
// admin entry of it, unlocked first when the add left it locked; then its branch, when it still
// exists, unless it holds commits no other ref has. A hub folder's: what a request puts in it, and
// the folder, unless it holds anything else (then moved aside). A project folder's: the folder
// through the removal machinery, unless it holds anything its request did not make (then moved
// aside). What was kept, when anything was. Blocks on git.
Result<std::optional<Kept>> take_back(removals::Remover& remover, const Entry& entry);

// Whether the keeper of an entry names its folder: on disk (`yes`), not at all (`no`), or only in
// a change whose save is still owed (`not_yet`: the entry stays recorded for the next start).
enum class Named : std::uint8_t { no, yes, not_yet };
// Called with no lock held.
using Known = std::function<Named(const Entry& entry)>;
// Before the take-back of an entry its keeper does not name: drops what its request recorded of it
// elsewhere (a run's hidden registry record). An error leaves the entry recorded for the next
// start. Called with no lock held.
using Unrecord = std::function<Result<void>(const Entry& entry)>;

class Record {
 public:
  // `file` is the data root's makings.json.
  Record(std::filesystem::path file, removals::Remover& remover, Known known, Unrecord unrecord = {});
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Settles every entry an earlier runtime left (at start, before requests are served): the
  // processes that carry their marks are ended first. Also forgets what was kept and is gone since
  // (the folder moved aside no longer there, the branch left deleted). Blocks on git.
  void recover();

  // What take-backs kept, oldest first: those whose folder is still where it was moved, and those
  // that left a branch.
  std::vector<Kept> kept() const;

  struct State;

 private:
  friend class Batch;
  std::shared_ptr<State> state_;
};

// One request's worktrees being made. While it lives, `make` on the thread that opened it records
// into it; its end settles it.
class Batch {
 public:
  Batch(Record& record, std::string request);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Settles what was recorded so far: entries their keeper names leave the record, the others are
  // taken back (one that cannot be, or whose keeper's save is owed, is logged and stays recorded for
  // the next start). Blocks on git.
  void settle();

  // Records `entry` (its request and mark filled in here), unless its folder is there already (the
  // add refuses it and makes nothing: the entry comes back with no mark). Refused with
  // occupied_path when another entry names the folder, or with the write's failure; nothing is
  // made then. The entry as recorded.
  Result<Entry> note(Entry entry);
  Result<Entry> note(const std::filesystem::path& repo, const std::filesystem::path& folder,
                     std::optional<std::string> new_branch);

  // Forgets a recorded entry the request made nothing of (another made its folder first): it leaves
  // the record untouched, never taken back.
  void drop(const Entry& entry);

 private:
  std::shared_ptr<Record::State> state_;
  std::string request_;
  std::uint64_t id_ = 0;
  Batch* previous_ = nullptr;
};

// For the exit path: ends the git of every add under way (SIGTERM, SIGKILL after `grace`; adds
// started later are killed at once), then waits until every open batch has settled or `deadline`
// passes; true when all did.
bool end(std::chrono::milliseconds grace, sync::Deadline deadline);

}  // namespace talvo::makings
