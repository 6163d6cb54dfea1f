// The council requests: every method whose name begins with "council_" lands here after the
// runtime applied its guards (the council-member guard before the methods that change councils
// or their members' trees, the agentflow-node guard before "council_run"). Answers the "res" body
// or the error.
#pragma once

#include <string_view>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"

namespace talvo::council {

// Serves the council method; "unknown method {method}" for a name it does not know.
Result<Json> rpc(state::RuntimeState& shared, std::string_view method, const params::Params& params);

}  // namespace talvo::council
