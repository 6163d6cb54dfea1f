/*
 * Checks the one-line JSON form of the holder's messages by running encode and decode against
 * literal texts. Tables hold exact lines, lines that must be accepted or refused, and pieces of
 * error texts; the other tests cover defaults, direction, escaping and nesting depth. A line is
 * decoded into a HoldMsg variant or an error, and the result is then examined through tag_of,
 * std::get or a second encoding. The tests share no state, so each can be changed or run alone.
 */
#include "agents/holder/holder_msg.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace talvo::holder {
namespace {

// Builds an update line that is depth levels deep by wrapping a 0 in depth - 1 arrays. For
// example, nested(3) gives {"t":"update","update":[[0]]}.
std::string nested(std::size_t depth) {
  // The message's own object counts as the first level.
  std::string inner = "0";
  for (std::size_t i = 1; i < depth; ++i) inner = "[" + inner + "]";
  return R"({"t":"update","update":)" + inner + "}";
}

// The comparison is by exact text, so field order counts, and so does writing unset values: an
// empty optional appears as null and a default such as "retry":false is spelled out. Reordering or
// leaving out a field in encode fails here even if decode would still read the line.
TEST(HolderMsg, ExactLines) {
  struct Case {
    HoldMsg msg;
    std::string_view line;
  };
  const Case cases[] = {
      {msg::Cancel{}, R"({"t":"cancel"})"},
      {msg::Background{}, R"({"t":"background"})"},
      {msg::Status{"running"}, R"({"t":"status","status":"running"})"},
      {msg::Settled{true}, R"({"t":"settled","finished":true})"},
      {msg::Steered{42, false}, R"({"t":"steered","id":42,"injected":false})"},
      {msg::CancelItem{}, R"({"t":"cancel_item","session_id":null,"terminal_id":null,"tool_call_id":null})"},
      {msg::ConfigDone{7, true, std::nullopt, Json{{"options", Json::array()}}},
       R"({"t":"config_done","id":7,"ok":true,"message":null,"config":{"options":[]}})"},
      {msg::Error{"boom", std::nullopt}, R"({"t":"error","message":"boom","turn":null})"},
      {msg::Error{"boom", 3}, R"({"t":"error","message":"boom","turn":3})"},
      {msg::Need{"req-1", "session/request_permission", Json::object(), 4},
       R"({"t":"need","id":"req-1","method":"session/request_permission","params":{},"seq":4})"},
      {msg::NeedResolved{9, "cancelled", 5}, R"({"t":"need_resolved","id":9,"status":"cancelled","seq":5})"},
      {msg::Update{Json{{"sessionUpdate", "plan"}}, 6},
       R"({"t":"update","update":{"sessionUpdate":"plan"},"seq":6})"},
      {msg::Prompt{3, {}, false, {}}, R"({"t":"prompt","id":3,"blocks":[],"retry":false,"attachments":[]})"},
      {msg::Hello{.session_id = "s", .status = "idle", .pid = 9, .seq = 12},
       R"({"t":"hello","session_id":"s","status":"idle","pid":9,"live":[],"transcript":[],"needs":[],)"
       R"("commands":[],"config":null,"prompt_caps":{"embedded_context":true},"can_load":false,"steering":false,)"
       R"("seq":12})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(encode(c.msg), c.line);
    auto back = decode(c.line);
    ASSERT_TRUE(back) << back.error().fmt();
    // Encoding the decoded message again shows that no field was lost on the way, without
    // comparing the messages themselves.
    EXPECT_EQ(encode(*back), c.line);
  }
}

// The tag may stand anywhere in the object but must match in case. Unknown fields are skipped,
// repeated ones are refused, and after the object a line ending is accepted while other text is
// not.
TEST(HolderMsg, ReadingRules) {
  struct Case {
    std::string_view line;
    bool ok;
    std::string_view tag;  // when it decodes
  };
  // Leaving a field out differs from giving it badly: prompt may lack retry but not set it to
  // null, and hello may lack prompt_caps but not send it empty. Numbers are strict too: 4294967296
  // is one more than 32 unsigned bits hold, and an id may be neither -1 nor 1.0.
  const Case cases[] = {
      {R"({"t":"cancel","reason":"x"})", true, "cancel"},
      {R"({"id":4,"t":"context_usage"})", true, "context_usage"},
      {R"({"t":"Hello"})", false, ""},
      {R"({"t":"PROMPT","id":1,"blocks":[]})", false, ""},
      {R"({"t":7})", false, ""},
      {R"({"id":7})", false, ""},
      {R"([1,2])", false, ""},
      {R"({"t":"prompt","id":3})", false, ""},
      {R"({"t":"prompt","id":3,"blocks":[],"retry":null})", false, ""},
      {R"({"t":"prompt","id":3,"blocks":[],"extra":{"x":1}})", true, "prompt"},
      {R"({"t":"settled"})", true, "settled"},
      {R"({"t":"hello","session_id":"s","status":"idle","pid":1,"prompt_caps":{}})", false, ""},
      {R"({"t":"hello","session_id":"s","status":"idle","pid":4294967296})", false, ""},
      {R"({"t":"context_usage","id":-1})", false, ""},
      {R"({"t":"context_usage","id":1.0})", false, ""},
      {R"({"t":"status","t":"status","status":"idle"})", false, ""},
      {R"({"t":"status","status":"idle","status":"running"})", false, ""},
      {R"({"t":"status","status":"idle"} x)", false, ""},
      {"{\"t\":\"status\",\"status\":\"idle\"}\r\n", true, "status"},
      {R"({"t":"config_done","id":1,"ok":false,"config":null})", true, "config_done"},
      {R"({"t":"answer","id":null,"result":null})", true, "answer"},
      {R"({"t":"error","message":"m"})", true, "error"},
      {R"({"t":"cancel_item"})", true, "cancel_item"},
      {R"(not json)", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = decode(c.line);
    // On a mismatch this prints whichever side decode gave, the tag of an unexpected success or
    // the error.
    ASSERT_EQ(m.has_value(), c.ok) << (m ? std::string(tag_of(*m)) : m.error().fmt());
    if (m) {
      EXPECT_EQ(tag_of(*m), c.tag);
    }
  }
}

TEST(HolderMsg, DefaultsAndDirections) {
  auto hello = decode(R"({"t":"hello","session_id":"s","status":"idle","pid":1})");
  ASSERT_TRUE(hello);
  // h refers into hello, so hello has to outlive these checks.
  const auto& h = std::get<msg::Hello>(*hello);
  EXPECT_TRUE(h.live.empty() && h.transcript.empty() && h.needs.empty() && h.commands.empty());
  EXPECT_TRUE(h.config.is_null());
  // This flag defaults to true, unlike can_load and steering, so a hello without prompt_caps still
  // reports embedded context.
  EXPECT_TRUE(h.prompt_caps.embedded_context);
  EXPECT_FALSE(h.can_load || h.steering);
  // A hello does not travel towards the holder, whereas the prompt below does.
  EXPECT_FALSE(to_holder(*hello));

  auto prompt = decode(R"({"t":"prompt","id":3,"blocks":[]})");
  ASSERT_TRUE(prompt);
  EXPECT_FALSE(std::get<msg::Prompt>(*prompt).retry);
  EXPECT_TRUE(to_holder(*prompt));

  // A need's id goes back exactly as the agent sent it: a number as a number, a text as a text.
  for (std::string_view line :
       {R"({"t":"answer","id":7,"result":{}})", R"({"t":"answer","id":"7","result":{}})"}) {
    auto a = decode(line);
    ASSERT_TRUE(a);
    EXPECT_EQ(encode(*a), line);
  }
}

// A raw line break inside the text would split the message for a reader that goes line by line, so
// encode has to escape it. Decoding must give back the same characters, the control character
// included.
TEST(HolderMsg, TextStaysOnOneLine) {
  msg::Update u{Json{{"sessionUpdate", "agent_message_chunk"}, {"text", "a\nb\x01"}}};
  auto line = encode(u);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto back = decode(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<msg::Update>(*back).update["text"], "a\nb\x01");
}

// The outer object plus 126 arrays makes 127 levels, the deepest line accepted; one more array is
// refused.
TEST(HolderMsg, NestingLimit) {
  EXPECT_TRUE(decode(nested(127)));
  EXPECT_FALSE(decode(nested(128)));
}

// Only a part of each error text is searched for, so the wording around it may change without
// breaking the test.
TEST(HolderMsg, ErrorsNameTheFault) {
  struct Case {
    std::string_view line;
    std::string_view text;
  };
  const Case cases[] = {
      {R"({"t":"prompt","id":3})", "missing field `blocks`"},
      {R"({"t":"nope"})", "unknown variant `nope`"},
      {R"({"t":"status","status":"a","status":"b"})", "duplicate field `status`"},
      {R"({"t":"steered","id":1,"injected":"yes"})", "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = decode(c.line);
    // Fatal on purpose, because the next line reads the error and needs one to be there.
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().fmt().find(c.text), std::string::npos) << m.error().fmt();
  }
}

}  // namespace
}  // namespace talvo::holder
