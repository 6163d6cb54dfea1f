// Records that name their fields once.
//
// A record lists its members in one table: key, member, the rule for writing and reading it, and
// the older names it may still be read under. From that table come its three codecs: the ordered
// writer (`to_ojson`, declaration order, for files and peers; `write_pretty` streams the same form
// as pretty text), the sorted writer (`to_json`, for clients) and the strict reader (`decode`,
// built on `Fields`, with the house error texts); a big file's records may also be read straight
// from the vectorised parser's document (`read_parsed`, base/json/json_dom.h). A member added to the
// record and to the table reaches all of them at once.
//
// Only the .cpp files that define record codecs include this header; record headers keep
// declaring `to_ojson`, `to_json` and `decode`, so callers never instantiate these templates.
//
//   constexpr auto kMount = json::record<Mount>(
//       "struct Mount",
//       json::req("alias", &Mount::alias),
//       json::def("created_by_task", &Mount::created_by_task, "created_by_space"));
//   OJson Mount::to_ojson() const { return kMount.to_ojson(*this); }
//   void decode(const Json& v, Mount& out, json::Reader& r) { kMount.decode(v, out, r); }
//
// Member types: text, booleans, numbers, `Json`, paths (stored as text), unit enumerations
// (written through `name(value)`, read through their `decode`), records with their own codecs,
// and optionals, lists and text-keyed maps of those.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace talvo::json {

// How one member is written and read.
enum class Rule : std::uint8_t {
  required,         // always written; a missing key is an error
  optional,         // a std::optional: written when set; a missing key or null reads as unset
  null_when_unset,  // a std::optional: written as null when unset; read as `optional`
  defaulted,        // always written; a missing key keeps the default, null is an error
  omit_when_empty,  // `defaulted`, with the key left out while the list, map or text is empty
  only_when_true,   // a `defaulted` flag, with the key left out while it is false
  read_only,        // a std::optional read as `optional` and never written (a retired member)
};

// The rule is part of the type, so a record only instantiates the writers and readers it uses.
template <Rule R, class Rec, class T, std::size_t NAliases>
struct Field {
  static constexpr Rule rule = R;
  std::string_view key;
  T Rec::*member;
  std::array<std::string_view, NAliases> aliases;  // older names, read as this member
};

namespace field_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_text_map : std::false_type {};
template <class T, class C, class A>
struct is_text_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class Rec, class T, Rule rule, class... A>
constexpr Field<rule, Rec, T, sizeof...(A)> make(std::string_view key, T Rec::*member, A... aliases) {
  if constexpr (rule == Rule::optional || rule == Rule::null_when_unset || rule == Rule::read_only) {
    static_assert(is_optional<T>::value, "this rule is for std::optional members");
  }
  if constexpr (rule == Rule::only_when_true) {
    static_assert(std::is_same_v<T, bool>, "only flags are left out while false");
  }
  return {key, member, {std::string_view(aliases)...}};
}

// The JSON form of one value, in the key order of `J`.
template <class J, class T>
J value_of(const T& v) {
  if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return J(v.native());
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                       std::is_same_v<T, Json>) {
    return J(v);
  } else if constexpr (is_optional<T>::value) {
    return v ? value_of<J>(*v) : J(nullptr);
  } else if constexpr (is_vector<T>::value) {
    J out = J::array();
    for (const auto& item : v) out.push_back(value_of<J>(item));
    return out;
  } else if constexpr (is_text_map<T>::value) {
    J out = J::object();
    for (const auto& [key, item] : v) out[key] = value_of<J>(item);
    return out;
  } else if constexpr (std::is_enum_v<T>) {
    return J(std::string(name(v)));
  } else if constexpr (std::is_same_v<J, OJson> && requires { v.to_ojson(); }) {
    return v.to_ojson();
  } else if constexpr (std::is_same_v<J, Json> && requires { v.to_json(); }) {
    return v.to_json();
  } else if constexpr (requires { std::string_view(v.name()); }) {
    return J(std::string(v.name()));
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type in this key order");
  }
}

template <class J, Rule R, class Rec, class T, std::size_t N>
void put(J& out, const Rec& rec, const Field<R, Rec, T, N>& f) {
  const T& v = rec.*f.member;
  if constexpr (R == Rule::required || R == Rule::defaulted || R == Rule::null_when_unset) {
    out[std::string(f.key)] = value_of<J>(v);
  } else if constexpr (R == Rule::optional) {
    if (v) out[std::string(f.key)] = value_of<J>(*v);
  } else if constexpr (R == Rule::omit_when_empty) {
    if (!v.empty()) out[std::string(f.key)] = value_of<J>(v);
  } else if constexpr (R == Rule::only_when_true) {
    if (v) out[std::string(f.key)] = true;
  }
}

// Writes one value straight to `w`, byte for byte what `value_of<OJson>` dumps to.
template <class T>
void write_value(PrettyWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::filesystem::path>) {
    w.string(v.native());
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.number(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.number(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    w.value(OJson(v));
  } else if constexpr (std::is_same_v<T, Json>) {
    w.value(v);
  } else if constexpr (is_optional<T>::value) {
    if (v)
      write_value(w, *v);
    else
      w.null();
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& item : v) write_value(w, item);
    w.end_array();
  } else if constexpr (is_text_map<T>::value) {
    w.begin_object();
    for (const auto& [key, item] : v) {
      w.key(key);
      write_value(w, item);
    }
    w.end_object();
  } else if constexpr (std::is_enum_v<T>) {
    w.string(name(v));
  } else if constexpr (requires { v.write_pretty(w); }) {
    v.write_pretty(w);
  } else if constexpr (requires { v.to_ojson(); }) {
    w.value(v.to_ojson());
  } else if constexpr (requires { std::string_view(v.name()); }) {
    w.string(v.name());
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
}

template <Rule R, class Rec, class T, std::size_t N>
void emit(PrettyWriter& w, const Rec& rec, const Field<R, Rec, T, N>& f) {
  const T& v = rec.*f.member;
  if constexpr (R == Rule::required || R == Rule::defaulted || R == Rule::null_when_unset) {
    w.key(f.key);
    write_value(w, v);
  } else if constexpr (R == Rule::optional) {
    if (v) {
      w.key(f.key);
      write_value(w, *v);
    }
  } else if constexpr (R == Rule::omit_when_empty) {
    if (!v.empty()) {
      w.key(f.key);
      write_value(w, v);
    }
  } else if constexpr (R == Rule::only_when_true) {
    if (v) {
      w.key(f.key);
      w.boolean(true);
    }
  }
}

// Paths are stored as text; everything else reads through its own `decode`.
template <class T>
void read_value(Fields& f, const Json* v, T& out) {
  if (v == nullptr) return;
  auto scope = f.enter_taken();
  Reader& r = f.reader();
  if constexpr (std::is_same_v<T, std::filesystem::path>) {
    std::string text;
    decode(*v, text, r);
    out = std::move(text);
  } else if constexpr (std::is_same_v<T, std::optional<std::filesystem::path>>) {
    std::optional<std::string> text;
    decode(*v, text, r);
    out.reset();
    if (text) out = std::filesystem::path(std::move(*text));
  } else {
    decode(*v, out, r);
  }
}

template <Rule R, class Rec, class T, std::size_t N>
void get(Fields& f, Rec& rec, const Field<R, Rec, T, N>& fl, bool nulls_absent) {
  T& out = rec.*fl.member;
  constexpr bool required = R == Rule::required;
  if constexpr (R == Rule::optional || R == Rule::null_when_unset || R == Rule::read_only) out.reset();
  const Json* v = f.take_member(fl.key, std::span<const std::string_view>(fl.aliases), required);
  if (!required && nulls_absent && v != nullptr && v->is_null()) v = nullptr;
  read_value(f, v, out);
}

}  // namespace field_detail

// ---------------------------------------------------------------------------------------------
// The rules, one maker each; trailing arguments are the member's older names.

template <class Rec, class T, class... A>
constexpr auto req(std::string_view key, T Rec::*member, A... aliases) {
  return field_detail::make<Rec, T, Rule::required>(key, member, aliases...);
}
template <class Rec, class T, class... A>
constexpr auto opt(std::string_view key, T Rec::*member, A... aliases) {
  return field_detail::make<Rec, T, Rule::optional>(key, member, aliases...);
}
template <class Rec, class T, class... A>
constexpr auto opt_or_null(std::string_view key, T Rec::*member, A... aliases) {
  return field_detail::make<Rec, T, Rule::null_when_unset>(key, member, aliases...);
}
template <class Rec, class T, class... A>
constexpr auto def(std::string_view key, T Rec::*member, A... aliases) {
  return field_detail::make<Rec, T, Rule::defaulted>(key, member, aliases...);
}
template <class Rec, class T, class... A>
constexpr auto def_nonempty(std::string_view key, T Rec::*member, A... aliases) {
  return field_detail::make<Rec, T, Rule::omit_when_empty>(key, member, aliases...);
}
template <class Rec, class... A>
constexpr auto def_true(std::string_view key, bool Rec::*member, A... aliases) {
  return field_detail::make<Rec, bool, Rule::only_when_true>(key, member, aliases...);
}
template <class Rec, class T, class... A>
constexpr auto read_only(std::string_view key, T Rec::*member, A... aliases) {
  return field_detail::make<Rec, T, Rule::read_only>(key, member, aliases...);
}

// The name of `v` in `table` (the first entry's when it has none).
template <class E, std::size_t N>
std::string_view enum_name(const EnumName<E> (&table)[N], E v) {
  for (const auto& e : table) {
    if (e.value == v) return e.name;
  }
  return table[0].name;
}

// A record's table of fields and the codecs it drives. Fields are written and read in table
// order, so the first error found is the one the hand-written readers found.
template <class Rec, class... F>
class Record {
 public:
  constexpr Record(std::string_view what, bool array_form, F... fields)
      : what_(what), array_form_(array_form), fields_(fields...) {}
  constexpr Record(std::string_view what, bool array_form, bool nulls_absent, F... fields)
      : what_(what), array_form_(array_form), nulls_absent_(nulls_absent), fields_(fields...) {}

  OJson to_ojson(const Rec& rec) const { return write<OJson>(rec); }
  Json to_json(const Rec& rec) const { return write<Json>(rec); }

  // The `to_ojson` form written straight to `w`, without building it.
  void write_pretty(PrettyWriter& w, const Rec& rec) const {
    w.begin_object();
    std::apply([&](const auto&... fl) { (field_detail::emit(w, rec, fl), ...); }, fields_);
    w.end_object();
  }

  // Members the table does not name keep the values they had.
  void decode(const Json& v, Rec& out, Reader& r) const {
    Fields f(v, r, what_, array_form_);
    if (!f.valid()) return;
    std::apply([&](const auto&... fl) { (field_detail::get(f, out, fl, nulls_absent_), ...); }, fields_);
    if (array_form_) f.finish();
  }

  // What `decode` reads, read straight from the vectorised parser's element `v`; false (`out`
  // half read) wherever `decode` would fail, and on the array form. Defined in base/json/json_dom.h,
  // which the few records read that way include.
  template <class E>
  bool read_parsed(E v, Rec& out) const;

 private:
  template <class J>
  J write(const Rec& rec) const {
    J out = J::object();
    std::apply([&](const auto&... fl) { (field_detail::put(out, rec, fl), ...); }, fields_);
    return out;
  }

  std::string_view what_;  // the record as type errors name it: "struct Name"
  bool array_form_;
  bool nulls_absent_ = false;  // null on any member that is not required reads as absent
  std::tuple<F...> fields_;
};

// An object with the given fields; `what` names it in type errors ("struct Name").
template <class Rec, class... F>
constexpr Record<Rec, F...> record(std::string_view what, F... fields) {
  return Record<Rec, F...>(what, /*array_form=*/false, fields...);
}

// An object whose members that are not required all read null as absent (a defaulted member then
// keeps its default instead of refusing the null).
template <class Rec, class... F>
constexpr Record<Rec, F...> record_nulls_absent(std::string_view what, F... fields) {
  return Record<Rec, F...>(what, /*array_form=*/false, /*nulls_absent=*/true, fields...);
}

// The same, also read from an array holding the fields by position in table order.
template <class Rec, class... F>
constexpr Record<Rec, F...> record_or_array(std::string_view what, F... fields) {
  return Record<Rec, F...>(what, /*array_form=*/true, fields...);
}

}  // namespace talvo::json
