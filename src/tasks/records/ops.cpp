#include "tasks/records/ops.h"

namespace talvo::tasks {

std::filesystem::path projects_root(state::RuntimeState& shared) {
  return shared.settings.with(
      [&](const settings::Settings& s) { return s.projects_root.value_or(shared.paths.projects); });
}

std::filesystem::path tasks_hub_root(state::RuntimeState& shared) {
  return shared.settings.with(
      [&](const settings::Settings& s) { return s.tasks_hub_root.value_or(shared.paths.tasks); });
}

std::string worktree_group_name(const registry::ProjectRec& project) {
  // `dir_name` stands the whole path in for a missing last component; that must not become a
  // folder under the worktree root.
  bool named = false;
  for (const auto& part : project.path.relative_path()) {
    if (!part.empty() && part != ".") named = part != "..";
  }
  return named ? project.dir_name() : std::string("repo");
}

std::uint64_t log_n(const state::RuntimeState& shared, const params::Params& params) {
  return params.opt_u64("n").value_or(shared.config.log_default);
}

void emit_registry(state::RuntimeState& shared) { shared.send_event("registry.changed", Json::object()); }

bool promote_git(state::RuntimeState& shared) {
  const auto folders =
      shared.registry.with([](const registry::Registry& reg) { return reg.folders_with_git(); });
  if (folders.empty()) return false;
  const auto roots = registry::Registry::repository_roots(folders);
  if (roots.empty()) return false;
  {
    auto reg = shared.registry.lock();
    if (!reg->promote_git(roots)) return false;
    // What the folders became, not what a request asked: kept whatever the save does.
    registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  }
  emit_registry(shared);
  return true;
}

}  // namespace talvo::tasks
