/*
 * Declares small records as tables of field rules and checks both directions through them. Writing
 * goes from a struct to an ordered or a sorted JSON value and then to text; reading goes from text
 * through `from_str` to the `decode` overload of the type, which hands over to its table. Sample
 * holds one member for each rule, with Tone and Part nested in it, while Pair covers the form that
 * may also be an array. The expected texts and error messages are exact, so a change to key order,
 * defaults or wording shows up here.
 */
#include "base/json/json_fields.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::json {
namespace {

enum class Tone { warm, cold };
constexpr EnumName<Tone> kTones[] = {{"warm", Tone::warm}, {"cold", Tone::cold}};
// The writing side of kTones, kept in step by hand: whatever is not warm is written as "cold", so
// a third tone needs a change both here and in the table.
std::string_view name(Tone t) { return t == Tone::warm ? "warm" : "cold"; }
// Looks the text up in kTones. Text outside the table, such as "hot", fails with a message that
// lists the names in table order.
void decode(const Json& v, Tone& out, Reader& r) { decode_enum(v, out, r, kTones, "enum Tone"); }

struct Part {
  std::string label;
  std::uint32_t weight = 1;

  // Defined below kPart, since the table takes pointers to Part's members and so needs the whole
  // struct first.
  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const Part&, const Part&) = default;
};

// clang-format off
constexpr auto kPart = record<Part>(
    "struct Part",
    req("label", &Part::label),
    def("weight", &Part::weight));
// clang-format on

OJson Part::to_ojson() const { return kPart.to_ojson(*this); }
Json Part::to_json() const { return kPart.to_json(*this); }
void decode(const Json& v, Part& out, Reader& r) { kPart.decode(v, out, r); }

// One member for each rule and each kind of member type.
struct Sample {
  std::string id;
  std::optional<std::string> note;  // older name "memo"
  // Unset is written as null, where an unset `note` has its key left out; on reading, null and a
  // missing key both give unset.
  std::optional<std::uint32_t> pid;
  // Not zero, so that a missing key that keeps the default can be told from a value reset to 0.
  std::uint32_t count = 7;
  // Left out when empty, unlike `parts`, which is written as [] under the plain default rule.
  std::vector<std::string> tags;
  bool pinned = false;
  // Taken from the text when there, but left out on writing even when set.
  std::optional<std::string> legacy;
  std::filesystem::path dir;
  std::optional<std::filesystem::path> cwd;
  Tone tone = Tone::warm;
  std::vector<Part> parts;
  std::optional<Part> main;
  std::map<std::string, std::uint32_t> sizes;
  Json extra;

  friend bool operator==(const Sample&, const Sample&) = default;
};

// clang-format off
constexpr auto kSample = record<Sample>(
    "struct Sample",
    req("id", &Sample::id),
    opt("note", &Sample::note, "memo"),
    opt_or_null("pid", &Sample::pid),
    def("count", &Sample::count),
    def_nonempty("tags", &Sample::tags),
    def_true("pinned", &Sample::pinned),
    read_only("legacy", &Sample::legacy),
    req("dir", &Sample::dir),
    opt("cwd", &Sample::cwd),
    def("tone", &Sample::tone),
    def("parts", &Sample::parts),
    opt("main", &Sample::main),
    def_nonempty("sizes", &Sample::sizes),
    def("extra", &Sample::extra));
// clang-format on

void decode(const Json& v, Sample& out, Reader& r) { kSample.decode(v, out, r); }

// Reads from an object by name or from an array by position; the order of the fields in kPair is
// the array's order.
struct Pair {
  std::string left;
  std::string right = "r";
  friend bool operator==(const Pair&, const Pair&) = default;
};

// clang-format off
constexpr auto kPair = record_or_array<Pair>(
    "struct Pair",
    req("left", &Pair::left),
    def("right", &Pair::right));
// clang-format on

void decode(const Json& v, Pair& out, Reader& r) { kPair.decode(v, out, r); }

// Sets just the two required members. The reading tests start from this and apply the changes a
// text should make, so the other members must stay at their defaults.
Sample minimal() {
  Sample s;
  s.id = "a";
  s.dir = "/d";
  return s;
}

// Gives every member of Sample a value other than its default, such as 3 for a count of 7, so that
// a member lost on the way makes the comparison fail.
Sample full() {
  Sample s = minimal();
  s.note = "n";
  s.pid = 42;
  s.count = 3;
  s.tags = {"x", "y"};
  s.pinned = true;
  s.legacy = "old";
  s.cwd = "/c";
  s.tone = Tone::cold;
  s.parts = {Part{"p", 2}};
  s.main = Part{"m", 1};
  s.sizes = {{"k", 1}};
  // Put in as z, b but expected as b, z even in the ordered text: this member is a Json, which
  // sorts its own keys.
  s.extra = Json{{"z", 1}, {"b", 2}};
  return s;
}

TEST(JsonFieldsWrite, EachRuleWritesOrLeavesOutItsKey) {
  struct Case {
    const char* what;
    Sample sample;
    const char* ordered;
    const char* sorted;
  };
  const Case cases[] = {
      {"unset and empty members: optional and read-only keys left out, null written where asked, "
       "empty lists kept only when always written, false flags left out",
       minimal(), R"({"id":"a","pid":null,"count":7,"dir":"/d","tone":"warm","parts":[],"extra":null})",
       R"({"count":7,"dir":"/d","extra":null,"id":"a","parts":[],"pid":null,"tone":"warm"})"},
      {"every member set: nested records in the writer's own key order, the read-only member still "
       "left out",
       full(),
       R"({"id":"a","note":"n","pid":42,"count":3,"tags":["x","y"],"pinned":true,"dir":"/d","cwd":"/c",)"
       R"("tone":"cold","parts":[{"label":"p","weight":2}],"main":{"label":"m","weight":1},"sizes":{"k":1},)"
       R"("extra":{"b":2,"z":1}})",
       R"({"count":3,"cwd":"/c","dir":"/d","extra":{"b":2,"z":1},"id":"a","main":{"label":"m","weight":1},)"
       R"("note":"n","parts":[{"label":"p","weight":2}],"pid":42,"pinned":true,"sizes":{"k":1},)"
       R"("tags":["x","y"],"tone":"cold"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compared as text because key order is part of the result: the first follows the order of the
    // rules in kSample, the second the alphabet, down into the nested parts.
    EXPECT_EQ(dump(kSample.to_ojson(c.sample)), c.ordered);
    EXPECT_EQ(dump(kSample.to_json(c.sample)), c.sorted);
  }
}

TEST(JsonFieldsRead, WrittenFormReadsBackWhole) {
  for (Sample s : {minimal(), full()}) {
    s.legacy.reset();  // never written, so never read back
    auto back = from_str<Sample>(dump(kSample.to_ojson(s)));
    ASSERT_TRUE(back.has_value()) << back.error().fmt();
    EXPECT_EQ(*back, s);
  }
}

TEST(JsonFieldsRead, AbsentNullOlderNamesAndUnknownKeys) {
  struct Case {
    const char* text;
    std::function<void(Sample&)> expect;  // changes from minimal()
  };
  const Case cases[] = {
      {R"({"id":"a","dir":"/d"})", [](Sample&) {}},
      {R"({"id":"a","dir":"/d","note":null,"pid":null,"cwd":null,"main":null,"legacy":null})",
       [](Sample&) {}},
      {R"({"id":"a","dir":"/d","memo":"old name"})", [](Sample& s) { s.note = "old name"; }},
      {R"({"id":"a","dir":"/d","legacy":"kept"})", [](Sample& s) { s.legacy = "kept"; }},
      {R"({"id":"a","dir":"/d","unknown":{"deep":[1,2]},"pinned":false,"tags":[]})", [](Sample&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = from_str<Sample>(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    Sample want = minimal();
    c.expect(want);
    EXPECT_EQ(*got, want);
  }
}

// Columns count from 1 and point at the last character read. In {"id":"a"} the missing `dir` is
// noticed at the closing brace, column 10; a value of the wrong type or a repeated key is reported
// at the end of its value. A repeat through the older name "memo" is reported under `note`.
TEST(JsonFieldsRead, ErrorsNameTheFieldAndPlace) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"dir":"/d"})", "missing field `id` at line 1 column 12"},
      {R"({"id":"a"})", "missing field `dir` at line 1 column 10"},
      {R"({"id":"a","dir":"/d","id":"b"})", "duplicate field `id` at line 1 column 29"},
      {R"({"id":"a","dir":"/d","note":"x","memo":"y"})", "duplicate field `note` at line 1 column 42"},
      {R"({"id":"a","dir":"/d","count":null})", "invalid type: null, expected u32 at line 1 column 33"},
      {R"({"id":"a","dir":"/d","parts":null})",
       "invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"id":7,"dir":"/d"})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"id":"a","dir":1})", "invalid type: integer `1`, expected a string at line 1 column 17"},
      {R"({"id":"a","dir":"/d","cwd":false})",
       "invalid type: boolean `false`, expected a string at line 1 column 32"},
      {R"({"id":"a","dir":"/d","tone":"hot"})",
       "unknown variant `hot`, expected `warm` or `cold` at line 1 column 33"},
      {R"({"id":"a","dir":"/d","parts":[{"weight":1}]})", "missing field `label` at line 1 column 42"},
      {R"({"id":"a","dir":"/d","main":{"label":"m","label":"n"}})",
       "duplicate field `label` at line 1 column 52"},
      {R"({"id":"a","dir":"/d","pinned":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 35"},
      {R"([])", "invalid type: sequence, expected struct Sample at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = from_str<Sample>(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().fmt(), c.error);
  }
}

TEST(JsonFieldsRead, ArrayFormTakesFieldsByPosition) {
  struct Case {
    const char* text;
    // Empty when the text must be refused; `error` is then set, and null otherwise.
    std::optional<Pair> want;
    const char* error;
  };
  const Case cases[] = {
      {R"({"left":"l"})", Pair{"l", "r"}, nullptr},
      {R"(["l","m"])", Pair{"l", "m"}, nullptr},
      {R"(["l"])", Pair{"l", "r"}, nullptr},
      {R"([])", std::nullopt, "invalid length 0, expected struct Pair at line 1 column 2"},
      {R"(["l","m","n"])", std::nullopt,
       "invalid length 3, expected fewer elements in array at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = from_str<Pair>(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().fmt();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().fmt(), c.error);
    }
  }
}

}  // namespace
}  // namespace talvo::json
