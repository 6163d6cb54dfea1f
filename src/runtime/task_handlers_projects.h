// The project requests: import, unload and discovery, managed projects and a project's own
// settings. Each is a thin arm over its operation in tasks/lifecycle/projects.h; the ones that change the
// registry answer with the registry snapshot.
#pragma once

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `import_project` {path}: {"project_id", "created", "focused", "preselect_worktree"}.
Result<Reply> import_project(Runtime& rt, const Params& params);
// `unload_project` {project_id, delete_dir (JSON true only)}: {"ok": true}.
Result<Reply> unload_project(Runtime& rt, const Params& params);
// `discover_projects` {}: {"projects": the suggested folders}.
Result<Reply> discover_projects(Runtime& rt, const Params& params);
// `create_managed_project` {name, git_init (JSON false only turns it off)}: {"project_id", "path"}.
Result<Reply> create_managed_project(Runtime& rt, const Params& params);
// `set_project_settings` {project_id, alias, base_branch, setup_script, worktree_dir}: {}.
Result<Reply> set_project_settings(Runtime& rt, const Params& params);

// `set_lineup_alias` {project_ids | key, alias}: {"key"}. The project ids are the text elements of
// the array "project_ids", else the "+"-separated parts of the text "key"; the alias has its line
// breaks turned into spaces and is trimmed, and an empty one removes the lineup's name.
Result<Reply> set_lineup_alias(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
