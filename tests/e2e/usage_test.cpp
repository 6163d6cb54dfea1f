// The usage requests through the real runtime, over the socket: a claude home under
// TALVO_USAGE_HOME whose session works in a registered project, read by a background scan started
// by a refresh, saved to usage.json, served again after a restart before any scan, and one running
// claude agent's session usage with its context breakdown, which a scan with nothing changed
// answers without reading the log again or writing the ledger.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "support/fake_program.h"
#include "usage/claude_home.h"

namespace talvo {
namespace usage_e2e_test {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using e2e::kTurn;
using e2e::RepoRuntime;

constexpr const char* kSession = "sess-usage-1";

constexpr const char* kClaudeScenario = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "sess-usage-1"}}],
    "session/load": [{"result": {}}],
    "session/prompt": [{"result": {"stopReason": "end_turn"}}],
    "_vesk/context_usage": [{"result": {"totalTokens": 1234, "rawMaxTokens": 200000,
      "categories": [{"name": "System prompt", "tokens": 900, "color": "grey"}],
      "mcpTools": [{"name": "t", "serverName": "vesk", "tokens": 34, "isLoaded": true, "schema": {}}]}}]}})";

class UsageOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = s_.tmp / "home";
    s_.env = {"TALVO_USAGE_HOME=" + home_.string(), "VESK_BACKEND_BIN_CLAUDE=" + fake_.program().string(),
              "FAKE_ACP_SCENARIO=" + fake_.scenario().string(), "FAKE_ACP_LOG=" + fake_.log().string()};
    testing::ClaudeHome claude(home_);
    log_ = claude.main_log("-repo", kSession);
    cwd_ = (s_.tmp / "repo").string();
    const std::string& cwd = cwd_;
    testing::ClaudeHome::append(
        log_, {testing::ClaudeHome::assistant(kSession, "m1", "claude-opus-4-5", "2026-03-01T12:00:00Z", cwd,
                                              {.input = 1000, .output = 200, .cache_read = 5000}),
               testing::ClaudeHome::assistant("other", "m2", "claude-opus-4-5", "2026-03-02T12:00:00Z",
                                              cwd + "/src", {.input = 10})});
    registry::AgentRec fresh = e2e::sleeping_agent("codex", "");
    fresh.grok_session_id.reset();
    no_session_ = fresh.id;
    const registry::AgentRec sleeper = e2e::sleeping_agent("claude", "other");
    sleeper_ = sleeper.id;
    ASSERT_NO_FATAL_FAILURE(s_.start({}, {fresh, sleeper}));
  }

  // The overview once a scan of all backends has ended.
  Json scanned_overview() {
    Json body;
    EXPECT_TRUE(testing::eventually([&] {
      body = s_.ok("usage_overview", Json::object());
      return body["scanned_at"].is_number() && !body["scanning"].get<bool>();
    }));
    return body;
  }

  RepoRuntime s_;
  testing::FakeAgent fake_{s_.tmp.path(), kClaudeScenario};
  stdfs::path home_;
  stdfs::path log_;
  std::string cwd_;         // the registered project's folder
  std::string no_session_;  // a codex agent that has no session yet
  std::string sleeper_;     // a sleeping claude agent of the session "other"
};

TEST_F(UsageOverSocket, ARefreshScansInTheBackgroundAndARestartServesTheSavedRows) {
  // A refresh given as a text starts nothing.
  Json first = s_.ok("usage_overview", Json{{"refresh", "true"}});
  EXPECT_EQ(
      first,
      (Json{
          {"broken", Json::array()}, {"rows", Json::array()}, {"scanned_at", nullptr}, {"scanning", false}}));

  Json started = s_.ok("usage_overview", Json{{"refresh", true}});
  EXPECT_EQ(started["scanning"], true);
  EXPECT_TRUE(started["scanned_at"].is_null());
  EXPECT_EQ(started["rows"], Json::array());

  const Json done = scanned_overview();
  ASSERT_EQ(done["rows"].size(), 2u) << done;
  EXPECT_EQ(done["rows"][0]["day"], "2026-03-01");
  EXPECT_EQ(done["rows"][0]["project"], "repo");
  EXPECT_EQ(done["rows"][0]["removed"], false);
  EXPECT_EQ(done["rows"][0]["input"], 1000);
  EXPECT_EQ(done["broken"], Json::array());

  const auto text = fs::read_file(s_.home / "usage.json");
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with(R"({"version":3,)")) << *text;
  EXPECT_TRUE(text->ends_with(R"("prices":"2026-12-04"})")) << *text;
  EXPECT_EQ(text->find('\n'), std::string::npos);

  // Within 30 s of that scan a refresh starts nothing.
  const Json again = s_.ok("usage_overview", Json{{"refresh", true}});
  EXPECT_EQ(again["scanning"], false);
  EXPECT_EQ(again["scanned_at"], done["scanned_at"]);

  // After a restart the saved rows come before any scan.
  s_.quit();
  ASSERT_NO_FATAL_FAILURE(s_.restart());
  const Json restarted = s_.ok("usage_overview", Json::object());
  EXPECT_TRUE(restarted["scanned_at"].is_null());
  EXPECT_EQ(restarted["rows"], done["rows"]);
}

TEST_F(UsageOverSocket, SessionUsageOfAClaudeAgentCarriesItsContextBreakdown) {
  EXPECT_EQ(s_.refused("session_usage", Json::object()), "error: missing agent_id");
  EXPECT_THAT(s_.refused("session_usage", Json{{"agent_id", "nobody"}}),
              ::testing::StartsWith("unknown_agent: "));
  EXPECT_EQ(s_.ok("session_usage", Json{{"agent_id", no_session_}}), Json(nullptr));
  const Json asleep = s_.ok("session_usage", Json{{"agent_id", sleeper_}});
  EXPECT_EQ(asleep["totals"]["input"], 10) << asleep;
  EXPECT_TRUE(asleep.contains("context_breakdown") && asleep["context_breakdown"].is_null()) << asleep;

  const Json created =
      s_.ok("create_agent", Json{{"backend", "claude"}, {"worktree_id", "w-main"}, {"wait", true}});
  const std::string id = created["agent"]["id"];
  ASSERT_EQ(created["agent"]["grok_session_id"], kSession) << created;
  s_.ok("send", Json{{"agent_id", id}, {"text", "hello"}});

  Json view;
  ASSERT_TRUE(testing::eventually(
      [&] {
        view = s_.ok("session_usage", Json{{"agent_id", id}});
        return view.is_object() && view["context_breakdown"].is_object();
      },
      kTurn))
      << view;
  EXPECT_EQ(view["totals"]["input"], 1000);
  EXPECT_EQ(view["totals"]["cache_read"], 5000);
  EXPECT_EQ(view["base"], 6000);
  EXPECT_EQ(view["models"][0]["model"], "claude-opus-4-5");
  EXPECT_TRUE(view["usd_by_kind"].is_object());
  EXPECT_EQ(view["context_breakdown"]["totalTokens"], 1234);
  EXPECT_EQ(view["context_breakdown"]["categories"],
            Json::parse(R"([{"name":"System prompt","tokens":900}])"));
  EXPECT_EQ(view["context_breakdown"]["mcpTools"][0].size(), 4u);

  // A stamp taken in the second its log was last written is unsure, and its log read again at the
  // next scan; the log written a minute before its scan has a sure one.
  {
    struct stat now {};
    ASSERT_EQ(::stat(log_.c_str(), &now), 0);
    timespec older[2] = {now.st_atim, now.st_mtim};
    older[0].tv_sec -= 60;
    older[1].tv_sec -= 60;
    ASSERT_EQ(::utimensat(AT_FDCWD, log_.c_str(), older, 0), 0);
    EXPECT_EQ(s_.ok("session_usage", Json{{"agent_id", id}})["totals"]["input"], 1000);
  }
  // A log written over in place and given back its length and modification time is read again:
  // its change time tells (the write comes after the clock tick of the last change).
  struct stat before {};
  ASSERT_EQ(::stat(log_.c_str(), &before), 0);
  for (timespec coarse{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse) == 0 &&
                          std::pair(coarse.tv_sec, coarse.tv_nsec) <=
                              std::pair(before.st_ctim.tv_sec, before.st_ctim.tv_nsec);) {
    std::this_thread::yield();
  }
  auto text = fs::read_file(log_);
  ASSERT_TRUE(text.has_value());
  const auto at = text->find(R"("input_tokens":1000)");
  ASSERT_NE(at, std::string::npos);
  text->replace(at, 19, R"("input_tokens":9000)");
  ASSERT_TRUE(fs::write_in_place(log_, *text).has_value());
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, log_.c_str(), times, 0), 0);
  EXPECT_EQ(s_.ok("session_usage", Json{{"agent_id", id}})["totals"]["input"], 9000);
  // With nothing changed since, a scan does not write the ledger again: usage.json is the same
  // file (a save replaces it).
  const auto ledger = s_.home / "usage.json";
  struct stat saved {};
  ASSERT_EQ(::stat(ledger.c_str(), &saved), 0);
  EXPECT_EQ(s_.ok("session_usage", Json{{"agent_id", id}})["totals"]["input"], 9000);
  struct stat after {};
  ASSERT_EQ(::stat(ledger.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, saved.st_ino);
  // A log that grew is read again, whole.
  testing::ClaudeHome::append(
      log_, {testing::ClaudeHome::assistant(kSession, "m3", "claude-opus-4-5", "2026-03-01T13:00:00Z",
                                            "/elsewhere", {.input = 1})});
  EXPECT_EQ(s_.ok("session_usage", Json{{"agent_id", id}})["totals"]["input"], 9001);
}

}  // namespace usage_e2e_test
}  // namespace talvo
