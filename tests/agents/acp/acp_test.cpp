/*
 * Pins down the JSON-RPC message type behind the ACP conversation: the exact text it writes, what
 * it accepts or refuses when reading, and how a parsed message is classified. Writing and reading
 * are each checked against literal lines, so a matching mistake on both sides cannot cancel out.
 * The sorting test runs its lines through the parser first, so it also depends on how null ids are
 * read. The last tests cover protocol version detection and prompt capabilities.
 */
#include "agents/acp/acp.h"

#include <gtest/gtest.h>

namespace talvo::acp {
namespace {

TEST(AcpRpc, WritesFieldsInOrderAndLeavesAbsentOnesOut) {
  struct Case {
    Rpc msg;
    const char* line;
  };
  // The comparison is on text, so member order and number form count. Params come out with sorted
  // keys (b, a is written a, b), the id 1.0 does not shrink to 1, and a newline is escaped while
  // the accented letter stays raw UTF-8.
  const Case cases[] = {
      {Rpc::notify("session/cancel", Json{{"sessionId", "s"}}),
       R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})"},
      {Rpc::req(7, "session/prompt", Json::object()),
       R"({"jsonrpc":"2.0","id":7,"method":"session/prompt","params":{}})"},
      {Rpc::with_result(Json("abc"), Json::object()), R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {Rpc::err(Json(3), "no such tool"),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"no such tool"}})"},
      {Rpc::req_with_id(Json(1.0), "m", Json{{"b", 1}, {"a", "\u00e9\n"}}),
       "{\"jsonrpc\":\"2.0\",\"id\":1.0,\"method\":\"m\",\"params\":{\"a\":\"\u00e9\\n\",\"b\":1}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.msg.to_line(), c.line);
}

TEST(AcpRpc, ReadsLinesStrictly) {
  // Unknown members are skipped even when repeated, as extra is here; a repeated known member such
  // as id is refused below.
  auto full = Rpc::parse(R"({"jsonrpc":"1.0","id":2,"method":"m","params":[1],"extra":{"x":1},"extra":2})");
  ASSERT_TRUE(full) << full.error().fmt();
  EXPECT_EQ(full->jsonrpc, "1.0");  // the tag's value is not checked
  EXPECT_EQ(*full->id, Json(2));
  EXPECT_EQ(full->method, "m");
  EXPECT_EQ(*full->params, Json::array({1}));

  auto null_id = Rpc::parse(R"({"jsonrpc":"2.0","id":null,"method":"m"})");
  ASSERT_TRUE(null_id);
  EXPECT_FALSE(null_id->id);
  EXPECT_TRUE(null_id->is_notification());

  // A null result reads as absent too, so this reply carries an id but neither result nor error.
  auto null_result = Rpc::parse(R"({"jsonrpc":"2.0","id":2,"result":null})");
  ASSERT_TRUE(null_result);
  EXPECT_TRUE(null_result->id);
  EXPECT_FALSE(null_result->result);
  EXPECT_FALSE(null_result->error);

  struct Bad {
    std::string line;
    std::string message;
  };
  const Bad bad[] = {
      {R"({"id":1,"result":{}})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"result":{}})", "duplicate field `id`"},
      {R"({"jsonrpc":"2.0","method":3})", "invalid type: integer `3`, expected a string"},
      {R"({"jsonrpc":2})", "invalid type: integer `2`, expected a string"},
      {R"([{"jsonrpc":"2.0","method":"m"}])", "invalid type: sequence, expected struct Rpc"},
      {"not json", "expected value at line 1 column 2"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}", ""},
  };
  for (const auto& b : bad) {
    auto r = Rpc::parse(b.line);
    ASSERT_FALSE(r) << b.line;
    if (!b.message.empty()) {
      EXPECT_EQ(r.error().fmt(), b.message) << b.line;
    }
  }
}

TEST(AcpRpc, IdsCompareStrictly) {
  EXPECT_TRUE(same_id(Json(1), Json(1u)));
  EXPECT_TRUE(same_id(Json("1"), Json("1")));
  EXPECT_TRUE(same_id(Json(1.5), Json(1.5)));
  // Signed and unsigned integers match by value, but an integer does not match a float, even if
  // plain numeric comparison would call 1 and 1.0 equal.
  EXPECT_FALSE(same_id(Json(1u), Json(1.0)));
  EXPECT_FALSE(same_id(Json(1u), Json("1")));
  // Converting -1 to unsigned 64-bit gives exactly this maximum, so comparing through a cast would
  // match the two.
  EXPECT_FALSE(same_id(Json(-1), Json(std::numeric_limits<std::uint64_t>::max())));
  EXPECT_FALSE(same_id(Json(nullptr), Json(0)));
  EXPECT_FALSE(same_id(Json(false), Json(0)));
}

TEST(AcpRpc, SortsIncomingFromReplies) {
  struct Case {
    const char* line;
    bool incoming;
  };
  // A method with a real id and no result is a request from the agent. Adding a result makes
  // fs/read a reply, and a null id leaves it neither a request nor a known update, so both rows
  // are false.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"session/update","params":{}})", true},
      {R"({"jsonrpc":"2.0","method":"_session/update","params":{}})", true},
      {R"({"jsonrpc":"2.0","method":"__session/update","params":{}})", true},
      {R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{}})", true},
      {R"({"jsonrpc":"2.0","method":"claude/sdkMessage"})", true},
      {R"({"jsonrpc":"2.0","method":"x.ai/session/update"})", true},
      {R"({"jsonrpc":"2.0","method":"_x.ai/session_notification"})", true},
      {R"({"jsonrpc":"2.0","method":"x.ai/models/update"})", true},
      {R"({"jsonrpc":"2.0","id":4,"method":"session/request_permission","params":{}})", true},
      // Whatever else it carries, a session update is the agent's.
      {R"({"jsonrpc":"2.0","id":4,"method":"session/update","result":{}})", true},
      {R"({"jsonrpc":"2.0","id":4,"method":"fs/read","result":{}})", false},
      {R"({"jsonrpc":"2.0","method":"session/other"})", false},
      {R"({"jsonrpc":"2.0","id":null,"method":"fs/read"})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", false},
      {R"({"jsonrpc":"2.0"})", false},
  };
  for (const auto& c : cases) {
    auto msg = Rpc::parse(c.line);
    ASSERT_TRUE(msg) << c.line;
    EXPECT_EQ(is_incoming(*msg), c.incoming) << c.line;
  }
}

TEST(AcpProtocolVersion, OnlyTheInteger2IsVersion2) {
  EXPECT_EQ(ProtocolVersion::from_init_result(Json{{"protocolVersion", 2}}), ProtocolVersion::V2);
  // Everything here falls back to version 1, including a higher number, a missing field and a
  // result that is not an object.
  for (const Json& result :
       {Json{{"protocolVersion", 2.0}}, Json{{"protocolVersion", "2"}}, Json{{"protocolVersion", 3}},
        Json{{"protocolVersion", 1}}, Json::object(), Json(2)}) {
    EXPECT_EQ(ProtocolVersion::from_init_result(result), ProtocolVersion::V1) << result.dump();
  }
}

TEST(AcpPromptCaps, ReadsAndWrites) {
  auto caps = json::from_str<PromptCaps>(R"({"embedded_context":true,"other":1})");
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->embedded_context);
  EXPECT_EQ(json::dump(caps->to_ojson()), R"({"embedded_context":true})");
  EXPECT_EQ(json::from_str<PromptCaps>("{}").error().fmt(),
            "missing field `embedded_context` at line 1 column 2");
  // The column marks the end of the second value, not of its key: the key closes at 43, the colon
  // is 44 and false fills 45 to 49.
  EXPECT_EQ(json::from_str<PromptCaps>(R"({"embedded_context":true,"embedded_context":false})").error().fmt(),
            "duplicate field `embedded_context` at line 1 column 49");
}

}  // namespace
}  // namespace talvo::acp
