/*
 * Answers questions about GitHub by running `gh`: who is signed in, which repository a folder
 * belongs to, what an issue or pull request holds, and which fetched branch a pull request stands
 * for. Status callers meet in one table of running queries: the first registers and runs the
 * query, later ones wait on its future or park a callback, and the answer enters the cache before
 * the table entry goes. The folder lookups build a key from the program name and the folder, try
 * their cache, and only then run `gh`. Resolving a pull request builds on the item lookup and ends
 * in a git fetch, after its branch and fork owner were checked.
 */
#include "github/github.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <map>

#include <fmt/format.h>

#include "base/common/env.h"
#include "base/common/log.h"
#include "base/common/text.h"
#include "base/sync/task_group.h"
#include "git/git.h"
#include "github/gh.h"
#include "github/items.h"

namespace talvo::github {
namespace {

// An empty variable counts as unset. Only the presence of a token is reported, not its value.
bool token_set() {
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
    if (auto v = env::var(name); v && !v->empty()) return true;
  }
  return false;
}

// Both cases are told apart by message text alone, so the wording in `run_gh_within` and here must
// change together. The first is matched by its start because the seconds after it follow the
// configured deadline.
bool is_time_out(const error::Error& e) {
  if (e.kind() != error::Kind::error) return false;
  const std::string text = e.fmt();
  return text.starts_with("gh timed out") || text == "gh left a process holding its output";
}

// `gh` needs a working folder that exists, or the run fails as "project folder not found". "/"
// stands in when the current folder can't be named, for example because it was deleted or its path
// doesn't fit the buffer.
std::filesystem::path status_folder() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) != nullptr) return buf;
  return "/";
}

// Reads the hosts answer of `gh auth status --json hosts`: the first host (by name) whose active
// account, else first account, is not in the error state.
void fill_from_hosts(GhStatus& status, const Json& doc) {
  const auto hosts = doc.find("hosts");
  if (hosts == doc.end() || !hosts->is_object()) return;
  // Sorted by host name, so the pick doesn't hang on the order in the document: of hosts "b" and
  // "a", "a" is tried first. The pointers lead into `doc`, which outlives the map.
  std::map<std::string, const Json*> by_name;
  for (auto it = hosts->begin(); it != hosts->end(); ++it) by_name.emplace(it.key(), &it.value());
  for (const auto& [host, accounts] : by_name) {
    if (!accounts->is_array() || accounts->empty()) continue;
    // The first account is the fallback; the first one marked active replaces it.
    const Json* picked = &accounts->front();
    for (const Json& a : *accounts) {
      if (a.is_object() && a.contains("active") && a["active"] == true) {
        picked = &a;
        break;
      }
    }
    // A picked account in the error state rules out its whole host, even if another account there
    // works; the search goes on with the next host.
    if (picked->is_object() && picked->contains("state") && (*picked)["state"] == "error") continue;
    status.signed_in = true;
    status.host = host;
    status.login.reset();
    if (picked->is_object() && picked->contains("login") && (*picked)["login"].is_string()) {
      status.login = (*picked)["login"].get<std::string>();
    }
    return;
  }
}

// Runs the status query itself; none when it ended as a time-out.
std::optional<GhStatus> query_status() {
  GhStatus status;
  status.env_token = token_set();
  const auto folder = status_folder();
  // The JSON form is asked for first. A successful run whose output doesn't parse is read as plain
  // text instead of being treated as a failure.
  auto answer = gh(folder, {"auth", "status", "--json", "hosts"});
  if (answer) {
    status.installed = true;
    if (auto doc = talvo::json::parse(*answer)) {
      fill_from_hosts(status, doc->root());
    } else {
      fill_from_text(status, *answer);
    }
    return status;
  }
  const auto& e = answer.error();
  // Being told "not logged in" proves that the program is there, so this is a full answer and
  // needs no second run.
  if (e.kind() == error::Kind::gh_signed_out) {
    status.installed = true;
    return status;
  }
  if (e.kind() == error::Kind::gh_missing) return status;
  if (is_time_out(e)) return std::nullopt;
  // Any other failure, such as a `gh` that rejects `--json`, still means a program was started.
  // The plain form is tried then, with a deadline of its own, so one query can last almost two
  // deadlines.
  status.installed = true;
  auto plain = gh(folder, {"auth", "status"});
  if (plain) {
    fill_from_text(status, *plain);
  } else if (plain.error().kind() == error::Kind::gh_missing) {
    // The program can vanish between the two runs, so the earlier finding is taken back.
    status.installed = false;
  } else if (is_time_out(plain.error())) {
    return std::nullopt;
  }
  return status;
}

std::optional<std::string> repo_name(const std::filesystem::path& folder) {
  auto doc = json(folder, {"repo", "view", "--json", "nameWithOwner"});
  if (!doc || !doc->is_object()) return std::nullopt;  // a failed run: no repository is named
  const auto it = doc->find("nameWithOwner");
  // The name later becomes part of a `gh api` path in `fill_fork`, so only a well-formed
  // "owner/name" gets through.
  if (it == doc->end() || !it->is_string() || !valid_repo(it->get_ref<const std::string&>()))
    return std::nullopt;
  return it->get<std::string>();
}

// Unlike std::isalnum this doesn't vary with the locale, so the owner and repository checks give
// the same result everywhere.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Only an explicit false forbids a method. A missing member, a value of another type or a document
// that is no object reads as allowed.
bool allowed(const Json& doc, const char* member) {
  if (!doc.is_object()) return true;
  const auto it = doc.find(member);
  return it == doc.end() || !it->is_boolean() || it->get<bool>();
}

// Fills the fork's owner and clone address from the REST view of the pull request.
void fill_fork(const std::filesystem::path& folder, std::string_view id, WorkItem& item) {
  // The pull request is looked up in the repository it was opened against, which is the folder's
  // own. For "octo/app" and id 12 the path is "repos/octo/app/pulls/12".
  const auto repo = repo_of(folder);
  if (!repo) return;
  auto doc = json(folder, {"api", "repos/" + *repo + "/pulls/" + std::string(id)});
  if (!doc || !doc->is_object()) return;  // a failed run: the item keeps no fork address
  const Json* fork = nullptr;
  // GitHub gives a null "repo" once the fork is deleted. The item then has no clone address, and
  // `resolve_pr_branch` reports that instead of fetching.
  if (auto head = doc->find("head"); head != doc->end() && head->is_object()) {
    if (auto r = head->find("repo"); r != head->end() && r->is_object()) fork = &*r;
  }
  if (fork == nullptr) return;
  // The fork is addressed the way origin is, so an origin over SSH leads to an SSH address for the
  // fork too.
  std::string member = "clone_url";
  // A failed run: the fork's address over https, which needs no key.
  if (auto origin = git::git(folder, {"remote", "get-url", "origin"});
      origin && (origin->starts_with("git@") || origin->starts_with("ssh://"))) {
    member = "ssh_url";
  }
  if (auto url = fork->find(member); url != fork->end() && url->is_string()) {
    item.head_repo_url = url->get<std::string>();
  }
  // An owner that `work_item` already took from the pull request view is kept; this is only the
  // second source.
  if (!item.head_repo_owner) {
    if (auto owner = fork->find("owner"); owner != fork->end() && owner->is_object()) {
      if (auto login = owner->find("login"); login != owner->end() && login->is_string()) {
        item.head_repo_owner = login->get<std::string>();
      }
    }
  }
}

Result<Json> view_item(const std::filesystem::path& folder, std::string_view kind, const std::string& id,
                       bool comments) {
  const std::string extra = comments ? ",comments" : "";
  if (kind == "issue") {
    auto doc = json(folder, {"issue", "view", id, "--json",
                             "number,title,url,author,updatedAt,labels,stateReason,body" + extra});
    // An error that names "stateReason" is taken to mean that this `gh` doesn't know the field,
    // and the query is repeated without it. Other errors go back to the caller after one run.
    if (!doc && doc.error().kind() == error::Kind::error &&
        doc.error().fmt().find("stateReason") != std::string::npos) {
      doc = json(folder,
                 {"issue", "view", id, "--json", "number,title,url,author,updatedAt,labels,body" + extra});
    }
    return doc;
  }
  // Whatever isn't "issue" is viewed as a pull request, so the kind must be checked first, as
  // `work_item` does.
  return json(folder, {"pr", "view", id, "--json",
                       "number,title,url,author,updatedAt,labels,headRefName,baseRefName,isCrossRepository,"
                       "body,maintainerCanModify,headRepository,headRepositoryOwner" +
                           extra});
}

std::optional<std::string> remote_url(const std::filesystem::path& folder, const std::string& remote) {
  // A name that starts with '-' would be read by git as an option.
  if (remote.empty() || remote.front() == '-') return std::nullopt;
  auto url = git::git(folder, {"remote", "get-url", remote});
  if (!url) return std::nullopt;
  return *url;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Status and integrations

namespace {

// Ends the status query under `k`: takes it out of the table, settles its own waiters through
// `settle`, then gives `outcome` to every caller parked with it.
void end_query(const std::string& k, const std::function<void()>& settle,
               const std::expected<GhStatus, std::string>& outcome) {
  StatusQueries& queries = status_queries();
  std::vector<StatusGiven> waiters;
  {
    // The lock covers only the table change. The callbacks run after it is released, so they may
    // ask for the status again without blocking on this mutex.
    const std::lock_guard lock(queries.mu);
    // The entry under `k` must still be in the table, as the lookup is used unchecked: whoever
    // registers a query ends it once.
    const auto it = queries.running.find(k);
    waiters = std::move(it->second.waiters);
    queries.running.erase(it);
  }
  // Threads blocked on the future are released before the callbacks run, so a slow callback
  // doesn't hold them up.
  settle();
  for (auto& waiter : waiters) {
    // Each callback has its own guard, so one that throws doesn't keep the answer from those
    // parked after it.
    try {
      waiter(outcome);
    } catch (const std::exception& e) {
      log::write_stderr(fmt::format("github: a status answer was not passed on: {}\n", e.what()));
    }
  }
}

// Runs the status query registered under `k` and ends it with its answer.
GhStatus run_query(const std::string& k, std::promise<GhStatus>& mine) {
  try {
    // Read before the query runs, as the fallback for a time-out.
    const auto previous = status_cache().entry(k);
    const auto started = std::chrono::steady_clock::now();
    auto answer = query_status();
    if (!answer) {
      // A time-out is kept like an answer, so a hanging `gh` costs one deadline per minute, not one
      // per caller.
      GhStatus timed_out;
      timed_out.installed = true;
      timed_out.env_token = token_set();
      // After a time-out an earlier signed-in answer is kept, so one slow run doesn't make the
      // user look signed out. Any other earlier answer gives way to the time-out record.
      answer =
          previous && previous->value.installed && previous->value.signed_in ? previous->value : timed_out;
    }
    // The cache is filled before the table entry is removed. The other way round, a caller
    // arriving between the two steps would find neither and start a second query.
    status_cache().put(k, *answer, started);
    end_query(
        k, [&] { mine.set_value(*answer); }, *answer);
    return *answer;
  } catch (...) {
    // Threads waiting on the future get the exception itself and parked callbacks a fixed text;
    // the exception then goes on to the caller that ran the query.
    end_query(
        k, [&] { mine.set_exception(std::current_exception()); },
        std::unexpected(std::string("the GitHub status query failed")));
    throw;
  }
}

}  // namespace

GhStatus status(bool force) {
  // The sign-in doesn't depend on a project, so all status calls share the key of ".". It still
  // changes with the program name.
  const std::string k = key(".");
  // `force` skips only the cache. A forced call still joins a query that is already running.
  if (!force) {
    if (auto fresh = status_cache().get(k)) return *fresh;
  }
  StatusQueries& queries = status_queries();
  std::promise<GhStatus> mine;
  {
    std::unique_lock lock(queries.mu);
    if (const auto it = queries.running.find(k); it != queries.running.end()) {
      // A query is running: its answer is as new as any this caller could get.
      const std::shared_future<GhStatus> running = it->second.answer;
      ++queries.joined;
      // The lock must go before the wait: the running query needs the same mutex in `end_query`
      // before it sets the answer, so waiting with it held would deadlock.
      lock.unlock();
      return running.get();
    }
    // Lookup and registration happen under one lock, so two callers can't both become the runner
    // for the same key.
    queries.running.emplace(k, StatusQueries::Running{mine.get_future().share(), {}});
  }
  return run_query(k, mine);
}

void status_later(StatusGiven give, const StatusStart& start) {
  const std::string k = key(".");
  StatusQueries& queries = status_queries();
  // Shared because both the job, which may outlive this call, and the refusal path below settle
  // it.
  auto mine = std::make_shared<std::promise<GhStatus>>();
  {
    const std::lock_guard lock(queries.mu);
    if (const auto it = queries.running.find(k); it != queries.running.end()) {
      it->second.waiters.push_back(std::move(give));
      ++queries.joined;
      return;
    }
    // Registered before it starts, so the callers that come before it runs join it.
    std::vector<StatusGiven> waiters;
    waiters.push_back(std::move(give));
    queries.running.emplace(k, StatusQueries::Running{mine->get_future().share(), std::move(waiters)});
  }
  // Called without the lock, so `start` may even run the job at once on this thread; `end_query`
  // takes the mutex itself.
  const auto refused = start([k, mine] {
    // By the time `run_query` rethrows, every waiter has been told of the failure, so it is only
    // logged here and doesn't leave the job.
    try {
      (void)run_query(k, *mine);
    } catch (const std::exception& e) {
      log::write_stderr(fmt::format("github: the status query failed: {}\n", e.what()));
    }
  });
  // A refused job won't run, so its entry is ended here with the reason. Left in the table, it
  // would make later callers join a query that never finishes.
  if (refused) {
    end_query(
        k, [&] { mine->set_exception(std::make_exception_ptr(std::runtime_error(*refused))); },
        std::unexpected(*refused));
  }
}

void refresh_status_soon() {
  static std::atomic<bool> running{false};
  // The exchange lets one caller through; the others return at once while a refresh is under way.
  if (cached_status() || running.exchange(true)) return;
  // Never deleted, so no destructor runs for it while statics go away.
  static auto* group = new sync::TaskGroup("github-status");
  auto started = group->start("gh-status", [](std::stop_token) {
    (void)status(false);
    running = false;
  });
  // No thread will clear the flag then, and a flag left set would block every later refresh.
  if (!started) running = false;
}

std::optional<GhStatus> cached_status() { return status_cache().get(key(".")); }

void fill_from_text(GhStatus& status, std::string_view text) {
  constexpr std::string_view kMark = "Logged in to ";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first line with the mark decides. "Logged in to host.example account octo (keyring)"
    // gives host "host.example" and login "octo".
    if (const auto at = line.find(kMark); at != std::string_view::npos) {
      std::string_view rest = line.substr(at + kMark.size());
      // If the mark comes twice on one line, only the text between the two is used.
      if (const auto again = rest.find(kMark); again != std::string_view::npos) rest = rest.substr(0, again);
      std::vector<std::string_view> words;
      std::size_t i = 0;
      while (i < rest.size()) {
        while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
        const std::size_t b = i;
        while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
        if (i > b) words.push_back(rest.substr(b, i - b));
      }
      status.signed_in = true;
      status.host = words.empty() ? std::string() : std::string(words[0]);
      // Only the "account" wording gives a login. With other wording the host is still taken and
      // the login stays as it was.
      if (words.size() >= 3 && words[1] == "account") {
        if (const auto login = text::trim(words[2]); !login.empty()) status.login = std::string(login);
      }
      return;
    }
    // Stops after a last line without a line break: in "a\nb" the second line starts at 2 and ends
    // at 3, the text's size.
    if (end == text.size()) break;
    start = end + 1;
  }
}

protocol::IntegrationInfo record() {
  return protocol::IntegrationInfo{"github", "GitHub", {"pr.opened", "pr.merged", "pr.closed"}};
}

std::vector<protocol::IntegrationInfo> integrations_fast(bool hint) {
  // Decides from caches, known states and the environment without running `gh`, so it doesn't wait
  // for a child process.
  bool wanted = hint;
  if (auto cached = cached_status();
      cached && (cached->installed || cached->signed_in || cached->env_token)) {
    wanted = true;
  }
  if (!states().empty()) return {record()};
  const bool found =
      repos().any_fresh([](const std::optional<std::string>& repo) { return repo.has_value(); });
  if (wanted || found || token_set()) return {record()};
  return {};
}

std::vector<protocol::IntegrationInfo> configured_integrations(bool hint) {
  auto quick = integrations_fast(hint);
  // With no sign of GitHub yet, this call returns an empty list and starts a query in the
  // background, whose answer a later call can use.
  if (quick.empty()) refresh_status_soon();
  return quick;
}

// ---------------------------------------------------------------------------------------------
// Repository lookups

bool valid_owner(std::string_view owner) {
  constexpr std::size_t kMaxOwner = 39;
  // The owner also serves as a git remote name in `resolve_pr_branch`, where a leading '-' could
  // pass for an option. "a-b" is accepted; "-a", "a-" and "a--b" are not.
  if (owner.empty() || owner.size() > kMaxOwner || owner.front() == '-' || owner.back() == '-') return false;
  if (owner.find("--") != std::string_view::npos) return false;
  return std::ranges::all_of(owner, [](char c) { return ascii_alnum(c) || c == '-'; });
}

bool valid_repo(std::string_view repo) {
  constexpr std::size_t kMaxName = 100;
  // Split at the first slash. A second one fails the character check below: "a/b/c" leaves the
  // name "b/c".
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos || !valid_owner(repo.substr(0, slash))) return false;
  const std::string_view name = repo.substr(slash + 1);
  if (name.empty() || name.size() > kMaxName || name == "." || name == "..") return false;
  return std::ranges::all_of(name, [](char c) { return ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

std::optional<std::string> repo_of(const std::filesystem::path& folder) {
  const std::string k = key(folder);
  // The entry is tested for freshness instead of for a value, since "no repository" is an answer
  // that is cached too. Without that, a folder outside GitHub would cost a `gh` run on every call.
  if (auto cached = repos().entry(k); cached && cached->fresh()) return cached->value;
  auto name = repo_name(folder);
  repos().put(k, name);
  return name;
}

std::optional<std::string> cached_repo(const std::filesystem::path& folder) {
  const std::string k = key(folder);
  // The folder's state comes first and counts whatever its age; the repository cache is used only
  // while fresh. Neither path runs `gh`.
  if (auto state = states().get(k); state && !state->repo.empty()) return state->repo;
  if (auto cached = repos().entry(k); cached && cached->fresh()) return cached->value;
  return std::nullopt;
}

std::optional<WorkItem> cached_item(const std::filesystem::path& folder, std::string_view kind,
                                    std::string_view id) {
  // Looks in the folder's last known state, not in the cache that `work_item` fills, so an item
  // fetched only by `work_item` isn't found through this cache.
  auto state = states().get(key(folder));
  if (!state) return std::nullopt;
  const auto it = state->items.find(ItemKey{std::string(kind), std::string(id)});
  if (it == state->items.end()) return std::nullopt;
  return it->second;
}

void forget_item(const std::filesystem::path& folder, std::string_view kind, std::string_view id) {
  std::string prefix = key(folder);
  prefix += '\x01';
  prefix += kind;
  prefix += '\x01';
  prefix += id;
  // The closing separator ends the id. Without it, forgetting item 1 would also drop items 10 and
  // 12.
  prefix += '\x01';
  items().erase_prefix(prefix);
}

Result<Json> merge_methods(const std::filesystem::path& folder) {
  const std::string k = key(folder);
  if (auto cached = merge_methods_cache().get(k)) return *cached;
  auto doc =
      json(folder, {"repo", "view", "--json", "mergeCommitAllowed,squashMergeAllowed,rebaseMergeAllowed"});
  // A failure isn't cached, so the next call asks again.
  if (!doc) return fail(std::move(doc.error()));
  Json methods{{"merge", allowed(*doc, "mergeCommitAllowed")},
               {"squash", allowed(*doc, "squashMergeAllowed")},
               {"rebase", allowed(*doc, "rebaseMergeAllowed")}};
  merge_methods_cache().put(k, methods);
  return methods;
}

Result<std::string> number(std::string_view id) {
  // Digits only, as the id becomes a `gh` argument and part of an API path: "12" passes, while "",
  // "-1" and "1/2" fail.
  if (id.empty() || !std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(error::Error::msg("bad work item id"));
  }
  return std::string(id);
}

Result<WorkItem> work_item(const std::filesystem::path& folder, std::string_view kind, std::string_view id,
                           bool comments) {
  auto n = number(id);
  if (!n) return fail(std::move(n.error()));
  if (kind != "pr" && kind != "issue") {
    return fail(error::Error::msg("unknown work item kind " + std::string(kind)));
  }
  const std::string k = item_key(folder, kind, *n, comments);
  if (auto cached = items().get(k)) return *cached;
  // An item cached with its comments also answers a request without them, once they are removed.
  // The reverse doesn't hold, so a request for comments goes to `gh`.
  if (!comments) {
    if (auto with = items().get(item_key(folder, kind, *n, true))) {
      with->comments.reset();
      return *with;
    }
  }
  auto doc = view_item(folder, kind, *n, comments);
  if (!doc) return fail(std::move(doc.error()));
  WorkItem item = parse_item(*doc, kind);
  if (comments) {
    const auto list = doc->is_object() ? doc->find("comments") : doc->end();
    // When comments were asked for, the list is always set, and empty if the answer has none. That
    // keeps "no comments" apart from "not asked for".
    item.comments = list != doc->end() ? parse_comments(*list) : std::vector<Comment>{};
  }
  if (kind == "pr" && doc->is_object()) {
    if (auto m = doc->find("maintainerCanModify"); m != doc->end() && m->is_boolean()) {
      item.maintainer_can_modify = m->get<bool>();
    }
    if (auto owner = doc->find("headRepositoryOwner"); owner != doc->end() && owner->is_object()) {
      if (auto login = owner->find("login"); login != owner->end() && login->is_string()) {
        item.head_repo_owner = login->get<std::string>();
      }
    }
    // Needs at least one more query, so it is done only for a pull request known to come from
    // another repository. It runs after the owner was read, as it fills only a missing one.
    if (item.cross_repo == true) fill_fork(folder, *n, item);
  }
  // Stored even if the fork's address couldn't be found; `forget_item` drops the entry so that the
  // next call looks again.
  items().put(k, item);
  return item;
}

Result<PrBranch> resolve_pr_branch(const std::filesystem::path& repo, std::string_view number) {
  // The item may come from the cache, but the branch itself is fetched below on every call.
  auto item = work_item(repo, "pr", number, false);
  if (!item) return fail(std::move(item.error()));
  if (!item->head_ref || item->head_ref->empty()) {
    return fail(error::Error::msg("This pull request has no head branch."));
  }
  const std::string branch = *item->head_ref;
  // The branch becomes part of a refspec: it passes git's own check before any fetch sees it.
  if (auto ok = git::check_branch_name(repo, branch); !ok) return fail(std::move(ok.error()));
  if (item->cross_repo == true) {
    if (!item->head_repo_owner)
      return fail(error::Error::msg("Can't tell which fork this pull request comes from."));
    // From here the owner is used as a remote name, so it must have the form of a GitHub account
    // name.
    if (!valid_owner(*item->head_repo_owner)) {
      return fail(error::Error::msg("bad fork owner: " + *item->head_repo_owner));
    }
    if (!item->head_repo_url) return fail(error::Error::msg("Can't find the fork's clone URL."));
    // A remote of the owner's name that points elsewhere (an "origin" fork owner, a remote the user
    // set up) is never reused for the fork.
    std::string remote = *item->head_repo_owner;
    // For a fork owner called "origin", the existing origin has another address, so the fork's
    // remote becomes "pr-origin".
    if (auto url = remote_url(repo, remote); url && *url != *item->head_repo_url) remote = "pr-" + remote;
    if (auto added = git::ensure_remote(repo, remote, *item->head_repo_url); !added)
      return fail(std::move(added.error()));
    if (auto fetched = git::fetch_branch(repo, remote, branch); !fetched)
      return fail(std::move(fetched.error()));
    return PrBranch{branch, remote};
  }
  // Not known to be a fork: the head is fetched from origin by the pull request's number, and no
  // further remote is needed.
  if (auto fetched = git::fetch_pull_head(repo, "origin", number, branch); !fetched) {
    return fail(std::move(fetched.error()));
  }
  return PrBranch{branch, "origin"};
}

}  // namespace talvo::github
