/*
 * Looks up environment variables and returns owned copies; the UTF-8 lookups build on the raw one
 * and treat an ill-formed value as unset.
 */
#include "base/common/env.h"

#include <cstdlib>

#include "base/common/text.h"

namespace talvo::env {

std::optional<std::string> raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> var(const char* name) {
  auto v = raw(name);
  if (!v || !text::is_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> first(std::initializer_list<const char*> names) {
  // An empty value counts as found and ends the search; an ill-formed one is passed over.
  for (const char* n : names)
    if (auto v = var(n)) return v;
  return std::nullopt;
}

std::optional<std::string> first_raw(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (auto v = raw(n)) return v;
  return std::nullopt;
}

}  // namespace talvo::env
