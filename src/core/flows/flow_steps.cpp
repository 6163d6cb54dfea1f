/*
 * Answers each question by searching the reservations again, so no separate count can drift from
 * the entries. Nothing here locks or changes anything; the caller holds the engine lock.
 */
#include "core/flows/flow_steps.h"

#include <algorithm>

namespace talvo::flow {

std::size_t Steps::starting_count(std::string_view flow_id) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(starting, [&](const auto& entry) { return entry.second.flow_id == flow_id; }));
}

std::size_t Steps::starting_count(std::string_view flow_id,
                                  const std::optional<std::string>& plan_task) const {
  return static_cast<std::size_t>(std::ranges::count_if(starting, [&](const auto& entry) {
    return entry.second.flow_id == flow_id && entry.second.plan_task == plan_task;
  }));
}

bool Steps::task_starting(std::string_view flow_id, std::string_view task_id) const {
  return std::ranges::any_of(starting, [&](const auto& entry) {
    // A start that works for no task has an empty `task_id`, which equals no id.
    return entry.second.flow_id == flow_id && entry.second.task_id == task_id;
  });
}

bool Steps::cause_starting(std::string_view flow_id, std::string_view cause_id) const {
  return std::ranges::any_of(starting, [&](const auto& entry) {
    return entry.second.flow_id == flow_id && entry.second.cause_id == cause_id;
  });
}

bool Steps::run_busy(std::string_view run_id) const {
  if (runs.contains(run_id)) return true;
  // Empty scope and node sort first among a run's keys, so the first key not below this one is the
  // run's own if it has any.
  const auto first = execs.lower_bound(ExecKey{std::string(run_id), {}, {}});
  return first != execs.end() && first->run_id == run_id;
}

}  // namespace talvo::flow
