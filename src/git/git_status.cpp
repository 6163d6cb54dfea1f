// Working-copy status: branch and dirty state with its short-lived cache, dirty counts, changed
// files, upstream counts, and the cached columns the registry's refresh reads.
#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/sync/locks.h"
#include "base/sync/single_flight.h"
#include "git/git.h"
#include "git/git_detail.h"

namespace talvo::git {

using error::Error;
using impl::Clock;

namespace {

struct DirtyEntry {
  Clock::time_point stamp;
  BranchDirty value;
};

sync::Synchronized<std::unordered_map<std::string, DirtyEntry>>& dirty_cache() {
  static sync::Synchronized<std::unordered_map<std::string, DirtyEntry>> cache;
  return cache;
}

sync::Synchronized<std::unordered_map<std::string, impl::MergeEntry>>& merge_cache() {
  static sync::Synchronized<std::unordered_map<std::string, impl::MergeEntry>> cache;
  return cache;
}

std::optional<DirtyEntry> dirty_entry(const std::string& key) {
  auto cache = dirty_cache().lock();
  const auto it = cache->find(key);
  if (it == cache->end()) return std::nullopt;
  return it->second;
}

bool younger_than(Clock::time_point stamp, Clock::duration age) { return Clock::now() - stamp < age; }

// The short id of HEAD, for a detached worktree.
std::optional<std::string> short_head(const stdfs::path& dir) {
  auto out = git(dir, {"rev-parse", "--short", "HEAD"});
  if (!out) return std::nullopt;
  return std::move(*out);
}

// The branch when `git status` could not tell: rev-parse, with the short id when detached.
std::optional<std::string> fallback_branch(const stdfs::path& dir) {
  auto out = git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!out) return std::nullopt;
  if (*out == "HEAD") return short_head(dir);
  return std::move(*out);
}

std::optional<std::string> non_empty(std::string_view s) {
  s = text::trim(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Reads `status --porcelain=v1 -b` output.
BranchDirty parse_branch_status(const stdfs::path& dir, std::string_view output) {
  const std::size_t nl = output.find('\n');
  std::string_view first = output.substr(0, nl);
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (output.empty()) return {};
  if (!(first.size() >= 3 && first.starts_with("## "))) return {std::nullopt, true};

  BranchDirty out;
  const std::string_view header = text::trim(first.substr(3));
  if (header == "HEAD" || header.starts_with("HEAD (")) {
    out.branch = short_head(dir);
  } else if (header.starts_with("No commits yet on ") || header.starts_with("Initial commit on ")) {
    out.branch = non_empty(header.substr(18));
  } else {
    out.branch = non_empty(header.substr(0, header.find("...")));
  }
  if (nl != std::string_view::npos) {
    for (const auto line : impl::lines(output.substr(nl + 1))) {
      if (!line.empty()) out.dirty = true;
    }
  }
  return out;
}

// A decimal count with an optional sign; 0 when it does not read or overflows.
std::int64_t count_or_zero(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace

namespace impl {

std::optional<MergeEntry> merge_entry(const std::string& key) {
  auto cache = merge_cache().lock();
  const auto it = cache->find(key);
  if (it == cache->end()) return std::nullopt;
  return it->second;
}

void store_merge_entry(const std::string& key, MergeEntry entry) {
  merge_cache().lock()->insert_or_assign(key, std::move(entry));
}

void forget_merge_entry(const std::string& key) { merge_cache().lock()->erase(key); }

}  // namespace impl

namespace {

// The pair of `dir` from git, unless a fresh one came meanwhile; written to the cache.
BranchDirty branch_and_dirty_now(const stdfs::path& dir, const std::string& key) {
  const auto stale = dirty_entry(key);
  if (stale && younger_than(stale->stamp, impl::fresh_window())) return stale->value;

  BranchDirty value;
  auto out = git_cmd(dir, {"--no-optional-locks", "status", "--porcelain=v1", "-b"}, std::nullopt, {0});
  if (!out && out.error().kind() == error::Kind::git &&
      out.error().fmt().starts_with("git: git command timed out")) {
    // A status that keeps timing out serves the last known pair instead of retrying for every view.
    if (stale) value = stale->value;
  } else if (!out) {
    value.branch = fallback_branch(dir);
    // Only shown: a status that fails again shows the folder clean until the next look.
    if (auto dirty = is_dirty_flag(dir)) value.dirty = *dirty;
  } else {
    value = parse_branch_status(dir, *out);
  }
  dirty_cache().lock()->insert_or_assign(key, DirtyEntry{Clock::now(), value});
  return value;
}

}  // namespace

BranchDirty branch_and_dirty(const stdfs::path& dir) {
  const std::string key = impl::cache_key(dir);
  if (auto hit = dirty_entry(key); hit && younger_than(hit->stamp, impl::fresh_window())) return hit->value;

  // One status per folder at a time; callers meanwhile share its answer. No lock is held across
  // git.
  static auto& looks = *new sync::SingleFlight<std::string, BranchDirty>();
  return looks.run(key, [&] { return branch_and_dirty_now(dir, key); });
}

Result<bool> is_dirty_flag(const stdfs::path& dir) {
  auto out = git_cmd(dir, {"--no-optional-locks", "status", "--porcelain"}, std::nullopt, {0});
  // A status too large to keep lists changes whatever its end holds.
  if (!out && impl::is_too_large(out.error())) return true;
  if (!out) return fail(std::move(out.error()));
  for (const auto line : impl::lines(*out)) {
    if (!line.empty()) return true;
  }
  return false;
}

Result<DirtyCounts> dirty_counts(const stdfs::path& dir) {
  std::error_code ec;
  if (!stdfs::exists(dir, ec)) return fail(Error::lost());
  auto out = git(dir, {"status", "--porcelain"});
  if (!out) return fail(std::move(out.error()));
  DirtyCounts counts;
  for (const auto line : impl::lines(*out)) {
    if (line.starts_with("??")) {
      ++counts.untracked;
    } else if (!line.empty()) {
      ++counts.uncommitted;
    }
  }
  return counts;
}

Result<DirtyCounts> inspect_dirty(const stdfs::path& dir) {
  auto branch = git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  auto counts = dirty_counts(dir);
  if (!counts) return counts;
  if (!branch) {
    // git names no branch for a HEAD with no commit yet, which holds no commits; any other failure
    // leaves the count unknown, and an unknown count is never none.
    auto born = commit_exists(dir, "HEAD");
    if (!born) return fail(std::move(born.error()));
    if (!*born) return counts;
    return fail(Error::git(
        fmt::format("Can't count the commits only {} holds: {}", dir.string(), branch.error().fmt())));
  }
  auto unreferenced = unique_commits_better(dir, *branch);
  if (!unreferenced) return fail(std::move(unreferenced.error()));
  counts->unreferenced = *unreferenced;
  return counts;
}

namespace {

// Whether `error` is a listing of every ref meeting a ref another command deleted meanwhile ("bad
// object refs/heads/x", and the ref is not there now).
Result<bool> ref_went_meanwhile(const stdfs::path& dir, const Error& error) {
  const std::string text = error.fmt();
  const std::size_t at = text.find("bad object refs/");
  if (at == std::string::npos) return false;
  const std::size_t from = at + std::string_view("bad object ").size();
  const std::string ref = text.substr(from, text.find_first_of(" \n\r\t'", from) - from);
  const auto there = impl::ref_exists(dir, ref);
  if (!there) return fail(there.error());
  return !*there;
}

// The commits of `tip` that no ref reaches but those `excluded` names; `whose` names the holder in
// an error. git counts them itself: a listing of very many commits would not fit under the output
// cap, and an unknown count must not read as none: every unsaved-work check refuses on it. "--all"
// reads every worktree's HEAD: one an add has not yet pointed at a commit is waited for
// (`in_turn`).
Result<std::uint64_t> count_only(const stdfs::path& dir, const std::string& tip, Args excluded,
                                 const std::string& whose) {
  Args args{"rev-list", "--count", tip, "--not"};
  for (auto& e : excluded) args.push_back("--exclude=" + std::move(e));
  args.emplace_back("--all");
  auto out = impl::git_in_turn(dir, args);
  // A branch deleted while git read every ref is gone when asked again; a damaged ref stays.
  for (int again = 0; !out && again < 2; ++again) {
    const auto went = ref_went_meanwhile(dir, out.error());
    if (!went) break;  // a failed run: the count's own failure is the answer
    if (!*went) break;
    out = impl::git_in_turn(dir, args);
  }
  if (!out) {
    return fail(
        Error::git(fmt::format("Can't count the commits only {} holds: {}", whose, out.error().fmt())));
  }
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(out->data(), out->data() + out->size(), n);
  if (ec != std::errc() || ptr != out->data() + out->size()) {
    return fail(
        Error::git(fmt::format("Can't count the commits only {} holds: git answered \"{}\"", whose, *out)));
  }
  return n;
}

}  // namespace

Result<std::uint64_t> unique_commits_better(const stdfs::path& dir, std::string_view branch) {
  return count_only(dir, "HEAD", {"HEAD", "refs/heads/" + std::string(branch)}, dir.string());
}

Result<std::uint64_t> branch_only_commits(const stdfs::path& repo, std::string_view branch) {
  if (auto ok = impl::check_rev(branch); !ok) return fail(std::move(ok.error()));
  const std::string ref = "refs/heads/" + std::string(branch);
  return count_only(repo, ref, {ref}, "branch " + std::string(branch));
}

Result<std::vector<protocol::ChangeView>> status_changes(const stdfs::path& dir) {
  auto out =
      git_cmd(dir, {"--no-optional-locks", "status", "--porcelain=v1", "-z", "-uall"}, std::nullopt, {0});
  if (!out) return fail(std::move(out.error()));
  return parse_porcelain_z(*out);
}

std::vector<protocol::ChangeView> parse_porcelain_z(std::string_view output) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start <= output.size();) {
    const std::size_t end = std::min(output.find('\0', start), output.size());
    if (end > start) pieces.push_back(output.substr(start, end - start));
    start = end + 1;
  }

  std::vector<protocol::ChangeView> out;
  const auto record = [&](std::string_view status, bool staged, std::string_view path,
                          const std::optional<std::string>& old_path) {
    out.push_back({std::string(path), std::string(status), old_path, staged});
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (piece.size() < 3) continue;
    const char x = piece[0];
    const char y = piece[1];
    const std::string_view path = piece.substr(3);
    std::optional<std::string> old_path;
    if ((x == 'C' || x == 'R') && i + 1 < pieces.size()) old_path = std::string(pieces[++i]);

    if (x == 'U' || y == 'U') {
      record("U", false, path, old_path);
    } else if (x == y && x == ' ') {
      continue;
    } else if (x == y && x == '?') {
      record("?", false, path, old_path);
    } else if (x == y && (x == 'A' || x == 'D')) {
      record("U", false, path, old_path);
    } else if (x == '?') {
      record("?", false, path, old_path);
    } else {
      if (x != ' ') record(std::string_view(&x, 1), true, path, old_path);
      if (y != ' ') record(std::string_view(&y, 1), false, path, std::nullopt);
    }
  }
  return out;
}

AheadBehind ahead_behind(const stdfs::path& dir) {
  auto out = git(dir, {"rev-list", "--left-right", "--count", "@{upstream}...HEAD"});
  if (!out) return {};
  std::vector<std::string_view> fields;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \t\r\n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  AheadBehind ab;
  if (!fields.empty()) ab.behind = count_or_zero(fields[0]);
  if (fields.size() > 1) ab.ahead = count_or_zero(fields[1]);
  return ab;
}

std::optional<GitCols> cached_git_cols(const stdfs::path& dir, bool skip_merge,
                                       const std::optional<std::string>& base, Clock::duration max_age) {
  const std::string key = impl::cache_key(dir);
  const auto entry = dirty_entry(key);
  if (!entry || !younger_than(entry->stamp, max_age)) return std::nullopt;
  GitCols cols;
  cols.fresh = younger_than(entry->stamp, impl::fresh_window());
  cols.branch = entry->value.branch;
  cols.dirty = entry->value.dirty;
  if (!cols.branch || skip_merge) return cols;

  const auto merge = impl::merge_entry(key);
  if (!merge || merge->base != base || !younger_than(merge->stamp, max_age)) return std::nullopt;
  cols.merged = merge->merged;
  cols.fresh = cols.fresh && younger_than(merge->stamp, impl::fresh_window());
  return cols;
}

void forget_branch_dirty(const stdfs::path& dir) {
  const std::string key = impl::cache_key(dir);
  dirty_cache().lock()->erase(key);
  impl::forget_merge_entry(key);
}

}  // namespace talvo::git
