/*
 * Presents a hub folder and the worktrees mounted on it as one tree, where the first part of a
 * relative path may be a mount's alias. Registry records are first turned into targets (alias,
 * folder, git or not), and the listing, reading and search functions then work on those targets
 * and the disk without the registry. Listing and reading go through one path resolver, which picks
 * the base folder and keeps the result below it. Searches gather each source on its own thread,
 * put the alias before the paths found in a mount, and share the limited places out among the
 * sources.
 */
#include "tasks/records/hub_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/sync/locks.h"
#include "base/sync/threads.h"
#include "git/git.h"
#include "tasks/records/task_hub.h"
#include "workspace/files.h"

namespace talvo::task_hub {

using error::Error;

namespace {
namespace hub_files {

// Whether `p` can be stated (links followed).
bool has_metadata(const stdfs::path& p) {
  // Any failure of stat gives false, so a link whose target is gone counts as absent, and so does
  // a path behind a folder this process may not enter.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The path must exist. Both sides of a `lies_under` test come from canonicalisation, as the
// comparison is on text alone and a link left in either side would make it meaningless.
Result<stdfs::path> canonical_folder(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path out = stdfs::canonical(p, ec);
  if (ec) return fail(Error::from_io(ec, p));
  return out;
}

// Whether `inner` is `root` or lies below it, compared component by component.
bool lies_under(const stdfs::path& inner, const stdfs::path& root) {
  // Whole components are compared: "/a/bc" is not under "/a/b", though a plain string prefix test
  // would say so.
  auto in = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++in) {
    if (r->empty()) continue;  // a trailing separator
    if (in == inner.end() || *in != *r) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string last_component(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Shorter paths first, then byte order.
bool shorter_first(const std::string* a, const std::string* b) {
  if (a->size() != b->size()) return a->size() < b->size();
  return *a < *b;
}

// The `keep` first paths of `paths` in browse order.
std::vector<const std::string*> browse_order(const std::vector<std::string>& paths, std::size_t keep) {
  // The result points into `paths`, which must outlive it and stay unchanged. Only the first
  // `keep` places are sorted, which spares ordering a whole repository to show a few files.
  std::vector<const std::string*> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(&p);
  keep = std::min(keep, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(), shorter_first);
  out.resize(keep);
  return out;
}

// Runs job(0) .. job(n - 1), each on a thread of its own, all started before any is awaited, and
// gives their results in index order. A job whose thread the system refuses runs on the calling
// thread once the others are under way; a job that faults gives an empty result.
template <class T, class Job>
std::vector<T> on_own_threads(std::string_view name, std::size_t n, const Job& job) {
  struct Pending {
    sync::Mutex<sync::Unordered<"hub file jobs">> mu;
    sync::CondVar done;
    std::size_t left = 0;
    std::vector<T> out;
  };
  // The state is owned jointly with the threads: the last one may still be releasing the mutex
  // when the caller has its results and returns, and locals on the caller's stack would be gone by
  // then.
  auto pending = std::make_shared<Pending>();
  pending->left = n;
  pending->out.resize(n);
  // The job is not touched after its result is handed over, so the caller may return once every
  // result is in, even while the threads are still winding down.
  const auto run = [&job, pending](std::size_t i) {
    T result{};
    // A job that faults must still reach the countdown below, or the caller would wait forever;
    // whatever it had stored is replaced with an empty result.
    if (sync::contain([&] { result = job(i); })) result = T{};
    std::lock_guard lock(pending->mu);
    pending->out[i] = std::move(result);
    if (--pending->left == 0) pending->done.notify_all();
  };
  std::vector<std::size_t> refused;
  for (std::size_t i = 0; i < n; ++i) {
    if (!sync::try_spawn(name, [run, i] { run(i); })) refused.push_back(i);
  }
  // Run only after every spawn was tried, so that work on this thread does not delay the start of
  // the others. The count started at `n`, so the wait below needs these results as well.
  for (const std::size_t i : refused) run(i);
  std::unique_lock lock(pending->mu);
  // With `n` at 0 the condition holds at once and an empty vector is returned. `job` is captured
  // by reference, which is sound only because this wait outlasts its last use.
  pending->done.wait(lock, [&] { return pending->left == 0; });
  return std::move(pending->out);
}

// The files of one target as hub-relative paths; none when its folder is gone or cannot be listed.
std::vector<std::string> target_files(const MountTarget& target) {
  std::vector<std::string> files;
  if (!has_metadata(target.path)) return files;
  if (target.is_git) {
    auto listed = git::list_repo_files(target.path);
    // A failed listing gives no files instead of an error, so one broken mount does not spoil a
    // search over the others.
    if (!listed) return files;
    files = std::move(*listed);
  } else {
    git::walk_files_safe(target.path, target.path, files);
  }
  // The alias in front makes the path one that `resolve_hub_path` can map back to this target.
  for (auto& f : files) f = fmt::format("{}/{}", target.alias, f);
  return files;
}

// The hits of one source of a content search, found in `dir`: through git for a repository's work
// tree, else in the files of a walk; every path behind `prefix` when one is given. None when the
// folder of a target is gone or the search fails.
std::vector<protocol::GrepHit> source_hits(const stdfs::path& dir, const std::string* prefix, bool try_git,
                                           std::string_view query, std::size_t limit) {
  // Only a target's folder is tested here; the hub folder comes without a prefix and its presence
  // was checked by `grep_files_with_meta`.
  if (prefix != nullptr && !has_metadata(dir)) return {};
  Result<std::vector<protocol::GrepHit>> found;
  // A target of a git project whose folder is not a git work tree falls through to the walk, so
  // its files are still searched.
  if (try_git && git::is_git(dir)) {
    found = git::grep_files(dir, query, limit);
  } else {
    std::vector<std::string> files;
    git::walk_files_safe(dir, dir, files);
    found = git::grep_paths(dir, query, files, limit);
  }
  if (!found) return {};
  if (prefix != nullptr) {
    for (auto& hit : *found) hit.path = fmt::format("{}/{}", *prefix, hit.path);
  }
  return std::move(*found);
}

// How many of `n` places each source gets: rounds of an equal share of what is left among the
// sources that still have hits not granted, at least one place each, in source order.
std::vector<std::size_t> fair_quotas(const std::vector<std::size_t>& counts, std::size_t n) {
  // For counts {10, 1, 5} and `n` = 9, the first round shares 9 / 3 = 3 and grants 3, 1 and 3. The
  // 2 places left go to the two sources still short, one each, which ends at {4, 1, 4}.
  std::vector<std::size_t> quota(counts.size(), 0);
  std::size_t budget = n;
  for (bool grew = true; grew && budget > 0;) {
    grew = false;
    std::size_t active = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) active += quota[i] < counts[i] ? 1 : 0;
    if (active == 0) break;
    // With fewer places than active sources the division gives 0; the minimum of 1 keeps the
    // rounds moving, and the earlier sources take what is left.
    const std::size_t share = std::max<std::size_t>(budget / active, 1);
    for (std::size_t i = 0; i < counts.size() && budget > 0; ++i) {
      if (quota[i] >= counts[i]) continue;
      const std::size_t add = std::min({share, counts[i] - quota[i], budget});
      quota[i] += add;
      budget -= add;
      grew = grew || add > 0;
    }
  }
  return quota;
}

}  // namespace hub_files
}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths

Result<std::vector<std::string>> hub_rel_parts(std::string_view rel) {
  // Splits on both kinds of slash and drops empty and "." parts, so "./web//src" gives {"web",
  // "src"}, and "" or "." gives an empty list, which stands for the hub folder itself.
  const auto refuse = [&] { return fail(Error::outside_worktree(stdfs::path(std::string(rel)))); };
  if (rel.starts_with('/') || rel.starts_with('\\') || rel.starts_with('~') ||
      stdfs::path(std::string(rel)).is_absolute())
    return refuse();
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    const std::size_t sep = std::min(rel.find_first_of("/\\", pos), rel.size());
    const std::string_view part = rel.substr(pos, sep - pos);
    pos = sep + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." may not remove the first part, since that part chooses between a mount and the hub
      // folder: "web/src/.." becomes {"web"}, while "web/.." is refused. This is done on the text,
      // before links are followed.
      if (parts.size() < 2) return refuse();
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return parts;
}

// A refused path gives false, the same as a path to something inside the hub.
bool is_hub_root_rel(std::string_view rel) {
  const auto parts = hub_rel_parts(rel);
  return parts && parts->empty();
}

Result<stdfs::path> resolve_hub_path(const stdfs::path& hub_dir, std::span<const MountTarget> targets,
                                     std::string_view rel) {
  if (!hub_files::has_metadata(hub_dir)) return fail(Error::lost());
  auto parts = hub_rel_parts(rel);
  if (!parts) return fail(std::move(parts.error()));
  if (parts->empty()) return hub_files::canonical_folder(hub_dir);

  // Mounts are looked up first, so an alias hides an entry of the same name in the hub folder.
  const auto target =
      std::ranges::find_if(targets, [&](const MountTarget& t) { return t.alias == parts->front(); });
  std::size_t skip = 0;
  Result<stdfs::path> base;
  if (target != targets.end()) {
    if (!hub_files::has_metadata(target->path)) return fail(Error::lost());
    base = hub_files::canonical_folder(target->path);
    // The alias is not a folder below the mount: with "web" mounted from "/repos/web", the path
    // "web/src/a.ts" leads to "/repos/web/src/a.ts".
    skip = 1;
  } else {
    base = hub_files::canonical_folder(hub_dir);
  }
  if (!base) return fail(std::move(base.error()));

  stdfs::path candidate = *base;
  for (std::size_t i = skip; i < parts->size(); ++i) candidate /= (*parts)[i];
  std::error_code ec;
  // Canonicalising follows the links of the whole path, so the test below sees where the file
  // really is. It also requires the file to exist, so this function cannot name a file yet to be
  // created.
  stdfs::path found = stdfs::canonical(candidate, ec);
  if (ec) return fail(Error::io(fmt::format("no such file: {}", rel)));
  // The limit is the chosen base, not the hub as a whole: a link from one mount into another, or
  // from the hub folder into a mount's folder outside it, is refused.
  if (!hub_files::lies_under(found, *base)) return fail(Error::outside_worktree(found));
  return found;
}

// ---------------------------------------------------------------------------------------------
// Targets

std::optional<MountTarget> find_mount_targets(const registry::Registry& registry,
                                              const registry::TaskMount& mount) {
  // Without a worktree record there is no folder to serve, hence no target. A missing project only
  // makes the target a non-git one. The disk is not consulted here.
  const auto worktree = registry.worktree(mount.worktree_id);
  if (!worktree) return std::nullopt;
  const auto project = registry.project(mount.project_id);
  return MountTarget{mount.alias, (*worktree)->path,
                     project && (*project)->kind == protocol::ProjectKind::git};
}

std::vector<MountTarget> mount_targets_for_task(const registry::Registry& registry,
                                                std::string_view task_id) {
  // An unknown task or one without a hub gives an empty list. Mounts keep their recorded order,
  // which later sets the order of the search sources.
  std::vector<MountTarget> out;
  const auto task = registry.task(task_id);
  if (!task || !(*task)->hub) return out;
  for (const auto& mount : (*task)->hub->mounts) {
    if (auto target = find_mount_targets(registry, mount)) out.push_back(std::move(*target));
  }
  return out;
}

std::vector<MountTarget> mount_targets_for_projects(const registry::Registry& registry,
                                                    std::span<const std::string> project_refs,
                                                    bool all_projects) {
  // Points into `registry`, which must not change while this runs. Named projects win over
  // `all_projects` and may be hidden ones; references that resolve to nothing are dropped, and two
  // that resolve to the same project count once.
  std::vector<const registry::ProjectRec*> chosen;
  if (!project_refs.empty()) {
    for (const auto& ref : project_refs) {
      const auto* project = registry.resolve_project(ref);
      if (project != nullptr && std::ranges::find(chosen, project) == chosen.end()) chosen.push_back(project);
    }
  } else if (all_projects) {
    for (const auto& project : registry.projects) {
      if (!project.hidden) chosen.push_back(&project);
    }
  }

  std::vector<MountTarget> out;
  std::set<std::string, std::less<>> given;  // the aliases of the targets so far
  for (const auto* project : chosen) {
    if (project->worktrees.empty()) continue;
    // One worktree stands for the project: the main one, else the first recorded.
    const auto main = std::ranges::find_if(project->worktrees, &registry::WorktreeRec::is_main);
    const registry::WorktreeRec& picked =
        main != project->worktrees.end() ? *main : project->worktrees.front();
    // Skipped before an alias is made, so a project that is left out takes no alias from a later
    // one.
    if (picked.lost || !hub_files::has_metadata(picked.path)) continue;
    std::string alias = unique_alias_checking(given, *project);
    given.insert(alias);
    out.push_back({std::move(alias), picked.path, project->kind == protocol::ProjectKind::git});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Listing and reading

Result<std::vector<protocol::FileEntry>> list_files(const stdfs::path& hub_dir,
                                                    std::span<const MountTarget> targets,
                                                    std::string_view rel) {
  // Lists what the folder holds on disk; mounts are not added to the listing of the hub's root.
  if (!hub_files::has_metadata(hub_dir)) return fail(Error::lost());
  auto folder = resolve_hub_path(hub_dir, targets, rel);
  if (!folder) return fail(std::move(folder.error()));
  std::error_code ec;
  if (!stdfs::is_directory(*folder, ec))
    return fail(Error::io(fmt::format("not a directory: {}", text::lossy_utf8(folder->native()))));
  // Entry paths are built from the cleaned request, not from the resolved folder, so inside a
  // mount they still begin with its alias and can be passed back in.
  const auto parts = hub_rel_parts(rel);
  const std::string prefix = parts ? hub_files::joined(*parts) : std::string();

  std::vector<protocol::FileEntry> out;
  stdfs::directory_iterator it(*folder, ec);
  if (ec) return fail(Error::from_io(ec, *folder));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::from_io(ec, *folder));
    std::string name = text::lossy_utf8(it->path().filename().native());
    // Matches by name alone, so it covers the ".git" folder of a repository as well as the ".git"
    // file of a linked worktree.
    if (name == ".git") continue;
    std::error_code status_ec;  // a broken link has no status: it is left out like a socket
    const auto status = it->status(status_ec);
    const bool folder_entry = stdfs::is_directory(status);
    if (!folder_entry && !stdfs::is_regular_file(status)) continue;
    protocol::FileEntry entry;
    entry.path = prefix.empty() ? name : fmt::format("{}/{}", prefix, name);
    entry.name = std::move(name);
    entry.folder = folder_entry;
    out.push_back(std::move(entry));
  }
  // A failed step may leave the iterator at its end, which stops the loop before the check inside
  // it; the error is caught here.
  if (ec) return fail(Error::from_io(ec, *folder));
  protocol::sort_listing(out);
  // Cut after sorting, so the entries kept are the first in listing order, not whichever the disk
  // gave first.
  if (out.size() > kHubListCap) out.resize(kHubListCap);
  return out;
}

Result<protocol::FileBody> read_file(const stdfs::path& hub_dir, std::span<const MountTarget> targets,
                                     std::string_view rel, std::uint64_t max_bytes,
                                     std::optional<std::uint32_t> fit) {
  // An empty path would resolve to the hub folder, so it is turned away before that. Absolute and
  // "~" paths go to `files::read_path` and are not matched against the mounts.
  if (rel.empty()) return fail(Error::io("not a file"));
  if (rel.starts_with('~') || stdfs::path(std::string(rel)).is_absolute())
    return files::read_path(hub_dir, rel, max_bytes, fit);
  auto resolved = resolve_hub_path(hub_dir, targets, rel);
  if (!resolved) return fail(std::move(resolved.error()));
  return files::read_abs_path(*resolved, rel, max_bytes, fit);
}

// ---------------------------------------------------------------------------------------------
// Search

Result<std::vector<protocol::FileEntry>> search_mount_targets(
    const std::optional<stdfs::path>& hub_dir, std::span<const MountTarget> targets, std::string_view query,
    std::size_t limit, const std::optional<std::string>& prefer_alias) {
  // Without a hub folder only the targets are searched.
  if (hub_dir && !hub_files::has_metadata(*hub_dir)) return fail(Error::lost());
  std::vector<protocol::FileEntry> out;
  if (limit == 0) return out;

  // Each mount is listed, and its paths scored, on a thread of its own, while the hub folder is.
  struct Listed {
    std::vector<std::string> paths;
    std::vector<std::pair<std::size_t, git::FuzzyMatch>> matches;  // by index into `paths`
  };
  auto mounts = hub_files::on_own_threads<Listed>("hub-list", targets.size(), [&](std::size_t i) {
    Listed listed{hub_files::target_files(targets[i]), {}};
    if (!query.empty()) {
      // Each job builds its own scorer, so no scorer is shared between threads.
      git::FuzzyScorer scorer(query);
      for (std::size_t k = 0; k < listed.paths.size(); ++k) {
        if (auto match = scorer.score(listed.paths[k])) listed.matches.emplace_back(k, std::move(*match));
      }
    }
    return listed;
  });
  std::vector<std::string> hub_paths;
  // Runs on the calling thread after `on_own_threads` has returned, which means all mounts are
  // listed by now.
  if (hub_dir) git::walk_files_safe(*hub_dir, *hub_dir, hub_paths);

  const auto entry = [](const std::string& path) {
    return protocol::FileEntry{hub_files::last_component(path), path, false, {}};
  };

  if (!query.empty()) {
    // The slash keeps alias "web" from also preferring the files of "web2".
    const std::string preferred = prefer_alias ? fmt::format("{}/", *prefer_alias) : std::string();
    struct Scored {
      std::int32_t score;
      bool preferred;
      const std::string* path;
      std::vector<std::uint32_t> hits;
    };
    // Entries point into `hub_paths` and `mounts`, so neither may be changed until the results are
    // copied out.
    std::vector<Scored> scored;
    const auto add = [&](const std::string& path, git::FuzzyMatch&& match) {
      scored.push_back(
          {match.score, prefer_alias && path.starts_with(preferred), &path, std::move(match.hits)});
    };
    git::FuzzyScorer scorer(query);
    for (const auto& path : hub_paths) {
      if (auto match = scorer.score(path)) add(path, std::move(*match));
    }
    for (auto& mount : mounts) {
      for (auto& [k, match] : mount.matches) add(mount.paths[k], std::move(match));
    }
    // The preferred alias only breaks ties: a better score elsewhere still comes first. Path
    // length and byte order settle the rest, so the order does not depend on which thread finished
    // first.
    const auto better = [](const Scored& a, const Scored& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.preferred != b.preferred) return a.preferred;
      return hub_files::shorter_first(a.path, b.path);
    };
    const std::size_t keep = std::min(limit, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                      better);
    out.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
      out.push_back(entry(*scored[i].path));
      out.back().hits = std::move(scored[i].hits);
    }
    return out;
  }

  // A browse list: a glimpse of the hub folder, then the mounts in turn, then the rest of the hub.
  const auto hub_list = hub_files::browse_order(hub_paths, limit);
  // `lists` has the same indexes as `targets`, which the rotation below relies on. No list needs
  // more than `limit` paths, as the whole answer holds no more.
  std::vector<std::vector<const std::string*>> lists;
  for (const auto& mount : mounts) lists.push_back(hub_files::browse_order(mount.paths, limit));
  if (prefer_alias) {
    const auto front =
        std::ranges::find_if(targets, [&](const MountTarget& t) { return t.alias == *prefer_alias; });
    if (front != targets.end()) {
      const auto at = lists.begin() + (front - targets.begin());
      // Brings the preferred mount to the front and keeps the others in order: {a, b, c} with c
      // preferred becomes {c, a, b}.
      std::rotate(lists.begin(), at, at + 1);
    }
  }
  const std::size_t lead = std::min<std::size_t>(2, hub_list.size());
  for (std::size_t i = 0; i < lead && out.size() < limit; ++i) out.push_back(entry(*hub_list[i]));
  // Round r takes the path at index r of every mount that has one. With limit 6, hub files h1 to
  // h3, one mount with a1 to a3 and another with b1, the answer is h1, h2, a1, b1, a2, a3.
  for (std::size_t round = 0; out.size() < limit; ++round) {
    bool any = false;
    for (const auto& list : lists) {
      if (round >= list.size() || out.size() >= limit) continue;
      out.push_back(entry(*list[round]));
      any = true;
    }
    // Every mount is used up; without this exit the loop would not end while places are left.
    if (!any) break;
  }
  for (std::size_t i = lead; i < hub_list.size() && out.size() < limit; ++i)
    out.push_back(entry(*hub_list[i]));
  return out;
}

Result<GrepOutcome> grep_files_with_meta(const stdfs::path& hub_dir, std::span<const MountTarget> targets,
                                         std::string_view query, std::size_t limit) {
  if (!hub_files::has_metadata(hub_dir)) return fail(Error::lost());
  GrepOutcome outcome;
  // An empty query finds nothing and is not an error, but a missing hub folder is reported first.
  if (query.empty() || limit == 0) return outcome;
  const std::size_t n = std::min(limit, kHubGrepCap);

  // Source 0 is the hub folder, source i + 1 the target i.
  auto found = hub_files::on_own_threads<std::vector<protocol::GrepHit>>(
      "hub-grep", targets.size() + 1, [&](std::size_t i) {
        // One hit more than can be shown is asked for: getting it proves that the source had more,
        // without counting them all. The hub folder is searched by a walk, not through git.
        if (i == 0) return hub_files::source_hits(hub_dir, nullptr, false, query, n + 1);
        const MountTarget& t = targets[i - 1];
        return hub_files::source_hits(t.path, &t.alias, t.is_git, query, n + 1);
      });
  std::vector<std::size_t> counts;
  std::size_t total = 0;
  for (auto& hits : found) {
    if (hits.size() > n) {
      hits.resize(n);
      outcome.truncated = true;
    }
    counts.push_back(hits.size());
    total += hits.size();
  }
  std::vector<std::size_t> quotas = counts;
  // With `n` at 100, 100 hits in the hub folder and 20 in a mount, the first round grants 50 and
  // 20 and the second gives the hub the other 30, so 80 and 20 are returned.
  if (total > n) {
    quotas = hub_files::fair_quotas(counts, n);
    outcome.truncated = true;
  }
  for (std::size_t s = 0; s < found.size(); ++s) {
    // Each source gives its first hits up to its quota, and the sources follow one another: the
    // hub folder, then the targets in order.
    outcome.hits.insert(outcome.hits.end(), std::make_move_iterator(found[s].begin()),
                        std::make_move_iterator(found[s].begin() + static_cast<std::ptrdiff_t>(quotas[s])));
  }
  return outcome;
}

}  // namespace talvo::task_hub
