// The git runner, the path functions and the helpers the other git files share.
#include <pwd.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/common/env.h"
#include "base/common/text.h"
#include "base/sync/sync.h"
#include "git/git.h"
#include "git/git_detail.h"

namespace talvo::git {

using error::Error;

namespace {

// Milliseconds in one second of a time-out class; tests shorten it.
std::atomic<std::int64_t> g_unit_ms{1000};
// Milliseconds of the cache window when a test set one apart from the unit; 0: 2.5 units.
std::atomic<std::int64_t> g_window_ms{0};
// Bytes kept of each stream of an ordinary run; tests lower it.
std::atomic<std::size_t> g_output_cap{kOutputCap};

bool is_one_of(int code, std::initializer_list<int> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The words of a failed run: stderr, else stdout, trimmed.
std::string failure_text(const proc::Output& out) {
  const std::string err = text::lossy_utf8(out.err);
  std::string_view msg = text::trim(err);
  if (!msg.empty()) return std::string(msg);
  const std::string std_out = text::lossy_utf8(out.out);
  return std::string(text::trim(std_out));
}

// Global options of git that take their value as the next argument.
bool takes_value(std::string_view arg) {
  static constexpr std::string_view kWithValue[] = {
      "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"};
  return std::ranges::find(kWithValue, arg) != std::end(kWithValue);
}

std::optional<std::string> home_dir() {
  if (auto home = env::var("HOME"); home && !home->empty()) return home;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// Path components without empty and "." pieces (a leading "." stays), as paths compare by place.
std::vector<std::string> components(const stdfs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

bool is_within(const stdfs::path& inner, const stdfs::path& root) {
  const auto in = components(inner);
  const auto base = components(root);
  return in.size() >= base.size() && std::equal(base.begin(), base.end(), in.begin());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Runner

proc::Command git_command(const stdfs::path& dir, const Args& args) {
  proc::Command cmd;
  cmd.program = "git";
  cmd.args = args;
  cmd.cwd = dir;
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  cmd.set_env("SSH_ASKPASS_REQUIRE", "never");
  return cmd;
}

Result<proc::Output> run_git_within(const proc::Command& command, int seconds, std::size_t cap) {
  proc::Options options;
  options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * g_unit_ms.load());
  options.max_output = cap;
  auto out = proc::run(command, options);
  if (!out) return fail(Error::git(out.error().fmt()));
  if (out->timed_out) return fail(Error::git(fmt::format("git command timed out after {}s", seconds)));
  return out;
}

int timeout_secs(const Args& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.empty()) return 15;
    if (takes_value(a)) {
      i += 2;
      continue;
    }
    if (a.starts_with('-')) {
      ++i;
      continue;
    }
    break;
  }
  if (i >= args.size()) return 15;
  static constexpr std::string_view kLong[] = {"add",   "push",   "fetch",  "clean",  "reset",
                                               "merge", "commit", "revert", "switch", "checkout"};
  const std::string& sub = args[i];
  if (std::ranges::find(kLong, sub) != std::end(kLong)) return 60;
  if (sub == "worktree") {
    std::size_t j = i + 1;
    while (j < args.size() && args[j].starts_with('-')) ++j;
    return j < args.size() && args[j] == "list" ? 15 : 60;
  }
  return 15;
}

Result<std::string> git_cmd(const stdfs::path& dir, const Args& args, std::optional<std::string_view> input,
                            std::initializer_list<int> ok_codes) {
  auto out = impl::run_capped(dir, args, input, ok_codes, impl::output_cap());
  if (!out) return fail(std::move(out.error()));
  // A list, a status or a log cut short would read as a whole, smaller answer.
  if (out->truncated) return fail(Error::git(std::string(impl::kTooLarge)));
  return std::move(out->out);
}

Result<std::string> git(const stdfs::path& dir, const Args& args) {
  auto out = git_cmd(dir, args, std::nullopt, {0});
  if (!out) return out;
  return std::string(text::trim(*out));
}

namespace impl {

Result<Captured> run_capped(const stdfs::path& dir, const Args& args, std::optional<std::string_view> input,
                            std::initializer_list<int> ok_codes, std::size_t cap) {
  proc::Command cmd = git_command(dir, args);
  if (input) cmd.input = std::string(*input);
  auto out = run_git_within(cmd, timeout_secs(args), cap);
  if (!out) return fail(std::move(out.error()));
  // A child ended by a signal has no exit code and matches nothing.
  if (!out->code || !is_one_of(*out->code, ok_codes)) return fail(Error::git(failure_text(*out)));
  return Captured{text::lossy_utf8(out->out), out->out_truncated};
}

Clock::duration fresh_window() {
  if (const std::int64_t window = g_window_ms.load(); window > 0) return std::chrono::milliseconds(window);
  return std::chrono::microseconds(g_unit_ms.load() * 2500);
}

std::size_t output_cap() { return g_output_cap.load(); }

bool is_too_large(const Error& e) { return e == Error::git(std::string(kTooLarge)); }

}  // namespace impl

namespace detail {
void set_time_unit(std::chrono::milliseconds unit) { g_unit_ms.store(unit.count()); }
void set_fresh_window(std::chrono::milliseconds window) { g_window_ms.store(window.count()); }
void set_output_cap(std::size_t bytes) { g_output_cap.store(bytes); }
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Path functions

sync::KeyedLocks<std::string>::Guard path_lock(const stdfs::path& path) {
  // Never destroyed: a detached background refresh may still hold a path while the process exits.
  static auto& locks = *new sync::KeyedLocks<std::string>();
  return locks.lock(path.native());
}

sync::KeyedLocks<std::string>::Guard worktree_lock(const stdfs::path& repo) {
  static auto& locks = *new sync::KeyedLocks<std::string>();
  if (auto shared = shared_repository(repo)) return locks.lock(shared->native());
  std::error_code ec;
  const stdfs::path canonical = stdfs::canonical(repo, ec);
  return locks.lock(ec ? repo.native() : canonical.native());
}

bool same_path(const stdfs::path& a, const stdfs::path& b) {
  const auto canonical_or_same = [](const stdfs::path& p) {
    std::error_code ec;
    auto c = stdfs::canonical(p, ec);
    return ec ? p : c;
  };
  return components(canonical_or_same(a)) == components(canonical_or_same(b));
}

stdfs::path expand_tilde(const stdfs::path& p) {
  const std::string& s = p.native();
  if (!text::is_utf8(s)) return p;
  if (s != "~" && !s.starts_with("~/")) return p;
  const stdfs::path home = home_dir().value_or("/");
  return s == "~" ? home : home / s.substr(2);
}

Result<stdfs::path> canonicalize(const stdfs::path& p) {
  const stdfs::path expanded = expand_tilde(p);
  std::error_code ec;
  auto c = stdfs::canonical(expanded, ec);
  if (ec) return fail(Error::io(fmt::format("{}: {}", expanded.string(), Error::from_io(ec).fmt())));
  return c;
}

Result<stdfs::path> resolve_any(const stdfs::path& root, const stdfs::path& p) {
  const stdfs::path expanded = expand_tilde(p);
  const stdfs::path joined = expanded.is_absolute() ? expanded : root / expanded;
  std::error_code ec;
  auto c = stdfs::canonical(joined, ec);
  if (ec) return fail(Error::io(fmt::format("no such file: {}", p.string())));
  return c;
}

Result<void> assert_rel(std::string_view p) {
  const auto refuse = [&] { return fail(Error::outside_worktree(stdfs::path(std::string(p)))); };
  if (p.empty() || p.front() == '/') return refuse();
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = p.find_first_of("/\\", start);
    const std::string_view piece = p.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece.empty() || piece == "..") return refuse();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

Result<stdfs::path> resolve_inside(const stdfs::path& root, std::string_view rel) {
  if (auto ok = assert_rel(rel); !ok) return fail(std::move(ok.error()));
  auto croot = canonicalize(root);
  if (!croot) return fail(std::move(croot.error()));
  const stdfs::path full = *croot / std::string(rel);
  std::error_code ec;
  const stdfs::path parent = stdfs::weakly_canonical(full.parent_path(), ec);
  if (ec || !is_within(parent, *croot)) return fail(Error::outside_worktree(stdfs::path(std::string(rel))));
  return parent / full.filename();
}

bool is_git(const stdfs::path& dir) {
  auto out = git(dir, {"rev-parse", "--is-inside-work-tree"});
  return out && *out == "true";
}

// ---------------------------------------------------------------------------------------------
// Shared helpers

namespace impl {

Result<std::string> checked_arg(std::string_view value) {
  const std::string_view v = text::trim(value);
  if (v.empty() || v.front() == '-') return fail(Error::git(fmt::format("bad git argument: {}", v)));
  return std::string(v);
}

Result<void> check_rev(std::string_view rev) {
  if (rev.empty() || rev.front() == '-') return fail(Error::git(fmt::format("bad git argument: {}", rev)));
  return {};
}

Result<std::string> verify_commit(const stdfs::path& dir, std::string_view commit) {
  if (auto ok = check_rev(commit); !ok) return fail(std::move(ok.error()));
  const std::string spec = std::string(commit) + "^{commit}";
  auto id = git(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", spec});
  if (!id || id->empty()) return fail(Error::git(fmt::format("fatal: bad revision '{}'", commit)));
  return std::move(*id);
}

Args literal_paths(Args args) {
  args.insert(args.begin(), "--literal-pathspecs");
  return args;
}

Result<stdfs::path> request_path(const stdfs::path& root, std::string_view rel) {
  const auto refuse = [&] { return fail(Error::git(fmt::format("bad git argument: {}", rel))); };
  // As written: "./.git", "sub/../.git" and ".git/config" all name the repository's own files.
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start <= rel.size();) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string_view piece = rel.substr(start, end - start);
    if (piece == "..") {
      if (!pieces.empty()) pieces.pop_back();
    } else if (!piece.empty() && piece != ".") {
      pieces.push_back(piece);
    }
    start = end + 1;
  }
  if (std::ranges::find(pieces, ".git") != pieces.end()) return refuse();

  auto full = resolve_inside(root, rel);
  if (!full) return fail(std::move(full.error()));
  // Once folder links are resolved: a link inside the worktree may lead into its `.git`.
  auto croot = canonicalize(root);
  if (!croot) return fail(std::move(croot.error()));
  for (const auto& part : full->lexically_relative(*croot)) {
    if (part == ".git") return refuse();
  }
  return full;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool has_metadata(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

Result<void> create_parent(const stdfs::path& path) {
  const stdfs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return fail(Error::from_io(ec));
  return {};
}

Result<std::string> utf8_path(const stdfs::path& path) {
  if (!text::is_utf8(path.native())) return fail(Error::io("path"));
  return path.native();
}

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

bool is_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) != 0;
}

bool has_upper(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (is_upper(text::decode_one(s, i))) return true;
  }
  return false;
}

}  // namespace impl

Result<void> check_branch_name(const stdfs::path& repo, std::string_view name) {
  if (auto ok = impl::check_rev(name); !ok) return ok;
  auto out = git(repo, {"check-ref-format", "--branch", std::string(name)});
  if (!out) return fail(std::move(out.error()));
  // "@{-1}" and similar shorthands pass the check by naming another branch: not a new name.
  if (*out != name) return fail(Error::git(fmt::format("fatal: '{}' is not a valid branch name", name)));
  return {};
}

}  // namespace talvo::git
