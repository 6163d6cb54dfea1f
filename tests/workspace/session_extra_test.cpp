/*
 * Checks the JSON that session_extra_for builds for a backend, an environment and a protocol
 * version, mostly by comparing its dumped text with a literal. The expected text is put together
 * from shared fragments, so key order, spacing and absent keys all count. One further test looks
 * at the instruction text that is placed in the system prompt.
 */
#include "workspace/session_extra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace talvo::browser {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// HOME must not reach the server entry, and the agent id stands before VESK_BIN here, so the
// expected pairs also show that the output has an order of its own.
const Env kAgentEnv = {{"HOME", "/home/u"},
                       {"VESK_AGENT_ID", "a1"},
                       {"VESK_BIN", "/opt/vesk"},
                       {"VESK_WORKTREE", "/w/t"},
                       {"VESK_SOCK", "/run/v.sock"}};

constexpr std::string_view kClaudeCode =
    R"("claudeCode":{"emitRawSDKMessages":[{"subtype":"background_tasks_changed","type":"system"},)"
    R"({"subtype":"session_state_changed","type":"system"}]})";

std::string server(std::string_view env, bool stdio) {
  return R"({"args":["mcp"],"command":"/opt/vesk","env":)" + std::string(env) + R"(,"name":"vesk")" +
         (stdio ? R"(,"type":"stdio"})" : "}");
}

constexpr std::string_view kAgentPairs =
    R"([{"name":"VESK_BIN","value":"/opt/vesk"},{"name":"VESK_SOCK","value":"/run/v.sock"},)"
    R"({"name":"VESK_AGENT_ID","value":"a1"},{"name":"VESK_WORKTREE","value":"/w/t"}])";

TEST(SessionExtra, GoldenResultsPerBackendAndProtocol) {
  // Dumping the text as a JSON string adds the quotation marks and escapes line feeds, so it can
  // be spliced into the literals below.
  const std::string prompt = Json(std::string(session_instructions())).dump();
  struct Case {
    std::string backend;
    Env env;
    bool second_version;
    std::string json;
  };
  // The second version adds "type":"stdio" to the server and drops the claudeCode part; "_meta"
  // vanishes when nothing is left in it. The backend name is case-sensitive, so "Claude" gets the
  // plain result. The last three cases lack one variable each: VESK_BIN, VESK_SOCK and
  // VESK_AGENT_ID.
  const std::vector<Case> cases = {
      {"claude", kAgentEnv, false,
       R"({"_meta":{)" + std::string(kClaudeCode) + R"(,"systemPrompt":{"append":)" + prompt +
           R"(}},"mcpServers":[)" + server(kAgentPairs, false) + "]}"},
      {"claude", kAgentEnv, true,
       R"({"_meta":{"systemPrompt":{"append":)" + prompt + R"(}},"mcpServers":[)" +
           server(kAgentPairs, true) + "]}"},
      {"codex", kAgentEnv, false, R"({"mcpServers":[)" + server(kAgentPairs, false) + "]}"},
      {"codex", kAgentEnv, true, R"({"mcpServers":[)" + server(kAgentPairs, true) + "]}"},
      {"Claude", kAgentEnv, false, R"({"mcpServers":[)" + server(kAgentPairs, false) + "]}"},
      // Without the three variables that make the entry there is no entry and no system prompt.
      {"claude", {}, false, R"({"_meta":{)" + std::string(kClaudeCode) + R"(},"mcpServers":[]})"},
      {"claude", {{"VESK_SOCK", "/s"}, {"VESK_AGENT_ID", "a1"}}, true, R"({"mcpServers":[]})"},
      {"codex", {{"VESK_BIN", "/b"}, {"VESK_AGENT_ID", "a1"}}, false, R"({"mcpServers":[]})"},
      {"gemini", {{"VESK_BIN", "/b"}, {"VESK_SOCK", "/s"}}, false, R"({"mcpServers":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_extra_for(c.backend, c.env, c.second_version).dump(), c.json)
        << c.backend << " v" << (c.second_version ? 2 : 1);
  }
}

// Output order is fixed, whatever the input order. Of two VESK_BIN values the first wins, for the
// command too. An empty value is kept as a pair, while an unknown name or one in lower case is
// left out.
TEST(SessionExtra, ServerEnvKeepsItsOrderAndFirstOccurrences) {
  const Env env = {{"VESK_FLOW_FORCE_OFF", ""}, {"VESK_FLOW_NODE", "n"}, {"VESK_BIN", "/opt/vesk"},
                   {"VESK_FLOW", "f"},          {"VESK_RUN", "r"},       {"VESK_SOCK", "/s"},
                   {"VESK_BIN", "/other"},      {"VESK_AGENT_ID", "a1"}, {"VESK_SOCK", "/later"},
                   {"VESK_UNKNOWN", "x"},       {"vesk_worktree", "/w"}};
  const Json out = session_extra_for("codex", env, false);
  EXPECT_EQ(out["mcpServers"][0]["command"], "/opt/vesk");
  EXPECT_EQ(
      out["mcpServers"][0]["env"].dump(),
      R"([{"name":"VESK_BIN","value":"/opt/vesk"},{"name":"VESK_SOCK","value":"/s"},)"
      R"({"name":"VESK_AGENT_ID","value":"a1"},{"name":"VESK_RUN","value":"r"},{"name":"VESK_FLOW","value":"f"},)"
      R"({"name":"VESK_FLOW_NODE","value":"n"},{"name":"VESK_FLOW_FORCE_OFF","value":""}])");
}

TEST(SessionExtra, InstructionsAreFourParagraphsWithoutATrailingBreak) {
  const std::string_view text = session_instructions();
  EXPECT_EQ(text.size(), 2112u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_TRUE(text.starts_with("For everyday browsing, operating signed-in pages"));
  EXPECT_TRUE(text.ends_with("fall back to `\"$VESK_BIN\" event|run|emit|flow \u2026`."));
  EXPECT_NE(
      text.find("Never just a bare file name; the user opens files by clicking those paths.\nWhen operating"),
      std::string_view::npos);
  EXPECT_NE(text.find("directly \u2014 omit `task`"), std::string_view::npos);
}

}  // namespace
}  // namespace talvo::browser
