/*
 * Follows key paths through JSON and applies Unicode rules to UTF-8 text and single code points.
 * The lower-casing functions form a chain from cheap to costly: lower_view returns plain text
 * untouched, lower handles other ASCII itself, and only the rest reaches ICU.
 */
#include "agents/transcript/transcript_text.h"

#include <algorithm>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

namespace talvo::transcript::detail {

const std::string* str_at(const Json& v, std::initializer_list<std::string_view> keys) {
  const Json* at = &v;
  for (const auto key : keys) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  // The pointer refers into `v`, so it lasts only while that value stays unchanged.
  return at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

std::string lower(std::string_view s) {
  bool ascii = true;
  for (const char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr,
                            err);
  // When ICU reports an error the caller gets the text in its original case.
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

std::string_view lower_view(std::string_view s, std::string& buf) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && !(c >= 'A' && c <= 'Z');
  });
  // The result views either `s` or `buf`, so both must outlive it, and reusing `buf` spoils an
  // earlier result.
  if (plain) return s;
  buf = lower(s);
  return buf;
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  // Decimal digits are not Alphabetic, so "7" passes only through this test.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace talvo::transcript::detail
