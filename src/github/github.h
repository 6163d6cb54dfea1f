// The GitHub integration as the snapshot sees it: whether the GitHub record belongs in the list of
// configured integrations.
//
// This is the minimal form: it knows the hint (some task has a GitHub source) and the token
// variables; the GitHub integration adds its status cache, repository lookups and `gh` status.
#pragma once

#include <vector>

#include "wire/views.h"

namespace talvo::github {

// The GitHub integration's own record: provider "github", label "GitHub", its three topics.
protocol::IntegrationInfo record();

// The GitHub record when `hint` is set or GITHUB_TOKEN / GH_TOKEN is set and not empty; runs no
// program.
std::vector<protocol::IntegrationInfo> integrations_fast(bool hint);
// The same list, falling back to the full GitHub status when the quick check finds nothing.
std::vector<protocol::IntegrationInfo> configured_integrations(bool hint);

}  // namespace talvo::github
