// The strict JSON codec every record uses.
//
// Reading: `parse` turns text into a `Doc` (a value plus the keys that were repeated in each
// object). Typed readers walk the value with a `Reader`, which remembers where it is so that an
// error can say where it happened. Errors use the house texts: "missing field `x`", "duplicate
// field `x`", "unknown variant `v`, expected one of `a`, `b`", "invalid type: integer `7`, expected
// a string"; reading from text appends " at line L column C". Unsigned, signed and fractional
// numbers stay apart; `null` on an optional field means absent and on a defaulted field is an
// error; unknown keys are skipped. Text nested 128 levels deep is refused.
//
// Writing: `Json` (keys sorted) for every value sent to clients, `OJson` (declaration order) for
// records written straight to files. Invalid UTF-8 is written as U+FFFD, never thrown.
//
// Everything here is a pure function of its inputs and safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/common/error.h"

namespace talvo {
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
}  // namespace talvo

namespace talvo::json {

// ---------------------------------------------------------------------------------------------
// Parsing

// Objects deeper than this are refused with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;

// A parsed document. When a key repeats inside one object the last value is kept and the key is
// listed in `repeated_keys` of that object, so record readers can refuse it while free-form values
// simply keep the last one.
class Doc {
 public:
  Doc();
  Json& root() { return *root_; }
  const Json& root() const { return *root_; }
  // Keys given more than once in `obj`, or null when there were none.
  const std::vector<std::string>* repeated_keys(const Json& obj) const;

 private:
  friend class DomBuilder;
  std::unique_ptr<Json> root_;  // on the heap so node addresses survive moving the Doc
  // Keyed on the object's member table, whose address stays put while the Json holding it moves.
  std::unordered_map<const Json::object_t*, std::vector<std::string>> repeats_;
};

struct ParseLimits {
  // Values built at most (every null, boolean, number, string, array and object; keys are not
  // values). Tiny values cost far more memory than their bytes, so text from a peer is bounded.
  std::size_t max_values = std::numeric_limits<std::size_t>::max();
};

// What may be read past the end of a text. A text followed in memory by `kReadPadding` readable
// bytes (not part of it, of any value) is `padded`: a long one is then parsed where it lies
// instead of being copied first.
enum class Tail { none, padded };
inline constexpr std::size_t kReadPadding = 64;

// Parses one JSON value (surrounded by optional white space). A syntax error gives an `error`
// kind Error whose text ends with " at line L column C"; text over the value budget stops at the
// first value past it with "too many values: a document may hold at most N".
Result<Doc> parse(std::string_view text, const ParseLimits& limits = {}, Tail tail = Tail::none);

// ---------------------------------------------------------------------------------------------
// Typed reading

// Where a value sits inside a document: object keys and array indexes from the root.
using PathSeg = std::variant<std::string, std::size_t>;

struct DecodeError {
  std::string message;
  std::vector<PathSeg> path;
  bool at_object_end = false;  // "missing field" points at the end of the object
};

// A description of a JSON value as errors name it: "null", "boolean `true`", "integer `7`",
// "floating point `12.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Json& v);

// Walks a value, keeps the current path and the first error.
class Reader {
 public:
  explicit Reader(const Doc* doc = nullptr) : doc_(doc) {}

  bool ok() const { return !error_.has_value(); }
  const std::optional<DecodeError>& error() const { return error_; }

  // Records an error at the current value (the first error wins).
  void fail(std::string message);
  // Records an error at the end of the current object.
  void fail_at_end(std::string message);
  // "invalid type: <what v is>, expected <expected>"
  void invalid_type(const Json& v, std::string_view expected);
  // "invalid value: <what v is>, expected <expected>"
  void invalid_value(const Json& v, std::string_view expected);

  const std::vector<std::string>* repeated_keys(const Json& obj) const {
    return doc_ ? doc_->repeated_keys(obj) : nullptr;
  }

  // Descends into a member or element for the life of the returned guard.
  class [[nodiscard]] Scope {
   public:
    explicit Scope(Reader& r) : r_(r) {}
    ~Scope() { r_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Reader& r_;
  };
  Scope enter(std::string_view key) {
    path_.emplace_back(key);
    return Scope(*this);
  }
  Scope enter(std::size_t index) {
    path_.emplace_back(index);
    return Scope(*this);
  }
  Scope enter_seg(std::variant<std::string_view, std::size_t> seg) {
    path_.push_back(seg);
    return Scope(*this);
  }

 private:
  using Seg = std::variant<std::string_view, std::size_t>;
  void record(std::string message, bool at_end);

  const Doc* doc_;
  std::vector<Seg> path_;
  std::optional<DecodeError> error_;
};

// Decoders for the building blocks. Records provide `void decode(const Json&, Rec&, Reader&)` in
// their own namespace; it is found by argument-dependent lookup.
void decode(const Json& v, std::string& out, Reader& r);
void decode(const Json& v, bool& out, Reader& r);
void decode(const Json& v, std::uint8_t& out, Reader& r);
void decode(const Json& v, std::uint16_t& out, Reader& r);
void decode(const Json& v, std::uint32_t& out, Reader& r);
void decode(const Json& v, std::uint64_t& out, Reader& r);
void decode(const Json& v, std::int32_t& out, Reader& r);
void decode(const Json& v, std::int64_t& out, Reader& r);
void decode(const Json& v, double& out, Reader& r);
// Any JSON value, taken as it is.
void decode(const Json& v, Json& out, Reader& r);

template <class T>
void decode(const Json& v, std::optional<T>& out, Reader& r) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T value{};
  decode(v, value, r);
  if (r.ok()) out = std::move(value);
}

template <class T>
void decode(const Json& v, std::vector<T>& out, Reader& r) {
  if (!v.is_array()) return r.invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size() && r.ok(); ++i) {
    auto scope = r.enter(i);
    T item{};
    decode(v[i], item, r);
    out.push_back(std::move(item));
  }
}

template <class T, class Cmp, class Alloc>
void decode(const Json& v, std::map<std::string, T, Cmp, Alloc>& out, Reader& r) {
  if (!v.is_object()) return r.invalid_type(v, "a map");
  out.clear();
  for (auto it = v.begin(); it != v.end() && r.ok(); ++it) {
    auto scope = r.enter(std::string_view(it.key()));
    T item{};
    decode(it.value(), item, r);
    out.insert_or_assign(it.key(), std::move(item));
  }
}

// One value of a closed set of names (a unit enumeration).
template <class E>
struct EnumName {
  std::string_view name;
  E value;
};

// "one of `a`, `b`, `c`" / "`a` or `b`" / "`a`", the way unknown variants are listed.
std::string expected_variants(std::initializer_list<std::string_view> names);
std::string expected_variants(const std::vector<std::string_view>& names);

template <class E, std::size_t N>
void decode_enum(const Json& v, E& out, Reader& r, const EnumName<E> (&table)[N], std::string_view what) {
  if (!v.is_string()) return r.invalid_type(v, what);
  const auto& s = v.get_ref<const std::string&>();
  for (const auto& e : table) {
    if (e.name == s) {
      out = e.value;
      return;
    }
  }
  std::vector<std::string_view> names;
  for (const auto& e : table) names.push_back(e.name);
  r.fail("unknown variant `" + s + "`, expected " + expected_variants(names));
}

// The members of one record. Reads a JSON object by key, or (when `allow_array`) a JSON array by
// position in the order the fields are asked for.
class Fields {
 public:
  Fields(const Json& v, Reader& r, std::string_view what, bool allow_array = false);

  // False when the value was neither an object nor an allowed array (the error is recorded).
  bool valid() const { return obj_ != nullptr || arr_ != nullptr; }

  // The member's value, or null when absent. A repeated key, or a key given beside one of its
  // older names, is "duplicate field `key`".
  const Json* find(std::string_view key, std::initializer_list<std::string_view> aliases = {});

  template <class T>
  void req(std::string_view key, T& out, std::initializer_list<std::string_view> aliases = {}) {
    const Json* v = take(key, aliases, /*required=*/true);
    if (v == nullptr) return;
    auto scope = r_.enter_seg(seg_);
    decode(*v, out, r_);
  }

  // Missing or null: absent.
  template <class T>
  void opt(std::string_view key, std::optional<T>& out,
           std::initializer_list<std::string_view> aliases = {}) {
    out.reset();
    const Json* v = take(key, aliases, /*required=*/false);
    if (v == nullptr) return;
    auto scope = r_.enter_seg(seg_);
    decode(*v, out, r_);
  }

  // Missing: `out` keeps the default the caller put there. Null is a type error.
  template <class T>
  void def(std::string_view key, T& out, std::initializer_list<std::string_view> aliases = {}) {
    const Json* v = take(key, aliases, /*required=*/false);
    if (v == nullptr) return;
    auto scope = r_.enter_seg(seg_);
    decode(*v, out, r_);
  }

  // In array form, refuses elements beyond the ones asked for. Returns r.ok().
  bool finish();

  bool is_array_form() const { return arr_ != nullptr; }

  // For readers driven by a table of fields: the member under `key` or one of its older names, or
  // null when absent (a missing required member is recorded as an error). Decode it inside
  // `enter_taken()` so errors point at it.
  const Json* take_member(std::string_view key, std::span<const std::string_view> aliases, bool required);
  Reader::Scope enter_taken() { return r_.enter_seg(seg_); }
  Reader& reader() { return r_; }

 private:
  const Json* take(std::string_view key, std::initializer_list<std::string_view> aliases, bool required) {
    return take_member(key, std::span<const std::string_view>(aliases.begin(), aliases.size()), required);
  }
  const Json* find_member(std::string_view key, std::span<const std::string_view> aliases);

  Reader& r_;
  std::string what_;
  const Json* obj_ = nullptr;
  const Json* arr_ = nullptr;
  std::size_t next_ = 0;                             // next position in array form
  std::string_view found_key_;                       // the name a member was found under
  std::variant<std::string_view, std::size_t> seg_;  // where the last taken member sits
};

// Turns a decode error into an Error; with the source text the position is appended.
error::Error to_error(const DecodeError& e, std::optional<std::string_view> text = std::nullopt);

// Line and column (both from 1) of the byte offset `offset` in `text`: the column counts the
// characters of that line up to and including the one before `offset`.
std::pair<std::size_t, std::size_t> line_col(std::string_view text, std::size_t offset);

// Where the value at `path` ends in `text` (or, with `at_object_end`, where that object ends).
// `text` must be valid JSON.
std::size_t locate(std::string_view text, const std::vector<PathSeg>& path);

template <class T>
Result<T> from_value(const Json& v, const Doc* doc = nullptr) {
  Reader r(doc);
  T out{};
  decode(v, out, r);
  if (!r.ok()) return fail(to_error(*r.error()));
  return out;
}

template <class T>
Result<T> from_str(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return fail(std::move(doc.error()));
  Reader r(&*doc);
  T out{};
  decode(doc->root(), out, r);
  if (!r.ok()) return fail(to_error(*r.error(), text));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Size

// About the memory a value holds: the bytes of its texts and keys, and a fixed cost per value.
// Walks the whole value.
std::size_t weight(const Json& v);

// ---------------------------------------------------------------------------------------------
// Writing

// Compact: no white space between tokens. Written texts (`written`) are copied as they are.
std::string dump(const Json& v);
std::string dump(const OJson& v);
// Pretty: two-space indent, ": " after keys, no trailing newline. A value holding a written text
// is refused (the checked build aborts): its text is compact.
std::string dump_pretty(const Json& v);
std::string dump_pretty(const OJson& v);

// A value already written: `text` is what `dump` gives for one value, and `dump` copies it into
// the text of whatever holds it, byte for byte. A part of an answer that changes seldom keeps its
// text and hands it over this way instead of a tree that would be built and written again for
// every answer. It is only text to write, not a value to read: it is held as a binary value of
// its own subtype, which nothing else makes (the checked build aborts on a text `dump` would not
// write back as it is).
Json written(std::string_view text);
// Whether `v` itself is a written text.
bool is_written(const Json& v);

// A JSON text literal for `s` (quotes included, minimal escaping, invalid UTF-8 replaced).
std::string quote(std::string_view s);
// Appends the escaped body of `s` (no quotes) to `out`.
void escape_into(std::string& out, std::string_view s);

// Writes one JSON text straight into `out`, byte for byte what `dump_pretty` gives for the same
// document (two-space indent, ": " after keys, "{}" and "[]" for empty containers, the library's
// escaping with invalid UTF-8 replaced), without building the document first. The caller opens
// and closes containers in order and gives a key before each value inside an object.
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out);
  ~PrettyWriter();
  PrettyWriter(const PrettyWriter&) = delete;
  PrettyWriter& operator=(const PrettyWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void number(std::uint64_t n);
  void number(std::int64_t n);
  // A whole value, written by the library at the current depth.
  void value(const Json& v);
  void value(const OJson& v);

 private:
  struct Library;
  void before_value();
  void element_start();
  // A container's opening bracket, and its closing one on a line of its own when it holds anything.
  void open(char bracket);
  void close(char bracket);
  void text(std::string_view s);
  Library& library();

  std::string& out_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> open_;
  bool after_key_ = false;
  std::unique_ptr<Library> library_;  // the library's own writers, made when first needed
};

}  // namespace talvo::json
