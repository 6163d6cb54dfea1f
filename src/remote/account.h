// The user's account on this machine: the account service reached through `curl`, the sign-in
// token that the service hands the user through the app's link (checked as a JSON Web Token signed
// with Ed25519 by a key of the service's key set), the token kept in the platform's token store,
// and the two account calls that announce this machine and list the account's machines.
//
// Every operation blocks on a child process or on file I/O: callers run them off the request
// path's short work (a request's own thread, a loop, start-up). No state in memory; the key set
// last fetched is kept in `jwks.json` in the data root. Failures are English sentences meant for
// the user; none of them ever holds a token. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "store/root/paths.h"
#include "store/settings/account_mac.h"

namespace talvo::account {

// An Ed25519 public key.
using Key = std::array<std::uint8_t, 32>;

// The HTTP status and body of one account service call.
struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

// The failure of an account service call that lists the account's machines.
struct Fetch {
  enum class Kind { revoked, unavailable, invalid };
  Kind kind = Kind::unavailable;
  std::string message;  // for unavailable and invalid

  // "the account service no longer recognises this Mac" for revoked; else the message.
  std::string text() const;
};

inline constexpr std::size_t kMaxTokenBytes = 4096;

// Whether `host` (lower case, without brackets or port) names this machine: "localhost", "::1" or
// an IPv4 address of 127.0.0.0/8 (digits and dots only, so a name that merely begins with "127."
// is not one).
bool loopback_host(std::string_view host);

// The configuration text `curl` reads for one call: the address, limits (5 s to connect, 8 s in
// all, one retry after 1 s), redirects followed, the status printed after the body, the bearer
// header with a token and a JSON POST body with one. Refuses a bearer over plain http to anything
// but this machine, and any value with a control character.
std::expected<std::string, std::string> curl_config(std::string_view url,
                                                    std::optional<std::string_view> bearer,
                                                    std::optional<std::string_view> body);
// Runs curl with that configuration on its standard input: the status and body, or the failure
// ("could not start curl: {}", "could not reach the account service: {}", "curl said nothing").
std::expected<Reply, std::string> curl(std::string_view url, std::optional<std::string_view> bearer,
                                       std::optional<std::string_view> body);
// Curl's standard output split at its last line feed: the body before it and the status after it
// (0 when that is not a number); none without a line feed.
std::optional<Reply> split_reply(std::string_view out);

// The token of the app's sign-in link "talvo://auth?…&token=…": the first "token=" pair decides,
// decoded as form data; none for another link, an empty value or a control character.
std::optional<std::string> token_from_deep_link(std::string_view link);
// 1 to 4096 bytes of ASCII letters, digits, "-", ".", "_" and "=".
bool looks_like_token(std::string_view token);

// Whether `signature` is `key`'s Ed25519 signature of `message` (false for a signature that is
// not 64 bytes).
bool ed25519_verify(const Key& key, std::string_view message, std::string_view signature);

// Checks a JWT's signature with `key` over its first two segments, then its "iss" (the built-in
// issuer) and "aud" (`audience`): the claims, or "not a JWT", "not base64url", "signature did not
// verify", "payload was not JSON: {}", "issued by someone else", "signed for something else".
std::expected<Json, std::string> verify_jwt(const Key& key, std::string_view token,
                                            std::string_view audience);

// The key of a key set: the first key whose "kty" is "OKP" decides; its "x" must be 32 bytes of
// base64url.
std::optional<Key> key_from_jwks(std::string_view bytes);
// GET {url}/jwks: the key, kept with the whole body in `jwks.json`; or the failure.
std::expected<Key, std::string> fetch_key(const std::filesystem::path& root, std::string_view url);
// The key of `jwks.json`, or none.
std::optional<Key> cached_key(const std::filesystem::path& root);

// Accepts `token` for this machine (`device_id`) and stores it: its shape, issuer and audience,
// device, "exp" and "nbf" (60 s leeway) are checked, then its signature with the cached key, else
// with a freshly fetched one. A token no key verifies is refused; a failed sign-in keeps the
// token stored before.
std::expected<void, std::string> sign_in(const paths::Paths& paths, std::string_view service,
                                         std::string_view url, std::string_view token,
                                         std::string_view device_id, std::uint64_t now_secs);

// The stored sign-in token, or none.
std::optional<std::string> load_token(const std::filesystem::path& root, std::string_view service);
// Forgets the stored token; `jwks.json` stays.
void sign_out(const paths::Paths& paths, std::string_view service);

// POST {url}/me/devices with this machine's record `body`: the account's machines after it.
std::expected<std::vector<Mac>, Fetch> macs(std::string_view url, std::string_view token, const Json& body);
// POST {url}/me/devices/remove for `device_id`: the account's machines left.
std::expected<std::vector<Mac>, Fetch> remove_device(std::string_view url, std::string_view token,
                                                     std::string_view device_id);
// The list of a 200, 401/403 or other answer of those calls.
std::expected<std::vector<Mac>, Fetch> read_macs(const Reply& reply);

}  // namespace talvo::account
