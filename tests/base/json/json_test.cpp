#include "base/json/json.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/read_buf.h"

namespace talvo::json {

// A small record family in the shape every stored record takes.
enum class Color { red, dark_blue };
constexpr EnumName<Color> kColors[] = {{"red", Color::red}, {"dark_blue", Color::dark_blue}};
void decode(const Json& v, Color& out, Reader& r) { decode_enum(v, out, r, kColors, "enum Color"); }

struct Item {
  std::string name;
  std::uint32_t count = 0;
};
void decode(const Json& v, Item& out, Reader& r) {
  Fields f(v, r, "struct Item");
  f.req("name", out.name);
  f.def("count", out.count);
}

struct Rec {
  std::string id;
  std::vector<Item> items;  // older name: "entries"
  std::optional<std::string> note;
  bool flag = true;
  Color color = Color::red;
  Json extra;
};
void decode(const Json& v, Rec& out, Reader& r) {
  Fields f(v, r, "struct Rec");
  f.req("id", out.id);
  f.def("items", out.items, {"entries"});
  f.opt("note", out.note);
  f.def("flag", out.flag);
  f.def("color", out.color);
  f.def("extra", out.extra);
}

namespace {

TEST(JsonRead, DefaultsOptionalsAliasesAndUnknownKeys) {
  auto r = from_str<Rec>(R"({"id":"a","note":null,"unknown":[1,{"x":2}],"entries":[{"name":"n"}]})");
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->id, "a");
  EXPECT_FALSE(r->note.has_value());
  EXPECT_TRUE(r->flag);
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].name, "n");
  EXPECT_EQ(r->items[0].count, 0u);
  EXPECT_EQ(r->color, Color::red);

  auto b = from_str<Rec>(R"({"id":"b","color":"dark_blue","note":"x","extra":{"k":1,"k":2}})");
  ASSERT_TRUE(b.has_value()) << b.error().fmt();
  EXPECT_EQ(b->color, Color::dark_blue);
  EXPECT_EQ(*b->note, "x");
  // Free-form values keep the last of repeated keys.
  EXPECT_EQ(b->extra["k"], 2);
}

TEST(JsonRead, ErrorTextsAndPositions) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"note":"x"})", "missing field `id` at line 1 column 12"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 18"},
      {R"({"id":"a","items":[],"entries":[]})", "duplicate field `items` at line 1 column 33"},
      {R"({"id":"a","color":"blue"})",
       "unknown variant `blue`, expected `red` or `dark_blue` at line 1 column 24"},
      {R"({"id":"a","flag":null})", "invalid type: null, expected a boolean at line 1 column 21"},
      {R"({"id":"a","flag":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 22"},
      {"{\"id\":\"a\",\n \"items\":[{\"name\":\"n\"},\n  {\"name\":\"m\",\"count\":-3}]}",
       "invalid value: integer `-3`, expected u32 at line 3 column 24"},
      {"{\"id\":\"a\",\"items\":[{\"name\":\"n\"},{}]}", "missing field `name` at line 1 column 34"},
      {R"({"id":"a","items":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"([])", "invalid type: sequence, expected struct Rec at line 1 column 2"},
      {R"({"id":"a"}})", "trailing characters at line 1 column 11"},
      {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {R"({id:1})", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = from_str<Rec>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().fmt(), c.message) << c.text;
  }
}

TEST(JsonRead, NumbersStayApart) {
  Reader r;
  std::uint64_t u = 0;
  decode(Json::parse("18446744073709551615"), u, r);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(u, 18446744073709551615ull);

  std::int32_t i = 0;
  decode(Json::parse("2147483648"), i, r);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->message, "invalid value: integer `2147483648`, expected i32");

  Reader r2;
  std::uint32_t small = 0;
  decode(Json::parse("1.5"), small, r2);
  EXPECT_EQ(r2.error()->message, "invalid type: floating point `1.5`, expected u32");

  Reader r3;
  std::uint32_t built = 0;
  decode(Json(7), built, r3);  // a value built in code holds the number signed
  EXPECT_TRUE(r3.ok());
  EXPECT_EQ(built, 7u);

  Reader r4;
  double d = 0;
  decode(Json::parse("3"), d, r4);
  EXPECT_TRUE(r4.ok());
  EXPECT_EQ(d, 3.0);
}

TEST(JsonRead, RecursionLimit) {
  const std::string ok(127, '[');
  auto fine = parse(ok + std::string(127, ']'));
  EXPECT_TRUE(fine.has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto refused = parse(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().fmt(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonRead, RepeatedKeysAreTrackedPerObject) {
  auto doc = parse(R"({"a":[{"x":1,"x":2},{"x":3}],"b":{"y":1}})");
  ASSERT_TRUE(doc.has_value());
  const Json& root = doc->root();
  const auto* first = doc->repeated_keys(root["a"][0]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, std::vector<std::string>{"x"});
  EXPECT_EQ(doc->repeated_keys(root["a"][1]), nullptr);
  EXPECT_EQ(doc->repeated_keys(root), nullptr);
  EXPECT_EQ(root["a"][0]["x"], 2);
  // The notes survive moving the document.
  Doc moved = std::move(*doc);
  EXPECT_NE(moved.repeated_keys(moved.root()["a"][0]), nullptr);
}

// Every object in `v` with the JSON pointer that reaches it.
void objects_in(const Json& v, const std::string& at, std::vector<std::pair<std::string, const Json*>>& out) {
  if (v.is_object()) {
    out.emplace_back(at, &v);
    for (const auto& [k, m] : v.items()) objects_in(m, at + "/" + k, out);
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) objects_in(v[i], at + "/" + std::to_string(i), out);
  }
}

// A repeated key replaces the first value whole, and the notes of what it replaced go with it: the
// notes of every object always name exactly the keys repeated in that object as it stands.
TEST(JsonRead, RepeatedKeysAtEveryDepth) {
  struct Case {
    std::string text;
    std::map<std::string, std::vector<std::string>> repeats;  // JSON pointer -> keys
  };
  // Enough sibling objects with repeats that the array holding them moves while it grows.
  std::string many = "[";
  std::map<std::string, std::vector<std::string>> many_repeats;
  for (int i = 0; i < 40; ++i) {
    if (i) many += ',';
    many += i % 2 ? R"({"x":1,"x":{"y":1,"y":2}})" : R"({"z":[]})";
    if (i % 2) {
      many_repeats["/" + std::to_string(i)] = {"x"};
      many_repeats["/" + std::to_string(i) + "/x"] = {"y"};
    }
  }
  many += "]";
  const Case cases[] = {
      {R"({"k":1,"k":2})", {{"", {"k"}}}},
      {R"({"k":1,"k":2,"k":3,"j":1,"j":[]})", {{"", {"k", "j"}}}},
      {R"([{"x":1,"x":2},{"x":3}])", {{"/0", {"x"}}}},
      {R"({"r":1,"r":2,"n":{"r":1,"r":2,"n":{"r":1,"r":2}}})", {{"", {"r"}}, {"/n", {"r"}}, {"/n/n", {"r"}}}},
      // The first value held a repeat deeper down and is replaced by a scalar.
      {R"({"a":{"b":{"k":1,"k":2}},"a":5})", {{"", {"a"}}}},
      {R"({"a":{"k":1,"k":2},"a":{"j":1}})", {{"", {"a"}}}},
      {R"({"a":{"k":1,"k":2},"a":{"k":1,"k":2}})", {{"", {"a"}}, {"/a", {"k"}}}},
      {R"({"a":[{"x":1,"x":2}],"a":[{"y":1},{"x":1,"x":2}]})", {{"", {"a"}}, {"/a/1", {"x"}}}},
      {R"({"x":[{"y":{"z":1,"z":2}}],"x":[{"y":{"w":1}}]})", {{"", {"x"}}}},
      {R"({"a":{"b":{"c":1,"c":2},"b":3,"d":{"e":1,"e":2}},"a":{"f":{"g":1,"g":2}}})",
       {{"", {"a"}}, {"/a/f", {"g"}}}},
      {R"({"a":{"a":{"a":1,"a":2},"a":3},"a":4})", {{"", {"a"}}}},
      {R"({"a":{"k":1,"k":2},"b":1,"b":2})", {{"", {"b"}}, {"/a", {"k"}}}},
      {R"([[{"p":1,"p":2}],[{},{"q":1,"q":1}],{"r":{"s":1,"s":2}}])",
       {{"/0/0", {"p"}}, {"/1/1", {"q"}}, {"/2/r", {"s"}}}},
      {R"({"params":{"a":{"b":{"k":1,"k":2}},"a":5},"id":"x"})", {{"/params", {"a"}}}},
      {many, many_repeats},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text << ": " << doc.error().fmt();
    std::vector<std::pair<std::string, const Json*>> objects;
    objects_in(doc->root(), "", objects);
    for (const auto& [at, obj] : objects) {
      const auto* got = doc->repeated_keys(*obj);
      auto want = c.repeats.find(at);
      if (want == c.repeats.end()) {
        EXPECT_EQ(got, nullptr) << c.text << " at \"" << at << "\"";
      } else if (got == nullptr) {
        ADD_FAILURE() << c.text << " at \"" << at << "\": no repeats noted";
      } else {
        EXPECT_EQ(*got, want->second) << c.text << " at \"" << at << "\"";
      }
    }
    for (const auto& [at, keys] : c.repeats) {
      EXPECT_TRUE(std::ranges::any_of(objects, [&](const auto& o) { return o.first == at; }))
          << c.text << ": no object at \"" << at << "\"";
    }
  }
  // A record refuses the repeat in its own members and keeps the last value in a free-form one.
  auto rec = from_str<Rec>(R"({"id":"a","extra":{"a":{"b":{"k":1,"k":2}},"a":5}})");
  ASSERT_TRUE(rec.has_value()) << rec.error().fmt();
  EXPECT_EQ(rec->extra, Json::parse(R"({"a":5})"));
  auto twice = from_str<Rec>(R"({"items":[{"name":"x","name":"y"}],"items":[],"id":"a"})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().fmt(), "duplicate field `items` at line 1 column 45");
}

TEST(JsonRead, ValueBudget) {
  // Four values: the array, the two objects and the number; keys are not values.
  const std::string text = R"([{},{"k":1}])";
  EXPECT_TRUE(parse(text, {.max_values = 4}).has_value());
  EXPECT_TRUE(parse(text).has_value());
  auto over = parse(text, {.max_values = 3});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().fmt(), "too many values: a document may hold at most 3");
}

TEST(JsonWrite, CompactPrettyAndInvalidUtf8) {
  OJson rec;
  rec["zeta"] = 1;
  rec["alpha"] = OJson::array();
  rec["mid"] = {{"b", 2}, {"a", true}};
  EXPECT_EQ(dump(rec), R"({"zeta":1,"alpha":[],"mid":{"b":2,"a":true}})");
  EXPECT_EQ(dump_pretty(rec),
            "{\n  \"zeta\": 1,\n  \"alpha\": [],\n  \"mid\": {\n    \"b\": 2,\n    \"a\": true\n  }\n}");

  Json sorted = {{"zeta", 1}, {"alpha", nullptr}};
  EXPECT_EQ(dump(sorted), R"({"alpha":null,"zeta":1})");

  Json bad = std::string("ok\xC3(\x01");
  EXPECT_EQ(dump(bad), "\"ok\xEF\xBF\xBD(\\u0001\"");
  EXPECT_EQ(quote("ok\xC3(\x01\"\\\t"), "\"ok\xEF\xBF\xBD(\\u0001\\\"\\\\\\t\"");
  EXPECT_EQ(quote("\xE2\x80\xA6"), "\"\xE2\x80\xA6\"");
  EXPECT_EQ(dump(Json(12.0)), "12.0");
}

// Drives the streaming writer over a document the way a record writer does: leaves one by one,
// and each subtree under a key named "whole" handed over as one library value.
void stream(PrettyWriter& w, const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::object:
      w.begin_object();
      for (const auto& [key, item] : v.items()) {
        w.key(key);
        if (key == "whole")
          w.value(Json(item));
        else
          stream(w, item);
      }
      w.end_object();
      return;
    case OJson::value_t::array:
      w.begin_array();
      for (const auto& item : v) stream(w, item);
      w.end_array();
      return;
    case OJson::value_t::string: return w.string(v.get_ref<const std::string&>());
    case OJson::value_t::boolean: return w.boolean(v.get<bool>());
    case OJson::value_t::number_unsigned: return w.number(v.get<std::uint64_t>());
    case OJson::value_t::number_integer: return w.number(v.get<std::int64_t>());
    case OJson::value_t::null: return w.null();
    default: return w.value(v);
  }
}

// Texts the library writes in every way it has: plain, multi-byte, escaped, control characters,
// invalid UTF-8 (replaced) and a replacement character of its own.
const std::vector<std::string>& odd_texts() {
  static const std::vector<std::string> texts = {
      "",
      "plain words",
      "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80",  // valid multi-byte UTF-8
      "quote \" backslash \\ slash /",
      std::string("ctl \x01\x1f\b\f\n\r\t \x7f nul ", 21) + '\0' + "end",
      "lone \xFF byte",
      "cut at the end \xE2\x82",
      "overlong \xC0\xAF and surrogate \xED\xA0\x80",
      "bad \xC3( then fine \xC3\xA9",
      "\xEF\xBF\xBD already a replacement",
  };
  return texts;
}

TEST(JsonWrite, StreamedPrettyTextIsTheLibrarysText) {
  std::vector<OJson> docs = {
      OJson::object(),
      OJson::array(),
      OJson("top-level text"),
      OJson(nullptr),
      OJson{
          {"empty_object", OJson::object()},
          {"empty_array", OJson::array()},
          {"nested_empties", OJson::array({OJson::object(), OJson::array(), OJson::array({OJson::array()})})},
          {"numbers", OJson::array({0, -1, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::uint64_t>::max(), 1.5, -0.25, 1e300, 12.0})},
          {"flags", OJson::array({true, false, nullptr})},
          {"deep", {{"a", {{"b", {{"c", OJson::array({1, {{"d", "e"}}})}}}}}}},
          // Keys in sorted order: a library value keeps its keys sorted.
          {"whole", {{"alpha", "first"}, {"zeta", {{"m", OJson::array({1, 2.5, OJson::object()})}}}}}},
  };
  OJson texts = OJson::object();
  for (const auto& t : odd_texts()) {
    docs.emplace_back(t);
    texts[t] = OJson::array({t, {{"whole", t}}});
  }
  docs.push_back(texts);
  docs.push_back(OJson::array({texts, OJson{{"inner", texts}}}));

  for (const auto& doc : docs) {
    std::string out = "kept ";
    PrettyWriter w(out);
    stream(w, doc);
    EXPECT_EQ(out, "kept " + dump_pretty(doc)) << dump(doc);
  }
}

// Every copy of `v` with one of its values (itself, a member, an element, at any depth) handed
// over as its written text.
std::vector<Json> with_one_written(const Json& v) {
  std::vector<Json> out{written(dump(v))};
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      for (auto& inner : with_one_written(member)) {
        Json copy = v;
        copy[key] = std::move(inner);
        out.push_back(std::move(copy));
      }
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      for (auto& inner : with_one_written(v[i])) {
        Json copy = v;
        copy[i] = std::move(inner);
        out.push_back(std::move(copy));
      }
    }
  }
  return out;
}

// `v` with every member and element (not itself) handed over as its written text.
Json all_written(const Json& v) {
  Json out = v;
  if (v.is_object()) {
    for (auto& [key, member] : out.items()) member = written(dump(member));
  } else if (v.is_array()) {
    for (auto& item : out) item = written(dump(item));
  }
  return out;
}

TEST(JsonWrite, CompactTextIsTheLibrarysAndWrittenTextsSpliceInPlace) {
  const auto library = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::vector<Json> docs = {
      Json::object(),
      Json::array(),
      Json(nullptr),
      Json(true),
      Json(false),
      Json(0),
      Json(-1),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(1.5),
      Json(-0.25),
      Json(1e300),
      Json(12.0),
      Json(0.1),
      Json(-0.0),
      Json(std::numeric_limits<double>::quiet_NaN()),
      Json(std::numeric_limits<double>::infinity()),
      Json{{"empty_object", Json::object()},
           {"empty_array", Json::array()},
           {"nested_empties", Json::array({Json::object(), Json::array(), Json::array({Json::array()})})},
           {"numbers", Json::array({0, -7, std::numeric_limits<std::int64_t>::max(), 2.5, -1e-9})},
           {"flags", Json::array({true, false, nullptr})},
           {"deep", {{"a", {{"b", {{"c", Json::array({1, {{"d", "e"}}})}}}}}}}},
      // A binary value of no subtype of ours is written as the library writes it.
      Json::binary({1, 2, 255}),
      Json::binary({7}, 3),
  };
  Json texts = Json::object();
  for (const auto& t : odd_texts()) {
    docs.emplace_back(t);
    texts[t] = Json::array({t, {{"inner " + t, t}}});
  }
  docs.push_back(texts);
  docs.push_back(Json::array({texts, Json{{"inner", texts}}}));

  for (const auto& doc : docs) {
    const std::string expected = library(doc);
    EXPECT_EQ(dump(doc), expected);
    for (const auto& variant : with_one_written(doc)) EXPECT_EQ(dump(variant), expected) << expected;
    EXPECT_EQ(dump(all_written(doc)), expected);
    // Written texts nested in a written text's neighbours, two levels down.
    Json twice = all_written(doc);
    if (twice.is_object() || twice.is_array()) {
      for (auto& item : twice) {
        if (is_written(item)) continue;
        item = all_written(item);
      }
    }
    EXPECT_EQ(dump(twice), expected);
  }

  // A written text is copied, never read: what it says is not looked at.
  EXPECT_TRUE(is_written(written("[1,2]")));
  EXPECT_FALSE(is_written(Json::array({1, 2})));
  EXPECT_FALSE(is_written(Json::binary({1, 2})));
  EXPECT_EQ(dump(Json{{"b", written("{\"z\":[1,\"x\"]}")}, {"a", 1}}), R"({"a":1,"b":{"z":[1,"x"]}})");
  // Its bytes weigh like a text's.
  EXPECT_GE(weight(written(quote(std::string(1000, 'x')))), 1000u);
}

TEST(JsonRead, ExpectedVariantLists) {
  EXPECT_EQ(expected_variants({"a"}), "`a`");
  EXPECT_EQ(expected_variants({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(expected_variants({"a", "b", "c"}), "one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace talvo::json

namespace talvo::json {
namespace {

// `a` and `b` hold the same values of the same kinds (an unsigned 1 and a signed 1 are equal to
// the library, not here), and each object notes the same repeated keys.
void expect_same(const Doc& da, const Json& a, const Doc& db, const Json& b, const std::string& at,
                 const std::string& name) {
  ASSERT_EQ(a.type(), b.type()) << name << " at \"" << at << "\"";
  if (a.is_object()) {
    const auto* ra = da.repeated_keys(a);
    const auto* rb = db.repeated_keys(b);
    EXPECT_EQ(ra ? *ra : std::vector<std::string>{}, rb ? *rb : std::vector<std::string>{})
        << name << " at \"" << at << "\"";
    ASSERT_EQ(a.size(), b.size()) << name << " at \"" << at << "\"";
    for (const auto& [k, m] : a.items()) {
      ASSERT_TRUE(b.contains(k)) << name << " at \"" << at << "\": no " << k;
      expect_same(da, m, db, b[k], at + "/" + k, name);
    }
  } else if (a.is_array()) {
    ASSERT_EQ(a.size(), b.size()) << name << " at \"" << at << "\"";
    for (std::size_t i = 0; i < a.size(); ++i)
      expect_same(da, a[i], db, b[i], at + "/" + std::to_string(i), name);
  } else if (a.is_number_float()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << name << " at \"" << at << "\": " << x << " vs " << y;
  } else {
    EXPECT_EQ(a, b) << name << " at \"" << at << "\"";
  }
}

// Texts of a megabyte or more are parsed another way; they must come out as the short ones do:
// the same values of the same kinds, the same repeated keys, the same refusals at the same
// places. Each text is made long with blanks after it, read once as it is and once from a read
// buffer where the bytes after it may be read.
TEST(JsonRead, LongTextsParseAsShortOnes) {
  std::string deep;
  for (std::size_t i = 0; i < kMaxDepth + 1; ++i) deep += "[";
  std::string escapes(std::size_t{2} << 20, 'x');
  for (std::size_t at = 0; at + 2 < escapes.size(); at += 97) escapes.replace(at, 2, "\\n");
  const struct {
    const char* name;
    std::string text;
    std::size_t max_values = std::numeric_limits<std::size_t>::max();
  } cases[] = {
      {"nested", R"({"a":[1,-2,3.5,true,false,null,"x",[],{}],"b":{"c":{"d":[[]]}}})"},
      {"numbers",
       "[0,-1,9223372036854775807,9223372036854775808,18446744073709551615,"
       "-9223372036854775808,0.1,1E2,-0.0,-1e-400,1.5e-400,2.5e+10]"},
      {"numbers past 64 bits", "[18446744073709551616,-9223372036854775809,1e400]"},
      {"strings", R"(["","a\"b\\c\/d\b\f\n\r\t","\u00e9\u4e2d\ud83d\ude00","\u0000","é中😀"])"},
      {"scalars", "\"just a string\""},
      {"repeated keys", R"({"k":1,"k":2,"n":{"r":1,"r":{"x":1,"x":2}},"a":{"b":{"k":1,"k":2}},"a":5})"},
      {"a byte order mark", "\xEF\xBB\xBF{\"a\":1}"},
      {"a comma before the brace", R"({"a":1,})"},
      {"no comma", "[1 2]"},
      {"no colon", R"({"a" 1})"},
      {"a lone surrogate", R"(["\ud800"])"},
      {"a control character", "[\"bad \x01\"]"},
      {"invalid UTF-8", "[\"\xff\"]"},
      {"a leading zero", "[01]"},
      {"trailing characters", R"({"a":1} x)"},
      {"too deep", deep},
      {"over the value budget", "[1,2,3,4]", 3},
  };
  const std::string blanks(std::size_t{1} << 20, ' ');
  for (const auto& c : cases) {
    const ParseLimits limits{.max_values = c.max_values};
    const auto short_doc = parse(c.text, limits);
    const std::string long_text = c.text + blanks;
    ReadBuf buf;
    std::memcpy(buf.room(long_text.size()), long_text.data(), long_text.size());
    buf.commit(long_text.size());
    for (const auto& [how, doc] : {std::pair{"as it is", parse(long_text, limits)},
                                   std::pair{"padded", parse(buf.view(), limits, Tail::padded)}}) {
      const std::string name = std::string(c.name) + ", " + how;
      ASSERT_EQ(doc.has_value(), short_doc.has_value()) << name;
      if (!doc) {
        EXPECT_EQ(doc.error().fmt(), short_doc.error().fmt()) << name;
        continue;
      }
      expect_same(*short_doc, short_doc->root(), *doc, doc->root(), "", name);
    }
  }
  // A long string with escapes all through it.
  auto long_string = parse("\"" + escapes + "\"");
  ASSERT_TRUE(long_string.has_value());
  EXPECT_EQ(long_string->root(), Json::parse("\"" + escapes + "\""));
  // "-0" is the one text read apart: an unsigned 0 in a long text, equal to the signed one.
  auto zero = parse("-0" + blanks);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->root(), Json(0));
}

}  // namespace
}  // namespace talvo::json
