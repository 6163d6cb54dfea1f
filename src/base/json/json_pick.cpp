#include "base/json/json_pick.h"

#include <simdjson.h>

#include <cstring>
#include <type_traits>

namespace talvo::json {

static_assert(kReadPadding == simdjson::SIMDJSON_PADDING);

// A view is the parser's element or the library value's address, kept as bytes so that the
// header needs no part of the vectorised parser.
struct ViewAccess {
  using Element = simdjson::dom::element;
  static_assert(sizeof(Element) == sizeof(View::at_) && std::is_trivially_copyable_v<Element>);

  static View parsed(Element e) {
    View v;
    v.where_ = View::Where::parsed;
    std::memcpy(v.at_.data(), &e, sizeof e);
    return v;
  }
  static View library(const Json* value) {
    View v;
    v.where_ = View::Where::library;
    std::memcpy(v.at_.data(), &value, sizeof value);
    return v;
  }
  static bool is_parsed(const View& v) { return v.where_ == View::Where::parsed; }
  static Element element(const View& v) {
    Element e;
    std::memcpy(&e, v.at_.data(), sizeof e);
    return e;
  }
  // The library's value; null for any other view.
  static const Json* value(const View& v) {
    if (v.where_ != View::Where::library) return nullptr;
    const Json* value = nullptr;
    std::memcpy(&value, v.at_.data(), sizeof value);
    return value;
  }
};

namespace {

using Type = simdjson::dom::element_type;

// A parser's buffers grow to the longest text it read; past this one is used once and let go.
constexpr std::size_t kKeptParserBytes = std::size_t{1} << 20;

// The JSON library's value for a checked one: integers without a sign are unsigned there.
Json value_of(simdjson::dom::element e) {
  switch (e.type()) {
    case Type::ARRAY: {
      Json out = Json::array();
      const simdjson::dom::array items = e.get_array().value_unsafe();
      for (const auto item : items) out.push_back(value_of(item));
      return out;
    }
    case Type::OBJECT: {
      Json out = Json::object();
      const simdjson::dom::object fields = e.get_object().value_unsafe();
      for (const auto field : fields) out[std::string(field.key)] = value_of(field.value);
      return out;
    }
    case Type::INT64: {
      const std::int64_t n = e.get_int64().value_unsafe();
      return n >= 0 ? Json(static_cast<std::uint64_t>(n)) : Json(n);
    }
    case Type::UINT64: return Json(e.get_uint64().value_unsafe());
    case Type::DOUBLE: return Json(e.get_double().value_unsafe());
    case Type::STRING: return Json(std::string(e.get_string().value_unsafe()));
    case Type::BOOL: return Json(e.get_bool().value_unsafe());
    case Type::NULL_VALUE: return Json(nullptr);
  }
  return Json();
}

// The type of a parsed view, or none for a view of the library's value or an absent one.
std::optional<Type> parsed_type(const View& v) {
  if (!ViewAccess::is_parsed(v)) return std::nullopt;
  return ViewAccess::element(v).type();
}

// The paths as a tree of member names, laid out breadth first: a node's children lie side by side,
// after it. Node 0 is the top value.
struct PathTree {
  struct Node {
    std::string_view name;
    std::uint32_t first = 0;  // of its children
    std::uint32_t count = 0;
  };
  std::vector<Node> nodes;
  std::vector<std::uint32_t> node_of;  // per path, the node it ends at

  explicit PathTree(std::span<const MemberPath> paths) {
    // The tree as it grows, each node with its children.
    struct Growing {
      std::string_view name;
      std::vector<std::uint32_t> children;
    };
    std::vector<Growing> grown(1);
    std::vector<std::uint32_t> end_of(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      std::uint32_t at = 0;
      for (const std::string_view name : paths[i]) {
        std::uint32_t next = 0;
        for (const std::uint32_t child : grown[at].children) {
          if (grown[child].name == name) next = child;
        }
        if (next == 0) {
          next = static_cast<std::uint32_t>(grown.size());
          grown.push_back({name, {}});
          grown[at].children.push_back(next);
        }
        at = next;
      }
      end_of[i] = at;
    }
    // Laid out in the order they are met breadth first.
    std::vector<std::uint32_t> place(grown.size());
    std::vector<std::uint32_t> order{0};
    nodes.push_back({});
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::uint32_t g = order[k];
      nodes[place[g]].first = static_cast<std::uint32_t>(nodes.size());
      nodes[place[g]].count = static_cast<std::uint32_t>(grown[g].children.size());
      for (const std::uint32_t child : grown[g].children) {
        place[child] = static_cast<std::uint32_t>(nodes.size());
        nodes.push_back({grown[child].name});
        order.push_back(child);
      }
    }
    node_of.resize(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) node_of[i] = place[end_of[i]];
  }
};

// What a walk of a value's tree found, one element per node; kept from one pick to the next.
struct Found {
  std::vector<simdjson::dom::element> at;
  std::vector<std::uint8_t> there;
};

// The views at the tree's paths from the vectorised parser's value: each object on the way is
// walked once for every path through it, and a member named twice counts its last value.
void pick_parsed(const PathTree& tree, simdjson::dom::element root, Found& found, std::vector<View>& out) {
  const auto& nodes = tree.nodes;
  found.at.resize(nodes.size());
  found.there.assign(nodes.size(), 0);
  found.at[0] = root;
  found.there[0] = 1;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const PathTree::Node& node = nodes[n];
    if (node.count == 0 || found.there[n] == 0 || found.at[n].type() != Type::OBJECT) continue;
    const simdjson::dom::object fields = found.at[n].get_object().value_unsafe();
    for (const auto field : fields) {
      for (std::uint32_t c = node.first; c < node.first + node.count; ++c) {
        if (nodes[c].name == field.key) {
          found.at[c] = field.value;
          found.there[c] = 1;
        }
      }
    }
  }
  out.assign(tree.node_of.size(), View());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t n = tree.node_of[i];
    if (found.there[n] != 0) out[i] = ViewAccess::parsed(found.at[n]);
  }
}

// The same from the library's value.
void pick_library(const PathTree& tree, const Json& root, std::vector<View>& out) {
  std::vector<View> at(tree.nodes.size());
  at[0] = View::of(root);
  for (std::size_t n = 0; n < tree.nodes.size(); ++n) {
    const PathTree::Node& node = tree.nodes[n];
    for (std::uint32_t c = node.first; c < node.first + node.count; ++c) at[c] = at[n][tree.nodes[c].name];
  }
  out.assign(tree.node_of.size(), View());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = at[tree.node_of[i]];
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// View

View View::of(const Json& v) { return ViewAccess::library(&v); }

bool View::is_null() const {
  if (const Json* v = ViewAccess::value(*this)) return v->is_null();
  return parsed_type(*this) == Type::NULL_VALUE;
}

bool View::is_object() const {
  if (const Json* v = ViewAccess::value(*this)) return v->is_object();
  return parsed_type(*this) == Type::OBJECT;
}

bool View::is_array() const {
  if (const Json* v = ViewAccess::value(*this)) return v->is_array();
  return parsed_type(*this) == Type::ARRAY;
}

bool View::is_string() const {
  if (const Json* v = ViewAccess::value(*this)) return v->is_string();
  return parsed_type(*this) == Type::STRING;
}

bool View::is_number() const {
  if (const Json* v = ViewAccess::value(*this)) return v->is_number();
  const auto type = parsed_type(*this);
  return type == Type::INT64 || type == Type::UINT64 || type == Type::DOUBLE;
}

std::optional<std::string_view> View::text() const {
  if (const Json* v = ViewAccess::value(*this)) {
    if (!v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
  }
  if (parsed_type(*this) != Type::STRING) return std::nullopt;
  return ViewAccess::element(*this).get_string().value_unsafe();
}

std::optional<std::uint64_t> View::unsigned_number() const {
  if (const Json* v = ViewAccess::value(*this)) {
    if (!v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
  }
  const auto type = parsed_type(*this);
  if (type == Type::UINT64) return ViewAccess::element(*this).get_uint64().value_unsafe();
  if (type != Type::INT64) return std::nullopt;
  const std::int64_t n = ViewAccess::element(*this).get_int64().value_unsafe();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::optional<std::int64_t> View::signed_number() const {
  if (const Json* v = ViewAccess::value(*this)) {
    if (!v->is_number_integer() || v->is_number_unsigned()) return std::nullopt;
    return v->get<std::int64_t>();
  }
  if (parsed_type(*this) != Type::INT64) return std::nullopt;
  const std::int64_t n = ViewAccess::element(*this).get_int64().value_unsafe();
  if (n >= 0) return std::nullopt;
  return n;
}

std::optional<double> View::fraction() const {
  if (const Json* v = ViewAccess::value(*this)) {
    if (!v->is_number_float()) return std::nullopt;
    return v->get<double>();
  }
  if (parsed_type(*this) != Type::DOUBLE) return std::nullopt;
  return ViewAccess::element(*this).get_double().value_unsafe();
}

std::optional<double> View::number() const {
  if (const Json* v = ViewAccess::value(*this)) {
    if (!v->is_number()) return std::nullopt;
    return v->get<double>();
  }
  if (!ViewAccess::is_parsed(*this)) return std::nullopt;
  const auto e = ViewAccess::element(*this);
  switch (e.type()) {
    case Type::INT64: return static_cast<double>(e.get_int64().value_unsafe());
    case Type::UINT64: return static_cast<double>(e.get_uint64().value_unsafe());
    case Type::DOUBLE: return e.get_double().value_unsafe();
    default: return std::nullopt;
  }
}

View View::operator[](std::string_view key) const {
  if (const Json* v = ViewAccess::value(*this)) {
    if (!v->is_object()) return View();
    const auto it = v->find(key);
    return it == v->end() ? View() : View::of(*it);
  }
  if (parsed_type(*this) != Type::OBJECT) return View();
  View out;
  const simdjson::dom::object fields = ViewAccess::element(*this).get_object().value_unsafe();
  for (const auto field : fields) {
    if (field.key == key) out = ViewAccess::parsed(field.value);
  }
  return out;
}

std::vector<View> View::items() const {
  std::vector<View> out;
  if (const Json* v = ViewAccess::value(*this)) {
    if (!v->is_array()) return out;
    out.reserve(v->size());
    for (const Json& item : *v) out.push_back(View::of(item));
    return out;
  }
  if (parsed_type(*this) != Type::ARRAY) return out;
  const simdjson::dom::array items = ViewAccess::element(*this).get_array().value_unsafe();
  out.reserve(items.size());
  for (const auto item : items) out.push_back(ViewAccess::parsed(item));
  return out;
}

Json View::json() const {
  if (const Json* v = ViewAccess::value(*this)) return *v;
  if (!ViewAccess::is_parsed(*this)) return Json();
  return value_of(ViewAccess::element(*this));
}

// ---------------------------------------------------------------------------------------------
// Picker

struct Picker::State {
  explicit State(std::span<const MemberPath> paths) : tree(paths) {}
  PathTree tree;
  Found found;
  simdjson::dom::parser kept;
  // The parser of a text too long to keep buffers for, and the library's value of a text the
  // vectorised parser refused: what the last pick's views look into.
  std::unique_ptr<simdjson::dom::parser> once;
  Json refused;
  std::vector<View> out;
};

Picker::Picker(std::span<const MemberPath> paths) : state_(std::make_unique<State>(paths)) {}
Picker::~Picker() = default;
Picker::Picker(Picker&&) noexcept = default;
Picker& Picker::operator=(Picker&&) noexcept = default;

std::optional<std::span<const View>> Picker::pick(std::string_view text, Tail tail) {
  State& s = *state_;
  s.once.reset();
  simdjson::dom::parser* parser = &s.kept;
  if (text.size() > kKeptParserBytes) {
    s.once = std::make_unique<simdjson::dom::parser>();
    parser = s.once.get();
  }
  simdjson::dom::element root;
  if (parser->parse(text.data(), text.size(), /*realloc_if_needed=*/tail != Tail::padded).get(root) ==
      simdjson::SUCCESS) {
    pick_parsed(s.tree, root, s.found, s.out);
    return std::span<const View>(s.out);
  }
  // What the vectorised parser refuses (a number past 64 bits, deep nesting) the library may
  // still read; it has the last word.
  s.refused = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (s.refused.is_discarded()) return std::nullopt;
  pick_library(s.tree, s.refused, s.out);
  return std::span<const View>(s.out);
}

std::optional<std::vector<std::optional<Json>>> pick(std::string_view text, std::span<const MemberPath> paths,
                                                     Tail tail) {
  thread_local simdjson::dom::parser kept;
  simdjson::dom::parser once;
  simdjson::dom::parser& parser = text.size() <= kKeptParserBytes ? kept : once;
  const PathTree tree(paths);
  std::vector<View> views;
  simdjson::dom::element root;
  Json refused;
  if (parser.parse(text.data(), text.size(), /*realloc_if_needed=*/tail != Tail::padded).get(root) ==
      simdjson::SUCCESS) {
    Found found;
    pick_parsed(tree, root, found, views);
  } else {
    refused = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (refused.is_discarded()) return std::nullopt;
    pick_library(tree, refused, views);
  }
  std::vector<std::optional<Json>> out(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (views[i]) out[i] = views[i].json();
  }
  return out;
}

}  // namespace talvo::json
