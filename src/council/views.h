// The JSON views of a council run that the runtime hands out: the run view (the answer of
// "council_status", the payload of "council.run", the value a started run returns) and the result
// view, which adds the members' full answers and working trees. Keys come out sorted. Beside them,
// the file statistics of a member's work across its working trees.
#pragma once

#include <vector>

#include "base/json/json.h"
#include "core/councils/council_runs.h"
#include "git/git.h"

namespace talvo::council {

Json view(const RunState& run);
Json result_view(const RunState& run);

// For each tree whose folder still exists: a snapshot of its working copy, the line counts from
// the tree's seed to it (paths prefixed "{alias}/" when the tree has an alias) and the snapshot as
// the tree's `end`. Runs git: call it with no lock held.
std::vector<git::FileStat> diff(std::vector<Tree>& trees);

}  // namespace talvo::council
