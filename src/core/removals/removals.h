// Taking worktree folders off the disk without ever leaving one half removed.
//
// A folder to remove is first hidden: renamed to ".<name>.removing-<random>" beside itself (the
// same parent, so the same file system, and a rename either happens or not; a long name is cut at a
// character boundary so that the hidden one still fits in 255 bytes), and the hidden folder
// and its repository are recorded in the data root's removals.json before the rename. Once the
// caller has let git forget the worktree, it hands the hidden folders over (`discard`) and a
// background thread deletes them: no time limit, no lock of the runtime held, no link followed (a
// link is removed itself). Each finished deletion rewrites the record and prunes the repository's
// worktree list again. A deletion that fails, or that a stop cuts short, is logged with its reason
// and stays recorded; `resume` at the next start takes the record up again. A record that cannot be
// read is moved aside as "removals.json.corrupt-N" (logged) and a new one begins.
//
// Safe form: only a recorded folder whose name carries the hidden removal form is ever deleted;
// anything else in the record is dropped from it untouched.
//
// Thread safety: every member may be called from any thread; the record is written under the
// remover's own lock, which nothing else is taken inside (the git prune runs after it is released).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/sync/basics.h"
#include "base/sync/task_group.h"

namespace talvo::removals {

// One recorded folder: the hidden folder, the repository git kept it in (empty for a plain folder
// no repository keeps, which no prune follows), where the folder was
// before it was hidden (none in records written before that was kept), and the request the removal
// serves when that request changes other records while the folder is aside (null for none): a JSON
// object its caller wrote and the start-up pass that finishes a request a stop cut short reads;
// never read here.
struct Entry {
  std::filesystem::path folder;
  std::filesystem::path repo;
  std::optional<std::filesystem::path> from;
  Json serves;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Whether `name` is a hidden removal name: a leading "." and ".removing-" after a non-empty name.
bool is_hidden_name(std::string_view name);

// A fresh name beside `folder` for moving it aside: ".<name><mark><random>", the folder's own name
// cut at a character boundary so that the whole fits in 255 bytes. Removals use the mark
// ".removing-"; other callers name why they moved a folder aside.
std::filesystem::path aside_name(const std::filesystem::path& folder, std::string_view mark);

// Deletes the folder `dir` with everything in it, never following a link (links inside are removed
// themselves; `dir` itself must be a real folder). A folder its owner may not change is given its
// owner's rights first; another file system mounted inside (a bind mount too) is left as it is with
// what it holds, the rest deleted and the mount named in the error. Gives up between two entries
// once `stop` is requested ("stopped"). Errors name the entry that could not go and why.
Result<void> delete_tree(const std::filesystem::path& dir, const std::stop_token& stop);

// The record as written; an unreadable record is an error, a missing one empty.
Result<std::vector<Entry>> read_record(const std::filesystem::path& record);

// The array under `key` of a record file of this kind (one JSON object): empty when the file is
// missing; "<record>: not <what>" when it is no such object.
Result<Json> read_list(const std::filesystem::path& record, const std::string& key, std::string_view what);

// Moves an unreadable record to the first free "<record>.corrupt-N", so that a new one can begin;
// where it went.
Result<std::filesystem::path> set_aside(const std::filesystem::path& record);

class Remover {
 public:
  // `record` is the data root's removals.json.
  explicit Remover(std::filesystem::path record);
  ~Remover();
  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;

  // Records and renames `folder` (a worktree of `repo`) to a hidden sibling, recorded with the
  // request it `serves` (see `Entry`); gives the hidden path. Nothing is deleted until `discard`. On
  // failure nothing changed.
  Result<std::filesystem::path> hide(const std::filesystem::path& folder, const std::filesystem::path& repo,
                                     const Json& serves = nullptr);
  // Undoes `hide`: the hidden folder goes back to `folder` and leaves the record. Refused, with
  // nothing changed, when anything is at `folder` again: a folder made there since is never replaced.
  Result<void> unhide(const std::filesystem::path& hidden, const std::filesystem::path& folder);
  // Hands hidden folders to the background thread; returns at once.
  void discard(const std::vector<std::filesystem::path>& hidden);
  // Takes up every recorded folder (at start): git forgets their worktrees at once (a prune of each
  // repository recorded; blocks on git), and each folder is deleted in the background.
  void resume();
  // The removals a stop cut short before their callers let their records go (at start, before
  // `resume`): recorded folders that are still hidden while the folder they were hidden from is
  // gone. A record that cannot be read gives none (`resume` sets it aside).
  std::vector<Entry> cut_short();
  // The recorded folders that are still hidden, whatever is at the folder they were hidden from
  // now (another folder may have been made there since): a caller that knows which folder it hid
  // tells a removal cut short by the folders themselves.
  std::vector<Entry> still_hidden();

  // Waits until nothing handed over is still waiting or being deleted, until `deadline`; true when
  // so.
  bool wait_idle(sync::Deadline deadline);

  // Runs on the background thread before each folder is deleted (tests hold deletions with it).
  using BeforeDelete = std::function<void(const std::filesystem::path& hidden, std::stop_token)>;
  void set_before_delete(BeforeDelete hook);
  // Runs on the caller's thread before each folder is moved aside, no lock held (tests change
  // what a request raced with it).
  using BeforeMove = std::function<void(const std::filesystem::path& folder)>;
  void set_before_move(BeforeMove hook);

  struct State;

 private:
  std::shared_ptr<State> state_;
  sync::TaskGroup group_;  // declared last: stopped and joined first
};

// One worktree a request removes: the repository, the worktree's folder, and the base branch its
// unsaved-work check compares with. A tree with an empty repository is a plain folder that goes
// with the request's worktrees (a task hub's folder): no git check, unsaved-work check or prune is
// made for it, and one already gone is passed over.
struct Tree {
  std::filesystem::path repo;
  std::filesystem::path folder;
  std::optional<std::string> base;
};

// Refuses, before any tree is touched, what git would refuse of one of them: a folder that is no
// linked worktree of its repository, or a locked worktree (`git::check_removable`); and a folder
// that is a link ("<folder> is a link to <target>; move the worktree back with `git worktree move`
// or remove the link"), whose real folder a removal would leave behind. Only reads; blocks on git.
Result<void> check_trees(const std::vector<Tree>& trees);

// What a request changes in its own records while the folders it removes are aside, and the
// request that is (`serves`, a JSON object, recorded beside each folder: see `Entry`). A stop
// between the moves and the change's save leaves the folders hidden and the change unsaved; the
// next start reads `serves` to finish the request, so no request may change records there without
// saying what it is (a checked build aborts on a change whose `serves` is no object).
using AfterMove = std::function<Result<void>()>;
struct Records {
  Json serves;
  AfterMove change;
};

// Removes the trees. A folder that is a link is refused first as `check_trees` does; without force
// a tree holding unsaved work is refused (kind dirty, "Won't remove this worktree until you deal
// with it. ..."), and a missing folder is `lost`. Then
// every folder is moved aside (all or none: a failed move puts the earlier ones back), git forgets
// them (`git worktree prune`, which frees their branches) and their cached git state is dropped;
// the folders themselves are deleted in the background. Blocks on git only, never on the size of
// a folder. `records`, when given, change once every folder is aside and before git forgets any:
// their error puts every folder back and is the result (a caller checks there, under its own lock,
// that nothing it depends on changed while git ran).
Result<void> remove_trees(Remover& remover, const std::vector<Tree>& trees, bool force,
                          const std::optional<Records>& records = std::nullopt);

}  // namespace talvo::removals
