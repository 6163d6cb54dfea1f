#include "base/json/json_scan.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/common/text.h"

namespace talvo::json::scan {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number token the way the general codec reads it: an integer that fits stays unsigned (no
// sign) or signed (a minus), anything else is the nearest double, which must be finite.
bool convert_number(std::string_view token, bool integer, Json* out) {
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
  const double d = std::strtod(text.c_str(), &endptr);
  if (!std::isfinite(d)) return false;
  if (out != nullptr) *out = Json(d);
  return true;
}

// One number from `p`, which moves past it; inline in the loop of `check_value`.
[[gnu::always_inline]] inline bool scan_number(const char*& p, const char* end) {
  const char* start = p;
  if (p != end && *p == '-') ++p;
  if (p == end || !is_digit(*p)) return false;
  const char* digits = p;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && is_digit(*p)) ++p;
  }
  // The number is below 10 to the power of its integer digits plus its exponent.
  auto magnitude = static_cast<std::int64_t>(p - digits);
  bool integer = true;
  if (p != end && *p == '.') {
    integer = false;
    ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p != end && is_digit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    const bool negative = p != end && *p == '-';
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return false;
    // Exact up to 100,000; past that it only grows, which is all the bound below needs.
    std::int64_t exponent = 0;
    for (; p != end && is_digit(*p); ++p) {
      if (exponent < 100'000) exponent = exponent * 10 + (*p - '0');
    }
    magnitude = negative ? magnitude - exponent : magnitude + exponent;
  }
  // Below 1e308 every number reads as a finite double (and every integer too): only one that may
  // not is converted here, as the codec converts it.
  if (magnitude <= 308) return true;
  return convert_number(std::string_view(start, static_cast<std::size_t>(p - start)), integer, nullptr);
}

#if defined(__SSE2__)
// The stops of a string scan among the 64 bytes from `at` (before `end`, which is past `at`), a
// bit each, the first lowest; nothing outside [begin, end) is read.
std::uint64_t stop_bits(const char* at, const char* end, const char* begin) {
  const auto bits = [](const char* from) {
    std::uint64_t b = 0;
    for (int i = 0; i < 4; ++i) b |= std::uint64_t{detail::string_stops<true>(from + 16 * i)} << (16 * i);
    return b;
  };
  const auto left = static_cast<std::size_t>(end - at);
  if (left >= 64) return bits(at);
  // The last bytes: the 64 that end the text, those before `at` shifted out, or a copy padded
  // with spaces (no stops) when the text is shorter.
  if (end - begin >= 64) return bits(end - 64) >> (64 - left);
  char padded[64];
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, at, left);
  return bits(padded);
}
#endif

}  // namespace

bool Cursor::check_number() { return scan_number(p_, end_); }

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
    if (c >= 0x80) {
      // Text beyond ASCII: its whole run, up to the next byte that needs a look, is checked as
      // UTF-8 at once (no sequence holds a quote, a backslash or a control character, so one cut
      // short by them is refused either way), and the loop goes on from that byte.
      run = p_;
      p_ = skip_plain<false>(p_, end_, begin_);
      if (!text::is_utf8(std::string_view(run, static_cast<std::size_t>(p_ - run)))) return false;
      continue;
    }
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
        if (second < 0xDC00 || second > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
      }
      if (out != nullptr) text::append_utf8(*out, static_cast<char32_t>(cp));
    }
    run = p_;
    p_ = skip_plain<true>(p_, end_, begin_);
  }
}

void Cursor::decode_into(std::string_view bytes, std::string& out) {
  // The quotes around the bytes stand in the text they were read from.
  Cursor d(std::string_view(bytes.data() - 1, bytes.size() + 2));
  (void)d.check_string(&out);
}

bool Cursor::check_literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
    return false;
  p_ += word.size();
  return true;
}

bool Cursor::build_number(Json& out) {
  const char* start = p_;
  if (!check_number()) return false;
  const std::string_view token(start, static_cast<std::size_t>(p_ - start));
  const bool integer = token.find_first_of(".eE") == std::string_view::npos;
  return convert_number(token, integer, &out);
}

bool Cursor::check_value(std::size_t depth) {
  // One loop over the tokens instead of a call per value: the position stays in a register, and
  // the open containers are bits, an object's 1, the innermost lowest (depth stays under 64).
  static_assert(kMaxDepth <= 64);
  const char* p = p_;
  const char* const end = end_;
  std::uint64_t objects = 0;
  std::size_t open = 0;
  const auto fail = [&] {
    p_ = p;
    return false;
  };
#if defined(__SSE2__)
  // Where a string scan stops is looked up in the bits of 64 bytes at a time, made when a string
  // first reaches past the ones before: one shift and test find the end of most strings, where a
  // loop over sixteen bytes at a time took a turn of its own for each string.
  const char* block = nullptr;
  std::uint64_t block_stops = 0;
  const auto next_stop = [&](const char* q) __attribute__((always_inline)) {
    for (;;) {
      const auto offset = reinterpret_cast<std::uintptr_t>(q) - reinterpret_cast<std::uintptr_t>(block);
      if (offset < 64) {
        if (const std::uint64_t later = block_stops >> offset; later != 0) return q + __builtin_ctzll(later);
        if (end - block <= 64) return end;
        q = block + 64;
      } else if (q == end) {
        return end;
      }
      block = q;
      block_stops = stop_bits(q, end, begin_);
    }
  };
#else
  const auto next_stop = [&](const char* q) { return skip_plain<true>(q, end, begin_); };
#endif
  // A string from its quote at `p`; the usual plain one is read here, the rest out of line.
  const auto string = [&]() __attribute__((always_inline)) {
    if (p == end || *p != '"') return false;
    const char* run = ++p;
    p = next_stop(p);
    if (p != end && *p == '"') {
      ++p;
      return true;
    }
    p_ = p;
    if (!check_string_rest(run, nullptr, nullptr)) return false;
    p = p_;
    return true;
  };
  // A member's key and its colon, white space before either.
  const auto key = [&]() __attribute__((always_inline)) {
    p = skip_ws(p, end);
    if (!string()) return false;
    p = skip_ws(p, end);
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  };
  const auto literal = [&](std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || __builtin_memcmp(p, word.data(), word.size()) != 0)
      return false;
    p += word.size();
    return true;
  };
  for (;;) {
    // A value.
    p = skip_ws(p, end);
    if (p == end) return fail();
    // Strings first, the most common values; numbers last, as anything else is one or nothing.
    const char c = *p;
    if (c == '"') {
      if (!string()) return fail();
    } else if (c == '{' || c == '[') {
      const bool object = c == '{';
      if (depth + open >= kMaxDepth) return fail();
      p = skip_ws(p + 1, end);
      if (p == end || *p != (object ? '}' : ']')) {
        objects = objects << 1 | std::uint64_t{object};
        ++open;
        if (object && !key()) return fail();
        continue;
      }
      ++p;
    } else if (c == 't') {
      if (!literal("true")) return fail();
    } else if (c == 'f') {
      if (!literal("false")) return fail();
    } else if (c == 'n') {
      if (!literal("null")) return fail();
    } else if (!scan_number(p, end)) {
      return fail();
    }
    // After a value: the containers it closes, then the member or element that follows.
    for (;;) {
      if (open == 0) {
        p_ = p;
        return true;
      }
      p = skip_ws(p, end);
      if (p == end) return fail();
      const bool object = (objects & 1) != 0;
      if (*p == ',') {
        ++p;
        if (object && !key()) return fail();
        break;
      }
      if (*p != (object ? '}' : ']')) return fail();
      ++p;
      objects >>= 1;
      --open;
    }
  }
}

bool Cursor::build_value(Json& out, std::size_t depth) {
  switch (peek_after_ws()) {
    case '{': {
      if (depth >= kMaxDepth) return false;
      ++p_;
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
  auto doc = parse(text);
  return doc ? std::move(doc->root()) : Json();
}

}  // namespace talvo::json::scan
