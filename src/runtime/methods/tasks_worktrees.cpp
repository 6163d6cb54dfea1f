// Making, renaming, adopting and ordering worktrees.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/methods/tasks_handlers.h"
#include "runtime/runtime.h"
#include "tasks/worktrees/create_worktree.h"
#include "tasks/worktrees/git_requests.h"
#include "tasks/worktrees/worktrees.h"

namespace talvo::runtime {
namespace worktree_handlers_impl {

// The elements of the array under `key` (absent or not an array: none). `other` stands for an
// element that is not a string; none skips such elements.
std::vector<std::string> texts_of(const Params& params, std::string_view key,
                                  const std::optional<std::string>& other) {
  std::vector<std::string> out;
  const Json* list = params.member(key);
  if (list == nullptr || !list->is_array()) return out;
  // With an empty string as `other`, ["a", 5, "b"] becomes "a", "" and "b", so positions are kept;
  // with none it becomes "a" and "b", and later elements move up.
  for (const Json& element : *list) {
    if (element.is_string()) {
      out.push_back(element.get<std::string>());
    } else if (other) {
      out.push_back(*other);
    }
  }
  return out;
}

// The shared answer of rename and reorder, whose operations return nothing but a snapshot. It is
// taken by value so that it can be moved on into the reply.
Reply ok_with(protocol::Snapshot snapshot) {
  return Reply(Json{{"ok", true}}, std::move(snapshot), SnapshotKind::registry);
}

}  // namespace worktree_handlers_impl

// Reads no params itself: the operation gets them whole, so errors about them come from there.
Result<Reply> create_worktree(Runtime& rt, const Params& params) {
  auto made = tasks::create_worktree(rt.shared(), rt, params);
  if (!made) return fail(std::move(made.error()));
  Json body{{"worktree_id", std::move(made->worktree_id)}, {"existing_branch", made->existing_branch}};
  // The key is left out when the operation returned no task, unlike the "worktree_id" of
  // `task_reopen`, which is sent as null. Each move takes a different member of `made`, so the
  // snapshot is still whole for the reply.
  if (made->task_id) body["task_id"] = std::move(*made->task_id);
  return Reply(std::move(body), std::move(made->snapshot), SnapshotKind::registry);
}

// Both texts are read before the operation is called, so a request without a name changes nothing.
Result<Reply> rename_worktree(Runtime& rt, const Params& params) {
  auto id = params.text("worktree_id");
  if (!id) return fail(std::move(id.error()));
  auto name = params.text("name");
  if (!name) return fail(std::move(name.error()));
  auto snapshot = tasks::rename_worktree(rt.shared(), *id, *name);
  if (!snapshot) return fail(std::move(snapshot.error()));
  return worktree_handlers_impl::ok_with(std::move(*snapshot));
}

// This only looks worktrees up, so the reply has no registry snapshot; `join_worktrees` is the
// step that adopts them and returns one.
Result<Reply> list_joinable(Runtime& rt, const Params& params) {
  auto project_id = params.text("project_id");
  if (!project_id) return fail(std::move(project_id.error()));
  auto found = tasks::list_joinable(rt.shared(), *project_id);
  if (!found) return fail(std::move(found.error()));
  Json trees = Json::array();
  for (const auto& tree : *found) trees.push_back(tree.to_json());
  return Reply(Json{{"worktrees", std::move(trees)}});
}

Result<Reply> join_worktrees(Runtime& rt, const Params& params) {
  auto project = params.text("project_id");
  if (!project) return fail(std::move(project.error()));
  // The empty string stands for a bad element so that the operation sees as many paths, in the
  // same places, as the caller sent. Skipping it would shift the later ones.
  const auto paths = worktree_handlers_impl::texts_of(params, "paths", std::string());
  auto joined = tasks::join_worktrees(rt.shared(), *project, paths);
  if (!joined) return fail(std::move(joined.error()));
  return Reply(Json{{"worktree_ids", joined->worktree_ids}}, std::move(joined->snapshot),
               SnapshotKind::registry);
}

Result<Reply> reorder(Runtime& rt, const Params& params) {
  // Here a bad element is skipped, as an order needs only the ids that can be read. A missing
  // "ids" gives an empty list, which still goes to the operation and is not refused here.
  const auto ids = worktree_handlers_impl::texts_of(params, "ids", std::nullopt);
  // The optional project id decides what the ids name, so it is passed on as it was read and not
  // replaced by a default.
  auto snapshot = tasks::reorder(rt.shared(), ids, params.opt_text("project_id"));
  if (!snapshot) return fail(std::move(snapshot.error()));
  return worktree_handlers_impl::ok_with(std::move(*snapshot));
}

}  // namespace talvo::runtime
