/*
 * Turns typed text into a pointer into the registry's own task list by trying looser matches in
 * turn. `resolve_task` trims the text, asks the registry for an exact id, then runs two linear
 * scans. A scan that finds nothing returns null, which lets the next attempt run.
 */
#include "tasks/records/task_hub_resolve.h"

#include <algorithm>
#include <cctype>

#include "base/common/text.h"

namespace talvo::task_hub {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Texts of different length are unequal. The casts matter because `std::tolower` is undefined
  // for a negative `char`, which a non-ASCII byte can be.
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The first task in registry order whose id begins with the prefix.
const registry::TaskRec* by_prefix(const registry::Registry& registry, std::string_view prefix) {
  const auto it = std::ranges::find_if(registry.tasks,
                                       [&](const registry::TaskRec& t) { return t.id.starts_with(prefix); });
  return it == registry.tasks.end() ? nullptr : &*it;
}

const registry::TaskRec* by_slug_or_title(const registry::Registry& registry, std::string_view name) {
  // Slug and title are tested together per task, so an earlier task matching by title beats a
  // later one matching by slug.
  const auto named = [&](const registry::TaskRec& task) {
    return (task.hub && ascii_iequal(task.hub->slug, name)) ||
           (task.title && ascii_iequal(*task.title, name));
  };
  const auto it = std::ranges::find_if(registry.tasks, named);
  return it == registry.tasks.end() ? nullptr : &*it;
}

}  // namespace

Result<const registry::TaskRec*> resolve_task(const registry::Registry& registry,
                                              std::string_view reference) {
  const std::string_view ref = text::trim(reference);
  // Without this check an empty prefix would match the first task, as every id starts with it.
  if (!ref.empty()) {
    if (auto exact = registry.task(ref)) return *exact;
    if (const auto* task = by_prefix(registry, ref)) return task;
    if (const auto* task = by_slug_or_title(registry, ref)) return task;
  }
  return fail(error::Error::unknown_task());
}

}  // namespace talvo::task_hub
