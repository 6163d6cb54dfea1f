// A project's setup script: running it again by hand, and proposing one for a folder.
#include <utility>

#include "github/setup.h"
#include "runtime/methods/tasks_handlers.h"
#include "runtime/runtime.h"
#include "tasks/worktrees/setup.h"

namespace talvo::runtime {

Result<Reply> run_setup(Runtime& rt, const Params& params) {
  auto id = params.text("worktree_id");
  if (!id) return fail(std::move(id.error()));
  if (auto started = tasks::run_setup(rt.shared(), rt, *id); !started)
    return fail(std::move(started.error()));
  return Reply(Json{{"ok", true}});
}

Result<Reply> suggest_setup(Runtime& /*rt*/, const Params& params) {
  auto path = params.text("path");
  if (!path) return fail(std::move(path.error()));
  return Reply(setup::suggest(*path).to_json());
}

}  // namespace talvo::runtime
