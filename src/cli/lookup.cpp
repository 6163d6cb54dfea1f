/*
 * Turns what a user typed, or the process's own surroundings, into an agent, worktree or project
 * of a snapshot, and builds the short texts that name them. The functions keep no state: each
 * works on the snapshot it is given. Worktree searches go through all_worktrees, which adds task
 * hubs to the project worktrees, so both kinds are matched alike. Where a key can match in several
 * ways, find_agent, pick_worktree and pick_project finish a stricter pass over the whole list
 * before trying a looser one.
 */
#include "cli/lookup.h"

#include <algorithm>
#include <system_error>

#include "base/common/env.h"
#include "base/common/text.h"
#include "cli/args.h"
#include "cli/read_json.h"
#include "cli/run.h"
#include "cli/tasks.h"

namespace talvo::cli {

namespace stdfs = std::filesystem;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Resolves symlinks and relative parts, which needs the path to exist. The error_code overload
// turns a missing or unreadable path into nullopt instead of an exception.
std::optional<stdfs::path> canonical_or_none(const stdfs::path& p) {
  if (p.empty()) return std::nullopt;
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

std::size_t components(const stdfs::path& p) {
  return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

// True when `inner` is `outer` or lies below it, component by component.
bool within(const stdfs::path& inner, const stdfs::path& outer) {
  // Comparing components rather than text keeps "/a/bc" out of "/a/b", because "bc" differs from
  // "b". The end test must come before *i is read, as `inner` may be the shorter path.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return text::ascii_lower(a) == text::ascii_lower(b);
}

}  // namespace

// Takes the first eight hex digits wherever they stand, skipping other characters, in lower case:
// "12AB-34CD-56" gives "12ab34cd". An id with no hex digit at all is returned whole, lowercased.
std::string short_id(std::string_view id) {
  std::string out;
  for (const char c : id) {
    if (!is_hex(c)) continue;
    out += c;
    if (out.size() == 8) break;
  }
  return text::ascii_lower(out.empty() ? id : std::string_view(out));
}

// Returns copies, project worktrees first and hubs after them; worktree_containing's choice
// between equals depends on that order.
std::vector<Json> all_worktrees(const Json& snap) {
  std::vector<Json> out;
  for (const Json& p : array_of(snap, "projects")) {
    for (const Json& w : array_of(p, "worktrees")) out.push_back(w);
  }
  for (const Json& t : array_of(snap, "tasks")) {
    const Json& hub = member(t, "hub");
    if (!hub.is_object()) continue;
    const std::string root = s(hub, "root_worktree_id");
    if (root.empty()) continue;
    // A hub is given the shape of a worktree, with the task's title as its name, so callers can
    // read the same keys from either. A hub without a root id is left out above, as nothing could
    // refer to it.
    out.push_back(Json{{"id", root},
                       {"name", task_title(t)},
                       {"path", s(hub, "root_dir")},
                       {"is_main", false},
                       {"lost", false},
                       {"task", s(t, "id")}});
  }
  return out;
}

// An id that matches no worktree is returned as it is, so agent lines still show something.
std::string tree_of(const Json& snap, std::string_view worktree_id) {
  for (const Json& w : all_worktrees(snap)) {
    if (s(w, "id") == worktree_id) return s(w, "name");
  }
  return std::string(worktree_id);
}

std::string label(const Json& snap, const Json& agent) {
  return short_id(s(agent, "id")) + " (" + tree_of(snap, s(agent, "worktree_id")) + ")";
}

std::string agent_summary(const Json& agent) {
  std::string t = s(agent, "title_override");
  if (t.empty()) t = s(agent, "summary");
  return text::one_line(t, 24);
}

std::string agent_line(const Json& snap, const Json& agent) {
  std::string summary = agent_summary(agent);
  if (summary.empty()) summary = "\u2014";
  const Json& starting = member(agent, "starting");
  // Only a real boolean true replaces the status; the type is tested first because get<bool>
  // throws on other types.
  const std::string status = starting.is_boolean() && starting.get<bool>() ? "starting" : s(agent, "status");
  std::string queued;
  const Json& q = member(agent, "queue_len");
  if (q.is_number_integer() && q.get<std::int64_t>() > 0)
    queued = "  queued=" + std::to_string(q.get<std::int64_t>());
  return "agent " + short_id(s(agent, "id")) + "  " + summary + "  " + s(agent, "backend") + "  " +
         tree_of(snap, s(agent, "worktree_id")) + "  " + status + queued + "\n";
}

// Full ids are tried on all agents before short ones, so a complete id can't lose to an earlier
// agent with the same first eight digits. The key is shortened as well, so "12ab34cd-56" finds an
// id starting "12ab34cd", but "12ab" does not.
std::optional<Json> find_agent(const Json& snap, std::string_view key) {
  const Json& agents = array_of(snap, "agents");
  const std::string k = text::ascii_lower(text::trim(key));
  for (const Json& a : agents) {
    const Json& id = member(a, "id");
    if (id.is_string() && text::ascii_lower(id.get<std::string>()) == k) return a;
  }
  const std::string ks = short_id(k);
  for (const Json& a : agents) {
    const Json& id = member(a, "id");
    if (id.is_string() && short_id(id.get<std::string>()) == ks) return a;
  }
  return std::nullopt;
}

// Returns the first worktree in list order whose id, path or name equals the key exactly. Unlike
// pick_worktree, it neither consults the file system nor reports a name shared by several.
std::optional<Json> find_worktree(const Json& snap, std::string_view key) {
  for (const Json& w : all_worktrees(snap)) {
    for (const char* field : {"id", "path", "name"}) {
      const Json& v = member(w, field);
      if (v.is_string() && v.get<std::string>() == key) return w;
    }
  }
  return std::nullopt;
}

Result<Json> pick_worktree(const Json& snap, std::string_view key) {
  const std::vector<Json> all = all_worktrees(snap);
  for (const Json& w : all) {
    if (member(w, "id").is_string() && s(w, "id") == key) return w;
    if (s(w, "path") == key) return w;
  }
  // Lets another spelling of a folder match, such as "." or a symlink, by comparing resolved
  // paths. A key that doesn't exist on disk goes straight on to names.
  if (std::error_code ec; stdfs::exists(stdfs::path(key), ec)) {
    if (const auto k = canonical_or_none(stdfs::path(key))) {
      for (const Json& w : all) {
        const auto c = canonical_or_none(stdfs::path(s(w, "path")));
        if (c && *c == *k) return w;
      }
    }
  }
  // The pointers refer into `all`, which must not change while they are in use. Names come last
  // and must be unique; otherwise the error lists the paths to choose from.
  std::vector<const Json*> named;
  for (const Json& w : all) {
    const Json& n = member(w, "name");
    if (n.is_string() && n.get<std::string>() == key) named.push_back(&w);
  }
  if (named.empty()) return error_text("no such worktree: " + std::string(key));
  if (named.size() == 1) return *named.front();
  std::string paths;
  for (const Json* w : named) {
    if (!paths.empty()) paths += ", ";
    paths += s(*w, "path");
  }
  return error_text(std::to_string(named.size()) + " worktrees are called " + std::string(key) +
                    "; pass the path instead: " + paths);
}

std::optional<Json> worktree_containing(const Json& snap, const stdfs::path& dir) {
  const auto here = canonical_or_none(dir);
  if (!here) return std::nullopt;
  std::optional<Json> best;
  std::size_t best_depth = 0;
  for (const Json& w : all_worktrees(snap)) {
    const auto c = canonical_or_none(stdfs::path(s(w, "path")));
    if (!c || !within(*here, *c)) continue;
    const std::size_t depth = components(*c);
    // The deepest enclosing worktree wins: from /r/wt/src, /r/wt beats /r. Equal depth means the
    // same folder, and then the later entry is taken.
    if (!best || depth >= best_depth) {
      best = w;
      best_depth = depth;
    }
  }
  return best;
}

std::optional<Json> cwd_worktree(const Json& snap) {
  std::error_code ec;
  const stdfs::path here = stdfs::current_path(ec);
  if (ec) return std::nullopt;
  return worktree_containing(snap, here);
}

// Goes from VESK_AGENT_ID to the agent and then to its worktree; a gap at any step gives nullopt.
std::optional<Json> own_worktree(const Json& snap) {
  const auto id = env::var("VESK_AGENT_ID");
  if (!id) return std::nullopt;
  const auto agent = find_agent(snap, *id);
  if (!agent) return std::nullopt;
  const std::string wt = s(*agent, "worktree_id");
  for (const Json& w : all_worktrees(snap)) {
    if (s(w, "id") == wt) return w;
  }
  return std::nullopt;
}

std::string project_name(const Json& snap, std::string_view project_id) {
  for (const Json& p : array_of(snap, "projects")) {
    if (member(p, "id").is_string() && s(p, "id") == project_id) return s(p, "name");
  }
  return std::string(project_id);
}

// Without an argument, the project is the one listing the calling agent's worktree, so a hub that
// no project lists ends in an error. With one, id, path, folder name and project name are tried in
// that order, each over all projects.
Result<std::string> pick_project(const Json& snap, const std::optional<std::string>& arg) {
  const Json& projects = array_of(snap, "projects");
  if (!arg) {
    const auto own = own_worktree(snap);
    if (!own) return error_text("no worktree: run this inside a Vesk agent");
    const std::string wt = s(*own, "id");
    for (const Json& p : projects) {
      for (const Json& w : array_of(p, "worktrees")) {
        if (s(w, "id") == wt) return s(p, "id");
      }
    }
    return error_text("no project for this worktree");
  }
  const std::string k(text::trim(*arg));
  const auto ck = canonical_or_none(stdfs::path(k));
  // The pointer returned refers into the snapshot, so it holds only as long as `snap` does.
  const auto first = [&](auto&& matches) -> const Json* {
    for (const Json& p : projects) {
      if (matches(p)) return &p;
    }
    return nullptr;
  };
  const Json* found = first([&](const Json& p) { return member(p, "id").is_string() && s(p, "id") == k; });
  if (!found) {
    found = first([&](const Json& p) {
      const Json& path = member(p, "path");
      if (!path.is_string()) return false;
      const std::string ps = path.get<std::string>();
      // Only the typed path is resolved; the stored one is compared as written.
      return ps == k || (ck && stdfs::path(ps) == *ck);
    });
  }
  if (!found) {
    found = first([&](const Json& p) {
      const Json& path = member(p, "path");
      if (!path.is_string()) return false;
      stdfs::path pp(path.get<std::string>());
      // "/a/b/" names the folder b, as "/a/b" does.
      while (pp.filename().empty() && pp.has_relative_path()) pp = pp.parent_path();
      // The loop stops at "/", which has no relative part and so no folder name to match; ".."
      // names no folder either.
      if (pp.filename().empty() || pp.filename() == "..") return false;
      return ascii_iequal(text::lossy_utf8(pp.filename().native()), k);
    });
  }
  if (!found) {
    found =
        first([&](const Json& p) { return member(p, "name").is_string() && ascii_iequal(s(p, "name"), k); });
  }
  if (!found) return error_text("no such project: " + *arg + " (see `vesk projects`)");
  return s(*found, "id");
}

}  // namespace talvo::cli
