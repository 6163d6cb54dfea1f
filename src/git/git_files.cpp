// Browsing and searching what a folder holds: one folder level, every file of a repository or
// folder, fixed-string text search through `git grep`, and file names ranked by a fuzzy matcher.
#include <dirent.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <numeric>

#include <fmt/format.h>

#include "base/common/text.h"
#include "git/git.h"
#include "git/git_detail.h"

namespace talvo::git {

using error::Error;

namespace {

// Applied after sorting, so a longer listing keeps its first entries in sort order.
constexpr std::size_t kListCap = 2000;
// Paths handed to one git run by `grep_paths`, which keeps each command line bounded.
constexpr std::size_t kGrepChunk = 200;
constexpr std::size_t kHitsPerFile = 5;
constexpr std::size_t kHitChars = 500;

// Path components of `p` without empty pieces, for prefix tests.
std::vector<std::string> parts(const stdfs::path& p) {
  // A trailing slash yields an empty last component; dropping it makes "/r/src/" and "/r/src"
  // compare equal.
  std::vector<std::string> out;
  for (const auto& part : p) {
    if (!part.empty()) out.push_back(part.native());
  }
  return out;
}

// `dir` relative to `root` as text ("" for the root itself), none when it does not lie under it.
std::optional<std::string> relative_to(const stdfs::path& dir, const stdfs::path& root) {
  // Whole components are compared, so "/r/srcs" does not count as lying under "/r/src". Paths are
  // taken as written: links and ".." are not resolved here. With root "/r" and dir "/r/src/git"
  // the result is "src/git".
  const auto d = parts(dir);
  const auto r = parts(root);
  if (d.size() < r.size() || !std::equal(r.begin(), r.end(), d.begin())) return std::nullopt;
  std::string rel;
  for (std::size_t i = r.size(); i < d.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += d[i];
  }
  return rel;
}

// One level of the safe walk. `rel` is the folder's path under the root, none when it lies outside.
void walk(const std::string& dir, const std::optional<std::string>& rel, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened adds nothing, and the walk goes on with its siblings.
  if (d == nullptr) return;
  // Closes the handle on every way out, exceptions included. The handle stays open while
  // subfolders are walked, so each level of depth holds one descriptor.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // These names are skipped whether they belong to a file or a folder, at each level.
    if (name == "." || name == ".." || name == ".git" || name == "target" || name == "node_modules") continue;
    const std::string full = dir + "/" + std::string(name);
    unsigned char type = e->d_type;
    // Some file systems do not fill in `d_type`. `lstat` does not follow links, so a link stays
    // DT_UNKNOWN here and is skipped below, just as DT_LNK is.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    std::optional<std::string> child;
    // An empty `rel` is the root itself; joining with "/" there would give its children a leading
    // slash.
    if (rel) child = rel->empty() ? std::string(name) : *rel + "/" + std::string(name);
    // Links match neither branch. Since linked folders are not entered, a link back to a parent
    // cannot make the recursion endless.
    if (type == DT_REG) {
      // Outside the root there is no relative path to give, so the full path is reported.
      out.push_back(text::lossy_utf8(child ? *child : full));
    } else if (type == DT_DIR) {
      walk(full, child, out);
    }
  }
}

// A decimal unsigned 32-bit number with an optional "+".
std::optional<std::uint32_t> line_number(std::string_view s) {
  // `from_chars` does not accept a "+", so one is removed first. A second sign is refused: "+7"
  // gives 7, "++7" and "+-7" give none.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits that fit: "12a" stops early and 4294967296 is out of range, so
  // both give none.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// `-z` and `-n` give the "path NUL number NUL text" lines that `parse_grep_output` splits. `-F`
// takes the query as plain text, not as a pattern, and `-I` leaves out binary files.
Args grep_args(std::string_view query) {
  Args args{"grep", "--no-color", "-z", "-n", "-I", "-F"};
  if (!impl::has_upper(query)) args.emplace_back("-i");
  return args;
}

// The first `limit` hits of one grep run. Output cut at the cap still answers when those hits all
// lie in the whole lines before the cut, as the uncut output would give the same; otherwise the
// search fails rather than answer with fewer hits than there are.
Result<std::vector<protocol::GrepHit>> grep_run(const stdfs::path& dir, const Args& args, std::size_t limit) {
  // `git grep` exits with 1 when nothing matched, which is an empty answer here and not a failure.
  auto out = impl::run_capped(dir, args, std::nullopt, {0, 1}, impl::output_cap());
  if (!out) return fail(std::move(out.error()));
  std::string_view text = out->out;
  // The cut may fall inside a line, and that half line could still parse as a hit with shortened
  // text. Without a newline, `npos + 1` wraps to 0 and leaves nothing.
  if (out->truncated) text = text.substr(0, text.rfind('\n') + 1);  // nothing when no line ended
  auto hits = parse_grep_output(text, limit);
  if (out->truncated && hits.size() < limit) return fail(Error::git(std::string(impl::kTooLarge)));
  return hits;
}

// ---- Fuzzy matching ----

constexpr std::int32_t kNeg = -1073741824;  // a cell no match reaches

bool is_separator(char32_t c) { return c == ' ' || c == '-' || c == '.' || c == '/' || c == '_'; }

// Folds ASCII letters and leaves other characters as they are. One character stays one character,
// so positions in the folded text hold for the original too.
char32_t ascii_fold(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool lower_char(char32_t c) { return c < 0x80 ? c >= 'a' && c <= 'z' : impl::is_lower(c); }
bool upper_char(char32_t c) { return c < 0x80 ? c >= 'A' && c <= 'Z' : impl::is_upper(c); }

// Clearing keeps the capacity, so a scorer that decodes many paths reuses its buffers.
void decode_chars(std::string_view s, std::vector<char32_t>& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      out.push_back(byte);
      ++i;
    } else {
      out.push_back(text::decode_one(s, i));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listings

Result<std::vector<protocol::FileEntry>> list_files(const stdfs::path& root,
                                                    const std::optional<std::string>& sub) {
  if (!impl::has_metadata(root)) return fail(Error::lost());
  stdfs::path folder = root;
  if (sub) {
    // The resolved path is used for reading the folder, while the entries' paths below are built
    // from `sub` as the caller wrote it.
    auto resolved = resolve_any(root, *sub);
    if (!resolved) return fail(std::move(resolved.error()));
    folder = std::move(*resolved);
  }
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec))
    return fail(Error::io(fmt::format("not a directory: {}", folder.string())));

  std::string prefix;
  if (sub) {
    // Trailing slashes go before one is added back, so "src//" and "src" both give "src/main.cpp"
    // for an entry "main.cpp".
    std::string_view s = *sub;
    while (s.ends_with('/')) s.remove_suffix(1);
    prefix = std::string(s) + "/";
  }
  std::vector<protocol::FileEntry> out;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::from_io(ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::from_io(ec));
    // The link itself is looked at, not its target, so a link to a folder is listed with `folder`
    // false.
    const auto st = it->symlink_status(ec);
    if (ec) return fail(Error::from_io(ec));
    std::string name = text::lossy_utf8(it->path().filename().native());
    if (name == ".git") continue;
    protocol::FileEntry entry;
    entry.path = prefix + name;
    entry.name = std::move(name);
    entry.folder = stdfs::is_directory(st);
    out.push_back(std::move(entry));
  }
  // A failed `increment` turns the iterator into the end iterator, so the loop stops with `ec`
  // set. Without this check a partial listing would pass for a whole one.
  if (ec) return fail(Error::from_io(ec));
  // Sorting comes before the cut because a directory is read in no particular order; cutting first
  // would keep an arbitrary 2000 entries.
  protocol::sort_listing(out);
  if (out.size() > kListCap) out.resize(kListCap);
  return out;
}

// Appends to `out` without clearing it. Paths are relative to `root` when `dir` lies under it, and
// full paths otherwise.
void walk_files_safe(const stdfs::path& root, const stdfs::path& dir, std::vector<std::string>& out) {
  walk(dir.native(), relative_to(dir, root), out);
}

// In a repository git decides what is listed: tracked files plus untracked ones that are not
// ignored. A plain folder is walked instead, so the skipped folder names of `walk` matter only
// there.
Result<std::vector<std::string>> list_repo_files(const stdfs::path& dir) {
  if (!impl::has_metadata(dir)) return fail(Error::lost());
  std::vector<std::string> files;
  if (!is_git(dir)) {
    walk_files_safe(dir, dir, files);
    return files;
  }
  // `git_cmd` is used because `git` trims its answer, which could take a leading space off the
  // first file name. With `-z` git also leaves unusual names unquoted.
  auto out =
      git_cmd(dir, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"}, std::nullopt, {0});
  if (!out) return fail(std::move(out.error()));
  std::string_view rest = *out;
  while (!rest.empty()) {
    // Both clamps cover a last name without a closing NUL: the search then yields the rest of the
    // text, and `remove_prefix` stays within its length.
    const std::size_t nul = std::min(rest.find('\0'), rest.size());
    if (nul > 0) files.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(std::min(nul + 1, rest.size()));
  }
  return files;
}

// ---------------------------------------------------------------------------------------------
// Text search

Result<std::vector<protocol::GrepHit>> grep_files(const stdfs::path& dir, std::string_view query,
                                                  std::size_t limit) {
  if (!impl::has_metadata(dir)) return fail(Error::lost());
  // An empty fixed string would match each line, so it is answered with no hits before git runs.
  if (query.empty()) return std::vector<protocol::GrepHit>{};
  Args args = grep_args(query);
  if (is_git(dir)) {
    args.insert(args.end(), {"--untracked", "--exclude-standard"});
  } else {
    args.emplace_back("--no-index");
  }
  // `-e` marks the next argument as the pattern, so a query starting with "-" is not read as an
  // option.
  args.insert(args.end(), {"-e", std::string(query)});
  return grep_run(dir, args, limit);
}

Result<std::vector<protocol::GrepHit>> grep_paths(const stdfs::path& dir, std::string_view query,
                                                  const std::vector<std::string>& paths, std::size_t limit) {
  if (!impl::has_metadata(dir)) return fail(Error::lost());
  std::vector<protocol::GrepHit> hits;
  if (query.empty() || paths.empty() || limit == 0) return hits;
  // 450 paths take up to three runs of 200, 200 and 50. The loop ends early once `limit` is
  // reached, so the remaining limit passed to `grep_run` is at least 1. A failing run fails the
  // whole search, and hits already gathered are dropped.
  for (std::size_t start = 0; start < paths.size() && hits.size() < limit; start += kGrepChunk) {
    // `--literal-pathspecs` is an option of git itself and must stand before "grep". With it, "*"
    // or "[" in a file name stands for itself.
    Args args = impl::literal_paths(grep_args(query));
    args.insert(args.end(), {"--no-index", "-e", std::string(query), "--"});
    const std::size_t end = std::min(paths.size(), start + kGrepChunk);
    args.insert(args.end(), paths.begin() + static_cast<std::ptrdiff_t>(start),
                paths.begin() + static_cast<std::ptrdiff_t>(end));
    auto more = grep_run(dir, args, limit - hits.size());
    if (!more) return fail(std::move(more.error()));
    hits.insert(hits.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
  }
  return hits;
}

std::vector<protocol::GrepHit> parse_grep_output(std::string_view output, std::size_t limit) {
  std::vector<protocol::GrepHit> hits;
  std::size_t same_file = 0;
  for (const auto line : impl::lines(output)) {
    if (hits.size() >= limit) break;
    const std::size_t n1 = line.find('\0');
    // A line lacking either NUL or a valid number is skipped, not treated as an error.
    if (n1 == std::string_view::npos) continue;
    const std::size_t n2 = line.find('\0', n1 + 1);
    if (n2 == std::string_view::npos) continue;
    const auto number = line_number(line.substr(n1 + 1, n2 - n1 - 1));
    if (!number) continue;
    const std::string_view path = line.substr(0, n1);
    // Relies on git giving one file's hits together. Skipped hits leave `hits.back()` on the same
    // file, so the count goes on: of seven hits, five are kept, numbers 6 and 7 are dropped, and
    // the next file starts again at 1.
    same_file = !hits.empty() && hits.back().path == path ? same_file + 1 : 1;
    if (same_file > kHitsPerFile) continue;
    hits.push_back(
        {std::string(path), *number, std::string(text::take_chars(line.substr(n2 + 1), kHitChars))});
  }
  return hits;
}

// ---------------------------------------------------------------------------------------------
// Fuzzy scoring

FuzzyScorer::FuzzyScorer(std::string_view query) : sensitive_(impl::has_upper(query)) {
  decode_chars(query, query_);
  if (!sensitive_) {
    for (auto& c : query_) c = ascii_fold(c);
  }
  // A replaced byte of the query matches a path's replaced byte, which its bytes do not show.
  bytes_tell_ = std::ranges::find(query_, U'\uFFFD') == query_.end();
  query_bytes_.reserve(query.size());
  for (const char b : query) {
    // Bytes of multi-byte characters are 0x80 or above and pass through the fold unchanged, so the
    // byte test in `may_match` agrees with the character comparison in `score_chars`.
    query_bytes_.push_back(sensitive_ ? b : static_cast<char>(ascii_fold(static_cast<unsigned char>(b))));
  }
}

// A cheap test that can rule a path out but not confirm it. The bytes of "é" (C3 A9) also occur in
// order in "ã©" (C3 A3 C2 A9), which holds no "é"; `score_chars` settles such cases on decoded
// characters.
bool FuzzyScorer::may_match(std::string_view path) const {
  if (!bytes_tell_ || query_bytes_.empty()) return true;
  std::size_t i = 0;
  if (sensitive_) {
    for (const char b : path) {
      if (b == query_bytes_[i] && ++i == query_bytes_.size()) return true;
    }
  } else {
    for (const char b : path) {
      const char folded = b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : b;
      if (folded == query_bytes_[i] && ++i == query_bytes_.size()) return true;
    }
  }
  return false;
}

// Changes the scorer's buffers, so one scorer must not score from two threads at once.
std::optional<FuzzyMatch> FuzzyScorer::score(std::string_view path) {
  if (!may_match(path)) return std::nullopt;
  return score_chars(path);
}

// Fills a table in which `cells_[i * n + j]` is the best score with query character i placed on
// path character j, and `back_` remembers where character i-1 stood. The returned hits are
// character positions, not byte offsets.
std::optional<FuzzyMatch> FuzzyScorer::score_chars(std::string_view path) {
  if (query_.empty()) return FuzzyMatch{};
  decode_chars(path, real_);
  // What is compared: the path's characters, with ASCII letters folded unless case matters.
  path_ = real_;
  // `real_` keeps its case because the word-start test below needs the change from lower to upper
  // case.
  if (!sensitive_) {
    for (auto& c : path_) c = ascii_fold(c);
  }
  const std::size_t n = path_.size();
  const std::size_t m = query_.size();
  // Runs before the table is built, so its m * n cells are paid for only when a match exists.
  if (n < m || !is_subsequence()) return std::nullopt;
  const std::vector<char32_t>& real = real_;

  std::size_t name_start = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (real[j] == '/') name_start = j + 1;
  }
  value_.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    const bool word_start =
        j == 0 || is_separator(real[j - 1]) || (lower_char(real[j - 1]) && upper_char(real[j]));
    // In "src/ab.cpp" the "a" gets 1 + 8 + 4 = 13 as a word start in the file name, and the "b"
    // gets 1 + 4 = 5. With 8 more for following directly, the query "ab" scores 26.
    value_[j] = 1 + (word_start ? 8 : 0) + (j >= name_start ? 4 : 0);
  }

  // Refilled for each path; cells left from the previous path would otherwise look reachable.
  cells_.assign(m * n, kNeg);
  back_.assign(m * n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (path_[j] == query_[0]) cells_[j] = value_[j];
  }
  for (std::size_t i = 1; i < m; ++i) {
    const std::int32_t* prev = &cells_[(i - 1) * n];
    std::int32_t* row = &cells_[i * n];
    std::uint32_t* from = &back_[i * n];
    std::int32_t best = kNeg;
    std::size_t best_at = 0;
    std::size_t seen = 0;  // positions of the previous row folded into `best`
    // Character i needs i characters before it, so earlier columns cannot match.
    for (std::size_t j = i; j < n; ++j) {
      // Carrying the best earlier cell along avoids a rescan for each j and keeps the work at m *
      // n. Position j-1 is left out because it counts as adjacent, not as a gap. This must run
      // before the mismatch `continue` or stay able to catch up, as it does.
      for (; seen + 1 < j; ++seen) {  // positions 0 ..= j-2
        if (prev[seen] > best) {
          best = prev[seen];
          best_at = seen;
        }
      }
      if (path_[j] != query_[i]) continue;
      // The tests for `kNeg` keep an unreachable cell exactly `kNeg`; adding 8 to it would make it
      // pass for a reachable one.
      const std::int32_t diag = prev[j - 1] == kNeg ? kNeg : prev[j - 1] + 8;
      // A gap costs 2 whatever its length. For "ac" in "src/ab.cpp", the "a" has 13 and the "c"
      // after the dot is worth 13, so the score is 13 - 2 + 13 = 24.
      const std::int32_t gap = best == kNeg ? kNeg : best - 2;
      if (diag == kNeg && gap == kNeg) continue;
      if (diag >= gap) {
        row[j] = diag + value_[j];
        from[j] = static_cast<std::uint32_t>(j - 1);
      } else {
        row[j] = gap + value_[j];
        from[j] = static_cast<std::uint32_t>(best_at);
      }
    }
  }

  const std::int32_t* last = &cells_[(m - 1) * n];
  std::size_t end = 0;
  for (std::size_t j = 1; j < n; ++j) {
    // The strict comparison keeps the earliest end among equal scores.
    if (last[j] > last[end]) end = j;
  }
  if (last[end] == kNeg) return std::nullopt;
  FuzzyMatch match;
  match.score = last[end];
  match.hits.resize(m);
  std::size_t j = end;
  // Walks back from the best end through `back_`, filling `hits` from last to first, so they come
  // out ascending. Row 0 has no predecessor.
  for (std::size_t i = m; i-- > 0;) {
    match.hits[i] = static_cast<std::uint32_t>(j);
    if (i > 0) j = back_[i * n + j];
  }
  return match;
}

// Reads `query_[0]` at once, so the query must not be empty; `score_chars` returns before calling
// it in that case.
bool FuzzyScorer::is_subsequence() const {
  std::size_t i = 0;
  for (const char32_t c : path_) {
    if (c == query_[i] && ++i == query_.size()) return true;
  }
  return false;
}

std::vector<protocol::FileEntry> score_files(const std::vector<std::string>& paths, std::string_view query,
                                             std::size_t n) {
  struct Scored {
    std::int32_t score;
    std::size_t index;
    std::vector<std::uint32_t> hits;
  };
  FuzzyScorer scorer(query);
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (auto m = scorer.score(paths[i])) scored.push_back({m->score, i, std::move(m->hits)});
  }
  const auto better = [&](const Scored& a, const Scored& b) {
    // Higher scores come first, then shorter paths, then byte order, which makes the result
    // independent of the input order. With an empty query every path gets the same match, so the
    // shortest come first.
    if (a.score != b.score) return a.score > b.score;
    const std::string& pa = paths[a.index];
    const std::string& pb = paths[b.index];
    if (pa.size() != pb.size()) return pa.size() < pb.size();
    return pa < pb;
  };
  const std::size_t keep = std::min(n, scored.size());
  // Orders just the `keep` entries that are returned; the rest stay unsorted.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), better);
  std::vector<protocol::FileEntry> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const std::string& path = paths[scored[i].index];
    const std::size_t slash = path.rfind('/');
    // The hits index into the full path, not into the name taken after the last slash.
    out.push_back(
        {slash == std::string::npos ? path : path.substr(slash + 1), path, false, std::move(scored[i].hits)});
  }
  return out;
}

Result<std::vector<protocol::FileEntry>> search_files(const stdfs::path& dir, std::string_view query,
                                                      std::size_t n) {
  auto files = list_repo_files(dir);
  if (!files) return fail(std::move(files.error()));
  return score_files(*files, query, n);
}

}  // namespace talvo::git
