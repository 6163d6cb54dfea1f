// Plans in the transcript: the entries of ACP "plan" updates, "plan_update" plans with an id or as
// markdown, and the to-do lists that to-do-writing tools receive, turned into plan blocks.
//
// Plain functions over JSON values and a block list the caller holds exclusively; no state, no
// failure (malformed members count as absent).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/agents/transcript.h"

namespace talvo::transcript {

// The entries of the array member "entries" of `value`, in order; none when it is not an array.
std::vector<PlanEntry> plan_entries(const Json& value);

// The to-do list at "rawInput" → "todos" of a tool call's tagged update.
std::vector<PlanEntry> todo_entries(const Json& tagged);

// Refreshes the entries of the last plan block without id, or appends one. Empty `entries` change
// nothing.
void push_plan(std::vector<Block>& blocks, std::vector<PlanEntry> entries);

// Replaces the entries and markdown of the last plan block with the plan's "planId" (absent ids
// match each other), or appends a plan block. `plan` is the "plan" member of a "plan_update".
void upsert_plan(std::vector<Block>& blocks, const Json& plan);

// The last plan block whose id equals `plan_id` (both absent count as equal), or null.
Block::Plan* find_plan(std::vector<Block>& blocks, std::optional<std::string_view> plan_id);

}  // namespace talvo::transcript
