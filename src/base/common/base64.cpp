/*
 * Turns bytes into base64 text and back by moving bits through an integer: three bytes make four
 * six-bit symbols. For the standard alphabet, check runs ahead of decode and decoded_size and
 * settles every refusal, so the decoding loop reads its symbols without testing them again.
 * url_decode makes no such first pass and finds a bad symbol while it builds its output.
 */
#include "base/common/base64.h"

#include <fmt/format.h>

namespace talvo::base64 {
namespace {

using error::Error;

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of a symbol of the standard alphabet, or -1.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Checks `text` as padded standard base64 and gives the number of symbols that carry data.
Result<std::size_t> check(std::string_view text) {
  std::size_t symbols = 0;
  while (symbols < text.size() && text[symbols] != '=') {
    const auto c = static_cast<unsigned char>(text[symbols]);
    if (symbol_value(c) < 0)
      return fail(Error::msg(fmt::format("Invalid symbol {}, offset {}.", c, symbols)));
    ++symbols;
  }
  // From the first "=" on, nothing but "=" may follow. A symbol of the alphabet here gives
  // "Invalid padding" ("QQ=A"), while a foreign byte is still named with its offset ("QQ=*" gives
  // symbol 42, offset 3).
  for (std::size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=') {
      const auto c = static_cast<unsigned char>(text[i]);
      if (symbol_value(c) < 0) return fail(Error::msg(fmt::format("Invalid symbol {}, offset {}.", c, i)));
      return fail(Error::msg("Invalid padding"));
    }
  }
  if (symbols % 4 == 1) return fail(Error::msg(fmt::format("Invalid input length: {}", text.size())));
  const std::size_t padding = text.size() - symbols;
  if ((symbols + padding) % 4 != 0 || padding != (4 - symbols % 4) % 4)
    return fail(Error::msg("Invalid padding"));
  // The bits of the last symbol that fall past the final byte must be zero, so every text has
  // exactly one reading.
  if (symbols % 4 != 0) {
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    // Two last symbols hold 12 bits for one byte, leaving four spare; three hold 18 for two bytes,
    // leaving two. "QR==" fails, as R is 17 and 17 & 0x0F is 1.
    const int unused_mask = symbols % 4 == 2 ? 0x0F : 0x03;
    if ((symbol_value(last) & unused_mask) != 0)
      return fail(Error::msg(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1)));
  }
  return symbols;
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto at = [&bytes](std::size_t k) {
    // Without the step through unsigned char, a byte from 0x80 up could sign-extend and overwrite
    // its neighbours' bits in the group.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kStandard[n >> 18 & 63];
    out += kStandard[n >> 12 & 63];
    out += kStandard[n >> 6 & 63];
    out += kStandard[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // Absent bytes count as zero, which gives the zero spare bits check demands: "A" (0x41)
    // becomes 0x410000, symbols 16 and 16, so "QQ==".
    const std::uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kStandard[n >> 18 & 63];
    out += kStandard[n >> 12 & 63];
    out += rest == 2 ? kStandard[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::uint64_t> decoded_size(std::string_view text) {
  auto symbols = check(text);
  if (!symbols) return fail(std::move(symbols.error()));
  return std::uint64_t{*symbols} * 6 / 8;
}

Result<std::string> decode(std::string_view text) {
  auto symbols = check(text);
  if (!symbols) return fail(std::move(symbols.error()));
  std::string out;
  out.reserve(*symbols * 6 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < *symbols; ++i) {
    // At most six bits wait here from earlier symbols, so the mask drops only bits already written
    // out.
    acc = ((acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])))) &
          0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::optional<std::string> url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const auto at = kUrl.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    // Bits already written out may fall off the top: unsigned shifts are defined, and just the low
    // count bits matter.
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // The bits left over must be zero: another text of the same bytes is not accepted.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace talvo::base64
