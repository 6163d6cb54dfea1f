// Finding a task from what a person or an agent typed: its id, the start of its id, its hub's
// folder name or its title.
//
// Minimal form: the lookup the event emission needs; the task hub module builds its other lookups
// beside it. Reads the registry it is given and nothing else; the caller holds the registry lock,
// and the pointer it gets stays valid until the registry's task list next changes.
#pragma once

#include <string_view>

#include "base/common/error.h"
#include "store/registry/registry.h"

namespace talvo::task_hub {

// The reference is trimmed first, then matched in passes, the first pass with a match winning:
// the exact id; the first task whose id starts with it; the first task whose hub slug or title
// equals it, ASCII letters compared without case (slug before title). An empty reference or no
// match: unknown_task.
Result<const registry::TaskRec*> resolve_task(const registry::Registry& registry, std::string_view reference);

}  // namespace talvo::task_hub
