/*
 * Looks up keys in a borrowed JSON value and turns members into typed copies. The typed getters
 * share one path: `member` finds the key, a type test follows, and only then is the value read, so
 * a member of another type never reaches a conversion.
 */
#include "base/json/params.h"

#include <fmt/format.h>

#include "base/common/text.h"

namespace talvo::params {

// The pointer leads into the borrowed value, so it is good only while that value lives and keeps
// the member.
const Json* Params::member(std::string_view key) const {
  if (!value_->is_object()) return nullptr;
  const auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

const Json* Params::present(std::string_view key) const {
  const Json* v = member(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

Result<std::string> Params::text(std::string_view key) const {
  const Json* v = member(key);
  if (v == nullptr || !v->is_string()) return fail(error::Error::msg(fmt::format("missing {}", key)));
  return v->get<std::string>();
}

std::optional<std::string> Params::opt_text(std::string_view key) const {
  const Json* v = member(key);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> Params::any_text(std::string_view key) const {
  const Json* v = member(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> Params::trimmed(std::string_view key) const {
  const Json* v = member(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // A view of the member's own string, so only the trimmed result is copied.
  const std::string_view t = text::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool Params::flag(std::string_view key) const {
  const Json* v = member(key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

bool Params::flag_default_true(std::string_view key) const {
  const Json* v = member(key);
  // Only a JSON false gives false: null, 0 and the string "false" all leave it true.
  return !(v != nullptr && v->is_boolean() && !v->get<bool>());
}

std::optional<bool> Params::boolean(std::string_view key) const {
  const Json* v = member(key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::uint64_t> Params::opt_u64(std::string_view key) const {
  const Json* v = member(key);
  // Tests the stored kind of number: a parsed 5 passes, while -1 and 5.0 give nullopt.
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

Json Params::raw(std::string_view key, Json fallback) const {
  const Json* v = member(key);
  return v != nullptr ? *v : std::move(fallback);
}

}  // namespace talvo::params
