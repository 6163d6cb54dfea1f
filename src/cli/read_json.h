// Reading members of the runtime's answers leniently: a missing member or one of another JSON type
// counts as absent, so a malformed answer yields empty values instead of a failure.
#pragma once

#include <string>
#include <string_view>

#include "base/common/text.h"
#include "base/json/json.h"

namespace talvo::cli {

// The member `key` of `v`; null when `v` is no object or has no such key.
inline const Json& member(const Json& v, std::string_view key) {
  static const Json kNull;
  if (!v.is_object()) return kNull;
  const auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

// The text member `key`; empty when it is missing or no text.
inline std::string_view text_member(const Json& v, std::string_view key) {
  const Json& m = member(v, key);
  return m.is_string() ? std::string_view(m.get_ref<const std::string&>()) : std::string_view();
}

// The array member `key`; an empty array when it is missing or no array.
inline const Json& array_of(const Json& v, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json& m = member(v, key);
  return m.is_array() ? m : kEmpty;
}

// True only for a boolean member that is true.
inline bool is_true(const Json& v, std::string_view key) {
  const Json& m = member(v, key);
  return m.is_boolean() && m.get<bool>();
}

// `s` padded with spaces to `width` characters (never cut).
inline std::string pad_to(std::string s, std::size_t width) {
  const std::size_t n = text::char_count(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

}  // namespace talvo::cli
