// The GitHub integration's lookups: whether `gh` can be used (its status, cached for 60 s, one
// query at a time), whether the snapshot lists GitHub among its integrations, a project folder's
// repository, its merge methods, one issue or pull request, and a local branch holding a pull
// request's head (fetched from a fork when it comes from one).
//
// The lookups that may run `gh` or git block (up to the runner's deadline) and belong off the
// request threads' hot paths; `cached_repo`, `cached_item`, `forget_item`, `number`,
// `cached_status`, `integrations_fast` and `configured_integrations` only read memory. Every cache is keyed
// through `github::key`, so another `gh` (VESK_GH_BIN) starts afresh. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "github/github_state.h"
#include "wire/views.h"

namespace talvo::github {

// ---------------------------------------------------------------------------------------------
// Status and integrations

// Whether `gh` is installed and signed in, and whether a token variable is set. Never fails. A fresh
// cached answer is taken unless `force`; a query running when this call comes is waited for and
// its answer taken, even with `force`. A time-out answers with the last good answer, else as
// installed and signed out, and is cached like any answer. Blocks up to the runner's deadline; one
// query at a time.
GhStatus status(bool force);
// The status as `status(true)` finds it, for a caller that holds no thread while it waits: `give` is
// called once, on the query's own thread as it ends, with the answer of the query that runs now or,
// when none runs, of one this call begins and hands to `start` to run (the next callers join it
// at once); when `start` refuses (it gives why), `give` and every caller that joined meanwhile
// are given that text at once.
using StatusGiven = std::function<void(std::expected<GhStatus, std::string>)>;
using StatusStart = std::function<std::optional<std::string>(std::function<void()> run)>;
void status_later(StatusGiven give, const StatusStart& start);
// Starts a status query on a thread of its own when no fresh answer is cached and none is running
// yet; returns at once.
void refresh_status_soon();
// The fresh cached status; never runs anything.
std::optional<GhStatus> cached_status();
// Reads the plain-text `gh auth status` output: the first "Logged in to <host> account <login>".
void fill_from_text(GhStatus& status, std::string_view text);

// The GitHub integration's own record: provider "github", label "GitHub", its three topics.
protocol::IntegrationInfo record();

// The GitHub record when `hint` is set, the cached status says installed, signed in or token, a
// poll state exists or a fresh lookup named a repository, or GITHUB_TOKEN / GH_TOKEN is set; runs
// no program.
std::vector<protocol::IntegrationInfo> integrations_fast(bool hint);
// The same list; when the quick check finds nothing, the status is refreshed in the background so
// that a later call can know. Runs no program on the calling thread.
std::vector<protocol::IntegrationInfo> configured_integrations(bool hint);

// ---------------------------------------------------------------------------------------------
// Repository lookups

// Whether `owner` is an account name by GitHub's rules: 1 to 39 ASCII letters, digits and single
// hyphens, neither first nor last.
bool valid_owner(std::string_view owner);
// Whether `repo` is "owner/name" by GitHub's rules: a valid owner, and a name of 1 to 100 ASCII
// letters, digits, '.', '-' and '_' that is not "." or "..". Nothing else reaches an API path.
bool valid_repo(std::string_view repo);

// The repository of `folder` ("owner/name") as `gh` names it; none when it has none or names one
// that is not valid (also cached, for 60 s). Blocks.
std::optional<std::string> repo_of(const std::filesystem::path& folder);

// The repository of `folder` as the poll or a fresh lookup knows it, without running anything.
std::optional<std::string> cached_repo(const std::filesystem::path& folder);

// The polls' copy of the work item of this kind ("issue" or "pr") and number in the repository of
// `folder`, without running anything.
std::optional<WorkItem> cached_item(const std::filesystem::path& folder, std::string_view kind,
                                    std::string_view id);

// Drops both cached views (with and without comments) of that item.
void forget_item(const std::filesystem::path& folder, std::string_view kind, std::string_view id);

// {"merge", "rebase", "squash"}: the merge methods the repository allows (a setting `gh` leaves
// out counts as allowed). Cached 60 s; a failure is returned and not cached. Blocks.
Result<Json> merge_methods(const std::filesystem::path& folder);

// The number as given when it is non-empty ASCII digits; "bad work item id" otherwise.
Result<std::string> number(std::string_view id);

// One issue or pull request with its body (and comments when asked), cached 60 s; a view with
// comments also answers a request without them. Errors: "bad work item id", "unknown work item
// kind <kind>", or `gh`'s. Blocks.
Result<WorkItem> work_item(const std::filesystem::path& folder, std::string_view kind, std::string_view id,
                           bool comments);

// Where a pull request's head branch comes from: the branch, and the remote to take it from
// ("origin" unless the pull request comes from a fork).
struct PrBranch {
  std::string branch;
  std::string remote;

  friend bool operator==(const PrBranch&, const PrBranch&) = default;
};

// Fetches the head of pull request `number` of the repository at `repo` into
// refs/remotes/<remote>/<branch>. A fork is fetched from a remote named after its owner when no
// remote of that name exists or it points at the fork, else from "pr-<owner>". Blocks.
Result<PrBranch> resolve_pr_branch(const std::filesystem::path& repo, std::string_view number);

}  // namespace talvo::github
