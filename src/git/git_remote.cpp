// Remotes: pushing a worktree's branch, fetching one branch or one pull request's head, adding a
// remote, the quiet background fetch of a base branch, and whether a branch was pushed.
#include <algorithm>

#include <fmt/format.h>

#include "base/common/text.h"
#include "git/git.h"
#include "git/git_detail.h"

namespace talvo::git {

using error::Error;

namespace {

// Names are compared whole, so "origin2" is not "origin". A failed run counts as no such remote.
bool has_remote(const stdfs::path& dir, std::string_view name) {
  auto out = git(dir, {"remote"});
  if (!out) return false;
  const auto names = impl::lines(*out);
  return std::ranges::any_of(names, [&](std::string_view line) { return text::trim(line) == name; });
}

std::optional<std::string> upstream_of(const stdfs::path& dir) {
  auto out = git(dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (!out || out->empty()) return std::nullopt;  // a failed run: none, and the push sets one
  return std::move(*out);
}

}  // namespace

// The check for origin comes before the push, and the counts and the upstream are read after it,
// so the result describes the state the push left behind.
Result<PushResult> push_branch(const stdfs::path& dir) {
  PushResult result;
  result.branch = git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}).value_or("HEAD");  // failed run: shown so
  if (!has_remote(dir, "origin")) return fail(Error::git("No remote named origin."));
  // Without an upstream, the first push creates a branch of the same name on origin and `-u`
  // records it as upstream. Later calls then find one and use a plain push.
  const Args push = upstream_of(dir) ? Args{"push"} : Args{"push", "-u", "origin", "HEAD"};
  if (auto out = git(dir, push); !out) return fail(std::move(out.error()));
  const AheadBehind ab = ahead_behind(dir);
  result.ahead = ab.ahead;
  result.behind = ab.behind;
  result.upstream = upstream_of(dir);
  return result;
}

Result<void> fetch_branch(const stdfs::path& dir, std::string_view remote, std::string_view branch) {
  // `checked_arg` trims the value and refuses an empty one or one starting with "-", which git
  // would read as an option. The checked copies are used from here on.
  auto r = impl::checked_arg(remote);
  if (!r) return fail(std::move(r.error()));
  auto b = impl::checked_arg(branch);
  if (!b) return fail(std::move(b.error()));
  // For "origin" and "main" this is "+refs/heads/main:refs/remotes/origin/main". The "+" lets the
  // tracking ref move even when the remote branch was rewritten.
  const std::string refspec = fmt::format("+refs/heads/{}:refs/remotes/{}/{}", *b, *r, *b);
  if (auto out = git(dir, {"fetch", "--no-tags", *r, refspec}); !out) return fail(std::move(out.error()));
  return {};
}

Result<void> fetch_pull_head(const stdfs::path& dir, std::string_view remote, std::string_view number,
                             std::string_view branch) {
  auto r = impl::checked_arg(remote);
  if (!r) return fail(std::move(r.error()));
  auto b = impl::checked_arg(branch);
  if (!b) return fail(std::move(b.error()));
  // Unlike the other arguments the number is not trimmed: " 12" and "+12" are refused, since it
  // goes straight into the refspec.
  if (number.empty() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(Error::git(fmt::format("bad pull request number: {}", number)));
  }
  // Pull request 12 with branch "fix" on "origin" lands in "refs/remotes/origin/fix", the same ref
  // `fetch_branch` would write for that branch.
  const std::string refspec = fmt::format("+refs/pull/{}/head:refs/remotes/{}/{}", number, *r, *b);
  if (auto out = git(dir, {"fetch", "--no-tags", *r, refspec}); !out) return fail(std::move(out.error()));
  return {};
}

Result<void> ensure_remote(const stdfs::path& dir, std::string_view name, std::string_view url) {
  auto n = impl::checked_arg(name);
  if (!n) return fail(std::move(n.error()));
  auto u = impl::checked_arg(url);
  if (!u) return fail(std::move(u.error()));
  // An existing remote of this name is kept, and its URL is not compared with `url`.
  if (has_remote(dir, *n)) return {};
  if (auto out = git(dir, {"remote", "add", *n, *u}); !out) return fail(std::move(out.error()));
  return {};
}

bool fetch_base_quietly(const stdfs::path& dir, const std::optional<std::string>& base) {
  std::string wanted;
  if (base) {
    wanted = *base;
  } else if (auto point = default_start_point(dir)) {
    wanted = std::move(*point);
  } else {
    return false;
  }
  // The order of the prefixes matters: "refs/remotes/origin/main" becomes "origin/main" and then
  // "main". The refspec below needs the bare name.
  const std::string_view stripped = text::strip_prefix(
      text::strip_prefix(text::strip_prefix(wanted, "refs/remotes/"), "refs/heads/"), "origin/");
  const std::string_view name = text::trim(stripped);
  if (name.empty() || name.front() == '-') return false;

  const std::string refspec = fmt::format("+refs/heads/{}:refs/remotes/origin/{}", name, name);
  // Over HTTP the transfer is given up when it stays below 1000 bytes a second for 20 seconds; the
  // limit of 30 below covers the whole run, whatever the transport.
  const proc::Command cmd = git_command(dir, {"-c", "http.lowSpeedLimit=1000", "-c", "http.lowSpeedTime=20",
                                              "fetch", "--quiet", "--no-tags", "origin", refspec});
  auto out = run_git_within(cmd, 30);
  // A time-out arrives as an error, a refusal by git as a finished run with a bad exit code, so
  // both are tested.
  return out && out->success();  // a failed run: not fetched, so nothing is taken for fetched
}

// Answers from refs already in the repository, without contacting the remote.
Result<bool> branch_is_pushed(const stdfs::path& dir, std::string_view branch) {
  const std::string name(text::trim(branch));
  if (name.empty() || name.front() == '-') return false;
  // A listing of the branch's upstream, empty when it has none: a run that fails is no "not pushed".
  auto up = git(dir, {"for-each-ref", "--format=%(upstream:short)", "--end-of-options", "refs/heads/" + name});
  if (!up) return fail(std::move(up.error()));
  // "origin/feature" counts for the branch "feature". If "feature" tracks "origin/main" instead,
  // this test fails and the lookup below decides by a tracking ref of its own name.
  if (up->ends_with("/" + name)) return true;
  return impl::ref_exists(dir, "refs/remotes/origin/" + name);
}

}  // namespace talvo::git
