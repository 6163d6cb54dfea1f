// Small helpers shared by the transcript modules: member access on loosely shaped JSON, and the
// Unicode rules (lower-casing, alphanumerics) that the transcript's text tests follow.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace talvo::transcript::detail {

// The member `key` of `v`, or null when `v` is not an object or has no such member.
inline const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The member `key` of `v` when it is a JSON string, else null.
inline const std::string* str_member(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// The string at a JSON pointer of `v`, else null. `pointer` is a list of object keys.
const std::string* str_at(const Json& v, std::initializer_list<std::string_view> keys);

// Full Unicode lower case (the default, locale-free mapping); ASCII text takes a fast path.
std::string lower(std::string_view s);
// The lower case of `s`: `s` itself when it is already lower-case ASCII (the usual case, which
// costs no allocation), else the lowered copy kept in `buf`.
std::string_view lower_view(std::string_view s, std::string& buf);

// Letters and digits of any script (Unicode Alphabetic, or a numeric general category).
bool is_alphanumeric(char32_t c);

inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace talvo::transcript::detail
