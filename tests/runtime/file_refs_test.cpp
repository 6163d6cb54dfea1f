// File references with lines, as prompts attach them: every written form a client or an agent
// uses, and the line numbers inside them.
#include "runtime/file_refs.h"

#include <gtest/gtest.h>

#include <string>

namespace talvo::runtime {
namespace {

using files::FileRef;

TEST(ParseFileRef, WrittenFormsAndObjects) {
  // A single line in text sets both ends, but an object without `end_line` leaves the end unset.
  // 4294967297 is 2^32 + 1 and comes out as 1, while negative and fractional numbers are dropped.
  // Without a string `path` there is no reference at all.
  const struct {
    Json value;
    std::optional<FileRef> ref;
  } cases[] = {
      {"docs/a.md:12", FileRef{"docs/a.md", 12, 12}},
      {"docs/a.md:L3-L9", FileRef{"docs/a.md", 3, 9}},
      {"docs/a.md:9-3", FileRef{"docs/a.md", 9, 3}},
      {"docs/a.md:+5", FileRef{"docs/a.md", 5, 5}},
      {"docs/a.md:12x", FileRef{"docs/a.md:12x", std::nullopt, std::nullopt}},
      {"docs/a.md:3-", FileRef{"docs/a.md:3-", std::nullopt, std::nullopt}},
      {"a:b:7", FileRef{"a:b", 7, 7}},
      {":7", FileRef{":7", std::nullopt, std::nullopt}},
      {"notes:draft", FileRef{"notes:draft", std::nullopt, std::nullopt}},
      {"plain.txt", FileRef{"plain.txt", std::nullopt, std::nullopt}},
      {"", FileRef{"", std::nullopt, std::nullopt}},
      {Json{{"path", "a.md"}, {"start_line", 4}}, FileRef{"a.md", 4, std::nullopt}},
      {Json{{"path", "a.md"}, {"start_line", 9}, {"end_line", 2}}, FileRef{"a.md", 9, 2}},
      {Json{{"path", "a.md"}, {"start_line", 4294967297ULL}}, FileRef{"a.md", 1, std::nullopt}},
      {Json{{"path", "a.md"}, {"start_line", -1}, {"end_line", 2.5}},
       FileRef{"a.md", std::nullopt, std::nullopt}},
      {Json{{"path", ""}}, FileRef{"", std::nullopt, std::nullopt}},
      {Json{{"start_line", 4}}, std::nullopt},
      {Json{{"path", 7}}, std::nullopt},
      {7, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_file_ref(c.value), c.ref) << c.value.dump();
}

// Accepts one optional "L" or "l", then one optional plus sign, then digits to the very end.
// 4294967295 is the largest value that fits 32 bits; one more gives nothing instead of wrapping.
TEST(ParseLineNum, Table) {
  const struct {
    std::string text;
    std::optional<std::uint32_t> n;
  } cases[] = {
      {"12", 12},
      {"L+5", 5},
      {"l7", 7},
      {"+0", 0},
      {"4294967295", 4294967295U},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"l", std::nullopt},
      {"L", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"L-5", std::nullopt},
      {"++5", std::nullopt},
      {"12x", std::nullopt},
      {" 12", std::nullopt},
      {"LL5", std::nullopt},
  };
  // The quotes make blanks in a failing input visible.
  for (const auto& c : cases) EXPECT_EQ(parse_line_num(c.text), c.n) << "'" << c.text << "'";
}

}  // namespace
}  // namespace talvo::runtime
