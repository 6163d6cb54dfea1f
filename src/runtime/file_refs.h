// File references as clients and agents write them: a path with an optional line or line range
// ("docs/a.md:12", "docs/a.md:L3-L9", "a:b:7"), or an object {path, start_line, end_line}. The
// files attached to a prompt are read through them. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/json.h"
#include "workspace/files.h"

namespace talvo::runtime {

// A text reference: the part after the last ":" (not the first character) is a line N (N to N)
// or a range "A-B" (split at the first "-", kept as written even when A > B); a tail that is
// neither stays part of the path. An object: its text "path" (else no reference) with
// "start_line" and "end_line" taken from non-negative integers (their low 32 bits). Any other
// value: no reference. The path is kept exactly as given, empty included.
std::optional<files::FileRef> parse_file_ref(const Json& value);

// A line number: one leading "L" or "l", then one leading "+", then decimal digits up to
// 4,294,967,295. Nothing for anything else ("", "l", "+", "-5", "12x", an overflow).
std::optional<std::uint32_t> parse_line_num(std::string_view text);

}  // namespace talvo::runtime
