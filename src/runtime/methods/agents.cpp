// The agent methods, and those of the backends agents run on. `cancel_item` and `agent_setup` are
// answered here in full; the other handlers sit in runtime/agent/, beside the agent code they share
// with the rest of the runtime, and the table below is grouped by the file that holds them. The
// three requests on the terminals of the agent's own worktree are served with the user terminals
// (workspace_terminals.cpp).
#include <string>
#include <utility>

#include "agents/holder/holder_msg.h"
#include "agents/supervisor/to_holder.h"
#include "runtime/agent/agent_close.h"
#include "runtime/agent/agent_control.h"
#include "runtime/agent/agent_create.h"
#include "runtime/agent/agent_flags.h"
#include "runtime/agent/agent_lifecycle.h"
#include "runtime/agent/agent_options.h"
#include "runtime/agent/agent_send.h"
#include "runtime/agent/agent_views.h"
#include "runtime/agent/backend_list.h"
#include "runtime/agent/backend_quota.h"
#include "runtime/agent/config_probe.h"
#include "runtime/agent/list_sessions.h"
#include "runtime/methods.h"
#include "runtime/methods/agents_handlers.h"
#include "runtime/methods/workspace_handlers.h"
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

std::span<const Method> agent_methods() {
  static constexpr Method kMethods[] = {
      // agent/agent_create.cpp
      {"create_agent", MethodFlag::waits_when_asked, create_agent},
      // agent/agent_send.cpp
      {"send", MethodFlag::council_member_guard, send_agent},
      // agent/agent_control.cpp
      {"retry", {}, retry_agent},
      {"steer", {}, steer_agent},
      {"interrupt", {}, interrupt_agent},
      {"answer_need", {}, answer_need},
      {"unqueue", {}, unqueue},
      {"clear_queue", {}, clear_queue},
      // agent/agent_lifecycle.cpp
      {"wake_agent", {}, wake_agent},
      {"restart_agent", {}, restart_agent},
      {"clear_agent", {}, clear_agent},
      {"respawn", {}, respawn_agent},
      // agent/agent_close.cpp
      {"close_agent", MethodFlag::fast_git, close_agent},
      // agent/agent_flags.cpp
      {"mark_viewed", MethodFlag::fast_git, mark_viewed},
      {"set_skip_permissions", {}, set_skip_permissions},
      {"set_auto_allow", MethodFlag::fast_git, set_auto_allow},
      {"set_agent_title", MethodFlag::fast_git, set_agent_title},
      // agent/agent_options.cpp
      {"set_agent_config", {}, set_agent_config},
      {"agent_config", {}, agent_config},
      // agent/agent_views.cpp
      {"agent_transcript", MethodFlag::large_answer, agent_transcript},
      {"agent_history", {}, agent_history},
      // agent/list_sessions.cpp
      {"list_sessions", {}, list_sessions},
      // this file
      {"cancel_item", {}, cancel_item},
      {"agent_setup", {}, agent_setup},
      // workspace_terminals.cpp: the terminals of the agent's own worktree
      {"agent_terminals", {}, agent_terminals},
      {"agent_terminal_read", {}, agent_terminal_read},
      {"agent_terminal_write", {}, agent_terminal_write},
      // Backends: agent/backend_list.cpp, agent/config_probe.cpp, agent/backend_quota.cpp
      {"list_backends", {}, list_backends},
      {"upgrade_backend", {}, upgrade_backend},
      {"backend_config", {}, backend_config},
      {"backend_quota", {}, backend_quota},
  };
  return kMethods;
}

}  // namespace talvo::runtime
