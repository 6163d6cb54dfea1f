// The usage requests against a slow or hostile ledger, through the real runtime over the socket:
// hundreds of `session_usage` calls waiting on a scan that does not end hold none of the workers
// a `snapshot` needs, and a restart after a session whose cost overflowed keeps every session.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/sync/pool.h"
#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "support/fake_program.h"
#include "usage/backend_homes.h"
#include "wire/server.h"

namespace talvo {
namespace usage_requests_e2e_test {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using e2e::answer_of;
using e2e::RepoRuntime;
using testing::FrameClient;

TEST(UsageRequests, SessionCallsWaitingOnASlowScanLeaveSnapshotsToEveryoneElse) {
  RepoRuntime s;
  const stdfs::path home = s.tmp / "home";
  const stdfs::path gate = s.tmp / "gate";
  // The opencode database is read through sqlite3, here one that answers no rows once the gate
  // opens: until then the scan of that backend does not end.
  testing::write_file(testing::opencode_db(home, "opencode"), "");
  testing::FakeProgram sqlite(s.tmp.path(), "sqlite3", testing::until_exists(gate, "0.01") + "\necho '[]'");
  s.env = {"TALVO_USAGE_HOME=" + home.string(), "TALVO_PROGRAM_SQLITE3=" + sqlite.path().string()};
  const registry::AgentRec agent = e2e::sleeping_agent("opencode", "oc-1");
  ASSERT_NO_FATAL_FAILURE(s.start({}, {agent}));
  const auto sock = s.home / "runtime.sock";
  const Json ask = {{"agent_id", agent.id}};

  // One call starts the scan; 320 more arrive while it runs, over connections each at its cap.
  auto first = FrameClient::connect(sock);
  ASSERT_TRUE(first && first->send(protocol::Frame::req("first", "session_usage", ask)));
  ASSERT_TRUE(sqlite.wait_runs(1));
  constexpr int kConns = 10;
  constexpr int kCallsEach = static_cast<int>(server::kMaxInFlight);
  std::vector<FrameClient> callers;
  for (int i = 0; i < kConns; ++i) {
    auto c = FrameClient::connect(sock);
    ASSERT_TRUE(c);
    for (int j = 0; j < kCallsEach; ++j)
      ASSERT_TRUE(c->send(protocol::Frame::req(std::to_string(j), "session_usage", ask)));
    callers.push_back(std::move(*c));
  }

  // The calls past the bound of waiting requests are refused at once.
  const int calls = kConns * kCallsEach + 1;
  const int past_bound = calls - static_cast<int>(pool::kMaxWaiting);
  int refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (refused < past_bound && std::chrono::steady_clock::now() < deadline) {
    for (auto& c : callers) {
      while (auto f = c.read_frame(10ms)) {
        if (f->as_event()) continue;
        ASSERT_TRUE(f->as_err()) << f->to_line();
        EXPECT_EQ(f->as_err()->message, pool::kTooManyWaiting);
        ++refused;
      }
    }
  }
  EXPECT_EQ(refused, past_bound);

  // A new connection's snapshot is answered while every other call waits: the scan holds until
  // the gate opens, after the snapshot.
  auto fresh = FrameClient::connect(sock);
  ASSERT_TRUE(fresh && fresh->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
  const auto asked = std::chrono::steady_clock::now();
  auto snap = fresh->request("snap", "snapshot", Json::object());
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(snap && snap->as_res()) << answer_of(snap);
  std::cout << "snapshot behind " << calls << " waiting session_usage calls: "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
  for (auto& c : callers) {
    const auto early = c.read_frame(0ms);
    EXPECT_FALSE(early && !early->as_event()) << "answered before the scan ended: " << early->to_line();
  }

  // Once the scan ends every waiting call is answered (the session has no usage: null).
  testing::write_file(gate, "");
  int answered = 0;
  const auto answers_by = std::chrono::steady_clock::now() + 2 * testing::kPatience;
  const int waiting = calls - past_bound;
  std::vector<FrameClient*> all{&*first};
  for (auto& c : callers) all.push_back(&c);
  while (answered < waiting && std::chrono::steady_clock::now() < answers_by) {
    for (auto* c : all) {
      while (auto f = c->read_frame(10ms)) {
        if (f->as_event()) continue;
        ASSERT_TRUE(f->as_res()) << f->to_line();
        EXPECT_EQ(f->as_res()->body, Json(nullptr));
        ++answered;
      }
    }
  }
  EXPECT_EQ(answered, waiting);
  s.quit();
}

TEST(UsageRequests, ARestartAfterAnOverflowingCostKeepsEverySession) {
  RepoRuntime s;
  const stdfs::path home = s.tmp / "home";
  const std::string cwd = (s.tmp / "repo").string();
  const Json huge = {{"input", 1}, {"output", 1}, {"cost", {{"total", 1e308}}}};
  testing::write_lines(
      testing::pi_file(home, "--work--", "big.jsonl"),
      {testing::pi_header("pi-big", cwd), testing::pi_reply("r1", "2026-01-05T12:00:00Z", "model-big", huge),
       testing::pi_reply("r2", "2026-01-05T13:00:00Z", "model-big", huge)});
  testing::write_lines(testing::pi_file(home, "--work--", "small.jsonl"),
                       {testing::pi_header("pi-small", cwd),
                        testing::pi_reply("r3", "2026-01-06T12:00:00Z", "model-small",
                                          Json{{"input", 7}, {"output", 1}, {"cost", {{"total", 0.5}}}})});
  s.env = {"TALVO_USAGE_HOME=" + home.string()};
  ASSERT_NO_FATAL_FAILURE(s.start({}));

  s.ok("usage_overview", Json{{"refresh", true}});
  Json done;
  ASSERT_TRUE(testing::eventually([&] {
    done = s.ok("usage_overview", Json::object());
    return done["scanned_at"].is_number() && !done["scanning"].get<bool>();
  }));
  ASSERT_EQ(done["rows"].size(), 2u) << done;
  EXPECT_EQ(done["rows"][0]["model"], "model-big");
  EXPECT_EQ(done["rows"][0]["usd"], std::numeric_limits<double>::max());
  EXPECT_EQ(done["rows"][1]["input"], 7);

  s.quit();
  ASSERT_NO_FATAL_FAILURE(s.restart());
  EXPECT_EQ(s.ok("usage_overview", Json::object())["rows"], done["rows"]);
  std::vector<std::string> beside;
  for (const auto& e : stdfs::directory_iterator(s.home)) {
    if (e.path().filename().string().starts_with("usage.json"))
      beside.push_back(e.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"usage.json"});
  s.quit();
}

}  // namespace usage_requests_e2e_test
}  // namespace talvo
