// Names of the Agent Client Protocol requests that wait for the user, shared by the ACP client,
// the holder and the transcript: one canonical spelling per interactive request.
#pragma once

#include <string>
#include <string_view>

namespace talvo::acp {

// The prefix of the grok agent's protocol extensions.
inline constexpr std::string_view kGrokExtPrefix = "x.ai";

inline constexpr std::string_view kRequestPermission = "session/request_permission";
inline constexpr std::string_view kAskUserQuestion = "x.ai/ask_user_question";
inline constexpr std::string_view kExitPlanMode = "x.ai/exit_plan_mode";
inline constexpr std::string_view kElicitationCreate = "elicitation/create";

// The canonical name of a request method: white space trimmed and leading "_" removed, then any
// name containing "ask_user" is the question request, "exit_plan" the plan exit,
// "session/request_permission" or a name containing "enter_plan" the permission request, and
// "elicitation/create" the form request (agents send their extension spelling "_elicitation/create"
// too, and a form refused by name is one the user never sees); any other method comes back exactly
// as given. Case-sensitive.
std::string canonical_method(std::string_view method);

// True when the canonical method is one of the four requests that wait for the user.
bool is_interactive_request(std::string_view method);

}  // namespace talvo::acp
