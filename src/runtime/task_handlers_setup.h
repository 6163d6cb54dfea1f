// The requests that start a project's setup script again by hand, a thin arm over
// tasks/worktrees/setup.h, and that propose a setup script for a project folder, one over
// github/setup.h.
#pragma once

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `run_setup` {worktree_id}: {"ok": true} once the script has started; the reply does not wait for
// it, its outcome lands on the worktree's "setup".
Result<Reply> run_setup(Runtime& rt, const Params& params);
// `suggest_setup` {path}: {"script", "reasons"}.
Result<Reply> suggest_setup(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
