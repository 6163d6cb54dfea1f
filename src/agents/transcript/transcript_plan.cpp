/*
 * Turns plan and to-do JSON into PlanEntry lists and keeps them in the plan blocks of a
 * transcript. Both readers go through entries_of, which drops elements without usable text. Both
 * writers ask find_plan for their target, overwrite it where it stands and append a block when
 * there is none. Plans without an id share one slot, so push_plan and an upsert_plan without
 * "planId" reach the same block.
 */
#include "agents/transcript/transcript_plan.h"

#include "agents/transcript/transcript_text.h"
#include "base/common/text.h"

namespace talvo::transcript {
namespace {

// The first of "content", "text" and "title" that is a JSON string, trimmed; none when empty.
std::optional<PlanEntry> entry_of(const Json& element) {
  const std::string* text = nullptr;
  // The first string wins even when it is blank: {"content": " ", "title": "Build"} gives no
  // entry. A member that is not a string is passed over.
  for (const auto key : {"content", "text", "title"}) {
    text = detail::str_member(element, key);
    if (text != nullptr) break;
  }
  if (text == nullptr) return std::nullopt;
  const std::string_view trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  const std::string* status = detail::str_member(element, "status");
  return PlanEntry{std::string(trimmed), status != nullptr ? *status : std::string("pending")};
}

std::vector<PlanEntry> entries_of(const Json* list) {
  std::vector<PlanEntry> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& element : *list)
    if (auto e = entry_of(element)) out.push_back(std::move(*e));
  return out;
}

// An id that is present but empty differs from an absent one.
bool same_id(const std::optional<std::string>& stored, std::optional<std::string_view> wanted) {
  if (!stored || !wanted) return !stored && !wanted;
  return *stored == *wanted;
}

}  // namespace

std::vector<PlanEntry> plan_entries(const Json& value) {
  return entries_of(detail::member(value, "entries"));
}

std::vector<PlanEntry> todo_entries(const Json& tagged) {
  const Json* input = detail::member(tagged, "rawInput");
  return entries_of(input != nullptr ? detail::member(*input, "todos") : nullptr);
}

void push_plan(std::vector<Block>& blocks, std::vector<PlanEntry> entries) {
  if (entries.empty()) return;
  if (auto* plan = find_plan(blocks, std::nullopt)) {
    // Markdown that upsert_plan stored in this block stays.
    plan->entries = std::move(entries);
    return;
  }
  blocks.emplace_back(Block::Plan{std::move(entries), std::nullopt, std::nullopt});
}

void upsert_plan(std::vector<Block>& blocks, const Json& plan) {
  const std::string* id_text = detail::str_member(plan, "planId");
  // Views the string inside `plan`; it is copied only when a new block is appended.
  const std::optional<std::string_view> id =
      id_text != nullptr ? std::optional<std::string_view>(*id_text) : std::nullopt;

  std::vector<PlanEntry> entries;
  std::optional<std::string> markdown;
  const std::string* type = detail::str_member(plan, "type");
  if (type != nullptr && *type == "markdown") {
    const std::string* content = detail::str_member(plan, "content");
    markdown = content != nullptr ? *content : std::string();
  } else {
    entries = plan_entries(plan);
  }

  // Both members are assigned, so a plan that changes from entries to markdown loses its old
  // entries, and the reverse. Unlike in push_plan, an empty list is stored too.
  if (auto* found = find_plan(blocks, id)) {
    found->entries = std::move(entries);
    found->markdown = std::move(markdown);
    return;
  }
  blocks.emplace_back(Block::Plan{std::move(entries),
                                  id ? std::optional<std::string>(std::string(*id)) : std::nullopt,
                                  std::move(markdown)});
}

Block::Plan* find_plan(std::vector<Block>& blocks, std::optional<std::string_view> plan_id) {
  // The result points into `blocks` and is invalid once the vector reallocates.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    if (auto* plan = it->as<Block::Plan>(); plan != nullptr && same_id(plan->plan_id, plan_id)) return plan;
  return nullptr;
}

}  // namespace talvo::transcript
