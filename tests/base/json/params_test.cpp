/*
 * Checks how single members are read out of a params value, and what the readers make of a wrong
 * kind, a null or an absence. One table drives most of it: each row is parsed, wrapped in a Params
 * and put through the typed readers under one key, so a row shows where they part ways on the same
 * input. The other tests cover the error for a missing required text, and raw access, where null
 * and absence are told apart. Params refers to the caller's value instead of holding its own, so
 * that value has to outlive it.
 */
#include "base/json/params.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace talvo::params {
namespace {

using Text = std::optional<std::string>;
using Count = std::optional<std::uint64_t>;

// What every reader makes of one member (`params` is the whole params value, parsed as a client
// sends it, so counts are unsigned as on the wire).
struct Case {
  const char* params;
  const char* key;
  const char* text;  // the required text, else its error
  // An empty string reads as absent here, but one of blanks alone does not: " \n " comes back
  // unchanged.
  Text opt_text;
  // Keeps the empty string too, so nullopt means the member is not a string at all.
  Text any_text;
  // Blanks go from both ends first and emptiness is judged after: "  a b \t" gives "a b", " \n "
  // gives nullopt.
  Text trimmed;
  // Only a JSON true turns it on; the string "true" and the number 1 leave it false.
  bool flag;
  // Only a JSON false turns it off, so null, wrong kinds and params that are no object all read as
  // true.
  bool flag_default_true;
  std::optional<bool> boolean;
  // Taken from unsigned integers only: -1, 2.5 and the string "5" all give nullopt, not an error.
  Count count;
  bool present;
};

TEST(Params, EveryReaderOnEveryKindOfMember) {
  const Case cases[] = {
      {R"({"k": "x"})", "k", "x", "x", "x", "x", false, true, std::nullopt, std::nullopt, true},
      {R"({"k": ""})", "k", "", std::nullopt, "", std::nullopt, false, true, std::nullopt, std::nullopt,
       true},
      {R"({"k": "  a b \t"})", "k", "  a b \t", "  a b \t", "  a b \t", "a b", false, true, std::nullopt,
       std::nullopt, true},
      {R"({"k": " \n "})", "k", " \n ", " \n ", " \n ", std::nullopt, false, true, std::nullopt, std::nullopt,
       true},
      {R"({"k": true})", "k", "missing k", std::nullopt, std::nullopt, std::nullopt, true, true, true,
       std::nullopt, true},
      {R"({"k": false})", "k", "missing k", std::nullopt, std::nullopt, std::nullopt, false, false, false,
       std::nullopt, true},
      {R"({"k": "true"})", "k", "true", "true", "true", "true", false, true, std::nullopt, std::nullopt,
       true},
      {R"({"k": 1})", "k", "missing k", std::nullopt, std::nullopt, std::nullopt, false, true, std::nullopt,
       1u, true},
      {R"({"k": 5})", "k", "missing k", std::nullopt, std::nullopt, std::nullopt, false, true, std::nullopt,
       5u, true},
      {R"({"k": -1})", "k", "missing k", std::nullopt, std::nullopt, std::nullopt, false, true, std::nullopt,
       std::nullopt, true},
      {R"({"k": 2.5})", "k", "missing k", std::nullopt, std::nullopt, std::nullopt, false, true, std::nullopt,
       std::nullopt, true},
      {R"({"k": "5"})", "k", "5", "5", "5", "5", false, true, std::nullopt, std::nullopt, true},
      {R"({"k": null})", "k", "missing k", std::nullopt, std::nullopt, std::nullopt, false, true,
       std::nullopt, std::nullopt, false},
      {R"({"other": "x"})", "k", "missing k", std::nullopt, std::nullopt, std::nullopt, false, true,
       std::nullopt, std::nullopt, false},
      // Params that are not an object: every member is absent.
      {R"(null)", "k", "missing k", std::nullopt, std::nullopt, std::nullopt, false, true, std::nullopt,
       std::nullopt, false},
      {R"(["k"])", "k", "missing k", std::nullopt, std::nullopt, std::nullopt, false, true, std::nullopt,
       std::nullopt, false},
      {R"("k")", "k", "missing k", std::nullopt, std::nullopt, std::nullopt, false, true, std::nullopt,
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Needs a name of its own: a temporary would be gone before the readers below use it through
    // `p`.
    const Json value = Json::parse(c.params);
    const Params p(value);
    const auto text = p.text(c.key);
    EXPECT_EQ(text ? *text : text.error().fmt(), c.text) << c.params;
    EXPECT_EQ(p.opt_text(c.key), c.opt_text) << c.params;
    EXPECT_EQ(p.any_text(c.key), c.any_text) << c.params;
    EXPECT_EQ(p.trimmed(c.key), c.trimmed) << c.params;
    EXPECT_EQ(p.flag(c.key), c.flag) << c.params;
    EXPECT_EQ(p.flag_default_true(c.key), c.flag_default_true) << c.params;
    EXPECT_EQ(p.boolean(c.key), c.boolean) << c.params;
    EXPECT_EQ(p.opt_u64(c.key), c.count) << c.params;
    EXPECT_EQ(p.present(c.key) != nullptr, c.present) << c.params;
  }
}

TEST(Params, RequiredTextIsAKindErrorNamingTheKey) {
  const Json value = Json::object();
  const auto text = Params(value).text("event_id");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().code(), "error");
  EXPECT_EQ(text.error().fmt(), "missing event_id");
}

TEST(Params, RawMembersAreCopiedAndAbsentOnesTakeTheDefault) {
  const Json value = Json::parse(R"({"args": {"timeout": 5}, "body": null, "n": [1, 2]})");
  const Params p(value);
  EXPECT_EQ(p.raw("args", Json::object()), Json::parse(R"({"timeout": 5})"));
  EXPECT_EQ(p.raw("body", "fallback"), Json(nullptr)) << "a present null is a value, not an absence";
  EXPECT_EQ(p.raw("missing", Json::object()), Json::object());
  // The same address shows that member points into the caller's value, with no copy made.
  EXPECT_EQ(p.member("n"), &value["n"]);
  EXPECT_EQ(&p.value(), &value);
  const Json not_object = Json::array({1});
  EXPECT_EQ(Params(not_object).raw("args", 7), Json(7));
}

}  // namespace
}  // namespace talvo::params
