/*
 * Pins the text protocol between client and runtime: how one line becomes a Frame, how a Frame
 * becomes a line again, and how the opening handshake is judged. Reading goes through
 * Frame::parse, whose result must match parse_strict whether or not parse_quick could take the
 * line, so the error texts and column numbers here bind both paths. Writing goes through to_line
 * and shared_line, which share one kept text that has to follow later changes to the frame. The
 * expected strings are exact, so a change in key order, spacing or wording shows up as a failure
 * here.
 */
#include "wire/protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/common/error.h"
#include "support/json_tree.h"

namespace talvo::protocol {
namespace {

// Covers what reading tolerates: a request without params gets null, undeclared keys are skipped,
// and the array form stands in for the object form. Each parse is asserted before its frame is
// touched, because the accessors return a pointer that is dereferenced straight away.
TEST(FrameRead, AcceptsEachKindAndDefaults) {
  auto req = Frame::parse(R"({"kind":"req","v":12,"id":"a","method":"snapshot"})");
  ASSERT_TRUE(req.has_value()) << req.error().fmt();
  ASSERT_NE(req->as_req(), nullptr);
  EXPECT_EQ(req->as_req()->id, "a");
  EXPECT_EQ(req->as_req()->method, "snapshot");
  EXPECT_TRUE(req->as_req()->params.is_null());

  // A null data member reads as if it were absent, so writing the frame again drops it. Such an
  // error line is therefore not reproduced byte for byte, unlike one whose data holds a value.
  auto err = Frame::parse(R"({"kind":"err","v":12,"id":"a","code":"io","message":"m","data":null})");
  ASSERT_TRUE(err.has_value()) << err.error().fmt();
  EXPECT_FALSE(err->as_err()->data.has_value());
  EXPECT_EQ(err->to_line(), R"({"kind":"err","v":12,"id":"a","code":"io","message":"m"})");

  // An older client's version is read; the connection loop answers it later.
  auto old = Frame::parse(R"({"kind":"req","v":11,"id":"a","method":"x"})");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->as_req()->v, 11u);

  // Undeclared keys are ignored, even repeated ones.
  auto extra = Frame::parse(R"({"trace":1,"kind":"event","v":12,"method":"x","params":{},"trace":2})");
  ASSERT_TRUE(extra.has_value()) << extra.error().fmt();
  EXPECT_EQ(extra->as_event()->method, "x");

  // The positional form, with a trailing default.
  auto arr = Frame::parse(R"(["req",12,"b","snapshot"])");
  ASSERT_TRUE(arr.has_value()) << arr.error().fmt();
  EXPECT_EQ(arr->as_req()->id, "b");
  EXPECT_TRUE(arr->as_req()->params.is_null());
  auto full = Frame::parse(R"(["req",12,"b","send",{"x":1}])");
  ASSERT_TRUE(full.has_value()) << full.error().fmt();
  EXPECT_EQ(full->as_req()->params["x"], 1);
  auto ev = Frame::parse(R"(["event",12,"x",[1]])");
  ASSERT_TRUE(ev.has_value()) << ev.error().fmt();
  EXPECT_EQ(ev->as_event()->params, Json::parse("[1]"));
}

TEST(FrameRead, RefusesBadLinesWithTheReadersDescription) {
  struct Case {
    const char* line;
    const char* message;
  };
  // The column counts the characters read when the reader gives up, so it points at the end of the
  // offending piece. In the row with "id":7 the text before the digit is 26 characters long and
  // the digit itself is column 27. A missing field is known at the closing brace, hence column 30
  // for the 30-character line without a method. A repeated id is reported once its second value
  // has been read, at column 38, not at the key that ends in column 34.
  const Case cases[] = {
      {"hello", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"kind":"req","v":12,"id":"a","method":"m"} x)", "trailing characters at line 1 column 45"},
      {R"({"kind":"REQ","v":12,"id":"a","method":"m"})",
       "unknown variant `REQ`, expected one of `req`, `res`, `err`, `event` at line 1 column 13"},
      {R"({"v":12,"id":"a","method":"m"})", "missing field `kind` at line 1 column 30"},
      {R"({"kind":"req","v":12,"id":7,"method":"m"})",
       "invalid type: integer `7`, expected a string at line 1 column 27"},
      {R"({"kind":"req","v":12.0,"id":"a","method":"m"})",
       "invalid type: floating point `12.0`, expected u32 at line 1 column 22"},
      {R"({"kind":"req","v":-1,"id":"a","method":"m"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"kind":"req","v":4294967296,"id":"a","method":"m"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"kind":"req","v":12,"id":"a","id":"b","method":"m"})", "duplicate field `id` at line 1 column 38"},
      {R"({"kind":"req","v":12,"id":"a"})", "missing field `method` at line 1 column 30"},
      {R"({"kind":"event","v":12,"method":"x"})", "missing field `params` at line 1 column 36"},
      {R"({"kind":5,"v":12})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"([1,2])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"("req")", "invalid type: string \"req\", expected internally tagged enum Frame at line 1 column 5"},
      {R"(["req",12,"a","m",null,"extra"])",
       "invalid length 6, expected fewer elements in array at line 1 column 31"},
  };
  for (const auto& c : cases) {
    auto f = Frame::parse(c.line);
    ASSERT_FALSE(f.has_value()) << c.line;
    // The kind is checked apart from the text: a line that cannot be read gives the general error
    // kind, whichever of the rows caused it.
    EXPECT_EQ(f.error().kind(), error::Kind::error) << c.line;
    EXPECT_EQ(f.error().fmt(), c.message) << c.line;
  }
}

// Free-form members keep the last of repeated keys at any depth, even when the value they replace
// held repeats of its own.
TEST(FrameRead, RepeatedKeysInsideParams) {
  struct Case {
    const char* line;
    const char* params;
  };
  // In the first row the outer "a" first holds an object with its own repeated "k", then 5. The
  // later value replaces the whole earlier one, so {"a":5} remains with nothing of "b" left over.
  const Case cases[] = {
      {R"({"kind":"req","v":12,"id":"x","method":"snapshot","params":{"a":{"b":{"k":1,"k":2}},"a":5}})",
       R"({"a":5})"},
      {R"({"kind":"req","v":12,"id":"x","method":"m","params":{"a":[{"k":1,"k":2}],"a":[]}})", R"({"a":[]})"},
      {R"({"kind":"req","v":12,"id":"x","method":"m","params":{"a":{"k":[1],"k":{"j":1,"j":2}}}})",
       R"({"a":{"k":{"j":2}}})"},
      {R"({"kind":"event","v":12,"method":"m","params":[{"a":{"b":1,"b":2},"a":3}]})", R"([{"a":3}])"},
  };
  for (const auto& c : cases) {
    auto f = Frame::parse(c.line);
    ASSERT_TRUE(f.has_value()) << c.line << ": " << f.error().fmt();
    // The rows hold requests and events, so a null as_req means an event. A row of another kind
    // would need its own branch here, or as_event would give a null pointer.
    const Json& params = f->as_req() ? f->as_req()->params : f->as_event()->params;
    EXPECT_EQ(params, Json::parse(c.params)) << c.line;
  }
  // A repeated frame member is refused even when its first value held repeats.
  auto twice =
      Frame::parse(R"({"kind":"req","v":12,"id":"x","method":"m","params":{"k":1,"k":2},"params":{}})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().fmt(), "duplicate field `params` at line 1 column 77");
}

// Whichever reader takes a line, Frame::parse gives what the strict reader gives: the same frame,
// down to the number types inside its params, or the same refusal; and the quick reader takes the
// usual frames.
TEST(FrameRead, TheQuickReaderAgreesWithTheStrictOne) {
  // Depth 2 gives "[[]]". The table uses 120 levels, which the quick reader takes, and 200, which
  // it leaves.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // This text alone is as long as the quick reader's size constant, so the frame written around it
  // is sure to exceed it.
  const std::string long_text(detail::kQuickFrameBytes, 'x');
  struct Case {
    std::string line;
    bool quick;
  };
  // The second member says whether parse_quick takes the line itself. False does not mean the line
  // is bad: the error frame and the array form are valid and still go to the strict reader.
  // Numbers sit on both sides of the edge: 18446744073709551615 and -9223372036854775808, the
  // limits of 64-bit integers, are taken, while -0, 1e400 and a 30-digit integer are left.
  const Case cases[] = {
      {R"({"kind":"req","v":12,"id":"7d2c","method":"ping","params":{"n":1}})", true},
      {R"({"kind":"req","v":12,"id":"a","method":"snapshot"})", true},
      {R"({"kind":"req","v":12,"id":"a","method":"m","params":null})", true},
      {R"({"kind":"req","v":11,"id":"a","method":"m","params":[1,-2,3.5,1e2,18446744073709551615,true,null]})",
       true},
      {R"({"kind":"req","v":12,"id":"a","method":"m","params":{"big":9223372036854775808,"neg":-9223372036854775808}})",
       true},
      {R"( {"method":"m","params":{"b":{"c":[]}},"id":"z","v":12,"kind":"req"} )", true},
      {R"({"kind":"req","v":12,"id":"\u00e9\ud83d\ude00","method":"a\"b\\c\/\n","params":{"k\u00e9y":"t\u0000"}})",
       true},
      {"{\"kind\":\"req\",\"v\":12,\"id\":\"\xc3\xa9\xf0\x9f\x98\x80\",\"method\":\"m\"}", true},
      {R"({"ki\u006ed":"req","v":12,"id":"a","method":"m"})", true},
      {R"({"kind":"req","v":12,"id":"a","method":"m","params":{"k":1,"k":2,"j":{"x":1,"x":[3]}}})", true},
      {R"({"kind":"req","v":12,"id":"a","method":"m","trace":{"x":[1]},"body":3})", true},
      {R"({"kind":"res","v":12,"id":"7d2c","body":{"n":1}})", true},
      {R"({"kind":"res","v":12,"id":"a","body":null})", true},
      {R"({"kind":"event","v":12,"method":"agent.status","params":{"agent_id":"a-1","status":"running"}})",
       true},
      {R"({"kind":"req","v":12,"id":"a","method":"m","params":)" + nested(120) + "}", true},
      // Left to the strict reader, which reads or refuses them.
      {R"({"kind":"err","v":12,"id":"a","code":"io","message":"m","data":null})", false},
      {R"(["req",12,"b","send",{"x":1}])", false},
      {R"({"kind":"req","v":12,"id":"a","method":"m","params":{"n":-0}})", false},
      {R"({"kind":"req","v":12,"id":"a","method":"m","params":{"n":-0.0}})", false},
      {R"({"kind":"req","v":12,"id":"a","method":"m","trace":1,"trace":2})", false},
      {R"({"kind":"req","v":12,"id":"a","id":"b","method":"m"})", false},
      {R"({"kind":"req","kind":"req","v":12,"id":"a","method":"m"})", false},
      {R"({"kind":"req","v":12,"id":"x","method":"m","params":{"k":1},"params":{}})", false},
      {R"({"kind":"req","v":12.0,"id":"a","method":"m"})", false},
      {R"({"kind":"req","v":-1,"id":"a","method":"m"})", false},
      {R"({"kind":"req","v":4294967296,"id":"a","method":"m"})", false},
      {R"({"kind":"req","v":null,"id":"a","method":"m"})", false},
      {R"({"kind":"req","v":12,"id":7,"method":"m"})", false},
      {R"({"kind":"REQ","v":12,"id":"a","method":"m"})", false},
      {R"({"kind":5,"v":12})", false},
      {R"({"v":12,"id":"a","method":"m"})", false},
      {R"({"kind":"req","v":12,"id":"a"})", false},
      {R"({"kind":"res","v":12,"id":"a"})", false},
      {R"({"kind":"event","v":12,"method":"x"})", false},
      {R"({"kind":"req","v":12,"id":"a","method":"m"} x)", false},
      {R"({"kind":"req","v":12,"id":"a","method":"m","params":{"n":1e400}})", false},
      {R"({"kind":"req","v":12,"id":"a","method":"m","params":{"n":123456789012345678901234567890}})", false},
      {"{\"kind\":\"req\",\"v\":12,\"id\":\"\xff\",\"method\":\"m\"}", false},
      {"{\"kind\":\"req\",\"v\":12,\"id\":\"a\tb\",\"method\":\"m\"}", false},
      {R"({"kind":"req","v":12,"id":"\ud800","method":"m"})", false},
      {"\xef\xbb\xbf{\"kind\":\"req\",\"v\":12,\"id\":\"a\",\"method\":\"m\"}", false},
      {R"({"kind":"req","v":12,"id":"a","method":"m","params":)" + nested(200) + "}", false},
      {R"({"kind":"req","v":12,"id":"a","method":"m","params":")" + long_text + R"("})", false},
      {R"({"kind":"req","v":12,"id":"a","method":"m")", false},
      {"hello", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Cutting the trace at 200 characters keeps the row with the very long params from flooding a
    // failure message.
    SCOPED_TRACE(c.line.substr(0, 200));
    EXPECT_EQ(detail::parse_quick(c.line).has_value(), c.quick);
    const auto strict = detail::parse_strict(c.line);
    const auto read = Frame::parse(c.line);
    // This has to stop the test on a mismatch, since the steps below open both results as frames
    // or both as errors.
    ASSERT_EQ(read.has_value(), strict.has_value());
    if (!strict) {
      EXPECT_EQ(read.error().fmt(), strict.error().fmt());
      continue;
    }
    EXPECT_EQ(read->kind(), strict->kind());
    EXPECT_EQ(read->to_line(), strict->to_line());
    // Picks the free-form member of a request, response or event. An error frame would fall
    // through to as_event and a null pointer, which is why the call below is guarded by as_err.
    const auto value = [](const Frame& f) -> const Json& {
      if (const Req* q = f.as_req()) return q->params;
      if (const Res* s = f.as_res()) return s->body;
      return f.as_event()->params;
    };
    if (read->as_err() == nullptr) {
      // Equal text is not enough here: a signed 1 and an unsigned 1 print alike, so the trees are
      // compared as well to catch a reader that stores numbers under another type.
      EXPECT_TRUE(testing::same_tree(value(*read), value(*strict))) << value(*read).dump();
    }
  }
}

// A frame of many tiny values costs far more memory than its bytes; past the budget it is refused
// before it is built.
TEST(FrameRead, ValueBudget) {
  // The frame object, its four members and the params array are six values; the rest are `{}`.
  auto frame_of = [](std::size_t values) {
    std::string line = R"({"kind":"req","v":12,"id":"x","method":"m","params":[)";
    // Each element takes at most three bytes, a comma and two braces, so one reservation covers
    // the whole line and a million appends cause no reallocation.
    line.reserve(line.size() + 3 * values);
    for (std::size_t i = 6; i < values; ++i) line += i == 6 ? "{}" : ",{}";
    line += "]}";
    return line;
  };
  // The limit itself is still allowed; one value more is refused below. The two calls together fix
  // the boundary, so an off-by-one in the counting fails one of them.
  auto at = Frame::parse(frame_of(kMaxFrameValues));
  ASSERT_TRUE(at.has_value()) << at.error().fmt();
  EXPECT_EQ(at->as_req()->params.size(), kMaxFrameValues - 6);
  auto over = Frame::parse(frame_of(kMaxFrameValues + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), error::Kind::error);
  EXPECT_EQ(over.error().fmt(), "too many values: a document may hold at most 1000000");
}

TEST(FrameWrite, CompactKindFirstSortedValues) {
  EXPECT_EQ(Frame::err("0", "bad_frame", "m").to_line(),
            R"({"kind":"err","v":12,"id":"0","code":"bad_frame","message":"m"})");
  // The frame's own members keep a fixed order with kind first, but keys inside a value are
  // sorted: build comes before protocol although the struct is filled the other way round.
  EXPECT_EQ(Frame::res("q1", HandshakeOk{12, "100:2000"}.to_json()).to_line(),
            R"({"kind":"res","v":12,"id":"q1","body":{"build":"100:2000","protocol":12}})");
  EXPECT_EQ(Frame::event("events.lagged", Json::object()).to_line(),
            R"({"kind":"event","v":12,"method":"events.lagged","params":{}})");
  // The line break inside the string must come out as the two characters \n. A raw one would split
  // the frame, as a frame is a single line.
  EXPECT_EQ(Frame::req("i\"d", "m", Json{{"z", 1}, {"a", "x\ny"}}).to_line(),
            R"({"kind":"req","v":12,"id":"i\"d","method":"m","params":{"a":"x\ny","z":1}})");
  // An error frame from an Error always carries data, null included.
  EXPECT_EQ(Frame::from_error("7", error::Error::unknown_agent()).to_line(),
            R"({"kind":"err","v":12,"id":"7","code":"unknown_agent","message":"unknown agent","data":null})");
  // Both version numbers travel in data under client and runtime, so the receiver can compare them
  // without picking the sentence apart.
  EXPECT_EQ(
      Frame::from_error("7", error::Error::protocol_mismatch(11, 12, mismatch_message(11, 12))).to_line(),
      R"({"kind":"err","v":12,"id":"7","code":"protocol_mismatch","message":"Upgrade or reopen the )"
      R"(workbench so it matches this runtime.","data":{"client":11,"runtime":12}})");
  // Invalid UTF-8 is written as the replacement character, never refused.
  EXPECT_EQ(Frame::event("x", Json("a\xff")).to_line(),
            "{\"kind\":\"event\",\"v\":12,\"method\":\"x\",\"params\":\"a\xEF\xBF\xBD\"}");
}

TEST(FrameWrite, RoundTripsExactly) {
  // To come back unchanged, these lines must already be in written form: no spaces, sorted keys
  // inside values, and error data that is not null.
  const char* lines[] = {
      R"({"kind":"req","v":12,"id":"a","method":"m","params":{"a":[1,-2,3.5,true,null],"b":{"c":"d"}}})",
      R"({"kind":"res","v":12,"id":"a","body":null})",
      R"({"kind":"err","v":12,"id":"a","code":"dirty","message":"m","data":{"uncommitted":1,"unreferenced":2,"untracked":3}})",
      R"({"kind":"event","v":12,"method":"registry.changed","params":{}})",
  };
  for (const char* line : lines) {
    auto f = Frame::parse(line);
    ASSERT_TRUE(f.has_value()) << line << ": " << f.error().fmt();
    EXPECT_EQ(f->to_line(), line);
  }
}

// A frame's line is written once and kept for every client connection the frame goes to; a
// change made through the mutable accessors, or to a copy, is written afresh.
TEST(FrameWrite, TheKeptLineFollowsChanges) {
  const Frame frame = Frame::event("agent.status", Json{{"agent_id", "a"}, {"status", "running"}});
  const std::string want =
      R"({"kind":"event","v":12,"method":"agent.status","params":{"agent_id":"a","status":"running"}})";
  // The line is fetched before the copy below is made, so the original already holds a kept text.
  // Without this step the copy would have nothing stale to carry and the test would prove less.
  const std::string& kept = frame.shared_line();
  EXPECT_EQ(kept, want);
  // Comparing addresses, not text, shows that the second call returned the same string and did not
  // build an equal one.
  EXPECT_EQ(&frame.shared_line(), &kept) << "written again";
  EXPECT_EQ(frame.to_line(), want);

  Frame copy = frame;
  copy.as_event()->params["status"] = "idle";
  EXPECT_EQ(copy.shared_line(),
            R"({"kind":"event","v":12,"method":"agent.status","params":{"agent_id":"a","status":"idle"}})");
  EXPECT_EQ(frame.to_line(), want);

  Frame req = Frame::req("1", "m", Json::object());
  // Fills the kept line first, so that the change of id afterwards has an old text to replace.
  EXPECT_EQ(req.shared_line(), R"({"kind":"req","v":12,"id":"1","method":"m","params":{}})");
  req.as_req()->id = "2";
  EXPECT_EQ(req.to_line(), R"({"kind":"req","v":12,"id":"2","method":"m","params":{}})");

  // A line written in advance is what the frame writes; moved, it goes with the frame.
  Frame written = Frame::event("x", Json::object(), "the line");
  // The given text is not even valid JSON, which makes it plain that it is passed through as it
  // stands and not rebuilt from the method and params.
  EXPECT_EQ(written.to_line(), "the line");
  const Frame moved = std::move(written);
  EXPECT_EQ(moved.shared_line(), "the line");
  // The 8 is the length of "the line": a frame's weight has to count the text it keeps on top of
  // its own size.
  EXPECT_GE(moved.weight(), sizeof(Frame) + 8);
}

// Several connections' writers take the line of one shared frame at once: one text for all.
TEST(FrameWrite, OneLineForThreadsThatWriteAFrameAtOnce) {
  const auto frame = std::make_shared<const Frame>(Frame::event("m", Json{{"k", std::string(1000, 'v')}}));
  // Taken from a second, equal frame on purpose. Asking the shared frame would write its line
  // here, and the threads would then find it ready without ever racing to write it.
  const std::string want = Frame::event("m", Json{{"k", std::string(1000, 'v')}}).to_line();
  std::vector<const std::string*> seen(8);
  {
    // The threads join when this block ends, so the pointers are complete before they are read
    // below. Each thread stores into its own element of a vector that is already sized, so they
    // need no lock among themselves.
    std::vector<std::jthread> threads;
    for (auto& s : seen) threads.emplace_back([&frame, &s] { s = &frame->shared_line(); });
  }
  for (const auto* s : seen) {
    // The same address for all eight means that one text was kept, and no thread got a string that
    // another then replaced.
    EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(*s, want);
  }
}

TEST(Handshake, ReadsObjectOrArrayAndFailsWithoutProtocol) {
  // The client name may be missing and is then empty, but protocol is required. The array form is
  // protocol, then client.
  auto h = Handshake::from_params(Json{{"protocol", 12}});
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->protocol, 12u);
  EXPECT_EQ(h->client, "");

  auto a = Handshake::from_params(Json::parse(R"([12,"gui"])"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->client, "gui");

  EXPECT_FALSE(Handshake::from_params(Json{{"client", "gui"}}).has_value());
  EXPECT_FALSE(Handshake::from_params(Json(nullptr)).has_value());
  // A third element is refused, as is a client of the wrong type below; the default stands in for
  // an absent client, not for a bad one.
  EXPECT_FALSE(Handshake::from_params(Json::parse(R"([12,"gui",3])")).has_value());
  EXPECT_FALSE(Handshake::from_params(Json{{"protocol", 12}, {"client", 3}}).has_value());
  EXPECT_EQ((Handshake{12, "gui"}).to_json().dump(), R"({"client":"gui","protocol":12})");
}

TEST(Handshake, MismatchSentences) {
  // The arguments are the client's version, then the runtime's. A newer client, 13 against 12,
  // means the runtime is behind and must restart; an older one, 11 or even 0, means the workbench
  // must be upgraded.
  EXPECT_EQ(mismatch_message(13, 12),
            "Restart runtime to finish upgrade. Agents mid-turn stop; conversations stay.");
  EXPECT_EQ(mismatch_message(11, 12), "Upgrade or reopen the workbench so it matches this runtime.");
  EXPECT_EQ(mismatch_message(0, 12), "Upgrade or reopen the workbench so it matches this runtime.");
  EXPECT_EQ(mismatch_message(13, 12).size(), 76u);
  EXPECT_EQ(mismatch_message(11, 12).size(), 59u);
}

}  // namespace
}  // namespace talvo::protocol
