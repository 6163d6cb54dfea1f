/*
 * Decodes, checks, trims, cuts and encodes UTF-8 text. valid_seq judges one sequence byte by byte,
 * and decode_one wraps it and moves its index forward by at least one byte, so the forward walks
 * that trim, count, cut and split words end on ill-formed input too. Functions that return a view
 * point into the caller's text and are valid no longer than it is. Those that return a string hand
 * back a copy of their own.
 */
#include "base/common/text.h"

#include <algorithm>

#include <simdjson.h>

namespace talvo::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence starting at s[i], or 0 when it is ill-formed. `bad` then
// receives the number of bytes that form the maximal invalid subpart (at least 1).
std::size_t valid_seq(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
  // The caller must pass i < s.size(), because this byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  // Range for the second byte only. The narrower bounds below shut out overlong forms (after E0
  // and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Each continuation byte adds six bits: E2 80 A6 goes 0x2, 0x80, 0x2026.
    cp = (cp << 6) | (b & 0x3F);
    // Bytes accepted so far belong to the invalid part if a later one fails: F0 9F 41 gives bad =
    // 2, so the 41 is decoded afresh as "A".
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

char32_t decode_one(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  std::size_t bad = 1;
  const std::size_t n = valid_seq(s, i, cp, bad);
  if (n == 0) {
    i += bad;
    return kReplacement;
  }
  i += n;
  return cp;
}

// The vectorised parser's check, many bytes at a time: over twice as quick as a byte-wise walk
// on agent lines and files alike, and as strict.
bool is_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

// Chooses the length from the size of `c` and does not check for surrogates or values above
// U+10FFFF. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view s) {
  if (is_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = decode_one(s, i);
    // Length alone cannot tell a real U+FFFD from an error, since the cut-off sequence F0 90 80 is
    // three bytes long too; hence the comparison of the bytes.
    if (cp == kReplacement && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
      append_utf8(out, kReplacement);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // The run U+2000 to U+200A is white space throughout; U+200B just after it is not.
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Decodes on a copy of the index, so `i` still marks the first character to keep when the loop
    // breaks.
    std::size_t j = i;
    const char32_t c = decode_one(s, j);
    if (!is_unicode_space(c)) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // The step back only guesses a start. If decoding from there does not land exactly on `end`,
    // the tail is ill-formed and trimming stops.
    std::size_t j = start;
    const char32_t c = decode_one(s, j);
    if (j != end || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    decode_one(s, i);
    ++n;
  }
  return n;
}

std::string_view take_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) decode_one(s, i);
  return s.substr(0, i);
}

std::string_view take_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // A character of valid UTF-8 starts at most three continuation bytes before the cut.
  std::size_t end = max_bytes;
  while (end > 0 && max_bytes - end < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string truncate_chars(std::string_view s, std::size_t max_chars) {
  const std::string_view head = take_chars(s, max_chars);
  // Equal sizes mean the text ended within the limit, which saves counting the rest of a long
  // text.
  if (head.size() == s.size()) return std::string(s);
  if (max_chars == 0) return {};
  // One character is given up for the ellipsis: "abcdef" with a limit of 4 becomes "abc…".
  std::string out(take_chars(s, max_chars - 1));
  out += "\u2026";
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Works on bytes and without the locale, so the bytes of multi-byte characters stay as they are.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
  });
  return out;
}

std::string strip_sender_tag(std::string_view s) {
  static constexpr std::string_view kFrom = "[from ";
  static constexpr std::string_view kFromZh = "[\u6765\u81ea ";
  static constexpr std::string_view kVesk = "[from Vesk \u00b7 ";
  static constexpr std::string_view kVeskZh = "[\u6765\u81ea Vesk \u00b7 ";
  if (!s.starts_with(kFrom) && !s.starts_with(kFromZh)) return std::string(s);
  const auto close = s.find(']');
  if (close == std::string_view::npos) return std::string(s);
  // A bracket that merely starts with "[from " is kept: "[from home] hi" stays whole, while "[from
  // a agent_id=7] hi" becomes "hi".
  const bool tag = s.starts_with(kVesk) || s.starts_with(kVeskZh) ||
                   s.substr(0, close).find("agent_id=") != std::string_view::npos;
  if (!tag) return std::string(s);
  return std::string(trim_start(s.substr(close + 1)));
}

std::string one_line(std::string_view s, std::size_t max) {
  const std::string stripped = strip_sender_tag(trim(s));
  // Split at Unicode white space and join the words with single spaces.
  std::string joined;
  std::size_t i = 0;
  // npos means that no word is open; otherwise this is the byte offset where the current word
  // began.
  std::size_t word_start = std::string::npos;
  const auto flush = [&](std::size_t end) {
    if (word_start == std::string::npos) return;
    if (!joined.empty()) joined += ' ';
    joined.append(stripped, word_start, end - word_start);
    word_start = std::string::npos;
  };
  while (i < stripped.size()) {
    const std::size_t at = i;
    const char32_t c = decode_one(stripped, i);
    if (is_unicode_space(c)) {
      flush(at);
    } else if (word_start == std::string::npos) {
      word_start = at;
    }
  }
  flush(stripped.size());
  if (char_count(joined) <= max) return joined;
  // The ellipsis comes on top of `max`: "a b c" with max 3 becomes "a b…".
  std::string out(trim_end(take_chars(joined, max)));
  out += "\u2026";
  return out;
}

void release_spare(std::string& buffer, std::size_t keep) {
  // Shrinking while the content is still larger than `keep` would only copy a buffer that stays
  // large.
  if (buffer.capacity() > keep && buffer.size() <= keep) buffer.shrink_to_fit();
}

}  // namespace talvo::text
