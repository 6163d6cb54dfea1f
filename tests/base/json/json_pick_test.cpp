#include "base/json/json_pick.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace talvo::json {
namespace {

using Picked = std::optional<std::vector<std::optional<Json>>>;

const std::vector<MemberPath> kPickPaths = {{"type"}, {"message", "usage"}, {"message", "id"}};

Picked picks(std::optional<Json> type, std::optional<Json> usage, std::optional<Json> id) {
  return std::vector<std::optional<Json>>{std::move(type), std::move(usage), std::move(id)};
}

TEST(JsonPick, PicksWhatTheLibraryParserReads) {
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const struct {
    const char* name;
    std::string text;
    Picked want;
  } cases[] = {
      {"every path there",
       R"( {"type":"a","message":{"id":"m1","usage":{"input_tokens":3,"x":[1,-2,1.5,null,true]}}} )",
       picks("a", Json{{"input_tokens", 3}, {"x", Json::array({1, -2, 1.5, nullptr, true})}}, "m1")},
      {"a member named twice counts its last value, at every depth",
       R"({"type":"a","type":"b","message":{"id":"m1","id":"m2","usage":{"n":1,"n":2}}})",
       picks("b", Json{{"n", 2}}, "m2")},
      {"of a member named twice only the last is walked into",
       R"({"message":{"id":"m1","usage":1},"message":{"usage":2}})", picks(std::nullopt, 2, std::nullopt)},
      {"a missing member and a member through a non-object are none; null is a value",
       R"({"message":"text","usage":null})", picks(std::nullopt, std::nullopt, std::nullopt)},
      {"null is a value", R"({"type":null,"message":{"usage":null}})", picks(nullptr, nullptr, std::nullopt)},
      {"escapes and non-ASCII text", R"({"type":"\u00e9\n\"","message":{"id":"日本"}})",
       picks("\u00e9\n\"", std::nullopt, "日本")},
      {"a number past 64 bits is read as the library reads it",
       R"({"type":1,"message":{"usage":{"n":123456789012345678901234567890}}})",
       picks(1, Json{{"n", 123456789012345678901234567890.0}}, std::nullopt)},
      {"the largest unsigned count", R"({"message":{"usage":18446744073709551615}})",
       picks(std::nullopt, Json(18446744073709551615ULL), std::nullopt)},
      {"nesting deeper than the vectorised parser takes", R"({"type":)" + deep + "}",
       picks(Json::parse(deep), std::nullopt, std::nullopt)},
      {"an array at the top", "[1,2]", picks(std::nullopt, std::nullopt, std::nullopt)},
      {"a torn record", R"({"type":"a","message":{)", std::nullopt},
      {"two values", R"({"type":"a"} {})", std::nullopt},
      {"text that is not UTF-8", "{\"type\":\"\xff\"}", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  // A picker kept from one text to the next views what `pick` builds.
  Picker picker(kPickPaths);
  const auto viewed = [&](std::string_view text, Tail tail) -> Picked {
    const auto views = picker.pick(text, tail);
    if (!views) return std::nullopt;
    std::vector<std::optional<Json>> out;
    for (const View& v : *views) out.push_back(v ? std::optional(v.json()) : std::nullopt);
    return out;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick(c.text, kPickPaths), c.want) << c.name;
    EXPECT_EQ(viewed(c.text, Tail::none), c.want) << c.name << " (viewed)";
    // The same text followed by other bytes it may read past, as a line of a longer text is.
    const std::string longer = c.text + "\n" + std::string(kReadPadding, '{');
    const std::string_view line = std::string_view(longer).substr(0, c.text.size());
    EXPECT_EQ(pick(line, kPickPaths, Tail::padded), c.want) << c.name << " (padded)";
    EXPECT_EQ(viewed(line, Tail::padded), c.want) << c.name << " (viewed, padded)";
  }
}

// Every reading of one view, for comparing two views.
struct Reading {
  bool present = false;
  bool is_null = false, is_object = false, is_array = false, is_string = false, is_number = false;
  std::optional<std::string> text;
  std::optional<std::uint64_t> unsigned_number;
  std::optional<std::int64_t> signed_number;
  std::optional<double> fraction, number;
  std::optional<Json> member;  // of "a"
  std::vector<Json> items;
  Json json;
  friend bool operator==(const Reading&, const Reading&) = default;
  friend void PrintTo(const Reading& r, std::ostream* os) {
    *os << "{present=" << r.present << " null=" << r.is_null << " object=" << r.is_object
        << " array=" << r.is_array << " string=" << r.is_string << " number=" << r.is_number
        << " text=" << r.text.value_or("-")
        << " unsigned=" << (r.unsigned_number ? std::to_string(*r.unsigned_number) : "-")
        << " signed=" << (r.signed_number ? std::to_string(*r.signed_number) : "-")
        << " fraction=" << (r.fraction ? std::to_string(*r.fraction) : "-")
        << " as number=" << (r.number ? std::to_string(*r.number) : "-")
        << " a=" << (r.member ? r.member->dump() : "-") << " items=" << Json(r.items).dump()
        << " json=" << r.json.dump() << "}";
  }
};

Reading read(View v) {
  Reading r;
  r.present = static_cast<bool>(v);
  r.is_null = v.is_null();
  r.is_object = v.is_object();
  r.is_array = v.is_array();
  r.is_string = v.is_string();
  r.is_number = v.is_number();
  if (const auto t = v.text()) r.text = std::string(*t);
  r.unsigned_number = v.unsigned_number();
  r.signed_number = v.signed_number();
  r.fraction = v.fraction();
  r.number = v.number();
  if (const View a = v["a"]) r.member = a.json();
  for (const View item : v.items()) r.items.push_back(item.json());
  r.json = v.json();
  return r;
}

// Every reading of a view gives what the same reading of the library's value gives, whether the
// view looks into the vectorised parser's document or (for what only the library reads) into the
// library's value.
TEST(JsonPick, AViewReadsAsTheLibraryValueReads) {
  const std::string deep = std::string(1500, '[') + std::string(1500, ']');
  const std::vector<std::string> texts = {
      "0",
      "7",
      "-7",
      "18446744073709551615",
      "-9223372036854775808",
      "123456789012345678901234567890",
      "1.5",
      "-2.5e3",
      R"("")",
      R"("a\"b\u00e9\ud83d\ude00")",
      "null",
      "true",
      "false",
      "{}",
      R"({"a":1,"a":{"b":[2]}})",
      R"({"b":1})",
      R"([1,"x",null,{"a":2}])",
      "[]",
      "[" + deep + ",1]",  // nested deeper than the vectorised parser takes
  };
  const std::vector<MemberPath> top = {{}};
  Picker picker(top);
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const Json library = Json::parse(text);
    const auto views = picker.pick(text);
    ASSERT_TRUE(views.has_value());
    EXPECT_EQ(read((*views)[0]), read(View::of(library)));
    EXPECT_EQ((*views)[0].json(), library);
  }
  EXPECT_EQ(read(View()), Reading{});
}

}  // namespace
}  // namespace talvo::json
