/*
 * Follows a sign-in token from the link that carries it to the store that keeps it, and then its
 * use in calls to the account service. The first tests take the pieces one at a time with tables
 * of cases: link parsing, token shape, signature and claims, the key set, and the text exchanged
 * with curl. SignInFixture then runs sign_in as a whole against an HTTP service on this machine,
 * with a clock passed in, and watches the stored token, the cached jwks.json and the number of key
 * fetches. The last test covers the device calls and how their failures are sorted into kinds.
 */
#include "remote/account.h"

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "platform/token_store.h"
#include "support/base/temp_dir.h"
#include "support/fake_account.h"

namespace talvo::account {
namespace {

namespace stdfs = std::filesystem;
using testing::base64url;
using testing::from_hex;
using testing::SigningKey;

constexpr std::string_view kService = "app.test.account";
// The time is handed to sign_in as an argument, so the expiry cases can sit seconds from the limit
// without depending on the real clock.
constexpr std::uint64_t kNow = 1'800'000'000;

// Scheme and host must match in full, while extra slashes before the query are ignored. The value
// is decoded but not judged: "a+b" yields "a b", which looks_like_token would refuse.
TEST(SignInLink, TokenOfTheFirstTokenPair) {
  struct Case {
    std::string link;
    std::optional<std::string> want;
  };
  // The bytes C2 85 are the UTF-8 form of U+0085, a control character outside ASCII, so looking
  // for bytes below 0x20 would not be enough. "%zz" has no hex digits and "%4" has too few, so
  // both stay as written.
  const Case cases[] = {
      {"talvo://auth?token=a.b.c", "a.b.c"},
      {"talvo://auth/?x=1&token=a.b.c&token=z", "a.b.c"},
      {"talvo://auth//?token=abc", "abc"},
      // The first "token=" pair decides, even when empty.
      {"talvo://auth?token=&token=a.b.c", std::nullopt},
      {"talvo://auth?tokens=x&token=t1", "t1"},
      // Form decoding: %2E is a full stop, "+" a space, a lone "%" stays.
      {"talvo://auth?token=a%2Eb%2ec", "a.b.c"},
      {"talvo://auth?token=a+b", "a b"},
      {"talvo://auth?token=a%zz%4", "a%zz%4"},
      // A control character, decoded or not, is no token.
      {"talvo://auth?token=a%0Ab", std::nullopt},
      {"talvo://auth?token=a%C2%85b", std::nullopt},
      {"talvo://auth?x=1", std::nullopt},
      {"talvo://auth", std::nullopt},
      {"talvo://login?token=abc", std::nullopt},
      {"https://auth?token=abc", std::nullopt},
      {"talvo://authx?token=abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_from_deep_link(c.link), c.want) << c.link;
}

// A token has 1 to 4096 characters: letters, digits and "-", ".", "_", "=". The lengths 4096 and
// 4097 sit on either side of the limit. "+" and "/" belong to plain base64, not to the URL form
// used in tokens.
TEST(SignInToken, Shape) {
  EXPECT_TRUE(looks_like_token("aZ09-._="));
  EXPECT_TRUE(looks_like_token(std::string(4096, 'a')));
  for (const std::string& bad : {std::string(), std::string(4097, 'a'), std::string("a b"),
                                 std::string("a/b"), std::string("a+b"), std::string("a\nb")}) {
    EXPECT_FALSE(looks_like_token(bad)) << bad.size();
  }
}

// The test vectors of the Ed25519 definition: secret seed, public key, message, signature.
TEST(Ed25519, DefinitionVectorsAndTampering) {
  struct Vector {
    std::string seed, pub, message, signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0"
       "595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eae"
       "b4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c1"
       "5e9"
       "716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    const SigningKey signer(from_hex(v.seed));
    // The public key is derived from the seed, so this checks the test's own signer before other
    // tests rely on it.
    ASSERT_EQ(signer.public_key(), from_hex(v.pub));
    const auto message = from_hex(v.message);
    const auto signature = from_hex(v.signature);
    // Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes, so
    // they can be compared directly.
    EXPECT_EQ(signer.sign(message), signature);
    const Key key = signer.public_array();
    EXPECT_TRUE(ed25519_verify(key, message, signature)) << v.pub;
    auto flipped = signature;
    // One changed bit in the first byte must be enough to spoil the signature.
    flipped[0] = static_cast<char>(flipped[0] ^ 1);
    EXPECT_FALSE(ed25519_verify(key, message, flipped));
    EXPECT_FALSE(ed25519_verify(key, message + "x", signature));
    // One byte short of the 64 a signature has; this must be refused and not read past the end.
    EXPECT_FALSE(ed25519_verify(key, message, signature.substr(0, 63)));
  }
}

TEST(JwtCheck, TextsOfEachRefusal) {
  const auto signer = SigningKey::from_byte('\x01');
  const auto other = SigningKey::from_byte('\x02');
  const Key key = signer.public_array();
  const Json good{{"iss", paths::kAccountIssuer}, {"aud", paths::kAccountAudience}, {"device_id", "d"}};
  const std::string token = signer.mint(good);
  // Header and payload without the signature, so that the cases can attach a bad signature to an
  // otherwise good token.
  const auto head = token.substr(0, token.rfind('.'));
  // Signs any payload text, so that a broken payload still has a valid signature and the check
  // gets as far as parsing. The header is just "{}", so getting there does not depend on its
  // fields.
  const auto sign_raw = [&](const std::string& payload_text) {
    const std::string h = base64url("{}") + "." + base64url(payload_text);
    return h + "." + base64url(signer.sign(h));
  };
  struct Case {
    std::string token;
    std::string want;  // error text, or empty for success
  };
  // Two parts or four are no JWT. The 64 letters "x" have the length of a signature, so they fail
  // in the verification and not in a length check. A missing issuer is treated like a wrong one.
  const Case cases[] = {
      {token, ""},
      {"a.b", "not a JWT"},
      {token + ".x", "not a JWT"},
      {head + ".!!", "not base64url"},
      {other.mint(good), "signature did not verify"},
      {head + "." + base64url(std::string(64, 'x')), "signature did not verify"},
      {sign_raw("not json"), "payload was not JSON: "},
      {signer.mint(Json{{"iss", "https://elsewhere"}, {"aud", paths::kAccountAudience}}),
       "issued by someone else"},
      {signer.mint(Json{{"aud", paths::kAccountAudience}}), "issued by someone else"},
      {signer.mint(Json{{"iss", paths::kAccountIssuer}, {"aud", "otherapp"}}), "signed for something else"},
  };
  for (const auto& c : cases) {
    auto got = verify_jwt(key, c.token, paths::kAccountAudience);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error();
      // verify_jwt hands back the claims; comparing the device id with this machine is left to the
      // caller.
      EXPECT_EQ((*got)["device_id"], "d");
    } else {
      ASSERT_FALSE(got) << c.want;
      // Some texts end in the JSON parser's own message, so just the fixed beginning is compared.
      EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
    }
  }
}

TEST(KeySet, FirstOkpKeyDecides) {
  const auto signer = SigningKey::from_byte('\x03');
  const std::string x = base64url(signer.public_key());
  // Valid base64url that decodes to 31 bytes, one short of a key, so the length is what gets it
  // refused.
  const std::string x31 = base64url(signer.public_key().substr(0, 31));
  struct Case {
    std::string body;
    bool has_key;
  };
  // Keys of another type are skipped, even with a nonsense "x". The first OKP key settles the
  // matter: if its "x" is missing or malformed, the search does not go on. A 32-byte key takes 43
  // characters in base64url, and the "=" that would pad it to 44 is refused as well.
  const Case cases[] = {
      {signer.jwks(), true},
      {R"({"keys":[{"kty":"RSA","x":"zz"},{"kty":"OKP","x":")" + x + R"("}]})", true},
      // The first OKP key decides even when a later one is good.
      {R"({"keys":[{"kty":"OKP","x":")" + x31 + R"("},{"kty":"OKP","x":")" + x + R"("}]})", false},
      {R"({"keys":[{"kty":"OKP"},{"kty":"OKP","x":")" + x + R"("}]})", false},
      {R"({"keys":[{"kty":"OKP","x":")" + x + R"(="}]})", false},
      {R"({"keys":[]})", false},
      {R"({"keys":{}})", false},
      {R"({"keys":[{"kty":"RSA"}]})", false},
      {"[]", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    const auto key = key_from_jwks(c.body);
    EXPECT_EQ(key.has_value(), c.has_key) << c.body;
    if (key) {
      EXPECT_EQ(*key, signer.public_array());
    }
  }
}

TEST(CurlCall, ConfigurationLines) {
  auto plain = curl_config("https://acct.example/jwks", std::nullopt, std::nullopt);
  ASSERT_TRUE(plain) << plain.error();
  // The status goes on a line of its own after the body, which is the form split_reply takes
  // apart. The backslash is escaped twice: the configuration holds `\\n`, curl's parser turns that
  // into `\n`, and write-out prints it as a line feed.
  EXPECT_EQ(
      *plain,
      "url = \"https://acct.example/jwks\"\nconnect-timeout = 5\nmax-time = 8\nretry = 1\nretry-delay = 1\n"
      "silent\nshow-error\nlocation\nwrite-out = \"\\\\n%{http_code}\"\n");
  auto post = curl_config("https://acct.example/me/devices", "t.o.k", R"({"a":"q\"b\\c"})");
  ASSERT_TRUE(post) << post.error();
  // Quotes and backslashes each get a backslash in front, so `\"` in the body becomes `\\\"` in
  // the configuration. data-raw is used because plain "data" would take a leading "@" for a file
  // name.
  EXPECT_TRUE(
      post->ends_with("header = \"Authorization: Bearer t.o.k\"\n"
                      "header = \"Content-Type: application/json\"\n"
                      "data-raw = \"{\\\"a\\\":\\\"q\\\\\\\"b\\\\\\\\c\\\"}\"\n"))
      << *post;

  // A bearer goes over plain http only to this machine.
  for (const std::string_view url :
       {"http://127.0.0.1:9/x", "http://localhost/x", "http://[::1]:8/x", "HTTP://LocalHost/"}) {
    // Scheme and host are compared without regard to case, and neither a port nor the brackets of
    // an IPv6 address hide that the host is this machine.
    EXPECT_TRUE(curl_config(url, "t", std::nullopt)) << url;
  }
  // "127.0.0.1.evil.example" starts like the loopback address but is a different host, so
  // comparing prefixes would send the token away. "Http" shows that an unusual spelling of the
  // scheme does not skip the rule.
  for (const std::string_view url :
       {"http://acct.example/x", "http://127.0.0.1.evil.example/x", "Http://10.0.0.1/"}) {
    auto refused = curl_config(url, "t", std::nullopt);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "refusing to send credentials over an unencrypted link");
  }
  EXPECT_TRUE(curl_config("http://acct.example/jwks", std::nullopt, std::nullopt))
      << "no credentials, no refusal";
  // A line feed in the URL would end its configuration line and let the rest pass as another curl
  // option.
  EXPECT_FALSE(curl_config("https://acct.example/\nx", std::nullopt, std::nullopt));
}

TEST(CurlCall, StatusAfterTheLastLineFeed) {
  struct Case {
    std::string out;
    std::optional<std::pair<int, std::string>> want;
  };
  // The split is at the last line feed, so "line1\nline2\n 403 " gives 403 and keeps both lines of
  // the body. A status that is blank, not a number or too large, such as 70000, becomes 0 with the
  // body kept. Only output without any line feed gives no result.
  const Case cases[] = {
      {"{\"a\":1}\n200", std::pair{200, std::string("{\"a\":1}")}},
      {"line1\nline2\n 403 ", std::pair{403, std::string("line1\nline2")}},
      {"body\nabc", std::pair{0, std::string("body")}},
      {"body\n70000", std::pair{0, std::string("body")}},
      {"\n", std::pair{0, std::string()}},
      {"no line feed", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = split_reply(c.out);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.out;
    if (got) {
      EXPECT_EQ(got->status, c.want->first) << c.out;
      EXPECT_EQ(got->body, c.want->second) << c.out;
    }
  }
}

TEST(CurlCall, BodyAndTokenReachTheServiceUnchanged) {
  testing::LoopbackHttp http;
  http.on("/echo", testing::LoopbackHttp::Reply{.status = 201, .body = "line\nnext"});
  // Holds both escaped quotes and escaped backslashes, so it arrives unchanged only if the
  // escaping for curl's configuration is undone exactly.
  const std::string body = R"({"q":"say \"hi\" \\ back"})";
  auto reply = curl(http.base() + "/echo", "a.b.c", body);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "line\nnext");
  const auto requests = http.requests();
  // The configuration allows one retry, so this also shows that an answered call is not repeated.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_NE(std::find(requests[0].headers.begin(), requests[0].headers.end(), "Authorization: Bearer a.b.c"),
            requests[0].headers.end());

  // Nothing is expected to listen on port 1, so the connection fails and the transport error text
  // can be seen.
  auto down = curl("http://127.0.0.1:1/none", "a.b.c", std::nullopt);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("could not reach the account service: ")) << down.error();
}

// A data root, the fake service and a token store kept in the root's file.
struct SignInFixture : ::testing::Test {
  SignInFixture() {
    paths.root = tmp / "data";
    stdfs::create_directories(paths.root);
    env.set("TALVO_PROGRAM_SECRET_TOOL", (tmp / "no-secret-tool").string());
  }
  // Fixes the service name, the device id "dev-1" and the clock, so that a test varies just the
  // token or, if it wants, the time.
  std::expected<void, std::string> sign_in_with(std::string_view token, std::uint64_t now = kNow) {
    return sign_in(paths, kService, service.url(), token, "dev-1", now);
  }
  std::optional<std::string> stored() { return load_token(paths.root, kService); }
  std::size_t key_fetches() { return service.http.count("/jwks"); }

  // The signer is declared before the service because the service is built from it and hands out
  // its public key.
  testing::TempDir tmp;
  testing::ScopedEnv env;
  paths::Paths paths;
  SigningKey signer = SigningKey::from_byte('\x11');
  testing::FakeAccountService service{signer};
};

TEST_F(SignInFixture, GoodTokenIsStoredAndItsKeySetCached) {
  const auto token = signer.mint_for("dev-1");
  ASSERT_TRUE(sign_in_with(token));
  EXPECT_EQ(stored(), token);
  // The cache holds the reply exactly as the service sent it.
  EXPECT_EQ(fs::read_file(paths.root / "jwks.json").value(), signer.jwks());
  EXPECT_EQ(key_fetches(), 1U);
  // A cached key that verifies: no call at all.
  const auto again = signer.mint(Json{
      {"iss", paths::kAccountIssuer}, {"aud", paths::kAccountAudience}, {"device_id", "dev-1"}, {"n", 2}});
  // The additional claim "n" makes this token differ from the first, so the stored value shows
  // that the second one was taken.
  ASSERT_TRUE(sign_in_with(again));
  EXPECT_EQ(key_fetches(), 1U);
  EXPECT_EQ(stored(), again);
}

TEST_F(SignInFixture, RotatedKeyIsFetchedAgain) {
  ASSERT_TRUE(sign_in_with(signer.mint_for("dev-1")));
  const auto rotated = SigningKey::from_byte('\x12');
  service.serve_key(rotated);
  const auto token = rotated.mint_for("dev-1");
  ASSERT_TRUE(sign_in_with(token));
  // The first sign-in fetched the key once. The cached key then fails on the new signature and
  // causes one more fetch, which makes 2.
  EXPECT_EQ(key_fetches(), 2U);
  EXPECT_EQ(fs::read_file(paths.root / "jwks.json").value(), rotated.jwks());
  EXPECT_EQ(stored(), token);
}

TEST_F(SignInFixture, RefusalsKeepTheStoredTokenAndNeverShowAToken) {
  const auto kept = signer.mint_for("dev-1");
  ASSERT_TRUE(sign_in_with(kept));
  const auto foreign = SigningKey::from_byte('\x13');
  const auto claims = [](std::string iss, std::string aud, std::string dev) {
    return Json{{"iss", iss}, {"aud", aud}, {"device_id", dev}};
  };
  const std::string iss(paths::kAccountIssuer);
  const std::string aud(paths::kAccountAudience);
  // The clocks may differ by about a minute. An expiry 61 s ago (1,799,999,939) is refused and one
  // 59 s ago (1,799,999,941) accepted; "nbf" has the same margin in the other direction.
  auto expiring = claims(iss, aud, "dev-1");
  expiring["exp"] = kNow - 61;
  auto early = claims(iss, aud, "dev-1");
  early["nbf"] = kNow + 61;
  auto lenient = claims(iss, aud, "dev-1");
  lenient["exp"] = kNow - 59;
  lenient["nbf"] = kNow + 59;
  // Times past the 64-bit range saturate: far in the future is not yet valid (or never expires),
  // far in the past expired long ago.
  const auto with = [&](const char* name, Json value) {
    // 1e300 fits no 64-bit integer, and converting such a double directly is undefined behaviour
    // in C++, so the value has to be limited before it is compared with the clock.
    auto c = claims(iss, aud, "dev-1");
    c[name] = std::move(value);
    return signer.mint(c);
  };
  struct Case {
    std::string token;
    std::string want;  // empty: accepted
  };
  // The malformed tokens fail at different steps. "a.b c" has a space and fails the shape check;
  // "abc" passes that but has no three parts; "a.b=c.d" has them, but its payload does not decode;
  // the next one decodes to text that is not JSON.
  const Case cases[] = {
      {"a.b c", "that does not look like a sign-in token"},
      {std::string(4097, 'a'), "that does not look like a sign-in token"},
      {"abc", "that is not a sign-in token"},
      {"a.b=c.d", "not base64url"},
      {"a." + base64url("nope") + ".c", "that is not a sign-in token"},
      {signer.mint(claims("https://elsewhere", aud, "dev-1")), "that is not a sign-in token"},
      {signer.mint(claims(iss, "otherapp", "dev-1")), "that is not a sign-in token"},
      {signer.mint(claims(iss, aud, "dev-2")), "that sign-in link was made for another Mac"},
      {foreign.mint(claims(iss, aud, "dev-1")), "the account service didn't sign that token"},
      {signer.mint(expiring), "that sign-in token has expired"},
      {signer.mint(early), "that sign-in token is not valid yet"},
      {signer.mint(lenient), ""},
      {with("nbf", 1e300), "that sign-in token is not valid yet"},
      {with("nbf", std::numeric_limits<std::uint64_t>::max()), "that sign-in token is not valid yet"},
      {with("exp", -1e300), "that sign-in token has expired"},
      {with("exp", std::numeric_limits<std::int64_t>::min()), "that sign-in token has expired"},
      {with("exp", std::numeric_limits<std::int64_t>::max()), ""},
      {with("exp", 1e300), ""},
      {with("nbf", -1e300), ""},
  };
  for (const auto& c : cases) {
    auto got = sign_in_with(c.token);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error();
      // An accepted token has replaced the stored one. Putting `kept` back restores what the
      // following refusals are compared with.
      ASSERT_TRUE(sign_in_with(kept));
      continue;
    }
    ASSERT_FALSE(got) << c.want;
    // The whole text is compared, so no part of the refused token can be hidden in it.
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(stored(), kept) << c.want;
  }
}

TEST_F(SignInFixture, WithoutAnyKeyThatVerifiesNothingIsStored) {
  const auto token = signer.mint_for("dev-1");
  // The service down and no key cached: the token cannot be checked.
  service.http.on("/jwks", testing::LoopbackHttp::Reply{.status = 500, .body = "oops"});
  // Nothing is cached at this point either, so there is no key left to check the token with, and
  // it is refused rather than stored unchecked.
  auto got = sign_in_with(token);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "could not check the sign-in token: the account service answered 500 for its public key");
  EXPECT_EQ(stored(), std::nullopt);
  service.http.on("/jwks", testing::LoopbackHttp::Reply{.body = R"({"keys":[{"kty":"RSA"}]})"});
  got = sign_in_with(token);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "could not check the sign-in token: that was not a JWKS we understand");
  // A key set without a usable key is not written to the cache.
  EXPECT_FALSE(stdfs::exists(paths.root / "jwks.json"));
  // A cached key that does not verify the token is no way round a key set that cannot be read.
  ASSERT_TRUE(fs::write_atomic(paths.root / "jwks.json", SigningKey::from_byte('\x14').jwks()));
  got = sign_in_with(token);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "could not check the sign-in token: that was not a JWKS we understand");
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(SignInFixture, SignOutForgetsTheTokenAndKeepsTheKeySet) {
  ASSERT_TRUE(sign_in_with(signer.mint_for("dev-1")));
  sign_out(paths, kService);
  // A second sign-out finds nothing to remove and must still be harmless.
  sign_out(paths, kService);
  EXPECT_EQ(stored(), std::nullopt);
  // The key set is public and not tied to one token, so the next sign-in can use it without a
  // fetch.
  EXPECT_TRUE(stdfs::exists(paths.root / "jwks.json"));
}

TEST(AccountMacsCall, AnswersAndTheirFailures) {
  // This service speaks plain http. The calls carry a token and still go through because the host
  // is this machine.
  testing::LoopbackHttp http;
  const Json body{
      {"pubkey", "p"}, {"room", "r"}, {"approved", Json::array()}, {"model", nullptr}, {"chip", nullptr}};
  struct Case {
    int status;
    std::string reply;
    std::optional<Fetch::Kind> kind;  // none: a list
    std::string text;                 // the failure's text, or the first device id
  };
  // A device may come as an object or as an array in field order, like ["d2","B"]. Unknown fields
  // such as "os" are ignored, and "last_seen" may be absent but not null. 401 and 403 mean revoked
  // whatever the body says, even if it holds a valid list.
  const Case cases[] = {
      {200, R"({"devices":[{"device_id":"d1","name":"A","os":"x"},["d2","B"]]})", std::nullopt, "d1"},
      {200, R"({"devices":[]})", std::nullopt, ""},
      {401, "whatever", Fetch::Kind::revoked, "the account service no longer recognises this Mac"},
      {403, R"({"devices":[]})", Fetch::Kind::revoked, "the account service no longer recognises this Mac"},
      {500, "{}", Fetch::Kind::unavailable, "the account service answered 500"},
      {200, "not json", Fetch::Kind::invalid, "response was not JSON: "},
      {200, "{}", Fetch::Kind::invalid, "devices were not the shape we expect: "},
      {200, "[]", Fetch::Kind::invalid, "devices were not the shape we expect: "},
      {200, R"({"devices":[{"device_id":"d1","name":"A","last_seen":null}]})", Fetch::Kind::invalid,
       "devices were not the shape we expect: "},
  };
  for (const auto& c : cases) {
    http.on("/me/devices", testing::LoopbackHttp::Reply{.status = c.status, .body = c.reply});
    auto got = macs(http.base(), "t.o.k", body);
    if (!c.kind) {
      ASSERT_TRUE(got) << c.reply << ": " << got.error().text();
      // An empty text marks the case with an empty list, where front() would be undefined.
      if (!c.text.empty()) {
        EXPECT_EQ(got->front().device_id, c.text);
      }
      continue;
    }
    ASSERT_FALSE(got) << c.reply;
    EXPECT_EQ(got.error().kind, *c.kind) << c.reply;
    EXPECT_TRUE(got.error().text().starts_with(c.text)) << got.error().text();
  }
  EXPECT_EQ(http.requests().back().body, json::dump(body));

  http.on("/me/devices/remove", testing::LoopbackHttp::Reply{.body = R"({"devices":[]})"});
  auto removed = remove_device(http.base(), "t.o.k", "d9");
  ASSERT_TRUE(removed);
  // The reply to a removal is read as a device list as well, and an empty one is a success.
  EXPECT_TRUE(removed->empty());
  EXPECT_EQ(http.requests().back().target, "/me/devices/remove");
  EXPECT_EQ(http.requests().back().body, R"({"device_id":"d9"})");

  // The refusal has the same text as the one from curl_config, so the rule about plain http holds
  // for the device calls too.
  auto unencrypted = macs("http://acct.example", "t.o.k", body);
  ASSERT_FALSE(unencrypted);
  EXPECT_EQ(unencrypted.error().text(), "refusing to send credentials over an unencrypted link");
}

}  // namespace
}  // namespace talvo::account
