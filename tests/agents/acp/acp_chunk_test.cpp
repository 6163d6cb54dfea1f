/*
 * Checks a quick reader for streamed agent text against the ordinary full parse of the same
 * JSON-RPC line. Two helpers splice raw JSON into message lines, and a table pairs each line with
 * whether the quick reader should produce a typed chunk. One test sends every line through
 * Rpc::parse and Rpc::read and requires the same outcome, then takes the chunk away from its
 * message and buffer and compares it with the parsed params as a tree, as text and after
 * map_update. The other calls read_text_chunk directly on a params value, to pin down its fields
 * and what may surround the value.
 */
#include "agents/acp/acp_chunk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agents/acp/acp.h"
#include "agents/acp/acp_updates.h"
#include "support/json_tree.h"

namespace talvo::acp {
namespace {

using testing::same_tree;

// Joins raw text instead of building a Json value, so a case can carry what a Json value would not
// keep: repeated members, odd white space, escaped keys, bad bytes or a missing brace. With "{}"
// it gives {"jsonrpc":"2.0","method":"session/update","params":{}}, a notification because there
// is no id.
std::string line_with(std::string_view params, std::string_view method = "session/update") {
  return std::string(R"({"jsonrpc":"2.0","method":")") + std::string(method) + R"(","params":)" +
         std::string(params) + "}";
}

// The outer members must bring their own trailing comma, since "update" follows them directly. An
// empty outer therefore still gives valid JSON: the update member "a":1 becomes
// {"update":{"a":1}}.
std::string chunk_params(std::string_view update_members, std::string_view outer = R"("sessionId":"s1",)") {
  return "{" + std::string(outer) + R"("update":{)" + std::string(update_members) + "}}";
}

// Every line is read both ways: the reader's typed chunk, when it makes one, must be the very
// params the full parse gives, written the same way, and left alone by the update mapping; a line
// it does not type must still read as the full parse reads it.
TEST(AcpChunk, TypedChunksAgreeWithTheFullParse) {
  // Three times the limit, used as message text: length alone must neither cut the text nor stop
  // it from being typed.
  const std::string long_text(3 * kLongestKeptText, 'w');
  // One character over the limit, the shortest id that exceeds it. As a session id this is enough
  // to leave the line to the full parse, unlike a long text.
  const std::string long_id(kLongestKeptText + 1, 'i');
  struct Case {
    std::string name;
    std::string line;
    // Whether Rpc::read should attach a chunk. It must be false for a line that does not parse at
    // all, because a failed read counts as untyped in the check below.
    bool typed;
  };
  // Member order, white space and escaped spellings do not decide whether a line is typed; null,
  // repeated or wrongly typed values do. Place matters too: an unknown member beside params is
  // accepted, while "more" inside params is not.
  const Case cases[] = {
      {"message chunk",
       line_with(
           chunk_params(R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"})")),
       true},
      {"thought chunk with a message id",
       line_with(chunk_params(
           R"("sessionUpdate":"agent_thought_chunk","messageId":"m1","content":{"type":"text","text":"hm"})")),
       true},
      {"members in another order, white space between",
       line_with(R"( { "update" : { "content" : { "text" : "a" , "type" : "text" } , "sessionUpdate" : )"
                 R"("agent_message_chunk" } , "sessionId" : "s" } )"),
       true},
      {"no session id",
       line_with(
           chunk_params(R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"})", "")),
       true},
      {"escapes and unicode in the text",
       line_with(chunk_params(
           R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a\"b\\c\/d\n\t\u0001\u00e9\ud83d\ude00 é 😀 \u007f"})")),
       true},
      {"escaped keys and kind",
       line_with(R"({"session\u0049d":"s","upd\u0061te":{"sessionUpdate":"agent_\u006dessage_chunk",)"
                 R"("content":{"type":"te\u0078t","text":"x"}}})"),
       true},
      {"a text longer than the clamp stays whole",
       line_with(chunk_params(R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
                              long_text + R"("})")),
       true},
      {"a placeholder text",
       line_with(chunk_params(
           R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"[object Object]"})")),
       true},
      {"an empty text",
       line_with(
           chunk_params(R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""})")),
       true},
      {"a thought in the layout agents write most",
       line_with(
           chunk_params(R"("sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"})")),
       true},
      {"that layout with white space in it",
       line_with(
           chunk_params(R"("sessionUpdate": "agent_message_chunk","content":{"type":"text","text":"x"})")),
       true},
      {"that layout ending in another member",
       line_with(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":)"
                 R"({"type":"text","text":"x"}},"update":{}})"),
       false},
      {"members of the message around params",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":)"
       R"({"type":"text","text":"x"}}},"jsonrpc":"2.0","extra":[1,{"a":null}]})",
       true},

      // Not typed: the full parse decides.
      {"a session id longer than the clamp",
       line_with(chunk_params(R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"})",
                              R"("sessionId":")" + long_id + R"(",)")),
       false},
      {"an extra member in the update",
       line_with(chunk_params(
           R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"},"_meta":{}})")),
       false},
      {"an extra member in the content",
       line_with(chunk_params(
           R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x","annotations":null})")),
       false},
      {"an extra member in the params",
       line_with(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":)"
                 R"({"type":"text","text":"x"}},"more":1})"),
       false},
      {"content that is an image",
       line_with(chunk_params(
           R"("sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AAAA","mimeType":"image/png"})")),
       false},
      {"content that is a list",
       line_with(
           chunk_params(R"("sessionUpdate":"agent_message_chunk","content":[{"type":"text","text":"x"}])")),
       false},
      {"a user chunk",
       line_with(
           chunk_params(R"("sessionUpdate":"user_message_chunk","content":{"type":"text","text":"x"})")),
       false},
      {"a null message id",
       line_with(chunk_params(
           R"("sessionUpdate":"agent_message_chunk","messageId":null,"content":{"type":"text","text":"x"})")),
       false},
      {"a null session id",
       line_with(chunk_params(R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"})",
                              R"("sessionId":null,)")),
       false},
      {"a null text",
       line_with(
           chunk_params(R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":null})")),
       false},
      {"a number for a text",
       line_with(chunk_params(R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":7})")),
       false},
      {"a repeated text",
       line_with(chunk_params(
           R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a","text":"b"})")),
       false},
      {"a repeated kind",
       line_with(chunk_params(
           R"("sessionUpdate":"agent_message_chunk","sessionUpdate":"tool_call","content":{"type":"text","text":"a"})")),
       false},
      {"no content", line_with(chunk_params(R"("sessionUpdate":"agent_message_chunk")")), false},
      {"another method",
       line_with(
           chunk_params(R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"})"),
           "_session/update"),
       false},
      {"a request",
       R"({"jsonrpc":"2.0","id":1,"method":"session/update","params":{"update":{"sessionUpdate":)"
       R"("agent_message_chunk","content":{"type":"text","text":"x"}}}})",
       false},
      {"invalid UTF-8 in the text",
       line_with(chunk_params("\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\","
                              "\"text\":\"\xC3\x28\"}")),
       false},
      {"a lone surrogate",
       line_with(chunk_params(
           R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\ud800"})")),
       false},
      {"a control character in the text",
       line_with(chunk_params(
           "\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"a\x01\"}")),
       false},
      {"a repeated params member",
       R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk",)"
       R"("content":{"type":"text","text":"x"}}},"params":{}})",
       false},
      {"cut short",
       line_with(
           chunk_params(R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x")")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The full parse is the yardstick, so the table needs no expected JSON or error texts of its
    // own.
    const auto full = Rpc::parse(c.line);
    // The line sits inside a larger buffer, from offset 1 for its own length. A reader that
    // ignored either bound would take in a bracket; in the case cut short, the byte after the end
    // is "]", not the missing brace.
    auto text = std::make_shared<const std::string>("[" + c.line + "]");
    auto fast = Rpc::read(text, 1, c.line.size());
    // Must be an ASSERT: the code below uses the value or the error of both results on the
    // strength of this one check. A mismatch ends the whole test, not just this case.
    ASSERT_EQ(fast.has_value(), full.has_value());
    EXPECT_EQ(fast.has_value() && fast->chunk.has_value(), c.typed);
    // A line that both refuse must be refused with the same words, and there is then no message
    // left to compare.
    if (!full) {
      EXPECT_EQ(fast.error().fmt(), full.error().fmt());
      continue;
    }
    // Compared while the message still holds its chunk, so this has to come before the chunk is
    // moved out. For an untyped line it is the check that nothing was lost.
    EXPECT_EQ(fast->to_line(), full->to_line());
    if (!fast->chunk) continue;
    // The chunk alone keeps what it views: the text it was read from and its message are gone.
    const std::optional<TextChunk> chunk = std::move(fast->chunk);
    *fast = Rpc{};
    // Drops the test's last hold on the buffer. That buffer was a separate copy of the case's
    // line, so the table cannot keep the chunk's data alive by accident.
    text.reset();
    ASSERT_TRUE(full->params.has_value());
    EXPECT_TRUE(same_tree(chunk->to_json(), *full->params));
    std::string written;
    chunk->dump_into(written);
    // Must match byte for byte, so member order and escaping have to be those of json::dump,
    // however the line itself was written.
    EXPECT_EQ(written, json::dump(*full->params));
    // The mapping runs on the fully parsed message and must hand back equal params, even for the
    // overlong and the placeholder text. Otherwise a typed chunk would differ from the mapped
    // update.
    const auto mapped = map_update(*full);
    ASSERT_TRUE(mapped.has_value());
    EXPECT_TRUE(same_tree(*mapped, *full->params));
  }
}

// Works on the bare params value, without the message around it.
TEST(AcpChunk, ReadsTheWholeValueOnly) {
  const std::string params =
      R"({"update":{"sessionUpdate":"agent_thought_chunk","messageId":"m","content":{"type":"text","text":"t"}}})";
  // White space on both sides is accepted. The argument is a temporary that is gone after this
  // statement, so the checks below rely on what the chunk itself keeps.
  const auto chunk = read_text_chunk(" " + params + "\n");
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->kind, TextChunk::Kind::thought);
  EXPECT_EQ(chunk->message_id, "m");
  // An absent session id stays distinct from an empty one.
  EXPECT_EQ(chunk->session_id, std::nullopt);
  EXPECT_EQ(chunk->text, "t");
  // The value is complete here, but a second value after it makes the input invalid as a whole.
  EXPECT_FALSE(read_text_chunk(params + " 1").has_value());
  // Only the last brace is missing: the update inside is whole, yet the params object never
  // closes, so no chunk may come back.
  EXPECT_FALSE(read_text_chunk(params.substr(0, params.size() - 1)).has_value());
}

}  // namespace
}  // namespace talvo::acp
