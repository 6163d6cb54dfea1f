// The council methods: every method whose name begins with "council_" reaches the one council
// arm, which runs the guard its method needs (the council-member guard before the methods that
// change councils or members' trees, the agentflow-node guard before "council_run") and hands the
// request to council/rpc.h. Any other "council_" name is answered "unknown method {}".
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "council/rpc.h"
#include "runtime/fission.h"
#include "runtime/methods.h"
#include "runtime/runtime.h"

namespace talvo::runtime {
namespace {

// The council methods that members may not call, and the one agentflow nodes may not.
constexpr std::array<std::string_view, 6> kCouncilMemberGuarded{"council_create", "council_update",
                                                                "council_delete", "council_open",
                                                                "council_cancel", "council_cleanup"};
constexpr std::string_view kCouncilNodeGuarded = "council_run";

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

}  // namespace

std::span<const Method> council_methods() {
  static constexpr Method kMethods[] = {
      {"council_", MethodFlag::prefix, nullptr, council_rpc},
  };
  return kMethods;
}

}  // namespace talvo::runtime
