#include "base/common/text.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace talvo::text {
namespace {

TEST(Text, Utf8ValidityAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x80", false, "\xEF\xBF\xBD"},                              // cut short: one replacement
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
  }
  // The check reads blocks of up to 64 bytes at a time: a sequence at every place around a
  // block's end, whole, cut short or ill-formed, is judged as alone.
  for (const auto& [seq, valid] : {std::pair<std::string, bool>{"\xC3\xA9", true},
                                   {"\xF0\x9F\x98\x80", true},
                                   {"\xFF", false},
                                   {"\xED\xA0\x80", false}}) {
    for (std::size_t before = 0; before <= 130; ++before) {
      for (const std::size_t after : {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65}) {
        const std::string in = std::string(before, 'a') + seq + std::string(after, 'b');
        EXPECT_EQ(is_utf8(in), valid) << before << " " << after;
        if (seq.size() > 1) {
          const std::string cut =
              std::string(before, 'a') + seq.substr(0, seq.size() - 1) + std::string(after, 'b');
          EXPECT_FALSE(is_utf8(cut)) << before << " " << after;
        }
      }
    }
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  \t\nabc \r\n"), "abc");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"), "x y");  // NBSP, ideographic space, line separator
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");              // zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim_start(" a "), "a ");
  EXPECT_EQ(trim_end(" a\xC2\x85"), " a");
  EXPECT_EQ(trim_ascii("\xC2\xA0"
                       "a "),
            "\xC2\xA0"
            "a");
}

TEST(Text, TruncatesByCharacters) {
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("abcd", 3), "ab\xE2\x80\xA6");
  EXPECT_EQ(truncate_chars("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
  EXPECT_EQ(truncate_chars(std::string(250, 'x'), 200), std::string(199, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(truncate_chars(std::string(200, 'x'), 200), std::string(200, 'x'));
  EXPECT_EQ(char_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(take_chars("a\xC3\xA9z", 2), "a\xC3\xA9");
}

// A cut by bytes lands before the character it would split, whatever that character's length.
TEST(Text, TakesBytesUpToACharacterBoundary) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 5, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xC3\xA9", 3, "ab"},                 // inside a 2-byte character
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},         // right after it
      {"a\xE2\x80\xA6z", 2, "a"},              // 3 bytes: after its first byte
      {"a\xE2\x80\xA6z", 3, "a"},              // after its second
      {"a\xE2\x80\xA6z", 4, "a\xE2\x80\xA6"},  // at its end
      {"a\xF0\x9F\x98\x80z", 4, "a"},          // 4 bytes: after its third
      {"a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80"},
      {"\xC3\xA9", 1, ""},
      {"abc", 0, ""},
      // Not UTF-8: a run of continuation bytes is cut at most three bytes back.
      {"a\x80\x80\x80\x80\x80", 5, "a\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(take_bytes(c.in, c.max), c.out) << c.in << " at " << c.max;
}

TEST(Text, ABufferGrownByOneLongLineGivesItsStorageBack) {
  struct Case {
    const char* name;
    std::size_t grown;  // what one input grew the buffer to
    std::size_t left;   // what it holds when the reader is done with that input
    bool released;
  };
  constexpr std::size_t kKeep = 1 << 20;
  const Case cases[] = {
      {"a long line read and cleared", 64 << 20, 0, true},
      {"a long line followed by a short partial one", 64 << 20, 100, true},
      {"still holding more than it may keep", 64 << 20, kKeep + 1, false},
      {"never grown past what it may keep", kKeep / 2, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer(c.grown, 'x');
    buffer.resize(c.left);
    const std::size_t before = buffer.capacity();
    text::release_spare(buffer, kKeep);
    EXPECT_EQ(buffer.size(), c.left);
    if (c.released) {
      EXPECT_LE(buffer.capacity(), kKeep);
    } else {
      EXPECT_EQ(buffer.capacity(), before);
    }
  }
}

}  // namespace
}  // namespace talvo::text
