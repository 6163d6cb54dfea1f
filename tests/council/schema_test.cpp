#include "council/schema.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fs.h"

#include <fmt/format.h>

namespace talvo::council {
namespace {

using Lines = std::vector<std::string>;

TEST(CouncilSchemaCheck, ReportsEveryViolationWithItsPath) {
  struct Case {
    const char* schema;
    const char* value;
    Lines want;
  };
  const std::vector<Case> cases = {
      {R"({"type":"object","required":["summary"]})", "{}", {"/: missing required property \"summary\""}},
      {R"({"type":"array","items":{"type":"string"}})", R"(["a", 2])", {"/1: expected string, got integer"}},
      {R"({"type":"array","items":{"type":"string"}})", R"(["a", 2.5])", {"/1: expected string, got number"}},
      {R"({"type":"integer"})", "3", {}},
      {R"({"type":"integer"})", "3.0", {}},
      {R"({"type":"integer"})", "3.5", {"/: expected integer, got number"}},
      {R"({"type":["string","null"]})", "1", {"/: expected string or null, got integer"}},
      {R"({"type":[]})", R"("s")", {"/: expected , got string"}},
      {R"({"minimum":5,"exclusiveMinimum":true})", "5", {"/: must be >= 5 (exclusive)"}},
      {R"({"exclusiveMinimum":5})", "5", {"/: must be > 5"}},
      {R"({"minimum":5})", "5", {}},
      {R"({"maximum":2.5})", "3", {"/: must be <= 2.5"}},
      {R"({"exclusiveMaximum":1})", "1", {"/: must be < 1"}},
      {R"({"multipleOf":0.1})", "0.3", {}},
      {R"({"multipleOf":0})", "0.3", {}},
      {R"({"multipleOf":2})", "3", {"/: must be a multiple of 2"}},
      {R"({"properties":{"a/b":{"type":"string"}}})",
       R"({"a/b":1})",
       {"/a~1b: expected string, got integer"}},
      {R"({"additionalProperties":false,"properties":{"x":{}}})",
       R"({"x":1,"y":2})",
       {"/y: property not allowed"}},
      {R"({"additionalProperties":{"type":"string"}})", R"({"k":1})", {"/k: expected string, got integer"}},
      {R"({"uniqueItems":true})", "[1,2,1,2]", {"/: items must be unique"}},
      {R"({"uniqueItems":true})", "[1,1.0]", {}},
      {R"({"uniqueItems":true})", "[0.0,-0.0]", {"/: items must be unique"}},
      {R"({"uniqueItems":true})", R"([{"a":[1],"b":2},{"b":2,"a":[1]}])", {"/: items must be unique"}},
      {R"({"uniqueItems":true})", "[[1],[1.0],{}]", {}},
      {R"({"enum":[1,"a"]})", "1.0", {"/: must be one of [1,\"a\"]"}},
      {R"({"enum":[]})", "null", {"/: must be one of []"}},
      {R"({"const":{"a":[1]}})", R"({"a":[1]})", {}},
      {R"({"const":"x"})", R"("y")", {"/: must be \"x\""}},
      {R"({"minLength":2,"maxLength":3.0})", R"("\u00e9")", {"/: must be at least 2 characters"}},
      {R"({"maxLength":3.0})", R"("abcd")", {"/: must be at most 3.0 characters"}},
      {R"({"minItems":1})", "[]", {"/: must have at least 1 items"}},
      {R"({"maxProperties":0})", R"({"a":1})", {"/: must have at most 0 properties"}},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})",
       "3",
       {"/: must match exactly one schema in oneOf (matched 2)"}},
      {R"({"anyOf":[{"type":"string"},{"minimum":9}]})", "3", {"/: must match at least one schema in anyOf"}},
      {R"({"anyOf":[]})", "3", {"/: must match at least one schema in anyOf"}},
      {R"({"not":{"type":"integer"}})", "3", {"/: must not match the schema in not"}},
      {R"({"allOf":[{"minimum":5},{"maximum":1}]})", "3", {"/: must be >= 5", "/: must be <= 1"}},
      {R"({"$defs":{"s":{"type":"string"}},"properties":{"a":{"$ref":"#/$defs/s"}}})",
       R"({"a":1})",
       {"/a: expected string, got integer"}},
      {R"({"$ref":"#/nope"})", "1", {"/: unresolvable $ref #/nope"}},
      {R"({"$ref":"#"})", "1", {"/: schema nests too deep (a $ref loop?)"}},
      {"false", "1", {"/: not allowed"}},
      {"true", "1", {}},
      {R"({"minimum":"5"})", "1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate(Json::parse(c.schema), Json::parse(c.value)), c.want) << c.schema << " on " << c.value;
  }
}

TEST(CouncilSchemaCheck, AnExplodingSchemaStopsAtItsBudget) {
  const Json schema = Json::parse(R"({"allOf":[{"$ref":"#"},{"$ref":"#"}]})");
  EXPECT_EQ(validate(schema, Json(1)), Lines{"schema is too complex to check"});
}

// What another agent may send is checked in bounded work and memory: a message names a few values
// of an enum and a short piece of each, the lines stop at a thousand, "uniqueItems" is near-linear,
// and comparisons past the budget end the check.
TEST(CouncilSchemaCheck, HostileSchemasAndAnswersStayWithinTheBudget) {
  const auto within = [](const Json& schema, const Json& value) {
    auto done = std::async(std::launch::async, [&] { return validate(schema, value); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the check did not end";
      std::_Exit(1);
    }
    return done.get();
  };
  Json many = Json::array();
  for (int i = 0; i < 12; ++i) many.push_back("v" + std::to_string(i));
  EXPECT_EQ(within(Json{{"enum", many}}, Json("x")),
            Lines{R"(/: must be one of ["v0","v1","v2","v3","v4","v5","v6","v7","v8","v9",…] (12 values))"});
  const std::string long_text(1 << 20, 'c');
  EXPECT_EQ(within(Json{{"const", long_text}}, Json("x")),
            Lines{"/: must be \"" + std::string(79, 'c') + "…"});

  // A 1 MB enum: 40,000 items in it pass, and 40,000 that miss it give a thousand lines and a count.
  Json words = Json::array();
  Json answer = Json::array();
  for (int i = 0; i < 40'000; ++i) {
    words.push_back(fmt::format("word-{:016}", i));
    answer.push_back(fmt::format("other-{:016}", i));
  }
  const Json from_words{{"items", Json{{"enum", words}}}};
  EXPECT_EQ(within(from_words, words), Lines{});
  const auto missed = within(from_words, answer);
  ASSERT_EQ(missed.size(), 1'001u);
  EXPECT_EQ(missed.back(), "… and 39000 more");

  // Large values compared or hashed whole again and again: two 8 MiB texts under 2,000 repeated
  // "uniqueItems", and a 512 KiB text against a const that a tree of $refs meets 2^17 times.
  const Json two_texts = Json::array({std::string(8 << 20, 'a'), std::string(8 << 20, 'b')});
  EXPECT_EQ(within(Json{{"allOf", Json(std::vector<Json>(2'000, Json{{"uniqueItems", true}}))}}, two_texts),
            Lines{"schema check exceeded its budget"});
  Json tree{{"$defs", Json{{"t0", Json{{"const", std::string(512 << 10, 'c')}}}}}};
  for (int level = 1; level <= 17; ++level) {
    const Json below{{"$ref", fmt::format("#/$defs/t{}", level - 1)}};
    tree["$defs"][fmt::format("t{}", level)] = Json{{"allOf", Json::array({below, below})}};
  }
  tree["$ref"] = "#/$defs/t17";
  EXPECT_EQ(within(tree, Json(std::string(512 << 10, 'c'))), Lines{"schema check exceeded its budget"});

  // 200,000 distinct items, then one that repeats the first.
  Json items = Json::array();
  for (int i = 0; i < 200'000; ++i) items.push_back(Json{{"n", i}, {"s", std::to_string(i)}});
  const Json unique{{"uniqueItems", true}};
  EXPECT_EQ(within(unique, items), Lines{});
  items.push_back(items[0]);
  EXPECT_EQ(within(unique, items), Lines{"/: items must be unique"});

  // Five thousand failing items give a thousand lines and a count of the rest.
  const auto lines = within(Json{{"items", Json{{"type", "string"}}}}, Json(std::vector<int>(5'000, 1)));
  ASSERT_EQ(lines.size(), 1'001u);
  EXPECT_EQ(lines.front(), "/0: expected string, got integer");
  EXPECT_EQ(lines.back(), "… and 4000 more");
}

TEST(CouncilSchemaCheck, RefusesWhatItCannotCheck) {
  struct Case {
    const char* schema;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"pattern":"^a"})", "Unsupported schema keyword \"pattern\" at /."},
      {R"({"items":[{}]})", "Unsupported tuple form of \"items\" at /."},
      {R"({"$ref":"other.json#/x"})", "Only local \"$ref\" (#/\u2026) is supported, at /."},
      {R"({"properties":{"a":3}})", "Schema at /properties/a must be an object or a boolean."},
      {R"({"properties":[]})", "/properties must be an object."},
      {R"({"anyOf":{}})", "/anyOf must be an array."},
      {R"({"required":["a",1]})", "/required must be a list of property names."},
      {R"({"type":3})", "/type must be a type name or a list of them."},
      {R"({"not":{"items":{"if":{}}}})", "Unsupported schema keyword \"if\" at /not/items."},
      {R"({"allOf":[true,{"format":"x"},5]})", "Schema at /allOf/2 must be an object or a boolean."},
      {"3", "Schema at / must be an object or a boolean."},
      {R"({"title":"x","format":"date","type":[]})", std::nullopt},
      {R"({"$ref":"#"})", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_schema(Json::parse(c.schema)), c.want) << c.schema;
}

}  // namespace
}  // namespace talvo::council

namespace talvo::council {
namespace {

// Schemas and values with the verdict a reference JSON Schema validator (draft 2020-12) gives;
// every schema in it stays inside the subset, so the two checkers must agree on pass and fail.
TEST(CouncilSchemaCheck, AgreesWithAReferenceValidatorOnACorpus) {
  const auto text =
      fs::read_file(std::filesystem::path(TALVO_SOURCE_DIR) / "tests/fixtures/councils/schema_corpus.json");
  ASSERT_TRUE(text);
  const Json corpus = Json::parse(*text);
  ASSERT_TRUE(corpus.is_array());
  for (const Json& c : corpus) {
    ASSERT_EQ(check_schema(c["schema"]), std::nullopt) << c["schema"].dump();
    const auto errors = validate(c["schema"], c["value"]);
    EXPECT_EQ(errors.empty(), c["valid"].get<bool>())
        << c["schema"].dump() << " on " << c["value"].dump() << ": " << (errors.empty() ? "" : errors[0]);
  }
}

// Every schema of a table against every value of another: the lines must be the very ones the
// check gave when it was written, keyword by keyword, so the way the check reads a schema can change
// without changing what a council run reports. The table covers each keyword with values of every
// type, keywords of the wrong type, "$ref"s that do and do not resolve, and nested schemas.
TEST(CouncilSchemaCheck, GivesTheRecordedLinesForEverySchemaAndValue) {
  const auto text =
      fs::read_file(std::filesystem::path(TALVO_SOURCE_DIR) / "tests/fixtures/councils/schema_verdicts.json");
  ASSERT_TRUE(text);
  const Json table = Json::parse(*text);
  const Json& schemas = table.at("schemas");
  const Json& values = table.at("values");
  const Json& lines = table.at("lines");
  ASSERT_EQ(lines.size(), schemas.size());
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    ASSERT_EQ(lines[i].size(), values.size());
    for (std::size_t j = 0; j < values.size(); ++j) {
      EXPECT_EQ(validate(schemas[i], values[j]), lines[i][j].get<Lines>())
          << schemas[i].dump() << " on " << values[j].dump();
    }
  }
}

}  // namespace
}  // namespace talvo::council

namespace talvo::council {
namespace {

// Each rule of the check with the lines it gives, case by case, written from the rule and not from
// what the check answers: the check must give them, and where the table of recorded lines holds
// the same schema and value, so must that table, so that a fault it was recorded with shows.
TEST(CouncilSchemaCheck, EveryRuleGivesItsVerdict) {
  struct Case {
    const char* schema;
    const char* value;
    Lines want;
  };
  const char* const kRecord = R"({"type": "object", "required": ["id", "name"], "properties": {"id": {"type":
      "integer", "minimum": 0}, "name": {"type": "string"}, "tags": {"type": "array", "items": {"type": "string"}}}})";
  const std::string records = fmt::format(R"({{"type": "array", "items": {}}})", kRecord);
  const std::vector<Case> cases = {
      // "type": a name fits by the value's kind; "number" fits every number, "integer" a number
      // without a fraction; only the string names of a list count.
      {R"({"type": "null"})", "false", {"/: expected null, got boolean"}},
      {R"({"type": "boolean"})", "0", {"/: expected boolean, got integer"}},
      {R"({"type": "number"})", "1", {}},
      {R"({"type": "integer"})", "1e+300", {}},
      {R"({"type": "integer"})", "18446744073709551615", {}},
      {R"({"type": "string"})", "[]", {"/: expected string, got array"}},
      {R"({"type": "object"})", "[]", {"/: expected object, got array"}},
      {R"({"type": "array"})", "{}", {"/: expected array, got object"}},
      {R"({"type": ["integer", "boolean"]})", R"("x")", {"/: expected integer or boolean, got string"}},
      {R"({"type": [3, "string"]})", "1", {"/: expected string, got integer"}},
      {R"({"type": ["nope"]})", "null", {"/: expected nope, got null"}},
      // "enum" and "const": equal in kind and content, an integer and a fraction never equal.
      {R"({"enum": [1.0, 2]})", "1", {"/: must be one of [1.0,2]"}},
      {R"({"enum": [{"a": [1]}, [1, 2], true]})", "[1, 2]", {}},
      {R"({"enum": "notalist"})", "3", {}},
      {R"({"const": null})", "false", {"/: must be null"}},
      {R"({"const": 1})", "true", {"/: must be 1"}},
      // The bounds of a number; a bound that is no number is passed over.
      {R"({"minimum": 5})", "5.0", {}},
      {R"({"minimum": 5})", "3.5", {"/: must be >= 5"}},
      {R"({"minimum": 5})", "-9223372036854775808", {"/: must be >= 5"}},
      {R"({"minimum": 5, "exclusiveMinimum": true})", "5.0", {"/: must be >= 5 (exclusive)"}},
      {R"({"exclusiveMinimum": 5})", "5.0", {"/: must be > 5"}},
      {R"({"exclusiveMinimum": false, "minimum": 1})", "1", {}},
      {R"({"exclusiveMinimum": false, "minimum": 1})", "0", {"/: must be >= 1"}},
      {R"({"maximum": 2, "exclusiveMaximum": true})", "2.5", {"/: must be <= 2 (exclusive)"}},
      {R"({"maximum": 2, "exclusiveMaximum": true})", "1", {}},
      {R"({"exclusiveMaximum": 1})", "0.3", {}},
      {R"({"minimum": "5"})", "-1", {}},
      {R"({"multipleOf": 0.1})", "2.5", {}},
      {R"({"multipleOf": 2})", "1e+300", {}},
      {R"({"multipleOf": -2})", "3", {}},
      {R"({"multipleOf": "2"})", "3", {}},
      // Lengths count characters; the limits are written as the schema wrote them.
      {R"({"minLength": 1, "maxLength": 1})", R"("\u00e9")", {}},
      {R"({"minLength": 1, "maxLength": 1})", R"("")", {"/: must be at least 1 characters"}},
      {R"({"minLength": 1, "maxLength": 1})", R"("ab")", {"/: must be at most 1 characters"}},
      {R"({"minLength": "2"})", R"("a")", {}},
      {R"({"maxLength": 3.0})", R"("abcd")", {"/: must be at most 3.0 characters"}},
      // Arrays: counts, "uniqueItems" exactly true, and "items" for every element.
      {R"({"minItems": true})", "[]", {}},
      {R"({"maxItems": 1})", "[1, 2]", {"/: must have at most 1 items"}},
      {R"({"uniqueItems": true})", "[1, 2, 1]", {"/: items must be unique"}},
      {R"({"uniqueItems": false})", "[1, 2, 1]", {}},
      {R"({"uniqueItems": 1})", "[1, 2, 1]", {}},
      {R"({"items": {"type": "integer"}})",
       R"([1, "x", null, true])",
       {"/1: expected integer, got string", "/2: expected integer, got null",
        "/3: expected integer, got boolean"}},
      {R"({"items": false})", "[1, 2]", {"/0: not allowed", "/1: not allowed"}},
      {R"({"items": false})", "[]", {}},
      {R"({"items": [{"type": "string"}]})", "[1]", {}},
      {R"({"items": {"items": {"type": "string"}}})", "[[1]]", {"/0/0: expected string, got integer"}},
      {R"({"items": {"items": {"type": "string"}}})", R"(["a", "b"])", {}},
      // Objects: counts, "required" (its names only), then each member in name order, by
      // "properties" or else "additionalProperties".
      {R"({"minProperties": 1})", "{}", {"/: must have at least 1 properties"}},
      {R"({"maxProperties": 1.5})", R"({"a": "s", "b": 2})", {"/: must have at most 1.5 properties"}},
      {R"({"required": ["a", "b"]})", R"({"a": 1})", {"/: missing required property \"b\""}},
      {R"({"required": ["a", "b"]})",
       "{}",
       {"/: missing required property \"a\"", "/: missing required property \"b\""}},
      {R"({"required": ["a", "b"]})", "[]", {}},
      {R"({"required": "a"})", "{}", {}},
      {R"({"required": ["a", 1]})", "{}", {"/: missing required property \"a\""}},
      {R"({"properties": {"a": {"type": "string"}, "b": {"minimum": 3}}})",
       R"({"a": "s", "b": 2})",
       {"/b: must be >= 3"}},
      {R"({"properties": {"a": {"type": "string"}, "b": {"minimum": 3}}})", R"({"a": "s", "b": 4})", {}},
      {R"({"properties": {"a/b~c": {"type": "string"}}})",
       R"({"a/b~c": 1})",
       {"/a~1b~0c: expected string, got integer"}},
      {R"({"properties": []})", R"({"a": 1})", {}},
      {R"({"properties": {"a": false}})", R"({"a": 1})", {"/a: not allowed"}},
      {R"({"additionalProperties": false})",
       R"({"x": 1, "y": 2})",
       {"/x: property not allowed", "/y: property not allowed"}},
      {R"({"additionalProperties": true})", R"({"k": 1})", {}},
      {R"({"additionalProperties": 3})", R"({"k": 1})", {}},
      {R"({"additionalProperties": false, "properties": {"a": {}}})",
       R"({"a": "s", "b": 2})",
       {"/b: property not allowed"}},
      // "allOf" gives every line of every schema; the others give one line of their own.
      {R"({"allOf": {}})", "3", {}},
      {R"({"allOf": []})", "3", {}},
      {R"({"anyOf": {"type": "string"}})", "3", {}},
      {R"({"anyOf": [{"type": "string"}, {"minimum": 9}]})", R"("x")", {}},
      {R"({"oneOf": [{"type": "string"}, {"type": "object"}]})",
       "1",
       {"/: must match exactly one schema in oneOf (matched 0)"}},
      {R"({"oneOf": []})", "null", {"/: must match exactly one schema in oneOf (matched 0)"}},
      {R"({"oneOf": [{"type": "number"}, {"type": "integer"}]})", "2.5", {}},
      {R"({"not": true})", "1", {"/: must not match the schema in not"}},
      {R"({"not": false})", "1", {}},
      {R"({"not": 3})", "1", {"/: must not match the schema in not"}},
      // "$ref": a pointer into the whole schema, applied beside the schema's other keywords.
      {R"({"definitions": {"n": {"type": "number"}}, "items": {"$ref": "#/definitions/n"}})",
       R"([1, "x", null, true])",
       {"/1: expected number, got string", "/2: expected number, got null",
        "/3: expected number, got boolean"}},
      {R"({"$ref": 3})", "1", {}},
      {R"({"$ref": "#/properties/a", "properties": {"a": {"type": "string"}}})",
       "1",
       {"/: expected string, got integer"}},
      {R"({"$ref": "#/properties/a", "properties": {"a": {"type": "string"}}})",
       R"({"a": 1})",
       {"/: expected string, got object", "/a: expected string, got integer"}},
      {R"({"$ref": "#/allOf/0", "allOf": [{"maximum": 0}]})", "1", {"/: must be <= 0", "/: must be <= 0"}},
      {R"({"$ref": "#/$defs/a~1b", "$defs": {"a/b": {"type": "null"}}})", "null", {}},
      {R"({"$ref": "#/$defs/a~1b", "$defs": {"a/b": {"type": "null"}}})",
       "0",
       {"/: expected null, got integer"}},
      {R"({"$ref": "#/items/5", "items": {}})", "1", {"/: unresolvable $ref #/items/5"}},
      {R"({"allOf": [{"$ref": "#/$defs/x"}, {"type": "object"}], "$defs": {"x": {"required": ["k"]}}})",
       "{}",
       {"/: missing required property \"k\""}},
      {R"({"allOf": [{"$ref": "#/$defs/x"}, {"type": "object"}], "$defs": {"x": {"required": ["k"]}}})",
       "[]",
       {"/: expected object, got array"}},
      // Annotations check nothing.
      {R"({"title": "t", "description": "d", "type": "string", "format": "date", "minLength": 1})",
       R"("2020-01-01")",
       {}},
      {R"({"title": "t", "description": "d", "type": "string", "format": "date", "minLength": 1})",
       R"("")",
       {"/: must be at least 1 characters"}},
      // Nested schemas, their lines in the order the value's members and elements come.
      {kRecord,
       R"({"id": -1, "name": 3, "tags": ["a", 1]})",
       {"/id: must be >= 0", "/name: expected string, got integer", "/tags/1: expected string, got integer"}},
      {kRecord, R"({"name": "n"})", {"/: missing required property \"id\""}},
      {records.c_str(),
       R"([{"id": 1, "name": "n", "tags": ["a"]}, {"id": "1"}, {"id": 2, "name": "m", "tags": [1]}])",
       {"/1: missing required property \"name\"", "/1/id: expected integer, got string",
        "/2/tags/0: expected string, got integer"}},
      {R"({"type": "object", "properties": {"a": {"type": "object", "properties": {"b": {"type": "array",
          "items": {"enum": [1, 2]}}}}}, "additionalProperties": {"not": {"type": "null"}}})",
       R"({"a": {"b": [1, 3, 2]}, "c": null})",
       {"/a/b/1: must be one of [1,2]", "/c: must not match the schema in not"}},
  };
  const auto text =
      fs::read_file(std::filesystem::path(TALVO_SOURCE_DIR) / "tests/fixtures/councils/schema_verdicts.json");
  ASSERT_TRUE(text);
  const Json table = Json::parse(*text);
  // Where the recorded table holds the same JSON, kind of number included.
  const auto at = [](const Json& list, const Json& wanted) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].dump() == wanted.dump()) return i;
    }
    return std::nullopt;
  };
  for (const auto& c : cases) {
    const Json schema = Json::parse(c.schema);
    const Json value = Json::parse(c.value);
    EXPECT_EQ(validate(schema, value), c.want) << schema.dump() << " on " << value.dump();
    const auto row = at(table.at("schemas"), schema);
    const auto column = at(table.at("values"), value);
    if (!row || !column) continue;
    EXPECT_EQ(table.at("lines").at(*row).at(*column).get<Lines>(), c.want)
        << "recorded for " << schema.dump() << " on " << value.dump();
  }
}

}  // namespace
}  // namespace talvo::council
