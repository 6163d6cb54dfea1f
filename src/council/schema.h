// The JSON Schema subset council answers are checked against: type, enum, const, properties,
// required, additionalProperties, items, the counted and numeric bounds (both forms of the
// exclusive ones), multipleOf, allOf, anyOf, oneOf, not and local "$ref"s with "$defs" or
// "definitions". Pure functions, no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace talvo::council {

// Looks the schema over once, before a run: the first keyword or shape the checker does not
// support, in key order and depth first, as the text the run is refused with; none when it is fine.
std::optional<std::string> check_schema(const Json& schema, std::string_view path = "");

// The largest schema a council run takes, and the largest answer checked against one.
inline constexpr std::size_t kMaxSchemaBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;

// Every violation of `schema` by `value`, one line each ("{path}: {what}", "/" for the whole
// value), at most 1,000 and then "… and N more". Empty when the value passes. A message names at
// most 10 values of an enum and at most 80 characters of each value it shows. "uniqueItems" is
// checked in near-linear time. A check that would apply more than 100,000 schemas stops and answers
// the one line "schema is too complex to check"; one whose comparisons go past its work budget
// answers "schema check exceeded its budget".
std::vector<std::string> validate(const Json& schema, const Json& value);

}  // namespace talvo::council
