// The GitHub requests: a project's work items, one item, its repository's merge methods, merging a
// pull request, closing an item and the `gh` status. Each is a thin arm over its operation in
// github/.
#pragma once

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `work_items` {project_id, refresh (JSON true only)}: the project's work-item list.
Result<Reply> work_items(Runtime& rt, const Params& params);
// `work_item` {project_id, kind, id, comments (JSON true only)}: the work item.
Result<Reply> work_item(Runtime& rt, const Params& params);
// `repo_merge_methods` {project_id}: {"merge", "rebase", "squash"}.
Result<Reply> repo_merge_methods(Runtime& rt, const Params& params);
// `pr_merge` {project_id, id, method}: {"ok": true}.
Result<Reply> pr_merge(Runtime& rt, const Params& params);
// `work_item_close` {project_id, kind, id, comment}: {"ok": true}.
Result<Reply> work_item_close(Runtime& rt, const Params& params);
// `github_status` {refresh (JSON true only)}: the `gh` status. It may wait for `gh` up to its
// deadline, so it runs parked on the waiting pool; callers during one query share it.
Result<Reply> github_status(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
