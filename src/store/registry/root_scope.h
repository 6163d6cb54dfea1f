// The id of an agentflow run's root scope (chain).
//
// Minimal form: only what the registry's flow tag needs. The agentflow definitions and store
// module takes this over and extends it. Pure, safe from any thread.
#pragma once

#include <string>

namespace talvo::flow {

// "root": the scope a flow tag names when it names none.
inline std::string root_scope() { return "root"; }

}  // namespace talvo::flow
