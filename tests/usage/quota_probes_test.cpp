// The six vendor probes against the fakes: a `security` answering from a keychain map, credentials
// files in a home folder, a codex app server stand-in and session logs, and a loopback server in
// place of every vendor's service, reached by the real curl.
#include "usage/quota_probes.h"
#include "base/common/base64.h"
#include "base/common/text.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sync/basics.h"
#include "quota_fakes.h"
#include "usage/quota.h"
#include "usage/quota_http.h"
#include "workspace/files.h"

namespace talvo::quota {
namespace {

using namespace std::chrono_literals;
using testing::QuotaFakes;
using testing::write_file;
using testing::write_program;

// Each test stores a sign-in, gives the loopback server its replies, calls a probe with the fakes'
// setup, and compares both the record and the requests that arrived. The result has three levels:
// nothing when no one is signed in, an error record when a sign-in was found but the quota could
// not be read, and otherwise a record that is ok or unavailable. A reply set again for the same
// path replaces the earlier one, which lets one test walk through several outcomes. Requests add
// up over a test, so the loops compare counts from before and after. The agy cache and the codex
// wait live outside the fixtures, which reset them.
bool has_header(const testing::LoopbackHttp::Request& r, std::string_view line) {
  return std::ranges::find(r.headers, line) != r.headers.end();
}

class QuotaProbesTest : public ::testing::Test {
 protected:
  // The agy reading is kept for the whole process, so it is dropped before and after each test;
  // otherwise one test's reading could answer in another.
  QuotaProbesTest() { detail::forget_agy_cache(); }
  ~QuotaProbesTest() override { detail::forget_agy_cache(); }
  // The current time is cut to whole seconds first, so the result can be up to one second nearer
  // than `delta` says.
  std::string secs_from_now(std::int64_t delta) {
    return std::to_string(static_cast<std::int64_t>(now_secs()) + delta);
  }
  // Signs in to claude, cursor, agy, kimi and grok.
  void sign_in_everywhere() {
    fakes_.keychain("Claude Code-credentials", R"({"claudeAiOauth":{"accessToken":"c"}})");
    fakes_.keychain("cursor-access-token", "t");
    // This item is found by service and account together, unlike the two above, which are stored
    // under the service alone.
    fakes_.keychain("gemini", R"({"access_token":"a"})", "antigravity");
    write_file(fakes_.home() / ".kimi-code" / "credentials" / "kimi-code.json",
               R"({"access_token":"k","expires_at":)" + secs_from_now(1000) + "}");
    // The key is the configured sign-in address with a "1" after it, because grok's entries are
    // matched by the beginning of their key.
    write_file(fakes_.home() / ".grok" / "auth.json",
               fmt::format(R"({{"{}1":{{"key":"g"}}}})", fakes_.setup().addresses.grok_sign_in));
  }
  QuotaFakes fakes_;
};

TEST_F(QuotaProbesTest, Claude) {
  auto& server = fakes_.server;
  EXPECT_EQ(claude(fakes_.setup()), std::nullopt) << "no keychain item";
  // Text that is not JSON and a token that is a number both count as not signed in, not as an
  // error.
  fakes_.keychain("Claude Code-credentials", "not json");
  EXPECT_EQ(claude(fakes_.setup()), std::nullopt);
  fakes_.keychain("Claude Code-credentials", R"({"claudeAiOauth":{"accessToken":7}})");
  EXPECT_EQ(claude(fakes_.setup()), std::nullopt);
  // Covers the three attempts above: without a usable token no request may leave.
  EXPECT_TRUE(server.requests().empty());

  fakes_.keychain("Claude Code-credentials",
                  R"({"claudeAiOauth":{"accessToken":"tok","subscriptionType":"max"}})");
  server.on("/api/oauth/usage", {.body = R"({"five_hour":{"utilization":37.5,"resets_at":"r"}})"});
  auto got = claude(fakes_.setup());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, Status::ok);
  EXPECT_EQ(got->plan, "max");
  // The vendor's utilization is already a percentage and is taken as it is; the reset time is
  // passed on as text.
  EXPECT_EQ(got->windows,
            (std::vector<QuotaWindow>{{.label = "5h", .used_percent = 37.5, .resets_at = "r"}}));
  const auto req = server.requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_TRUE(has_header(req, "Authorization: Bearer tok"));
  EXPECT_TRUE(has_header(req, "anthropic-beta: oauth-2025-04-20"));

  server.on("/api/oauth/usage", {.status = 401});
  got = claude(fakes_.setup());
  ASSERT_TRUE(got);
  // The whole record is compared, so nothing of the stored sign-in, such as the plan "max", is
  // carried into the error.
  EXPECT_EQ(*got, failed("claude", "Could not read quota — the token may have expired"));
}

TEST_F(QuotaProbesTest, Cursor) {
  auto& server = fakes_.server;
  EXPECT_EQ(cursor(fakes_.setup()), std::nullopt);
  fakes_.keychain("cursor-access-token", "ctok");
  const std::string service = "/aiserver.v1.DashboardService";
  // A share of 250 must come out as 100, since a window never shows more than full use.
  server.on(service + "/GetCurrentPeriodUsage", {.body = R"({"planUsage":{"totalPercentUsed":250}})"});
  // The plan comes from a second request. Its failure leaves the plan empty but must not spoil the
  // usage or add a message.
  server.on(service + "/GetPlanInfo", {.status = 500});
  auto got = cursor(fakes_.setup());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, Status::ok);
  EXPECT_EQ(got->plan, std::nullopt);
  EXPECT_EQ(got->message, std::nullopt);
  ASSERT_EQ(got->windows.size(), 1U);
  EXPECT_EQ(got->windows[0].used_percent, 100.0);
  // The first request is the one inspected; the probe sends an empty JSON object, which makes it a
  // POST.
  const auto req = server.requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "{}");
  EXPECT_TRUE(has_header(req, "Authorization: Bearer ctok"));
  EXPECT_TRUE(has_header(req, "Content-Type: application/json"));

  // The other way round: the plan is known but the usage answer holds nothing to show, so the
  // record is unavailable and still carries the plan.
  server.on(service + "/GetPlanInfo", {.body = R"({"planInfo":{"planName":"Pro"}})"});
  server.on(service + "/GetCurrentPeriodUsage", {.body = "{}"});
  got = cursor(fakes_.setup());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->plan, "Pro");
  EXPECT_EQ(got->status, Status::unavailable);
}

TEST_F(QuotaProbesTest, KimiExpiryAndTokens) {
  auto& server = fakes_.server;
  const auto creds = fakes_.home() / ".kimi-code" / "credentials" / "kimi-code.json";
  // The repeated LEVEL_ prefix is stripped and the rest put in lower case, giving "pro". The
  // `usage` part and the one entry of `limits` make the two windows expected below.
  server.on(
      "/coding/v1/usages",
      {.body =
           R"({"user":{"membership":{"level":"LEVEL_LEVEL_Pro"}},"usage":{"limit":10,"used":5},"limits":[{"window":{"duration":60},"detail":{"limit":4,"used":1}}]})"});
  const std::string expired = "Kimi sign-in expired — run kimi once to renew it";
  struct Case {
    const char* name;
    std::string file;
    // Whether the vendor is asked at all. When it is not, curl must not have been started either.
    bool requested;
    std::optional<std::string> message;  // of an error record
  };
  // The expiry must be a whole number more than five seconds ahead. A fraction and a text are
  // refused even at 100 seconds ahead, and a missing expiry counts as expired. The last two tokens
  // show the other check: a line break in the token stops the request before curl starts, while a
  // quote and a backslash are escaped and sent.
  const Case cases[] = {
      // Whole seconds: a token read a moment later than written must still be more than 5 s ahead.
      {"seven seconds ahead", R"({"access_token":"k","expires_at":)" + secs_from_now(7) + "}", true,
       std::nullopt},
      {"five seconds ahead", R"({"access_token":"k","expires_at":)" + secs_from_now(5) + "}", false, expired},
      {"floating expiry", R"({"access_token":"k","expires_at":)" + secs_from_now(100) + ".5}", false,
       expired},
      {"text expiry", R"({"access_token":"k","expires_at":")" + secs_from_now(100) + "\"}", false, expired},
      {"no expiry", R"({"access_token":"k"})", false, expired},
      // Times past either end of the 64-bit range stay at that end.
      {"earliest expiry", R"({"access_token":"k","expires_at":-9223372036854775808})", false, expired},
      {"far below the range", R"({"access_token":"k","expires_at":-1e300})", false, expired},
      {"latest expiry", R"({"access_token":"k","expires_at":9223372036854775807})", true, std::nullopt},
      {"past the signed range", R"({"access_token":"k","expires_at":18446744073709551615})", true,
       std::nullopt},
      {"far past the range", R"({"access_token":"k","expires_at":1e300})", true, std::nullopt},
      {"token smuggling a directive",
       R"({"access_token":"k\"\noutput = \"/tmp/x","expires_at":)" + secs_from_now(100) + "}", false,
       "Quota lookup failed: a header holds a control character"},
      {"quote and backslash are sent", R"({"access_token":"k\"\\","expires_at":)" + secs_from_now(100) + "}",
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(creds, c.file);
    // Recordings are cleared for each case, but the server keeps its requests, so those are
    // compared with the count taken before the call.
    fakes_.forget_curl_runs();
    const auto before = server.count("/coding/v1/usages");
    const auto got = kimi(fakes_.setup());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(server.count("/coding/v1/usages") - before, c.requested ? 1U : 0U) << c.name;
    if (!c.requested) {
      EXPECT_EQ(fakes_.curl_runs(), 0U) << c.name;
    }
    if (c.message) {
      EXPECT_EQ(*got, failed("kimi", *c.message)) << c.name;
      // An error record has no plan or windows, so the checks below are for successful cases.
      continue;
    }
    EXPECT_EQ(got->plan, "pro") << c.name;
    EXPECT_EQ(got->windows.size(), 2U) << c.name;
  }
  // The last case of the table was the one with the quote and the backslash, so its request is the
  // latest. They arrive as they were stored, because curl undoes the escaping of its
  // configuration.
  EXPECT_TRUE(has_header(server.requests().back(), "Authorization: Bearer k\"\\"));
  // Without a token there is no sign-in at all, so the result is nothing and not the expired
  // message, though the expiry is long past.
  write_file(creds, R"({"expires_at":1})");
  EXPECT_EQ(kimi(fakes_.setup()), std::nullopt);
}

TEST_F(QuotaProbesTest, GrokOnlyItsOwnSignIn) {
  auto& server = fakes_.server;
  const auto auth = fakes_.home() / ".grok" / "auth.json";
  // The configured address is only the beginning of the key; "4000" completes it.
  const std::string own = fakes_.setup().addresses.grok_sign_in + "4000";
  server.on(
      "/v1/billing?format=credits",
      {.body =
           R"({"config":{"creditUsagePercent":130,"billingPeriodEnd":"end","subscriptionTier":"heavy"}})"});

  // The entry belongs to another sign-in address. Its key must not be used, so no request is made
  // and the user counts as not signed in.
  write_file(auth, R"({"https://elsewhere.example":{"key":"other","user_id":"u"}})");
  EXPECT_EQ(grok(fakes_.setup()), std::nullopt);
  EXPECT_TRUE(server.requests().empty());

  // With both entries in the file, the headers checked below must carry the key and user id of
  // grok's own entry.
  write_file(
      auth,
      fmt::format(R"({{"https://elsewhere.example":{{"key":"other"}},"{}":{{"key":"gk","user_id":"u1"}}}})",
                  own));
  auto got = grok(fakes_.setup());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->plan, "heavy");
  EXPECT_EQ(got->windows,
            (std::vector<QuotaWindow>{{.label = "7d", .used_percent = 100, .resets_at = "end"}}));
  // The first request already gave a share, so the second billing address is left alone. The query
  // is part of the path the server counts, which keeps the two apart.
  EXPECT_EQ(server.count("/v1/billing"), 0U);
  const auto req = server.requests().back();
  for (const auto* line : {"Authorization: Bearer gk", "X-XAI-Token-Auth: xai-grok-cli", "x-userid: u1"})
    EXPECT_TRUE(has_header(req, line)) << line;

  // This answer names the tier but no share, so the probe goes on to the plain billing address.
  server.on("/v1/billing?format=credits", {.body = R"({"config":{"subscriptionTier":"heavy"}})"});
  // A limit of zero gives no share to divide by, so the record is unavailable. The plan stays,
  // taken from the first answer.
  server.on("/v1/billing", {.body = R"({"config":{"monthlyLimit":{"val":0},"used":{"val":1}}})"});
  got = grok(fakes_.setup());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, Status::unavailable);
  EXPECT_EQ(got->plan, "heavy");
  // The same fields are also accepted without the enclosing `config`: 50 of 200 is 25 percent,
  // shown as a 30-day window.
  server.on("/v1/billing",
            {.body = R"({"monthlyLimit":{"val":200},"used":{"val":50},"currentPeriod":{"end":"e"}})"});
  got = grok(fakes_.setup());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->windows, (std::vector<QuotaWindow>{{.label = "30d", .used_percent = 25, .resets_at = "e"}}));
  // A refusal of the second request makes the whole reading an error, although the first one was
  // answered.
  server.on("/v1/billing", {.status = 403});
  EXPECT_EQ(grok(fakes_.setup()), failed("grok", "Could not read quota — the token may have expired"));
}

// A credentials file that is a link to the zero device, a FIFO or over the cap signs no one in,
// though the oversized one holds a sign-in (padded with white space): no vendor is asked.
TEST_F(QuotaProbesTest, ACredentialsFileThatIsNoRegularFileWithinTheCapSignsNoOneIn) {
  sign_in_everywhere();
  struct Vendor {
    const char* name;
    std::filesystem::path file;
    std::function<std::optional<BackendQuota>()> probe;
  };
  const Vendor vendors[] = {
      {"kimi", fakes_.home() / ".kimi-code" / "credentials" / "kimi-code.json",
       [&] { return kimi(fakes_.setup()); }},
      {"grok", fakes_.home() / ".grok" / "auth.json", [&] { return grok(fakes_.setup()); }},
  };
  struct Kind {
    const char* name;
    std::function<void(const std::filesystem::path&, const std::string&)> plant;
  };
  const Kind kinds[] = {
      {"a link to the zero device",
       [](const auto& at, const auto&) { std::filesystem::create_symlink("/dev/zero", at); }},
      {"a FIFO", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a file over the cap",
       [](const auto& at, const auto& text) {
         // Pads the sign-in to one byte over the cap. The JSON stays valid, so the size alone is
         // the reason to refuse it.
         write_file(at, text + std::string(fs::kOutsideCap + 1 - text.size(), ' '));
       }},
  };
  for (const auto& v : vendors) {
    SCOPED_TRACE(v.name);
    // Read before anything is planted, so that the oversized file holds a sign-in known to work.
    const std::string signed_in = fs::read_file(v.file).value();
    // Any record will do here, even an error one: it shows the sign-in was found, which gives the
    // empty results below their meaning.
    ASSERT_TRUE(v.probe()) << "signed in";
    for (const auto& kind : kinds) {
      SCOPED_TRACE(kind.name);
      // A link or a FIFO cannot be made on a name that is taken, and writing through the previous
      // one would reach the device or block.
      std::filesystem::remove(v.file);
      kind.plant(v.file, signed_in);
      const auto asked = fakes_.server.requests().size();
      EXPECT_EQ(v.probe(), std::nullopt);
      EXPECT_EQ(fakes_.server.requests().size(), asked);
    }
    std::filesystem::remove(v.file);
    write_file(v.file, signed_in);
  }
}

TEST_F(QuotaProbesTest, AgySignInForms) {
  auto& server = fakes_.server;
  const std::string doc = R"({"token":{"access_token":"atok"},"auth_method":"oauth"})";
  server.on("/daily/v1internal:retrieveUserQuotaSummary",
            {.body = R"({"buckets":[{"bucketId":"gemini-pro","window":"5h","remainingFraction":0.25}]})"});
  auto setup = fakes_.setup();
  // One server plays both services; the prefixes let the requests show which of the two was asked.
  setup.addresses.agy_daily += "/daily";
  setup.addresses.agy_production += "/prod";
  std::string hex;
  // Each byte becomes two hex digits. The unsigned type keeps a byte above 127 from being
  // formatted as a negative number.
  for (const unsigned char c : doc) hex += fmt::format("{:02X}", c);
  struct Case {
    const char* name;
    std::string stored;
    bool signed_in;
  };
  // The token may lie under `token` or at the top level, and the stored text may be plain or
  // encoded with a prefix that says how. Cutting the first hex digit leaves an odd number of them,
  // which cannot form whole bytes.
  const Case cases[] = {
      {"base64", "go-keyring-base64:" + base64::encode(doc), true},
      {"hex", "go-keyring-encoded:" + hex, true},
      {"plain", doc, true},
      {"top level holds the token", R"({"access_token":"atok"})", true},
      {"odd hex", "go-keyring-encoded:" + hex.substr(1), false},
      {"bad base64", "go-keyring-base64:@@", false},
      {"no token", R"({"token":{}})", false},
  };
  for (const auto& c : cases) {
    fakes_.keychain("gemini", c.stored, "antigravity");
    const auto before = server.requests().size();
    // A refresh is asked for in every case, because otherwise the reading kept from the first case
    // would answer the later ones.
    const auto got = agy(setup, true);
    EXPECT_EQ(got.has_value(), c.signed_in) << c.name;
    if (!c.signed_in) {
      EXPECT_EQ(server.requests().size(), before) << c.name;
      continue;
    }
    // The vendor gives the fraction that is left: 0.25 remaining means 75 percent used.
    EXPECT_EQ(
        got->windows,
        (std::vector<QuotaWindow>{{.label = "Gemini 5h", .used_percent = 75, .detail = "Gemini Models"}}))
        << c.name;
    const auto req = server.requests().back();
    EXPECT_EQ(req.target, "/daily/v1internal:retrieveUserQuotaSummary") << c.name;
    EXPECT_TRUE(has_header(req, "Authorization: Bearer atok"));
    EXPECT_TRUE(has_header(
        req, "User-Agent: antigravity/hub/2.24.0 (aidev_client; os_type=darwin; arch=arm64; cl=963137146)"));
  }
}

TEST_F(QuotaProbesTest, AgyAddressesAndFallbacks) {
  auto& server = fakes_.server;
  auto setup = fakes_.setup();
  setup.addresses.agy_daily += "/daily";
  setup.addresses.agy_production += "/prod";
  // Lists the requested paths in the order of arrival, so a comparison checks which address was
  // tried first and that nothing else was asked.
  const auto targets = [&] {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  };
  // An expiry in the past ends the probe before any request. The token is there, so this is an
  // error record and not a missing sign-in.
  fakes_.keychain("gemini", R"({"token":{"access_token":"a","expiry":"2000-01-01T00:00:00Z"}})",
                  "antigravity");
  EXPECT_EQ(agy(setup, true), failed("agy", "Antigravity sign-in expired — run agy once to renew it"));
  EXPECT_TRUE(server.requests().empty());

  // An auth method containing "business", in any case of letters, makes production the first
  // address; in the test above, with "oauth", daily was asked first.
  fakes_.keychain("gemini", R"({"token":{"access_token":"a"},"auth_method":"Google BUSINESS"})",
                  "antigravity");
  // An empty bucket list is an answer without use, so the other address is tried for the summary,
  // and after its failure the list of models.
  server.on("/prod/v1internal:retrieveUserQuotaSummary", {.body = R"({"buckets":[]})"});
  server.on("/daily/v1internal:retrieveUserQuotaSummary", {.status = 500});
  // Both models belong to one window, which shows the one with the least left: 0.1 remaining gives
  // 90 percent used, together with that model's reset time.
  server.on(
      "/prod/v1internal:fetchAvailableModels",
      {.body =
           R"({"models":{"gemini-a":{"quotaInfo":{"remainingFraction":0.4}},"gemini-b":{"quotaInfo":{"remainingFraction":0.1,"resetTime":"r"}}}})"});
  auto got = agy(setup, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->windows,
            (std::vector<QuotaWindow>{
                {.label = "Gemini", .used_percent = 90, .resets_at = "r", .detail = "Gemini Models"}}));
  // The daily list of models is missing here because production's list already gave a window.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/prod/v1internal:retrieveUserQuotaSummary",
                                                 "/daily/v1internal:retrieveUserQuotaSummary",
                                                 "/prod/v1internal:fetchAvailableModels"}));

  // Nothing usable and a summary failing: the summary's error; nothing at all failing: unavailable.
  server.on("/prod/v1internal:fetchAvailableModels", {.body = R"({"models":{"claude":{}}})"});
  server.on("/daily/v1internal:fetchAvailableModels", {.body = "{}"});
  got = agy(setup, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, Status::error);
  EXPECT_EQ(got->message, "Could not read quota — the token may have expired");
  // Now each of the four addresses answers without an error and none has anything to show.
  server.on("/daily/v1internal:retrieveUserQuotaSummary", {.body = "{}"});
  got = agy(setup, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, Status::unavailable);
}

TEST_F(QuotaProbesTest, AgyCacheSparesRepeatedRuns) {
  auto& server = fakes_.server;
  fakes_.keychain("gemini", R"({"access_token":"a"})", "antigravity");
  const std::string summary = "/v1internal:retrieveUserQuotaSummary";
  server.on(summary,
            {.body = R"({"buckets":[{"bucketId":"gemini-x","window":"5h","remainingFraction":0.5}]})"});
  const auto setup = fakes_.setup();
  ASSERT_TRUE(agy(setup, false));
  EXPECT_EQ(server.count(summary), 1U);
  struct Step {
    const char* name;
    // Ages add up from step to step until a new reading is kept, which starts again at zero.
    std::chrono::seconds age;  // added to the kept reading's age first
    bool refresh;
    std::size_t requests;  // in total after the step
  };
  // The kept reading is used up to 599 seconds; one second more makes 600, and the vendor is asked
  // again. A refresh asks at any age and keeps what it gets, so 540 seconds later there is still
  // no fourth request.
  const Step steps[] = {
      {"fresh", 0s, false, 1},  {"599 s old", 599s, false, 1}, {"600 s old", 1s, false, 2},
      {"refresh", 0s, true, 3}, {"kept anew", 540s, false, 3},
  };
  for (const auto& s : steps) {
    // Moves the kept reading back in time instead of waiting, so the limit can be tested without a
    // pause.
    detail::age_agy_cache(s.age);
    const auto got = agy(setup, s.refresh);
    ASSERT_TRUE(got) << s.name;
    EXPECT_EQ(got->status, Status::ok) << s.name;
    EXPECT_EQ(server.count(summary), s.requests) << s.name;
  }
  // A failed refresh is returned but not kept (the kept reading, well under 600 s old, answers).
  server.on(summary, {.status = 401});
  server.on("/v1internal:fetchAvailableModels", {.status = 401});
  EXPECT_EQ(agy(setup, true)->status, Status::error);
  EXPECT_EQ(agy(setup, false)->status, Status::ok);
}

// Adds a codex program to the fakes. It writes down its arguments and its input in the home
// folder, so a test can check both after the probe has ended.
class CodexProbeTest : public QuotaProbesTest {
 protected:
  void SetUp() override {
    // The app server: answers initialize, and id 2 with the reply file's text when there is one.
    write_program(fakes_.bin() / "codex",
                  "printf '%s\\n' \"$@\" > '" + (fakes_.home() / "codex-args").string() +
                      "'\n"
                      "while IFS= read -r line; do\n"
                      "  printf '%s\\n' \"$line\" >> '" +
                      (fakes_.home() / "codex-in").string() +
                      "'\n"
                      "  case \"$line\" in\n"
                      "    *'\"id\":1'*) echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}' ;;\n"
                      "    *'\"id\":2'*) [ -f '" +
                      reply_.string() + "' ] && cat '" + reply_.string() +
                      "' ;;\n"
                      "  esac\n"
                      "done\n");
  }
  // The wait is no part of the fixture, and a test that shortened it must not leave it short for
  // the next one.
  void TearDown() override { detail::set_codex_wait(15s); }

  // The newline matters: messages are exchanged one to a line.
  void app_server_answers(const std::string& line) { write_file(reply_, line + "\n"); }
  void session_log(const std::string& day, const std::string& name, const std::string& text) {
    write_file(fakes_.home() / ".codex" / "sessions" / day / name, text);
  }

  // Made from the fake home, which exists already because the base class is built first.
  std::filesystem::path reply_ = fakes_.home() / "codex-reply";
};

TEST_F(CodexProbeTest, AppServerThenSessionLog) {
  const std::string log_line =
      R"({"payload":{"info":{"rate_limits":{"plan_type":"plus","primary":{"window_minutes":300,"used_percent":4}}}}})";
  session_log("2025/12/31", "a.jsonl", log_line + "\n");
  // The rate limits stand between two lines without any, so neither the first nor the last line
  // alone is enough to find them.
  session_log("2026/01/01", "b.jsonl", "{}\n" + log_line + "\n{\"x\":1}\n");
  // Holds the same limits, but its ending keeps it from being taken for a session log.
  session_log("2026/01/01", "c.json", log_line + "\n");

  struct Case {
    const char* name;
    std::optional<std::string> reply;  // none: only initialize is answered
    std::optional<std::string> plan;
    std::vector<std::string> labels;
    Status status = Status::ok;
  };
  // The first reply gives 10080 minutes before 300, yet the labels come out as 5h, 7d: the shorter
  // window is put first. Limits that are null are still an answer, so the log is not consulted. An
  // error reply and silence both lead to the log, recognised by its plan "plus".
  const Case cases[] = {
      {"rate limits",
       R"({"id":2,"result":{"rateLimits":{"planType":"pro","primary":{"windowDurationMins":10080,"usedPercent":12.0,"resetsAt":1735689600},"secondary":{"windowDurationMins":300,"usedPercent":1}}}})",
       "pro",
       {"5h", "7d"}},
      {"rate limits null", R"({"id":2,"result":{"rateLimits":null}})", std::nullopt, {}, Status::unavailable},
      {"error reply", R"({"id":2,"error":{"code":-1,"message":"no"}})", "plus", {"5h"}},
      {"only initialize", std::nullopt, "plus", {"5h"}},
  };
  for (const auto& c : cases) {
    // The reply of the case before has to go, or the silent server would answer with it.
    std::filesystem::remove(reply_);
    if (c.reply) app_server_answers(*c.reply);
    // Only the app server that never answers the reading is given a short wait.
    detail::set_codex_wait(c.reply ? 15s : 2s);
    const auto got = codex(fakes_.setup());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->status, c.status) << c.name;
    EXPECT_EQ(got->plan, c.plan) << c.name;
    std::vector<std::string> labels;
    for (const auto& w : got->windows) labels.push_back(w.label);
    EXPECT_EQ(labels, c.labels) << c.name;
  }
  // Compared whole and in order, so a change to the approval or sandbox arguments shows here.
  EXPECT_EQ(fs::read_file(fakes_.home() / "codex-args").value(),
            "-c\napproval_policy=never\n-s\nread-only\n-a\nnever\napp-server\n");
  const std::string sent = fs::read_file(fakes_.home() / "codex-in").value();
  // The input file holds all four runs, so just the first exchange is compared: the three lines
  // with their newlines are 226 characters. The notification in the middle has no id and expects
  // no reply.
  EXPECT_EQ(
      sent.substr(0, 226),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"vesk","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"initialized","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"account/rateLimits/read","params":{}})"
      "\n");

  // Without the program the log answers, and its record carries the log's time.
  std::filesystem::remove(fakes_.bin() / "codex");
  const auto from_log = codex(fakes_.setup());
  ASSERT_TRUE(from_log);
  EXPECT_TRUE(from_log->as_of);
  EXPECT_EQ(from_log->message, std::nullopt);
}

TEST_F(CodexProbeTest, SessionLogs) {
  const std::string limits = R"({"rate_limits":{"primary":{"window_minutes":300,"used_percent":4}}})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    bool found;
  };
  // One line of 1 MiB, four times the 256 KiB that are read from the end of a log.
  const std::string big(1 << 20, 'x');
  // With the long line last, the limits lie outside the part that is read. With it first, reading
  // starts inside the long text, so a broken first line must be passed over; the carriage return
  // after the limits does no harm either. Only the newest day counts, even when an older one has
  // limits. An empty `rate_limits` object is still a reading.
  const Case cases[] = {
      {"newest day searched", {{"2025/12/31/a.jsonl", limits + "\n"}, {"2026/01/01/b.jsonl", "{}\n"}}, false},
      {"only .json files", {{"2026/01/01/b.json", limits + "\n"}}, false},
      {"rate limits beyond the last 256 KiB",
       {{"2026/01/01/b.jsonl", limits + "\n\"" + big + "\"\n"}},
       false},
      {"rate limits in the tail of a big log",
       {{"2026/01/01/b.jsonl", "\"" + big + "\"\n" + limits + "\r\n"}},
       true},
      {"neither primary nor secondary",
       {{"2026/01/01/b.jsonl", R"({"rate_limits":{}})"
                               "\n"}},
       true},
  };
  for (const auto& c : cases) {
    // The whole folder goes, since a log from an earlier case could be of a newer day than those
    // of the next.
    std::filesystem::remove_all(fakes_.home() / ".codex");
    for (const auto& [path, text] : c.files) write_file(fakes_.home() / ".codex" / "sessions" / path, text);
    const auto got = codex_from_log(fakes_.home());
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(got->status, Status::ok) << c.name;
    }
  }
}

// A vendor whose address is not configured is never asked: once its sign-in is found it gives an
// error record; without a sign-in, nothing. agy asks the one address it has.
TEST_F(QuotaProbesTest, AVendorWithoutAnAddressIsNeverAsked) {
  sign_in_everywhere();
  using Probe = std::optional<BackendQuota> (*)(const ProbeSetup&);
  struct Case {
    const char* id;
    Probe probe;
    // Pointers to the address fields that a case clears. Grok needs both of its addresses, so each
    // is cleared in a case of its own, while agy has no address left only when both of its are
    // cleared.
    std::vector<std::string paths::QuotaAddresses::*> unset;
  };
  const Case cases[] = {
      {"claude", claude, {&paths::QuotaAddresses::claude}},
      {"cursor", cursor, {&paths::QuotaAddresses::cursor}},
      {"kimi", kimi, {&paths::QuotaAddresses::kimi}},
      {"grok", grok, {&paths::QuotaAddresses::grok}},
      {"grok", grok, {&paths::QuotaAddresses::grok_sign_in}},
      {"agy",
       [](const ProbeSetup& s) { return agy(s, true); },
       {&paths::QuotaAddresses::agy_production, &paths::QuotaAddresses::agy_daily}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto setup = fakes_.setup();
    for (auto field : c.unset) setup.addresses.*field = "";
    fakes_.forget_curl_runs();
    // The error record, rather than an empty result, shows that the sign-in was looked for and
    // found before the address was missed.
    EXPECT_EQ(c.probe(setup), failed(c.id, "no quota address configured"));
    EXPECT_EQ(fakes_.curl_runs(), 0U);
  }
  EXPECT_TRUE(fakes_.server.requests().empty());

  // This entry has no key, so it is no sign-in. That holds even with no sign-in address to compare
  // with, unlike the stored entry with a key, which gave the error record above.
  write_file(fakes_.home() / ".grok" / "auth.json", R"({"https://elsewhere.example":{"user_id":"u"}})");
  auto setup = fakes_.setup();
  setup.addresses.grok_sign_in = "";
  EXPECT_EQ(grok(setup), std::nullopt);

  fakes_.server.on(
      "/v1internal:retrieveUserQuotaSummary",
      {.body = R"({"buckets":[{"bucketId":"gemini-pro","window":"5h","remainingFraction":0.25}]})"});
  // Production alone is left. One request is expected in all, so the missing address is skipped
  // and not tried.
  setup.addresses.agy_daily = "";
  const auto got = agy(setup, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, Status::ok);
  EXPECT_EQ(fakes_.server.count("/v1internal:retrieveUserQuotaSummary"), 1U);
}

TEST_F(QuotaProbesTest, RunnerKeepsTheOrder) {
  auto& server = fakes_.server;
  sign_in_everywhere();
  // A vendor that refuses its token still gets a record in its usual place, and the run as a whole
  // succeeds.
  server.on("/api/oauth/usage", {.status = 401});
  auto got = probe_all_with_refresh(fakes_.setup(), false);
  ASSERT_TRUE(got) << got.error().fmt();
  std::vector<std::string> ids;
  for (const auto& q : *got) ids.push_back(q.id);
  // codex has neither a program nor a log here.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "kimi", "grok", "cursor", "agy"}));

  // When threads cannot be started the runner gives an error for the whole run, not a list with
  // some vendors left out.
  talvo::sync::testing::fail_thread_starts(3);
  got = probe_all_with_refresh(fakes_.setup(), false);
  // Set back before the check, so the failure does not reach any thread started later in the
  // process.
  talvo::sync::testing::fail_thread_starts(0);
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace talvo::quota
