/*
 * Keeps undo records in an ordered map keyed by task id, with a fixed limit on how many are held.
 */
#include "core/undo/undo.h"

#include <utility>

namespace talvo::task_hub {

void UndoArchives::store(UndoTaskArchive record) {
  auto held = records_.find(record.task_id);
  if (held != records_.end()) {
    held->second = std::move(record);
    return;
  }
  // With eight held, a ninth id evicts the smallest in string order.
  if (records_.size() >= kMax) records_.erase(records_.begin());
  // Copied first, as the record is moved in whole.
  std::string key = record.task_id;
  records_.emplace(std::move(key), std::move(record));
}

const UndoTaskArchive* UndoArchives::find(std::string_view task_id) const {
  auto held = records_.find(task_id);
  return held == records_.end() ? nullptr : &held->second;
}

bool UndoArchives::drop(std::string_view task_id) {
  auto held = records_.find(task_id);
  if (held == records_.end()) return false;
  records_.erase(held);
  return true;
}

}  // namespace talvo::task_hub
