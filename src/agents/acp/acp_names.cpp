/*
 * Maps the spellings of a request method onto one canonical name by trimming it, dropping leading
 * underscores and testing substrings in order, so that callers can then compare by plain equality.
 */
#include "agents/acp/acp_names.h"

#include "base/common/text.h"

namespace talvo::acp {

std::string canonical_method(std::string_view method) {
  std::string_view name = text::trim(method);
  while (name.starts_with('_')) name.remove_prefix(1);
  if (name.find("ask_user") != std::string_view::npos) return std::string(kAskUserQuestion);
  if (name.find("exit_plan") != std::string_view::npos) return std::string(kExitPlanMode);
  if (name == kRequestPermission) return std::string(kRequestPermission);
  if (name.find("enter_plan") != std::string_view::npos) return std::string(kRequestPermission);
  if (name == kElicitationCreate) return std::string(kElicitationCreate);
  // Gives back the argument itself, not the trimmed `name`: "_foo/bar" keeps its underscore.
  return std::string(method);
}

bool is_interactive_request(std::string_view method) {
  const std::string c = canonical_method(method);
  return c == kRequestPermission || c == kAskUserQuestion || c == kExitPlanMode || c == kElicitationCreate;
}

}  // namespace talvo::acp
