// Helpers shared by the git layer's source files; not part of its interface.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/common/error.h"
#include "git/git.h"

namespace talvo::git::impl {

using Clock = std::chrono::steady_clock;

// How long a cached answer is served without git: 2.5 s (scaled by detail::set_time_unit).
Clock::duration fresh_window();

// Standard output of a successful run, decoded, and whether the cap cut it.
struct Captured {
  std::string out;
  bool truncated = false;
};

// The cap on each captured stream of an ordinary run (kOutputCap unless a test lowered it).
std::size_t output_cap();

// The failure of a run whose output did not fit under the cap.
inline constexpr std::string_view kTooLarge = "git output too large";
bool is_too_large(const error::Error& e);

// git_cmd with a chosen cap on each captured stream; a cut output is returned marked.
Result<Captured> run_capped(const stdfs::path& dir, const Args& args, std::optional<std::string_view> input,
                            std::initializer_list<int> ok_codes, std::size_t cap);

// A question git answers by its exit status alone: 0 is yes, 1 is no. Any other end gives no
// answer and fails, saying why: another exit status (with git's words), a signal, a failure to
// start, a time-out. A caller never reads such a failure as "no": a branch a killed query missed is
// still there. Its output is not kept.
[[nodiscard]] Result<bool> exit_answer(const stdfs::path& dir, const Args& args);
// Whether the ref (a full name: "refs/heads/x") exists in `repo`: `git show-ref --verify --quiet`,
// through exit_answer.
[[nodiscard]] Result<bool> ref_exists(const stdfs::path& repo, const std::string& ref);

// The trimmed value, or "bad git argument: {}" (kind git) when it is empty or starts with "-".
Result<std::string> checked_arg(std::string_view value);
// A revision or branch as given: refused with "bad git argument: {}" when empty or starting with "-".
Result<void> check_rev(std::string_view rev);
// A client-named commit must be one: `rev-parse --verify --quiet --end-of-options <c>^{commit}`.
// The full id it names. Error: git "fatal: bad revision '{c}'", the words git itself uses for an
// unknown revision.
Result<std::string> verify_commit(const stdfs::path& dir, std::string_view commit);

// `args` run with every path taken as a literal name: no wildcards, no ":(...)" or ":!" magic.
Args literal_paths(Args args);
// A worktree-relative path from a request, ready for git and for removal: refused with "bad git
// argument: {}" when it is or lies inside a `.git` (as written, or once folder links are
// resolved), otherwise checked as resolve_inside checks it. The resolved path.
Result<stdfs::path> request_path(const stdfs::path& root, std::string_view rel);

// Whether git refused only because another git command of the repository was half way through:
// it held a lock file git keeps beside a file both change (the config, packed-refs, a ref), or it
// was writing or taking away a worktree's entry that this one read or wrote beside (an add not yet
// done, a remove, a prune, which may take an entry an add has made but not yet marked as its own).
bool others_turn(const error::Error& e);

// Runs `attempt` until it is not refused for another command's turn (`others_turn`), a little
// later each time, for a few seconds at most. The runtime's git commands of one repository run
// beside each other: none waits for another under a lock, as git runs hooks that may ask the
// runtime for work in the same repository and wait for the answer. What they work on is claimed
// (`claim_worktrees`); the files git itself shares between them are taken in turn here.
template <class F>
auto in_turn(F&& attempt) {
  using namespace std::chrono_literals;
  const auto give_up = Clock::now() + 5s;
  std::chrono::milliseconds pause = 5ms;
  for (;;) {
    auto done = attempt();
    if (done || !others_turn(done.error()) || Clock::now() >= give_up) return done;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 200ms);
  }
}

// Whether `admin`, the name of a worktree's entry in the repository, is the name git gives the
// entry of a folder named `base`: that name, or that name with a number after it.
bool named_after(std::string_view admin, std::string_view base);

// The folders that commands under way have claimed in a repository while one of its prunes runs.
class PruneClaims {
 public:
  bool none() const { return folders_.empty(); }
  // Whether `place` is one of them.
  bool folder(const stdfs::path& place) const;
  // Whether `admin` is the name of an entry of one of them.
  bool named(std::string_view admin) const;

 private:
  friend Result<void> prune_turn(const stdfs::path&, const std::vector<stdfs::path>&,
                                 const std::function<Result<void>(const PruneClaims&)>&);
  std::vector<std::string> folders_;
};

// Runs `prune`, a prune of the worktree entries of `repo`, with the folders other commands have
// claimed (the caller's own `mine` left out). git's own prune takes the entry of an add it meets
// before the add marked it as being added, and a moved or removed worktree's entry half way: no
// command claims a folder of the repository until the prune has ended, and the prune takes no
// entry of a folder claimed before it began. The prune waits for nothing.
Result<void> prune_turn(const stdfs::path& repo, const std::vector<stdfs::path>& mine,
                        const std::function<Result<void>(const PruneClaims&)>& prune);

// `git` with `args` in `repo`, taken in turn with the repository's other commands (`in_turn`).
Result<std::string> git_in_turn(const stdfs::path& repo, const Args& args);

// Lines of `text` split at "\n", each without a trailing "\r"; a final empty piece is dropped.
std::vector<std::string_view> lines(std::string_view text);

// Whether the metadata of `p` (links followed) can be read.
bool has_metadata(const stdfs::path& p);
// Whether anything (a link included) exists at `p`.
bool exists_no_follow(const stdfs::path& p);
// Creates the parent folder of `path` with its missing ancestors.
Result<void> create_parent(const stdfs::path& path);
// The path as UTF-8 text, or io "path" when it is not valid UTF-8.
Result<std::string> utf8_path(const stdfs::path& path);

// The cache key of a folder: the path exactly as the caller gave it.
inline std::string cache_key(const stdfs::path& dir) { return dir.native(); }

// The merge answer of one folder (written by is_merged, read by cached_git_cols).
struct MergeEntry {
  Clock::time_point stamp;
  std::optional<std::string> base;
  std::string key;
  bool merged = false;
};
std::optional<MergeEntry> merge_entry(const std::string& key);
void store_merge_entry(const std::string& key, MergeEntry entry);
void forget_merge_entry(const std::string& key);

// Unicode letter case (the Uppercase and Lowercase properties), ASCII included.
bool is_upper(char32_t c);
bool is_lower(char32_t c);
// Whether `s` holds an upper-case letter.
bool has_upper(std::string_view s);

}  // namespace talvo::git::impl
