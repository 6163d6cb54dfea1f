// A strict JSON reader for lines of other programs (an agent child's frames, usage logs), faster
// than the general codec on the shapes they hold, and built to agree with it exactly.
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

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/json.h"

namespace talvo::json::scan {

// Nesting deeper than this is left to the general codec (which refuses far deeper text).
inline constexpr std::size_t kMaxDepth = 64;

namespace detail {
// Bytes a string scan must stop at: the quote, the backslash, control characters and every byte
// of a multi-byte UTF-8 sequence.
inline constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();
// The same without the bytes of multi-byte sequences: where a run of text beyond ASCII ends.
inline constexpr std::array<bool, 256> kTextStop = [] {
  std::array<bool, 256> t = kStringStop;
  for (int c = 0x80; c < 0x100; ++c) t[c] = false;
  return t;
}();

#if defined(__SSE2__)
// The bytes among the sixteen at `at` that a string scan stops at, a bit each, the first lowest:
// a quote, a backslash, a control character and, when `kHighStops`, a byte from 0x80 up. A
// signed compare below 0x20 takes both of the last, an unsigned one (the byte is its minimum with
// 0x1F) only the control characters.
template <bool kHighStops>
[[gnu::always_inline]] inline unsigned string_stops(const char* at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i control = kHighStops ? _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))
                                     : _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i stop = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))), control);
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif
}  // namespace detail

// Whether `text` is `word`: a compare of a length known when compiled, which the compiler turns
// into a few loads instead of a call.
template <std::size_t N>
[[gnu::always_inline]] inline bool equals(std::string_view text, const char (&word)[N]) {
  constexpr std::size_t n = N - 1;
  if (text.size() != n) return false;
  if constexpr (n <= 16) {
    return __builtin_memcmp(text.data(), word, n) == 0;
  } else {
    // Eight bytes at a time, the last eight overlapping the ones before: the compiler inlines no
    // compare this long by itself.
    const auto word_at = [](const char* p, std::size_t i) {
      std::uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      return w;
    };
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i + 8 <= n; i += 8) diff |= word_at(text.data(), i) ^ word_at(word, i);
    return (diff | (word_at(text.data(), n - 8) ^ word_at(word, n - 8))) == 0;
  }
}

// The small steps are inline: a line is mostly short strings and punctuation, and a call per
// step would cost more than the step.
class Cursor {
 public:
  explicit Cursor(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  const char* pos() const { return p_; }
  bool at_end() const { return p_ == end_; }
  [[gnu::always_inline]] void skip_ws() { p_ = skip_ws(p_, end_); }
  // The next byte after white space, or 0 at the end.
  [[gnu::always_inline]] char peek_after_ws() {
    skip_ws();
    return p_ == end_ ? '\0' : *p_;
  }
  [[gnu::always_inline]] bool eat(char c) {
    skip_ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // Moves past `text` when the bytes at the cursor are exactly it (no white space skipped).
  [[gnu::always_inline]] bool eat_text(std::string_view text) {
    if (static_cast<std::size_t>(end_ - p_) < text.size() ||
        __builtin_memcmp(p_, text.data(), text.size()) != 0)
      return false;
    p_ += text.size();
    return true;
  }

  // One value; false when it is not valid JSON (or deeper than kMaxDepth).
  bool check_value(std::size_t depth = 0);
  // One string starting at its quote; its decoded text goes to `out` when given, and whether it
  // holds an escape to `escaped` when given.
  [[gnu::always_inline]] bool check_string(std::string* out, bool* escaped = nullptr) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* run = ++p_;
    p_ = skip_plain<true>(p_, end_, begin_);
    if (p_ == end_ || *p_ != '"') return check_string_rest(run, out, escaped);
    // The usual string: plain bytes up to its quote.
    if (out != nullptr) out->append(run, p_);
    ++p_;
    return true;
  }
  // One string starting at its quote, as it stands: the bytes between its quotes, and whether
  // they hold an escape (only then does its text differ from them).
  [[gnu::always_inline]] bool raw_string(std::string_view& bytes, bool& escaped) {
    const char* start = p_;
    escaped = false;
    if (!check_string(nullptr, &escaped)) return false;
    bytes = std::string_view(start + 1, static_cast<std::size_t>(p_ - start) - 2);
    return true;
  }
  // One string starting at its quote, its text to `out`: a view of the bytes between its quotes
  // when they hold no escape, else the text decoded into `scratch`.
  [[gnu::always_inline]] bool read_string(std::string_view& out, std::string& scratch) {
    bool escaped = false;
    if (!raw_string(out, escaped)) return false;
    if (escaped) {
      scratch.clear();
      decode_into(out, scratch);
      out = scratch;
    }
    return true;
  }
  // Appends the text of a string's bytes (as `raw_string` gave them, with an escape in them) to
  // `out`.
  static void decode_into(std::string_view bytes, std::string& out);
  // One value into `out`; false on anything `check_value` would not pass.
  bool build_value(Json& out, std::size_t depth = 0);

 private:
  // White space from `p` skipped: most tokens follow none, and one compare tells.
  [[gnu::always_inline]] static const char* skip_ws(const char* p, const char* end) {
    while (p != end && static_cast<unsigned char>(*p) <= ' ' &&
           (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
      ++p;
    return p;
  }
  // The first byte from `p` on that a string scan must look at, or `end`: a quote, a backslash, a
  // control character and, when `kHighStops`, a byte of a multi-byte UTF-8 sequence. `begin` is
  // where the cursor's text starts: the scan never reads outside [begin, end).
  template <bool kHighStops>
  [[gnu::always_inline]] static const char* skip_plain(const char* p, const char* end, const char* begin) {
#if defined(__SSE2__)
    // Sixteen bytes at a time, up to the first that needs a look.
    const auto stops = [](const char* at) { return detail::string_stops<kHighStops>(at); };
    while (end - p >= 16) {
      if (const unsigned mask = stops(p); mask != 0) return p + __builtin_ctz(mask);
      p += 16;
    }
    if (p != end && end - begin >= 16) {
      // The last bytes: the sixteen that end the text, those before the cursor left out.
      const char* last = end - 16;
      const unsigned mask = stops(last) >> (p - last);
      return mask != 0 ? p + __builtin_ctz(mask) : end;
    }
#endif
    const auto& table = kHighStops ? detail::kStringStop : detail::kTextStop;
    while (p != end && !table[static_cast<unsigned char>(*p)]) ++p;
    return p;
  }
  // The rest of a string whose plain bytes from `run` were passed, from the first byte that needs
  // a look (or the end).
  bool check_string_rest(const char* run, std::string* out, bool* escaped);
  bool check_number();
  bool check_literal(std::string_view word);
  bool build_number(Json& out);

  const char* begin_;
  const char* p_;
  const char* end_;
};

// Whether `text` is exactly one valid JSON value, white space around it allowed.
bool check(std::string_view text);

// The value of `text`, which `check` passed.
Json build(std::string_view text);

}  // namespace talvo::json::scan
