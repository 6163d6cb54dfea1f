/*
 * Picks the folder, branch, target and checkpoint that describe one chain of a run, going from the
 * most specific record to the run itself, and merges the result into event data. `attach_context`
 * feeds `chain_context` into `apply_context`; nothing here changes the run.
 */
#include "core/flows/flow_context.h"

#include <algorithm>

namespace talvo::flow {

Json chain_context(const Run& run, std::string_view scope, std::optional<std::string_view> node) {
  const Execution* exec = nullptr;
  std::string target = "root";
  if (node) {
    const auto found = std::ranges::find_if(
        run.executions, [&](const Execution& e) { return e.scope == scope && e.node == *node; });
    if (found != run.executions.end()) exec = &*found;
    if (const NodeDef* def = run.def.node(*node); def && def->target) target = *def->target;
  }
  // The execution's own checkpoint wins over the one its chain has reached. Without a matching
  // execution, or while it has none, the chain's is used.
  std::optional<std::string> checkpoint =
      exec && exec->checkpoint ? exec->checkpoint : run.scope_checkpoint(scope);

  const Scope* chain = nullptr;
  if (const auto s = std::ranges::find(run.scopes, scope, &Scope::id); s != run.scopes.end()) chain = &*s;
  const std::optional<std::string>& worktree =
      exec && exec->worktree_id ? exec->worktree_id : run.worktree_id;
  std::string workdir;
  std::optional<std::string> branch;
  const auto mount =
      worktree ? std::ranges::find(run.mounts, *worktree, &RunMount::worktree_id) : run.mounts.end();
  // A mount supplies folder and branch as a pair. When it has no branch the context gets none,
  // rather than a branch that belongs to another folder.
  if (mount != run.mounts.end()) {
    workdir = mount->path;
    branch = mount->branch;
  } else {
    workdir = chain ? chain->workdir : run.workdir;
    branch = chain && chain->branch ? chain->branch : run.branch;
  }

  Json context{{"target", target}, {"workdir", workdir}};
  if (checkpoint) context["checkpoint"] = *checkpoint;
  if (branch) context["branch"] = *branch;
  return context;
}

void apply_context(const Json& context, Json& data) {
  if (!data.is_object()) return;
  // A checkpoint the data already carries at the top level stays, even when the one inside the new
  // "context" differs.
  if (const auto checkpoint = context.find("checkpoint");
      checkpoint != context.end() && !data.contains("checkpoint"))
    data["checkpoint"] = *checkpoint;
  data["context"] = context;
}

void attach_context(const Run& run, std::string_view scope, std::optional<std::string_view> node,
                    Json& data) {
  if (!data.is_object()) return;
  apply_context(chain_context(run, scope, node), data);
}

std::string payload_text(const Json& data) {
  if (!data.is_object()) return {};
  const auto text = data.find("text");
  if (text == data.end() || !text->is_string()) return {};
  return text->get<std::string>();
}

}  // namespace talvo::flow
