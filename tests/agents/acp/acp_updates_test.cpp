/*
 * Checks how session updates are cut down before use and how titles and commands are picked out of
 * them. Message and thought text passes through whole, while tool output and other long strings
 * are cut at 8192 bytes with a note of the original size, and oversized data members are replaced
 * by a marker. The lookups work on params directly and accept the update at several nesting
 * depths.
 */
#include "agents/acp/acp_updates.h"

#include <gtest/gtest.h>

namespace talvo::acp {
namespace {

Rpc update(Json inner) {
  return Rpc::notify("session/update", Json{{"sessionId", "s"}, {"update", std::move(inner)}});
}

// Takes the size before the cut, in bytes, since that is what the note reports.
std::string cut_suffix(std::size_t original) {
  return fmt::format("\n\u2026 ({} bytes, truncated)", original);
}

TEST(AcpUpdates, MessageTextStaysWholeWhilePayloadsAreClamped) {
  const std::string long_text(20000, 'a');
  const std::string media(100000, 'Q');

  auto chunk = map_update(update(
      {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", long_text}}}}));
  ASSERT_TRUE(chunk);
  EXPECT_EQ((*chunk)["update"]["content"]["text"], long_text);

  auto tool = map_update(update({{"sessionUpdate", "tool_call_update"},
                                 {"content", Json::array({Json{{"type", "text"}, {"text", long_text}}})}}));
  EXPECT_EQ((*tool)["update"]["content"][0]["text"], std::string(8192, 'a') + cut_suffix(20000));

  // The exemption covers only the text of a user message; an image beside it still loses its data
  // but keeps its type.
  auto user = map_update(update(
      {{"sessionUpdate", "user_message"},
       {"content", Json::array({Json{{"type", "text"}, {"text", long_text}},
                                Json{{"type", "image"}, {"data", media}, {"mimeType", "image/png"}}})}}));
  EXPECT_EQ((*user)["update"]["content"][0]["text"], long_text);
  EXPECT_EQ((*user)["update"]["content"][1],
            (Json{{"type", "image"}, {"data", "[media omitted]"}, {"mimeType", "image/png"}}));

  // A chunk's text is kept whatever its type; other members of the chunk are still clamped.
  auto odd = map_update(update({{"sessionUpdate", "agent_thought_chunk"},
                                {"content", {{"text", Json{{"deep", long_text}}}, {"data", media}}}}));
  EXPECT_EQ((*odd)["update"]["content"]["text"]["deep"], long_text);
  EXPECT_EQ((*odd)["update"]["content"]["data"], "[media omitted]");

  // Without params there is nothing to map, so the result is empty. Params without an update
  // member are still returned, clamped as a whole.
  Rpc bare;
  bare.method = "session/update";
  EXPECT_FALSE(map_update(bare));
  auto flat = map_update(Rpc::notify("session/update", Json{{"x", long_text}}));
  EXPECT_EQ((*flat)["x"], std::string(8192, 'a') + cut_suffix(20000));
}

TEST(AcpUpdates, ClampingCutsAtCharacterBoundaries) {
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\u20ac";  // 3 bytes each, 9000 bytes
  // Exactly 8192 bytes of data are kept and 8193 are replaced, so the limit is inclusive. Nested
  // arrays are clamped as well.
  Json v = Json::array({wide, Json{{"data", std::string(8192, 'd')}}, Json{{"data", std::string(8193, 'd')}},
                        Json::array({std::string(9000, 'z')}), 5, nullptr});
  clamp_payload(v);
  // 8192 is not a multiple of 3, so a cut there would split a character. The cut moves back to
  // 2730 whole characters, 2730 * 3 = 8190 bytes.
  EXPECT_EQ(v[0], wide.substr(0, 8190) + cut_suffix(9000));
  EXPECT_EQ(v[1]["data"].get<std::string>().size(), 8192u);
  EXPECT_EQ(v[2]["data"], "[media omitted]");
  EXPECT_EQ(v[3][0], std::string(8192, 'z') + cut_suffix(9000));
  EXPECT_EQ(v[4], 5);
}

TEST(AcpUpdates, TitlesAndCommandsAreFoundInThreePlaces) {
  EXPECT_EQ(session_title(
                Json{{"update", {{"sessionUpdate", "session_info_update"}, {"title", "  Fix login \n"}}}}),
            "Fix login");
  EXPECT_EQ(
      session_title(Json{{"update", {{"update", {{"sessionUpdate", "session_info"}, {"title", "Nested"}}}}}}),
      "Nested");
  EXPECT_EQ(session_title(Json{{"sessionUpdate", "session_info"}, {"title", "T"}}), "T");
  // A title is trimmed first, so one made of blanks counts as no title.
  EXPECT_FALSE(session_title(Json{{"update", {{"sessionUpdate", "session_info"}, {"title", "   "}}}}));
  EXPECT_FALSE(session_title(Json{{"update", {{"sessionUpdate", "agent_message_chunk"}, {"title", "T"}}}}));

  const Json cmds = Json::array({Json{{"name", "init"}}});
  EXPECT_EQ(available_commands(Json{
                {"update", {{"sessionUpdate", "available_commands_update"}, {"availableCommands", cmds}}}}),
            (std::vector<Json>{Json{{"name", "init"}}}));
  // A command list that is an object instead of an array gives no result, not an empty list.
  EXPECT_FALSE(available_commands(
      Json{{"update", {{"sessionUpdate", "available_commands_update"}, {"availableCommands", {{"a", 1}}}}}}));
}

}  // namespace
}  // namespace talvo::acp
