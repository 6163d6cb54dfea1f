// The git runner, the path functions and the helpers the other git files share.
#include <pwd.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/common/env.h"
#include "base/common/text.h"
#include "base/sync/locks.h"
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

// A line of git's own progress ("Preparing worktree (new branch 'x')", "HEAD is now at ..."), which
// says nothing of why the command failed.
bool progress_line(std::string_view line) {
  static constexpr std::string_view kProgress[] = {"Preparing worktree ", "HEAD is now at ",
                                                   "Updating files: ", "Switched to ", "Reset branch "};
  return std::ranges::any_of(kProgress, [&](std::string_view p) { return line.starts_with(p); });
}

// The words of a failed run: stderr without git's progress lines (a hook's own words are what is
// left when a hook refused), else stderr, else stdout, trimmed.
std::string failure_text(const proc::Output& out) {
  const std::string err = text::lossy_utf8(out.err);
  std::string reason;
  for (const auto line : impl::lines(err)) {
    if (text::trim(line).empty() || progress_line(line)) continue;
    if (!reason.empty()) reason += '\n';
    reason += line;
  }
  if (const std::string_view kept = text::trim(reason); !kept.empty()) return std::string(kept);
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

bool others_turn(const Error& e) {
  if (e.kind() != error::Kind::git) return false;
  const std::string text = e.fmt();
  const auto says = [&](std::string_view words) { return text.find(words) != std::string::npos; };
  const bool lock_file = says(".lock': File exists") || says("could not lock config file");
  // A worktree's entry another command was writing or taking away while this one read it or wrote
  // beside it: an add not yet done (no commit as its HEAD, no commondir file), a remove or a prune
  // (the entry gone half way through a listing, or before the add that made it wrote its gitdir),
  // and a prune that took away the folder of the entries, emptied by a remove, while an add was
  // about to make its entry there or a listing to read it.
  const bool entry_in_flux =
      says("worktrees") && (says("bad object ") || says("failed to read ") || says("Invalid path '") ||
                             says("could not open '") || says("could not create directory of '"));
  // A remove or move that looked for its worktree among the entries while another command was
  // rewriting them: git names the folder as none of its worktrees.
  const bool entry_unseen = says("' is not a working tree");
  return lock_file || entry_in_flux || entry_unseen;
}

Result<bool> exit_answer(const stdfs::path& dir, const Args& args) {
  // The words of a refusal are all that is read.
  constexpr std::size_t kAnswerCap = std::size_t{64} << 10;
  auto out = run_git_within(git_command(dir, args), timeout_secs(args), kAnswerCap);
  if (!out) return fail(std::move(out.error()));
  if (out->code == 0) return true;
  if (out->code == 1) return false;
  const std::string what = args.empty() ? std::string("git") : "git " + args.front();
  if (out->signal) return fail(Error::git(fmt::format("{} was ended by signal {}", what, *out->signal)));
  std::string why = failure_text(*out);
  if (why.empty()) {
    why = out->code ? fmt::format("{} exited with status {}", what, *out->code)
                    : fmt::format("{} gave no exit status", what);
  }
  return fail(Error::git(std::move(why)));
}

Result<bool> ref_exists(const stdfs::path& repo, const std::string& ref) {
  return exit_answer(repo, {"show-ref", "--verify", "--quiet", ref});
}

Result<std::string> git_in_turn(const stdfs::path& repo, const Args& args) {
  return in_turn([&] { return git(repo, args); });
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

namespace {

// What the commands under way hold in one repository.
struct Held {
  std::vector<std::string> folders;
  std::vector<std::string> branches;
  int pruning = 0;  // prunes of the repository's worktree entries under way
  bool empty() const { return folders.empty() && branches.empty() && pruning == 0; }
};

// The claims of every repository with a command under way, by the repository's key, and the
// condition a claim waits on while a prune of its repository runs. Held only to look at or change
// the table. Never destroyed: a detached step may still hold a claim while the process exits.
struct Claims {
  sync::Mutex<sync::Unordered<"worktree claims">> mu;
  sync::CondVar pruned;
  std::map<std::string, Held> table;
};

Claims& claims() {
  static auto& c = *new Claims();
  return c;
}

// The repository that `repo` belongs to, as every worktree of it names it.
std::string repo_key(const stdfs::path& repo) {
  if (auto shared = shared_repository(repo)) return shared->native();
  std::error_code ec;
  const stdfs::path canonical = stdfs::canonical(repo, ec);
  return ec ? repo.native() : canonical.native();
}

// A folder as claims compare it: the place it names, whether or not it exists yet.
std::string folder_key(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::path placed = stdfs::weakly_canonical(folder, ec);
  if (ec) placed = folder.lexically_normal();
  // "a/b/" is "a/b".
  if (!placed.has_filename() && placed.has_relative_path()) placed = placed.parent_path();
  return placed.native();
}

std::string branch_key(std::string_view branch) {
  return std::string(text::strip_prefixes(text::trim(branch), "refs/heads/"));
}

// Takes what is asked into `held`, or refuses and takes nothing.
Result<void> take(Held& held, const std::vector<std::string>& folders,
                  const std::vector<std::string>& branches, const std::vector<stdfs::path>& named) {
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (std::ranges::find(held.folders, folders[i]) != held.folders.end())
      return fail(Error::occupied_path(named[i]));
  }
  for (const auto& b : branches) {
    if (std::ranges::find(held.branches, b) != held.branches.end()) return fail(Error::occupied_branch(b));
  }
  held.folders.insert(held.folders.end(), folders.begin(), folders.end());
  held.branches.insert(held.branches.end(), branches.begin(), branches.end());
  return {};
}

// Lets go of one of each of `folders` and `branches` in the repository's claims.
void let_go(const std::string& repo, const std::vector<std::string>& folders,
            const std::vector<std::string>& branches) {
  Claims& c = claims();
  const std::lock_guard lock(c.mu);
  const auto it = c.table.find(repo);
  if (it == c.table.end()) return;
  for (const auto& f : folders) {
    if (auto at = std::ranges::find(it->second.folders, f); at != it->second.folders.end())
      it->second.folders.erase(at);
  }
  for (const auto& b : branches) {
    if (auto at = std::ranges::find(it->second.branches, b); at != it->second.branches.end())
      it->second.branches.erase(at);
  }
  if (it->second.empty()) c.table.erase(it);
}

// Takes what is asked into the claims of `repo` once no prune of its worktree entries runs, or
// refuses and takes nothing. A prune runs no hook and waits for nothing, so the wait is short.
Result<void> take_after_prunes(const std::string& repo, const std::vector<std::string>& folders,
                               const std::vector<std::string>& branches, const std::vector<stdfs::path>& named) {
  Claims& c = claims();
  std::unique_lock lock(c.mu);
  if (!folders.empty()) c.pruned.wait(lock, [&] { return c.table[repo].pruning == 0; });
  Held& held = c.table[repo];
  auto taken = take(held, folders, branches, named);
  if (!taken && held.empty()) c.table.erase(repo);
  return taken;
}

}  // namespace

Result<WorktreeClaim> claim_worktrees(const stdfs::path& repo, const std::vector<stdfs::path>& folders,
                                      const std::vector<std::string>& branches) {
  WorktreeClaim claim(repo_key(repo));
  for (const auto& f : folders) claim.folders_.push_back(folder_key(f));
  for (const auto& b : branches) claim.branches_.push_back(branch_key(b));
  if (auto taken = take_after_prunes(claim.repo_, claim.folders_, claim.branches_, folders); !taken) {
    claim.folders_.clear();
    claim.branches_.clear();
    return fail(std::move(taken.error()));
  }
  return claim;
}

WorktreeClaim::WorktreeClaim(WorktreeClaim&& other) noexcept
    : repo_(std::exchange(other.repo_, std::string())),
      folders_(std::move(other.folders_)),
      branches_(std::move(other.branches_)) {}

WorktreeClaim::~WorktreeClaim() {
  if (!repo_.empty()) let_go(repo_, folders_, branches_);
}

Result<void> WorktreeClaim::add_folder(const stdfs::path& folder) {
  const std::vector<std::string> one{folder_key(folder)};
  if (auto taken = take_after_prunes(repo_, one, {}, {folder}); !taken) return taken;
  folders_.push_back(one.front());
  return {};
}

Result<void> WorktreeClaim::add_branch(std::string_view branch) {
  const std::vector<std::string> one{branch_key(branch)};
  if (auto taken = take_after_prunes(repo_, {}, one, {}); !taken) return taken;
  branches_.push_back(one.front());
  return {};
}

namespace impl {

bool named_after(std::string_view admin, std::string_view base) {
  if (base.empty() || !admin.starts_with(base)) return false;
  const std::string_view rest = admin.substr(base.size());
  return rest.find_first_not_of("0123456789") == std::string_view::npos;
}

bool PruneClaims::folder(const stdfs::path& place) const {
  return std::ranges::find(folders_, folder_key(place)) != folders_.end();
}

bool PruneClaims::named(std::string_view admin) const {
  return std::ranges::any_of(folders_, [&](const std::string& f) {
    return named_after(admin, stdfs::path(f).filename().native());
  });
}

Result<void> prune_turn(const stdfs::path& repo, const std::vector<stdfs::path>& mine,
                        const std::function<Result<void>(const PruneClaims&)>& prune) {
  const std::string key = repo_key(repo);
  PruneClaims others;
  Claims& c = claims();
  {
    const std::lock_guard lock(c.mu);
    Held& held = c.table[key];
    others.folders_ = held.folders;
    for (const auto& m : mine) {
      if (auto at = std::ranges::find(others.folders_, folder_key(m)); at != others.folders_.end())
        others.folders_.erase(at);
    }
    ++held.pruning;
  }
  auto done = prune(others);
  {
    const std::lock_guard lock(c.mu);
    Held& held = c.table[key];
    --held.pruning;
    if (held.empty()) c.table.erase(key);
  }
  c.pruned.notify_all();
  return done;
}

}  // namespace impl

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
  return out && *out == "true";  // a failed run: no work tree, so a plain folder gets no worktree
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
