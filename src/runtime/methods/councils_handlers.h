// The council requests: every method whose name begins with "council_" reaches this one arm, which
// runs the guard its method needs (the council-member guard before the methods that change
// councils or members' trees, the agentflow-node guard before "council_run") and hands the request
// to council/rpc.h. Any other "council_" name is answered "unknown method {}".
#pragma once

#include <string_view>

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

Result<Reply> council_rpc(Runtime& rt, std::string_view method, const Params& params);

}  // namespace talvo::runtime
