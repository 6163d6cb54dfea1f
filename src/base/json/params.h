// The one reader of request parameters. Lenient: a params value that is not an object, a key that
// is absent and a member of the wrong type all count as absent, so a handler only ever sees the
// values its convention accepts. The one failure is a required text that is not there: "missing
// {key}", before the handler does anything.
//
// A reader borrows the JSON value it reads; it is cheap to copy and safe from any thread that may
// read that value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/common/error.h"
#include "base/json/json.h"

namespace talvo::params {

class Params {
 public:
  explicit Params(const Json& value) : value_(&value) {}

  // The params value as the client sent it.
  const Json& value() const { return *value_; }

  // The member, whatever its type; null when absent or when the params are not an object.
  const Json* member(std::string_view key) const;
  // The member unless it is absent or JSON null.
  const Json* present(std::string_view key) const;

  // Required text: any JSON string, the empty one included; else the error "missing {key}".
  Result<std::string> text(std::string_view key) const;
  // Optional text: a JSON string that is not empty.
  std::optional<std::string> opt_text(std::string_view key) const;
  // Any JSON string, the empty one included.
  std::optional<std::string> any_text(std::string_view key) const;
  // A JSON string that is not blank, trimmed of white space at both ends.
  std::optional<std::string> trimmed(std::string_view key) const;

  // Flag: JSON true only.
  bool flag(std::string_view key) const;
  // Flag, default true: anything but JSON false.
  bool flag_default_true(std::string_view key) const;
  // A JSON boolean, either value.
  std::optional<bool> boolean(std::string_view key) const;

  // Optional number: a JSON number holding a non-negative integer.
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;

  // Raw JSON: the member copied unchanged, else `fallback`.
  Json raw(std::string_view key, Json fallback) const;

 private:
  const Json* value_;
};

}  // namespace talvo::params
