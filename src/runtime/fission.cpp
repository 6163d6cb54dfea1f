/*
 * Refuses operations requested in the name of agents that work inside a council run or a flow run.
 * Both guards collect the ids from the request, look them up in the registry under its lock and
 * turn the first tagged record into an error naming the operation and the run. The flow guard asks
 * the council guard first, so a council refusal wins when both apply.
 */
#include "runtime/fission.h"

#include <array>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/json/json.h"
#include "runtime/runtime.h"
#include "store/registry/registry.h"

namespace talvo::runtime {

std::vector<std::string> fission_callers(const params::Params& params) {
  static constexpr std::array<std::string_view, 5> kKeys = {"caller_agent_id", "spawned_by", "from_agent",
                                                            "agent_id", "notify_agent"};
  std::vector<std::string> out;
  for (const auto key : kKeys) {
    const Json* v = params.member(key);
    if (v == nullptr || !v->is_string()) continue;
    const auto trimmed = text::trim_ascii(v->get_ref<const std::string&>());
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

Result<void> guard_council_member_fission(Runtime& rt, std::string_view operation,
                                          const params::Params& params) {
  const auto callers = fission_callers(params);
  if (callers.empty()) return {};
  auto reg = rt.shared().registry.lock();
  for (const auto& id : callers) {
    auto rec = reg->agent(id);
    // An id the registry does not know is passed over like an untagged agent, and the ids after it
    // are still checked.
    if (!rec || !(*rec)->council) continue;
    const auto& tag = *(*rec)->council;
    // The tag counts members from zero and the text from one: member 0 reads as "member 1".
    return std::unexpected(error::Error::msg(fmt::format(
        "Operation \"{}\" is forbidden for a council member (run {}, member {}). Work only on the "
        "council request in your own working tree and reply; the caller collects your answer.",
        operation, tag.run_id, tag.member + 1)));
  }
  return {};
}

Result<void> guard_flow_node_fission(Runtime& rt, std::string_view operation, const params::Params& params) {
  // The council guard has released the registry lock when it returns, so taking it again below
  // does not block this thread on itself.
  if (auto council = guard_council_member_fission(rt, operation, params); !council) return council;
  const auto callers = fission_callers(params);
  if (callers.empty()) return {};
  auto reg = rt.shared().registry.lock();
  for (const auto& id : callers) {
    auto rec = reg->agent(id);
    if (!rec || !(*rec)->flow) continue;
    const auto& tag = *(*rec)->flow;
    return std::unexpected(error::Error::msg(fmt::format(
        "Operation \"{}\" is forbidden inside flow node \"{}\" (run {}). Focus strictly on this node's "
        "assigned "
        "scope; if topology expansion is needed, run \"$VESK_BIN\" emit replan_needed --text \"<reason>\" "
        "instead.",
        operation, tag.node_id, tag.run_id)));
  }
  return {};
}

}  // namespace talvo::runtime
