// The agent methods, and those of the backends agents run on. Registered with their flags ahead of
// their handlers, which land here.
#include "runtime/methods.h"

#include "runtime/agent/agent_close.h"
#include "runtime/agent/agent_control.h"
#include "runtime/agent/agent_create.h"
#include "runtime/agent/agent_flags.h"
#include "runtime/agent/agent_lifecycle.h"
#include "runtime/methods/agents_handlers.h"
#include "runtime/agent/agent_options.h"
#include "runtime/agent/agent_send.h"
#include "runtime/agent/agent_views.h"
#include "runtime/agent/backend_list.h"
#include "runtime/agent/backend_quota.h"
#include "runtime/agent/config_probe.h"
#include "runtime/agent/list_sessions.h"
#include "runtime/terminal_ops.h"

namespace talvo::runtime {

std::span<const Method> agent_methods() {
  static constexpr Method kMethods[] = {
      {"create_agent", MethodFlag::waits_when_asked, create_agent},
      {"send", MethodFlag::council_member_guard, send_agent},
      {"retry", {}, retry_agent},
      {"steer", {}, steer_agent},
      {"interrupt", {}, interrupt_agent},
      {"answer_need", {}, answer_need},
      {"cancel_item", {}, cancel_item},
      {"unqueue", {}, unqueue},
      {"clear_queue", {}, clear_queue},
      {"wake_agent", {}, wake_agent},
      {"close_agent", MethodFlag::fast_git, close_agent},
      {"restart_agent", {}, restart_agent},
      {"clear_agent", {}, clear_agent},
      {"respawn", {}, respawn_agent},
      {"mark_viewed", MethodFlag::fast_git, mark_viewed},
      {"set_agent_config", {}, set_agent_config},
      {"agent_config", {}, agent_config},
      {"set_skip_permissions", {}, set_skip_permissions},
      {"set_auto_allow", MethodFlag::fast_git, set_auto_allow},
      {"set_agent_title", MethodFlag::fast_git, set_agent_title},
      {"agent_transcript", {}, agent_transcript},
      {"agent_history", {}, agent_history},
      {"list_sessions", {}, list_sessions},
      {"agent_setup", {}, agent_setup},
      {"agent_terminals", {}, agent_terminals},
      {"agent_terminal_read", {}, agent_terminal_read},
      {"agent_terminal_write", {}, agent_terminal_write},
      // Backends
      {"list_backends", {}, list_backends},
      {"backend_config", {}, backend_config},
      {"backend_quota", {}, backend_quota},
      {"upgrade_backend", {}, upgrade_backend},
  };
  return kMethods;
}

}  // namespace talvo::runtime
