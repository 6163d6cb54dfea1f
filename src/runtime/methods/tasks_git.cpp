#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "runtime/runtime.h"
#include "runtime/task_handlers_upkeep.h"
#include "tasks/records/ops.h"
#include "tasks/worktrees/activity.h"
#include "tasks/worktrees/git_requests.h"

namespace talvo::runtime {

Result<Reply> git_summary(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  auto state = tasks::git_summary(rt.shared(), *worktree_id, tasks::log_n(rt.shared(), params));
  if (!state) return fail(std::move(state.error()));
  return Reply(state->to_json());
}

Result<Reply> git_commit(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  auto message = params.text("message");
  if (!message) return fail(std::move(message.error()));
  auto made = tasks::git_commit(rt.shared(), *worktree_id, *message, tasks::log_n(rt.shared(), params));
  if (!made) return fail(std::move(made.error()));
  return Reply(Json{{"hash", std::move(made->hash)}, {"state", made->state.to_json()}});
}

Result<Reply> git_rollback(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  auto state = tasks::git_rollback(rt.shared(), *worktree_id, params.opt_text("commit"),
                                   params.opt_text("path"), tasks::log_n(rt.shared(), params));
  if (!state) return fail(std::move(state.error()));
  return Reply(Json{{"state", state->to_json()}});
}

Result<Reply> list_branches(Runtime& rt, const Params& params) {
  auto project_id = params.text("project_id");
  if (!project_id) return fail(std::move(project_id.error()));
  auto branches = tasks::list_branches(rt.shared(), *project_id);
  if (!branches) return fail(std::move(branches.error()));
  return Reply(Json{{"branches", std::move(*branches)}});
}

Result<Reply> list_joinable(Runtime& rt, const Params& params) {
  auto project_id = params.text("project_id");
  if (!project_id) return fail(std::move(project_id.error()));
  auto found = tasks::list_joinable(rt.shared(), *project_id);
  if (!found) return fail(std::move(found.error()));
  Json trees = Json::array();
  for (const auto& tree : *found) trees.push_back(tree.to_json());
  return Reply(Json{{"worktrees", std::move(trees)}});
}

Result<Reply> task_activity(Runtime& rt, const Params& params) {
  auto task_id = params.text("task_id");
  if (!task_id) return fail(std::move(task_id.error()));
  constexpr std::uint64_t kDefaultLimit = 100;
  const std::uint64_t limit = std::max<std::uint64_t>(params.opt_u64("limit").value_or(kDefaultLimit), 1);
  auto rows = tasks::task_activity(rt.shared(), *task_id, static_cast<std::size_t>(limit));
  if (!rows) return fail(std::move(rows.error()));
  Json items = Json::array();
  for (const auto& row : *rows) items.push_back(row.to_json());
  return Reply(Json{{"items", std::move(items)}});
}

}  // namespace talvo::runtime
