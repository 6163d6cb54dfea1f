/*
 * Signs this machine in to the account service and asks that service for the account's machines.
 * Each request goes through curl(): curl_config writes the options, a child process reads them,
 * and split_reply parts the body from the status. sign_in checks the claims, then the signature
 * through verify_jwt, and hands the token to the platform store as its last step. macs and
 * remove_device share post_for_macs, whose answer read_macs turns into a list or a Fetch failure.
 * The shared state lies on disk: the stored token, and jwks.json, which fetch_key writes and
 * cached_key reads.
 */
#include "remote/account.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/common/base64.h"
#include "base/common/text.h"
#include "base/system/curl_config.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
#include "platform/programs.h"
#include "platform/token_store.h"

namespace talvo::account {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRevokedText = "the account service no longer recognises this Mac";
// sign_in gives this one for a wrong length or character, before anything is decoded; the next one
// is for text that passes that test but lacks the segments, issuer or audience of a sign-in token.
constexpr std::string_view kNotAToken = "that does not look like a sign-in token";
constexpr std::string_view kNotASignInToken = "that is not a sign-in token";
// curl ends by itself within 8 s a try, two tries and the pause between them; the margin is for a
// curl that does not.
constexpr auto kCurlLimit = 25s;
// How far "exp" and "nbf" may be off this machine's clock.
constexpr std::int64_t kClockLeeway = 60;

std::filesystem::path jwks_file(const std::filesystem::path& root) { return root / "jwks.json"; }

// Folds ASCII letters only and ignores the locale, which is enough for URL schemes and host names.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// The host of an "http://" address, without port or brackets.
std::string http_host(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("http://").size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  if (rest.starts_with('[')) {
    // An IPv6 address holds colons itself, so its end is the bracket and not the first colon: in
    // "[::1]:8080" the bracket is at 4, and the 3 characters from 1 on are "::1".
    host = std::string(rest.substr(1, rest.find(']') - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  for (char& c : host) c = lower(c);
  return host;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "a%2Bb+c%4" becomes "a+b c%4". "%2B" is 2 * 16 + 11 = 43, a plus sign that
// is not read again as a space, and an incomplete or non-hex escape stays as it is written.
// Escapes can yield bytes that are not UTF-8, hence the repair at the end, before holds_control
// reads the text.
std::string form_decode(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex_digit(value[i + 1]) >= 0 &&
               hex_digit(value[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(value[i + 1]) * 16 + hex_digit(value[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return text::lossy_utf8(out);
}

// A control character of C0, DEL or C1 in UTF-8 text.
bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080 to U+009F are written C2 80 to C2 9F in UTF-8. The lead byte has to be looked at too,
    // since the same second bytes occur within ordinary characters.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Keeps empty parts, so n dots always give n + 1 parts: "a..b" gives "a", "" and "b", and an empty
// token gives one empty part. The parts are views into `token` and must not outlive its text.
std::vector<std::string_view> split_dots(std::string_view token) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = token.find('.');
    parts.push_back(token.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    token.remove_prefix(dot + 1);
  }
}

bool text_claim_is(const Json& claims, std::string_view key, std::string_view want) {
  // The value may be any JSON a payload or key set holds, so a non-object is ruled out before the
  // look-up. A claim of another type, such as an array, does not match.
  if (!claims.is_object()) return false;
  const auto it = claims.find(key);
  return it != claims.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// A time claim in seconds; one outside the 64-bit range saturates at its end (a fraction is cut).
std::optional<std::int64_t> number_claim(const Json& claims, std::string_view key) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const auto it = claims.find(key);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  // Unsigned values are capped before the cast, as those above 2^63 - 1 have no signed
  // counterpart: 2^63 becomes 9223372036854775807, not a negative time.
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMax));
  if (it->is_number_integer()) return it->get<std::int64_t>();
  const double value = it->get<double>();
  // Casting a NaN or an out-of-range double to an integer is undefined in C++, so these cases are
  // taken out before the last line. 1700000000.9 ends as 1700000000.
  if (std::isnan(value)) return std::nullopt;
  // 2^63 is the first double past the range; -2^63 is its first value.
  if (value >= 9223372036854775808.0) return kMax;
  if (value <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(value);
}

std::expected<Json, std::string> parse_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().fmt());
  return std::move(doc->root());
}

}  // namespace

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  return host.starts_with("127.") &&
         std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// read_macs leaves `message` empty for a revoked answer, so the sentence for that kind comes from
// here.
std::string Fetch::text() const { return kind == Kind::revoked ? std::string(kRevokedText) : message; }

// ---------------------------------------------------------------------------------------------
// curl

std::expected<std::string, std::string> curl_config(std::string_view url,
                                                    std::optional<std::string_view> bearer,
                                                    std::optional<std::string_view> body) {
  if (bearer && starts_with_nocase(url, "http://") && !loopback_host(http_host(url))) {
    return std::unexpected(std::string("refusing to send credentials over an unencrypted link"));
  }
  curl::Config config;
  const auto refused = [](const Result<void>& r) { return std::unexpected(r.error().fmt()); };
  if (auto r = config.quoted("url", url, "the account service address"); !r) return refused(r);
  config.number("connect-timeout", 5);
  // This limit holds for one try: 8 s, a pause of 1 s and another 8 s make 17 s, under the 25 s of
  // kCurlLimit. Raising these numbers or the retries means checking that limit as well, or the
  // process is stopped in mid-retry.
  config.number("max-time", 8);
  config.number("retry", 1);
  config.number("retry-delay", 1);
  // "silent" alone would mute the error messages along with the progress meter; "show-error"
  // brings them back, and curl() builds its failure text from them.
  config.flag("silent");
  config.flag("show-error");
  config.flag("location");
  // curl's write-out reads "\n" as a line feed: the status follows the body on a line of its own.
  if (auto r = config.quoted("write-out", "\\n%{http_code}", "the status format"); !r) return refused(r);
  if (bearer) {
    if (auto r =
            config.quoted("header", fmt::format("Authorization: Bearer {}", *bearer), "the sign-in token");
        !r)
      return refused(r);
  }
  if (body) {
    // With a body given, curl would otherwise label it as form data.
    if (auto r = config.quoted("header", "Content-Type: application/json", "the content type"); !r)
      return refused(r);
    // "data-raw" makes the request a POST and, unlike "data", does not take a leading "@" as the
    // name of a file to send.
    if (auto r = config.quoted("data-raw", *body, "the request body"); !r) return refused(r);
  }
  return config.text();
}

std::optional<Reply> split_reply(std::string_view out) {
  // The body may hold line feeds of its own, so the last one is the separator: "[]\n\n200" gives
  // the body "[]\n" and the status 200.
  const auto nl = out.rfind('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  Reply reply;
  reply.body = std::string(out.substr(0, nl));
  const auto status = text::trim(out.substr(nl + 1));
  std::uint32_t n = 0;
  // Five digits are at most 99999, which fits `n`; the test against 0xFFFF below then turns 65536
  // and up into 0. For a longer status `n` may wrap, but `number` is already false and its value
  // is dropped.
  bool number = !status.empty() && status.size() <= 5;
  for (const char c : status) {
    if (c < '0' || c > '9') {
      number = false;
      break;
    }
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  reply.status = number && n <= 0xFFFF ? static_cast<std::uint16_t>(n) : 0;
  return reply;
}

std::expected<Reply, std::string> curl(std::string_view url, std::optional<std::string_view> bearer,
                                       std::optional<std::string_view> body) {
  auto config = curl_config(url, bearer, body);
  if (!config) return std::unexpected(std::move(config.error()));
  proc::Command cmd;
  cmd.program = programs::path("curl");
  // "-" has curl read its configuration from standard input, which keeps the bearer and the body
  // out of the process arguments.
  cmd.args = {"--config", "-"};
  cmd.input = std::move(*config);
  auto out = proc::run(cmd, proc::Options{.timeout = kCurlLimit});
  // Error text from the run or from curl itself may quote the header, so the failures built from
  // it pass through here before they leave.
  const auto scrub = [&](std::string text) {
    return bearer ? platform::without_secret(text, *bearer) : text;
  };
  if (!out) return std::unexpected(scrub(fmt::format("could not start curl: {}", out.error().fmt())));
  // An HTTP error is still a success here, as the configuration does not ask curl to fail on one:
  // a 401 comes back as a Reply, and the caller judges its status.
  if (!out->success()) {
    const std::string err = out->timed_out ? std::string("curl did not finish in time")
                                           : std::string(text::trim(text::lossy_utf8(out->err)));
    return std::unexpected(scrub(fmt::format("could not reach the account service: {}", err)));
  }
  auto reply = split_reply(out->out);
  if (!reply) return std::unexpected(std::string("curl said nothing"));
  return std::move(*reply);
}

// ---------------------------------------------------------------------------------------------
// The sign-in link and token

std::optional<std::string> token_from_deep_link(std::string_view link) {
  constexpr std::string_view kScheme = "talvo://";
  if (!link.starts_with(kScheme)) return std::nullopt;
  link.remove_prefix(kScheme.size());
  const auto q = link.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view path = link.substr(0, q);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path != "auth") return std::nullopt;
  std::string_view query = link.substr(q + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("token=")) {
      std::string value = form_decode(pair.substr(6));
      // Tested after decoding, so that an escaped line feed ("%0A") is caught as well as a bare
      // one.
      if (value.empty() || holds_control(value)) return std::nullopt;
      return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool looks_like_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  // This set has no space, quote or line feed, and the platform's keychain store depends on that:
  // it writes the token unquoted into a one-line command. Widening the set means changing that
  // store too.
  for (const char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '=';
    if (!ok) return false;
  }
  return true;
}

bool ed25519_verify(const Key& key, std::string_view message, std::string_view signature) {
  if (signature.size() != 64) return false;
  // The smart pointers free the OpenSSL objects on every return path, including the early ones
  // below.
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL rejects a digest
  // named here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL reports a mismatch as 0 and some errors as negative numbers, so only a comparison with
  // 1 is a valid result.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::expected<Json, std::string> verify_jwt(const Key& key, std::string_view token,
                                            std::string_view audience) {
  const auto parts = split_dots(token);
  if (parts.size() != 3) return std::unexpected(std::string("not a JWT"));
  const auto signature = base64::url_decode(parts[2]);
  if (!signature) return std::unexpected(std::string("not base64url"));
  // The signature covers the segments as they were sent, still in base64url, so they are joined
  // again undecoded.
  const std::string signed_text = fmt::format("{}.{}", parts[0], parts[1]);
  // Checked before the payload is decoded, so claims are parsed here only once the key has vouched
  // for them. The times and the device are left to sign_in.
  if (!ed25519_verify(key, signed_text, *signature))
    return std::unexpected(std::string("signature did not verify"));
  const auto payload = base64::url_decode(parts[1]);
  if (!payload) return std::unexpected(std::string("not base64url"));
  auto claims = parse_json(*payload);
  if (!claims) return std::unexpected(fmt::format("payload was not JSON: {}", claims.error()));
  if (!text_claim_is(*claims, "iss", paths::kAccountIssuer))
    return std::unexpected(std::string("issued by someone else"));
  if (!text_claim_is(*claims, "aud", audience))
    return std::unexpected(std::string("signed for something else"));
  return std::move(*claims);
}

// ---------------------------------------------------------------------------------------------
// The key set

std::optional<Key> key_from_jwks(std::string_view bytes) {
  auto doc = parse_json(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto keys = doc->find("keys");
  if (keys == doc->end() || !keys->is_array() || keys->empty()) return std::nullopt;
  for (const auto& k : *keys) {
    if (!text_claim_is(k, "kty", "OKP")) continue;
    const auto x = k.find("x");
    // The first "OKP" entry settles the result: if its "x" is missing or malformed, the search
    // ends with none instead of trying the next entry.
    if (x == k.end() || !x->is_string()) return std::nullopt;
    const auto raw = base64::url_decode(x->get_ref<const std::string&>());
    // The copy below fills a 32-byte array without a bound of its own, so this length test is what
    // keeps it inside.
    if (!raw || raw->size() != 32) return std::nullopt;
    Key key{};
    std::copy(raw->begin(), raw->end(), key.begin());
    return key;
  }
  return std::nullopt;
}

std::expected<Key, std::string> fetch_key(const std::filesystem::path& root, std::string_view url) {
  // With neither bearer nor body this is a plain GET.
  auto reply = curl(fmt::format("{}/jwks", url), std::nullopt, std::nullopt);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200) {
    return std::unexpected(fmt::format("the account service answered {} for its public key", reply->status));
  }
  const auto key = key_from_jwks(reply->body);
  if (!key) return std::unexpected(std::string("that was not a JWKS we understand"));
  // Only a cache of the service's key: a failed write is logged once, and the next fetch writes it.
  static auto& cached = *new fs::Unsaved("the account service's key cache (jwks.json)");
  // Reached only after the body has yielded a key, so an answer that cannot be used leaves the
  // older file alone. The whole body is kept because cached_key parses it again with
  // key_from_jwks. The key is returned even if the write fails.
  cached.note(fs::write_in_place(jwks_file(root), reply->body, 0600));
  return *key;
}

std::optional<Key> cached_key(const std::filesystem::path& root) {
  auto bytes = fs::read_file(jwks_file(root));
  // An unreadable file counts as no key, as does one that does not parse, and sign_in then fetches
  // a new one.
  if (!bytes) return std::nullopt;
  return key_from_jwks(*bytes);
}

// ---------------------------------------------------------------------------------------------
// Sign-in and sign-out

std::expected<void, std::string> sign_in(const paths::Paths& paths, std::string_view service,
                                         std::string_view url, std::string_view token,
                                         std::string_view device_id, std::uint64_t now_secs) {
  if (!looks_like_token(token)) return std::unexpected(std::string(kNotAToken));
  // The claims are read here ahead of the signature, so that a link for another device or an
  // expired one is refused with its own message and without a request. Nothing is accepted on
  // these claims alone: verify_jwt still has to pass below.
  const auto parts = split_dots(token);
  if (parts.size() < 2) return std::unexpected(std::string(kNotASignInToken));
  const auto payload = base64::url_decode(parts[1]);
  if (!payload) return std::unexpected(std::string("not base64url"));
  const auto claims = parse_json(*payload);
  if (!claims || !text_claim_is(*claims, "iss", paths::kAccountIssuer) ||
      !text_claim_is(*claims, "aud", paths::kAccountAudience)) {
    return std::unexpected(std::string(kNotASignInToken));
  }
  if (!text_claim_is(*claims, "device_id", device_id)) {
    return std::unexpected(std::string("that sign-in link was made for another Mac"));
  }
  // Capping at INT64_MAX - 60 keeps `now + kClockLeeway` from overflowing. With now = 1000, an
  // "exp" of 940 still passes and 939 is refused; an "nbf" of 1060 passes and 1061 is refused.
  const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(now_secs, INT64_MAX - kClockLeeway));
  if (const auto exp = number_claim(*claims, "exp"); exp && now - kClockLeeway > *exp) {
    return std::unexpected(std::string("that sign-in token has expired"));
  }
  if (const auto nbf = number_claim(*claims, "nbf"); nbf && now + kClockLeeway < *nbf) {
    return std::unexpected(std::string("that sign-in token is not valid yet"));
  }
  const auto cached = cached_key(paths.root);
  // Any failure with the cached key leads to a fetch, not just a changed key; when the cached key
  // verifies the token, no request is made.
  if (!cached || !verify_jwt(*cached, token, paths::kAccountAudience)) {
    // The key may have been rotated since it was cached: the service's current one decides.
    auto fetched = fetch_key(paths.root, url);
    if (!fetched)
      return std::unexpected(fmt::format("could not check the sign-in token: {}", fetched.error()));
    if (!verify_jwt(*fetched, token, paths::kAccountAudience)) {
      return std::unexpected(std::string("the account service didn't sign that token"));
    }
  }
  // Comes after every check, so a refused token never replaces the one stored before.
  if (auto stored = platform::store_token(paths.root, service, token); !stored) {
    return std::unexpected(platform::without_secret(stored.error().fmt(), token));
  }
  return {};
}

std::optional<std::string> load_token(const std::filesystem::path& root, std::string_view service) {
  return platform::load_token(root, service);
}

void sign_out(const paths::Paths& paths, std::string_view service) {
  // Works on this machine alone: the service is not told, and remove_device is a separate call.
  platform::clear_token(paths.root, service);
}

// ---------------------------------------------------------------------------------------------
// The account's machines

std::expected<std::vector<Mac>, Fetch> read_macs(const Reply& reply) {
  using Kind = Fetch::Kind;
  if (reply.status == 401 || reply.status == 403) return std::unexpected(Fetch{.kind = Kind::revoked});
  // A status that split_reply could not read is 0 and ends here too, as "unavailable".
  if (reply.status != 200) {
    return std::unexpected(Fetch{.kind = Kind::unavailable,
                                 .message = fmt::format("the account service answered {}", reply.status)});
  }
  auto doc = json::parse(reply.body);
  if (!doc) {
    return std::unexpected(
        Fetch{.kind = Kind::invalid, .message = fmt::format("response was not JSON: {}", doc.error().fmt())});
  }
  const Json& root = doc->root();
  // A body that is no object, or has no "devices", is passed on as null, so its shape is judged by
  // the same decoding as a real list.
  const Json devices = root.is_object() && root.contains("devices") ? root["devices"] : Json();
  json::Reader r(&*doc);
  std::vector<Mac> list;
  {
    auto scope = r.enter("devices");
    json::decode(devices, list, r);
  }
  // Tested before the list is returned, so entries decoded ahead of an error are not handed out as
  // the whole list.
  if (!r.ok()) {
    return std::unexpected(Fetch{.kind = Kind::invalid,
                                 .message = fmt::format("devices were not the shape we expect: {}",
                                                        json::to_error(*r.error()).fmt())});
  }
  return list;
}

namespace {

std::expected<std::vector<Mac>, Fetch> post_for_macs(std::string url, std::string_view token,
                                                     const Json& body) {
  auto reply = curl(url, token, json::dump(body));
  // A failed run of curl counts as unavailable, never as revoked: only a 401 or 403 from the
  // service means that.
  if (!reply)
    return std::unexpected(Fetch{.kind = Fetch::Kind::unavailable, .message = std::move(reply.error())});
  return read_macs(*reply);
}

}  // namespace

std::expected<std::vector<Mac>, Fetch> macs(std::string_view url, std::string_view token, const Json& body) {
  return post_for_macs(fmt::format("{}/me/devices", url), token, body);
}

std::expected<std::vector<Mac>, Fetch> remove_device(std::string_view url, std::string_view token,
                                                     std::string_view device_id) {
  // The answer is read like that of macs, so the caller gets the list from this one call.
  return post_for_macs(fmt::format("{}/me/devices/remove", url), token, Json{{"device_id", device_id}});
}

}  // namespace talvo::account
