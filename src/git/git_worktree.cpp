// Worktrees and branches: listing, branch questions, creating, moving and removing worktrees,
// snapshots of a working copy, and resolving a project folder.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/common/env.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "git/git.h"
#include "git/git_detail.h"

namespace talvo::git {

using error::Error;

namespace {

// The repository's prune of its worktree entries (`impl::prune_turn`); the entries of the
// folders in `mine`, claimed by the caller, are pruned as any other.
Result<void> prune_entries(const stdfs::path& repo, const std::vector<stdfs::path>& mine);

// `git worktree list`, taken in turn with the repository's other worktree commands.
Result<std::vector<WorktreeInfo>> list_held(const stdfs::path& repo) {
  auto out = impl::git_in_turn(repo, {"worktree", "list", "--porcelain"});
  if (!out) return fail(std::move(out.error()));
  return parse_worktree_list(*out);
}

// Whether some listed worktree has `branch` checked out.
Result<bool> occupied_held(const stdfs::path& repo, std::string_view branch) {
  const std::string_view name = text::strip_prefixes(branch, "refs/heads/");
  auto list = list_held(repo);
  if (!list) return fail(std::move(list.error()));
  return std::ranges::any_of(*list, [&](const WorktreeInfo& w) { return w.branch && *w.branch == name; });
}

Result<bool> local_branch(const stdfs::path& repo, std::string_view name) {
  return impl::ref_exists(repo, "refs/heads/" + std::string(name));
}

// ---- Snapshot temporary index ----

// Counts snapshots so temporary index names differ within the process.
std::atomic<std::uint64_t> g_snapshot_seq{0};

// The largest index of a repository a snapshot starts from: a larger one (or one that is no
// regular file) is not copied, and git builds the snapshot's index from the worktree's files.
constexpr std::uint64_t kMaxIndexCopy = std::uint64_t{512} << 20;

// A private temporary index for one snapshot: a mkstemp file in $XDG_RUNTIME_DIR when that is a
// private folder, else in a fresh mkdtemp folder (mode 0700) in the system's temporary folder.
// Removes the file and any folder it made when it goes.
class TempIndex {
 public:
  static Result<TempIndex> make(std::uint64_t seq) {
    TempIndex t;
    std::string dir;
    if (auto xdg = env::var("XDG_RUNTIME_DIR");
        xdg && stdfs::path(*xdg).is_absolute() && fs::is_private_dir(*xdg)) {
      dir = *xdg;
    } else {
      std::error_code ec;
      std::string tmpl = (stdfs::temp_directory_path(ec) / "vesk-snap-XXXXXX").string();
      if (ec) tmpl = "/tmp/vesk-snap-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) return fail(Error::last_os_error());
      t.own_dir_ = tmpl;
      dir = tmpl;
    }
    std::string name = (stdfs::path(dir) / fmt::format("vesk-snap-{}-{}-XXXXXX", ::getpid(), seq)).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(Error::last_os_error());
    t.fd_ = fd;
    t.path_ = name;
    return t;
  }

  TempIndex(TempIndex&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), own_dir_(std::move(o.own_dir_)) {
    o.path_.clear();
    o.own_dir_.clear();
  }
  TempIndex& operator=(TempIndex&&) = delete;
  ~TempIndex() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    if (!path_.empty()) {
      stdfs::remove(path_, ec);
      stdfs::remove(path_.string() + ".lock", ec);
    }
    if (!own_dir_.empty()) stdfs::remove_all(own_dir_, ec);
  }

  const stdfs::path& path() const { return path_; }

  // Starts the index as a copy of `from`. Without a copy the file is removed again, so git builds
  // the index from scratch rather than reading an empty file.
  void seed_from(const stdfs::path& from) {
    const bool copied = copy_into(from);
    ::close(std::exchange(fd_, -1));
    if (!copied) ::unlink(path_.c_str());
  }

 private:
  TempIndex() = default;

  // Only a regular file within kMaxIndexCopy is copied, and no more of it than its size when opened:
  // anything else leaves git to build the index from scratch.
  bool copy_into(const stdfs::path& from) {
    const auto opened = fs::open_outside(from);
    if (!opened || opened->size() > kMaxIndexCopy) return false;
    const int in = opened->file.fd();
    std::uint64_t left = opened->size();
    char buf[65536];
    bool ok = true;
    while (left > 0) {
      const ssize_t n = ::read(in, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, left)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      left -= static_cast<std::uint64_t>(n);
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(fd_, buf + off, static_cast<std::size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          break;
        }
        off += w;
      }
      if (!ok) break;
    }
    if (!ok) (void)::ftruncate(fd_, 0);
    return ok;
  }

  int fd_ = -1;
  stdfs::path path_;
  stdfs::path own_dir_;
};

// One run with the temporary index: success is exit 0, the result git's trimmed stdout, a failure
// git's trimmed stderr alone.
Result<std::string> run_with_index(const stdfs::path& dir, const Args& args, const stdfs::path& index) {
  proc::Command cmd = git_command(dir, args);
  cmd.set_env("GIT_INDEX_FILE", index.native());
  auto out = run_git_within(cmd, 60);
  if (!out) return fail(std::move(out.error()));
  if (!out->success()) return fail(Error::git(std::string(text::trim(text::lossy_utf8(out->err)))));
  return std::string(text::trim(text::lossy_utf8(out->out)));
}

// Takes back what a failed add of the worktree at `path` made (its folder was not there before):
// the worktree, listed by git or only on disk, and the branch `made_branch` (absent before). `why`
// is the add's failure; a step that fails here is named after it. The caller claims the folder
// and the branch.
Error undo_add(const stdfs::path& repo, const stdfs::path& path,
               const std::optional<std::string>& made_branch, Error why,
               const std::optional<stdfs::path>& made_parent = std::nullopt) {
  // The exit path ended this add (a run start's): every git started from here is killed at once,
  // so a take-back would stop half done. The next start removes what the add left, as it removes
  // the worktrees of every run start a stop cut short.
  if (proc::RunSet::ended_here()) return why;
  std::vector<std::string> left;
  auto listed = list_held(repo);
  if (!listed) left.push_back(listed.error().fmt());
  if (listed && std::ranges::any_of(*listed, [&](const WorktreeInfo& w) { return same_path(w.path, path); })) {
    if (auto removed = impl::git_in_turn(
            repo, {"worktree", "remove", "--force", "--force", "--end-of-options", path.native()});
        !removed) {
      left.push_back(removed.error().fmt());
    }
  }
  if (impl::exists_no_follow(path)) {
    std::error_code ec;
    stdfs::remove_all(path, ec);
    if (ec) left.push_back(fmt::format("{}: {}", path.string(), ec.message()));
    if (auto pruned = prune_entries(repo, {path}); !pruned) left.push_back(pruned.error().fmt());
  }
  if (made_branch) {
    if (auto made = local_branch(repo, *made_branch); !made) {
      left.push_back(fmt::format("the branch {} may be left: {}", *made_branch, made.error().fmt()));
    } else if (*made) {
      if (auto deleted = impl::git_in_turn(repo, {"branch", "-D", "--end-of-options", *made_branch});
          !deleted) {
        left.push_back(deleted.error().fmt());
      }
    }
  }
  // The folders made to hold it, while they are empty.
  for (stdfs::path up = path.parent_path(); made_parent && !up.empty(); up = up.parent_path()) {
    std::error_code ec;
    if (!stdfs::remove(up, ec) || up == *made_parent) break;
  }
  if (left.empty()) return why;
  return Error::git(
      fmt::format("{}\nWhat it made could not all be taken back: {}", why.fmt(), fmt::join(left, "; ")));
}

// `git worktree add` with `args` (the options before the path), `path` and then `tail`; a failure
// takes back what it made (`undo_add`), and one refused for another command's turn at a file both
// change is tried again (`in_turn`). The caller claims the folder and the branch.
Result<void> add_or_undo(const stdfs::path& repo, const stdfs::path& path, Args args, const Args& tail,
                         const std::optional<std::string>& made_branch) {
  // The outermost folder above `path` that is not there yet: the undo takes it away again.
  std::optional<stdfs::path> made_parent;
  for (stdfs::path up = path.parent_path(); !up.empty() && !impl::exists_no_follow(up);
       up = up.parent_path()) {
    made_parent = up;
    if (up == up.parent_path()) break;
  }
  args.insert(args.begin(), {"worktree", "add"});
  args.emplace_back("--end-of-options");
  args.push_back(path.native());
  args.insert(args.end(), tail.begin(), tail.end());
  return impl::in_turn([&]() -> Result<void> {
    if (auto ok = impl::create_parent(path); !ok) return ok;
    if (auto out = git(repo, args); !out) {
      return fail(undo_add(repo, path, made_branch, std::move(out.error()), made_parent));
    }
    return {};
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listing and branch questions

std::vector<WorktreeInfo> parse_worktree_list(std::string_view output) {
  std::vector<WorktreeInfo> list;
  std::optional<WorktreeInfo> cur;
  const auto close = [&] {
    if (cur) list.push_back(std::move(*cur));
    cur.reset();
  };
  for (const auto line : impl::lines(text::trim(output))) {
    if (line.starts_with("worktree ")) {
      close();
      cur = WorktreeInfo{std::string(line.substr(9)), "", std::nullopt, false};
    } else if (line.empty()) {
      close();
    } else if (cur && line.starts_with("HEAD ")) {
      cur->head = std::string(line.substr(5));
    } else if (cur && line.starts_with("branch ")) {
      cur->branch = std::string(text::strip_prefixes(line.substr(7), "refs/heads/"));
    } else if (cur && (line == "locked" || line.starts_with("locked "))) {
      cur->locked = true;
    }
  }
  close();
  if (!list.empty()) list.front().is_main = true;
  return list;
}

Result<std::vector<WorktreeInfo>> list_worktrees(const stdfs::path& repo) { return list_held(repo); }

Result<bool> branch_occupied(const stdfs::path& repo, std::string_view branch) {
  return occupied_held(repo, branch);
}

std::optional<std::string> current_branch(const stdfs::path& dir) {
  auto out = git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!out) return std::nullopt;
  return std::move(*out);
}

Result<bool> branch_exists_on(const stdfs::path& repo, std::string_view branch, std::string_view remote) {
  const std::string_view name = text::strip_prefixes(text::trim(branch), "refs/heads/");
  if (name.empty()) return false;
  if (auto local = local_branch(repo, name); !local || *local) return local;
  const std::string prefix = std::string(remote) + "/";
  const std::string_view rest = text::strip_prefix(name, prefix);
  return impl::ref_exists(repo, "refs/remotes/" + std::string(remote) + "/" + std::string(rest));
}

Result<bool> branch_exists(const stdfs::path& repo, std::string_view branch) {
  return branch_exists_on(repo, branch, "origin");
}

Result<bool> local_branch_exists(const stdfs::path& repo, std::string_view branch) {
  if (branch.empty()) return false;
  return local_branch(repo, branch);
}

Result<std::vector<std::string>> list_branches(const stdfs::path& repo) {
  auto out = git(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/", "refs/remotes/origin/"});
  if (!out) return fail(std::move(out.error()));
  std::vector<std::string> names;
  for (const auto line : impl::lines(*out)) {
    const std::string_view name = text::trim(line);
    if (name.empty() || name == "origin/HEAD" || name == "origin") continue;
    names.emplace_back(name);
  }
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<std::string> default_start_point(const stdfs::path& repo) {
  // Exit 1, with nothing written, is git's "not a symbolic ref": origin names no HEAD that way.
  auto origin_head = git_cmd(repo, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"}, std::nullopt, {0, 1});
  if (!origin_head) return fail(std::move(origin_head.error()));
  if (const std::string_view named = text::trim(*origin_head); !named.empty()) return std::string(named);
  // git fails this one when origin has no HEAD at all: a failed run goes on to the current branch.
  if (auto out = git(repo, {"rev-parse", "--abbrev-ref", "origin/HEAD"});
      out && !out->empty() && *out != "origin/HEAD") {
    return std::move(*out);
  }
  return git(repo, {"symbolic-ref", "--short", "HEAD"});
}

std::string branch_dir_name(std::string_view branch) {
  std::string name(text::strip_prefixes(text::trim(branch), "origin/"));
  std::ranges::replace(name, '/', '-');
  return name;
}

Result<void> delete_branch(const stdfs::path& repo, std::string_view branch) {
  if (branch.empty() || branch.front() == '-') return fail(Error::msg("invalid branch name"));
  auto claim = claim_worktrees(repo, {}, {std::string(branch)});
  if (!claim) return fail(std::move(claim.error()));
  if (auto out = impl::git_in_turn(repo, {"branch", "-D", "--end-of-options", std::string(branch)}); !out) {
    return fail(std::move(out.error()));
  }
  return {};
}

Result<void> rename_branch(const stdfs::path& dir, std::string_view old_name, std::string_view new_name) {
  const std::string_view from = text::trim(old_name);
  const std::string_view to = text::trim(new_name);
  if (from.empty() || to.empty() || from.front() == '-' || to.front() == '-') {
    return fail(Error::msg("invalid branch name"));
  }
  if (auto ok = check_branch_name(dir, to); !ok) return ok;
  auto claim = claim_worktrees(dir, {}, {std::string(from), std::string(to)});
  if (!claim) return fail(std::move(claim.error()));
  if (auto out =
          impl::git_in_turn(dir, {"branch", "-m", "--end-of-options", std::string(from), std::string(to)});
      !out) {
    return fail(std::move(out.error()));
  }
  forget_branch_dirty(dir);
  return {};
}

std::vector<std::string> parse_refs(std::string_view decorations) {
  std::vector<std::string> refs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = decorations.find(", ", start);
    const std::string_view piece =
        text::trim(decorations.substr(start, end == std::string_view::npos ? end : end - start));
    if (!piece.empty() && piece != "HEAD" && !piece.starts_with("origin/HEAD")) {
      refs.emplace_back(text::strip_prefix(text::strip_prefix(piece, "HEAD -> "), "tag: "));
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return refs;
}

// ---------------------------------------------------------------------------------------------
// Creating, moving and removing worktrees

Result<stdfs::path> add_new_branch(const stdfs::path& repo, const stdfs::path& path, std::string_view branch,
                                   const std::optional<std::string>& base) {
  auto claim = claim_worktrees(repo, {path}, {std::string(branch)});
  if (!claim) return fail(std::move(claim.error()));
  if (impl::exists_no_follow(path)) return fail(Error::occupied_path(path));
  if (auto ok = check_branch_name(repo, branch); !ok) return fail(std::move(ok.error()));
  auto occupied = occupied_held(repo, branch);
  if (!occupied) return fail(std::move(occupied.error()));
  auto taken = local_branch(repo, branch);
  if (!taken) return fail(std::move(taken.error()));
  if (*occupied || *taken) return fail(Error::occupied_branch(std::string(branch)));

  std::string start;
  const std::string_view wanted = base ? text::trim(*base) : std::string_view();
  if (!wanted.empty()) {
    if (auto ok = impl::check_rev(wanted); !ok) return fail(std::move(ok.error()));
    const std::string_view remote_name =
        text::strip_prefix(text::strip_prefixes(wanted, "refs/heads/"), "origin/");
    // A start point git could not look up is no answer: a failed run refuses the add with why.
    auto here = local_branch(repo, text::strip_prefixes(wanted, "refs/heads/"));
    if (here && !*here) here = commit_exists(repo, wanted);
    if (!here) return fail(std::move(here.error()));
    if (*here) {
      start = wanted;
    } else {
      auto on_origin = branch_exists_on(repo, wanted, "origin");
      if (!on_origin) return fail(std::move(on_origin.error()));
      if (!*on_origin) {
        return fail(Error::msg(
            fmt::format("base branch {} no longer exists \u2014 change it in Project settings", wanted)));
      }
      // The base exists only as origin's branch: start from it there.
      start = "origin/" + std::string(remote_name);
    }
  } else {
    auto point = default_start_point(repo);
    if (!point) return fail(std::move(point.error()));
    start = std::move(*point);
  }
  if (auto ok = impl::check_rev(start); !ok) return fail(std::move(ok.error()));

  auto text_path = impl::utf8_path(path);
  if (!text_path) return fail(std::move(text_path.error()));
  // No upstream: a start point on origin would otherwise become the new branch's upstream, and
  // its first push would aim at that branch instead of making its own.
  const std::string made(branch);
  if (auto added = add_or_undo(repo, *text_path, {"--no-track", "-b", made}, {start}, made); !added) {
    return fail(std::move(added.error()));
  }
  return path;
}

Result<stdfs::path> add_existing_branch_from(const stdfs::path& repo, const stdfs::path& path,
                                             std::string_view branch, std::string_view remote) {
  const std::string prefix = std::string(remote) + "/";
  const std::string local(text::strip_prefixes(branch, prefix));
  auto claim = claim_worktrees(repo, {path}, {local});
  if (!claim) return fail(std::move(claim.error()));
  if (impl::exists_no_follow(path)) return fail(Error::occupied_path(path));
  if (auto ok = impl::check_rev(local); !ok) return fail(std::move(ok.error()));
  if (auto ok = impl::check_rev(branch); !ok) return fail(std::move(ok.error()));
  auto occupied = occupied_held(repo, local);
  if (!occupied) return fail(std::move(occupied.error()));
  if (*occupied) return fail(Error::occupied_branch(local));

  auto text_path = impl::utf8_path(path);
  if (!text_path) return fail(std::move(text_path.error()));
  auto have = local_branch(repo, local);
  if (!have) return fail(std::move(have.error()));
  if (*have) {
    if (auto added = add_or_undo(repo, *text_path, {}, {local}, std::nullopt); !added) {
      return fail(std::move(added.error()));
    }
    return path;
  }
  if (auto ok = check_branch_name(repo, local); !ok) return fail(std::move(ok.error()));
  const std::string upstream = branch.starts_with(prefix) ? std::string(branch) : prefix + local;
  if (add_or_undo(repo, *text_path, {"--track", "-b", local}, {upstream}, local)) return path;
  // git may make the local branch here too, from the remote one of the same name.
  if (auto plain = add_or_undo(repo, *text_path, {}, {std::string(branch)}, local); !plain) {
    return fail(std::move(plain.error()));
  }
  return path;
}

Result<stdfs::path> add_worktree_from(const stdfs::path& repo, const stdfs::path& path,
                                      std::string_view branch, const std::optional<std::string>& base,
                                      std::string_view remote) {
  auto existing = branch_exists_on(repo, branch, remote);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) return add_existing_branch_from(repo, path, branch, remote);
  return add_new_branch(repo, path, text::strip_prefix(branch, "origin/"), base);
}

Result<stdfs::path> add_worktree(const stdfs::path& repo, const stdfs::path& path, std::string_view branch,
                                 const std::optional<std::string>& base) {
  return add_worktree_from(repo, path, branch, base, "origin");
}

Result<std::optional<stdfs::path>> reclaim_branch(const stdfs::path& repo, std::string_view branch,
                                                  const stdfs::path& path) {
  const std::string name(text::strip_prefixes(branch, "refs/heads/"));
  auto claim = claim_worktrees(repo, {path}, {name});
  if (!claim) return fail(std::move(claim.error()));
  if (impl::exists_no_follow(path)) return std::optional<stdfs::path>();
  const auto find_holder = [&]() -> Result<std::optional<WorktreeInfo>> {
    auto list = list_held(repo);
    if (!list) return fail(std::move(list.error()));
    for (auto& w : *list) {
      if (w.branch == name) return std::optional<WorktreeInfo>(std::move(w));
    }
    return std::optional<WorktreeInfo>();
  };

  auto holder = find_holder();
  if (!holder) return fail(std::move(holder.error()));
  if (!*holder) return std::optional<stdfs::path>();
  if (!impl::exists_no_follow((*holder)->path)) {
    if (auto out = prune_entries(repo, {path, (*holder)->path}); !out) return fail(std::move(out.error()));
    holder = find_holder();
    if (!holder) return fail(std::move(holder.error()));
    if (!*holder) return std::optional<stdfs::path>();
  }
  if ((*holder)->is_main) return fail(Error::occupied_branch(name));
  if (auto moving = claim->add_folder((*holder)->path); !moving) return fail(std::move(moving.error()));

  auto text_path = impl::utf8_path(path);
  if (!text_path) return fail(std::move(text_path.error()));
  if (auto ok = impl::create_parent(path); !ok) return fail(std::move(ok.error()));
  if (!impl::git_in_turn(repo, {"worktree", "move", "--end-of-options", (*holder)->path, *text_path})) {
    return fail(Error::occupied_branch(name));
  }
  return std::optional<stdfs::path>(path);
}

Result<DirtyCounts> unsaved_work(const stdfs::path& dir, const std::optional<std::string>& base) {
  auto counts = inspect_dirty(dir);
  if (!counts) return fail(std::move(counts.error()));
  if (counts->unreferenced == 0) return counts;
  // A failed run names no branch, and a detached HEAD ("HEAD") none that could be merged: its
  // commits count as unsaved.
  auto branch = git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch || *branch == "HEAD") return counts;
  // Asked now: a merge answer seen a moment ago says nothing of a commit made since.
  auto merged = is_merged_now(dir, *branch, base);
  if (!merged) return fail(std::move(merged.error()));
  if (*merged) counts->unreferenced = 0;
  return counts;
}

Result<void> refuse_unsaved(const stdfs::path& path, const std::optional<std::string>& base) {
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return fail(Error::lost());
  auto counts = unsaved_work(path, base);
  if (!counts) return fail(std::move(counts.error()));
  if (counts->uncommitted == 0 && counts->untracked == 0 && counts->unreferenced == 0) return {};
  return fail(Error::dirty(
      counts->uncommitted, counts->untracked, counts->unreferenced,
      fmt::format("Won't remove this worktree until you deal with it. {} uncommitted, {} untracked, {} "
                  "commits not on any other ref.",
                  counts->uncommitted, counts->untracked, counts->unreferenced)));
}

Result<void> close_worktree(const stdfs::path& repo, const stdfs::path& path, bool force,
                            const std::optional<std::string>& base) {
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return fail(Error::lost());
  if (!force) {
    if (auto saved = refuse_unsaved(path, base); !saved) return saved;
  }
  auto text_path = impl::utf8_path(path);
  if (!text_path) return fail(std::move(text_path.error()));
  Args args{"worktree", "remove"};
  if (force) args.emplace_back("--force");
  args.emplace_back("--end-of-options");
  args.push_back(*text_path);
  auto claim = claim_worktrees(repo, {path}, {});
  if (!claim) return fail(std::move(claim.error()));
  if (auto out = impl::git_in_turn(repo, args); !out) return fail(std::move(out.error()));
  return {};
}

Result<void> check_removable(const stdfs::path& repo, const stdfs::path& path) {
  auto listed = list_worktrees(repo);
  if (!listed) return fail(std::move(listed.error()));
  const auto entry =
      std::ranges::find_if(*listed, [&](const WorktreeInfo& info) { return same_path(info.path, path); });
  if (entry == listed->end() || entry->is_main) {
    return fail(Error::msg(fmt::format("{} is not a worktree of {}", path.string(), repo.string())));
  }
  if (entry->locked) {
    return fail(Error::msg(
        fmt::format("Worktree {} is locked; unlock it with `git worktree unlock` first.", path.string())));
  }
  return {};
}

Result<void> prune_worktrees(const stdfs::path& repo) { return prune_entries(repo, {}); }

namespace {

// A small file git keeps, without its trailing line ends; none when it is not there or cannot be
// read. One that is there but no regular file within fs's cap is there with no text: git counts
// its "locked" by its presence.
std::optional<std::string> admin_text(const stdfs::path& file) {
  auto text = fs::read_outside(file);
  if (!text) {
    const auto why = text.error().why;
    if (why == fs::Unread::Why::missing || why == fs::Unread::Why::failed) return std::nullopt;
    return std::string();
  }
  std::string out = std::move(*text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The folder of the repository's worktree entries: <common dir>/worktrees.
Result<stdfs::path> entries_folder(const stdfs::path& repo) {
  if (auto shared = shared_repository(repo)) return *shared / "worktrees";
  auto out = git(repo, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!out) return fail(std::move(out.error()));
  return stdfs::path(*out) / "worktrees";
}

// git's prune, save for the entries of folders that commands under way claimed: an entry that is
// not locked goes when it has no gitdir file, an empty one, or one that names a place where
// nothing is. An entry with no gitdir file yet is an add's that has just begun when it is named
// after a claimed folder.
Result<void> prune_unclaimed(const stdfs::path& repo, const impl::PruneClaims& claimed) {
  auto worktrees = entries_folder(repo);
  if (!worktrees) return fail(std::move(worktrees.error()));
  std::vector<std::string> left;
  std::error_code ec;
  for (stdfs::directory_iterator it(*worktrees, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
    const stdfs::path& entry = it->path();
    if (impl::exists_no_follow(entry / "locked")) continue;
    const auto gitdir = admin_text(entry / "gitdir");
    if (!gitdir) {
      // One that is there but could not be read is left as it is.
      if (impl::exists_no_follow(entry / "gitdir") || claimed.named(entry.filename().native())) continue;
    } else if (!gitdir->empty()) {
      // Written relative to the entry by a git that keeps its worktrees' places relative.
      const stdfs::path place = stdfs::path(*gitdir).is_absolute() ? stdfs::path(*gitdir) : entry / *gitdir;
      std::error_code missing;
      if (stdfs::exists(place, missing) || claimed.folder(place.parent_path())) continue;
    }
    std::error_code gone;
    stdfs::remove_all(entry, gone);
    if (gone) left.push_back(fmt::format("{}: {}", entry.string(), gone.message()));
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    left.push_back(fmt::format("{}: {}", worktrees->string(), ec.message()));
  // git takes the folder of the entries away with its last entry.
  std::error_code empty;
  stdfs::remove(*worktrees, empty);
  if (!left.empty()) return fail(Error::io(fmt::format("git worktree prune: {}", fmt::join(left, "; "))));
  return {};
}

Result<void> prune_entries(const stdfs::path& repo, const std::vector<stdfs::path>& mine) {
  return impl::prune_turn(repo, mine, [&](const impl::PruneClaims& claimed) -> Result<void> {
    if (!claimed.none()) return prune_unclaimed(repo, claimed);
    if (auto out = impl::git_in_turn(repo, {"worktree", "prune"}); !out) return fail(std::move(out.error()));
    return {};
  });
}

}  // namespace

Result<std::vector<AdminEntry>> admin_entries(const stdfs::path& repo, const stdfs::path& folder) {
  auto listed_in = entries_folder(repo);
  if (!listed_in) return fail(std::move(listed_in.error()));
  const stdfs::path& worktrees = *listed_in;
  const std::string base = folder.filename().string();
  std::vector<AdminEntry> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(worktrees, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    AdminEntry entry{it->path(), false, admin_text(it->path() / "locked")};
    if (const auto gitdir = admin_text(it->path() / "gitdir")) {
      entry.has_gitdir = true;
      // The folder may be gone: its place is compared through the folders above it.
      const auto placed = [](const stdfs::path& p) {
        std::error_code weak;
        auto c = stdfs::weakly_canonical(p, weak);
        return weak ? p.lexically_normal() : c;
      };
      if (placed(stdfs::path(*gitdir).parent_path()) != placed(folder)) continue;
    } else if (!entry.adding() || !impl::named_after(it->path().filename().string(), base)) {
      continue;
    }
    out.push_back(std::move(entry));
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(Error::io(fmt::format("{}: {}", worktrees.string(), ec.message())));
  }
  return out;
}

Result<void> unlock_admin(const stdfs::path& /*repo*/, const AdminEntry& entry) {
  if (!entry.locked) return {};
  std::error_code ec;
  stdfs::remove(entry.admin / "locked", ec);
  if (ec) return fail(Error::io(fmt::format("{}: {}", (entry.admin / "locked").string(), ec.message())));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Snapshots

Result<std::string> snapshot_tree(const stdfs::path& dir) {
  auto rel = git(dir, {"rev-parse", "--git-path", "index"});
  if (!rel) return fail(std::move(rel.error()));
  const stdfs::path real_index = dir / *rel;  // an absolute output stays absolute

  auto index = TempIndex::make(g_snapshot_seq.fetch_add(1));
  if (!index) return fail(std::move(index.error()));
  index->seed_from(real_index);
  if (auto added = run_with_index(dir, {"add", "-A"}, index->path()); !added)
    return fail(std::move(added.error()));
  return run_with_index(dir, {"write-tree"}, index->path());
}

Result<std::optional<std::string>> head_commit(const stdfs::path& dir, bool short_id) {
  Args args{"rev-parse", "--verify", "--quiet"};
  if (short_id) args.emplace_back("--short");
  args.emplace_back("HEAD^{commit}");
  // Exit 1, with nothing written, is git's "no such commit": a HEAD with no commit yet.
  auto out = git_cmd(dir, args, std::nullopt, {0, 1});
  if (!out) return fail(std::move(out.error()));
  const std::string_view id = text::trim(*out);
  if (id.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(id));
}

Result<std::string> head_tree(const stdfs::path& dir) {
  return git(dir, {"rev-parse", "--verify", "--quiet", "HEAD^{tree}"});
}

Result<void> seed_worktree(const stdfs::path& repo, const stdfs::path& path, std::string_view base,
                           std::string_view tree) {
  if (auto ok = impl::check_rev(base); !ok) return ok;
  if (auto ok = impl::check_rev(tree); !ok) return ok;
  auto text_path = impl::utf8_path(path);
  if (!text_path) return fail(std::move(text_path.error()));
  const std::string b(base);
  auto claim = claim_worktrees(repo, {path}, {});
  if (!claim) return fail(std::move(claim.error()));
  if (impl::exists_no_follow(path)) return fail(Error::occupied_path(path));
  if (auto added = add_or_undo(repo, *text_path, {"--detach"}, {b}, std::nullopt); !added) return added;
  // Until its files are in place the worktree is taken back on a failure.
  if (auto out = git(path, {"read-tree", "--reset", "-u", "--end-of-options", std::string(tree)}); !out) {
    return fail(undo_add(repo, path, std::nullopt, std::move(out.error())));
  }
  // `reset` has no --end-of-options; the trailing "--" keeps `base` a revision.
  if (auto out = git(path, {"reset", "-q", "--mixed", b, "--"}); !out) {
    return fail(undo_add(repo, path, std::nullopt, std::move(out.error())));
  }
  return {};
}

Result<ResolvedProject> resolve_project(const stdfs::path& p) {
  auto canonical = canonicalize(p);
  if (!canonical) return fail(std::move(canonical.error()));
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(*canonical, ec))) return fail(Error::lost());
  if (!is_git(*canonical)) return ResolvedProject{ResolvedProject::Plain{*canonical}};

  auto list = list_worktrees(*canonical);
  if (!list) return fail(std::move(list.error()));
  const stdfs::path root = list->empty() ? *canonical : stdfs::path(list->front().path);
  ResolvedProject::Git out{root, std::nullopt};
  if (root != *canonical) out.worktree = *canonical;  // component by component
  return ResolvedProject{out};
}

}  // namespace talvo::git
