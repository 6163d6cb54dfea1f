// Subscription quotas through the real runtime, over the socket: every vendor and the gateway app
// stand in on one loopback server (TALVO_QUOTA_ADDRESS), with a keychain stand-in, credentials
// files, a codex app server stand-in, a gateway folder and the real curl.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "support/fake_program.h"
#include "usage/quota_fakes.h"
#include "usage/quota_orrin.h"

namespace talvo {
namespace quota_e2e_test {

using namespace std::chrono_literals;
using e2e::RuntimeSession;
using testing::write_file;
using testing::write_program;

// Prepares a full set of quota sources before the runtime starts: a credential or program for each
// vendor, a canned reply on the loopback server, and the gateway's address file. The tests then
// send backend_quota requests and compare the answers with the request counts the server kept,
// which shows when a vendor was really asked and when a kept result was used.
class QuotaOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& server = fakes_.server;
    fakes_.keychain("Claude Code-credentials",
                    R"({"claudeAiOauth":{"accessToken":"c","subscriptionType":"max"}})");
    fakes_.keychain("cursor-access-token", "t");
    fakes_.keychain("gemini", R"({"access_token":"a"})", "antigravity");
    // The expiry is computed as now plus 86400 seconds, one day ahead, so the token is still
    // current whenever the test runs. A fixed time would eventually pass.
    write_file(fakes_.home() / ".kimi-code" / "credentials" / "kimi-code.json",
               fmt::format(R"({{"access_token":"k","expires_at":{}}})",
                           std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                                   .count() +
                               86400));
    write_file(fakes_.home() / ".grok" / "auth.json", R"({"http://127.0.0.1:1":{"key":"g"}})");
    // The script reads requests line by line and replies just to the one with id 2, giving a
    // 300-minute window at 3 percent used. Other lines get no reply.
    write_program(fakes_.bin() / "codex",
                  "while IFS= read -r line; do case \"$line\" in *'\"id\":2'*) "
                  "echo "
                  "'{\"id\":2,\"result\":{\"rateLimits\":{\"primary\":{\"windowDurationMins\":300,"
                  "\"usedPercent\":3}}}}';; "
                  "esac; done");
    server.on("/api/oauth/usage", {.body = R"({"five_hour":{"utilization":1}})"});
    server.on("/coding/v1/usages", {.body = R"({"usage":{"limit":10,"used":1}})"});
    server.on("/v1/billing?format=credits", {.body = R"({"config":{"creditUsagePercent":5}})"});
    server.on("/aiserver.v1.DashboardService/GetCurrentPeriodUsage",
              {.body = R"({"planUsage":{"totalPercentUsed":7}})"});
    server.on("/aiserver.v1.DashboardService/GetPlanInfo", {.body = "{}"});
    server.on("/v1internal:retrieveUserQuotaSummary",
              {.body = R"({"buckets":[{"bucketId":"gemini-x","window":"5h","remainingFraction":0.5}]})"});
    // The gateway's quotas are served both with and without the query, as two separate targets
    // with the same body. A test that wants the endpoint to fail has to replace both.
    server.on("/v1/orrin/quotas?kept=1",
              {.body = R"([{"provider":"p","name":"P","windows":[{"name":"weekly","used":9}]}])"});
    server.on("/v1/orrin/quotas",
              {.body = R"([{"provider":"p","name":"P","windows":[{"name":"weekly","used":9}]}])"});
    // The server's address is known only at run time, so the file that leads the runtime to the
    // gateway is written from it.
    write_file(fakes_.home() / ".config" / "orrin" / "gateway.json",
               fmt::format(R"({{"addr":"{}"}})", server.base()));
    // Both variables must be in place before start_on: one sends vendor requests to the loopback
    // server, the other makes the runtime read credentials from the fake home instead of the
    // user's own.
    s_.env = {"TALVO_QUOTA_ADDRESS=" + server.base(), "TALVO_USAGE_HOME=" + fakes_.home().string()};
    ASSERT_NO_FATAL_FAILURE(s_.start_on(tmp_ / "data", registry::Registry{}));
  }

  // Keeps the order of the answer, so comparing the result checks the order of the quotas as well
  // as their presence.
  static std::vector<std::string> ids(const Json& body) {
    std::vector<std::string> out;
    for (const auto& q : body.at("quota")) out.push_back(q.at("id").get<std::string>());
    return out;
  }

  // Declared first and so destroyed last: the server and the fake home outlive the session that
  // uses them.
  testing::QuotaFakes fakes_;
  testing::TempDir tmp_;
  RuntimeSession s_;
};

TEST_F(QuotaOverSocket, FirstRequestThenSharedRefresh) {
  const Json first = s_.ok("backend_quota", Json::object());
  EXPECT_EQ(ids(first),
            (std::vector<std::string>{"claude", "codex", "kimi", "grok", "cursor", "agy", "orrin:p"}));
  EXPECT_TRUE(first.at("orrin").is_object()) << first.dump();
  for (const auto& q : first.at("quota")) EXPECT_EQ(q.at("status"), "ok") << q.dump();
  EXPECT_EQ(first.at("quota")[0].at("plan"), "max");
  // Index 6 is the seventh entry, `orrin:p`, the one that comes through the gateway.
  EXPECT_EQ(first.at("quota")[6].at("source"), "orrin");

  // Two refreshes at once: one run, so the server sees each vendor path once more.
  fakes_.server.delay_all(300ms);
  const std::size_t before = fakes_.server.count("/api/oauth/usage");
  // A second connection is needed because s_.ok waits for its own answer, and the two requests
  // have to overlap. It makes its own handshake before asking for anything.
  auto other = testing::FrameClient::connect(s_.home / "runtime.sock");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
  ASSERT_TRUE(other->send(protocol::Frame::req("o1", "backend_quota", Json{{"refresh", true}})));
  // Waiting until the vendor request has reached the server proves that the first refresh is under
  // way. The 300 ms delay then keeps it open while the second refresh is sent.
  ASSERT_TRUE(testing::eventually([&] { return fakes_.server.count("/api/oauth/usage") == before + 1; }));
  const Json mine = s_.ok("backend_quota", Json{{"refresh", true}});
  std::optional<Json> theirs;
  // Other frames may arrive before the answer, so they are skipped until the response to `o1`
  // turns up. If no frame comes within 30 seconds the loop ends and the assertion below fails.
  while (auto frame = other->read_frame(30s)) {
    if (const auto* res = frame->as_res(); res != nullptr && res->id == "o1") {
      theirs = res->body;
      break;
    }
  }
  ASSERT_TRUE(theirs);
  EXPECT_EQ(mine.at("quota"), theirs->at("quota"));
  // Two separate runs would have given before + 2.
  EXPECT_EQ(fakes_.server.count("/api/oauth/usage"), before + 1);
  // One request came from the first call and one from the shared refresh.
  EXPECT_EQ(fakes_.server.count("/coding/v1/usages"), 2U);

  // Without refresh the kept list answers: no vendor is asked.
  const auto requests = fakes_.server.requests().size();
  // The text "true" is not the JSON value true, so this counts as a request without refresh.
  const Json cached = s_.ok("backend_quota", Json{{"refresh", "true"}});
  EXPECT_EQ(ids(cached), ids(first));
  EXPECT_EQ(fakes_.server.requests().size() - requests, 1U) << "only the gateway's endpoint";
}

// A gateway file that is a link to the zero device, a FIFO or over its cap counts as absent: each
// request answers, and the gateway gives no record of what the file would have held.
TEST_F(QuotaOverSocket, AGatewayFileThatIsNoRegularFileWithinItsCapGivesNoRecord) {
  // The endpoint fails, so the gateway's quotas come from the file it keeps them in.
  for (const auto* target : {"/v1/orrin/quotas", "/v1/orrin/quotas?kept=1"})
    fakes_.server.on(target, {.status = 500});
  const auto folder = fakes_.home() / ".config" / "orrin";
  struct File {
    std::string name;
    std::string text;
    std::uint64_t cap;
  };
  // Each file has text that yields exactly one record when read normally, together with the size
  // limit that applies to it. Both use the provider id `q`.
  const File files[] = {
      {"quotas.json", R"({"k":{"quota":{"provider":"q","windows":[{"name":"w","used":4}]}}})",
       quota::kOrrinRecordsCap},
      {"providers.json", R"({"providers":[{"id":"q","name":"Q"}]})", fs::kOutsideCap},
  };
  // The old entry is removed before writing because it may be a planted link or FIFO. Writing
  // through the link would go to the device and leave the link in place, and opening a FIFO for
  // writing blocks until there is a reader.
  const auto write_all = [&] {
    for (const auto& f : files) {
      std::filesystem::remove(folder / f.name);
      write_file(folder / f.name, f.text);
    }
  };
  // What of the file's content the answer shows.
  const auto record_of = [](const Json& answer, const std::string& name) {
    if (name == "providers.json") return answer.at("orrin").at("providers");
    // Starting from an empty array matters: with no match the result equals Json::array(), which a
    // null would not.
    Json gateway = Json::array();
    for (const auto& q : answer.at("quota"))
      if (q.at("id").get<std::string>().starts_with("orrin:")) gateway.push_back(q);
    return gateway;
  };
  // A way to put something unsuitable at a path. The path must be free when plant is called, since
  // creating a link or a FIFO fails if the name exists.
  struct Kind {
    const char* name;
    std::function<void(const std::filesystem::path&, const File&)> plant;
  };
  const Kind kinds[] = {
      {"a link to the zero device", [](const std::filesystem::path& at,
                                       const File&) { std::filesystem::create_symlink("/dev/zero", at); }},
      {"a FIFO",
       [](const std::filesystem::path& at, const File&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a file over its cap",
       [](const std::filesystem::path& at, const File& f) {
         // Spaces pad the text to cap + 1 bytes: with 70 bytes of text and a cap of 100, 31 spaces
         // give 101. Trailing blanks leave the JSON valid, so size is the one reason to reject it.
         write_file(at, f.text + std::string(f.cap + 1 - f.text.size(), ' '));
       }},
  };
  write_all();
  // The baseline with both files intact. Each must show one record here, or an empty result later
  // would prove nothing.
  const Json whole = s_.ok("backend_quota", Json::object());
  ASSERT_TRUE(whole.is_object());
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(record_of(whole, f.name).size(), 1U) << whole.dump();
    for (const auto& kind : kinds) {
      SCOPED_TRACE(kind.name);
      // Restores both files, so that just one is unsuitable at a time and nothing is left over
      // from the previous kind.
      write_all();
      std::filesystem::remove(folder / f.name);
      kind.plant(folder / f.name, f);
      const Json answer = s_.ok("backend_quota", Json::object());
      // Getting an answer is itself a result: reading the zero device never reaches an end, and
      // opening a FIFO without a writer can block forever.
      ASSERT_TRUE(answer.is_object()) << "the request answers";
      EXPECT_EQ(record_of(answer, f.name), Json::array()) << answer.dump();
    }
  }
}

}  // namespace quota_e2e_test
}  // namespace talvo
