// The trimmed form of an agent's context-window report, as clients show it: the totals and, per
// section, only the names and token counts, in the same shape whatever the report held.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/json/json.h"

namespace talvo::usage::context {

// The elements of `section` (null, or not an array: none), each an object holding only the listed
// members it has, in list order; an element that is not an object becomes an empty object.
Json keep(const Json* section, std::initializer_list<std::string_view> members);

// "totalTokens", "rawMaxTokens", the kept "categories", "mcpTools", "memoryFiles", "agents",
// "skills" (null when the report has none) and, when the report has an array of them,
// "systemPromptSections". Never fails.
Json breakdown(const Json& report);

}  // namespace talvo::usage::context
