// The curl requests of the quota probes: the configuration curl reads, byte for byte (proxy
// choice, escaping, refusals), how curl's outcome becomes a value or a sentence for the user, and
// the keychain read, all against the fake programs and a loopback server with the real curl.
#include "usage/quota_http.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quota_fakes.h"

namespace talvo::quota {
namespace {

using testing::QuotaFakes;

// Runs the request code with the fakes' environment in place and checks it from two sides: the
// text the recording curl saved before handing it on, and what the loopback server received. The
// table tests clear the recordings before each case, so a count or a text belongs to that case
// alone. Program variables swapped inside a test stay swapped for its remaining steps, which is
// why those steps come last.
class QuotaHttpTest : public ::testing::Test {
 protected:
  QuotaFakes fakes_;
};

TEST_F(QuotaHttpTest, ConfigurationTexts) {
  const std::string url = fakes_.server.base() + "/u";
  const std::string remote = "http://127.0.0.2:9/u";  // not a loopback prefix: the proxy is chosen
  const std::string https_proxy = "HTTPSEnable : 1\nHTTPSPort : 8443\nHTTPSProxy : proxy.local\n";
  // These lines stand between the address and whatever a case adds; the proxy, the headers and the
  // body follow in that order.
  const std::string head = "max-time = 10\nsilent\nshow-error\nfail\n";
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> env;  // proxy variables set
    std::string scutil;                                    // empty: scutil fails
    std::string want;
  };
  const std::vector<Case> cases = {
      {"loopback never asks for a proxy",
       url,
       {"A: 1", "B: 2"},
       std::nullopt,
       {},
       https_proxy,
       "url = \"" + url + "\"\n" + head + "header = \"A: 1\"\nheader = \"B: 2\"\n"},
      {"system proxy before the headers",
       remote,
       {"A: 1"},
       "{}",
       {},
       https_proxy,
       "url = \"" + remote + "\"\n" + head +
           "proxy = \"http://proxy.local:8443\"\nheader = \"A: 1\"\ndata = \"{}\"\n"},
      {"an empty variable does not count, a later one does",
       remote,
       {},
       std::nullopt,
       {{"HTTPS_PROXY", ""}, {"http_proxy", "http://p:1"}},
       https_proxy,
       "url = \"" + remote + "\"\n" + head},
      {"only an empty variable",
       remote,
       {},
       std::nullopt,
       {{"HTTPS_PROXY", ""}},
       https_proxy,
       "url = \"" + remote + "\"\n" + head + "proxy = \"http://proxy.local:8443\"\n"},
      {"scutil failing", remote, {}, std::nullopt, {}, "", "url = \"" + remote + "\"\n" + head},
      {"quotes and backslashes escaped",
       url,
       {"X: a\"b\\c"},
       R"({"k":"v\\"})",
       {},
       "",
       "url = \"" + url + "\"\n" + head +
           "header = \"X: a\\\"b\\\\c\"\ndata = \"{\\\"k\\\":\\\"v\\\\\\\\\\\"}\"\n"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that proxy variables end with their case. Were `http_proxy` of
    // the third case still set in the fourth, the system proxy would not be chosen there.
    testing::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    // The fake scutil exits 1 when its text file is missing, so the previous case's file has to go
    // before a case can test the failure.
    std::filesystem::remove(fakes_.home().parent_path() / "scutil.txt");
    if (!c.scutil.empty()) fakes_.scutil_prints(c.scutil);
    // The result of the call below does not matter: the recorder saves the configuration before
    // the real curl starts, so the text is there even when the request fails.
    fakes_.forget_curl_runs();
    (void)curl_json(c.url, c.headers, c.body);
    const auto configs = fakes_.curl_configs();
    ASSERT_EQ(configs.size(), 1U) << c.name;
    EXPECT_EQ(configs[0], c.want) << c.name;
  }
}

TEST_F(QuotaHttpTest, ControlCharactersAreRefusedBeforeCurlStarts) {
  const std::string url = fakes_.server.base() + "/u";
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> headers;
    std::optional<std::string> body;
  };
  // The first token closes its quoted value and starts a new line, which curl would read as a
  // directive of its own. A tab ends no line and is refused all the same.
  const Case cases[] = {
      {"token ending a line", url, {"Authorization: Bearer t\"\noutput = \"/tmp/x"}, std::nullopt},
      {"carriage return", url, {"x-userid: a\rb"}, std::nullopt},
      {"tab", url, {"x-userid: a\tb"}, std::nullopt},
      {"address", url + "\n", {}, std::nullopt},
      {"body", url, {}, std::string("{\n}")},
  };
  for (const auto& c : cases) {
    fakes_.forget_curl_runs();
    const auto got = curl_json(c.url, c.headers, c.body);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().starts_with("Quota lookup failed: ")) << got.error();
    EXPECT_NE(got.error().find("control character"), std::string::npos) << got.error();
    EXPECT_EQ(got.error().find("/tmp/x"), std::string::npos) << "the value itself is never shown";
    EXPECT_EQ(fakes_.curl_runs(), 0U) << c.name;
  }
  EXPECT_TRUE(fakes_.server.requests().empty());
}

TEST_F(QuotaHttpTest, OutcomesOfRealCurl) {
  fakes_.server.on("/json", {.body = R"({"a":1})"});
  fakes_.server.on("/denied", {.status = 401, .body = R"({"error":"no"})"});
  fakes_.server.on("/html", {.body = "<html>hi</html>", .content_type = "text/html"});
  // Three seconds of delay outlast the one-second limit given to the local request below, so curl
  // ends with its timeout code 28.
  fakes_.server.on("/slow", {.body = "{}", .delay = std::chrono::milliseconds(3000)});
  const auto at = [&](const char* path) { return fakes_.server.base() + path; };

  auto ok = curl_json(at("/json"), std::vector<std::string>{"Authorization: Bearer t"}, "{}");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, Json::parse(R"({"a":1})"));
  const auto req = fakes_.server.requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "{}");
  EXPECT_NE(std::ranges::find(req.headers, "Authorization: Bearer t"), req.headers.end());

  // The `fail` line makes curl treat a 401 as an error, which becomes a sentence for the user; the
  // local variant below leaves it unworded.
  EXPECT_EQ(curl_json(at("/denied"), {}).error(), "Could not read quota — the token may have expired");
  const auto html = curl_json(at("/html"), {});
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().starts_with("response was not JSON: ")) << html.error();
  EXPECT_EQ(fakes_.server.requests().back().method, "GET");

  // The local endpoint: its own limit, curl's message without a prefix.
  const auto slow = curl_local_json(at("/slow"), 1);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("curl: (28)")) << slow.error();
  EXPECT_EQ(curl_local_json(at("/denied"), 2).error().find("Could not read quota"), std::string::npos);

  // The script drains its input before it ends, and pads the message with spaces to show that they
  // are trimmed.
  fakes_.curl_is(
      "cat > /dev/null\necho '  curl: (28) Operation timed out after 10000 milliseconds  ' >&2\nexit 28");
  EXPECT_EQ(curl_json(at("/json"), {}).error(),
            "Quota lookup failed: curl: (28) Operation timed out after 10000 milliseconds");
  fakes_.env().set("TALVO_PROGRAM_CURL", (fakes_.bin() / "no-such-curl").string());
  EXPECT_TRUE(curl_json(at("/json"), {}).error().starts_with("could not start curl: "));
}

// The fake prints a newline after the item, so "secret\n" must come back as "secret". An empty
// item prints the newline alone and gives an empty string, while a missing one exits 44 and gives
// nothing.
TEST_F(QuotaHttpTest, Keychain) {
  fakes_.keychain("svc", "secret");
  fakes_.keychain("empty", "");
  EXPECT_EQ(keychain("svc"), "secret");
  EXPECT_EQ(keychain("empty"), "");
  EXPECT_EQ(keychain("missing"), std::nullopt);
  // A system without the program: nothing, as when signed out.
  fakes_.env().set("TALVO_PROGRAM_SECURITY", (fakes_.bin() / "no-such-security").string());
  EXPECT_EQ(keychain("svc"), std::nullopt);
}

}  // namespace
}  // namespace talvo::quota
