#include "base/common/base64.h"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace talvo::base64 {
namespace {

// The standard vectors, the bytes with the high bit set and the two symbols past the letters and
// digits, in each shape of the last group.
TEST(Base64, RoundTripsTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {"\xfb\xff", "+/8="},
      {std::string("\0", 1), "AA=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(decode(text), bytes) << text;
    EXPECT_EQ(decoded_size(text), bytes.size()) << text;
  }
}

TEST(Base64, RefusesWhatIsNotPaddedStandardBase64) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v!A==", "Invalid symbol 33, offset 4."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm9v Zg==", "Invalid symbol 32, offset 4."},
      {"Zg=\n", "Invalid symbol 10, offset 3."},
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zg=a", "Invalid padding"},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY===", "Invalid input length: 8"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [text, message] : cases) {
    const auto decoded = decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().code(), "error");
    EXPECT_EQ(decoded.error().fmt(), message) << text;
    EXPECT_EQ(decoded_size(text).error(), decoded.error());
  }
}

// The URL-safe form of signed tokens: no padding, one text for one sequence of bytes.
TEST(Base64, ReadsUrlSafeTextWithoutPaddingOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"YQ", "a"},
      {"YWI", "ab"},
      {"YWJj", "abc"},
      {"-_8", "\xfb\xff"},
      {"YQ==", std::nullopt},  // padding
      {"YR", std::nullopt},    // non-zero trailing bits
      {"YWJ", std::nullopt},   // non-zero trailing bits
      {"Y", std::nullopt},     // no whole byte
      {"YW+j", std::nullopt},  // the other alphabet
      {"YW/j", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_decode(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace talvo::base64
