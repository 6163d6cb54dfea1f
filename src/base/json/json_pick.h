// A few values out of long JSON records, for readers that want little of each: the text is
// checked whole by the vectorised parser and only the picked values are built, many times quicker
// than a whole parse into a document. Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace talvo::json {

// A chain of member names from the top of a value.
using MemberPath = std::vector<std::string_view>;

// The values at `paths` in one JSON text: out[i] is the value at paths[i], or none when a member on
// the way is missing or not an object. A member named twice counts its last value, as in the JSON
// library's parser, and every picked value is what that parser makes of it. Nothing when the text
// is not one JSON value (surrounded by optional white space).
std::optional<std::vector<std::optional<Json>>> pick(std::string_view text, std::span<const MemberPath> paths,
                                                     Tail tail = Tail::none);

}  // namespace talvo::json
