#include "runtime/methods/agents_handlers.h"

#include <string>
#include <utility>

#include "agents/holder/holder_msg.h"
#include "agents/supervisor/to_holder.h"
#include "runtime/runtime.h"

namespace talvo::runtime {

Result<Reply> cancel_item(Runtime& rt, const Params& params) {
  // The supervisor lock covers reading and queueing, so the line lands in the channel of the
  // holder that was current when the request was read.
  auto sup = rt.shared().supervisor.lock();
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));
  holder::msg::CancelItem line{.session_id = params.opt_text("session_id"),
                               .terminal_id = params.opt_text("terminal_id"),
                               .tool_call_id = params.opt_text("tool_call_id")};
  if (auto sent = agent::send_to_holder(*sup, *agent_id, holder::HoldMsg(std::move(line))); !sent) {
    // A sleeping agent has no holder sender at all, which the send reports as an unknown agent;
    // to the client both that and a closed channel mean the same: no holder to cancel anything.
    if (sent.error().kind() == error::Kind::unknown_agent) return fail(error::Error::holder("disconnected"));
    return fail(std::move(sent.error()));
  }
  return Reply(Json::object());
}

Result<Reply> agent_setup(Runtime& rt, const Params& params) {
  auto wt = rt.agent_wt(params);
  if (!wt) return fail(std::move(wt.error()));
  auto reg = rt.shared().registry.lock();
  auto rec = reg->worktree(wt->first);
  if (!rec) return fail(std::move(rec.error()));
  Json setup = (*rec)->setup ? (*rec)->setup->to_json() : Json(nullptr);
  return Reply(Json{{"setup", std::move(setup)}});
}

}  // namespace talvo::runtime
