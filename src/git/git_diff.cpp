// Line counts between two revisions, the patch of one file, and the repository summary of a
// worktree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/system/fs.h"
#include "git/git.h"
#include "git/git_detail.h"

namespace talvo::git {

using error::Error;

namespace {

// Diff output is captured up to the patch cap plus room to tell that it ran over.
constexpr std::size_t kDiffCapture = kPatchCap + (std::size_t{64} << 10);
// Bytes of an untracked file kept for its patch: enough that the cut falls inside exact text.
constexpr std::size_t kUntrackedKeep = kPatchCap + 64;

constexpr std::string_view kTruncatedMark = "\n\u2026 truncated";

// A decimal unsigned 32-bit count with an optional "+"; 0 for anything else.
std::uint32_t count_or_zero(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return 0;
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

// What an untracked file holds, read in blocks so that memory stays bounded whatever its size.
struct Untracked {
  std::string head;  // the first kUntrackedKeep bytes
  bool has_nul = false;
  std::uint64_t lines = 0;
};

void take(Untracked& u, std::string_view chunk, char& last, bool& any) {
  if (chunk.empty()) return;
  if (!u.has_nul && chunk.find('\0') != std::string_view::npos) u.has_nul = true;
  u.lines += static_cast<std::uint64_t>(std::ranges::count(chunk, '\n'));
  if (u.head.size() < kUntrackedKeep) u.head.append(chunk.substr(0, kUntrackedKeep - u.head.size()));
  last = chunk.back();
  any = true;
}

// Reads the untracked file `rel` of `dir`. The path must stay inside the worktree once its folders'
// links are resolved; a link itself is read as its link text, never followed.
Result<Untracked> read_untracked(const stdfs::path& dir, std::string_view rel) {
  auto full = resolve_inside(dir, rel);
  if (!full) return fail(std::move(full.error()));
  Untracked u;
  char last = '\n';
  bool any = false;

  struct stat st {};
  if (::lstat(full->c_str(), &st) != 0) return fail(Error::last_os_error());
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const stdfs::path target = stdfs::read_symlink(*full, ec);
    if (ec) return fail(Error::from_io(ec));
    take(u, target.native(), last, any);
  } else {
    // A link swapped in since is not followed either; what is read is kept to its first bytes.
    const auto opened = fs::open_outside(*full, fs::Links::refuse);
    if (!opened) {
      if (opened.error().why == fs::Unread::Why::not_regular)
        return fail(Error::io(fmt::format("not a regular file: {}", rel)));
      return fail(Error::from_errno(opened.error().err));
    }
    std::string buf(std::size_t{1} << 16, '\0');
    for (;;) {
      const ssize_t n = ::read(opened->file.fd(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::last_os_error());
      if (n == 0) break;
      take(u, std::string_view(buf.data(), static_cast<std::size_t>(n)), last, any);
    }
  }
  if (any && last != '\n') ++u.lines;
  return u;
}

// The patch of an untracked file: all of it added, or git's binary line when it holds a NUL.
std::string untracked_patch(const Untracked& u, std::string_view path) {
  if (u.has_nul) return fmt::format("Binary files /dev/null and b/{} differ\n", path);
  std::string patch = fmt::format("--- /dev/null\n+++ b/{}\n@@ -0,0 +1,{} @@\n", path, u.lines);
  const std::string content = text::lossy_utf8(u.head);
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    patch += '+';
    patch += line;
    patch += '\n';
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return patch;
}

// The body sent to a client: binary patches are never sent, long ones are cut and marked.
protocol::DiffBody finish_body(std::string_view path, std::string patch) {
  protocol::DiffBody body;
  body.path = std::string(path);
  for (const auto line : impl::lines(patch)) {
    if (line.starts_with("Binary files ") || line.starts_with("GIT binary patch")) {
      body.binary = true;
      return body;
    }
  }
  if (patch.size() > kPatchCap) {
    std::size_t cut = kPatchCap;
    while (cut > 0 && (static_cast<unsigned char>(patch[cut]) & 0xC0) == 0x80) --cut;
    patch.resize(cut);
    patch += kTruncatedMark;
    body.truncated = true;
  }
  body.patch = std::move(patch);
  return body;
}

Result<std::string> diff_run(const stdfs::path& dir, const Args& args) {
  auto out = impl::run_capped(dir, args, std::nullopt, {0, 1}, kDiffCapture);
  if (!out) return fail(std::move(out.error()));
  return std::move(out->out);
}

Result<std::string> commit_patch(const stdfs::path& dir, std::string_view commit, const std::string& path) {
  if (auto ok = impl::check_rev(commit); !ok) return fail(std::move(ok.error()));
  // A range "A..B": both ends must be commits, and git is given the ids they resolved to.
  if (const std::size_t dots = commit.find(".."); dots != std::string_view::npos) {
    auto a = impl::verify_commit(dir, commit.substr(0, dots));
    if (!a) return fail(std::move(a.error()));
    auto b = impl::verify_commit(dir, commit.substr(dots + 2));
    if (!b) return fail(std::move(b.error()));
    return diff_run(dir,
                    impl::literal_paths({"diff", "--no-renames", "--end-of-options", *a, *b, "--", path}));
  }
  auto c = impl::verify_commit(dir, commit);
  if (!c) return fail(std::move(c.error()));
  auto diff = diff_run(dir, impl::literal_paths({"diff", "--end-of-options", *c + "^", *c, "--", path}));
  // A failed run, as an empty diff (a merge commit's), is read again with `show`, whose failure is
  // the answer.
  if (diff && !text::trim(*diff).empty()) return diff;
  return diff_run(dir,
                  impl::literal_paths({"show", "--format=", "--patch", "--end-of-options", *c, "--", path}));
}

// Splits `s` at every occurrence of `sep`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = s.find_first_not_of(" \t\r\n\v\f", i);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(s.find_first_of(" \t\r\n\v\f", start), s.size());
    out.emplace_back(s.substr(start, end - start));
    i = end;
  }
  return out;
}

std::optional<protocol::ChangeView> name_status_line(std::string_view raw) {
  const std::string_view line = text::trim(raw);
  if (line.empty()) return std::nullopt;
  const auto fields = split(line, '\t');
  if (fields.size() < 2 || fields[0].empty()) return std::nullopt;
  protocol::ChangeView change;
  change.status = std::string(fields[0].substr(0, 1));
  if (change.status == "R" || change.status == "C") {
    if (fields.size() < 3) return std::nullopt;
    change.old_path = std::string(fields[1]);
    change.path = std::string(fields[2]);
  } else {
    change.path = std::string(fields[1]);
  }
  return change;
}

std::vector<protocol::CommitView> parse_log(std::string_view output) {
  std::vector<protocol::CommitView> commits;
  for (const auto raw : split(output, '\x1e')) {
    const std::string_view record = text::trim(raw);
    if (record.empty()) continue;
    const auto record_lines = impl::lines(record);
    const auto fields = split(record_lines.front(), '\0');
    if (fields.size() < 4) continue;
    protocol::CommitView c;
    c.hash = std::string(fields[0]);
    c.subject = std::string(fields[1]);
    c.author = std::string(fields[2]);
    c.when = std::string(fields[3]);
    if (fields.size() >= 5) c.parents = split_whitespace(fields[4]);
    if (fields.size() >= 6) c.refs = parse_refs(fields[5]);
    for (std::size_t i = 1; i < record_lines.size(); ++i) {
      if (auto change = name_status_line(record_lines[i])) c.files.push_back(std::move(*change));
    }
    commits.push_back(std::move(c));
  }
  return commits;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// FileStat

OJson FileStat::to_ojson() const {
  OJson o;
  o["path"] = path;
  o["add"] = add;
  o["del"] = del;
  return o;
}

Json FileStat::to_json() const { return Json{{"path", path}, {"add", add}, {"del", del}}; }

void decode(const Json& v, FileStat& out, json::Reader& r) {
  json::Fields f(v, r, "struct FileStat", /*allow_array=*/true);
  if (!f.valid()) return;
  f.req("path", out.path);
  f.req("add", out.add);
  f.req("del", out.del);
  f.finish();
}

// ---------------------------------------------------------------------------------------------
// Line counts and diffs

Result<std::vector<FileStat>> numstat(const stdfs::path& dir, std::string_view from, std::string_view to) {
  if (auto ok = impl::check_rev(from); !ok) return fail(std::move(ok.error()));
  if (auto ok = impl::check_rev(to); !ok) return fail(std::move(ok.error()));
  auto out = git_cmd(
      dir,
      {"diff", "--numstat", "-z", "--no-renames", "--end-of-options", std::string(from), std::string(to)},
      std::nullopt, {0});
  if (!out) return fail(std::move(out.error()));
  return parse_numstat_z(*out);
}

std::vector<FileStat> parse_numstat_z(std::string_view output) {
  std::vector<FileStat> stats;
  for (const auto piece : split(output, '\0')) {
    const std::size_t t1 = piece.find('\t');
    if (t1 == std::string_view::npos) continue;
    const std::size_t t2 = piece.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    stats.push_back({std::string(piece.substr(t2 + 1)), count_or_zero(piece.substr(0, t1)),
                     count_or_zero(piece.substr(t1 + 1, t2 - t1 - 1))});
  }
  return stats;
}

Result<protocol::DiffBody> file_diff(const stdfs::path& dir, std::string_view path,
                                     const std::optional<std::string>& commit) {
  if (auto ok = impl::request_path(dir, path); !ok) return fail(std::move(ok.error()));
  const std::string p(path);
  std::string patch;
  if (!commit) {
    auto changes = status_changes(dir);
    if (!changes) return fail(std::move(changes.error()));
    const bool untracked = std::ranges::any_of(
        *changes, [&](const protocol::ChangeView& c) { return c.path == path && c.status == "?"; });
    if (untracked) {
      auto file = read_untracked(dir, path);
      if (!file) return fail(std::move(file.error()));
      patch = untracked_patch(*file, path);
    } else {
      auto out = diff_run(dir, impl::literal_paths({"diff", "HEAD", "--", p}));
      if (!out) return fail(std::move(out.error()));
      patch = std::move(*out);
    }
  } else {
    auto out = commit_patch(dir, *commit, p);
    if (!out) return fail(std::move(out.error()));
    patch = std::move(*out);
  }
  return finish_body(path, std::move(patch));
}

protocol::GitState git_summary(const stdfs::path& dir, std::uint32_t limit) {
  if (!impl::has_metadata(dir)) return {protocol::GitState::Lost{}};
  // Shown only: a failed run shows no repository.
  if (auto inside = git(dir, {"rev-parse", "--is-inside-work-tree"}); !inside || *inside != "true") {
    return {protocol::GitState::None{}};
  }

  protocol::GitState::Repo repo;
  // Shown only, as every part of the summary: a failed run shows a detached HEAD and no changes.
  repo.branch = git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}).value_or("HEAD");
  const AheadBehind ab = ahead_behind(dir);
  repo.ahead = ab.ahead;
  repo.behind = ab.behind;
  repo.changes = status_changes(dir).value_or(std::vector<protocol::ChangeView>{});  // failed run: none shown
  std::vector<std::string_view> paths;
  for (const auto& c : repo.changes) paths.push_back(c.path);
  std::ranges::sort(paths);
  repo.dirty =
      static_cast<std::uint64_t>(std::distance(paths.begin(), std::unique(paths.begin(), paths.end())));
  // Shown only: a failed run shows no upstream, as a branch without one.
  if (auto up = git(dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
      up && !up->empty()) {
    repo.upstream = std::move(*up);
  }
  const std::string format = "--format=%x1e%h%x00%s%x00%an%x00%ar%x00%p%x00%D";
  // git reads the limit as an int and refuses a larger one, which would list nothing.
  const std::uint32_t most = std::min<std::uint32_t>(limit, std::numeric_limits<std::int32_t>::max());
  if (auto log = git(dir, {"log", fmt::format("-{}", most), "--name-status", format})) {
    repo.commits = parse_log(*log);
  }
  return {std::move(repo)};
}

}  // namespace talvo::git
