#include "base/json/json_pick.h"

#include <simdjson.h>

#include "base/json/json_scan.h"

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

// The children of each node by the length and the first and last bytes of their names: a member's
// name is looked up in one slot, and compared whole only with the names there (one, unless two
// names share all three). Laid out per node as a table of `mask + 1` slots, each a run of
// `candidates`.
struct ChildTable {
  struct Slot {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };
  struct Table {
    std::uint32_t mask = 0;
    std::uint32_t slots = 0;  // where its slots start in `slots`
  };
  std::vector<Table> tables;  // per node
  std::vector<Slot> slots;
  std::vector<std::uint32_t> candidates;

  static std::uint32_t hash(std::string_view name) {
    const auto first = name.empty() ? 0u : static_cast<unsigned char>(name.front());
    const auto last = name.empty() ? 0u : static_cast<unsigned char>(name.back());
    return static_cast<std::uint32_t>(name.size()) * 31u + first * 7u + last;
  }

  explicit ChildTable(const PathTree& tree) : tables(tree.nodes.size()) {
    for (std::size_t n = 0; n < tree.nodes.size(); ++n) {
      const auto& node = tree.nodes[n];
      if (node.count == 0) continue;
      // The smallest table from twice the children up where no two names of different hashes
      // share a slot, at most 256 slots.
      std::uint32_t size = 2;
      while (size < 2 * node.count) size *= 2;
      for (; size < 256; size *= 2) {
        std::vector<std::uint32_t> held(size, UINT32_MAX);
        bool clash = false;
        for (std::uint32_t c = node.first; c < node.first + node.count && !clash; ++c) {
          const std::uint32_t h = hash(tree.nodes[c].name);
          std::uint32_t& at = held[h & (size - 1)];
          clash = at != UINT32_MAX && at != h;
          at = h;
        }
        if (!clash) break;
      }
      tables[n] = {size - 1, static_cast<std::uint32_t>(slots.size())};
      slots.resize(slots.size() + size);
      for (std::uint32_t s = 0; s < size; ++s) {
        Slot& slot = slots[tables[n].slots + s];
        slot.first = static_cast<std::uint32_t>(candidates.size());
        for (std::uint32_t c = node.first; c < node.first + node.count; ++c) {
          if ((hash(tree.nodes[c].name) & (size - 1)) == s) candidates.push_back(c);
        }
        slot.count = static_cast<std::uint32_t>(candidates.size()) - slot.first;
      }
    }
  }

  // The child of node `n` named `name`, or 0 when none is (node 0 is nobody's child).
  [[gnu::always_inline]] std::uint32_t find(const PathTree& tree, std::uint32_t n, std::string_view name) const {
    const Table& table = tables[n];
    const Slot& slot = slots[table.slots + (hash(name) & table.mask)];
    for (std::uint32_t k = slot.first; k < slot.first + slot.count; ++k) {
      const std::uint32_t c = candidates[k];
      if (tree.nodes[c].name == name) return c;
    }
    return 0;
  }
};

// Per node, the nodes below it: a member named again throws away what its earlier value held.
std::vector<std::vector<std::uint32_t>> nodes_below(const PathTree& tree) {
  std::vector<std::vector<std::uint32_t>> below(tree.nodes.size());
  // Breadth first: a node's children come after it, so walking back gathers each subtree.
  for (std::size_t n = tree.nodes.size(); n-- > 0;) {
    const auto& node = tree.nodes[n];
    for (std::uint32_t c = node.first; c < node.first + node.count; ++c) {
      below[n].push_back(c);
      below[n].insert(below[n].end(), below[c].begin(), below[c].end());
    }
  }
  return below;
}

// Where each node's value lies in the text, found by one walk; kept from one pick to the next.
struct Found {
  std::vector<const char*> begin;
  std::vector<const char*> end;
  std::vector<std::uint8_t> there;
  std::string scratch;  // a member name with escapes, decoded
};

// Walks the value at the cursor as node `n`'s: a node with children walks its object's members,
// each name looked up once among them, and checks every other value without reading it
// (`Cursor::check_value`). False when the text is not valid JSON there, or when the check cannot
// vouch for it (nested too deep).
bool walk(const PathTree& tree, const ChildTable& children, const std::vector<std::vector<std::uint32_t>>& below,
          scan::Cursor& c, std::uint32_t n, std::size_t depth, Found& found) {
  for (const std::uint32_t d : below[n]) found.there[d] = 0;
  c.skip_ws();
  const char* begin = c.pos();
  if (tree.nodes[n].count == 0 || c.at_end() || *begin != '{') {
    if (!c.check_value(depth)) return false;
  } else {
    if (depth >= scan::kMaxDepth) return false;
    (void)c.eat('{');
    if (!c.eat('}')) {
      for (;;) {
        c.skip_ws();
        std::string_view name;
        bool escaped = false;
        if (!c.raw_string(name, escaped) || !c.eat(':')) return false;
        if (escaped) {
          found.scratch.clear();
          scan::Cursor::decode_into(name, found.scratch);
          name = found.scratch;
        }
        const std::uint32_t child = children.find(tree, n, name);
        if (child != 0 ? !walk(tree, children, below, c, child, depth + 1, found) : !c.check_value(depth + 1))
          return false;
        if (c.eat(',')) continue;
        if (!c.eat('}')) return false;
        break;
      }
    }
  }
  found.begin[n] = begin;
  found.end[n] = c.pos();
  found.there[n] = 1;
  return true;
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
  explicit State(std::span<const MemberPath> paths) : tree(paths), children(tree), below(nodes_below(tree)) {}
  PathTree tree;
  ChildTable children;
  std::vector<std::vector<std::uint32_t>> below;
  Found found;
  // The picked values' texts side by side in one array, which the vectorised parser reads (a
  // small text however long the record), and its parser.
  std::string picked;
  std::vector<std::uint32_t> item_of;  // per node, its value's place in that array
  simdjson::dom::parser kept;
  // The parser of an array too long to keep buffers for, and the library's value of a text the
  // quick walk could not vouch for: what the last pick's views look into.
  std::unique_ptr<simdjson::dom::parser> once;
  Json refused;
  std::vector<simdjson::dom::element> found_items;
  std::vector<View> out;

  // The views of one text, or none when it is not one JSON value.
  bool pick(std::string_view text);
  bool pick_walked();
};

bool Picker::State::pick(std::string_view text) {
  once.reset();
  const std::size_t nodes = tree.nodes.size();
  found.begin.resize(nodes);
  found.end.resize(nodes);
  found.there.assign(nodes, 0);
  scan::Cursor c(text);
  if (walk(tree, children, below, c, 0, 0, found) && (c.skip_ws(), c.at_end()) && pick_walked()) return true;
  // What the quick walk cannot vouch for (nesting deeper than it goes, a leading byte order mark,
  // a text that is no JSON) the library reads; it has the last word.
  refused = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (refused.is_discarded()) return false;
  pick_library(tree, refused, out);
  return true;
}

bool Picker::State::pick_walked() {
  out.assign(tree.node_of.size(), View());
  picked.assign("[");
  item_of.assign(tree.nodes.size(), UINT32_MAX);
  std::uint32_t items = 0;
  for (const std::uint32_t n : tree.node_of) {
    if (found.there[n] == 0 || item_of[n] != UINT32_MAX) continue;
    if (items > 0) picked.push_back(',');
    picked.append(found.begin[n], found.end[n]);
    item_of[n] = items++;
  }
  if (items == 0) return true;
  picked.push_back(']');
  picked.reserve(picked.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser* parser = &kept;
  if (picked.size() > kKeptParserBytes) {
    once = std::make_unique<simdjson::dom::parser>();
    parser = once.get();
  }
  simdjson::dom::element root;
  // A value the vectorised parser refuses (a number past 64 bits, deep nesting) is the library's.
  if (parser->parse(picked.data(), picked.size(), /*realloc_if_needed=*/false).get(root) != simdjson::SUCCESS)
    return false;
  std::vector<simdjson::dom::element>& at = found_items;
  at.clear();
  const simdjson::dom::array values = root.get_array().value_unsafe();
  for (const auto item : values) at.push_back(item);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t item = item_of[tree.node_of[i]];
    if (item != UINT32_MAX) out[i] = ViewAccess::parsed(at[item]);
  }
  return true;
}

Picker::Picker(std::span<const MemberPath> paths) : state_(std::make_unique<State>(paths)) {}
Picker::~Picker() = default;
Picker::Picker(Picker&&) noexcept = default;
Picker& Picker::operator=(Picker&&) noexcept = default;

std::optional<std::span<const View>> Picker::pick(std::string_view text, Tail) {
  if (!state_->pick(text)) return std::nullopt;
  return std::span<const View>(state_->out);
}

std::optional<std::vector<std::optional<Json>>> pick(std::string_view text, std::span<const MemberPath> paths,
                                                     Tail tail) {
  Picker picker(paths);
  const auto views = picker.pick(text, tail);
  if (!views) return std::nullopt;
  std::vector<std::optional<Json>> out(views->size());
  for (std::size_t i = 0; i < views->size(); ++i) {
    if ((*views)[i]) out[i] = (*views)[i].json();
  }
  return out;
}

}  // namespace talvo::json
