#include "github/github.h"

#include "base/env.h"
#include "base/json_fields.h"

namespace talvo::github {
namespace {

// clang-format off
constexpr auto kComment = json::record<Comment>(
    "struct Comment",
    json::req("author", &Comment::author),
    json::req("body", &Comment::body),
    json::req("created_at", &Comment::created_at));

constexpr auto kWorkItem = json::record<WorkItem>(
    "struct WorkItem",
    json::req("source", &WorkItem::source),
    json::req("kind", &WorkItem::kind),
    json::req("id", &WorkItem::id),
    json::req("title", &WorkItem::title),
    json::req("url", &WorkItem::url),
    json::req("author", &WorkItem::author),
    json::req("updated_at", &WorkItem::updated_at),
    json::req("state", &WorkItem::state),
    json::opt("state_reason", &WorkItem::state_reason),
    json::req("labels", &WorkItem::labels),
    json::req("assignees", &WorkItem::assignees),
    json::req("review_requested", &WorkItem::review_requested),
    json::opt("milestone", &WorkItem::milestone),
    json::opt("head_ref", &WorkItem::head_ref),
    json::opt("base_ref", &WorkItem::base_ref),
    json::opt("cross_repo", &WorkItem::cross_repo),
    json::opt("body", &WorkItem::body),
    json::opt("maintainer_can_modify", &WorkItem::maintainer_can_modify),
    json::opt("head_repo_url", &WorkItem::head_repo_url),
    json::opt("head_repo_owner", &WorkItem::head_repo_owner),
    json::opt("comments", &WorkItem::comments));
// clang-format on

bool token_set() {
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
    if (auto v = env::var(name); v && !v->empty()) return true;
  }
  return false;
}

}  // namespace

protocol::IntegrationInfo record() {
  return protocol::IntegrationInfo{"github", "GitHub", {"pr.opened", "pr.merged", "pr.closed"}};
}

std::vector<protocol::IntegrationInfo> integrations_fast(bool hint) {
  if (hint || token_set()) return {record()};
  return {};
}

std::vector<protocol::IntegrationInfo> configured_integrations(bool hint) { return integrations_fast(hint); }

OJson Comment::to_ojson() const { return kComment.to_ojson(*this); }
Json Comment::to_json() const { return kComment.to_json(*this); }

OJson WorkItem::to_ojson() const { return kWorkItem.to_ojson(*this); }
Json WorkItem::to_json() const { return kWorkItem.to_json(*this); }

std::optional<WorkItem> cached_item(const std::filesystem::path& /*folder*/, std::string_view /*kind*/,
                                    std::string_view /*id*/) {
  return std::nullopt;
}

std::optional<std::string> cached_repo(const std::filesystem::path& /*folder*/) { return std::nullopt; }

std::optional<std::string> repo_of(const std::filesystem::path& /*folder*/) { return std::nullopt; }

Result<PrBranch> resolve_pr_branch(const std::filesystem::path& /*repo*/, std::string_view /*number*/) {
  return fail(error::Error::msg("This project has no GitHub repository."));
}

void prune_cached(std::string_view /*project_id*/) {}

}  // namespace talvo::github
