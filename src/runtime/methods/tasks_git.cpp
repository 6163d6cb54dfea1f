// One worktree's git (its state, diff, staging, commit, rollback and push) and a project's
// branches.
#include <utility>

#include "runtime/methods/tasks_handlers.h"
#include "runtime/runtime.h"
#include "tasks/records/ops.h"
#include "tasks/worktrees/git_actions.h"
#include "tasks/worktrees/git_requests.h"

namespace talvo::runtime {

// Serves git requests on one worktree and the branch list of one project. Each handler reads its
// required texts first and returns the error of the first that cannot be read, so the operation
// does not run on an incomplete request. The replies hold only a body and no registry snapshot; by
// the header, commit, rollback and push announce their change through "registry.changed" instead.
// Handlers that answer with a git state pass along what `tasks::log_n` works out from the params.
Result<Reply> git_summary(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  auto state = tasks::git_summary(rt.shared(), *worktree_id, tasks::log_n(rt.shared(), params));
  if (!state) return fail(std::move(state.error()));
  // The state is the whole body here, while stage, commit and rollback nest it under "state".
  return Reply(state->to_json());
}

Result<Reply> git_diff(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  auto path = params.text("path");
  if (!path) return fail(std::move(path.error()));
  // The commit is handed on as an optional, so its absence reaches the operation and selects the
  // uncommitted diff.
  auto body = tasks::git_diff(rt.shared(), *worktree_id, *path, params.opt_text("commit"));
  if (!body) return fail(std::move(body.error()));
  return Reply(body->to_json());
}

Result<Reply> git_stage(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  // Both "path" and "on" may be missing: a request with only a worktree id stages every change,
  // and unstaging takes an explicit false.
  auto state = tasks::git_stage(rt.shared(), *worktree_id, params.opt_text("path"),
                                params.flag_default_true("on"), tasks::log_n(rt.shared(), params));
  if (!state) return fail(std::move(state.error()));
  return Reply(Json{{"state", state->to_json()}});
}

Result<Reply> git_commit(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  auto message = params.text("message");
  if (!message) return fail(std::move(message.error()));
  auto made = tasks::git_commit(rt.shared(), *worktree_id, *message, tasks::log_n(rt.shared(), params));
  if (!made) return fail(std::move(made.error()));
  // Only the `hash` member is moved out, so `state` can still be read from the same result.
  return Reply(Json{{"hash", std::move(made->hash)}, {"state", made->state.to_json()}});
}

Result<Reply> git_rollback(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  // The operation looks at the commit first, then the path. With neither given it discards every
  // change, so a caller that drops an optional key widens the rollback from one path to the whole
  // worktree.
  auto state = tasks::git_rollback(rt.shared(), *worktree_id, params.opt_text("commit"),
                                   params.opt_text("path"), tasks::log_n(rt.shared(), params));
  if (!state) return fail(std::move(state.error()));
  return Reply(Json{{"state", state->to_json()}});
}

Result<Reply> git_push(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  auto pushed = tasks::git_push(rt.shared(), *worktree_id, tasks::log_n(rt.shared(), params));
  if (!pushed) return fail(std::move(pushed.error()));
  return Reply(pushed->to_json());
}

Result<Reply> list_branches(Runtime& rt, const Params& params) {
  // Branches belong to the project, so this is the one handler here that is keyed by a project id.
  auto project_id = params.text("project_id");
  if (!project_id) return fail(std::move(project_id.error()));
  auto branches = tasks::list_branches(rt.shared(), *project_id);
  if (!branches) return fail(std::move(branches.error()));
  return Reply(Json{{"branches", std::move(*branches)}});
}

}  // namespace talvo::runtime
