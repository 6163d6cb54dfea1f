#include "agents/transcript/transcript_vesk.h"

#include <gtest/gtest.h>

namespace talvo::transcript {
namespace {

std::optional<std::string> shell(std::string_view command) {
  return vesk_call(
      Json{{"sessionUpdate", "tool_call"}, {"title", "Bash"}, {"rawInput", {{"command", command}}}});
}

TEST(TranscriptVesk, CommandsInShellLines) {
  struct Case {
    const char* line;
    std::optional<std::string> command;
  };
  const Case cases[] = {
      {"cd repo && $VESK_BIN task new --title Fix", "task new --title Fix"},
      {"cd repo && ${VESK_BIN} task new --title Fix", "task new --title Fix"},
      {"cd repo && \"$VESK_BIN\" task new --title Fix", "task new --title Fix"},
      {"cd repo && \"${VESK_BIN}\" task new --title Fix", "task new --title Fix"},
      // An action wins over an earlier read-only command, which is only the fallback.
      {"$VESK_BIN ls && $VESK_BIN spawn --backend codex", "spawn --backend codex"},
      {"$VESK_BIN ls", "ls"},
      {"$VESK_BIN task --help", "task --help"},
      {"$VESK_BIN task --help; $VESK_BIN ls", "task --help"},
      {"$VESK_BIN task new -h", "task new -h"},
      {"$VESK_BIN --notify task new", "--notify task new"},
      // Not in a command position.
      {"echo $VESK_BIN task new", std::nullopt},
      {"# $VESK_BIN task new", std::nullopt},
      {"FOO=1 $VESK_BIN task done 3", "task done 3"},
      {"sudo $VESK_BIN send a1 hi", "send a1 hi"},
      {"bash -lc '$VESK_BIN task done 12'", "task done 12"},
      {"sh -c \"$VESK_BIN task done 12\" && echo", "task done 12"},
      // Where the command ends.
      {"$VESK_BIN task new x; echo ok", "task new x"},
      {"$VESK_BIN task new x | tee log", "task new x"},
      {"$VESK_BIN task new x && echo ok", "task new x"},
      {"$VESK_BIN task new x 2>&1", "task new x 2>&1"},
      {"$VESK_BIN task new x &>log", "task new x &>log"},
      {"$VESK_BIN task new x\necho ok", "task new x"},
      {"$VESK_BIN task new \"a; b | c\" 'd && e'", "task new \"a; b | c\" 'd && e'"},
      {"$VESK_BIN task new \"say \\\"hi\\\"; ok\"", "task new \"say \\\"hi\\\"; ok\""},
      {"$VESK_BIN task \\\nnew x", "task  new x"},
      {"$VESK_BIN task \\\r\nnew x", "task  new x"},
      {"$VESK_BIN\\\ntask new x", "task new x"},
      {"$VESK_BIN task new \"a\\\nb\"", "task new \"ab\""},
      {"$VESK_BIN task new x\\", "task new x\\"},
      // The program by its file name, with and without a path.
      {"/Users/me/bin/vesk-cli send a1 hi", "send a1 hi"},
      {"'/Users/me/My Tools/vesk-cli' send a1 hi", "send a1 hi"},
      {"\"/opt/talvo/talvo-cli\" task done 4", "task done 4"},
      {"cd x;talvo-cli spawn", "spawn"},
      {"$VESK_BINX task new", std::nullopt},
      {"vesk-client send", std::nullopt},
      {"$VESK_BIN", std::nullopt},
      {"$VESK_BIN ", std::nullopt},
      {"a $VESK_BIN", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell(c.line), c.command) << c.line;
}

TEST(TranscriptVesk, CommandsAreReadAtMost4096Characters) {
  const std::string long_arg(5000, 'a');
  auto found = shell("$VESK_BIN task new " + long_arg);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 4096u - 1);  // the blank after the program word is the first step
}

TEST(TranscriptVesk, WalkOrderAndDepth) {
  // "rawInput" first, then the other members in key order: the first member with a command wins.
  const Json update =
      Json::parse(R"({"a":"$VESK_BIN ls","rawInput":{"z":"$VESK_BIN task done 1"},"b":"$VESK_BIN send x"})");
  EXPECT_EQ(vesk_call(update), "task done 1");
  EXPECT_EQ(vesk_call(Json::parse(R"({"b":"$VESK_BIN send x","a":"$VESK_BIN ls"})")), "ls");
  EXPECT_EQ(vesk_call(Json::parse(R"({"rawOutput":["x",{"y":"$VESK_BIN spawn"}]})")), "spawn");

  const Json found = Json::parse(R"({"rawInput":{"a":{"b":{"c":{"d":{"e":"$VESK_BIN task done 1"}}}}}})");
  EXPECT_EQ(vesk_call(found), "task done 1");
  const Json too_deep =
      Json::parse(R"({"rawInput":{"a":{"b":{"c":{"d":{"e":{"f":"$VESK_BIN task done 1"}}}}}}})");
  EXPECT_EQ(vesk_call(too_deep), std::nullopt);
}

TEST(TranscriptVesk, ManyOccurrencesInOneLongLine) {
  // Occurrences that are not commands, in a long single line: each costs a bounded amount.
  std::string output;
  for (int i = 0; i < 20000; ++i) output += "echo $VESK_BIN; x vesk-cli; ";
  output += "&& $VESK_BIN task done 9";
  EXPECT_EQ(vesk_call(Json{{"rawOutput", output}}), "task done 9");
}

TEST(TranscriptVesk, CouncilTool) {
  const std::string prompt(300, 'p');
  const Json call{{"title", "mcp__vesk__council"},
                  {"rawInput", {{"action", "run"}, {"member", "m1"}, {"prompt", prompt}, {"other", 1}}}};
  EXPECT_TRUE(mcp_council_call(call));
  EXPECT_EQ(vesk_call(call),
            R"(mcp-council {"action":"run","member":"m1","prompt":")" + std::string(240, 'p') + R"("})");
  EXPECT_EQ(vesk_call(Json{{"title", "mcp__vesk__council"}}), "mcp-council");
  EXPECT_EQ(vesk_call(Json{{"_meta", {{"tool", "vesk__council"}}}, {"rawInput", {{"action", 5}}}}),
            "mcp-council");

  const Json full{
      {"rawInput", {{"action", "open"}, {"id", 7}, {"run_id", "r"}, {"member", nullptr}, {"prompt", "é✓"}}}};
  EXPECT_EQ(council_args_tag(full), R"(mcp-council {"action":"open","id":7,"prompt":"é✓","run_id":"r"})");
  EXPECT_FALSE(mcp_council_call(Json{{"title", "council"}}));
  EXPECT_EQ(council_args_tag(Json{{"title", "x"}}), std::nullopt);
}

}  // namespace
}  // namespace talvo::transcript
