// The git command layer: the only place the runtime runs `git`.
//
// Every run goes through `proc::run` with the time-out of its subcommand (60 s for commands that
// change a repository or talk to a remote, 15 s for the rest), in a process group of its own that
// is killed whole at the deadline, with `GIT_TERMINAL_PROMPT=0` and `SSH_ASKPASS_REQUIRE=never` so
// git never waits for a password, and with its captured output capped so a huge diff or listing
// cannot exhaust memory. A failed run is an Error of kind "git" carrying git's own words. Output
// cut at the cap is never read as if it were whole: apart from the patches of `file_diff`, which
// say that they were cut, such a run fails with "git output too large".
//
// Values that come from requests never change what a git command does: revisions and branches
// that start with "-" are refused ("bad git argument: {}"), revisions go after `--end-of-options`
// and paths after `--`, new branch names pass `git check-ref-format --branch`, commits named by a
// client are verified as commits first and passed on as the ids they resolved to, and paths that
// must stay inside a worktree are resolved with their links and checked against the worktree's
// canonical root. Paths reach git as literal names, never as patterns or pathspec magic ("*.txt"
// is a file called "*.txt"), and a path that is or lies inside a `.git` is refused.
//
// Everything here blocks the calling thread; run it on a blocking worker. Any number of threads
// may call in at once. Process-wide state (the per-repository locks, the branch-and-dirty cache,
// the merge cache) is guarded internally; `branch_and_dirty` and `is_merged` hold the
// per-repository lock of their folder across their git runs, so one computation runs per folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/sync/basics.h"
#include "base/system/proc.h"
#include "git/git_views.h"

namespace talvo::git {

namespace stdfs = std::filesystem;
using Args = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Runner and path functions

// The most bytes kept of one captured stream of an ordinary git run; the rest is read and dropped.
inline constexpr std::size_t kOutputCap = std::size_t{64} << 20;

// `git <args>` in `dir`, exit status 0 only. git's standard output, decoded as UTF-8 with invalid
// sequences replaced and trimmed of surrounding white space.
Result<std::string> git(const stdfs::path& dir, const Args& args);

// The general form: optional bytes on standard input, the exit codes that count as success. The
// whole standard output, decoded but not trimmed. A failure carries git's trimmed standard error,
// or its trimmed standard output when that is empty; output longer than the cap fails with "git
// output too large".
Result<std::string> git_cmd(const stdfs::path& dir, const Args& args, std::optional<std::string_view> input,
                            std::initializer_list<int> ok_codes);

// The prepared command of a git run in `dir`: program "git", the arguments, the working folder and
// the environment with the two no-prompt variables.
proc::Command git_command(const stdfs::path& dir, const Args& args);

// Runs a prepared git command with a deadline of `seconds` (a time-out is "git command timed out
// after {}s") and `cap` bytes kept per stream. The output of any exit status, or the failure to
// start or to wait.
Result<proc::Output> run_git_within(const proc::Command& command, int seconds, std::size_t cap = kOutputCap);

// The time-out class of an argument list in seconds: 60 or 15, by its subcommand.
int timeout_secs(const Args& args);

// What a command that changes the worktrees of the repository `repo` belongs to works on, claimed
// for as long as the claim lives: the folders it adds, moves or removes and the branches it makes,
// checks out, renames or deletes. No lock is held across git: git runs hooks (a post-checkout hook
// of an add, a reference-transaction hook of a branch delete) that may ask the runtime for a
// worktree of the same repository and wait for the answer. Instead, a command whose folder or
// branch another command holds is refused at once (occupied_path, occupied_branch), whoever asks,
// the hooks of that command included, so nothing waits for a command that may be waiting for it;
// commands on other folders and branches of the repository run beside it. The table of claims is
// held only to look at or change it. What git itself shares between those commands is taken in
// turn: a command git refuses because another holds one of its lock files (the config,
// packed-refs), or meets a worktree entry another command is still writing or taking away (a
// count over every worktree's HEAD, a listing), is run again a little later. A prune of the
// repository's worktree entries (`prune_worktrees`) takes no entry of a claimed folder, and no
// folder is claimed while one runs.
class WorktreeClaim {
 public:
  WorktreeClaim(WorktreeClaim&& other) noexcept;
  WorktreeClaim& operator=(WorktreeClaim&&) = delete;
  WorktreeClaim(const WorktreeClaim&) = delete;
  ~WorktreeClaim();

  // Claims one more folder or branch for the same command; refused as `claim_worktrees` refuses.
  Result<void> add_folder(const stdfs::path& folder);
  Result<void> add_branch(std::string_view branch);

 private:
  friend Result<WorktreeClaim> claim_worktrees(const stdfs::path& repo,
                                               const std::vector<stdfs::path>& folders,
                                               const std::vector<std::string>& branches);
  explicit WorktreeClaim(std::string repo) : repo_(std::move(repo)) {}

  std::string repo_;  // empty once moved from
  std::vector<std::string> folders_;
  std::vector<std::string> branches_;
};
// Claims the folders and branches (leading "refs/heads/" removed) for one command, all or none.
// Refused with occupied_path or occupied_branch when another command holds one of them.
[[nodiscard]] Result<WorktreeClaim> claim_worktrees(const stdfs::path& repo,
                                                    const std::vector<stdfs::path>& folders,
                                                    const std::vector<std::string>& branches);

// Whether two paths name the same place: each canonicalised when possible (else used as it is),
// then compared component by component.
bool same_path(const stdfs::path& a, const stdfs::path& b);

// "~" and "~/..." under the home folder ("/" when there is none); every other path unchanged.
stdfs::path expand_tilde(const stdfs::path& p);

// Tilde expansion, then the file system's canonical form. Error: io "{path}: {system text}".
Result<stdfs::path> canonicalize(const stdfs::path& p);

// `p` (tilde expanded) taken as it is when absolute, else under `root`, then canonicalised.
// Error: io "no such file: {p}".
Result<stdfs::path> resolve_any(const stdfs::path& root, const stdfs::path& p);

// Accepts a worktree-relative path: not empty, not absolute, no empty piece and no ".." piece
// between "/" or "\" separators. Error: outside_worktree.
Result<void> assert_rel(std::string_view p);

// `rel` (which must pass assert_rel) inside the worktree `root`: the canonical root joined with
// `rel`, whose parent folders, resolved with their links, must lie inside the canonical root. The
// last component is not resolved, so a link there is the link itself. Error: outside_worktree, or
// io when the root cannot be canonicalised.
Result<stdfs::path> resolve_inside(const stdfs::path& root, std::string_view rel);

// Whether `dir` is inside a git work tree; never fails.
bool is_git(const stdfs::path& dir);

// ---------------------------------------------------------------------------------------------
// Worktrees and branches

// One entry of `git worktree list --porcelain`.
struct WorktreeInfo {
  std::string path;
  std::string head;                   // empty when the entry has no HEAD line
  std::optional<std::string> branch;  // without "refs/heads/"; absent when detached or bare
  bool is_main = false;               // the first entry git lists
  bool locked = false;                // `git worktree lock` holds it: git refuses to remove it

  friend bool operator==(const WorktreeInfo&, const WorktreeInfo&) = default;
};

// The result of resolving a project folder.
struct ResolvedProject {
  // A folder that is not inside a git work tree (its canonical path).
  struct Plain {
    stdfs::path path;
  };
  // A repository: its main checkout, and the linked worktree when the folder is one.
  struct Git {
    stdfs::path root;
    std::optional<stdfs::path> worktree;
  };
  std::variant<Plain, Git> value;
};

Result<std::vector<WorktreeInfo>> list_worktrees(const stdfs::path& repo);
// The parser behind list_worktrees, over the raw porcelain text.
std::vector<WorktreeInfo> parse_worktree_list(std::string_view output);
// Whether some listed worktree has `branch` (leading "refs/heads/" removed) checked out.
[[nodiscard]] Result<bool> branch_occupied(const stdfs::path& repo, std::string_view branch);
// `git rev-parse --abbrev-ref HEAD`; "HEAD" when detached, none when git fails.
std::optional<std::string> current_branch(const stdfs::path& dir);
// The branch the work tree at `dir` (its top) has checked out, read from its HEAD file with no
// child started, so it may be asked with a lock held: "HEAD" when detached, none when `dir` is not
// the top of a work tree or its HEAD cannot be read.
std::optional<std::string> head_on_disk(const stdfs::path& dir);

// The questions of whether a branch or a commit is there answer yes or no only when git does
// (`git show-ref --verify` or `rev-parse --verify` exits with 0 or 1); a run that ends any other
// way (killed, timed out, refused by git) is an error saying why, never a "no".
//
// Whether `branch` exists locally or as `remote`'s branch ("<remote>/x" or "x").
[[nodiscard]] Result<bool> branch_exists_on(const stdfs::path& repo, std::string_view branch,
                                            std::string_view remote);
[[nodiscard]] Result<bool> branch_exists(const stdfs::path& repo, std::string_view branch);
// Whether refs/heads/<branch> exists (origin's branches aside).
[[nodiscard]] Result<bool> local_branch_exists(const stdfs::path& repo, std::string_view branch);
// Local branches and those of "origin" ("origin/x"), sorted, without duplicates.
Result<std::vector<std::string>> list_branches(const stdfs::path& repo);
// Where a new branch starts when no base is named: origin's HEAD, else the current branch.
Result<std::string> default_start_point(const stdfs::path& repo);
// A new branch name, checked before it names a folder or reaches git: no leading "-" ("bad git
// argument: {}"), and `git check-ref-format --branch` must accept it unchanged (git's refusal).
Result<void> check_branch_name(const stdfs::path& repo, std::string_view name);
// The folder name of a branch's worktree: trimmed, leading "origin/" removed, "/" as "-".
std::string branch_dir_name(std::string_view branch);
Result<void> rename_branch(const stdfs::path& dir, std::string_view old_name, std::string_view new_name);
// Deletes the local branch, merged or not (`git branch -D`); refused by git while a worktree has it.
Result<void> delete_branch(const stdfs::path& repo, std::string_view branch);
// Ref decorations of one commit ("HEAD -> main, origin/main, tag: v1") as names.
std::vector<std::string> parse_refs(std::string_view decorations);

// A new worktree at `path` on the new branch `branch`, from `base` or the default start point.
// The adds below claim their folder and branch (`claim_worktrees`); one that git fails after it made the
// worktree (a post-checkout hook that refuses, say) takes back the worktree, the branch it made
// and the folders made to hold it before it answers git's failure.
Result<stdfs::path> add_new_branch(const stdfs::path& repo, const stdfs::path& path, std::string_view branch,
                                   const std::optional<std::string>& base);
// A new worktree for a branch that exists locally or on `remote`.
Result<stdfs::path> add_existing_branch_from(const stdfs::path& repo, const stdfs::path& path,
                                             std::string_view branch, std::string_view remote);
Result<stdfs::path> add_worktree(const stdfs::path& repo, const stdfs::path& path, std::string_view branch,
                                 const std::optional<std::string>& base);
Result<stdfs::path> add_worktree_from(const stdfs::path& repo, const stdfs::path& path,
                                      std::string_view branch, const std::optional<std::string>& base,
                                      std::string_view remote);
// Moves the worktree that still holds `branch` to `path`; none when there was nothing to move.
Result<std::optional<stdfs::path>> reclaim_branch(const stdfs::path& repo, std::string_view branch,
                                                  const stdfs::path& path);
// Refuses a worktree about to be removed that holds unsaved work: `lost` when the folder is gone,
// else kind dirty ("Won't remove this worktree until you deal with it. ...") with `unsaved_work`'s
// counts; a failed inspection is that failure.
Result<void> refuse_unsaved(const stdfs::path& path, const std::optional<std::string>& base);
// Removes a worktree; unless `force`, refuses ("dirty") while it holds uncommitted, untracked or
// unreferenced work, counting commits merged into `base` as referenced.
Result<void> close_worktree(const stdfs::path& repo, const stdfs::path& path, bool force,
                            const std::optional<std::string>& base);
// Refuses what git would refuse to remove: a folder that is not one of the repository's linked
// worktrees ("<path> is not a worktree of <repo>"), the repository's main worktree, and a locked
// worktree ("Worktree <path> is locked; unlock it with `git worktree unlock` first."). Only reads.
Result<void> check_removable(const stdfs::path& repo, const stdfs::path& path);
// `git worktree prune`: forgets the worktrees of `repo` whose folders are gone, freeing their
// branches. Locked worktrees are kept, and so are those of folders that commands under way have
// claimed (`claim_worktrees`), which git would take half way through an add, a move or a remove.
Result<void> prune_worktrees(const stdfs::path& repo);
// The admin folders git keeps for the linked worktree at `folder`: those whose gitdir file points
// into it, and those an add left before it wrote one (named after the folder, a numeric suffix
// allowed, with no gitdir file and locked "initializing").
struct AdminEntry {
  stdfs::path admin;                  // <common dir>/worktrees/<name>
  bool has_gitdir = false;            // its gitdir file is there
  std::optional<std::string> locked;  // the lock's reason ("" for none given) while it is locked

  // git's add holds this lock until the worktree's files are checked out.
  bool adding() const { return locked == "initializing"; }
  friend bool operator==(const AdminEntry&, const AdminEntry&) = default;
};
Result<std::vector<AdminEntry>> admin_entries(const stdfs::path& repo, const stdfs::path& folder);
// Takes the lock off an admin folder (its "locked" file), so that prune may forget it; nothing when
// it holds none.
Result<void> unlock_admin(const stdfs::path& repo, const AdminEntry& entry);
// The id of a tree holding the working copy's files as they are on disk (ignored files left out),
// built in a private temporary index; the worktree's own index is untouched.
Result<std::string> snapshot_tree(const stdfs::path& dir);
// The commit HEAD names in the work tree `dir` (its short id with `short_id`); none while HEAD has
// no commit yet. Any other failure of git is an error with git's words.
Result<std::optional<std::string>> head_commit(const stdfs::path& dir, bool short_id = false);
// The tree of the commit HEAD names in the work tree `dir`.
Result<std::string> head_tree(const stdfs::path& dir);
// A detached worktree at `path` whose files are those of `tree`, with index and HEAD at `base`.
Result<void> seed_worktree(const stdfs::path& repo, const stdfs::path& path, std::string_view base,
                           std::string_view tree);
Result<ResolvedProject> resolve_project(const stdfs::path& p);

// ---------------------------------------------------------------------------------------------
// Working-copy status and its caches

// The work a worktree still holds.
struct DirtyCounts {
  std::uint64_t uncommitted = 0;  // changed, staged or conflicted paths
  std::uint64_t untracked = 0;
  std::uint64_t unreferenced = 0;  // commits of HEAD that no other ref reaches

  friend bool operator==(const DirtyCounts&, const DirtyCounts&) = default;
};

struct BranchDirty {
  std::optional<std::string> branch;  // the short commit id when detached
  bool dirty = false;

  friend bool operator==(const BranchDirty&, const BranchDirty&) = default;
};

// The cached git columns of one worktree folder.
struct GitCols {
  std::optional<std::string> branch;
  bool fresh = false;  // every entry read is younger than 2.5 s
  bool dirty = false;
  bool merged = false;

  friend bool operator==(const GitCols&, const GitCols&) = default;
};

struct AheadBehind {
  std::int64_t ahead = 0;
  std::int64_t behind = 0;

  friend bool operator==(const AheadBehind&, const AheadBehind&) = default;
};

// Branch and dirty flag, at most one `git status` per folder every 2.5 s; never fails. For views
// only: a check before destroying work asks `is_dirty_flag` at that moment.
BranchDirty branch_and_dirty(const stdfs::path& dir);
// Whether `git status` lists any change (a status too large to keep counts as dirty); a failed
// status is an error, never "clean".
[[nodiscard]] Result<bool> is_dirty_flag(const stdfs::path& dir);
// Uncommitted and untracked counts (unreferenced 0). Error: lost when `dir` is gone, or git's.
Result<DirtyCounts> dirty_counts(const stdfs::path& dir);
Result<DirtyCounts> inspect_dirty(const stdfs::path& dir);
// The work that removing the worktree would lose: `inspect_dirty`'s counts, with no unreferenced
// commits when the folder's current branch is merged into `base` (`is_merged`). `close_worktree`
// refuses on it.
Result<DirtyCounts> unsaved_work(const stdfs::path& dir, const std::optional<std::string>& base);
// The commits of HEAD that no ref but HEAD and `branch` reaches. Fails when git cannot give the
// count, naming git's failure.
Result<std::uint64_t> unique_commits_better(const stdfs::path& dir, std::string_view branch);
// The commits of the local branch `branch` of `repo` that no other ref reaches; ask once no
// worktree has it checked out (that worktree's HEAD reaches them all). Fails when git cannot give
// the count (an unknown branch included), naming git's failure.
Result<std::uint64_t> branch_only_commits(const stdfs::path& repo, std::string_view branch);
Result<std::vector<protocol::ChangeView>> status_changes(const stdfs::path& dir);
// The parser behind status_changes, over raw `status --porcelain=v1 -z` output.
std::vector<protocol::ChangeView> parse_porcelain_z(std::string_view output);
// HEAD against its upstream; (0, 0) on any failure. For views only.
AheadBehind ahead_behind(const stdfs::path& dir);
// The columns from the caches alone (never runs git); none when an entry is missing or too old.
std::optional<GitCols> cached_git_cols(const stdfs::path& dir, bool skip_merge,
                                       const std::optional<std::string>& base,
                                       std::chrono::steady_clock::duration max_age);
// Drops the cached state of `dir` so the next query recomputes it.
void forget_branch_dirty(const stdfs::path& dir);

// ---------------------------------------------------------------------------------------------
// Remotes, fetch and push

struct PushResult {
  std::string branch;
  std::optional<std::string> upstream;
  std::int64_t ahead = 0;
  std::int64_t behind = 0;

  friend bool operator==(const PushResult&, const PushResult&) = default;
};

Result<PushResult> push_branch(const stdfs::path& dir);
Result<void> fetch_branch(const stdfs::path& dir, std::string_view remote, std::string_view branch);
Result<void> fetch_pull_head(const stdfs::path& dir, std::string_view remote, std::string_view number,
                             std::string_view branch);
Result<void> ensure_remote(const stdfs::path& dir, std::string_view name, std::string_view url);
// Fetches the base branch from "origin" with a 30 s limit; true only when git exited with 0.
bool fetch_base_quietly(const stdfs::path& dir, const std::optional<std::string>& base);
// Whether the branch has an upstream of its name, or origin has a branch of its name.
[[nodiscard]] Result<bool> branch_is_pushed(const stdfs::path& dir, std::string_view branch);

// ---------------------------------------------------------------------------------------------
// Line counts and diffs

// Line counts of one file (a binary file counts 0 and 0).
struct FileStat {
  std::string path;
  std::uint32_t add = 0;
  std::uint32_t del = 0;

  // {"path", "add", "del"} in that order.
  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const FileStat&, const FileStat&) = default;
};
// Reads the object form (three required keys) or the array [path, add, del].
void decode(const Json& v, FileStat& out, json::Reader& r);

// The longest patch sent to a client, in bytes; a longer one is cut and marked.
inline constexpr std::size_t kPatchCap = 200'000;

Result<std::vector<FileStat>> numstat(const stdfs::path& dir, std::string_view from, std::string_view to);
// The parser behind numstat, over raw `diff --numstat -z` output.
std::vector<FileStat> parse_numstat_z(std::string_view output);
// The patch of one file: in the working copy against HEAD (an untracked file as wholly added)
// without a commit, else in that commit or between the two commits of a range "A..B".
Result<protocol::DiffBody> file_diff(const stdfs::path& dir, std::string_view path,
                                     const std::optional<std::string>& commit);
// Branch, upstream counts, changes and the last `limit` commits; never fails. For views only.
protocol::GitState git_summary(const stdfs::path& dir, std::uint32_t limit);

// ---------------------------------------------------------------------------------------------
// Commits, staging, revert, discard and merge detection

// The identity of the commits the system makes on its own (a new project's first commit, the
// throw-away commit of the squash-merge check): this name, and an address that leads nowhere off
// this machine.
inline constexpr std::string_view kSystemName = "Vesk";
inline constexpr std::string_view kSystemEmail = "vesk@localhost.invalid";
// The "-c" arguments that put a git run under that identity, for the front of its argument list.
Args system_identity();

// Commits what is staged, or everything when nothing is; the new short id.
Result<std::string> commit_all(const stdfs::path& dir, std::string_view message);
Result<void> stage(const stdfs::path& dir, const std::optional<std::string>& path, bool on);
Result<std::string> revert(const stdfs::path& dir, std::string_view commit);
// Throws away uncommitted changes of one path or of the whole worktree. A path git reports no
// change for (an ignored file, say) is left alone: "Nothing to discard.".
Result<void> discard(const stdfs::path& dir, const std::optional<std::string>& path);
// Whether git ignores the worktree-relative path `rel` (`git check-ignore`).
[[nodiscard]] Result<bool> is_ignored(const stdfs::path& dir, std::string_view rel);
// Whether `rev` names a commit (false for an empty one or one that starts with "-").
[[nodiscard]] Result<bool> commit_exists(const stdfs::path& dir, std::string_view rev);
// Whether the work of `branch` has reached `base` (origin's HEAD, main or master when absent):
// contained, merge-neutral, cherry-picked or squash-merged. Cached per folder; never fails. For
// views only: an answer up to 2.5 s old, and the last one kept when git fails.
bool is_merged(const stdfs::path& dir, std::string_view branch, const std::optional<std::string>& base);
// is_merged asked of git at that moment, for a check before destroying work: no answer a look made
// before, but one made for the same tips (the answer of those commits); a listing git fails is an
// error with git's words, never an answer. A merge question git fails within it reads as not
// merged, which keeps the work.
[[nodiscard]] Result<bool> is_merged_now(const stdfs::path& dir, std::string_view branch,
                                         const std::optional<std::string>& base);
// Whether `ancestor` is `rev` or one of its ancestors (`git merge-base --is-ancestor`).
[[nodiscard]] Result<bool> is_ancestor(const stdfs::path& dir, std::string_view ancestor, std::string_view rev);
// The patch-equivalence half of is_merged: `tip` cherry-picked or squash-merged into `base_id`.
bool merged_into(const stdfs::path& dir, std::string_view base_id, std::string_view tip_id);

// The repository whose branches and history the work tree at `dir` sees, read from its `.git`
// entry (a linked worktree's entry leads to the repository it was added to); none when `dir` is
// not the top of a work tree or git's environment points every command at a repository of its
// own. Folders with the same answer share their branches, reflogs and commits.
std::optional<stdfs::path> shared_repository(const stdfs::path& dir);
// One folder's question for merged_together: is_merged(dir, branch, base).
struct MergeAsk {
  stdfs::path dir;
  std::string branch;
  std::optional<std::string> base;
};
// is_merged for folders of one repository (equal shared_repository) and one base, with what they
// share looked up once for all: the refs, the ancestry of every tip against the base, the
// reflogs. One answer per ask, the one is_merged gives and cached the same way; none for a folder
// that needs a check of its own (a branch forked off its base, or a shared lookup that failed),
// which the caller then asks is_merged. No folder lock is held: the lookups only read, and the
// commands they stand for each give the same answer however often they run.
std::vector<std::optional<bool>> merged_together(const std::vector<MergeAsk>& asks);

// ---------------------------------------------------------------------------------------------
// File listing, grep and fuzzy scoring

struct FuzzyMatch {
  std::int32_t score = 0;
  std::vector<std::uint32_t> hits;  // character positions, increasing

  friend bool operator==(const FuzzyMatch&, const FuzzyMatch&) = default;
};

// One folder level (of `root`, or of `sub` resolved against it), folders first, at most 2000.
Result<std::vector<protocol::FileEntry>> list_files(const stdfs::path& root,
                                                    const std::optional<std::string>& sub);
// Appends every regular file under `dir` (paths relative to `root`), skipping .git, target and
// node_modules, never following links; never fails.
void walk_files_safe(const stdfs::path& root, const stdfs::path& dir, std::vector<std::string>& out);
Result<std::vector<std::string>> list_repo_files(const stdfs::path& dir);
Result<std::vector<protocol::GrepHit>> grep_files(const stdfs::path& dir, std::string_view query,
                                                  std::size_t limit);
Result<std::vector<protocol::GrepHit>> grep_paths(const stdfs::path& dir, std::string_view query,
                                                  const std::vector<std::string>& paths, std::size_t limit);
std::vector<protocol::GrepHit> parse_grep_output(std::string_view output, std::size_t limit);
Result<std::vector<protocol::FileEntry>> search_files(const stdfs::path& dir, std::string_view query,
                                                      std::size_t n);
// The best `n` matches of `query` among `paths`, best first.
std::vector<protocol::FileEntry> score_files(const std::vector<std::string>& paths, std::string_view query,
                                             std::size_t n);

// Scores paths against one query: made once per query, it keeps its tables from path to path. A
// path whose bytes cannot hold the query's is turned down before its characters are decoded. One
// scorer serves one thread at a time.
class FuzzyScorer {
 public:
  explicit FuzzyScorer(std::string_view query);

  // The best match of the query's characters in order in `path`, or none.
  std::optional<FuzzyMatch> score(std::string_view path);
  // False only when `score` finds no match: the query's bytes (ASCII letters folded unless the
  // query has an upper-case letter) do not all come in order among the path's.
  bool may_match(std::string_view path) const;
  // `score` without the byte check first (the check only saves time).
  std::optional<FuzzyMatch> score_chars(std::string_view path);

 private:
  bool is_subsequence() const;

  bool sensitive_;
  bool bytes_tell_ = false;  // the query decodes with no replaced byte, so its bytes are its characters'
  std::string query_bytes_;  // the bytes `may_match` looks for, folded as `query_`
  std::vector<char32_t> query_;
  std::vector<char32_t> path_;
  std::vector<char32_t> real_;
  std::vector<std::int32_t> value_;
  std::vector<std::int32_t> cells_;
  std::vector<std::uint32_t> back_;
};

namespace detail {
// Tests shorten the layer's clocks: one second of a time-out class or of the 2.5 s cache window
// lasts `unit` (error texts still name the class's seconds). Process-wide; 1 s by default.
void set_time_unit(std::chrono::milliseconds unit);
// Tests age the cache apart from the time-outs: the 2.5 s window lasts `window` whatever the time
// unit (zero: 2.5 time units again). Process-wide.
void set_fresh_window(std::chrono::milliseconds window);
// Tests lower the cap on captured output of ordinary runs. Process-wide; kOutputCap by default.
void set_output_cap(std::size_t bytes);
}  // namespace detail

}  // namespace talvo::git
