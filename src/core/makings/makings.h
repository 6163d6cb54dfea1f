// The worktrees requests are making, kept on disk until each request is done, so that a stop in
// the middle never leaves a worktree git keeps and the registry does not know.
//
// A request that makes worktrees (a restore from undo, a reopen, a mount with a branch, a new
// worktree, a promoted chat) opens a `Batch` on its thread for as long as it runs. Before each
// worktree is made (`make`), the batch records its folder, its repository and the branch the add
// makes (never one that was there before) in the data root's makings.json, written atomically.
// When the request is done the batch settles: an entry whose folder the registry knows is a
// registered worktree and just leaves the record; any other one is taken back the way a failed
// request takes back what it made (the folder through the removal machinery, the branch deleted)
// and leaves the record once it is gone. A runtime that ended in the middle leaves its entries:
// `recover` at the next start settles them the same way. A record that cannot be read is moved
// aside as "makings.json.corrupt-N" (logged) and a new one begins.
//
// The git of each add runs where the exit path can end it (`end`): git and the hooks it runs get
// SIGTERM, then SIGKILL, the request takes back what it made, and the exit waits, up to its
// deadline, for every open batch to settle. The process groups of those adds are kept in the
// process book, so the next start kills what a runtime killed outright left running.
//
// Safe form: only a folder that was not there when it was recorded is ever taken back, and no two
// entries name one folder (a second request making the same folder is refused with
// occupied_path). Thread safety: every member may be called from any thread; the record is written
// under its own lock, which nothing else is taken inside (git runs after it is released).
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
#include "base/sync/sync.h"
#include "core/removals/removals.h"

namespace talvo::makings {

// One worktree being made: its folder, the repository git keeps it in, the branch the add makes
// (none when the branch was there before) and the request making it.
struct Entry {
  std::filesystem::path folder;
  std::filesystem::path repo;
  std::optional<std::string> branch;
  std::string request;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The record as written; an unreadable record is an error, a missing one empty.
Result<std::vector<Entry>> read_record(const std::filesystem::path& record);

// Takes back what the entry names: its folder (when there) through the removal machinery, forced,
// else git's stale record of it pruned; then its branch, when it still exists. Blocks on git.
Result<void> take_back(removals::Remover& remover, const Entry& entry);

// Whether the registry knows `folder` as a worktree. Called with no lock held.
using Known = std::function<bool(const std::filesystem::path& folder)>;

class Record {
 public:
  // `file` is the data root's makings.json.
  Record(std::filesystem::path file, removals::Remover& remover, Known known);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Settles every entry an earlier runtime left (at start, before requests are served). Blocks on
  // git.
  void recover();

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

  // Settles what was recorded so far: entries the registry knows leave the record, the others are
  // taken back (one that cannot be is logged and stays recorded for the next start). Blocks on git.
  void settle();

  // Records `folder` of `repo` with the branch `new_branch` the add makes, unless the folder is
  // there already (the add refuses it and makes nothing). Refused with occupied_path when another
  // entry names the folder, or with the write's failure; nothing is made then.
  Result<void> note(const std::filesystem::path& repo, const std::filesystem::path& folder,
                    std::optional<std::string> new_branch);

 private:
  std::shared_ptr<Record::State> state_;
  std::string request_;
  std::uint64_t id_ = 0;
  Batch* previous_ = nullptr;
};

// Makes the worktree `folder` of `repo` with `add`, the git call that makes it: recorded first in
// this thread's batch (with `new_branch`, the branch the add makes), git run where the exit path
// can end it. On a thread without a batch it only runs `add`.
using Add = std::function<Result<std::filesystem::path>()>;
Result<std::filesystem::path> make(const std::filesystem::path& repo, const std::filesystem::path& folder,
                                   std::optional<std::string> new_branch, const Add& add);

// For the exit path: ends the git of every add under way (SIGTERM, SIGKILL after `grace`; adds
// started later are killed at once), then waits until every open batch has settled or `deadline`
// passes; true when all did.
bool end(std::chrono::milliseconds grace, sync::Deadline deadline);

}  // namespace talvo::makings
