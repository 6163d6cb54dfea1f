// A strict JSON reader for the lines an agent child writes, faster than the general codec on the
// shapes agents actually send, and built to agree with it exactly.
//
// `check` walks one value without building anything: the grammar, the strings' UTF-8 and escapes,
// the numbers. It answers only "valid" or "not sure": whatever it cannot vouch for (too deep, not
// JSON at all) is left to the general codec, so a caller that falls back on "not sure" never
// rejects a line the codec would read. `build` turns text that `check` passed into the very value
// the codec makes of it: the same types (unsigned, signed and fractional numbers stay apart), the
// same strings, the last value of a repeated key.
//
// Everything here is a pure function of its inputs and safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace talvo::acp::scan {

// Nesting deeper than this is left to the general codec (which refuses far deeper text).
inline constexpr std::size_t kMaxDepth = 64;

class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  const char* pos() const { return p_; }
  bool at_end() const { return p_ == end_; }
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // The next byte after white space, or 0 at the end.
  char peek_after_ws() {
    skip_ws();
    return p_ == end_ ? '\0' : *p_;
  }
  bool eat(char c) {
    skip_ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // One value; false when it is not valid JSON (or deeper than kMaxDepth).
  bool check_value(std::size_t depth = 0);
  // One string starting at its quote; its decoded text goes to `out` when given, and whether it
  // holds an escape to `escaped` when given.
  bool check_string(std::string* out, bool* escaped = nullptr);
  // One string starting at its quote, its text to `out`: a view of the bytes between its quotes
  // when they hold no escape, else the text decoded into `scratch`.
  bool read_string(std::string_view& out, std::string& scratch);
  // One value into `out`; false on anything `check_value` would not pass.
  bool build_value(Json& out, std::size_t depth = 0);

 private:
  // Moves past the bytes of a string that need no look: up to a quote, a backslash, a control
  // character or a byte of a multi-byte UTF-8 sequence, or to the end.
  void skip_plain();
  bool check_number();
  bool check_literal(std::string_view word);
  bool build_number(Json& out);

  const char* p_;
  const char* end_;
};

// Whether `text` is exactly one valid JSON value, white space around it allowed.
bool check(std::string_view text);

// The value of `text`, which `check` passed.
Json build(std::string_view text);

}  // namespace talvo::acp::scan
