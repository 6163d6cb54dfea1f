// A few values out of long JSON records, for readers that want little of each: one walk checks
// the text whole (the strict reader of base/json/json_scan.h) and reads only the objects on the
// picked paths, each member's name looked up once among the names wanted there; every other value
// (a long message, a tool's output) is checked without being read. The picked values alone are
// then parsed by the vectorised parser, many times quicker than a whole parse into a document.
// Pure; any thread.
//
// A reader of many records keeps one `Picker` and reads the picked values where the parser left
// them (`View`): nothing is built or copied for a record. `pick` builds the library's values of
// the picked members instead, for a caller that keeps them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace talvo::json {

// A chain of member names from the top of a value.
using MemberPath = std::vector<std::string_view>;

// One value inside a parsed text, read where it lies: in the vectorised parser's document, or, for
// a text only the JSON library reads, in that library's value. Each reading gives what the same
// reading of the library's value of the same text gives; "-0" is the one text read differently,
// as an unsigned 0 where the library makes a signed one. A view lives as long as what it looks
// into (for a picked value, until its picker's next pick). A default view is absent: every
// reading of it gives nothing.
class View {
 public:
  View() = default;
  // A view of the library's value `v`, which must outlive it.
  static View of(const Json& v);

  // Whether there is a value (null is one).
  explicit operator bool() const { return where_ != Where::none; }
  bool is_null() const;
  bool is_object() const;
  bool is_array() const;
  bool is_string() const;
  bool is_number() const;

  // Its text when it is one (escapes decoded), else none.
  std::optional<std::string_view> text() const;
  // An integer of 0 or more; a negative integer; a fraction (a number the text writes with a
  // point or an exponent): each none for any other value.
  std::optional<std::uint64_t> unsigned_number() const;
  std::optional<std::int64_t> signed_number() const;
  std::optional<double> fraction() const;
  // Any number as a double, else none.
  std::optional<double> number() const;

  // The member `key` of an object (its last value when it is named twice); absent when this is no
  // object or has no such member.
  View operator[](std::string_view key) const;
  // The items of an array in order; none for anything else.
  std::vector<View> items() const;

  // The library's value for it; null when absent.
  Json json() const;

 private:
  enum class Where : std::uint8_t { none, parsed, library };
  Where where_ = Where::none;
  // The parser's element, or the library's value's address.
  alignas(void*) std::array<std::byte, 2 * sizeof(void*)> at_{};

  friend struct ViewAccess;
};

// Picks the values at a fixed list of paths out of one JSON text after another. Its parser's
// buffers are kept from one text to the next (up to a size), so a reader keeps one picker for its
// whole read. One thread at a time.
class Picker {
 public:
  // `paths` must outlive the picker.
  explicit Picker(std::span<const MemberPath> paths);
  ~Picker();
  Picker(Picker&&) noexcept;
  Picker& operator=(Picker&&) noexcept;

  // The values at the paths in one JSON text (surrounded by optional white space): out[i] is the
  // value at paths[i], absent when a member on the way is missing or not an object; a member
  // named twice counts its last value, as in the JSON library's parser. They are valid until the
  // next pick. None when the text is not one JSON value.
  std::optional<std::span<const View>> pick(std::string_view text, Tail tail = Tail::none);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same picked values built as the library's values: out[i] is the value at paths[i], or none.
std::optional<std::vector<std::optional<Json>>> pick(std::string_view text, std::span<const MemberPath> paths,
                                                     Tail tail = Tail::none);

}  // namespace talvo::json
