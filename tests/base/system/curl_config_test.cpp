// The curl configuration writer: quoting, escaping, and values refused whole.
#include "base/system/curl_config.h"

#include <gtest/gtest.h>

namespace talvo::curl {
namespace {

TEST(CurlConfig, QuotesEscapesAndRefuses) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> line;  // none: refused
  };
  // Only the quote and the backslash gain a backslash: a"b\c is written as a\"b\\c. Control
  // characters are refused rather than escaped, so no value can end its line and begin another
  // directive.
  const Case cases[] = {
      {"plain", "https://h/p?q=1", "url = \"https://h/p?q=1\"\n"},
      {"quote and backslash", "a\"b\\c", "url = \"a\\\"b\\\\c\"\n"},
      {"empty", "", "url = \"\"\n"},
      {"non-ASCII kept", "é", "url = \"é\"\n"},
      {"line feed", "a\nb", std::nullopt},
      {"carriage return", "a\rb", std::nullopt},
      {"tab", "a\tb", std::nullopt},
      {"delete", "a\x7f", std::nullopt},
      {"smuggled directive", "t\"\noutput = \"/tmp/x", std::nullopt},
  };
  for (const auto& c : cases) {
    Config config;
    // Gives the config earlier content, so a refused value can be seen to leave the text as it
    // was, without a half-written line.
    config.flag("silent");
    const auto got = config.quoted("url", c.value, "the address");
    EXPECT_EQ(got.has_value(), c.line.has_value()) << c.name;
    if (c.line) {
      EXPECT_EQ(config.text(), "silent\n" + *c.line) << c.name;
    } else {
      EXPECT_EQ(got.error().fmt(), "the address holds a control character") << c.name;
      EXPECT_EQ(config.text(), "silent\n") << c.name;
    }
  }
  Config numbers;
  // Numbers are written bare, without the quotes that quoted() puts around a value.
  numbers.number("max-time", 10);
  EXPECT_EQ(numbers.text(), "max-time = 10\n");
}

}  // namespace
}  // namespace talvo::curl
