// Council definitions through the socket of a real runtime: ids made from names, the settings
// file they are saved in, and a run left going when the runtime stopped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/system/fs.h"
#include "e2e/repo_runtime.h"

namespace talvo::e2e {
namespace {

// The keys of settings.json's top-level object, in file order.
std::vector<std::string> settings_keys(const stdfs::path& data) {
  const OJson file = OJson::parse(*fs::read_file(data / "settings.json"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.items()) keys.push_back(key);
  return keys;
}

TEST(CouncilsE2E, CreatesCouncilsWithFreeIdsAndSavesThemLastInSettings) {
  RepoRuntime s;
  ASSERT_NO_FATAL_FAILURE(s.start({}));

  const Json members = Json::array({{{"backend", "claude"}}, {{"backend", "codex"}, {"model", "gpt-5"}}});
  const Json first = s.ok("council_create", {{"name", "Code Review"}, {"members", members}});
  EXPECT_EQ(first["council"]["id"], "code-review");
  EXPECT_EQ(first["council"]["vendors"], 2);
  EXPECT_EQ(s.ok("council_create", {{"name", "Code Review"}})["council"]["id"], "code-review-2");
  EXPECT_EQ(std::ranges::count_if(s.seen, [](const auto& e) { return e.first == "council.updated"; }), 2);

  const auto keys = settings_keys(s.tmp / "data");
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.back(), "councils");
  const Json listed = s.ok("council_list", Json::object());
  ASSERT_EQ(listed["councils"].size(), 2U);
  EXPECT_EQ(listed["councils"][1]["id"], "code-review-2");

  EXPECT_EQ(s.refused("council_foo", Json::object()), "error: unknown method council_foo");

  // The councils outlive the runtime.
  s.quit();
  ASSERT_NO_FATAL_FAILURE(s.restart());
  EXPECT_EQ(s.ok("council_list", Json::object())["councils"].size(), 2U);
}

// A runtime that starts on a council run left going ends it and settles its members; the member's
// agent does not come back, and its conversation is kept with the run.
TEST(CouncilsE2E, ARestartEndsARunLeftGoing) {
  TempDir tmp;
  const stdfs::path data = tmp / "data";
  const Json member = {{"index", 0},         {"backend", "claude"}, {"vendor", "anthropic"},
                       {"state", "running"}, {"agent_id", "m1"},    {"action", "Reading"}};
  const Json run = {{"run_id", "c0000aaaa"},
                    {"council_id", "review"},
                    {"council_name", "Review"},
                    {"instruction", ""},
                    {"prompt", "look"},
                    {"contract", ""},
                    {"caller_worktree_id", "w-main"},
                    {"status", "running"},
                    {"created_ts", 1},
                    {"sources", Json::array()},
                    {"members", Json::array({member})}};
  testing::write_file(data / "councils/c0000aaaa/state.json", run.dump());
  testing::write_file(data / "agents/m1.transcript.json", "[]");
  registry::Registry reg;
  reg.projects.push_back(
      testing::one_tree_project(testing::gitfx::make_repo(tmp / "repo"), "w-main", "repo"));
  registry::AgentRec agent;
  agent.id = "m1";
  agent.worktree_id = "w-main";
  agent.backend = "claude";
  agent.council = council::CouncilTag{"c0000aaaa", 0};
  reg.agents.push_back(agent);
  RuntimeSession s;
  ASSERT_NO_FATAL_FAILURE(s.start_on(data, reg));

  const Json state = Json::parse(*fs::read_file(data / "councils/c0000aaaa/state.json"));
  EXPECT_EQ(state["status"], "failed");
  EXPECT_EQ(state["reason"], "runtime_restarted");
  EXPECT_EQ(state["members"][0]["state"], "failed");
  EXPECT_EQ(state["members"][0]["error"], "runtime_restarted");
  EXPECT_EQ(state["members"][0]["settled"], true);
  EXPECT_TRUE(state["members"][0]["action"].is_null());
  EXPECT_TRUE(stdfs::exists(data / "councils/c0000aaaa/transcripts/0.json"));
  const Json saved = Json::parse(*fs::read_file(data / "registry.json"));
  for (const Json& a : saved["agents"]) EXPECT_NE(a["id"], "m1");
}

}  // namespace
}  // namespace talvo::e2e
