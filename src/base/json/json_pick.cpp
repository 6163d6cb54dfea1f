#include "base/json/json_pick.h"

#include <simdjson.h>

#include <array>

namespace talvo::json {
namespace {

static_assert(kReadPadding == simdjson::SIMDJSON_PADDING);

// A parser's buffers grow to the longest text it read; past this one is used once and let go.
constexpr std::size_t kKeptParserBytes = std::size_t{1} << 20;

// The JSON library's value for a checked one: integers without a sign are unsigned there.
Json value_of(simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::ARRAY: {
      Json out = Json::array();
      const simdjson::dom::array items = e.get_array().value_unsafe();
      for (const auto item : items) out.push_back(value_of(item));
      return out;
    }
    case T::OBJECT: {
      Json out = Json::object();
      const simdjson::dom::object fields = e.get_object().value_unsafe();
      for (const auto field : fields) out[std::string(field.key)] = value_of(field.value);
      return out;
    }
    case T::INT64: {
      const std::int64_t n = e.get_int64().value_unsafe();
      return n >= 0 ? Json(static_cast<std::uint64_t>(n)) : Json(n);
    }
    case T::UINT64: return Json(e.get_uint64().value_unsafe());
    case T::DOUBLE: return Json(e.get_double().value_unsafe());
    case T::STRING: return Json(std::string(e.get_string().value_unsafe()));
    case T::BOOL: return Json(e.get_bool().value_unsafe());
    case T::NULL_VALUE: return Json(nullptr);
  }
  return Json();
}

std::optional<Json> picked(simdjson::dom::element e, std::span<const std::string_view> path) {
  for (const std::string_view key : path) {
    if (e.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
    std::optional<simdjson::dom::element> last;
    const simdjson::dom::object fields = e.get_object().value_unsafe();
    for (const auto field : fields) {
      if (field.key == key) last = field.value;
    }
    if (!last) return std::nullopt;
    e = *last;
  }
  return value_of(e);
}

std::optional<Json> picked(const Json& v, const MemberPath& path) {
  const Json* at = &v;
  for (const std::string_view key : path) {
    if (!at->is_object()) return std::nullopt;
    const auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  return *at;
}

template <class Root>
std::vector<std::optional<Json>> pick_all(const Root& root, std::span<const MemberPath> paths) {
  std::vector<std::optional<Json>> out;
  out.reserve(paths.size());
  for (const auto& path : paths) out.push_back(picked(root, path));
  return out;
}

// The same from the vectorised parser's value: the top object's members are walked once for all the
// paths, each path then goes on from the last member of its first name.
std::vector<std::optional<Json>> pick_all(simdjson::dom::element root, std::span<const MemberPath> paths) {
  std::vector<std::optional<Json>> out(paths.size());
  if (root.type() != simdjson::dom::element_type::OBJECT) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (paths[i].empty()) out[i] = value_of(root);
    }
    return out;
  }
  // Where each path's first member was found; on the stack for the usual few paths.
  constexpr std::size_t kFew = 16;
  std::array<simdjson::dom::element, kFew> few_first;
  std::array<std::uint8_t, kFew> few_found{};
  std::vector<simdjson::dom::element> many_first;
  std::vector<std::uint8_t> many_found;
  if (paths.size() > kFew) {
    many_first.resize(paths.size());
    many_found.resize(paths.size());
  }
  simdjson::dom::element* first = paths.size() > kFew ? many_first.data() : few_first.data();
  std::uint8_t* found = paths.size() > kFew ? many_found.data() : few_found.data();
  const simdjson::dom::object fields = root.get_object().value_unsafe();
  for (const auto field : fields) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!paths[i].empty() && paths[i].front() == field.key) {
        first[i] = field.value;
        found[i] = 1;
      }
    }
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].empty()) {
      out[i] = value_of(root);
    } else if (found[i] != 0) {
      out[i] = picked(first[i], std::span(paths[i]).subspan(1));
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::optional<Json>>> pick(std::string_view text, std::span<const MemberPath> paths,
                                                     Tail tail) {
  thread_local simdjson::dom::parser kept;
  simdjson::dom::parser once;
  simdjson::dom::parser& parser = text.size() <= kKeptParserBytes ? kept : once;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), /*realloc_if_needed=*/tail != Tail::padded).get(root) ==
      simdjson::SUCCESS) {
    return pick_all(root, paths);
  }
  // What the vectorised parser refuses (a number past 64 bits, deep nesting) the library may
  // still read; it has the last word.
  const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return pick_all(value, paths);
}

}  // namespace talvo::json
