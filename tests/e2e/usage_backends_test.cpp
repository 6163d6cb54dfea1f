// The usage of the nine backends besides claude through the real runtime, over the socket: a home
// under TALVO_USAGE_HOME holding one session of each, all working in the registered project, read
// by one scan whose only broken entry is a kimi log of which no line parses; an asleep agy agent's
// session view and the context meter its configuration shows; and a holder that reopens that agy
// session carrying the meter in its hello.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "e2e/repo_runtime.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "support/fake_program.h"
#include "usage/backend_homes.h"

namespace talvo {
namespace usage_backends_e2e_test {

namespace stdfs = std::filesystem;
using e2e::kTurn;
using e2e::RepoRuntime;

constexpr const char* kAgySession = "agy-1";
// What the agy transcript of the home says: 100 in, 1 out of a model with a window of 2^20.
const Json kMeter = Json{{"sessionUpdate", "usage_update"}, {"used", 101}, {"size", 1'048'576}};

constexpr const char* kAgyScenario = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "agy-new"}}],
    "session/load": [{"result": {}}],
    "session/prompt": [{"result": {"stopReason": "end_turn"}}]}})";

class BackendUsageOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = s_.tmp / "home";
    const std::string cwd = (s_.tmp / "repo").string();
    testing::write_nine_backends(home_, cwd, 100);
    broken_log_ = testing::kimi_wire(home_, "ws", "kimi-2");
    testing::write_file(broken_log_, "torn\n{torn too\n");
    s_.env = {"TALVO_USAGE_HOME=" + home_.string(), "VESK_USAGE_HOME=" + home_.string(),
              "VESK_BACKEND_BIN_AGY=" + fake_.program().string(),
              "FAKE_ACP_SCENARIO=" + fake_.scenario().string(), "FAKE_ACP_LOG=" + fake_.log().string()};
    registry::AgentRec agy = e2e::sleeping_agent("agy", kAgySession);
    agy.config = Json{{"options", Json::array()}, {"usage", nullptr}};
    agy_ = agy.id;
    ASSERT_NO_FATAL_FAILURE(s_.start({}, {agy}));
  }

  RepoRuntime s_;
  testing::FakeAgent fake_{s_.tmp.path(), kAgyScenario};
  stdfs::path home_;
  stdfs::path broken_log_;
  std::string agy_;
};

TEST_F(BackendUsageOverSocket, OneScanReadsEveryBackendAndReportsOnlyTheBrokenKimiLog) {
  s_.ok("usage_overview", Json{{"refresh", true}});
  Json done;
  ASSERT_TRUE(testing::eventually([&] {
    done = s_.ok("usage_overview", Json::object());
    return done["scanned_at"].is_number() && !done["scanning"].get<bool>();
  }));
  EXPECT_EQ(done["broken"],
            (Json::array({Json{{"backend", "kimi"},
                               {"message", broken_log_.string() + ": no line parses as JSON"}}})));
  std::set<std::string> backends;
  for (const Json& row : done["rows"]) {
    SCOPED_TRACE(row.dump());
    backends.insert(row["backend"].get<std::string>());
    EXPECT_EQ(row["project"], "repo");
    EXPECT_EQ(row["day"], "2026-01-05");
    EXPECT_EQ(row["input"], 100);
    EXPECT_EQ(row["output"], 1);
  }
  EXPECT_EQ(backends, (std::set<std::string>{"agy", "codex", "gemini", "goose", "grok", "kilo", "kimi",
                                             "opencode", "pi"}));
}

TEST_F(BackendUsageOverSocket, AnAsleepAgyAgentShowsItsSessionAndItsContextMeter) {
  const Json view = s_.ok("session_usage", Json{{"agent_id", agy_}});
  EXPECT_EQ(view["totals"]["input"], 100) << view;
  EXPECT_EQ(view["models"][0]["model"], "gemini-3-pro") << view;
  EXPECT_FALSE(view.contains("context_breakdown")) << view;

  const Json config = s_.ok("agent_config", Json{{"agent_id", agy_}});
  EXPECT_EQ(config["cached"], true) << config;
  EXPECT_EQ(config["config"]["usage"], kMeter) << config;
}

TEST_F(BackendUsageOverSocket, AHolderReopeningTheAgySessionCarriesTheMeter) {
  s_.ok("send", Json{{"agent_id", agy_}, {"text", "hello"}});
  Json config;
  EXPECT_TRUE(testing::eventually(
      [&] {
        config = s_.ok("agent_config", Json{{"agent_id", agy_}});
        return config["cached"] == false;
      },
      kTurn))
      << config;
  EXPECT_EQ(config["config"]["usage"], kMeter) << config;
}

}  // namespace usage_backends_e2e_test
}  // namespace talvo
