// Council editor agents through the socket of a real runtime, the fake ACP agent as the editor:
// the workbench note of its first and later messages, what the client and the editor may change
// in a draft, and the draft's end with its last editor or its deletion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/repo_runtime.h"
#include "fixtures/fake-acp-agent/fake_agent.h"

namespace talvo::e2e {
namespace {

// Every prompt gets a short reply: a turn that ends well delivers a message queued behind it.
constexpr const char* kEditorScenario = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {}}}],
    "session/new": [{"result": {"sessionId": "s-1"}}],
    "session/prompt": [
      {"notify": "session/update", "params": {"sessionId": "s-1", "update": {
        "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Noted."}}}},
      {"result": {"stopReason": "end_turn"}}]}})";

// One runtime per test, with a single backend `feditor` that every editor runs on. The tests act
// through socket calls on `s_` and read what reached the editors from the log of `fake_`.
class CouncilEditorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(s_.tmp / "fe");
    fake_ = std::make_unique<testing::FakeAgent>(s_.tmp / "fe", kEditorScenario);
    // The backend is built from `*fake_`, so the fake has to exist before the runtime starts. A
    // fatal failure in the start ends SetUp here, and the test body is then skipped.
    ASSERT_NO_FATAL_FAILURE(s_.start({fake_backend(*fake_, "feditor")}));
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, so there may be no client to quit through.
    if (s_.c) s_.quit();
  }
  // Starts an editor on `draft` and returns its agent id, or an empty string when the answer has
  // none. A `draft:` id need not exist yet: its first editor brings the draft into being, and
  // later ones join it.
  std::string editor(const std::string& draft) {
    const Json made =
        s_.ok("create_agent", {{"backend", "feditor"}, {"council_editor", draft}, {"wait", true}});
    return made["agent"].value("id", "");
  }
  // The text of each `session/prompt` the fake got, in order, its blocks joined into one string.
  // It is not split by agent, so a count of prompts means one editor's messages only while no
  // other editor has been sent any.
  std::vector<std::string> prompts() {
    std::vector<std::string> texts;
    for (const auto& line : fake_->received()) {
      // Parsing without exceptions turns a line that is not JSON into a discarded value, which the
      // object check below skips.
      const Json j = Json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("method", "") != "session/prompt") continue;
      std::string text;
      for (const auto& block : j["params"]["prompt"]) text += block.value("text", "");
      texts.push_back(text);
    }
    return texts;
  }
  bool agent_known(const std::string& id) {
    const Json body = s_.ok("snapshot", Json::object());
    // The agents may be listed under `snapshot` or at the top level of the answer; both shapes are
    // read.
    for (const auto& a : body.contains("snapshot") ? body["snapshot"]["agents"] : body["agents"]) {
      if (a.value("id", "") == id) return true;
    }
    return false;
  }
  std::size_t draft_updates() {
    return static_cast<std::size_t>(
        std::ranges::count_if(s_.seen, [](const auto& e) { return e.first == "council.draft_updated"; }));
  }

  RepoRuntime s_;
  // Declared after `s_`, so destroyed before it; TearDown has asked the runtime to quit by then.
  std::unique_ptr<testing::FakeAgent> fake_;
};

TEST_F(CouncilEditorE2E, AnEditorWritesItsDraftAndTheDraftEndsWithItsLastEditor) {
  EXPECT_EQ(s_.refused("create_agent", {{"backend", "feditor"}, {"council_editor", "nope"}}),
            "error: No council nope.");
  // `members` must be a list, and a string is given. Only the start of the refusal is compared,
  // which leaves the detail after it free to change.
  EXPECT_EQ(s_.refused("create_agent", {{"backend", "feditor"},
                                        {"council_editor", "draft:bad"},
                                        {"council_draft", {{"members", "x"}}}})
                .starts_with("error: Invalid members: "),
            true);

  const std::string first = editor("draft:abc");
  ASSERT_FALSE(first.empty());
  s_.ok("send", {{"agent_id", first}, {"text", "hi"}});
  // The second message waits until the first has arrived, so that the two make two separate
  // prompts, `texts[0]` and `texts[1]`.
  ASSERT_TRUE(testing::eventually([&] { return prompts().size() == 1; }, kTurn));
  s_.ok("send", {{"agent_id", first}, {"text", "again"}});
  ASSERT_TRUE(testing::eventually([&] { return prompts().size() == 2; }, kTurn));
  const auto texts = prompts();
  EXPECT_TRUE(
      texts[0].starts_with("<vesk>\nWorkbench note, not typed by the user.\nYou are writing the Instruction "
                           "of a new Vesk council draft (id `draft:abc`)."))
      << texts[0];
  EXPECT_NE(texts[0].find("(none yet)"), std::string::npos);
  // The user's own text follows the closed note after a blank line. That `hi` is in the first
  // prompt also shows that creating the editor sent no prompt of its own.
  EXPECT_NE(texts[0].find("(empty)\n</vesk>\n\nhi"), std::string::npos) << texts[0];
  // The later note opens differently from the first. The compared text stops right after the id,
  // so what the note says behind it is not fixed here.
  EXPECT_TRUE(
      texts[1].starts_with("<vesk>\nWorkbench note, not typed by the user.\nCurrent instruction of the new "
                           "council draft (id `draft:abc`"))
      << texts[1];
  EXPECT_TRUE(texts[1].ends_with("</vesk>\n\nagain")) << texts[1];

  const Json members = Json::array({{{"backend", "claude"}}});
  const Json by_client =
      s_.ok("council_update",
            {{"id", "draft:abc"}, {"name", "Panel"}, {"members", members}, {"instruction", "Judge."}});
  EXPECT_EQ(by_client["council"]["name"], "Panel");
  EXPECT_EQ(by_client["council"]["members"].size(), 1u);
  // With `agent_id` the call counts as the editor's: the name `Other` and the empty member list
  // are dropped without an error, while the instruction is taken. The checks below thus find
  // `Panel`, one member and `Judge well.`
  const Json by_editor = s_.ok("council_update", {{"id", "draft:abc"},
                                                  {"agent_id", first},
                                                  {"name", "Other"},
                                                  {"members", Json::array()},
                                                  {"instruction", "Judge well."}});
  EXPECT_EQ(by_editor["council"]["name"], "Panel");
  EXPECT_EQ(by_editor["council"]["members"].size(), 1u);
  EXPECT_EQ(by_editor["council"]["instruction"], "Judge well.");
  EXPECT_TRUE(testing::eventually([&] {
    // The answer is not used; the call makes the client read from the socket again before the
    // events in `s_.seen` are counted.
    s_.ok("snapshot", Json::object());
    return draft_updates() >= 2;
  }));
  EXPECT_EQ(s_.refused("council_delete", {{"id", "draft:abc"}, {"agent_id", first}}),
            "error: This agent edits council \"draft:abc\" only.");

  // Closing one of two editors keeps the draft; closing the second drops it.
  const std::string second = editor("draft:abc");
  s_.ok("close_agent", {{"agent_id", first}});
  // `ok` is the check: had the draft ended with its first editor, this would be refused like the
  // same call below.
  s_.ok("council_update", {{"id", "draft:abc"}, {"instruction", "kept"}});
  s_.ok("close_agent", {{"agent_id", second}});
  EXPECT_EQ(s_.refused("council_update", {{"id", "draft:abc"}, {"instruction", "x"}}),
            "error: No council draft:abc.");

  // Deleting a draft stops its editor.
  const std::string third = editor("draft:xyz");
  // Seen as present first, so that its absence after the deletion proves something.
  ASSERT_TRUE(agent_known(third));
  EXPECT_EQ(s_.ok("council_delete", {{"id", "draft:xyz"}}), (Json{{"ok", true}}));
  // Checked without waiting: the editor must be gone by the time the deletion is answered.
  EXPECT_FALSE(agent_known(third));
}

}  // namespace
}  // namespace talvo::e2e
