// Reading the process environment. A variable "is set" when it exists with a valid UTF-8 value;
// `raw` takes any value. Pairs of current and legacy names are read current first.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::env {

// The value when the variable exists and is valid UTF-8.
std::optional<std::string> var(const char* name);
// The value whatever its bytes, when the variable exists.
std::optional<std::string> raw(const char* name);
// The first of `names` that is set (valid UTF-8), with its value.
std::optional<std::string> first(std::initializer_list<const char*> names);
// The first of `names` that exists at all, whatever its bytes.
std::optional<std::string> first_raw(std::initializer_list<const char*> names);

}  // namespace talvo::env
