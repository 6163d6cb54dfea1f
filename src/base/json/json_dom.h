// Records read straight from the vectorised parser's document, without the JSON value the strict
// reader walks: the quick way to read a big file of records (the registry) once.
//
// The quick reader either reads exactly the record the strict reader (json.h, json_fields.h) reads
// from the same text, or gives up: on a syntax error, a wrong type, a missing or repeated field, a
// number out of range or anything else the strict reader would refuse, it returns false (the
// record half read) and the caller reads the text again with the strict reader, which finds the
// fault and words its message. So the quick reader has no messages of its own. It may also give up
// on text the strict reader accepts (nesting near the limit, a repeated key it does not look
// into); that only costs the second read.
//
// A record reads through its field table (`Record::read_parsed`); a member type without a quick
// reader of its own reads through its strict `decode` over a value built for that member alone.
// Pure functions of their inputs; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "base/json/json.h"
#include "base/json/json_fields.h"

namespace talvo::json::dom {

using Element = simdjson::dom::element;

// One text parsed by the vectorised parser. Elements point into it: keep it while they are read.
// A Parsed that parses text after text keeps its buffers as large as the largest text so far.
class Parsed {
 public:
  // Parses `text` (where it lies when `padded`, see json.h); false when the vectorised parser
  // refuses it (the strict parser words why). Text nested deeper than the strict parser allows is
  // refused too.
  bool parse(std::string_view text, Tail tail = Tail::none);
  Element root() const { return root_; }

 private:
  simdjson::dom::parser parser_;
  Element root_;
};

// The value the strict parser builds for the same text, repeated keys noted (the last value kept);
// none when it cannot be built (nested too deep).
std::optional<Doc> to_doc(Element v);

// The building blocks, each reading what its strict `decode` reads.
bool read_parsed(Element v, std::string& out);
bool read_parsed(Element v, bool& out);
bool read_parsed(Element v, std::uint8_t& out);
bool read_parsed(Element v, std::uint16_t& out);
bool read_parsed(Element v, std::uint32_t& out);
bool read_parsed(Element v, std::uint64_t& out);
bool read_parsed(Element v, std::int32_t& out);
bool read_parsed(Element v, std::int64_t& out);
bool read_parsed(Element v, double& out);
bool read_parsed(Element v, Json& out);
// Stored as text.
bool read_parsed(Element v, std::filesystem::path& out);
// A list of flags (whose elements are no `bool&`).
bool read_parsed(Element v, std::vector<bool>& out);

// One value of a closed set of names, as `decode_enum` reads it.
template <class E, std::size_t N>
bool read_enum(Element v, E& out, const EnumName<E> (&table)[N]) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  for (const auto& e : table) {
    if (e.name == s) {
      out = e.value;
      return true;
    }
  }
  return false;
}

template <class T>
bool read_parsed(Element v, std::optional<T>& out);
template <class T>
bool read_parsed(Element v, std::vector<T>& out);
template <class T, class Cmp, class Alloc>
bool read_parsed(Element v, std::map<std::string, T, Cmp, Alloc>& out);

// Any other type, through its strict `decode`. Records with a quick reader of their own declare
// `bool read_parsed(json::dom::Element, Rec&)` in their namespace, which is taken first.
template <class T>
bool read_parsed(Element v, T& out) {
  auto doc = to_doc(v);
  if (!doc) return false;
  Reader r(&*doc);
  decode(doc->root(), out, r);
  return r.ok();
}

template <class T>
bool read_parsed(Element v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!read_parsed(v, value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool read_parsed(Element v, std::vector<T>& out) {
  simdjson::dom::array items;
  if (v.get_array().get(items) != simdjson::SUCCESS) return false;
  out.clear();
  out.reserve(items.size());
  for (const Element item : items) {
    if (!read_parsed(item, out.emplace_back())) return false;
  }
  return true;
}

// A key given twice keeps its last value, as in the strict reader's value.
template <class T, class Cmp, class Alloc>
bool read_parsed(Element v, std::map<std::string, T, Cmp, Alloc>& out) {
  simdjson::dom::object members;
  if (v.get_object().get(members) != simdjson::SUCCESS) return false;
  out.clear();
  for (const auto member : members) {
    T item{};
    if (!read_parsed(member.value, item)) return false;
    out.insert_or_assign(std::string(member.key), std::move(item));
  }
  return true;
}

namespace detail {

template <class F>
bool names(const F& field, std::string_view key) {
  if (field.key == key) return true;
  for (const auto alias : field.aliases) {
    if (alias == key) return true;
  }
  return false;
}

// The index of the field `key` names (under its name or an older one), or the count when none
// does. Files list the members in table order, so the field after the last one found is tried
// first.
template <class... F>
std::size_t field_index(const std::tuple<F...>& fields, std::string_view key, std::size_t next) {
  constexpr std::size_t n = sizeof...(F);
  std::size_t found = n;
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((i == next&& f.key == key ? found = i : 0, ++i), ...);
        if (found != n) return;
        i = 0;
        ((found == n && names(f, key) ? found = i : 0, ++i), ...);
      },
      fields);
  return found;
}

// One member, by its rule, as `field_detail::get` reads it; `v` is null when the key is absent.
template <Rule R, class Rec, class T, std::size_t N>
bool read_field(const Field<R, Rec, T, N>& field, const Element* v, Rec& rec, bool nulls_absent) {
  T& out = rec.*field.member;
  if constexpr (R == Rule::optional || R == Rule::null_when_unset || R == Rule::read_only) out.reset();
  if (v == nullptr) return R != Rule::required;
  if (R != Rule::required && nulls_absent && v->is_null()) return true;
  return read_parsed(*v, out);
}

}  // namespace detail

}  // namespace talvo::json::dom

namespace talvo::json {

template <class Rec, class... F>
template <class E>
bool Record<Rec, F...>::read_parsed(E v, Rec& out) const {
  // The array form is rare: the strict reader takes it.
  simdjson::dom::object members;
  if (v.get_object().get(members) != simdjson::SUCCESS) return false;
  constexpr std::size_t n = sizeof...(F);
  std::array<E, n> at{};
  std::array<bool, n> seen{};
  std::size_t next = 0;
  for (const auto member : members) {
    const std::size_t i = dom::detail::field_index(fields_, member.key, next);
    if (i == n) continue;       // unknown keys are skipped
    if (seen[i]) return false;  // repeated, or given under two of its names
    seen[i] = true;
    at[i] = member.value;
    next = i + 1;
  }
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (dom::detail::read_field(std::get<I>(fields_), seen[I] ? &at[I] : nullptr, out, nulls_absent_) &&
            ...);
  }
  (std::index_sequence_for<F...>{});
}

}  // namespace talvo::json
