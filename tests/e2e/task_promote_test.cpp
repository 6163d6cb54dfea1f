// Promoting a chat to a task through the socket of a real runtime: the fake ACP agent stands in
// for a backend whose sessions move with the agent. The chat keeps running where it is until its
// next prompt, which restarts it in the task's new worktree and carries, once, the note that tells
// it where it works now.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/repo_runtime.h"
#include "fixtures/fake-acp-agent/fake_agent.h"

namespace talvo::e2e {
namespace {

namespace gitfx = testing::gitfx;

constexpr const char* kScenario = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "sess-promote"}}],
    "session/load": [{"result": {}}],
    "session/prompt": [{"notify": "session/update", "params": {"sessionId": "sess-promote",
        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "ok"}}}},
      {"result": {"stopReason": "end_turn"}}]}})";

// The received lines of `method`, parsed.
std::vector<Json> messages(const testing::FakeAgent& fake, std::string_view method) {
  std::vector<Json> out;
  for (const auto& line : fake.received()) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("method", "") == method) out.push_back(std::move(j));
  }
  return out;
}

std::string prompt_text(const Json& prompt) {
  std::string text;
  for (const Json& block : prompt["params"]["prompt"]) text += block.value("text", "");
  return text;
}

TEST(TaskPromoteE2E, AChatMovesIntoItsTaskWorktreeOnItsNextPrompt) {
  RepoRuntime s;
  testing::FakeAgent fake(s.tmp.path(), kScenario);
  s.env = {"VESK_BACKEND_BIN_OPENCODE=" + fake.program().string(),
           "FAKE_ACP_SCENARIO=" + fake.scenario().string(), "FAKE_ACP_LOG=" + fake.log().string()};
  ASSERT_NO_FATAL_FAILURE(s.start({}));
  const stdfs::path repo = s.tmp / "repo";

  const Json created =
      s.ok("create_agent", {{"backend", "opencode"}, {"worktree_id", "w-main"}, {"wait", true}});
  const std::string id = created["agent"]["id"];
  ASSERT_EQ(created["agent"]["grok_session_id"], "sess-promote") << created;

  EXPECT_EQ(s.refused("task_promote", Json::object()), "error: missing agent_id");
  const Json promoted = s.changed("task_promote", {{"agent_id", id}, {"title", "Fix login"}});
  const stdfs::path folder = promoted["path"].get<std::string>();
  EXPECT_EQ(folder, s.home / "worktrees" / "repo" / "task-fix-login");
  EXPECT_EQ(promoted["agent_id"], id);
  EXPECT_EQ(promoted["task"]["branch"], "task/fix-login") << promoted;
  EXPECT_EQ(promoted["task"]["stage"], "in_progress");
  EXPECT_EQ(promoted["task"]["lead_agent_id"], id);
  EXPECT_EQ(gitfx::head_branch(folder), "task/fix-login");
  EXPECT_EQ(s.bus_events("task.created", 1).size(), 1u);
  EXPECT_EQ(s.refused("task_promote", {{"agent_id", id}}),
            "error: This agent is already running in a task worktree.");
  EXPECT_TRUE(messages(fake, "session/load").empty()) << "the running chat is not restarted at once";

  // The next prompt restarts the agent in the new folder, with the note naming it.
  s.ok("send", {{"agent_id", id}, {"text", "first"}});
  std::vector<Json> prompts;
  ASSERT_TRUE(testing::eventually([&] { return (prompts = messages(fake, "session/prompt")).size() == 1; }));
  const auto loads = messages(fake, "session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["params"]["cwd"], folder.string());
  EXPECT_EQ(loads[0]["params"]["sessionId"], "sess-promote");
  const std::string noted = prompt_text(prompts[0]);
  EXPECT_NE(noted.find("promoted from the project root (" + repo.string() +
                       ") into an isolated task worktree at " + folder.string()),
            std::string::npos)
      << noted;
  EXPECT_NE(noted.find("first"), std::string::npos);

  // Once: the prompt after it is the text alone, in the same session.
  s.ok("send", {{"agent_id", id}, {"text", "second"}});
  ASSERT_TRUE(testing::eventually([&] { return (prompts = messages(fake, "session/prompt")).size() == 2; }));
  EXPECT_EQ(prompt_text(prompts[1]).find("promoted"), std::string::npos) << prompt_text(prompts[1]);
  EXPECT_EQ(messages(fake, "session/load").size(), 1u);
  s.quit();
}

}  // namespace
}  // namespace talvo::e2e
