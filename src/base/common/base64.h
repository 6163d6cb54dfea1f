// Base64 (RFC 4648): the standard alphabet with "=" padding, which carries binary content in
// requests, events and stored records, and the URL-safe alphabet without padding of signed tokens.
// Reading is strict in both: one text for one sequence of bytes (no stray bits in the last
// symbol, no missing or extra padding). Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/common/error.h"

namespace talvo::base64 {

// The standard base64 of `bytes`, padded.
std::string encode(std::string_view bytes);

// Reads standard base64. It requires the padding and refuses stray bits in the last symbol; its
// failures are of the kind "error" with the texts "Invalid symbol {byte}, offset {i}.",
// "Invalid last symbol {byte}, offset {i}.", "Invalid input length: {n}" and "Invalid padding".
Result<std::string> decode(std::string_view text);
// The number of bytes `decode` would give for `text`, or its error; allocates nothing.
Result<std::uint64_t> decoded_size(std::string_view text);

// Reads URL-safe base64 without padding: none for a "=", another character, or non-zero trailing
// bits.
std::optional<std::string> url_decode(std::string_view text);

}  // namespace talvo::base64
