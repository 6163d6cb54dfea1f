/*
 * Checks that a custom backend is read from a JSON object or a positional array, written back in
 * two key orders, and refused with an exact message when the text is wrong.
 */
#include "store/settings/custom_backend.h"

#include <gtest/gtest.h>

namespace talvo::backend {
namespace {

TEST(CustomBackend, ReadsAndWrites) {
  auto min = json::from_str<CustomBackend>(R"({"id":"mine","name":"","command":"/bin/agent","note":"x"})");
  ASSERT_TRUE(min.has_value()) << min.error().fmt();
  EXPECT_TRUE(min->args.empty());
  EXPECT_TRUE(min->env.empty());
  // to_ojson() keeps the order id, name, command, args, env, while to_json() further down sorts
  // the keys. The missing lists are written out as [] and the unknown note is gone.
  EXPECT_EQ(json::dump(min->to_ojson()),
            R"({"id":"mine","name":"","command":"/bin/agent","args":[],"env":[]})");

  auto full = json::from_str<CustomBackend>(
      R"({"env":[["A","1"],["B","2"]],"args":["--acp"],"command":"agent","name":"Mine","id":"m"})");
  ASSERT_TRUE(full.has_value()) << full.error().fmt();
  EXPECT_EQ(full->env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(json::dump(full->to_json()),
            R"({"args":["--acp"],"command":"agent","env":[["A","1"],["B","2"]],"id":"m","name":"Mine"})");

  auto arr = json::from_str<CustomBackend>(R"(["m","Mine","agent",["x"],[["K","V"]]])");
  ASSERT_TRUE(arr.has_value()) << arr.error().fmt();
  EXPECT_EQ(*arr, (CustomBackend{"m", "Mine", "agent", {"x"}, {{"K", "V"}}}));
}

TEST(CustomBackend, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and point to where the error is known: the missing command is reported at
  // column 21, the closing brace of the object, and the integer 7 at its own column 32.
  const Case cases[] = {
      {R"({"id":"m","name":"n"})", "missing field `command` at line 1 column 21"},
      {R"({"id":"m","name":"n","command":"c","id":"x"})", "duplicate field `id` at line 1 column 43"},
      {R"({"id":"m","name":"n","command":"c","env":{"A":"1"}})",
       "invalid type: map, expected a sequence at line 1 column 50"},
      {R"({"id":"m","name":"n","command":"c","env":[["A"]]})",
       "invalid value: sequence, expected a tuple of size 2 at line 1 column 47"},
      {R"({"id":"m","name":"n","command":7})",
       "invalid type: integer `7`, expected a string at line 1 column 32"},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<CustomBackend>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().fmt(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace talvo::backend
