#include "base/json/json_pick.h"

#include <gtest/gtest.h>

#include <optional>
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
  for (const auto& c : cases) {
    EXPECT_EQ(pick(c.text, kPickPaths), c.want) << c.name;
    // The same text followed by other bytes it may read past, as a line of a longer text is.
    const std::string longer = c.text + "\n" + std::string(kReadPadding, '{');
    EXPECT_EQ(pick(std::string_view(longer).substr(0, c.text.size()), kPickPaths, Tail::padded), c.want)
        << c.name << " (padded)";
  }
}

}  // namespace
}  // namespace talvo::json
