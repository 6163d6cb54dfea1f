// The GitHub integration as the snapshot and the task events see it: whether the GitHub record
// belongs in the list of configured integrations, the work-item record, and the lookups in the
// integration's caches.
//
// This is the minimal form: it knows the hint (some task has a GitHub source) and the token
// variables; the GitHub integration adds its status cache, repository lookups and `gh` status.
// The cache lookups below are stand-ins that give nothing until the integration keeps its caches.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "wire/views.h"

namespace talvo::github {

// One comment on an issue or pull request.
struct Comment {
  std::string author;  // login
  std::string body;
  std::string created_at;  // ISO 8601, as GitHub wrote it

  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const Comment&, const Comment&) = default;
};

// An issue or a pull request as the runtime sees it. Written to JSON only (for clients and event
// data), keys in declaration order; an unset optional is left out, the three lists are always
// there.
struct WorkItem {
  std::string source = "github";
  std::string kind;  // "issue" or "pr"
  std::string id;    // the number in decimal; empty when there was no usable number
  std::string title;
  std::string url;
  std::string author;      // login
  std::string updated_at;  // as GitHub wrote it
  std::string state;       // "open", "closed" or "merged"
  std::optional<std::string> state_reason;
  std::vector<std::string> labels;
  std::vector<std::string> assignees;
  std::vector<std::string> review_requested;
  std::optional<std::string> milestone;
  std::optional<std::string> head_ref;
  std::optional<std::string> base_ref;
  std::optional<bool> cross_repo;
  std::optional<std::string> body;
  std::optional<bool> maintainer_can_modify;
  std::optional<std::string> head_repo_url;
  std::optional<std::string> head_repo_owner;
  std::optional<std::vector<Comment>> comments;

  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const WorkItem&, const WorkItem&) = default;
};

// The polls' copy of the work item of this kind ("issue" or "pr") and number in the repository of
// `folder`, without running anything. Gives nothing until the integration keeps its caches.
std::optional<WorkItem> cached_item(const std::filesystem::path& folder, std::string_view kind,
                                    std::string_view id);

// The repository of `folder` ("owner/name") as last looked up, without running anything. Gives
// nothing until the integration keeps its caches.
std::optional<std::string> cached_repo(const std::filesystem::path& folder);

// The repository of `folder` ("owner/name") as `gh` names it; none when it has none. Blocks.
//
// Stand-in until the GitHub integration is built: gives none without running anything.
std::optional<std::string> repo_of(const std::filesystem::path& folder);

// Where a pull request's head branch comes from: the branch, and the remote to take it from
// ("origin" unless the pull request comes from a fork).
struct PrBranch {
  std::string branch;
  std::string remote;

  friend bool operator==(const PrBranch&, const PrBranch&) = default;
};

// The head branch of pull request `number` of the repository at `repo`. Blocks.
//
// Stand-in until the GitHub integration is built: always fails with "This project has no GitHub
// repository.".
Result<PrBranch> resolve_pr_branch(const std::filesystem::path& repo, std::string_view number);

// Drops what the polls keep of the project's worktrees once one of them is gone.
//
// Stand-in until the GitHub integration keeps its caches: does nothing.
void prune_cached(std::string_view project_id);

// The GitHub integration's own record: provider "github", label "GitHub", its three topics.
protocol::IntegrationInfo record();

// The GitHub record when `hint` is set or GITHUB_TOKEN / GH_TOKEN is set and not empty; runs no
// program.
std::vector<protocol::IntegrationInfo> integrations_fast(bool hint);
// The same list, falling back to the full GitHub status when the quick check finds nothing.
std::vector<protocol::IntegrationInfo> configured_integrations(bool hint);

}  // namespace talvo::github
