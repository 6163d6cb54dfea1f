/*
 * Finds the folder a worktree's git work belongs in, runs git there and reports the repository's
 * state afterwards. The request functions first call `git_cwd`, pass its error on unchanged, and
 * then hand the folder to a step function. Steps that change something run git through
 * `booked_change`, stop at its first error, and read the new state with `summary_step` only after
 * success. The commit listing at the end stands apart: it takes plain folders, never touches the
 * registry, and turns failures into an empty list.
 */
#include "tasks/worktrees/git_actions.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "store/root/procs.h"
#include "tasks/records/ops.h"

namespace talvo::tasks {

namespace stdfs = std::filesystem;
using error::Error;

Result<stdfs::path> git_cwd(state::RuntimeState& shared, std::string_view worktree_id) {
  (void)promote_git(shared);
  auto reg = shared.registry.lock();
  auto tree = reg->worktree(worktree_id);
  if (!tree) return fail(std::move(tree.error()));
  const registry::WorktreeRec& w = **tree;
  // A folder whose metadata cannot be read is as gone as one the registry marked.
  std::error_code ec;
  if (w.lost || !stdfs::exists(w.path, ec)) return fail(Error::lost());
  // A hub's root holds links and shared files, not a checkout.
  if (reg->task_by_hub_root(worktree_id) != nullptr) return fail(Error::not_git());
  auto project = reg->project_for_worktree(worktree_id);
  if (!project) return fail(std::move(project.error()));
  if ((*project)->kind == protocol::ProjectKind::folder) return fail(Error::not_git());
  // The path is copied into the result before `reg` is destroyed, so callers get a value that
  // stays valid once other threads may change the registry again.
  return w.path;
}

namespace {

// The git of a change to the worktree, with its hooks, booked while it runs: the exit ends it and
// the next start ends what a killed runtime left of it.
template <class Change>
auto booked_change(Change change) {
  // Must stay a named local: it is destroyed only after `change()` has returned, so the booking
  // covers the whole git run. A temporary would end before git even started.
  const procs::Booked booked;
  return change();
}

}  // namespace

protocol::GitState summary_step(const stdfs::path& folder, std::uint64_t n) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
  // Clamped before narrowing: 5000000000 becomes 4294967295, where a bare cast would wrap to
  // 705032704.
  return git::git_summary(folder, static_cast<std::uint32_t>(std::min(n, kMost)));
}

Result<protocol::GitState> stage_step(const stdfs::path& folder, const std::optional<std::string>& path,
                                      bool on, std::uint64_t n) {
  // The booking ends with this call, so the summary that follows runs unbooked. A failed stage
  // returns git's error and no state.
  if (auto ok = booked_change([&] { return git::stage(folder, path, on); }); !ok) return fail(std::move(ok.error()));
  return summary_step(folder, n);
}

Json PushOutcome::to_json() const {
  return Json{{"branch", push.branch},
              {"ahead", push.ahead},
              {"behind", push.behind},
              {"upstream", push.upstream ? Json(*push.upstream) : Json(nullptr)},
              {"state", state.to_json()}};
}

Result<PushOutcome> push_step(const stdfs::path& folder, std::uint64_t n) {
  auto pushed = booked_change([&] { return git::push_branch(folder); });
  if (!pushed) return fail(std::move(pushed.error()));
  // The state is read after the push, so it describes the repository as the push left it.
  return PushOutcome{std::move(*pushed), summary_step(folder, n)};
}

Result<CommitOutcome> commit_step(const stdfs::path& folder, std::string_view message, std::uint64_t n) {
  auto hash = booked_change([&] { return git::commit_all(folder, message); });
  if (!hash) return fail(std::move(hash.error()));
  // Reached only when the commit succeeded, and done before the state is read. `rollback_step`
  // keeps the same order; staging and pushing do not make this call.
  git::forget_branch_dirty(folder);
  return CommitOutcome{std::move(*hash), summary_step(folder, n)};
}

Result<protocol::GitState> rollback_step(const stdfs::path& folder, const std::optional<std::string>& commit,
                                         const std::optional<std::string>& path, std::uint64_t n) {
  // Exactly one of the two changes runs. When a commit is given, a failed revert is returned as it
  // is and does not fall through to the discard.
  if (commit) {
    if (auto reverted = booked_change([&] { return git::revert(folder, *commit); }); !reverted)
      return fail(std::move(reverted.error()));
  } else if (auto dropped = booked_change([&] { return git::discard(folder, path); }); !dropped) {
    return fail(std::move(dropped.error()));
  }
  git::forget_branch_dirty(folder);
  return summary_step(folder, n);
}

Result<std::vector<std::string>> branch_list_step(const stdfs::path& project_folder) {
  return git::list_branches(project_folder);
}

Result<protocol::DiffBody> git_diff(state::RuntimeState& shared, std::string_view worktree_id,
                                    std::string_view path, const std::optional<std::string>& commit) {
  auto folder = git_cwd(shared, worktree_id);
  if (!folder) return fail(std::move(folder.error()));
  return git::file_diff(*folder, path, commit);
}

Result<protocol::GitState> git_stage(state::RuntimeState& shared, std::string_view worktree_id,
                                     const std::optional<std::string>& path, bool on, std::uint64_t n) {
  auto folder = git_cwd(shared, worktree_id);
  if (!folder) return fail(std::move(folder.error()));
  return stage_step(*folder, path, on, n);
}

Result<PushOutcome> git_push(state::RuntimeState& shared, std::string_view worktree_id, std::uint64_t n) {
  auto folder = git_cwd(shared, worktree_id);
  if (!folder) return fail(std::move(folder.error()));
  auto out = push_step(*folder, n);
  // Sent only when the push succeeded. `git_stage` sends nothing even on success; its caller
  // learns the new state from the result alone.
  if (out) emit_registry(shared);
  return out;
}

namespace {

// Unix seconds as git's %ct prints them: decimal digits after an optional "+".
std::optional<std::int64_t> unix_seconds(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // `from_chars` accepts a leading minus by itself, so negative times, and mixed signs such as
  // "+-5", have to be refused here. A lone "+" is empty by now and is refused too.
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12x" parses as 12 but stops at the "x", so it counts as
  // unreadable. A number too large for 64 bits fails through `ec`.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::int64_t to_millis(std::int64_t seconds) {
  // The largest number of seconds that can be multiplied without signed overflow,
  // 9223372036854775. Anything above it saturates, while 1700000000 becomes 1700000000000. There
  // is no lower bound because `unix_seconds` yields no negative values.
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max() / 1000;
  return seconds > kMost ? std::numeric_limits<std::int64_t>::max() : seconds * 1000;
}

}  // namespace

std::vector<TreeCommit> parse_tree_commits(std::string_view output) {
  std::vector<TreeCommit> out;
  while (!output.empty()) {
    const std::size_t eol = output.find('\n');
    const std::string_view line = output.substr(0, eol);
    // A last line without a newline consumes everything left, which is what ends the loop.
    output.remove_prefix(eol == std::string_view::npos ? output.size() : eol + 1);
    const std::size_t first = line.find('\0');
    if (first == std::string_view::npos) continue;
    std::string_view rest = line.substr(first + 1);
    const std::size_t second = rest.find('\0');
    // Without a second NUL the whole remainder is taken as the time, and the commit is kept with
    // an empty subject. For example, hash "ab", time "1700" and no subject gives "ab", 1700000 and
    // "".
    const auto seconds = unix_seconds(rest.substr(0, second));
    if (!seconds) continue;
    std::string_view subject;
    if (second != std::string_view::npos) {
      subject = rest.substr(second + 1);
      // Cuts the subject at a further NUL, if the line has one.
      subject = subject.substr(0, subject.find('\0'));
    }
    out.push_back(TreeCommit{std::string(line.substr(0, first)), to_millis(*seconds), std::string(subject)});
  }
  return out;
}

std::vector<TreeCommit> tree_commits(const stdfs::path& worktree, const stdfs::path& repo,
                                     const std::optional<std::string>& base) {
  std::error_code ec;
  if (!stdfs::is_directory(worktree, ec)) return {};
  std::string from;
  if (base) {
    from = *base;
  } else {
    auto start = git::default_start_point(repo);
    if (!start || start->empty()) return {};  // shown only: a failed run shows no commits
    from = std::move(*start);
  }
  // "main..HEAD" selects the commits reachable from HEAD but not from main. "--end-of-options"
  // keeps a base that starts with a dash from being read as an option.
  auto log = git::git_cmd(worktree, {"log", "--format=%H%x00%ct%x00%s", "--end-of-options", from + "..HEAD"},
                          std::nullopt, {0});
  if (!log) return {};
  return parse_tree_commits(*log);
}

}  // namespace talvo::tasks
