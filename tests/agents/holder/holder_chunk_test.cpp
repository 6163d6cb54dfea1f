// Text chunks the agent reader typed take a path of their own through the holder and its line
// codec; everything they change and send must be what the same update read as JSON gives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "agents/holder/holder_msg.h"
#include "agents/holder/holder_rig.h"
#include "support/json_tree.h"

namespace talvo::holder::chunk_test {

using rig::Rig;
using testing::same_tree;

// Checks the short route for text chunks against the general JSON route, in two parts. The first
// builds raw session/update lines with chunk_line, feeds the same list to two fresh rigs, one
// parsing into typed chunks and one into plain JSON, and compares the lines sent and the state
// left behind. The second holds encode_chunk_update and decode_chunk_update to the results of
// encode and decode, then lists lines the short decoder must turn down. chunk_line pastes its
// arguments in verbatim, so text_json brings its own quotes and escapes, and a non-empty more must
// start with a comma.
std::string chunk_line(std::string_view kind, std::string_view text_json, std::string_view more = "") {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":")" +
         std::string(kind) + "\"" + std::string(more) + R"(,"content":{"type":"text","text":)" +
         std::string(text_json) + "}}}}";
}

TEST(HolderChunk, TypedChunksChangeTheStateAndSendWhatTheirJsonDoes) {
  const std::vector<std::string> lines = {
      chunk_line("agent_message_chunk", R"("Hello ")"),
      chunk_line("agent_message_chunk", R"("w\u00f6rld \ud83d\ude00\n")"),
      chunk_line("agent_thought_chunk", R"("thinking")", R"(,"messageId":"t1")"),
      chunk_line("agent_message_chunk", R"("[object Object]")"),
      chunk_line("agent_message_chunk", R"("first")", R"(,"messageId":"m1")"),
      chunk_line("agent_thought_chunk", R"("more thought")", R"(,"messageId":"t1")"),
      chunk_line("agent_message_chunk", R"("second")", R"(,"messageId":"m2")"),
      chunk_line("agent_message_chunk", R"(" again")", R"(,"messageId":"m1")"),
      // The cursor backend streams some failures as message text.
      chunk_line("agent_message_chunk", R"("\n\nError: rate limit reached")"),
      chunk_line("agent_thought_chunk", R"("\n\nError: rate limit reached")"),
      chunk_line("agent_message_chunk", R"("")"),
  };
  using State =
      std::tuple<std::vector<Json>, std::vector<transcript::Block>, std::optional<std::string>, bool>;
  // Each call owns its rig, so nothing carries over from the typed run to the JSON run.
  const auto run = [&](bool typed, std::vector<Json>& sent) {
    Rig rig;
    rig.with_state([](HoldState& s) {
      s.turn = 1;
      // Starts true so that the final comparison notices if just one route clears it.
      s.no_reply = true;
      s.backend = "cursor";
    });
    rig.start();
    for (const auto& line : lines) {
      auto msg = typed ? acp::Rpc::read(std::make_shared<const std::string>(line), 0, line.size())
                       : acp::Rpc::parse(line);
      // EXPECT with a manual skip, since ASSERT cannot be used in a lambda that returns a value.
      EXPECT_TRUE(msg.has_value()) << line;
      if (!msg) continue;
      // Keeps the comparison meaningful: if read stopped producing typed chunks, both runs would
      // take the JSON route and agree trivially.
      EXPECT_EQ(msg->chunk.has_value(), typed) << line;
      rig.agent_sends(std::move(*msg));
      // One line is taken per message, so index i in both result lists belongs to lines[i].
      auto out = rig.line();
      EXPECT_TRUE(out.has_value()) << line;
      if (out) sent.push_back(std::move(*out));
    }
    // Copies the state out, as the rig is destroyed on return.
    return rig.with_state([](HoldState& s) { return State{s.live, s.transcript, s.last_error, s.no_reply}; });
  };
  std::vector<Json> typed_lines;
  std::vector<Json> json_lines;
  const State typed = run(true, typed_lines);
  const State json = run(false, json_lines);
  // Sizes must match before the loop below indexes both lists.
  ASSERT_EQ(typed_lines.size(), lines.size());
  ASSERT_EQ(json_lines.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(same_tree(typed_lines[i], json_lines[i])) << i;
  ASSERT_EQ(std::get<0>(typed).size(), std::get<0>(json).size());
  for (std::size_t i = 0; i < std::get<0>(json).size(); ++i)
    EXPECT_TRUE(same_tree(std::get<0>(typed)[i], std::get<0>(json)[i])) << i;
  EXPECT_EQ(std::get<1>(typed), std::get<1>(json));
  EXPECT_EQ(std::get<2>(typed), std::get<2>(json));
  // Pins the actual value, since two empty optionals would also compare equal. "\n\nError: rate
  // limit reached" loses its newlines and prefix, and the empty chunk that follows leaves the
  // error in place.
  EXPECT_EQ(std::get<2>(json), "rate limit reached");
  EXPECT_EQ(std::get<3>(typed), std::get<3>(json));
}

TEST(HolderChunk, UpdateLinesOfChunksAreWrittenAndReadWithoutATree) {
  acp::TextChunk plain;
  // Mixes characters JSON must escape (quotes, newline, tab, a control byte) with two-byte and
  // four-byte UTF-8.
  plain.text = "a \"quoted\" line\n\t\x01 \xc3\xa9 \xf0\x9f\x98\x80";
  acp::TextChunk full;
  full.kind = acp::TextChunk::Kind::thought;
  full.session_id = "s\\1";
  full.message_id = "m/1";
  full.text = "";
  for (const auto& chunk : {plain, full}) {
    // One digit, three digits and the largest value a 64-bit seq can hold.
    for (const std::uint64_t seq : {std::uint64_t{1}, std::uint64_t{907}, UINT64_MAX}) {
      const std::string line = encode_chunk_update(chunk, seq);
      // Compared as strings, so key order and escaping must match the general encoder byte for
      // byte.
      EXPECT_EQ(line, encode(msg::Update{.update = chunk.to_json(), .seq = seq}));
      EXPECT_EQ(decode_chunk_update(line), (ChunkLine{chunk, seq}));
      EXPECT_EQ(decode_chunk_update(line + "\r\n"), (ChunkLine{chunk, seq}));
      auto decoded = decode(line);
      ASSERT_TRUE(decoded.has_value());
      // Points into decoded, which must outlive it.
      const auto* update = std::get_if<msg::Update>(&*decoded);
      ASSERT_NE(update, nullptr);
      EXPECT_TRUE(same_tree(update->update, chunk.to_json()));
      EXPECT_EQ(update->seq, seq);
    }
    // A line of a holder that numbers nothing reads as change 0, either way.
    std::string unnumbered = R"({"t":"update","update":)";
    // Appends to the string, giving a complete update line with no seq key once the brace is
    // closed.
    chunk.dump_into(unnumbered);
    unnumbered += '}';
    EXPECT_EQ(decode_chunk_update(unnumbered), (ChunkLine{chunk, 0}));
    auto decoded = decode(unnumbered);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::get<msg::Update>(*decoded).seq, 0u);
  }
  // Any other shape of the line is left to the full decoder, whatever it makes of it.
  const std::string inner =
      R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}})";
  const std::string chunk = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})";
  // The first four carry the same update and differ in layout alone: t last, t repeated, an extra
  // key, a space after the comma.
  for (const std::string& line : std::vector<std::string>{
           R"({"update":)" + inner + R"(,"t":"update"})",
           R"({"t":"update","update":)" + inner + R"(,"t":"update"})",
           R"({"t":"update","update":)" + inner + R"(,"more":1})",
           R"({"t":"update", "update":)" + inner + "}", R"({"t":"update","update":{"sessionId":null}})",
           R"({"t":"update","update":)" + chunk + R"(,"seq":07})",
           R"({"t":"update","update":)" + chunk + R"(,"seq":18446744073709551616})",
           R"({"t":"update","update":)" + chunk + R"(,"seq":-1})",
           R"({"t":"update","update":)" + chunk + R"(,"seq": 1})",
           R"({"t":"update","update":)" + chunk + R"(,"seq":1,"seq":2})"}) {
    EXPECT_FALSE(decode_chunk_update(line).has_value()) << line;
  }
}

}  // namespace talvo::holder::chunk_test
