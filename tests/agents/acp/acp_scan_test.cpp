#include "agents/acp/acp_scan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agents/acp/acp.h"
#include "support/json_tree.h"

namespace talvo::acp {
namespace {

using testing::same_tree;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(AcpScan, ChecksAndBuildsValuesAsTheCodecReadsThem) {
  enum Verdict { valid, invalid, left_to_codec };
  struct Case {
    std::string text;
    Verdict verdict;
  };
  const Case cases[] = {
      // Numbers keep the codec's types and limits.
      {"0", valid},
      {"-0", valid},
      {"7", valid},
      {"-7", valid},
      {"1.0", valid},
      {"1E2", valid},
      {"-1.5e-3", valid},
      {"123456789012345678", valid},
      {"9223372036854775807", valid},
      {"-9223372036854775808", valid},
      {"-9223372036854775809", valid},  // beyond signed: a double
      {"18446744073709551615", valid},
      {"18446744073709551616", valid},  // beyond unsigned: a double
      {"1e-400", valid},                // underflows to zero
      {"1e400", invalid},               // not finite
      {"-1e400", invalid},
      {"01", invalid},
      {"1.", invalid},
      {".5", invalid},
      {"1e", invalid},
      {"+1", invalid},
      {"-", invalid},
      {"NaN", invalid},
      // Strings: escapes, surrogates, UTF-8.
      {R"("a\"b\\c\/d\b\f\n\r\t")", valid},
      {R"("\u00e9\u20AC\ud83d\ude00\u0000")", valid},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"", valid},
      {R"("\ud83d")", invalid},        // a high surrogate alone
      {R"("\ud83d\u0041")", invalid},  // followed by no low one
      {R"("\ude00")", invalid},        // a low surrogate alone
      {R"("\x")", invalid},
      {R"("\u12")", invalid},
      {"\"\xc0\x80\"", invalid},          // overlong
      {"\"\xed\xa0\x80\"", invalid},      // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", invalid},  // past U+10FFFF
      {"\"\xe2\x82\"", invalid},          // cut short
      {"\"\xff\"", invalid},
      {"\"a\tb\"", invalid},  // a raw control character
      {"\"abc", invalid},
      // Structure.
      {R"({"a":[1,{"b":null}],"c":true,"d":false})", valid},
      {R"( { "a" : 1 , "b" : [ ] } )", valid},
      {R"({"a":1,"a":{"x":2}})", valid},  // a repeated key keeps its last value
      {"{}", valid},
      {"[]", valid},
      {R"({"a":1,})", invalid},
      {"[1,]", invalid},
      {R"({"a" 1})", invalid},
      {R"({1:2})", invalid},
      {"[1 2]", invalid},
      {"{} {}", invalid},
      {"tru", invalid},
      {"nul", invalid},
      {"", invalid},
      {nested(scan::kMaxDepth), valid},
      {nested(scan::kMaxDepth + 1), left_to_codec},  // deep, yet the codec reads it
      {nested(200), left_to_codec},                  // the codec refuses this one itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const bool checked = scan::check(c.text);
    auto doc = json::parse(c.text);
    switch (c.verdict) {
      case valid:
        ASSERT_TRUE(checked);
        ASSERT_TRUE(doc) << doc.error().fmt();
        EXPECT_TRUE(same_tree(scan::build(c.text), doc->root()))
            << scan::build(c.text).dump() << " vs " << doc->root().dump();
        break;
      case invalid:
        EXPECT_FALSE(checked);
        EXPECT_FALSE(doc);
        break;
      case left_to_codec: EXPECT_FALSE(checked); break;
    }
  }
}

// Whatever path a line takes, Rpc::read makes of it what Rpc::parse does, and the quick path is
// taken for the usual shapes.
TEST(AcpScan, ReadsLinesAsParseDoes) {
  struct Case {
    std::string line;
    bool quick;  // whether the line is read without the general codec
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})",
       true},
      {R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":{"x":1}})", true},
      {R"({"jsonrpc":"2.0","id":1.0,"result":{}})", true},
      {R"({"jsonrpc":"2.0","id":"1","result":null})", true},
      {R"({"jsonrpc":"2.0","id":-3,"error":{"code":-32000,"message":"no"}})", true},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"result":[]})", true},
      {R"({"jsonrpc":"2.0","id":{"a":[1]},"method":"m"})", true},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", true},  // a null id: a notification
      {R"({"jsonrpc":"2.0","method":"m","params":null})", true},
      {R"({"jsonrpc":"2.0","method":null,"id":4,"result":1})", true},
      // Keys and quotes inside strings, escaped keys, nested look-alikes.
      {R"({"jsonrpc":"2.0","method":"n","params":{"method":"session/update","id":9,"x":"\"method\":\"m\""}})",
       true},
      {R"({"jsonrpc":"2.0","m\u0065thod":"session/update","params":{}})", true},
      {R"({"jsonrpc":"2.0","method":"a\"b","params":"\\"})", true},
      {R"({"jsonrpc":"2.0","method":"\u005fsession/update"})", true},
      {R"({"jsonrpc":"2.0","extra":{"id":1,"method":"x"},"id":5,"result":{}})", true},
      {R"({"jsonrpc":"2.0","extra":1,"extra":2,"method":"m"})", true},  // other keys may repeat
      {" \t{ \"jsonrpc\" : \"2.0\" , \"method\" : \"m\" , \"params\" : [ 1 , 2 ] } \t", true},
      {R"({"jsonrpc":"1.0","method":"m"})", true},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"t\":\"\xc3\xa9\"}}", true},
      // Left to the codec, which refuses or reads them.
      {R"({"jsonrpc":"2.0","id":1,"id":2,"result":{}})", false},
      {R"({"jsonrpc":"2.0","method":"m","method":"m"})", false},
      {R"({"jsonrpc":"2.0","params":null,"params":{}})", false},
      {R"({"jsonrpc":"2.0","jsonrpc":"2.0"})", false},
      {R"({"id":1,"result":{}})", false},
      {R"({"jsonrpc":null,"method":"m"})", false},
      {R"({"jsonrpc":2,"method":"m"})", false},
      {R"({"jsonrpc":"2.0","method":3})", false},
      {R"({"jsonrpc":"2.0","method":["m"]})", false},
      {R"([{"jsonrpc":"2.0","method":"m"}])", false},
      {R"("jsonrpc")", false},
      {"not json", false},
      {R"({"jsonrpc":"2.0","method":"m")", false},
      {R"({"jsonrpc":"2.0","method":"m","params":{"a":1})", false},
      {R"({"jsonrpc":"2.0","method":"m"} x)", false},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}", false},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"t\":\"\xed\xa0\x80\"}}", false},
      {R"({"jsonrpc":"2.0","method":"m","params":{"n":1e400}})", false},
      {"\xef\xbb\xbf{\"jsonrpc\":\"2.0\",\"method\":\"m\"}", false},  // a byte order mark
      {R"({"jsonrpc":"2.0","method":"m","params":)" + nested(100) + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The line sits inside a larger text, as a line does inside one read.
    const auto text = std::make_shared<const std::string>("xx\n" + c.line + "\nyy");
    const auto full = Rpc::parse(c.line);
    Rpc quick;
    EXPECT_EQ(detail::read_fast(quick, text, 3, c.line.size()), c.quick);
    const auto read = Rpc::read(text, 3, c.line.size());
    ASSERT_EQ(read.has_value(), full.has_value());
    if (!full) {
      EXPECT_EQ(read.error().fmt(), full.error().fmt());
      continue;
    }
    EXPECT_EQ(read->jsonrpc, full->jsonrpc);
    EXPECT_EQ(read->method, full->method);
    ASSERT_EQ(read->id.has_value(), full->id.has_value());
    if (full->id) {
      EXPECT_TRUE(same_id(*read->id, *full->id) && read->id->type() == full->id->type());
    }
    EXPECT_EQ(is_incoming(*read), is_incoming(*full));
    EXPECT_EQ(read->is_request(), full->is_request());
    EXPECT_EQ(read->is_notification(), full->is_notification());
    for (const auto& [got, want] :
         {std::pair{&read->params, &full->params}, std::pair{&read->result, &full->result},
          std::pair{&read->error, &full->error}}) {
      ASSERT_EQ(got->has_value(), want->has_value());
      if (want->has_value()) {
        EXPECT_TRUE(same_tree(**got, **want)) << (*got)->dump();
      }
    }
    EXPECT_EQ(read->to_line(), full->to_line());
  }
}

// A string's bytes are looked at sixteen at a time, and the last of a line's bytes through the
// sixteen that end it: wherever a string ends in the line, and whatever its last bytes are, a line
// reads as the full parse reads it, and nothing past the line counts (its neighbours in the read
// are a quote and a backslash).
TEST(AcpScan, StringsReadAlikeWhereverTheyEndInTheLine) {
  const std::string contents[] = {
      "",
      "abc",
      "a string longer than sixteen bytes",
      R"(a\"b)",
      R"(\\)",
      R"(\u00e9)",
      R"(\ud83d\ude00)",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      // Not a message: the full parse refuses each of these.
      "\xff",
      "\xc3",
      "\xed\xa0\x80",
      "a\x01",
      R"(\x)",
      R"(\u12)",
      R"(\ud800)",
  };
  for (const std::string& content : contents) {
    for (std::size_t pad = 0; pad <= 20; ++pad) {
      const std::string tail = std::string(pad, ' ') + "}";
      const std::string lines[] = {
          R"({"jsonrpc":"2.0","method":")" + content + "\"" + tail,
          R"({"jsonrpc":")" + content + "\"" + tail,
          R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":)"
          R"("agent_message_chunk","content":{"type":"text","text":")" +
              content + "\"}}" + tail + "}",
          // Cut short inside the string: never a message.
          R"({"jsonrpc":"2.0","method":")" + content + std::string(pad, 'x'),
      };
      for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const auto text = std::make_shared<const std::string>("x\"\n" + line + "\"\\");
        const auto full = Rpc::parse(line);
        const auto read = Rpc::read(text, 3, line.size());
        ASSERT_EQ(read.has_value(), full.has_value());
        if (!full) {
          EXPECT_EQ(read.error().fmt(), full.error().fmt());
          continue;
        }
        EXPECT_EQ(read->to_line(), full->to_line());
        EXPECT_EQ(read->method, full->method);
        EXPECT_EQ(read->jsonrpc, full->jsonrpc);
      }
    }
  }
}

// A check finds where strings stop in bits made for 64 bytes at a time, and looks at text beyond
// ASCII a run at a time: wherever a string starts and ends against those 64 bytes and the end of
// the text, and whatever its text beyond ASCII is followed by, the check says what the codec
// says.
TEST(AcpScan, ChecksStringsAsTheCodecWhereverTheirBytesFall) {
  const std::string contents[] = {
      "plain",
      "caf\xc3\xa9 \xe2\x82\xac then \\n and \\u00e9 after",       // an escape after text beyond ASCII
      "\xf0\x9f\x9a\x80\\\"",                                      // an escaped quote right after it
      "long text \xc3\xa9 before a sequence cut short \xe2\x82",   // refused
      "\xc3\xa9\xc3\xa9 and an encoded surrogate \xed\xa0\x80 x",  // refused
      "\xe2\x9c\x93\x01",                                          // a control byte after it: refused
      "\xe2\x9c\x93\x7f\xc3",                                      // cut short at the quote: refused
  };
  for (const std::string& content : contents) {
    for (std::size_t lead = 0; lead <= 66; lead += 3) {
      for (std::size_t fill = 0; fill <= 66; ++fill) {
        const std::string string = "\"" + std::string(fill, 'x') + content + "\"";
        for (const std::string& text :
             {"[" + std::string(lead, ' ') + string + "]", std::string(lead, ' ') + string}) {
          SCOPED_TRACE(text);
          auto doc = json::parse(text);
          ASSERT_EQ(scan::check(text), doc.has_value());
          if (doc) {
            EXPECT_TRUE(same_tree(scan::build(text), doc->root()));
          }
        }
      }
    }
  }
}

TEST(AcpScan, AMemberReadFromTextBehavesAsAValue) {
  const auto text =
      std::make_shared<const std::string>(R"({"jsonrpc":"2.0","method":"m","params":{"a":[1,2],"b":"x"}})");
  auto msg = Rpc::read(text, 0, text->size());
  ASSERT_TRUE(msg);
  // Copies are independent: building one leaves the other as text, and both give the same value.
  Rpc copy = *msg;
  EXPECT_TRUE(copy.params);
  EXPECT_EQ(*msg->params, (Json{{"a", {1, 2}}, {"b", "x"}}));
  (*msg->params)["b"] = "changed";
  EXPECT_EQ(copy.params->at("b"), "x");
  EXPECT_EQ(std::move(copy).params.value_or(Json()), (Json{{"a", {1, 2}}, {"b", "x"}}));
  // Moved out, it is built for the new owner; replaced, the text is gone.
  Json taken = std::move(*msg->params);
  EXPECT_EQ(taken["b"], "changed");
  Rpc other = *Rpc::read(text, 0, text->size());
  other.params = Json(3);
  EXPECT_EQ(other.params, Json(3));
  other.params = std::nullopt;
  EXPECT_FALSE(other.params);
  EXPECT_EQ(other.to_line(), R"({"jsonrpc":"2.0","method":"m"})");
}

}  // namespace
}  // namespace talvo::acp
