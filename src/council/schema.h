// The JSON Schema subset council answers are checked against: type, enum, const, properties,
// required, additionalProperties, items, the counted and numeric bounds (both forms of the
// exclusive ones), multipleOf, allOf, anyOf, oneOf, not and local "$ref"s with "$defs" or
// "definitions". Pure functions, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace talvo::council {

// Looks the schema over once, before a run: the first keyword or shape the checker does not
// support, in key order and depth first, as the text the run is refused with; none when it is fine.
std::optional<std::string> check_schema(const Json& schema, std::string_view path = "");

// Every violation of `schema` by `value`, one line each ("{path}: {what}", "/" for the whole
// value). Empty when the value passes. A check that would apply more than 100,000 schemas stops
// and answers the one line "schema is too complex to check".
std::vector<std::string> validate(const Json& schema, const Json& value);

}  // namespace talvo::council
