#include "runtime/methods/councils_handlers.h"

#include <algorithm>
#include <array>
#include <utility>

#include "council/rpc.h"
#include "runtime/fission.h"
#include "runtime/runtime.h"

namespace talvo::runtime {
namespace {

// The council methods that members may not call, and the one agentflow nodes may not.
constexpr std::array<std::string_view, 6> kCouncilMemberGuarded{"council_create", "council_update",
                                                                "council_delete", "council_open",
                                                                "council_cancel", "council_cleanup"};
constexpr std::string_view kCouncilNodeGuarded = "council_run";

}  // namespace

Result<Reply> council_rpc(Runtime& rt, std::string_view method, const Params& params) {
  if (method == kCouncilNodeGuarded) {
    if (auto ok = guard_flow_node_fission(rt, method, params); !ok) return fail(std::move(ok.error()));
  } else if (std::ranges::find(kCouncilMemberGuarded, method) != kCouncilMemberGuarded.end()) {
    if (auto ok = guard_council_member_fission(rt, method, params); !ok) return fail(std::move(ok.error()));
  }
  auto body = council::rpc(rt.shared(), method, params);
  if (!body) return fail(std::move(body.error()));
  // Opened members' trees become visible worktrees: the client gets the snapshot that shows them.
  if (method == "council_open")
    return Reply(std::move(*body), rt.snapshot_mode(SnapshotMode::full), SnapshotKind::registry);
  return Reply(std::move(*body));
}

}  // namespace talvo::runtime
