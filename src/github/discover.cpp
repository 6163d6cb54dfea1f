/*
 * Finds git repositories the user has worked in by reading session files, settings and databases
 * that other programs keep in the home folder. Gathering yields pairs of folder text and time with
 * little checking; discover_projects then filters each folder, climbs to its repository root,
 * keeps the newest time per root and returns the most recent ones. A source that is missing or
 * does not parse adds nothing, so the others still count. Exclusion roots are resolved to
 * canonical paths before candidates are compared with them, because the candidates are resolved
 * too.
 */
#include "github/discover.h"

#include <algorithm>
#include <map>

#include "base/common/text.h"
#include "base/json/json_fields.h"
#include "base/system/fs.h"
#include "git/git.h"
#include "usage/opencode.h"
#include "usage/source.h"

namespace talvo::discover {
namespace {

namespace stdfs = std::filesystem;

using Candidates = std::vector<std::pair<std::string, std::int64_t>>;

constexpr auto kDiscovered = json::record<DiscoveredProject>(
    "struct DiscoveredProject", json::req("path", &DiscoveredProject::path),
    json::req("name", &DiscoveredProject::name), json::opt_or_null("branch", &DiscoveredProject::branch),
    json::req("last_active_ts", &DiscoveredProject::last_active_ts),
    json::req("already_imported", &DiscoveredProject::already_imported));

// Applied after sorting, so the cut drops the least recently active repositories.
constexpr std::size_t kMaxProposals = 20;

// Other programs' files are read as the usage readers read them: a whole JSON file or one line at
// most 64 MiB, regular files only, never waited on; a small marker file at fs's cap for
// configuration. Anything else counts as absent.

std::optional<Json> discover_json_file(const stdfs::path& file) {
  const auto body = usage::read(file);
  if (!body) return std::nullopt;
  auto doc = json::parse(*body);
  if (!doc) return std::nullopt;
  return std::move(doc->root());
}

// A value that is no object, a missing member and a member of another type all give none, so
// callers need no type checks of their own.
std::optional<std::string> discover_text(const Json& v, std::string_view member) {
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(member);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The error_code form turns a missing or unreadable path into false instead of an exception. Links
// are followed, so a link to a folder counts as one.
bool is_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// Reads up to `max_lines` lines (all when 0), each trimmed and parsed, until `take` gives a folder.
// A blank line or one that is no JSON counts; a line that is not UTF-8 ends the read.
std::optional<std::string> first_in_lines(
    const stdfs::path& file, std::size_t max_lines,
    const std::function<std::optional<std::string>(const Json&)>& take) {
  std::optional<std::string> found;
  std::size_t n = 0;
  // A line that does not read ends the read as the file's end does.
  (void)usage::each_line(file, [&](std::string_view line) {
    // The count goes up before the blank check, so blank lines use up the limit: with a limit of 4
    // the fifth line sees n at 4 and ends the read.
    if ((max_lines != 0 && n++ >= max_lines) || !text::is_utf8(line)) return false;
    const auto trimmed = text::trim(line);
    if (trimmed.empty()) return true;
    auto doc = json::parse(trimmed);
    if (doc) found = take(doc->root());
    // Returning false stops the reading, so the first line that gives a folder wins.
    return !found;
  });
  return found;
}

// A small text file, trimmed; none when it does not read.
std::optional<std::string> marker_text(const stdfs::path& file) {
  const auto body = fs::read_outside(file);
  if (!body) return std::nullopt;
  return std::string(text::trim(*body));
}

// The newest "*.jsonl" regular file of a folder (the later listed wins a tie).
std::optional<stdfs::path> newest_session(const stdfs::path& folder) {
  std::optional<stdfs::path> best;
  std::int64_t best_t = 0;
  for (const auto& e : usage::list(folder)) {
    if (e.extension() != ".jsonl" || !is_file(e)) continue;
    const auto t = mtime_secs(e);
    if (!best || t >= best_t) {
      best = e;
      best_t = t;
    }
  }
  return best;
}

std::optional<std::string> non_empty_cwd(const Json& v) {
  auto cwd = discover_text(v, "cwd");
  if (!cwd || cwd->empty()) return std::nullopt;
  return cwd;
}

// The member names of "projects" are the folder paths. The file holds no time that is used here,
// so each path gets the file's own modification time, and names that are not absolute are skipped.
void keys_of_projects(const stdfs::path& file, Candidates& out) {
  auto doc = discover_json_file(file);
  if (!doc || !doc->is_object()) return;
  const auto projects = doc->find("projects");
  if (projects == doc->end() || !projects->is_object()) return;
  const auto t = mtime_secs(file);
  for (auto it = projects->begin(); it != projects->end(); ++it) {
    if (!it.key().empty() && it.key().front() == '/') out.emplace_back(it.key(), t);
  }
}

// Each folder gives at most one candidate, timed by its newest session file. If the first lines of
// that file name no folder, the older sessions are not tried.
void session_folders(const stdfs::path& root, std::size_t lines,
                     const std::function<std::optional<std::string>(const Json&)>& take, Candidates& out) {
  for (const auto& folder : usage::list(root)) {
    if (!is_dir(folder)) continue;
    const auto file = newest_session(folder);
    if (!file) continue;
    if (auto cwd = first_in_lines(*file, lines, take)) out.emplace_back(std::move(*cwd), mtime_secs(*file));
  }
}

void gather(const stdfs::path& home, Candidates& out) {
  // claude: settings, then each project's newest session.
  keys_of_projects(home / ".claude.json", out);
  session_folders(home / ".claude" / "projects", 40, non_empty_cwd, out);
  // codex: the 40 newest rollout files.
  std::vector<std::pair<stdfs::path, std::int64_t>> rollouts;
  walk_codex(home / ".codex" / "sessions", 0, rollouts);
  // Sorted and cut before any file is opened, so a long history costs at most 40 reads.
  std::ranges::stable_sort(rollouts, [](const auto& a, const auto& b) { return a.second > b.second; });
  if (rollouts.size() > 40) rollouts.resize(40);
  for (const auto& [file, t] : rollouts) {
    // The folder sits one level down, in the payload's "cwd"; lines without a payload are passed
    // over until one of the first 8 has it.
    auto cwd = first_in_lines(file, 8, [](const Json& v) -> std::optional<std::string> {
      if (!v.is_object() || !v.contains("payload")) return std::nullopt;
      return non_empty_cwd(v["payload"]);
    });
    if (cwd) out.emplace_back(std::move(*cwd), t);
  }
  // agy: workspace addresses in its summaries database.
  if (const auto db = home / ".gemini" / "antigravity-cli" / "conversation_summaries.db"; is_file(db)) {
    // The query returns no times, so all rows share the database file's modification time.
    const auto t = mtime_secs(db);
    if (auto rows = usage::opencode::query(
            db, "SELECT workspace_uris AS uris FROM conversation_summaries ORDER BY rowid DESC LIMIT 60")) {
      for (const auto& row : *rows) {
        const auto uris = discover_text(row, "uris");
        if (!uris) continue;
        auto list = json::parse(*uris);
        if (!list || !list->root().is_array()) continue;
        for (const auto& u : list->root()) {
          if (!u.is_string()) continue;
          const auto& s = u.get_ref<const std::string&>();
          if (s.size() < 7 || !s.starts_with("file://")) continue;
          auto path = pct_decode(std::string_view(s).substr(7));
          if (!path.empty() && path.front() == '/') out.emplace_back(std::move(path), t);
        }
      }
    }
  }
  // grok: each session folder's ".cwd", else its percent-encoded name.
  for (const auto& folder : usage::list(home / ".grok" / "sessions")) {
    if (!is_dir(folder)) continue;
    std::string cwd;
    // A marker that reads but is empty does not fall back to the folder's name; the folder then
    // gives no candidate.
    if (auto written = marker_text(folder / ".cwd")) {
      cwd = std::move(*written);
    } else {
      const std::string name = folder.filename().string();
      // A name such as "%2Fhome%2Fme" decodes to "/home/me". One that is not UTF-8 becomes empty
      // and is dropped by the check below.
      cwd = pct_decode(text::is_utf8(name) ? name : std::string());
    }
    if (!cwd.empty() && cwd.front() == '/') out.emplace_back(std::move(cwd), mtime_secs(folder));
  }
  // pi: each session folder's newest session, its session line.
  session_folders(
      home / ".pi" / "agent" / "sessions", 4,
      [](const Json& v) -> std::optional<std::string> {
        // Comparing the optional directly also rejects a line without a "type", since none is
        // unequal to any text.
        if (discover_text(v, "type") != "session") return std::nullopt;
        return non_empty_cwd(v);
      },
      out);
  // opencode and kilo: their message databases.
  collect_opencode_like(home / ".local" / "share" / "opencode" / "opencode.db", out);
  collect_opencode_like(home / ".local" / "share" / "kilo" / "kilo.db", out);
  // kimi: workspaces, then the session index.
  if (const auto file = home / ".kimi-code" / "workspaces.json"; auto doc = discover_json_file(file)) {
    if (doc->is_object() && doc->contains("workspaces") && (*doc)["workspaces"].is_object()) {
      const auto t = mtime_secs(file);
      for (const auto& [k, v] : (*doc)["workspaces"].items()) {
        // No check for a leading slash is needed here: discover_projects drops relative paths
        // through is_tcc_or_system_path.
        if (auto root = discover_text(v, "root")) out.emplace_back(std::move(*root), t);
      }
    }
  }
  if (const auto file = home / ".kimi-code" / "session_index.jsonl"; is_file(file)) {
    const auto t = mtime_secs(file);
    (void)usage::each_line(file, [&](std::string_view line) {
      if (!text::is_utf8(line)) return false;
      // A line that does not parse is skipped and reading goes on; only one that is not UTF-8 ends
      // it.
      if (auto doc = json::parse(text::trim(line))) {
        if (auto dir = discover_text(doc->root(), "workDir")) out.emplace_back(std::move(*dir), t);
      }
      return true;
    });
  }
  // goose: its sessions database.
  if (const auto db = home / ".local" / "share" / "goose" / "sessions" / "sessions.db"; is_file(db)) {
    const auto t = mtime_secs(db);
    // The grouping gives each folder once, and the order only decides which 30 are kept; their
    // time is still that of the database file.
    if (auto rows =
            usage::opencode::query(db,
                                   "SELECT working_dir AS cwd FROM sessions WHERE working_dir IS NOT NULL "
                                   "GROUP BY working_dir ORDER BY MAX(updated_at) DESC LIMIT 30")) {
      for (const auto& row : *rows) {
        if (auto cwd = discover_text(row, "cwd")) out.emplace_back(std::move(*cwd), t);
      }
    }
  }
  // gemini: its projects file and each temporary folder's project root.
  keys_of_projects(home / ".gemini" / "projects.json", out);
  for (const auto& folder : usage::list(home / ".gemini" / "tmp")) {
    const auto marker = folder / ".project_root";
    const auto root = marker_text(marker);
    // Timed by the marker file, not by the folder around it.
    if (root && !root->empty() && root->front() == '/') out.emplace_back(*root, mtime_secs(marker));
  }
}

// At or below, by whole components.
bool at_or_below(const stdfs::path& path, const stdfs::path& root) {
  // Walks both paths in step, so "/home/me/apps" is not below "/home/me/app", as a plain text
  // prefix test would claim. Nothing is resolved here: links and dots must be dealt with before.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// A path that cannot be resolved, for example because it does not exist yet, is kept as written,
// so it still works as a root to compare with.
stdfs::path canonical_or_same(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  return ec ? p : c;
}

bool excluded(const stdfs::path& home, const std::vector<stdfs::path>& roots, const stdfs::path& p) {
  if (is_tcc_or_system_path(home, p)) return true;
  return std::ranges::any_of(roots, [&](const stdfs::path& r) { return at_or_below(p, r); });
}

// Climbs from the folder towards the file system root, looking at nine folders at most including
// the first. A repository at the home folder itself is never returned: for /home/me/app/src it
// tries src, then app, and stops at /home/me.
std::optional<stdfs::path> repo_root(const stdfs::path& home, const std::vector<stdfs::path>& roots,
                                     stdfs::path folder) {
  for (int i = 0; i < 9; ++i) {
    if (folder == home || folder == "/") return std::nullopt;
    std::error_code ec;
    // The link itself is examined, not its target, so a ".git" that is a link counts as neither
    // file nor folder and the climb goes on.
    const auto st = stdfs::symlink_status(folder / ".git", ec);
    // A ".git" file marks a linked worktree or a submodule. The search ends there with none
    // instead of climbing to a repository around it.
    if (!ec && stdfs::is_regular_file(st)) return std::nullopt;
    if (!ec && stdfs::is_directory(st)) {
      if (std::ranges::any_of(roots, [&](const stdfs::path& r) { return at_or_below(folder, r); }))
        return std::nullopt;
      return folder;
    }
    if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
    folder = folder.parent_path();
  }
  return std::nullopt;
}

std::string lower_name(std::string_view name) {
  std::string out;
  // The loop has no step of its own; it relies on decode_one moving i past the character it read.
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = text::decode_one(name, i);
    if (c < 0x80) {
      if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    } else {
      // Beyond ASCII the result depends on the process locale, so such letters may stay as they
      // are.
      c = static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
    }
    text::append_utf8(out, c);
  }
  return out;
}

}  // namespace

Json DiscoveredProject::to_json() const { return kDiscovered.to_json(*this); }

// Zero stands for a time that cannot be read or lies before 1970, so such a candidate sorts last
// instead of failing.
std::int64_t mtime_secs(const stdfs::path& path) {
  std::error_code ec;
  const auto t = stdfs::last_write_time(path, ec);
  if (ec) return 0;
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
          .count();
  return secs < 0 ? 0 : secs;
}

std::string pct_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there and be hexadecimal, otherwise the percent sign is kept as text:
    // "%2F" gives 2 * 16 + 15 = 47, a slash, while "a%4" and "%zz" stay unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  // UTF-8 is handled only once all bytes are joined, because one character can span several
  // escapes, as in "%C3%A9".
  return text::lossy_utf8(bytes);
}

void walk_codex(const stdfs::path& folder, int depth,
                std::vector<std::pair<stdfs::path, std::int64_t>>& out) {
  // With the first call at depth 0, folders down to four levels below the start are listed. The
  // limit also ends a loop made by links, which is_dir follows.
  if (depth > 4) return;
  for (const auto& e : usage::list(folder)) {
    if (is_dir(e)) {
      walk_codex(e, depth + 1, out);
      continue;
    }
    const std::string name = e.filename().string();
    if (text::is_utf8(name) && name.starts_with("rollout-") && name.ends_with(".jsonl")) {
      out.emplace_back(e, mtime_secs(e));
    }
  }
}

void collect_opencode_like(const stdfs::path& db, std::vector<std::pair<std::string, std::int64_t>>& out) {
  if (!is_file(db)) return;
  auto rows = usage::opencode::query(
      db,
      "SELECT json_extract(data,'$.path.cwd') AS cwd, MAX(time_created) AS t FROM message WHERE "
      "json_extract(data,'$.path.cwd') IS NOT NULL GROUP BY cwd ORDER BY t DESC LIMIT 30");
  if (!rows) return;
  for (const auto& row : *rows) {
    auto cwd = discover_text(row, "cwd");
    if (!cwd) continue;
    std::int64_t t = 0;
    if (row.is_object() && row.contains("t")) {
      const Json& v = row["t"];
      // An unsigned value too large for the signed type leaves t at 0. The second branch excludes
      // unsigned values by name because is_number_integer is true for them as well.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        t = static_cast<std::int64_t>(v.get<std::uint64_t>());
      } else if (v.is_number_integer() && !v.is_number_unsigned()) {
        t = v.get<std::int64_t>();
      }
      // Values above ten billion are taken as milliseconds: 1,700,000,000,000 becomes
      // 1,700,000,000. As seconds, that limit lies beyond the year 2200.
      if (t > 10'000'000'000) t /= 1000;
    }
    out.emplace_back(std::move(*cwd), t);
  }
}

// Reads the HEAD file directly, without running git. "ref: refs/heads/feature/x" gives
// "feature/x", a ref outside refs/heads keeps its full name, and a detached HEAD gives the first 7
// characters of its commit id.
std::optional<std::string> read_head_branch(const stdfs::path& folder) {
  // Requires ".git" to be a folder, which holds for the roots that repo_root returns.
  if (!is_dir(folder / ".git")) return std::nullopt;
  const auto body = fs::read_outside(folder / ".git" / "HEAD");
  if (!body) return std::nullopt;
  const std::string_view head = text::trim(*body);
  auto rest = [](std::string_view r) -> std::optional<std::string> {
    const auto t = text::trim(r);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  if (head.size() >= 16 && head.starts_with("ref: refs/heads/")) return rest(head.substr(16));
  if (head.size() >= 5 && head.starts_with("ref: ")) return rest(head.substr(5));
  if (head.size() >= 7) {
    const std::string_view short_id = text::take_chars(head, 7);
    // take_chars counts characters while size counts bytes, so a difference means the text is not
    // plain ASCII and cannot be a commit id.
    if (short_id.size() != 7) return std::nullopt;
    return std::string(short_id);
  }
  return std::nullopt;
}

// True means the path must not be proposed. Relative paths, the root and the home folder itself
// are refused first, then the guarded folders inside home.
bool is_tcc_or_system_path(const stdfs::path& home, const stdfs::path& path) {
  if (!path.is_absolute()) return true;
  if (path == "/") return true;
  if (path == home) return true;
  for (const char* guarded : {"Desktop", "Documents", "Downloads", "Library", ".Trash"}) {
    if (at_or_below(path, home / guarded)) return true;
  }
  // Has to come before the system list: with a home of /var/me, the folder /var/me/src is accepted
  // here although it also lies below /var.
  if (at_or_below(path, home)) return false;
  for (const char* system :
       {"/tmp", "/private/tmp", "/var", "/private/var", "/Applications", "/System", "/Library"}) {
    if (at_or_below(path, system)) return true;
  }
  return false;
}

std::vector<DiscoveredProject> discover_projects(const stdfs::path& home,
                                                 const std::vector<stdfs::path>& excluded_roots,
                                                 const std::vector<stdfs::path>& known) {
  // Resolved up front because candidates are compared after resolving their links; a root written
  // through a link would otherwise not match them.
  std::vector<stdfs::path> roots;
  for (const auto& r : excluded_roots) roots.push_back(canonical_or_same(r));
  for (const char* own : {"worktrees", "worktrees-dev", "VeskTasks", "VeskTasks-dev", ".conductor/workspaces",
                          ".superset/worktrees"}) {
    roots.push_back(canonical_or_same(home / own));
  }
  std::vector<stdfs::path> registered;
  for (const auto& k : known) registered.push_back(canonical_or_same(k));

  Candidates candidates;
  gather(home, candidates);
  std::map<stdfs::path, std::int64_t> table;
  for (const auto& [text_path, t] : candidates) {
    const stdfs::path p(text_path);
    // The path is tested before is_dir, so a folder in an excluded place is dropped without being
    // looked up on disk.
    if (excluded(home, roots, p) || !is_dir(p)) continue;
    std::error_code ec;
    const auto canonical = stdfs::canonical(p, ec);
    // Tested again on the resolved path, since a link in an allowed place can lead into an
    // excluded one.
    if (ec || excluded(home, roots, canonical)) continue;
    const auto root = repo_root(home, roots, canonical);
    if (!root) continue;
    // Several folders of one repository merge into one entry with the newest time: app/src at 100
    // and app/docs at 250 give app at 250.
    auto [it, added] = table.try_emplace(*root, t);
    if (!added) it->second = std::max(it->second, t);
  }
  std::vector<DiscoveredProject> out;
  for (const auto& [root, t] : table) {
    DiscoveredProject d;
    d.path = text::lossy_utf8(root.string());
    const std::string name = root.filename().string();
    d.name = text::is_utf8(name) ? name : "project";
    d.branch = read_head_branch(root);
    d.last_active_ts = t;
    // A known project is marked rather than left out, so it still takes one of the places under
    // the cap.
    d.already_imported = std::ranges::any_of(
        registered, [&](const stdfs::path& k) { return k == root || git::same_path(k, root); });
    out.push_back(std::move(d));
  }
  // Newest first, then by name regardless of case. The entries arrive in path order from the map,
  // and the stable sort keeps that order for equal times and names, so the result does not depend
  // on the order of the sources.
  std::ranges::stable_sort(out, [](const DiscoveredProject& a, const DiscoveredProject& b) {
    if (a.last_active_ts != b.last_active_ts) return a.last_active_ts > b.last_active_ts;
    return lower_name(a.name) < lower_name(b.name);
  });
  if (out.size() > kMaxProposals) out.resize(kMaxProposals);
  return out;
}

}  // namespace talvo::discover
