// The backend, usage, account and workspace methods. Registered with their flags ahead of their handlers,
// which land here.
#include "runtime/methods.h"

#include "runtime/account_ops.h"
#include "runtime/agent/backend_list.h"
#include "runtime/agent/backend_quota.h"
#include "runtime/agent/config_probe.h"
#include "runtime/task_handlers_projects.h"
#include "runtime/terminal_ops.h"
#include "runtime/usage_ops.h"
#include "runtime/workspace_files.h"

namespace talvo::runtime {

// Each row ties a method name to its flags and handler, with {} meaning no flag. The
// usage_overview and session_usage rows equal those in usage_methods, so a change to one of these
// belongs in both tables. Of the account rows, only sign_in and sign_out carry relay_forbidden.
std::span<const Method> workspace_methods() {
  // Static storage keeps the rows alive after the return, which the span needs because it points
  // at them without owning them. Being constexpr, the table is built at compile time and needs no
  // locking between callers.
  static constexpr Method kMethods[] = {
      {"list_backends", {}, list_backends},
      {"backend_config", {}, backend_config},
      {"backend_quota", {}, backend_quota},
      {"upgrade_backend", {}, upgrade_backend},
      {"set_lineup_alias", MethodFlag::fast_git, set_lineup_alias},
      {"usage_overview", {}, usage_overview},
      {"session_usage", MethodFlag::waits, session_usage},
      {"read_file", {}, read_file},
      {"search_files", {}, search_files},
      {"grep_files", {}, grep_files},
      {"stat_paths", {}, stat_paths},
      {"list_files", {}, list_files},
      {"resolve_file_path", {}, resolve_file_path},
      {"write_preview_html", {}, write_preview_html},
      {"terminal_open", {}, terminal_open},
      {"terminal_write", {}, terminal_write},
      {"terminal_resize", {}, terminal_resize},
      {"terminal_close", {}, terminal_close},
      {"terminal_states", {}, terminal_states},
      // Account
      {"sign_in", MethodFlag::relay_forbidden, sign_in},
      {"sign_out", MethodFlag::relay_forbidden, sign_out},
      {"remote_macs", {}, remote_macs},
      {"account_devices", {}, account_devices},
      {"account_remove_device", {}, account_remove_device},
  };
  return kMethods;
}

}  // namespace talvo::runtime
