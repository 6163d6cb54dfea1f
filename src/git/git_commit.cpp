// Commits, staging, revert and discard on a worktree, and the test of whether a branch's work has
// reached its base (contained, merge-neutral, cherry-picked or squash-merged).
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "git/git.h"
#include "git/git_detail.h"

namespace talvo::git {

using error::Error;
using impl::Clock;

namespace {

// The committer of the throw-away squash commit; an address that leads nowhere off this machine.
constexpr std::string_view kSquashEmail = "vesk@localhost.invalid";

Result<void> run(const stdfs::path& dir, const Args& args) {
  if (auto out = git(dir, args); !out) return fail(std::move(out.error()));
  return {};
}

// The refs a branch's base may be found under, most specific first.
std::vector<std::string> base_candidates(std::string_view branch, const std::optional<std::string>& base) {
  std::vector<std::string> out;
  if (!base) {
    out = {"refs/remotes/origin/HEAD", "refs/heads/main", "refs/heads/master"};
  } else {
    std::string_view b = *base;
    if (b.starts_with("refs/remotes/")) {
      b.remove_prefix(13);
    } else if (b.starts_with("refs/heads/")) {
      b.remove_prefix(11);
    }
    const std::string name(b);
    out = {"refs/heads/" + name, "refs/remotes/" + name,
           b.starts_with("origin/") ? "refs/heads/" + name.substr(7) : "refs/remotes/origin/" + name};
  }
  const std::string own = "refs/heads/" + std::string(branch);
  std::erase(out, own);
  return out;
}

// Whether `rev` is contained in `base` patch by patch: every commit `git cherry` lists is "-".
bool patches_in(const stdfs::path& dir, std::string_view base, std::string_view rev) {
  auto out = git(dir, {"cherry", std::string(base), std::string(rev)});
  if (!out || out->empty()) return false;
  const auto rows = impl::lines(*out);
  return std::ranges::all_of(rows, [](std::string_view l) { return !l.empty() && l.front() == '-'; });
}

// Whether the branch ever had commits of its own (a branch only created is not "merged").
bool committed_on(const stdfs::path& dir, std::string_view branch) {
  auto out = git(dir, {"reflog", "show", "--format=%gs", "refs/heads/" + std::string(branch)});
  if (!out) return false;
  const auto rows = impl::lines(*out);
  return std::ranges::any_of(
      rows, [](std::string_view l) { return l.starts_with("commit") || l.starts_with("cherry-pick"); });
}

bool merged_into_one(const stdfs::path& dir, std::string_view branch, const std::string& tip,
                     const std::string& base) {
  if (git(dir, {"merge-base", "--is-ancestor", tip, base})) return committed_on(dir, branch);
  auto tree = git(dir, {"rev-parse", base + "^{tree}"});
  auto merged = git(dir, {"merge-tree", "--write-tree", base, tip});
  if (tree && merged) {
    const auto rows = impl::lines(*merged);
    if (!rows.empty() && rows.front() == *tree) return true;
  }
  return merged_into(dir, base, tip);
}

bool fresh_for(const std::optional<impl::MergeEntry>& e, const std::optional<std::string>& base) {
  return e && e->base == base && Clock::now() - e->stamp < impl::fresh_window();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Commits and the index

Result<std::string> commit_all(const stdfs::path& dir, std::string_view message) {
  const std::string_view msg = text::trim(message);
  if (msg.empty()) return fail(Error::git("Commit message is empty."));
  auto changes = status_changes(dir);
  if (!changes) return fail(std::move(changes.error()));
  if (changes->empty()) return fail(Error::git("Nothing to commit."));
  if (std::ranges::any_of(*changes, [](const auto& c) { return c.status == "U"; })) {
    return fail(Error::git("Unresolved conflicts."));
  }
  if (std::ranges::none_of(*changes, [](const auto& c) { return c.staged; })) {
    if (auto ok = run(dir, {"add", "-A"}); !ok) return fail(std::move(ok.error()));
  }
  if (auto out = git_cmd(dir, {"commit", "-F", "-"}, msg, {0}); !out) return fail(std::move(out.error()));
  return git(dir, {"rev-parse", "--short", "HEAD"});
}

Result<void> stage(const stdfs::path& dir, const std::optional<std::string>& path, bool on) {
  if (!path) return run(dir, on ? Args{"add", "-A"} : Args{"reset", "-q"});
  if (auto ok = impl::request_path(dir, *path); !ok) return fail(std::move(ok.error()));
  return run(dir, impl::literal_paths(on ? Args{"add", "--", *path} : Args{"reset", "-q", "--", *path}));
}

Result<std::string> revert(const stdfs::path& dir, std::string_view commit) {
  if (auto ok = impl::check_rev(commit); !ok) return fail(std::move(ok.error()));
  auto changes = status_changes(dir);
  if (!changes) return fail(std::move(changes.error()));
  if (!changes->empty()) return fail(Error::git("Commit or discard your changes before reverting."));
  auto id = impl::verify_commit(dir, commit);
  if (!id) return fail(std::move(id.error()));
  if (auto out = git(dir, {"revert", "--no-edit", "--end-of-options", *id}); !out) {
    (void)git(dir, {"revert", "--abort"});
    return fail(std::move(out.error()));
  }
  return git(dir, {"rev-parse", "--short", "HEAD"});
}

Result<void> discard(const stdfs::path& dir, const std::optional<std::string>& path) {
  if (!path) {
    if (auto ok = run(dir, {"reset", "-q", "--hard", "HEAD"}); !ok) return ok;
    return run(dir, {"clean", "-fdq"});
  }
  // Checked before any git run: the path must not leave the worktree through a link, nor name
  // the repository's own files.
  auto full = impl::request_path(dir, *path);
  if (!full) return fail(std::move(full.error()));
  const std::string& p = *path;
  // Only what git shows as changed is thrown away; an ignored or unchanged file stays.
  auto changes = git_cmd(
      dir, impl::literal_paths({"--no-optional-locks", "status", "--porcelain=v1", "-z", "-uall", "--", p}),
      std::nullopt, {0});
  if (!changes) return fail(std::move(changes.error()));
  if (parse_porcelain_z(*changes).empty()) return fail(Error::git("Nothing to discard."));

  (void)git(dir, impl::literal_paths({"reset", "-q", "--", p}));
  if (git(dir, impl::literal_paths({"ls-files", "--error-unmatch", "--", p})))
    return run(dir, impl::literal_paths({"checkout", "-q", "HEAD", "--", p}));

  // Untracked: a file or a link is removed itself. A folder loses what git shows as untracked in
  // it: ignored files and nested repositories stay, and links inside it are never followed.
  std::error_code ec;
  const auto st = stdfs::symlink_status(*full, ec);
  if (ec || !stdfs::exists(st)) return {};
  if (stdfs::is_directory(st)) return run(dir, impl::literal_paths({"clean", "-fdq", "--", p}));
  stdfs::remove(*full, ec);
  if (ec) return fail(Error::from_io(ec));
  return {};
}

bool commit_exists(const stdfs::path& dir, std::string_view rev) {
  const std::string_view r = text::trim(rev);
  if (r.empty() || r.front() == '-') return false;
  return git(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(r) + "^{commit}"})
      .has_value();
}

// ---------------------------------------------------------------------------------------------
// Merge detection

bool is_merged(const stdfs::path& dir, std::string_view branch, const std::optional<std::string>& base) {
  const std::string key = impl::cache_key(dir);
  if (auto e = impl::merge_entry(key); fresh_for(e, base)) return e->merged;

  const auto lock = path_lock(dir);
  if (auto e = impl::merge_entry(key); fresh_for(e, base)) return e->merged;

  const std::vector<std::string> candidates = base_candidates(branch, base);
  const std::string own = "refs/heads/" + std::string(branch);
  Args args{"for-each-ref", "--format=%(refname) %(objectname)", own};
  args.insert(args.end(), candidates.begin(), candidates.end());
  auto out = git_cmd(dir, args, std::nullopt, {0});
  if (!out) {
    const auto e = impl::merge_entry(key);
    return e && e->base == base && e->merged;
  }

  std::optional<std::string> tip;
  std::vector<std::string> base_ids;
  for (const auto line : impl::lines(*out)) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view ref = line.substr(0, space);
    const std::string id(line.substr(space + 1));
    if (ref == own) {
      tip = id;
    } else if (std::ranges::find(candidates, ref) != candidates.end() &&
               std::ranges::find(base_ids, id) == base_ids.end()) {
      base_ids.push_back(id);
    }
  }
  if (!tip) {
    impl::store_merge_entry(key, {Clock::now(), base, "", false});
    return false;
  }

  std::string cache_text = *tip + " ";
  for (std::size_t i = 0; i < base_ids.size(); ++i) cache_text += (i == 0 ? "" : " ") + base_ids[i];
  bool merged = false;
  if (auto e = impl::merge_entry(key); e && e->base == base && e->key == cache_text) {
    merged = e->merged;
  } else {
    merged = std::ranges::any_of(base_ids,
                                 [&](const std::string& b) { return merged_into_one(dir, branch, *tip, b); });
  }
  impl::store_merge_entry(key, {Clock::now(), base, cache_text, merged});
  return merged;
}

bool merged_into(const stdfs::path& dir, std::string_view base_id, std::string_view tip_id) {
  const std::string b(base_id);
  const std::string t(tip_id);
  if (patches_in(dir, b, t)) return true;
  auto fork = git(dir, {"merge-base", b, t});
  if (!fork) return false;
  auto squash = git(dir, {"-c", "user.name=Vesk", "-c", fmt::format("user.email={}", kSquashEmail), "-c",
                          "commit.gpgsign=false", "commit-tree", t + "^{tree}", "-p", *fork, "-m", "squash"});
  if (!squash) return false;
  return patches_in(dir, b, *squash);
}

}  // namespace talvo::git
