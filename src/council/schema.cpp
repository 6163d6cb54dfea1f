/*
 * Checks JSON values against a supported part of JSON Schema, in two separate passes.
 * `check_schema` walks a schema once and returns the first thing it cannot support, without
 * following "$ref". `validate` runs one `SchemaChecker` over a schema and a value: `check` applies
 * a schema object to a value, calls itself for nested schemas, and collects one line per mismatch.
 * The checker's counters bound the whole check; when one runs out, `exhausted` makes every further
 * `check` return at once, and `validate` answers a single message in place of the lines. An empty
 * list therefore means that the check finished and the value fits.
 */
#include "council/schema.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"

namespace talvo::council {
namespace {

// Bounds on one `validate` call: how deep schemas may be applied inside each other, following
// "$ref" included, and how many times a schema may be applied to a value in total.
constexpr std::size_t kMaxDepth = 64;
constexpr std::uint64_t kBudget = 100'000;
constexpr std::string_view kTooComplex = "schema is too complex to check";
// The work of one check beyond its schema applications: values compared or hashed.
constexpr std::uint64_t kWorkBudget = 20'000'000;
constexpr std::string_view kOverBudget = "schema check exceeded its budget";
// The lines one check keeps; past them it counts what it leaves out.
constexpr std::size_t kMaxErrors = 1'000;
// The enum values a message names, and the characters it shows of each value it names.
constexpr std::size_t kShownValues = 10;
// Also the cut for an unresolvable "$ref" quoted in a message.
constexpr std::size_t kShownChars = 80;
// An enum this long or shorter is searched value by value; a longer one through an index by hash.
constexpr std::size_t kLinearEnum = 16;

// Keywords `check_schema` accepts because they are acted on. "$defs" and "definitions" have no
// entry in `Kw`: their schemas matter only when a "$ref" reaches them. A keyword added to `Kw` has
// to be added here too, or schemas using it are refused.
constexpr std::array<std::string_view, 26> kSupported = {"type",
                                                         "enum",
                                                         "const",
                                                         "properties",
                                                         "required",
                                                         "additionalProperties",
                                                         "items",
                                                         "minItems",
                                                         "maxItems",
                                                         "uniqueItems",
                                                         "minLength",
                                                         "maxLength",
                                                         "minimum",
                                                         "maximum",
                                                         "exclusiveMinimum",
                                                         "exclusiveMaximum",
                                                         "multipleOf",
                                                         "minProperties",
                                                         "maxProperties",
                                                         "allOf",
                                                         "anyOf",
                                                         "oneOf",
                                                         "not",
                                                         "$ref",
                                                         "$defs",
                                                         "definitions"};
// Accepted and then ignored: "format", for example, never makes a value fail.
constexpr std::array<std::string_view, 13> kAnnotations = {
    "$schema",   "$id",        "title",    "description", "default",         "format",          "readOnly",
    "writeOnly", "deprecated", "$comment", "examples",    "contentEncoding", "contentMediaType"};

bool listed(std::string_view key, auto const& names) {
  for (const std::string_view n : names) {
    if (n == key) return true;
  }
  return false;
}

// Escapes a name for a JSON pointer, so that a slash inside it is not read as a step: "a/b~c"
// becomes "a~1b~0c".
std::string escape_segment(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string child(std::string_view path, std::string_view key) {
  return fmt::format("{}/{}", path, escape_segment(key));
}
std::string child(std::string_view path, std::size_t index) { return fmt::format("{}/{}", path, index); }
// The root's path is the empty string, which would be invisible in a message, so it is shown as
// "/".
std::string shown(std::string_view path) { return path.empty() ? std::string("/") : std::string(path); }

// True for an empty array, so an empty "required" or "type" list is accepted.
bool all_strings(const Json& v) {
  if (!v.is_array()) return false;
  for (const Json& e : v) {
    if (!e.is_string()) return false;
  }
  return true;
}

// Names the stored kind, so 3.0 is called "number" even though `fits_types` takes it as an
// integer. Integers are asked for first because `is_number` is true for them as well.
std::string type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// The work of comparing or hashing values, added to `work`: one per value met and one per 64
// characters of text.
void count_text(const Json& v, std::uint64_t& work) {
  if (v.is_string()) work += v.get_ref<const std::string&>().size() / 64;
}

// JSON equality where an integer and a floating-point number never match.
bool same_json(const Json& a, const Json& b, std::uint64_t& work) {
  ++work;
  // Also true when just one side is an integer and the other is no number at all; those are
  // unequal too. So 1 and 1.0 differ both in an enum and under "uniqueItems".
  if (a.is_number_integer() != b.is_number_integer()) return false;
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i], work)) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      // With equal sizes, finding each member of `a` in `b` is enough; `b` cannot have one left
      // over.
      const auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other, work)) return false;
    }
    return true;
  }
  // Texts of different length are unequal without being read, so only texts of equal length cost
  // work.
  if (a.is_string() && b.is_string() &&
      a.get_ref<const std::string&>().size() == b.get_ref<const std::string&>().size()) {
    count_text(a, work);
  }
  return a == b;
}

// A JSON Pointer in `root`; none when a step does not resolve.
const Json* resolve_pointer(const Json& root, std::string_view pointer) {
  const Json* at = &root;
  // The empty pointer names the root itself, which is how "#" refers to the whole schema.
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  pointer.remove_prefix(1);
  while (true) {
    const auto slash = pointer.find('/');
    const std::string_view raw = pointer.substr(0, slash);
    std::string seg;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Unescapes in one pass, from left to right: "a~1b" gives "a/b", and "~01" gives "~1" and
      // not a slash, because the 1 is not looked at again. A "~" before anything else stays as it
      // is.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        seg.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        seg.push_back(raw[i]);
      }
    }
    if (at->is_object()) {
      const auto it = at->find(seg);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // An array step must be digits only. At most 18 of them keeps `stoull` from throwing on a
      // number too large for it.
      if (seg.empty() || seg.find_first_not_of("0123456789") != std::string::npos || seg.size() > 18)
        return nullptr;
      const std::size_t index = std::stoull(seg);
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      // Steps are left but this value has nothing inside it to step into.
      return nullptr;
    }
    if (slash == std::string_view::npos) return at;
    pointer.remove_prefix(slash + 1);
  }
}

std::string number_text(double d) { return fmt::format("{}", d); }

// A value as a message shows it: its JSON text, cut after `kShownChars` characters with "…".
std::string shown_value(const Json& v) {
  std::string text = json::dump(v);
  if (text.size() <= kShownChars) return text;
  return std::string(text::take_chars(text, kShownChars)) + "\u2026";
}

// The values of an enum as a message names them: at most `kShownValues`, then how many there are.
std::string shown_values(const Json& values) {
  std::string out = "[";
  std::size_t n = 0;
  for (const Json& v : values) {
    if (n == kShownValues) {
      out += ",\u2026";
      break;
    }
    if (n++ > 0) out += ",";
    out += shown_value(v);
  }
  out += "]";
  if (values.size() > kShownValues) out += fmt::format(" ({} values)", values.size());
  return out;
}

// A hash that agrees with `same_json`: equal values hash alike.
std::size_t hash_json(const Json& v, std::uint64_t& work) {
  // Order matters in the mixing, so [1,2] and [2,1] hash apart as a rule. The first argument
  // differs by kind of value, which separates 1 from 1.0 as `same_json` does. Two unequal values
  // may still share a hash; the callers compare before they trust a match.
  const auto mix = [](std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  };
  ++work;
  if (v.is_number_integer()) {
    return mix(1, v.is_number_unsigned() ? std::hash<std::uint64_t>{}(v.get<std::uint64_t>())
                                         : std::hash<std::int64_t>{}(v.get<std::int64_t>()));
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Minus zero equals zero, so both are hashed as 0.0.
    return mix(2, std::hash<double>{}(d == 0.0 ? 0.0 : d));
  }
  if (v.is_string()) {
    count_text(v, work);
    return mix(3, std::hash<std::string_view>{}(v.get_ref<const std::string&>()));
  }
  if (v.is_boolean()) return mix(4, v.get<bool>() ? 1 : 0);
  if (v.is_null()) return 5;
  std::size_t h = v.is_array() ? 6 : 7;
  if (v.is_array()) {
    for (const Json& e : v) h = mix(h, hash_json(e, work));
    return h;
  }
  // Members in key order, so equal objects hash alike.
  for (auto it = v.begin(); it != v.end(); ++it) {
    h = mix(h, std::hash<std::string_view>{}(it.key()));
    h = mix(h, hash_json(it.value(), work));
  }
  return h;
}

// The keywords `validate` reads: a schema object's members are looked up once, into a table of
// these, the first time the check meets it, not once per value checked against it.
enum class Kw : std::uint8_t {
  ref,
  type,
  enum_,
  const_,
  minimum,
  maximum,
  exclusive_minimum,
  exclusive_maximum,
  multiple_of,
  min_length,
  max_length,
  min_properties,
  max_properties,
  required,
  properties,
  additional_properties,
  min_items,
  max_items,
  unique_items,
  items,
  all_of,
  any_of,
  one_of,
  not_,
  // Has to stay last: it is the number of keywords and sizes the tables below.
  count
};

// Indexed by `Kw`, so the names must stand in the order of its enumerators. A swapped pair would
// still compile, and each keyword would then be read as the other.
constexpr std::array<std::string_view, static_cast<std::size_t>(Kw::count)> kKeywordNames = {
    "$ref",
    "type",
    "enum",
    "const",
    "minimum",
    "maximum",
    "exclusiveMinimum",
    "exclusiveMaximum",
    "multipleOf",
    "minLength",
    "maxLength",
    "minProperties",
    "maxProperties",
    "required",
    "properties",
    "additionalProperties",
    "minItems",
    "maxItems",
    "uniqueItems",
    "items",
    "allOf",
    "anyOf",
    "oneOf",
    "not"};

// The JSON types a "type" keyword names, as bits.
enum TypeBit : std::uint8_t {
  // Each type has a bit of its own, so a list such as ["string","null"] becomes one mask, here 4 +
  // 1 = 5.
  kNull = 1,
  kBoolean = 2,
  kString = 4,
  kArray = 8,
  kObject = 16,
  kNumber = 32,
  kInteger = 64,
};

// An unknown name gives 0 and adds no type; when a "type" names nothing else, no value fits it.
std::uint8_t type_bit(std::string_view name) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "string") return kString;
  if (name == "array") return kArray;
  if (name == "object") return kObject;
  if (name == "number") return kNumber;
  if (name == "integer") return kInteger;
  return 0;
}

// Whether `v` is of one of the types in `bits`: an integer is a number, and a number with no
// fraction an integer.
bool fits_types(std::uint8_t bits, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return (bits & kNull) != 0;
    case Json::value_t::boolean: return (bits & kBoolean) != 0;
    case Json::value_t::string: return (bits & kString) != 0;
    case Json::value_t::array: return (bits & kArray) != 0;
    case Json::value_t::object: return (bits & kObject) != 0;
    case Json::value_t::number_integer:
    // An integer satisfies either name, so one common bit is enough.
    case Json::value_t::number_unsigned: return (bits & (kNumber | kInteger)) != 0;
    case Json::value_t::number_float: {
      if ((bits & kNumber) != 0) return true;
      const double d = v.get<double>();
      // 3.0 fits "integer" because cutting its fraction changes nothing; 3.5 becomes 3 and does
      // not fit.
      return (bits & kInteger) != 0 && std::trunc(d) == d;
    }
    default: return false;
  }
}

// One schema object as the check reads it: where each keyword's value is, and what its "type"
// names.
struct Node {
  // Null where the schema lacks the keyword. The pointers lead into the schema, which must stay in
  // place and unchanged while the node is used.
  std::array<const Json*, static_cast<std::size_t>(Kw::count)> kw{};
  // Whether "type" is a name or a list (a "type" of another kind is not checked), the types it
  // names, and the names as a message lists them.
  bool typed = false;
  std::uint8_t types = 0;
  std::string type_names;

  explicit Node(const Json& schema) {
    const auto& members = schema.get_ref<const Json::object_t&>();
    for (std::size_t k = 0; k < kKeywordNames.size(); ++k) {
      if (const auto it = members.find(kKeywordNames[k]); it != members.end()) kw[k] = &it->second;
    }
    const Json* type = (*this)[Kw::type];
    // `typed` stays false here, so the type is not checked. An empty list does set it, and then no
    // value fits.
    if (type == nullptr || !(type->is_string() || type->is_array())) return;
    typed = true;
    std::vector<std::string_view> names;
    if (type->is_string()) names.push_back(type->get_ref<const std::string&>());
    if (type->is_array()) {
      for (const Json& n : *type) {
        if (n.is_string()) names.push_back(n.get_ref<const std::string&>());
      }
    }
    for (const std::string_view n : names) types |= type_bit(n);
    // Built once per schema object and used in each message: ["string","null"] reads "string or
    // null".
    type_names = fmt::format("{}", fmt::join(names, " or "));
  }

  const Json* operator[](Kw k) const { return kw[static_cast<std::size_t>(k)]; }
  // The keyword's value when it is a number.
  const Json* number(Kw k) const {
    const Json* v = (*this)[k];
    return v != nullptr && v->is_number() ? v : nullptr;
  }
  // Whether the keyword is the boolean true.
  bool flag(Kw k) const {
    const Json* v = (*this)[k];
    return v != nullptr && v->is_boolean() && v->get<bool>();
  }
  // The keyword's value when it is an array (or an object).
  const Json* array(Kw k) const {
    const Json* v = (*this)[k];
    return v != nullptr && v->is_array() ? v : nullptr;
  }
  const Json* object(Kw k) const {
    const Json* v = (*this)[k];
    return v != nullptr && v->is_object() ? v : nullptr;
  }
};

// Where a value stands in the checked document: a chain of steps up to the root, whose text is built
// only when an error names it.
struct Path {
  // Points at the caller's `Path` on the stack. A step is valid only while the calls above it are
  // running, so it must not be kept.
  const Path* parent = nullptr;  // none at the root
  std::string_view key;          // a member's name, or none for an item
  std::size_t index = 0;         // an item's place

  // "" at the root, else "/a/0/b" (names escaped as in a JSON pointer).
  std::string text() const {
    if (parent == nullptr) return {};
    std::string out = parent->text();
    // Tells an item from a member by the null data pointer, not by an empty key: a member may be
    // named "", and its key still points at text.
    return key.data() != nullptr ? child(out, key) : child(out, index);
  }
};

// The state of one `validate` call. The counters are never reset and the tables are keyed by
// addresses inside the schema, so a checker serves one schema and one value.
struct SchemaChecker {
  // The whole schema, where "$ref" pointers are resolved from, whichever nested schema holds them.
  const Json& root;
  // Set by `validate` before the check starts; `room` compares addresses with it to tell the
  // caller's list from the scratch lists of `passes`.
  const std::vector<std::string>* top = nullptr;  // the lines the caller gets
  std::uint64_t applied = 0;
  std::uint64_t work = 0;
  // The stop sign for either budget; `over_budget` adds that it was the work budget, which has its
  // own message.
  bool exhausted = false;
  bool over_budget = false;
  std::size_t left_out = 0;
  // The long enums met so far: option positions by hash.
  std::unordered_map<const Json*, std::unordered_map<std::size_t, std::vector<std::size_t>>> enums;
  // The schema objects met so far, read once each.
  std::unordered_map<const Json*, Node> nodes;

  // Builds the node only when the address is new. References into an `unordered_map` survive later
  // insertions, so `check` can keep its node while nested checks add more.
  const Node& node_of(const Json& schema) { return nodes.try_emplace(&schema, schema).first->second; }

  // Counts `n` units of work; false once the check is over its budget.
  bool spend(std::uint64_t n) {
    work += n;
    // Sets both flags, so the next `check` stops, and helpers in the middle of a loop can test
    // `over_budget`.
    if (work > kWorkBudget) over_budget = exhausted = true;
    return !over_budget;
  }

  // Comparing and hashing as above, their work spent. Once the check is over its budget their
  // answers no longer matter: it ends with the budget's message.
  bool same(const Json& a, const Json& b) {
    std::uint64_t w = 0;
    const bool equal = same_json(a, b, w);
    // The cost is known only once the comparison is done, so the budget is noticed right after the
    // one that passes it.
    spend(w);
    return equal;
  }
  std::size_t hash(const Json& v) {
    std::uint64_t w = 0;
    const std::size_t h = hash_json(v, w);
    spend(w);
    return h;
  }

  void add(std::vector<std::string>& errors, const Path& path, std::string_view what) {
    // Room is asked for first, so a line that will be dropped costs no path text.
    if (room(errors)) errors.push_back(fmt::format("{}: {}", shown(path.text()), what));
  }
  // Whether `errors` takes another line; a line it has no room for is counted, not built.
  bool room(std::vector<std::string>& errors) {
    if (errors.size() < kMaxErrors) return true;
    // Lines lost from a scratch list are not counted, because the caller would not have seen them
    // anyway.
    if (&errors == top) ++left_out;
    return false;
  }

  // Applies one schema to one value and appends what does not fit to `errors`. `depth` grows by
  // one with each nested schema, also when the value stays the same as with "$ref" or "allOf".
  void check(const Json& schema, const Json& value, const Path& path, std::vector<std::string>& errors,
             std::size_t depth) {
    if (exhausted) return;
    // Counts each application, boolean schemas included: the 100,000th still runs and the next one
    // ends the check.
    if (++applied > kBudget) {
      exhausted = true;
      return;
    }
    if (schema.is_boolean()) {
      if (!schema.get<bool>()) add(errors, path, "not allowed");
      return;
    }
    if (!schema.is_object()) return;
    // A "$ref" to "#" applies the root again to the same value without end. Depths 0 to 64 are
    // checked and depth 65 adds this line, which breaks the loop.
    if (depth > kMaxDepth) {
      add(errors, path, "schema nests too deep (a $ref loop?)");
      return;
    }
    const Node& node = node_of(schema);
    if (const Json* ref = node[Kw::ref]; ref != nullptr && ref->is_string()) {
      const std::string& text = ref->get_ref<const std::string&>();
      // The leading "#" is cut off, so "#/$defs/a" is resolved as "/$defs/a". The test for an
      // empty text is needed because `substr(1)` would throw on it.
      const Json* target = text.empty() ? nullptr : resolve_pointer(root, std::string_view(text).substr(1));
      if (target != nullptr) {
        check(*target, value, path, errors, depth + 1);
      } else {
        add(errors, path, fmt::format("unresolvable $ref {}", text::take_chars(text, kShownChars)));
      }
    }
    // Reached with a "$ref" too: the keywords beside it apply in addition to its target.
    check_type_and_values(node, value, path, errors);
    if (value.is_number()) check_number(node, value.get<double>(), path, errors);
    if (value.is_string()) check_string(node, value, path, errors);
    if (value.is_object()) check_object(node, value, path, errors, depth);
    if (value.is_array()) check_array(node, value, path, errors, depth);
    check_combinators(node, value, path, errors, depth);
  }

  void check_type_and_values(const Node& node, const Json& value, const Path& path,
                             std::vector<std::string>& errors) {
    if (node.typed && !fits_types(node.types, value)) {
      add(errors, path, fmt::format("expected {}, got {}", node.type_names, type_name(value)));
    }
    if (const Json* e = node.array(Kw::enum_)) {
      const auto found = in_enum(*e, value);
      // Over the budget there is no answer to report, so neither a false mismatch nor "const"
      // follows.
      if (!found) return;
      // Room is asked for here, and `add` is not used, so that the list of values is not built for
      // a line that would be dropped.
      if (!*found && room(errors))
        errors.push_back(fmt::format("{}: must be one of {}", shown(path.text()), shown_values(*e)));
    }
    if (const Json* c = node[Kw::const_]; c != nullptr && !same(*c, value)) {
      add(errors, path, fmt::format("must be {}", shown_value(*c)));
    }
  }

  // Whether `value` is one of `options`; none once the check is over its budget. A long enum is
  // indexed by hash the first time it is met, so each value is compared only with the options of
  // its own hash.
  std::optional<bool> in_enum(const Json& options, const Json& value) {
    if (options.size() <= kLinearEnum) {
      for (const Json& option : options) {
        const bool equal = same(option, value);
        if (over_budget) return std::nullopt;
        if (equal) return true;
      }
      return false;
    }
    auto [index, fresh] = enums.try_emplace(&options);
    if (fresh) {
      // Stopping halfway leaves the index incomplete, which does no harm: the check is over its
      // budget and the index is not read again.
      for (std::size_t k = 0; k < options.size() && !over_budget; ++k)
        index->second[hash(options[k])].push_back(k);
    }
    const auto same_hash = index->second.find(hash(value));
    if (over_budget) return std::nullopt;
    if (same_hash == index->second.end()) return false;
    for (const std::size_t k : same_hash->second) {
      const bool equal = same(options[k], value);
      if (over_budget) return std::nullopt;
      if (equal) return true;
    }
    return false;
  }

  void check_number(const Node& node, double v, const Path& path, std::vector<std::string>& errors) {
    // None when the keyword is absent or not a number, so a boolean "exclusiveMinimum" is not
    // taken for a limit.
    const auto num = [&](Kw k) -> std::optional<double> {
      const Json* n = node.number(k);
      if (n == nullptr) return std::nullopt;
      return n->get<double>();
    };
    // The exclusive keywords come in two forms. As true they tighten "minimum" or "maximum": with
    // minimum 5 and exclusiveMinimum true, 5 fails. As a number they are limits of their own:
    // exclusiveMinimum 5 alone also refuses 5.
    const bool exclusive_min = node.flag(Kw::exclusive_minimum);
    const bool exclusive_max = node.flag(Kw::exclusive_maximum);
    if (const auto m = num(Kw::minimum); m && (v < *m || (exclusive_min && v == *m))) {
      add(errors, path, fmt::format("must be >= {}{}", number_text(*m), exclusive_min ? " (exclusive)" : ""));
    }
    if (const auto m = num(Kw::maximum); m && (v > *m || (exclusive_max && v == *m))) {
      add(errors, path, fmt::format("must be <= {}{}", number_text(*m), exclusive_max ? " (exclusive)" : ""));
    }
    if (const auto x = num(Kw::exclusive_minimum); x && v <= *x) {
      add(errors, path, fmt::format("must be > {}", number_text(*x)));
    }
    if (const auto x = num(Kw::exclusive_maximum); x && v >= *x) {
      add(errors, path, fmt::format("must be < {}", number_text(*x)));
    }
    // Zero and negative divisors are skipped, which also keeps the division below from dividing by
    // zero.
    if (const auto m = num(Kw::multiple_of); m && *m > 0) {
      const double q = v / *m;
      // Allows for rounding: 0.3 / 0.1 comes out just under 3 and passes, while 0.35 / 0.1 is
      // about 3.5, half away from a whole number, and fails.
      if (std::fabs(q - std::round(q)) > 1e-9)
        add(errors, path, fmt::format("must be a multiple of {}", number_text(*m)));
    }
  }

  // Shared by the limits on characters, properties and items. Both limits are inclusive: with a
  // minimum of 2, a count of 2 passes and 1 fails.
  void check_count(const Node& node, double count, Kw min_key, Kw max_key, std::string_view min_text,
                   std::string_view max_text, const Path& path, std::vector<std::string>& errors) {
    if (const Json* m = node.number(min_key); m != nullptr && count < m->get<double>()) {
      // The text arrives as an argument, so its format cannot be checked at compile time; each
      // text passed in must hold exactly one "{}".
      add(errors, path, fmt::format(fmt::runtime(min_text), json::dump(*m)));
    }
    if (const Json* m = node.number(max_key); m != nullptr && count > m->get<double>()) {
      add(errors, path, fmt::format(fmt::runtime(max_text), json::dump(*m)));
    }
  }

  void check_string(const Node& node, const Json& value, const Path& path, std::vector<std::string>& errors) {
    // Without a length limit the text is not read and costs no work.
    if (node[Kw::min_length] == nullptr && node[Kw::max_length] == nullptr) return;
    const std::string& text = value.get_ref<const std::string&>();
    // Counting characters reads the whole text, so it is paid for first: 640 bytes cost 1 + 10 =
    // 11 units.
    if (!spend(1 + text.size() / 64)) return;
    const double length = static_cast<double>(text::char_count(text));
    check_count(node, length, Kw::min_length, Kw::max_length, "must be at least {} characters",
                "must be at most {} characters", path, errors);
  }

  void check_object(const Node& node, const Json& value, const Path& path, std::vector<std::string>& errors,
                    std::size_t depth) {
    check_count(node, static_cast<double>(value.size()), Kw::min_properties, Kw::max_properties,
                "must have at least {} properties", "must have at most {} properties", path, errors);
    const auto& members = value.get_ref<const Json::object_t&>();
    if (const Json* req = node.array(Kw::required)) {
      for (const Json& name : *req) {
        // A name that is not a string is passed over; `check_schema` refuses such a list, but this
        // code does not depend on it having run.
        if (!name.is_string()) continue;
        const std::string& key = name.get_ref<const std::string&>();
        if (!members.contains(key)) add(errors, path, fmt::format("missing required property \"{}\"", key));
      }
    }
    const Json* props = node.object(Kw::properties);
    const Json* extra = node[Kw::additional_properties];
    for (const auto& [key, member] : members) {
      // Borrows the name from the value being checked, which outlives the step.
      const Path at{&path, key};
      if (props != nullptr) {
        const auto& declared = props->get_ref<const Json::object_t&>();
        if (const auto it = declared.find(key); it != declared.end()) {
          check(it->second, member, at, errors, depth + 1);
          // A declared property is done here, so "additionalProperties" applies only to the names
          // that "properties" lacks.
          continue;
        }
      }
      if (extra == nullptr) continue;
      // Handled here for the clearer message; `check` would only say "not allowed". True or a
      // schema goes through `check` like any other.
      if (extra->is_boolean() && !extra->get<bool>()) {
        add(errors, at, "property not allowed");
      } else {
        check(*extra, member, at, errors, depth + 1);
      }
    }
  }

  void check_array(const Node& node, const Json& value, const Path& path, std::vector<std::string>& errors,
                   std::size_t depth) {
    check_count(node, static_cast<double>(value.size()), Kw::min_items, Kw::max_items,
                "must have at least {} items", "must have at most {} items", path, errors);
    if (node.flag(Kw::unique_items)) {
      // Pays for the table by the number of items before it is built; hashing and comparing are
      // charged on top.
      if (!spend(value.size())) return;
      // Items are compared only with those of the same hash.
      std::unordered_map<std::size_t, std::vector<std::size_t>> by_hash;
      bool repeated = false;
      for (std::size_t k = 0; k < value.size() && !repeated; ++k) {
        auto& alike = by_hash[hash(value[k])];
        for (const std::size_t j : alike) {
          // Ends on the first equal pair, so one line is added however many items repeat. The
          // assignment also stops the outer loop.
          if ((repeated = same(value[j], value[k])) || over_budget) break;
        }
        if (over_budget) return;
        alike.push_back(k);
      }
      if (repeated) add(errors, path, "items must be unique");
    }
    if (const Json* items = node[Kw::items]) {
      // The empty key marks the step as an item, so the path shows its index.
      for (std::size_t i = 0; i < value.size(); ++i)
        check(*items, value[i], Path{&path, {}, i}, errors, depth + 1);
    }
  }

  // Tries a schema without reporting: the lines go to a list of its own, so a failed alternative
  // leaves no trace in the caller's errors. Once the check is exhausted the answer means nothing,
  // and `validate` discards what was built on it.
  bool passes(const Json& schema, const Json& value, const Path& path, std::size_t depth) {
    std::vector<std::string> fresh;
    check(schema, value, path, fresh, depth);
    return fresh.empty();
  }

  void check_combinators(const Node& node, const Json& value, const Path& path,
                         std::vector<std::string>& errors, std::size_t depth) {
    if (const Json* all = node.array(Kw::all_of)) {
      // Each part has to hold, so its lines go straight to the caller's list and name what failed.
      for (const Json& sub : *all) check(sub, value, path, errors, depth + 1);
    }
    // Stops at the first match. An empty list matches nothing, so each value fails it.
    if (const Json* any = node.array(Kw::any_of)) {
      bool matched = false;
      for (const Json& sub : *any) {
        if (passes(sub, value, path, depth + 1)) {
          matched = true;
          break;
        }
      }
      if (!matched) add(errors, path, "must match at least one schema in anyOf");
    }
    if (const Json* one = node.array(Kw::one_of)) {
      std::size_t matched = 0;
      // Does not stop early, because a second match is an error too: a value that fits two of
      // three schemas gets "matched 2".
      for (const Json& sub : *one) matched += passes(sub, value, path, depth + 1) ? 1 : 0;
      if (matched != 1) {
        add(errors, path, fmt::format("must match exactly one schema in oneOf (matched {})", matched));
      }
    }
    if (const Json* no = node[Kw::not_]; no != nullptr && passes(*no, value, path, depth + 1)) {
      add(errors, path, "must not match the schema in not");
    }
  }
};

}  // namespace

// Returns the first problem found, or none. It recurses only into schemas written inside this one
// and does not follow "$ref", so a schema that refers to itself still ends. `path` is the JSON
// pointer of `schema` and is used in the messages.
std::optional<std::string> check_schema(const Json& schema, std::string_view path) {
  if (schema.is_boolean()) return std::nullopt;
  if (!schema.is_object()) return fmt::format("Schema at {} must be an object or a boolean.", shown(path));
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    const std::string at = child(path, key);
    // Refused here because the checker looks up only the names it knows: a misspelt limit would
    // otherwise have no effect and nobody would be told.
    if (!listed(key, kSupported) && !listed(key, kAnnotations)) {
      return fmt::format("Unsupported schema keyword \"{}\" at {}.", key, shown(path));
    }
    if (key == "properties" || key == "$defs" || key == "definitions") {
      if (!v.is_object()) return fmt::format("{} must be an object.", at);
      // The names in these objects are free and are not tested as keywords; only the values are
      // schemas.
      for (auto m = v.begin(); m != v.end(); ++m) {
        if (auto bad = check_schema(m.value(), child(at, m.key()))) return bad;
      }
    } else if (key == "items") {
      // Refused first, with a message of its own; `check` applies one schema to all items and has
      // no schema per position.
      if (v.is_array()) return fmt::format("Unsupported tuple form of \"items\" at {}.", shown(path));
      if (auto bad = check_schema(v, at)) return bad;
    } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
      if (!v.is_array()) return fmt::format("{} must be an array.", at);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (auto bad = check_schema(v[i], child(at, i))) return bad;
      }
    } else if (key == "not" || key == "additionalProperties") {
      // "additionalProperties": false passes too, since a boolean is a complete schema.
      if (auto bad = check_schema(v, at)) return bad;
    } else if (key == "required") {
      if (!all_strings(v)) return fmt::format("{} must be a list of property names.", at);
    } else if (key == "type") {
      if (!v.is_string() && !all_strings(v))
        return fmt::format("{} must be a type name or a list of them.", at);
    } else if (key == "$ref") {
      // Only the form is tested. Whether the target exists shows when `check` reaches the
      // reference and reports it as unresolvable.
      const bool local =
          v.is_string() && (v.get<std::string>() == "#" || v.get<std::string>().starts_with("#/"));
      if (!local) return fmt::format("Only local \"$ref\" (#/\u2026) is supported, at {}.", shown(path));
    }
  }
  return std::nullopt;
}

std::vector<std::string> validate(const Json& schema, const Json& value) {
  SchemaChecker checker{schema};
  std::vector<std::string> errors;
  checker.top = &errors;
  checker.check(schema, value, Path{}, errors, 0);
  // Asked before `exhausted`, which is set in this case as well and would give the other message.
  // Either way the lines found so far are dropped, as an unfinished check may have judged wrongly.
  if (checker.over_budget) return {std::string(kOverBudget)};
  if (checker.exhausted) return {std::string(kTooComplex)};
  // With 1,005 mismatches the list holds 1,000 lines and then "… and 5 more".
  if (checker.left_out > 0) errors.push_back(fmt::format("\u2026 and {} more", checker.left_out));
  return errors;
}

}  // namespace talvo::council
