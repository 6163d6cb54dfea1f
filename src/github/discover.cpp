#include "github/discover.h"

#include "base/json_fields.h"

namespace talvo::discover {
namespace {

constexpr auto kDiscovered = json::record<DiscoveredProject>(
    "struct DiscoveredProject", json::req("path", &DiscoveredProject::path),
    json::req("name", &DiscoveredProject::name), json::opt_or_null("branch", &DiscoveredProject::branch),
    json::req("last_active_ts", &DiscoveredProject::last_active_ts),
    json::req("already_imported", &DiscoveredProject::already_imported));

}  // namespace

Json DiscoveredProject::to_json() const { return kDiscovered.to_json(*this); }

// Stand-in: no source of other agents' histories is read yet, so there is nothing to offer.
std::vector<DiscoveredProject> discover_projects(const std::filesystem::path& /*home*/,
                                                 const std::vector<std::filesystem::path>& /*excluded_roots*/,
                                                 const std::vector<std::filesystem::path>& /*known*/) {
  return {};
}

}  // namespace talvo::discover
