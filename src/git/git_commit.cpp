// Commits, staging, revert and discard on a worktree, and the test of whether a branch's work has
// reached its base (contained, merge-neutral, cherry-picked or squash-merged).
#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/common/env.h"
#include "base/common/text.h"
#include "base/sync/run_indexed.h"
#include "base/sync/single_flight.h"
#include "base/system/fs.h"
#include "git/git.h"
#include "git/git_detail.h"

namespace talvo::git {

using error::Error;
using impl::Clock;

namespace {

Result<void> run(const stdfs::path& dir, const Args& args) {
  if (auto out = git(dir, args); !out) return fail(std::move(out.error()));
  return {};
}

// The refs a branch's base may be found under, most specific first.
std::vector<std::string> base_candidates(std::string_view branch, const std::optional<std::string>& base) {
  std::vector<std::string> out;
  if (!base) {
    out = {"refs/remotes/origin/HEAD", "refs/heads/main", "refs/heads/master"};
  } else {
    std::string_view b = *base;
    if (b.starts_with("refs/remotes/")) {
      b.remove_prefix(13);
    } else if (b.starts_with("refs/heads/")) {
      b.remove_prefix(11);
    }
    const std::string name(b);
    out = {"refs/heads/" + name, "refs/remotes/" + name,
           b.starts_with("origin/") ? "refs/heads/" + name.substr(7) : "refs/remotes/origin/" + name};
  }
  const std::string own = "refs/heads/" + std::string(branch);
  std::erase(out, own);
  return out;
}

// Whether `rev` is contained in `base` patch by patch: every commit `git cherry` lists is "-".
bool patches_in(const stdfs::path& dir, std::string_view base, std::string_view rev) {
  auto out = git(dir, {"cherry", std::string(base), std::string(rev)});
  if (!out || out->empty()) return false;  // a failed run: not merged, which keeps the work
  const auto rows = impl::lines(*out);
  return std::ranges::all_of(rows, [](std::string_view l) { return !l.empty() && l.front() == '-'; });
}

// Whether the branch ever had commits of its own (a branch only created is not "merged").
bool committed_on(const stdfs::path& dir, std::string_view branch) {
  auto out = git(dir, {"reflog", "show", "--format=%gs", "refs/heads/" + std::string(branch)});
  if (!out) return false;
  const auto rows = impl::lines(*out);
  return std::ranges::any_of(
      rows, [](std::string_view l) { return l.starts_with("commit") || l.starts_with("cherry-pick"); });
}

bool merged_into_one(const stdfs::path& dir, std::string_view branch, const std::string& tip,
                     const std::string& base) {
  // A failed run counts as not contained: the other ways of being merged are asked, and a merge
  // git cannot tell keeps the work.
  if (const auto contained = impl::exit_answer(dir, {"merge-base", "--is-ancestor", tip, base});
      contained && *contained) {
    return committed_on(dir, branch);
  }
  auto tree = git(dir, {"rev-parse", base + "^{tree}"});
  auto merged = git(dir, {"merge-tree", "--write-tree", base, tip});
  if (tree && merged) {
    const auto rows = impl::lines(*merged);
    if (!rows.empty() && rows.front() == *tree) return true;
  }
  return merged_into(dir, base, tip);
}

bool fresh_for(const std::optional<impl::MergeEntry>& e, const std::optional<std::string>& base) {
  return e && e->base == base && Clock::now() - e->stamp < impl::fresh_window();
}

// The first line of a small file git keeps; none when it cannot be read or is empty.
std::optional<std::string> first_line(const stdfs::path& file) {
  auto text = fs::read_outside(file);
  if (!text || text->empty()) return std::nullopt;
  std::string line = text->substr(0, text->find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// A path written in one of git's own files, taken relative to the folder holding it.
stdfs::path from_file(const stdfs::path& folder, std::string_view written) {
  const stdfs::path p{std::string(written)};
  return p.is_absolute() ? p : folder / p;
}

// The git folder of the work tree whose top is `dir`: its ".git" folder, or the one its ".git"
// file names (a linked worktree's); none when it has neither.
std::optional<stdfs::path> own_git_dir(const stdfs::path& dir) {
  const stdfs::path dot = dir / ".git";
  std::error_code ec;
  if (stdfs::is_directory(dot, ec)) return dot;
  if (const auto line = first_line(dot); line && line->starts_with("gitdir: "))
    return from_file(dir, std::string_view(*line).substr(8));
  return std::nullopt;
}

// The refs, tips and trees one for-each-ref listed, in its order (by ref name).
struct Listed {
  std::string ref;
  std::string id;
  std::string tree;  // empty when the object is not a commit
};

std::vector<Listed> parse_listed(std::string_view output) {
  std::vector<Listed> out;
  for (const auto line : impl::lines(output)) {
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(' ', first + 1);
    Listed l{std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1)), {}};
    if (second != std::string_view::npos) l.tree = std::string(line.substr(second + 1));
    out.push_back(std::move(l));
  }
  return out;
}

// How a branch's tip stands to one base commit.
enum class Standing : std::uint8_t {
  within,   // the tip is the base or one of its ancestors
  ahead,    // the base is an ancestor of the tip (and not the tip)
  forked,   // neither: each has commits of its own
  unknown,  // the lookup failed or the branch moved meanwhile
};

// Which of `refs` (each with the tip it was read at) for-each-ref lists under `filter`
// ("--merged=<id>" or "--contains=<id>"): listed at that tip, listed at another, or not listed.
// None when the command fails.
std::optional<std::unordered_map<std::string, std::string>> listed_under(
    const stdfs::path& dir, const std::string& filter, const std::vector<std::string>& refs) {
  Args args{"for-each-ref", "--format=%(refname) %(objectname)", filter};
  args.insert(args.end(), refs.begin(), refs.end());
  auto out = git_cmd(dir, args, std::nullopt, {0});
  if (!out) return std::nullopt;
  std::unordered_map<std::string, std::string> found;
  for (auto& l : parse_listed(*out)) found.insert_or_assign(std::move(l.ref), std::move(l.id));
  return found;
}

// Which of `branches` had commits of their own, from one walk over all their reflogs (as
// committed_on reads each); none when that walk fails or prints a line it cannot place.
std::optional<std::set<std::string>> committed_on_all(const stdfs::path& dir,
                                                      const std::vector<std::string>& branches) {
  Args args{"log", "-g", "--format=%gD%x09%gs"};
  for (const auto& b : branches) args.push_back("refs/heads/" + b);
  args.push_back("--");
  auto out = git_cmd(dir, args, std::nullopt, {0});
  if (!out) return std::nullopt;
  std::set<std::string> committed;
  for (const auto line : impl::lines(*out)) {
    if (line.empty()) continue;
    const std::size_t tab = line.find('\t');
    const std::size_t at = line.substr(0, tab).rfind("@{");
    if (tab == std::string_view::npos || at == std::string_view::npos) return std::nullopt;
    const std::string_view ref = line.substr(0, at);
    const std::string_view subject = line.substr(tab + 1);
    if (!ref.starts_with("refs/heads/")) return std::nullopt;
    if (subject.starts_with("commit") || subject.starts_with("cherry-pick"))
      committed.insert(std::string(ref.substr(11)));
  }
  return committed;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Commits and the index

Args system_identity() {
  return {"-c", fmt::format("user.name={}", kSystemName), "-c", fmt::format("user.email={}", kSystemEmail)};
}

Result<std::string> commit_all(const stdfs::path& dir, std::string_view message) {
  const std::string_view msg = text::trim(message);
  if (msg.empty()) return fail(Error::git("Commit message is empty."));
  auto changes = status_changes(dir);
  if (!changes) return fail(std::move(changes.error()));
  if (changes->empty()) return fail(Error::git("Nothing to commit."));
  if (std::ranges::any_of(*changes, [](const auto& c) { return c.status == "U"; })) {
    return fail(Error::git("Unresolved conflicts."));
  }
  if (std::ranges::none_of(*changes, [](const auto& c) { return c.staged; })) {
    if (auto ok = run(dir, {"add", "-A"}); !ok) return fail(std::move(ok.error()));
  }
  if (auto out = git_cmd(dir, {"commit", "-F", "-"}, msg, {0}); !out) return fail(std::move(out.error()));
  return git(dir, {"rev-parse", "--short", "HEAD"});
}

Result<void> stage(const stdfs::path& dir, const std::optional<std::string>& path, bool on) {
  if (!path) return run(dir, on ? Args{"add", "-A"} : Args{"reset", "-q"});
  if (auto ok = impl::request_path(dir, *path); !ok) return fail(std::move(ok.error()));
  return run(dir, impl::literal_paths(on ? Args{"add", "--", *path} : Args{"reset", "-q", "--", *path}));
}

Result<std::string> revert(const stdfs::path& dir, std::string_view commit) {
  if (auto ok = impl::check_rev(commit); !ok) return fail(std::move(ok.error()));
  auto changes = status_changes(dir);
  if (!changes) return fail(std::move(changes.error()));
  if (!changes->empty()) return fail(Error::git("Commit or discard your changes before reverting."));
  auto id = impl::verify_commit(dir, commit);
  if (!id) return fail(std::move(id.error()));
  if (auto out = git(dir, {"revert", "--no-edit", "--end-of-options", *id}); !out) {
    (void)git(dir, {"revert", "--abort"});
    return fail(std::move(out.error()));
  }
  return git(dir, {"rev-parse", "--short", "HEAD"});
}

Result<void> discard(const stdfs::path& dir, const std::optional<std::string>& path) {
  if (!path) {
    if (auto ok = run(dir, {"reset", "-q", "--hard", "HEAD"}); !ok) return ok;
    return run(dir, {"clean", "-fdq"});
  }
  // Checked before any git run: the path must not leave the worktree through a link, nor name
  // the repository's own files.
  auto full = impl::request_path(dir, *path);
  if (!full) return fail(std::move(full.error()));
  const std::string& p = *path;
  // Only what git shows as changed is thrown away; an ignored or unchanged file stays.
  auto changes = git_cmd(
      dir, impl::literal_paths({"--no-optional-locks", "status", "--porcelain=v1", "-z", "-uall", "--", p}),
      std::nullopt, {0});
  if (!changes) return fail(std::move(changes.error()));
  if (parse_porcelain_z(*changes).empty()) return fail(Error::git("Nothing to discard."));

  (void)git(dir, impl::literal_paths({"reset", "-q", "--", p}));
  // Whether git tracks it decides between restoring it and deleting it: asked of git, whose
  // failed run deletes nothing.
  const auto tracked = impl::exit_answer(dir, impl::literal_paths({"ls-files", "--error-unmatch", "--", p}));
  if (!tracked) return fail(std::move(tracked.error()));
  if (*tracked) return run(dir, impl::literal_paths({"checkout", "-q", "HEAD", "--", p}));

  // Untracked: a file or a link is removed itself. A folder loses what git shows as untracked in
  // it: ignored files and nested repositories stay, and links inside it are never followed.
  std::error_code ec;
  const auto st = stdfs::symlink_status(*full, ec);
  if (ec || !stdfs::exists(st)) return {};
  if (stdfs::is_directory(st)) return run(dir, impl::literal_paths({"clean", "-fdq", "--", p}));
  stdfs::remove(*full, ec);
  if (ec) return fail(Error::from_io(ec));
  return {};
}

Result<bool> is_ignored(const stdfs::path& dir, std::string_view rel) {
  if (auto ok = assert_rel(rel); !ok) return fail(std::move(ok.error()));
  return impl::exit_answer(dir, {"check-ignore", "-q", "--", std::string(rel)});
}

Result<bool> commit_exists(const stdfs::path& dir, std::string_view rev) {
  const std::string_view r = text::trim(rev);
  if (r.empty() || r.front() == '-') return false;
  return impl::exit_answer(
      dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(r) + "^{commit}"});
}

// ---------------------------------------------------------------------------------------------
// Merge detection

namespace {

// The merge answer of `dir` from git; written to the cache. A view (`now` false) takes a fresh
// answer that came meanwhile, and a listing git fails shows the last answer kept; a check before
// destroying work (`now`) asks git at that moment, and a listing git fails is its error. An answer
// kept for the same tips is the same answer either way: it is made of those commits alone.
Result<bool> merged_now(const stdfs::path& dir, const std::string& key, std::string_view branch,
                        const std::optional<std::string>& base, bool now) {
  if (auto e = impl::merge_entry(key); !now && fresh_for(e, base)) return e->merged;

  const std::vector<std::string> candidates = base_candidates(branch, base);
  const std::string own = "refs/heads/" + std::string(branch);
  Args args{"for-each-ref", "--format=%(refname) %(objectname)", own};
  args.insert(args.end(), candidates.begin(), candidates.end());
  auto out = git_cmd(dir, args, std::nullopt, {0});
  if (!out) {
    if (now) return fail(Error::git(fmt::format("Can't tell whether {} is merged: {}", branch, out.error().fmt())));
    // A failed run, shown only: the last answer kept, else not merged.
    const auto e = impl::merge_entry(key);
    return e && e->base == base && e->merged;
  }

  std::optional<std::string> tip;
  std::vector<std::string> base_ids;
  for (const auto line : impl::lines(*out)) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view ref = line.substr(0, space);
    const std::string id(line.substr(space + 1));
    if (ref == own) {
      tip = id;
    } else if (std::ranges::find(candidates, ref) != candidates.end() &&
               std::ranges::find(base_ids, id) == base_ids.end()) {
      base_ids.push_back(id);
    }
  }
  if (!tip) {
    impl::store_merge_entry(key, {Clock::now(), base, "", false});
    return false;
  }

  std::string cache_text = *tip + " ";
  for (std::size_t i = 0; i < base_ids.size(); ++i) cache_text += (i == 0 ? "" : " ") + base_ids[i];
  bool merged = false;
  if (auto e = impl::merge_entry(key); e && e->base == base && e->key == cache_text) {
    merged = e->merged;
  } else {
    merged = std::ranges::any_of(base_ids,
                                 [&](const std::string& b) { return merged_into_one(dir, branch, *tip, b); });
  }
  impl::store_merge_entry(key, {Clock::now(), base, cache_text, merged});
  return merged;
}

}  // namespace

bool is_merged(const stdfs::path& dir, std::string_view branch, const std::optional<std::string>& base) {
  const std::string key = impl::cache_key(dir);
  if (auto e = impl::merge_entry(key); fresh_for(e, base)) return e->merged;

  // One look per folder, branch and base at a time; callers meanwhile share its answer. No lock
  // is held across git.
  static auto& looks = *new sync::SingleFlight<std::string, bool>();
  const std::string look = fmt::format("{}\n{}\n{}", key, branch, base ? "=" + *base : "");
  return looks.run(look, [&] { return *merged_now(dir, key, branch, base, false); });
}

Result<bool> is_merged_now(const stdfs::path& dir, std::string_view branch, const std::optional<std::string>& base) {
  if (auto ok = impl::check_rev(branch); !ok) return fail(std::move(ok.error()));
  return merged_now(dir, impl::cache_key(dir), branch, base, true);
}

Result<bool> is_ancestor(const stdfs::path& dir, std::string_view ancestor, std::string_view rev) {
  if (auto ok = impl::check_rev(ancestor); !ok) return fail(std::move(ok.error()));
  if (auto ok = impl::check_rev(rev); !ok) return fail(std::move(ok.error()));
  return impl::exit_answer(dir, {"merge-base", "--is-ancestor", "--end-of-options", std::string(ancestor),
                                 std::string(rev)});
}

bool merged_into(const stdfs::path& dir, std::string_view base_id, std::string_view tip_id) {
  const std::string b(base_id);
  const std::string t(tip_id);
  if (patches_in(dir, b, t)) return true;
  auto fork = git(dir, {"merge-base", b, t});
  if (!fork) return false;
  Args args = system_identity();
  args.insert(args.end(),
              {"-c", "commit.gpgsign=false", "commit-tree", t + "^{tree}", "-p", *fork, "-m", "squash"});
  auto squash = git(dir, args);
  if (!squash) return false;
  return patches_in(dir, b, *squash);
}

std::optional<stdfs::path> shared_repository(const stdfs::path& dir) {
  // These send every command to one repository whatever the folder.
  if (env::var("GIT_DIR") || env::var("GIT_COMMON_DIR")) return std::nullopt;
  const auto git_dir = own_git_dir(dir);
  if (!git_dir) return std::nullopt;
  std::error_code ec;
  stdfs::path common = *git_dir;
  if (const auto written = first_line(*git_dir / "commondir"); written && !written->empty())
    common = from_file(*git_dir, *written);
  auto canonical = stdfs::canonical(common, ec);
  if (ec) return std::nullopt;
  return canonical;
}

std::optional<std::string> head_on_disk(const stdfs::path& dir) {
  const auto git_dir = own_git_dir(dir);
  if (!git_dir) return std::nullopt;
  const auto head = first_line(*git_dir / "HEAD");
  if (!head) return std::nullopt;
  const std::string_view text = text::trim(*head);
  if (!text.starts_with("ref: ")) return std::string("HEAD");
  const std::string_view ref = text::trim(text.substr(5));
  if (!ref.starts_with("refs/heads/")) return std::string("HEAD");
  return std::string(ref.substr(11));
}

std::vector<std::optional<bool>> merged_together(const std::vector<MergeAsk>& asks) {
  std::vector<std::optional<bool>> out(asks.size());
  if (asks.empty()) return out;
  const std::optional<std::string>& base = asks.front().base;
  const auto repo = shared_repository(asks.front().dir);
  if (!repo) return out;
  for (const auto& a : asks) {
    if (a.base != base || shared_repository(a.dir) != repo) return out;
  }

  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    if (auto e = impl::merge_entry(impl::cache_key(asks[i].dir)); fresh_for(e, base)) {
      out[i] = e->merged;
    } else {
      open.push_back(i);
    }
  }
  if (open.empty()) return out;
  const stdfs::path& where = asks[open.front()].dir;

  // One listing holds every tip and every base candidate; each folder then reads from it what
  // its own is_merged listing would have shown.
  Args args{"for-each-ref", "--format=%(refname) %(objectname) %(tree)"};
  for (const std::size_t i : open) args.push_back("refs/heads/" + asks[i].branch);
  const std::vector<std::string> all_candidates = base_candidates("", base);
  args.insert(args.end(), all_candidates.begin(), all_candidates.end());
  auto listing = git_cmd(where, args, std::nullopt, {0});
  if (!listing) return out;
  const std::vector<Listed> listed = parse_listed(*listing);

  struct Pending {
    std::size_t ask;
    std::string tip;
    std::string tip_tree;
    std::vector<const Listed*> bases;  // distinct base commits, in listing order
    std::string cache_text;
  };
  std::vector<Pending> pending;
  for (const std::size_t i : open) {
    const MergeAsk& a = asks[i];
    const std::string key = impl::cache_key(a.dir);
    const std::string own = "refs/heads/" + a.branch;
    const std::vector<std::string> candidates = base_candidates(a.branch, base);
    Pending p{i, {}, {}, {}, {}};
    bool has_tip = false;
    for (const Listed& l : listed) {
      if (l.ref == own) {
        p.tip = l.id;
        p.tip_tree = l.tree;
        has_tip = true;
      } else if (std::ranges::find(candidates, l.ref) != candidates.end() &&
                 std::ranges::none_of(p.bases, [&](const Listed* b) { return b->id == l.id; })) {
        p.bases.push_back(&l);
      }
    }
    if (!has_tip) {
      impl::store_merge_entry(key, {Clock::now(), base, "", false});
      out[i] = false;
      continue;
    }
    if (p.tip_tree.empty()) continue;  // not a commit: left to is_merged
    p.cache_text = p.tip + " ";
    for (std::size_t b = 0; b < p.bases.size(); ++b) p.cache_text += (b == 0 ? "" : " ") + p.bases[b]->id;
    if (auto e = impl::merge_entry(key); e && e->base == base && e->key == p.cache_text) {
      impl::store_merge_entry(key, {Clock::now(), base, p.cache_text, e->merged});
      out[i] = e->merged;
      continue;
    }
    pending.push_back(std::move(p));
  }
  if (pending.empty()) return out;

  // The standing of every tip against every base commit: one listing of the branches the base
  // contains, one of those that contain the base.
  std::vector<std::string> base_ids;
  for (const auto& p : pending) {
    for (const Listed* b : p.bases) {
      if (std::ranges::find(base_ids, b->id) == base_ids.end()) base_ids.push_back(b->id);
    }
  }
  // (ask, base id) -> standing
  std::map<std::pair<std::size_t, std::string>, Standing> standing;
  // Those within a base need a walk over their reflogs; it is made over every open branch while
  // the standings are listed, and only when it fails again over those that need it.
  std::vector<std::string> open_branches;
  for (const auto& p : pending) {
    if (std::ranges::find(open_branches, asks[p.ask].branch) == open_branches.end())
      open_branches.push_back(asks[p.ask].branch);
  }
  const auto list_standings = [&] {
    for (const std::string& b : base_ids) {
      std::vector<const Pending*> asked;
      for (const auto& p : pending) {
        if (std::ranges::any_of(p.bases, [&](const Listed* l) { return l->id == b; })) asked.push_back(&p);
      }
      const auto refs_of = [&](auto&& keep) {
        std::vector<std::string> refs;
        for (const Pending* p : asked) {
          if (keep(*p)) refs.push_back("refs/heads/" + asks[p->ask].branch);
        }
        return refs;
      };
      const auto read = [&](const std::optional<std::unordered_map<std::string, std::string>>& found,
                            const Pending& p, Standing listed_as) -> std::optional<Standing> {
        if (!found) return Standing::unknown;
        const auto it = found->find("refs/heads/" + asks[p.ask].branch);
        if (it == found->end()) return std::nullopt;
        return it->second == p.tip ? listed_as : Standing::unknown;
      };
      for (const Pending* p : asked) {
        if (p->tip == b) standing[{p->ask, b}] = Standing::within;
      }
      const auto not_settled = [&](const Pending& p) { return !standing.contains({p.ask, b}); };
      if (auto refs = refs_of(not_settled); !refs.empty()) {
        // Both listings at once, each of every tip still open: what the first settles, the
        // second's answer is not read for.
        std::optional<std::unordered_map<std::string, std::string>> within;
        std::optional<std::unordered_map<std::string, std::string>> ahead;
        par::run_indexed(2, 2, "merge check", [&](std::size_t k) {
          if (k == 0) {
            within = listed_under(where, "--merged=" + b, refs);
          } else {
            ahead = listed_under(where, "--contains=" + b, refs);
          }
        });
        for (const Pending* p : asked) {
          if (!not_settled(*p)) continue;
          if (const auto s = read(within, *p, Standing::within)) standing[{p->ask, b}] = *s;
        }
        for (const Pending* p : asked) {
          if (!not_settled(*p)) continue;
          standing[{p->ask, b}] = read(ahead, *p, Standing::ahead).value_or(Standing::forked);
        }
      }
    }
  };
  std::optional<std::set<std::string>> walked;
  par::run_indexed(2, 2, "merge check", [&](std::size_t job) {
    if (job == 0) {
      list_standings();
    } else {
      walked = committed_on_all(where, open_branches);
    }
  });

  // A tip within a base is merged when its branch had commits of its own: one walk over the
  // reflogs of all such branches.
  std::vector<std::string> reflog_branches;
  for (const auto& p : pending) {
    const bool wants = std::ranges::any_of(p.bases, [&](const Listed* b) {
      return standing.at({p.ask, b->id}) == Standing::within;
    });
    const std::string& branch = asks[p.ask].branch;
    if (wants && std::ranges::find(reflog_branches, branch) == reflog_branches.end())
      reflog_branches.push_back(branch);
  }
  std::optional<std::set<std::string>> committed;
  if (!reflog_branches.empty())
    committed = walked ? std::move(walked) : committed_on_all(where, reflog_branches);

  for (const auto& p : pending) {
    // As is_merged: merged against any base commit. A tip ahead of a base is merged into it
    // exactly when both hold the same tree (merging them gives the tip's tree, and no patch of
    // the tip is found on the base's side); a forked tip needs the folder's own check.
    bool any = false;
    bool settled = true;
    for (const Listed* b : p.bases) {
      if (b->tree.empty()) {
        settled = false;
        continue;
      }
      switch (standing.at({p.ask, b->id})) {
        case Standing::within:
          if (!committed) {
            settled = false;
          } else if (committed->contains(asks[p.ask].branch)) {
            any = true;
          }
          break;
        case Standing::ahead:
          if (p.tip_tree.empty() || b->tree.empty()) {
            settled = false;
          } else if (p.tip_tree == b->tree) {
            any = true;
          }
          break;
        case Standing::forked:
        case Standing::unknown: settled = false; break;
      }
    }
    if (!any && !settled) continue;
    impl::store_merge_entry(impl::cache_key(asks[p.ask].dir), {Clock::now(), base, p.cache_text, any});
    out[p.ask] = any;
  }
  return out;
}

}  // namespace talvo::git
