/*
 * Seals and opens relay frames with OpenSSL's EVP interface, gathers the keys that may open them,
 * and writes and reads the relay's JSON control texts. For an arriving envelope, `unwrap_peer`
 * takes off the peer id, because `open` expects the nonce at offset 0, and `first_that_opens` then
 * tries the keys on what remains. Those keys come from `key_set`, turned into ciphers by
 * `ciphers`; the index found leads back to the label of the key's holder. No state is kept between
 * calls, apart from OpenSSL's error queue for the thread, which the failure paths empty.
 */
#include "remote/envelope.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/json/json.h"
#include "remote/plan.h"

namespace talvo::remote {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const auto* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// OpenSSL's description of the last error on this thread, or `fallback` when it left none.
std::string openssl_error(std::string_view fallback) {
  // Takes the oldest queued error and drops the rest, so that a later failure on this thread is
  // not described by a leftover of this one.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

constexpr std::size_t kMinSealed = kNonceBytes + kTagBytes;

}  // namespace

Result<std::string> seal(const Cipher& cipher, std::string_view prefix, std::string_view plaintext) {
  std::string out(prefix);
  // With a 16-byte prefix and 5 bytes of plaintext, the nonce starts at 16, the ciphertext at 28
  // and the tag at 33, 49 bytes in all.
  const std::size_t nonce_at = out.size();
  out.resize(nonce_at + kNonceBytes + plaintext.size() + kTagBytes);
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  // Drawn anew for every frame: under GCM, two frames with the same key and nonce would reveal how
  // their plaintexts differ and let tags be forged.
  if (RAND_bytes(data + nonce_at, static_cast<int>(kNonceBytes)) != 1) {
    return fail(error::Error::msg(openssl_error("the random source failed")));
  }
  const auto failed = [] {
    ERR_clear_error();
    return fail(error::Error::msg("encrypt failed"));
  };
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The tag exists only after the final step, so it is fetched last. GCM adds no padding, so the
  // ciphertext must be exactly as long as the plaintext; the tag's position relies on that.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, cipher.key().data(), data + nonce_at) != 1 ||
      EVP_EncryptUpdate(ctx.get(), data + nonce_at + kNonceBytes, &len, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), data + nonce_at + kNonceBytes + len, &tail) != 1 ||
      static_cast<std::size_t>(len + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          data + nonce_at + kNonceBytes + plaintext.size()) != 1) {
    return failed();
  }
  return out;
}

std::optional<std::string> open(const Cipher& cipher, std::string_view sealed) {
  // Keeps the subtraction below from wrapping around. Exactly 28 bytes pass: an empty body, which
  // opens to an empty string when its tag matches.
  if (sealed.size() < kMinSealed) return std::nullopt;
  const std::string_view nonce = sealed.substr(0, kNonceBytes);
  const std::string_view body = sealed.substr(kNonceBytes, sealed.size() - kMinSealed);
  // A copy, because the control call takes a pointer to mutable bytes.
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  std::string out(body.size(), '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The tag has to be set before the final step, which is the one that checks it. Until then `out`
  // holds unverified plaintext, so a failure discards it whole.
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, cipher.key().data(), bytes_of(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes_of(body),
                        static_cast<int>(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1;
  if (!ok) {
    // A wrong key is an ordinary result while a key list is tried; its errors must not linger for
    // `openssl_error` to pick up.
    ERR_clear_error();
    return std::nullopt;
  }
  if (!text::is_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::pair<PeerId, std::string_view>> unwrap_peer(std::string_view envelope) {
  // Passing this does not mean the rest is complete: 29 bytes leave 13, which `open` then refuses
  // as shorter than 28.
  if (envelope.size() <= kPeerIdBytes + kNonceBytes) return std::nullopt;
  PeerId peer{};
  std::copy_n(bytes_of(envelope), kPeerIdBytes, peer.begin());
  return std::pair{peer, envelope.substr(kPeerIdBytes)};
}

KeySet key_set(state::RuntimeState& shared) {
  KeySet out;
  std::string secret;
  std::string room;
  std::vector<settings::AllowedMac> paired;
  shared.settings.with([&](const settings::Settings& s) {
    for (auto& k : s.remote.keys()) out.push_back(KeyEntry{std::move(k.id), k.key});
    secret = s.remote.secret;
    room = s.remote.room;
    paired = s.remote.macs;
  });
  const std::string own = plan::device_id(shared.paths);
  // Copied under the list's lock; the key exchanges run after it is released.
  std::vector<std::pair<std::string, std::string>> others;
  shared.macs.with([&](const std::vector<account::Mac>& macs) {
    for (const auto& m : macs) {
      if (m.pubkey && m.device_id != own) others.emplace_back(m.device_id, *m.pubkey);
    }
  });
  for (const auto& [device_id, pubkey] : others) {
    const auto listed = settings::key_bytes(pubkey);
    // Compares decoded bytes, so two spellings of one key count as the same. `listed` is tested
    // first, since two keys that both fail to decode would compare equal.
    const bool already_paired = listed && std::ranges::any_of(paired, [&](const settings::AllowedMac& p) {
                                  return p.device_id == device_id && settings::key_bytes(p.pubkey) == listed;
                                });
    if (already_paired) continue;
    // Also reached by a paired machine whose listed key has changed. The room is this machine's
    // own, where the envelope arrives; a drive to the other machine derives its key with that
    // machine's room.
    if (auto k = settings::mac_key(secret, pubkey, room)) out.push_back(KeyEntry{"pair:" + device_id, *k});
  }
  return out;
}

// Keeps the order of `keys`, so an index into the result fits the key set too.
CipherList ciphers(const KeySet& keys) {
  CipherList out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(CipherEntry{k.label, Cipher(k.key)});
  return out;
}

// Each try is a full decryption whose plaintext is dropped; the caller gets the position alone.
// When several entries hold the same key, the earliest wins.
std::optional<std::size_t> first_that_opens(const CipherList& list, std::string_view sealed) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (open(list[i].cipher, sealed)) return i;
  }
  return std::nullopt;
}

std::string auth_frame(const std::optional<std::string>& jwt) {
  Json frame = Json::object();
  frame["j"] = jwt ? Json(*jwt) : Json(nullptr);
  frame["t"] = "auth";
  return json::dump(frame);
}

std::string keep_frame(const std::vector<std::string>& tags) {
  Json frame = Json::object();
  frame["g"] = tags;
  frame["t"] = "keep";
  return json::dump(frame);
}

std::string push_frame(std::string_view kind) {
  OJson frame = OJson::object();
  frame["t"] = "push";
  frame["k"] = std::string(kind);
  return json::dump(frame);
}

std::optional<PeerId> gone(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  const Json& v = doc->root();
  if (!v.is_object()) return std::nullopt;
  const auto t = v.find("t");
  const auto p = v.find("p");
  if (t == v.end() || !t->is_string() || t->get_ref<const std::string&>() != "gone") return std::nullopt;
  if (p == v.end() || !p->is_array() || p->size() != kPeerIdBytes) return std::nullopt;
  PeerId peer{};
  for (std::size_t i = 0; i < kPeerIdBytes; ++i) {
    const Json& b = (*p)[i];
    // Negative numbers and fractions are not unsigned and fail here. The range is checked on the
    // 64-bit value, before the narrowing that would turn 256 into 0.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return std::nullopt;
    peer[i] = static_cast<std::uint8_t>(b.get<std::uint64_t>());
  }
  return peer;
}

}  // namespace talvo::remote
