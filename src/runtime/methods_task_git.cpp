/*
 * Checks the parameters of the git requests on a worktree, runs the matching operation in `tasks`
 * and turns its result into JSON. The first error, from a parameter or the operation, ends the
 * request and is returned as it is.
 */
#include "runtime/task_handlers_git.h"

#include <utility>

#include "runtime/runtime.h"
#include "tasks/records/ops.h"
#include "tasks/worktrees/git_actions.h"

namespace talvo::runtime {

Result<Reply> git_diff(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  auto path = params.text("path");
  if (!path) return fail(std::move(path.error()));
  auto body = tasks::git_diff(rt.shared(), *worktree_id, *path, params.opt_text("commit"));
  if (!body) return fail(std::move(body.error()));
  return Reply(body->to_json());
}

Result<Reply> git_stage(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  // Leaving out `on` is the same as sending true, so a caller must send false to ask for the
  // opposite.
  auto state = tasks::git_stage(rt.shared(), *worktree_id, params.opt_text("path"),
                                params.flag_default_true("on"), tasks::log_n(rt.shared(), params));
  if (!state) return fail(std::move(state.error()));
  // The state is wrapped under a `state` key, whereas diff and push answer with their result as
  // the whole reply.
  return Reply(Json{{"state", state->to_json()}});
}

Result<Reply> git_push(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  auto pushed = tasks::git_push(rt.shared(), *worktree_id, tasks::log_n(rt.shared(), params));
  if (!pushed) return fail(std::move(pushed.error()));
  return Reply(pushed->to_json());
}

}  // namespace talvo::runtime
