/*
 * Checks JSON text and builds values from it with one recursive scanner. The checking and the
 * building walk follow the same grammar and share the string and number code, which keeps what
 * they accept in step. A cursor moves forward through the text; after a failure it stands wherever
 * the scan stopped and a value under construction stays half built, so callers must go by the
 * returned bool. The whole-text entry points also require that only white space follows the value.
 */
#include "agents/acp/acp_scan.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/common/text.h"

namespace talvo::acp::scan {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the UTF-8 sequence at `p` (its lead byte at least 0x80), or 0 when it is not a
// well-formed one: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  // The narrowed second byte does the rejecting. After E0 it must reach A0, or the value would be
  // below 0x800 and overlong; after ED it stops at 9F, short of the surrogates; F0 and F4 hold the
  // value between 0x10000 and 0x10FFFF.
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  // Reached by stray continuation bytes (80 to BF), by C0 and C1, which could only start overlong
  // forms, and by F5 and above.
  return 0;
}

// A number token the way the general codec reads it: an integer that fits stays unsigned (no
// sign) or signed (a minus), anything else is the nearest double, which must be finite.
bool convert_number(std::string_view token, bool integer, Json* out) {
  // Eighteen characters hold at most 999999999999999999, which is below 2^63, so neither the sum
  // nor the negation can overflow.
  if (integer && token.size() <= 18) {
    const bool negative = token.front() == '-';
    std::uint64_t n = 0;
    for (const char c : token.substr(negative ? 1 : 0)) n = n * 10 + std::uint64_t(c - '0');
    if (out != nullptr) {
      if (negative) {
        *out = Json(-static_cast<std::int64_t>(n));
      } else {
        *out = Json(n);
      }
    }
    return true;
  }
  const std::string text(token);  // the C conversions want a terminated string
  char* endptr = nullptr;
  if (integer) {
    // The conversions set errno on overflow but do not clear it on success, so a stale value would
    // look like an overflow.
    errno = 0;
    if (text.front() == '-') {
      const long long x = std::strtoll(text.c_str(), &endptr, 10);
      if (errno == 0) {
        if (out != nullptr) *out = Json(static_cast<std::int64_t>(x));
        return true;
      }
    } else {
      const unsigned long long x = std::strtoull(text.c_str(), &endptr, 10);
      if (errno == 0) {
        if (out != nullptr) *out = Json(static_cast<std::uint64_t>(x));
        return true;
      }
    }
  }
  // Integers too large for 64 bits arrive here as well: 18446744073709551616 (2^64) overflows
  // strtoull and becomes a double.
  const double d = std::strtod(text.c_str(), &endptr);
  // 1e999 is well-formed but converts to infinity, so it is refused.
  if (!std::isfinite(d)) return false;
  if (out != nullptr) *out = Json(d);
  return true;
}

}  // namespace

// On entry `run` is the first byte not yet copied and p_ the byte that stopped the plain scan.
// Each turn flushes the bytes between them, handles one special byte or escape, and skips ahead
// again. With a null `out` it only validates. `escaped` is set but not cleared, so the caller must
// start it at false; raw UTF-8 does not set it, because such bytes already are the text.
bool Cursor::check_string_rest(const char* run, std::string* out, bool* escaped) {
  for (;;) {
    if (out != nullptr) out->append(run, p_);
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    // The else branch takes its byte for a backslash without testing it, so skip_plain must stop
    // at no other plain character.
    if (c >= 0x80) {
      const std::size_t n = utf8_length(reinterpret_cast<const unsigned char*>(p_),
                                        reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return false;
      if (out != nullptr) out->append(p_, n);
      p_ += n;
    } else {
      // A backslash.
      if (escaped != nullptr) *escaped = true;
      if (++p_ == end_) return false;
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return false;
      }
      if (e != 'u') {
        if (out != nullptr) out->push_back(plain);
      } else {
        const auto hex4 = [&]() -> int {
          if (end_ - p_ < 4) return -1;
          int v = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(p_[i]);
            if (d < 0) return -1;
            v = v * 16 + d;
          }
          p_ += 4;
          return v;
        };
        const int first = hex4();
        if (first < 0) return false;
        auto cp = static_cast<std::uint32_t>(first);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate without its high one
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          const int second = hex4();
          // Also catches the -1 that hex4 returns for bad or missing digits.
          if (second < 0xDC00 || second > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
        }
        if (out != nullptr) text::append_utf8(*out, static_cast<char32_t>(cp));
      }
    }
    run = p_;
    skip_plain();
  }
}

// Works only on bytes still standing between their quotes, since it reads one byte on either side.
// The result is dropped, so the bytes must have passed a string check before; otherwise `out`
// could end up cut short.
void Cursor::decode_into(std::string_view bytes, std::string& out) {
  // The quotes around the bytes stand in the text they were read from.
  Cursor d(std::string_view(bytes.data() - 1, bytes.size() + 2));
  (void)d.check_string(&out);
}

// Does not look at what follows the word: "truex" passes here, and the caller then fails on the
// "x".
bool Cursor::check_literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
    return false;
  p_ += word.size();
  return true;
}

bool Cursor::check_number() {
  const char* start = p_;
  if (p_ != end_ && *p_ == '-') ++p_;
  if (p_ == end_ || !is_digit(*p_)) return false;
  // A leading zero ends the integer part. For "01" the scan stops after the 0, and the caller
  // fails on the "1" that is left.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  // A fraction or an exponent makes the number a double even when its value is whole: 1e2 builds
  // 100.0, not the integer 100.
  bool integer = true;
  if (p_ != end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  // Converts although the value is dropped, so that a number out of range is refused by a mere
  // check too.
  return convert_number(std::string_view(start, static_cast<std::size_t>(p_ - start)), integer, nullptr);
}

bool Cursor::build_number(Json& out) {
  const char* start = p_;
  if (!check_number()) return false;
  const std::string_view token(start, static_cast<std::size_t>(p_ - start));
  const bool integer = token.find_first_of(".eE") == std::string_view::npos;
  return convert_number(token, integer, &out);
}

// `depth` counts the containers already open. The limit stops a further object or array from
// opening, which bounds the recursion and so the stack; a plain value at the limit still passes.
bool Cursor::check_value(std::size_t depth) {
  switch (peek_after_ws()) {
    case '{': {
      if (depth >= kMaxDepth) return false;
      ++p_;
      if (eat('}')) return true;
      for (;;) {
        skip_ws();
        if (!check_string(nullptr) || !eat(':') || !check_value(depth + 1)) return false;
        if (eat(',')) continue;
        return eat('}');
      }
    }
    case '[': {
      if (depth >= kMaxDepth) return false;
      ++p_;
      if (eat(']')) return true;
      for (;;) {
        if (!check_value(depth + 1)) return false;
        if (eat(',')) continue;
        return eat(']');
      }
    }
    case '"': return check_string(nullptr);
    case 't': return check_literal("true");
    case 'f': return check_literal("false");
    case 'n': return check_literal("null");
    // Any other character lands here and fails the digit test, which is how the "]" after the
    // comma in "[1,]" is refused.
    default: return check_number();
  }
}

bool Cursor::build_value(Json& out, std::size_t depth) {
  switch (peek_after_ws()) {
    case '{': {
      if (depth >= kMaxDepth) return false;
      ++p_;
      // Assigned before any member is read, so a repeated key starts afresh:
      // {"a":{"x":1},"a":{"y":2}} leaves only "y" in "a".
      out = Json::object();
      if (eat('}')) return true;
      auto& obj = out.get_ref<Json::object_t&>();
      for (;;) {
        skip_ws();
        std::string key;
        if (!check_string(&key) || !eat(':')) return false;
        // A repeated key keeps its last value, as the general codec does.
        Json& member = obj.try_emplace(std::move(key)).first->second;
        if (!build_value(member, depth + 1)) return false;
        if (eat(',')) continue;
        return eat('}');
      }
    }
    case '[': {
      if (depth >= kMaxDepth) return false;
      ++p_;
      out = Json::array();
      if (eat(']')) return true;
      auto& arr = out.get_ref<Json::array_t&>();
      for (;;) {
        // The element is built in place. Its reference stays valid because `arr` does not grow
        // again until the call returns.
        if (!build_value(arr.emplace_back(), depth + 1)) return false;
        if (eat(',')) continue;
        return eat(']');
      }
    }
    case '"': {
      std::string s;
      if (!check_string(&s)) return false;
      out = Json(std::move(s));
      return true;
    }
    case 't': out = Json(true); return check_literal("true");
    case 'f': out = Json(false); return check_literal("false");
    case 'n': out = Json(nullptr); return check_literal("null");
    default: return build_number(out);
  }
}

bool check(std::string_view text) {
  Cursor c(text);
  if (!c.check_value()) return false;
  c.skip_ws();
  return c.at_end();
}

Json build(std::string_view text) {
  Cursor c(text);
  Json out;
  if (c.build_value(out)) {
    c.skip_ws();
    if (c.at_end()) return out;
  }
  // Not reached for text that `check` passed; the general codec has the last word all the same.
  auto doc = json::parse(text);
  // Gives null when the codec refuses the text too, so the result alone does not tell invalid text
  // from a literal null.
  return doc ? std::move(doc->root()) : Json();
}

}  // namespace talvo::acp::scan
