/*
 * Keeps a local copy of a repository's work items up to date and reports what changed. sync
 * answers from the stored state while it is not due; otherwise it enters a per-folder flight and
 * sync_now does the work. The first run reads all open items through full_sync and seeds the
 * state; later runs ask incremental only for items updated since the stored cursor and compare
 * them with the known ones. Both work on a copy that is stored only on success, so a failed run
 * leaves items and cursor as they were and the next run covers the same span again.
 */
#include "github/sync.h"

#include <algorithm>
#include <limits>

#include "base/common/env.h"
#include "base/common/text.h"
#include "github/gh.h"
#include "github/github.h"
#include "store/registry/registry_records.h"

namespace talvo::github {
namespace {

// Must equal the per_page value in the request paths: a page of exactly this size is what tells
// the loops to ask for another.
constexpr std::size_t kPerPage = 100;
// A bound on the pages one list request may follow, far beyond any real backlog.
constexpr std::size_t kMaxPages = 1000;

// Appends with "&", so `path` must already have a query.
std::string with_page(const std::string& path, std::size_t page) {
  return path + "&page=" + std::to_string(page);
}

// Every element of a paged list: the first page, then further pages while the last one was full.
// Any page's failure is the result: the list is read whole or not at all, since what it lacks
// would be taken for what the repository no longer holds, and its newest change for how far the
// next sync may skip.
Result<std::vector<Json>> sync_all_pages(const std::filesystem::path& folder, const std::string& path) {
  auto first = json(folder, {"api", path});
  if (!first) return fail(std::move(first.error()));
  std::vector<Json> out;
  if (!first->is_array()) return out;
  std::size_t last = first->size();
  for (auto& e : *first) out.push_back(std::move(e));
  // 37 elements end the loop before a second request. Exactly 200 cost three requests, as only the
  // empty third page shows that the second was the last.
  for (std::size_t page = 2; last == kPerPage && page <= kMaxPages; ++page) {
    auto more = json(folder, {"api", with_page(path, page)});
    if (!more) return fail(std::move(more.error()));
    if (!more->is_array()) break;
    last = more->size();
    for (auto& e : *more) out.push_back(std::move(e));
  }
  return out;
}

// A folder without a state, or one never tried, is due even without `refresh`; after that only a
// refresh can make it due. The callers rely on the first rule: when this returns false, `state`
// holds a value and may be dereferenced.
bool sync_due(const std::optional<RepoState>& state, std::uint64_t now, bool refresh,
              std::uint64_t min_interval) {
  if (!state || state->last_try == 0) return true;
  if (!refresh) return false;
  // Failed attempts count as well, so a failing repository is not asked more often than a working
  // one. With the last attempt at 100,000 and an interval of 60,000, a call at 150,000 is not due
  // and one at 160,000 is. A clock set back counts as no time passed, so only an interval of 0 is
  // due then.
  const std::uint64_t last = std::max(state->last_ok, state->last_try);
  const std::uint64_t since = now >= last ? now - last : 0;
  return since >= min_interval;
}

Poll cached_answer(const RepoState& state) { return Poll{view(state), {}, {}, false, false}; }

bool has_member(const Json& v, const char* name) { return v.is_object() && v.contains(name); }

// The head of an `--include` answer split from its body.
std::pair<std::string_view, std::string_view> split_head(std::string_view text) {
  for (const std::string_view sep : {std::string_view("\r\n\r\n"), std::string_view("\n\n")}) {
    if (const auto at = text.find(sep); at != std::string_view::npos) {
      return {text.substr(0, at), text.substr(at + sep.size())};
    }
  }
  return {text, {}};
}

// Reads the second word of the first line: "HTTP/2.0 304 Not Modified" gives 304. Anything but
// digits there gives no code, which incremental takes as a sign that `gh` failed before it had an
// answer.
std::optional<std::uint16_t> status_code(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  };
  auto word = [&] {
    skip_space();
    const std::size_t b = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    return line.substr(b, i - b);
  };
  (void)word();
  std::string_view code = word();
  if (code.starts_with('+')) code.remove_prefix(1);
  if (code.empty() || !std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : code) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so `value` is at most 65,535 before the next multiplication and
    // cannot overflow 32 bits.
    if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> etag_of(std::string_view head) {
  // Starting behind the first line feed skips the status line.
  std::size_t start = head.find('\n');
  while (start != std::string_view::npos) {
    ++start;
    std::size_t end = head.find('\n', start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? head.size() - start : end - start);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      // Header names have no fixed case, so they are compared in lower case. Only the first colon
      // splits the line, and the value keeps its quotes and any prefix, because it is sent back
      // word for word.
      std::string name(text::trim(line.substr(0, colon)));
      std::ranges::transform(name, name.begin(),
                             [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (name == "etag") return std::string(text::trim(line.substr(colon + 1)));
    }
    start = end;
  }
  return std::nullopt;
}

// Fills what the issues list does not carry for a pull request.
void complete_pr(const std::filesystem::path& folder, const std::string& repo,
                 const std::optional<WorkItem>& known, WorkItem& item) {
  // An unchanged state spares one request for each pull request: the stored branch names and
  // reviewers are taken over where the list gave none. A new pull request, or one whose state
  // changed, is looked up instead.
  if (known && known->state == item.state) {
    if (!item.head_ref) item.head_ref = known->head_ref;
    if (!item.base_ref) item.base_ref = known->base_ref;
    if (!item.cross_repo) item.cross_repo = known->cross_repo;
    if (item.review_requested.empty()) item.review_requested = known->review_requested;
    return;
  }
  auto doc = json(folder, {"api", "repos/" + repo + "/pulls/" + item.id});
  // The details are an extra: when the lookup fails the item is kept as the list gave it and the
  // sync goes on.
  if (!doc) return;
  const WorkItem details = parse_rest(*doc, "pr");
  if (details.head_ref) item.head_ref = details.head_ref;
  if (details.base_ref) item.base_ref = details.base_ref;
  if (details.cross_repo) item.cross_repo = details.cross_repo;
  if (item.review_requested.empty()) item.review_requested = details.review_requested;
}

std::vector<std::string> edits(const WorkItem& known, const WorkItem& now) {
  std::vector<std::string> names;
  if (known.title != now.title) names.emplace_back("title");
  // A body missing on either side is unknown rather than changed, so it is not reported as an
  // edit.
  if (known.body && now.body && *known.body != *now.body) names.emplace_back("body");
  if (!same_members(known.labels, now.labels)) names.emplace_back("labels");
  if (!same_members(known.assignees, now.assignees)) names.emplace_back("assignees");
  if (known.milestone != now.milestone) names.emplace_back("milestone");
  // Reopening is reported as an edit, since ChangeKind has no value for it.
  if (known.state != "open" && now.state == "open") names.emplace_back("reopened");
  return names;
}

Result<std::vector<Change>> full_sync(const std::filesystem::path& folder, const std::string& repo,
                                      const std::vector<std::string>& referenced, RepoState& work) {
  std::map<ItemKey, WorkItem> table;
  auto pulls = sync_all_pages(folder, "repos/" + repo + "/pulls?state=open&per_page=100");
  if (!pulls) return fail(std::move(pulls.error()));
  for (const Json& e : *pulls) {
    WorkItem item = parse_rest(e, "pr");
    table.insert_or_assign(ItemKey{"pr", item.id}, std::move(item));
  }
  auto issues = sync_all_pages(folder, "repos/" + repo + "/issues?state=open&per_page=100");
  if (!issues) return fail(std::move(issues.error()));
  for (const Json& e : *issues) {
    // GitHub's issues list contains pull requests too. They were read above from the pulls list,
    // which also carries branches and reviewers.
    if (has_member(e, "pull_request")) continue;
    WorkItem item = parse_rest(e, "issue");
    table.insert_or_assign(ItemKey{"issue", item.id}, std::move(item));
  }
  for (const auto& n : referenced) {
    // A task's reference is what a request wrote: only a number may reach the API path.
    if (!number(n)) continue;
    if (table.contains(ItemKey{"issue", n}) || table.contains(ItemKey{"pr", n})) continue;
    // The issues endpoint answers for either kind, and the pull_request member tells which it is.
    // An item that cannot be fetched is left out without failing the sync.
    auto doc = json(folder, {"api", "repos/" + repo + "/issues/" + n});
    if (!doc) continue;
    WorkItem item = parse_rest(*doc, has_member(*doc, "pull_request") ? "pr" : "issue");
    table.insert_or_assign(ItemKey{item.kind, item.id}, std::move(item));
  }
  // The cursor becomes the newest updated_at in the table. With no items it stays unset, and the
  // next incremental request goes out without a `since` limit.
  work.since.reset();
  for (const auto& [k, item] : table) {
    if (!work.since || item.updated_at > *work.since) work.since = item.updated_at;
  }
  // These pages were read without their headers, so there is no tag to keep, and the next
  // incremental request goes out unconditional.
  work.etag.reset();
  work.items = std::move(table);
  std::vector<Change> changes;
  for (const auto& [k, item] : work.items) {
    // There is no earlier state to compare with, so each item reports what its present state
    // implies. Poll's `first` flag lets the receiver tell these from live transitions.
    for (auto& c : current_keys(item)) changes.push_back(std::move(c));
  }
  return changes;
}

}  // namespace

// The setting is in whole seconds: "90" gives 90,000 and "+5" gives 5,000. An unset, empty or
// non-numeric value, such as "-5", gives the default of one minute, and so does a number past 64
// bits.
std::uint64_t min_ms() {
  constexpr std::uint64_t kDefault = 60000;
  const auto v = env::var("VESK_GITHUB_MIN_SECS");
  if (!v) return kDefault;
  std::string_view digits = *v;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return kDefault;
  std::uint64_t secs = 0;
  for (const char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product itself could wrap around unnoticed.
    if (secs > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return kDefault;
    secs = secs * 10 + d;
  }
  // A product past 64 bits saturates.
  if (secs > std::numeric_limits<std::uint64_t>::max() / 1000)
    return std::numeric_limits<std::uint64_t>::max();
  return secs * 1000;
}

// The later of the last success and the last attempt, the same measure sync_due uses; 0 when the
// folder has no state yet.
std::uint64_t last_try(const std::filesystem::path& folder) {
  const auto state = states().get(key(folder));
  if (!state) return 0;
  return std::max(state->last_ok, state->last_try);
}

// Changes `state` in place, so the caller passes a copy and stores it only when this succeeds.
Result<std::variant<NotModified, Found>> incremental(const std::filesystem::path& folder,
                                                     const std::string& repo, RepoState& state) {
  std::string path = "repos/" + repo + "/issues?state=all&sort=updated&direction=asc&per_page=100";
  if (state.since) path += "&since=" + *state.since;
  proc::Command cmd;
  cmd.program = gh_bin();
  cmd.args = {"api", path, "--include"};
  if (state.etag) {
    cmd.args.emplace_back("-H");
    cmd.args.push_back("If-None-Match: " + *state.etag);
  }
  cmd.cwd = folder;
  auto run = run_gh_within(cmd);
  if (!run) return fail(std::move(run.error()));
  const std::string out = text::lossy_utf8(run->out);
  const auto [head, body] = split_head(out);
  const auto code = status_code(head);
  // Without a status line the error output is the only explanation. A missing login gets its own
  // error; otherwise the text of `gh` is passed on.
  if (!code) {
    const std::string err(text::trim(text::lossy_utf8(run->err)));
    if (err.find("not logged") != std::string::npos) return fail(error::Error::gh_signed_out());
    if (!err.empty()) return fail(error::Error::msg(err));
    return fail(error::Error::msg("gh api returned no status line"));
  }
  const auto tag = etag_of(head);
  // Must come before the range check, which would report 304 as a failure.
  if (*code == 304) return NotModified{};
  if (*code < 200 || *code > 299) return fail(error::Error::msg("gh api returned " + std::to_string(*code)));
  auto doc = talvo::json::parse(body);
  if (!doc) return fail(error::Error::msg("gh returned bad JSON: " + doc.error().fmt()));
  std::vector<Json> elements;
  if (doc->root().is_array()) {
    for (auto& e : doc->root()) elements.push_back(std::move(e));
  }
  // The backlog is read oldest first, page after page, so the cursor below never passes an item
  // that was not read.
  for (std::size_t page = 2, last = elements.size(); last == kPerPage && page <= kMaxPages; ++page) {
    auto more = json(folder, {"api", with_page(path, page)});
    // A failed run ends the paging: the cursor moves only as far as the pages read.
    if (!more || !more->is_array()) break;
    last = more->size();
    for (auto& e : *more) elements.push_back(std::move(e));
  }
  // Replaced only once the first page has parsed, so a bad answer leaves the old tag in place. An
  // answer without the header clears it.
  state.etag = tag;
  Found found;
  std::optional<std::string> newest;
  for (const Json& e : elements) {
    // The contains check comes first because indexing a const JSON object by a missing key is
    // undefined.
    if (const Json* u = e.is_object() && e.contains("updated_at") ? &e["updated_at"] : nullptr;
        u && u->is_string()) {
      const auto& t = u->get_ref<const std::string&>();
      if (!newest || t > *newest) newest = t;
    }
    const std::string kind = has_member(e, "pull_request") ? "pr" : "issue";
    WorkItem item = parse_rest(e, kind);
    if (item.id.empty()) continue;
    const ItemKey k{kind, item.id};
    // A copy, because the entry is overwritten at the end of the loop while the old values are
    // still needed for the comparisons.
    std::optional<WorkItem> known;
    if (const auto it = state.items.find(k); it != state.items.end()) known = it->second;
    if (kind == "pr") complete_pr(folder, repo, known, item);
    // Only an open item counts as newly opened; one first seen already closed is stored silently.
    // A known item reports closed or merged only when it was open before, so reading it again
    // unchanged reports nothing.
    if (!known) {
      if (item.state == "open") found.changes.push_back({item, ChangeKind::opened});
    } else if (known->state == "open") {
      if (item.state == "merged") found.changes.push_back({item, ChangeKind::merged});
      if (item.state == "closed") found.changes.push_back({item, ChangeKind::closed});
    }
    if (known) {
      if (auto names = edits(*known, item); !names.empty()) found.updates.push_back({item, std::move(names)});
    }
    state.items.insert_or_assign(k, std::move(item));
  }
  // Without a readable timestamp the old cursor stays, so no span is skipped.
  if (newest) state.since = newest;
  return found;
}

namespace {

// One sync of the folder whose cache key is `k`, unless one that ran meanwhile makes it not due.
Result<Poll> sync_now(const std::filesystem::path& folder, const std::string& k, bool refresh,
                      std::uint64_t min_interval_ms, const std::vector<std::string>& referenced) {
  const auto copy = states().get(k);
  const std::uint64_t now = registry::now_ms();
  // Asked again inside the flight, since another caller's sync may have finished after the check
  // in sync.
  if (!sync_due(copy, now, refresh, min_interval_ms)) return cached_answer(*copy);
  // Recorded before the work starts, so that an attempt which fails below still counts towards the
  // interval.
  states().update(k, [&](RepoState& s) { s.last_try = now; });

  const auto repo = repo_of(folder);
  if (!repo) return fail(error::Error::msg("This project has no GitHub repository."));
  RepoState work = copy.value_or(RepoState{});
  work.repo = *repo;
  // `copy` was taken before the stamp, so it has to be repeated here or the put below would
  // restore the old value.
  work.last_try = now;

  Poll poll;
  const bool was_seeded = work.seeded;
  if (was_seeded) {
    auto found = incremental(folder, *repo, work);
    if (!found) return fail(std::move(found.error()));
    if (std::holds_alternative<NotModified>(*found)) return cached_answer(work);
    auto& f = std::get<Found>(*found);
    poll.changes = std::move(f.changes);
    poll.updates = std::move(f.updates);
  } else {
    auto changes = full_sync(folder, *repo, referenced, work);
    if (!changes) return fail(std::move(changes.error()));
    poll.changes = std::move(*changes);
  }
  // Read anew, so the interval to the next sync runs from the end of this one and not from its
  // start.
  work.last_ok = registry::now_ms();
  work.seeded = true;
  // The only place where the new items and cursor are stored; each error above returns before it.
  states().put(k, work);
  poll.view = view(work);
  poll.synced = true;
  poll.first = !was_seeded;
  return poll;
}

}  // namespace

Result<Poll> sync(const std::filesystem::path& folder, bool refresh, std::uint64_t min_interval_ms,
                  const std::vector<std::string>& referenced) {
  const std::string k = key(folder);
  for (;;) {
    {
      // Needs no flight, so a caller whose answer is still fresh does not wait for a sync under
      // way.
      const auto copy = states().get(k);
      if (!sync_due(copy, registry::now_ms(), refresh, min_interval_ms)) return cached_answer(*copy);
    }
    // A caller that finds the folder's sync under way waits for it and looks again.
    std::optional<Result<Poll>> ran;
    sync_flights().run(k, [&] {
      ran.emplace(sync_now(folder, k, refresh, min_interval_ms, referenced));
      return true;
    });
    // Unset when this caller only waited. The loop then usually finds the state fresh and answers
    // from it, while a refresh with interval 0 is still due and goes on to run its own sync.
    if (ran) return std::move(*ran);
  }
}

}  // namespace talvo::github
