// The account service for tests: Ed25519 keys made from a seed, sign-in tokens minted with them,
// their key sets, and a service on loopback that answers /jwks, /me/devices and
// /me/devices/remove as a test sets them (status, body, delay) and records every request.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "store/root/paths.h"
#include "support/loopback_http.h"

namespace talvo::testing {

inline std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

inline std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// An Ed25519 key pair from a 32-byte seed.
class SigningKey {
 public:
  explicit SigningKey(std::string_view seed)
      : pkey_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
              EVP_PKEY_free) {}
  // A key from a seed of one repeated byte.
  static SigningKey from_byte(char b) { return SigningKey(std::string(32, b)); }

  std::string public_key() const {
    std::string out(32, '\0');
    std::size_t len = out.size();
    EVP_PKEY_get_raw_public_key(pkey_.get(), reinterpret_cast<unsigned char*>(out.data()), &len);
    return out;
  }
  std::array<std::uint8_t, 32> public_array() const {
    std::array<std::uint8_t, 32> key{};
    const auto raw = public_key();
    std::copy(raw.begin(), raw.end(), key.begin());
    return key;
  }
  std::string sign(std::string_view message) const {
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return sig;
  }
  // A key set that serves this key as its only OKP key.
  std::string jwks() const {
    return json::dump(Json{
        {"keys", Json::array({Json{{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", base64url(public_key())}}})}});
  }
  // A token over `claims` with this key.
  std::string mint(const Json& claims) const {
    const std::string head =
        base64url(R"({"alg":"EdDSA","typ":"JWT"})") + "." + base64url(json::dump(claims));
    return head + "." + base64url(sign(head));
  }
  // A token for `device_id` with the issuer and audience the runtime expects.
  std::string mint_for(std::string_view device_id) const {
    return mint(
        Json{{"iss", paths::kAccountIssuer}, {"aud", paths::kAccountAudience}, {"device_id", device_id}});
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey_;
};

// The account service on loopback. Starts with the key set of `key` and an empty device list.
class FakeAccountService {
 public:
  explicit FakeAccountService(const SigningKey& key) {
    serve_key(key);
    devices(Json::array());
  }

  std::string url() const { return http.base(); }
  void serve_key(const SigningKey& key) { http.on("/jwks", LoopbackHttp::Reply{.body = key.jwks()}); }
  // The list both device calls answer with.
  void devices(const Json& list, std::chrono::milliseconds delay = {}) {
    const std::string body = json::dump(Json{{"devices", list}});
    http.on("/me/devices", LoopbackHttp::Reply{.body = body, .delay = delay});
    http.on("/me/devices/remove", LoopbackHttp::Reply{.body = body, .delay = delay});
  }
  // A raw answer of both device calls.
  void devices_reply(int status, std::string body) {
    http.on("/me/devices", LoopbackHttp::Reply{.status = status, .body = body});
    http.on("/me/devices/remove", LoopbackHttp::Reply{.status = status, .body = std::move(body)});
  }

  LoopbackHttp http;
};

}  // namespace talvo::testing
