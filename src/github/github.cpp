#include "github/github.h"

#include "base/env.h"

namespace talvo::github {
namespace {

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

}  // namespace talvo::github
