/*
 * Checks that picking a few members by path out of a JSON text gives what a full parse by the
 * library would give. Each text goes through the free function `pick`, which returns built values,
 * and through a Picker, which returns views that are turned into values for the comparison. The
 * first two tests compare against tables of expected picks, including texts that must be refused
 * whole; the last compares every reading of a view with the same reading of the library's value.
 * One Picker serves all the texts of a test, so state carried over between them would show.
 */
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

// Results come back in the order of these paths, not of the text: the first case has "id" before
// "usage", yet its usage is expected in second place.
const std::vector<MemberPath> kPickPaths = {{"type"}, {"message", "usage"}, {"message", "id"}};

// Builds the expected result of a text that was accepted. An empty argument means no such member,
// while nullptr makes a JSON null that was found. A refused text is the empty outer optional
// instead.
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
  // Turns views into values so that they compare with the same `want` as `pick`. An empty view
  // becomes an empty optional; a view of a JSON null counts as present and stays a null value.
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
    // The view stops before the newline, leaving that and kReadPadding more bytes readable behind
    // it. Those are opening braces, so a parser that took them as part of the text would refuse it
    // and fail the case.
    const std::string_view line = std::string_view(longer).substr(0, c.text.size());
    EXPECT_EQ(pick(line, kPickPaths, Tail::padded), c.want) << c.name << " (padded)";
    EXPECT_EQ(viewed(line, Tail::padded), c.want) << c.name << " (viewed, padded)";
  }
}

// A member is taken by its whole name, decoded, and only where its path leads: names that share
// a length, first and last bytes, or a start with a picked one are other members; a picked name
// inside a value the walk passes over is not the picked member; and a text is checked whole, the
// values passed over too.
TEST(JsonPick, TakesAMemberByItsWholeNameOnlyOnItsPath) {
  // Two paths share "message" but end at different depths, so the walk has to follow both through
  // one object and keep their results apart.
  const std::vector<MemberPath> paths = {{"type"}, {"message", "usage", "input_tokens"}, {"message", "id"}};
  const auto picked = [](std::optional<Json> type, std::optional<Json> input, std::optional<Json> id) -> Picked {
    return std::vector<std::optional<Json>>{std::move(type), std::move(input), std::move(id)};
  };
  // For a repeated member, take the case where "message" comes twice: the first holds id "a" and a
  // count of 1, the second just id "b". The expected result is "b" and no count, since the later
  // object replaces the earlier one whole and is not merged with it.
  const struct {
    const char* name;
    std::string text;
    Picked want;
  } cases[] = {
      {"names of the same length and first and last bytes", R"({"tape":1,"message":{"ie":2,"usage":{"input_tokenz":3}}})",
       picked(std::nullopt, std::nullopt, std::nullopt)},
      {"names that start with a picked one or that it starts with",
       R"({"types":1,"typ":2,"t":3,"":4,"message":{"idx":5,"i":6,"usage":{"input_tokens_":7}}})",
       picked(std::nullopt, std::nullopt, std::nullopt)},
      {"the picked names among those", R"({"tape":1,"type":"a","types":2,"message":{"ie":3,"id":"m","usage":{"input_tokenz":4,"input_tokens":5}}})",
       picked("a", 5, "m")},
      {"escaped names are read decoded", R"({"typ\u0065":"a","m\u0065ssage":{"\u0069d":"m","usage":{"input\u005ftokens":5}},"t\"ype":1})",
       picked("a", 5, "m")},
      {"a picked name inside a value passed over",
       R"({"content":[{"type":"x","message":{"id":"inner"}}],"tool":{"message":{"id":"inner","usage":{"input_tokens":9}}},"message":[{"id":"arr"}]})",
       picked(std::nullopt, std::nullopt, std::nullopt)},
      {"a member named again drops what its earlier value held",
       R"({"message":{"id":"a","usage":{"input_tokens":1}},"message":{"id":"b"},"type":"x","type":{"type":"y"}})",
       picked(Json{{"type", "y"}}, std::nullopt, "b")},
      {"an object named again after one that was no object",
       R"({"message":"text","message":{"usage":{"input_tokens":2},"usage":{"input_tokens":3}}})",
       picked(std::nullopt, 3, std::nullopt)},
      {"a number past 64 bits passed over", R"({"n":123456789012345678901234567890,"type":"a"})",
       picked("a", std::nullopt, std::nullopt)},
      {"a number past any double passed over", R"({"n":1e400,"type":"a"})", std::nullopt},
      {"an empty element passed over", R"({"content":[1,,2],"type":"a"})", std::nullopt},
      {"a lone surrogate passed over", R"({"content":"\ud800","type":"a"})", std::nullopt},
      {"a control character passed over", "{\"content\":\"a\tb\",\"type\":\"a\"}", std::nullopt},
      {"a byte that is no UTF-8 passed over", "{\"content\":\"\xc0\x80\",\"type\":\"a\"}", std::nullopt},
      {"a bad name passed over", R"({"message":{"usage":{"a\x":1}},"type":"a"})", std::nullopt},
      {"a missing colon on the way", R"({"type" "a"})", std::nullopt},
      {"a byte order mark before the text", "\xef\xbb\xbf{\"type\":\"a\"}", picked("a", std::nullopt, std::nullopt)},
      {"nesting deeper than the quick walk goes, passed over",
       R"({"type":"a","deep":)" + std::string(100, '[') + std::string(100, ']') + R"(,"message":{"id":"m"}})",
       picked("a", std::nullopt, "m")},
  };
  Picker picker(paths);
  for (const auto& c : cases) {
    EXPECT_EQ(pick(c.text, paths), c.want) << c.name;
    const auto views = picker.pick(c.text);
    // Stays empty if the text is refused; `emplace` makes the list first, so an accepted text
    // gives three entries even if none was found.
    Picked viewed;
    if (views) {
      viewed.emplace();
      for (const View& v : *views) viewed->push_back(v ? std::optional(v.json()) : std::nullopt);
    }
    EXPECT_EQ(viewed, c.want) << c.name << " (viewed)";
    // The library reads every text alike.
    const Json library = Json::parse(c.text, nullptr, /*allow_exceptions=*/false);
    // Holds the table itself to the library: with exceptions off, a failed parse gives a discarded
    // value, so a case may expect a refusal just where the library refuses too.
    EXPECT_EQ(library.is_discarded(), !c.want.has_value()) << c.name;
  }
}

// Every reading of one view, for comparing two views.
struct Reading {
  // Tells an empty view from a view of a JSON null, which otherwise both leave `json` null.
  bool present = false;
  bool is_null = false, is_object = false, is_array = false, is_string = false, is_number = false;
  std::optional<std::string> text;
  // Signed and unsigned are kept apart because their ranges differ: 18446744073709551615 fits the
  // unsigned type but not the signed one, and -7 the other way round.
  std::optional<std::uint64_t> unsigned_number;
  std::optional<std::int64_t> signed_number;
  std::optional<double> fraction, number;
  // With {"a":1,"a":{"b":[2]}} this is {"b":[2]}, as the last of two equal names counts.
  std::optional<Json> member;  // of "a"
  std::vector<Json> items;
  Json json;
  // Compares all fields, doubles exactly and without tolerance. A new field joins this by itself,
  // but has to be filled in `read` and added to PrintTo by hand.
  friend bool operator==(const Reading&, const Reading&) = default;
  // GoogleTest calls this to print a Reading when a comparison fails; "-" stands for a reading
  // that gave nothing.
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

// Asks for every reading whatever the view holds, so a number is also asked for its text, its
// items and its member "a". The answers to questions that do not fit the value are thus compared
// as well.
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
  // Used below as the first element of an array that ends in 1, so `items` has to step over 1500
  // levels to reach its second element.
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
  // One path with no names in it, which picks the whole text as the single result.
  const std::vector<MemberPath> top = {{}};
  Picker picker(top);
  for (const auto& text : texts) {
    // Cut to 60 bytes because the deep text would put over 3000 into each failure message.
    SCOPED_TRACE(text.substr(0, 60));
    const Json library = Json::parse(text);
    const auto views = picker.pick(text);
    ASSERT_TRUE(views.has_value());
    EXPECT_EQ(read((*views)[0]), read(View::of(library)));
    // The line above compares two views, which could agree on a wrong value; this one compares
    // with the library's value itself.
    EXPECT_EQ((*views)[0].json(), library);
  }
  // An empty view can be asked everything too: no kind is set, each optional stays empty, there
  // are no items, and its value is null.
  EXPECT_EQ(read(View()), Reading{});
}

}  // namespace
}  // namespace talvo::json
