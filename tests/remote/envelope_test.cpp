/*
 * Checks the byte layout of sealed frames, the keys they open under and the JSON control frames. A
 * sealed frame is an optional prefix, nonce, ciphertext and tag, so the tests seal with one
 * cipher, cut the prefix off and open the rest with the same or another cipher. The key set tests
 * fill settings and the account's machine list in a shared state, then compare the derived keys in
 * order. That order matters because the cipher list is indexed the same way and the first cipher
 * that opens a frame wins.
 */
#include "remote/envelope.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "remote/plan.h"
#include "support/base/temp_dir.h"
#include "support/fake_account.h"
#include "support/test_shared.h"

namespace talvo::remote {
namespace {

using testing::from_hex;

// Bad hex marks the test as failed but does not stop it: the caller goes on with a default Key{}.
Key key_of(std::string_view hex64) {
  auto k = settings::key_bytes(hex64);
  EXPECT_TRUE(k.has_value()) << hex64;
  return k.value_or(Key{});
}

// SHA-256 gives 32 bytes, so the string gets its full size before OpenSSL writes into it.
std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
             nullptr);
  return out;
}

// Raw bytes, not hex, to compare with a digest. The size is passed because a key may hold zero
// bytes, which would end a C string early.
std::string text_of(const Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

// The bytes run 00 to 1f here and 1f down to 00 in kOther, so the two keys differ at each
// position.
const Cipher kCipher(key_of("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
const Cipher kOther(key_of("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100"));

TEST(Envelope, SealedFramesOpenOnlyUnderTheirKey) {
  const std::string peer(16, '\x07');
  for (const std::string plain : {"", R"({"id":"1","kind":"req"})", "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93"}) {
    for (const std::string& prefix : {std::string(), peer}) {
      SCOPED_TRACE(plain + " / prefix " + std::to_string(prefix.size()));
      auto sealed = seal(kCipher, prefix, plain);
      ASSERT_TRUE(sealed) << sealed.error().fmt();
      // Encryption adds no padding. The 23-byte request behind the 16-byte prefix gives 16 + 12 +
      // 23 + 16 = 67 bytes.
      ASSERT_EQ(sealed->size(), prefix.size() + kNonceBytes + plain.size() + kTagBytes);
      EXPECT_EQ(sealed->substr(0, prefix.size()), prefix);
      // The prefix stays in clear text and open() does not expect it, so it is cut off first.
      const std::string body = sealed->substr(prefix.size());
      EXPECT_EQ(open(kCipher, body), plain);
      EXPECT_EQ(open(kOther, body), std::nullopt);
      std::string flipped = body;
      // The middle byte reaches different parts: with empty text the body has 28 bytes and index
      // 14 lies in the tag, with the 23-byte text it has 51 and index 25 lies in the ciphertext.
      // Either change must fail authentication.
      flipped[flipped.size() / 2] ^= 0x01;
      EXPECT_EQ(open(kCipher, flipped), std::nullopt);
    }
  }
  // A fresh nonce every time: the same frame never seals the same way twice.
  EXPECT_NE(*seal(kCipher, "", "same"), *seal(kCipher, "", "same"));
  // A frame must be text: sealed bytes that are not UTF-8 do not open.
  EXPECT_EQ(open(kCipher, *seal(kCipher, "", "\xff\xfe")), std::nullopt);
}

// The bound covers the whole message: 28 bytes are a 16-byte peer id and 12 more, and are still
// refused.
TEST(Envelope, PeerIdsNeedMoreThan28Bytes) {
  std::string at28(28, 'x');
  EXPECT_EQ(unwrap_peer(at28), std::nullopt);
  EXPECT_EQ(unwrap_peer(""), std::nullopt);

  // 16 + 13 = 29 bytes, the shortest message accepted. The two fill bytes show where the cut
  // falls.
  std::string at29 = std::string(16, '\x01') + std::string(13, 'y');
  const auto got = unwrap_peer(at29);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, (PeerId{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(got->second, std::string(13, 'y'));
  // 13 bytes after the peer id cannot hold a nonce and a whole tag.
  EXPECT_EQ(open(kCipher, got->second), std::nullopt);

  const std::string peer = "0123456789abcdef";
  const auto sealed = seal(kCipher, peer, R"({"v":12})");
  const auto whole = unwrap_peer(*sealed);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->first.begin(), whole->first.end()), peer);
  EXPECT_EQ(open(kCipher, whole->second), R"({"v":12})");
}

// AES-256-GCM known answers (the published GCM test cases 13 and 14: zero key, zero IV).
TEST(Envelope, OpensKnownAnswerVectors) {
  const Cipher zero(Key{});
  const std::string nonce(12, '\0');
  // Nonce and tag alone are the smallest body that opens. The result is an empty string, which
  // differs from the nullopt of a failure.
  EXPECT_EQ(open(zero, nonce + from_hex("530f8afbc74536b9a963b4f1c4cb738b")), "");
  const std::string sealed14 =
      nonce + from_hex("cea7403d4d606b6e074ec5d3baf39d18") + from_hex("d0d1c8a799996bf0265b98b5d48ab919");
  // Zero bytes are valid UTF-8, so the text check lets them through.
  EXPECT_EQ(open(zero, sealed14), std::string(16, '\0'));
  std::string bad_tag = sealed14;
  bad_tag.back() ^= 0x80;
  EXPECT_EQ(open(zero, bad_tag), std::nullopt);
}

// X25519 known answer (RFC 7748, section 6.1): both ends derive the same key, from the shared
// secret the RFC gives.
TEST(Envelope, MacKeysAgreeWithTheKnownSharedSecret) {
  const std::string alice = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  const std::string alice_pub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const std::string bob = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
  const std::string bob_pub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const std::string shared = from_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  const std::string room(32, 'a');

  // Each end passes its own secret, the other's public key and the same room. X25519 gives both
  // the same shared secret, so the key itself is never sent.
  const auto a = settings::mac_key(alice, bob_pub, room);
  const auto b = settings::mac_key(bob, alice_pub, room);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Pins the derivation: label, room text and the raw shared secret, in that order with nothing
  // between. A peer that hashed them differently could not open the frames.
  EXPECT_EQ(text_of(*a), sha256(std::string(settings::kMacKeyLabel) + room + shared));
  // The room is part of the key: each direction of a pair has its own.
  EXPECT_NE(*settings::mac_key(alice, bob_pub, std::string(32, 'b')), *a);
}

class KeySetTest : public ::testing::Test {
 protected:
  // Declared before shared, whose paths lie in it: members are destroyed in reverse order, so the
  // folder goes last.
  testing::TempDir dir;
  std::shared_ptr<state::RuntimeState> shared = testing::make_test_shared(dir.path());

  // The public key of a fresh machine identity, and its secret.
  static std::pair<std::string, std::string> identity() {
    // A throwaway RemotePrefs makes the pair, so nothing lands in the settings of shared. The
    // secret is read after ensure_identity, which creates it.
    settings::RemotePrefs other;
    auto pub = other.ensure_identity();
    return {pub, other.secret};
  }

  std::vector<std::optional<std::string>> labels(const KeySet& keys) {
    std::vector<std::optional<std::string>> out;
    for (const auto& k : keys) out.push_back(k.label);
    return out;
  }
};

TEST_F(KeySetTest, PhonesSecretPairedAndCandidatesInOrder) {
  const std::string phone_key(64, 'a');
  const auto [kept_pub, kept_secret] = identity();
  const auto [moved_old, moved_secret] = identity();
  const auto [moved_new, moved_new_secret] = identity();
  const auto [stranger_pub, stranger_secret] = identity();
  std::string own_secret;
  std::string room;
  shared->settings.with([&](settings::Settings& s) {
    s.remote.ensure_identity();
    s.remote.devices.push_back({.id = "p1", .name = "Phone", .key = phone_key});
    // This entry yields no key, but it does not spoil the set: p1 and the later entries are still
    // listed.
    s.remote.devices.push_back({.id = "p2", .name = "Bad", .key = "not hex"});
    s.remote.pending = std::string(64, 'c');
    s.remote.macs.push_back({.device_id = "kept", .name = "Kept", .pubkey = kept_pub});
    s.remote.macs.push_back({.device_id = "moved", .name = "Moved", .pubkey = moved_old});
    own_secret = s.remote.secret;
    room = s.remote.room;
  });
  // This machine's own entry below carries a usable key, so only its id can keep it out of the
  // candidates.
  const std::string own = plan::device_id(shared->paths);
  // The same key in upper case: a comparison that minded letter case would list this machine again
  // as pair:kept.
  std::string upper_kept = kept_pub;
  for (char& c : upper_kept) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  *shared->macs.lock() = {
      {.device_id = own, .name = "This", .pubkey = stranger_pub},
      {.device_id = "kept", .name = "Kept", .pubkey = upper_kept},   // the same key, listed once
      {.device_id = "moved", .name = "Moved", .pubkey = moved_new},  // a new key: a candidate too
      {.device_id = "nokey", .name = "No key"},
      {.device_id = "new", .name = "New", .pubkey = stranger_pub},
  };

  const KeySet keys = key_set(*shared);
  using L = std::optional<std::string>;
  EXPECT_EQ(labels(keys),
            (std::vector<L>{"p1", std::nullopt, "mac:kept", "mac:moved", "pair:moved", "pair:new"}));
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys[0].key, key_of(phone_key));
  EXPECT_EQ(keys[1].key, key_of(std::string(64, 'c')));
  EXPECT_EQ(keys[2].key, *settings::mac_key(own_secret, kept_pub, room));
  // The moved machine is listed under both keys: the saved one here, the account's new one at
  // index 4.
  EXPECT_EQ(keys[3].key, *settings::mac_key(own_secret, moved_old, room));
  EXPECT_EQ(keys[4].key, *settings::mac_key(own_secret, moved_new, room));
  // The other machine derives the same key from its own side, with this machine's room.
  const std::string own_pub =
      shared->settings.with([](settings::Settings& s) { return s.remote.ensure_identity(); });
  EXPECT_EQ(keys[5].key, *settings::mac_key(stranger_secret, own_pub, room));

  // The phone whose key does not decode cannot open anything, yet keeps its push tag.
  EXPECT_EQ(shared->settings.with([](settings::Settings& s) { return s.remote.push_tags().size(); }), 2u);
}

TEST_F(KeySetTest, FirstCipherThatOpensWins) {
  KeySet keys = {{"a", kOther.key()}, {std::nullopt, kCipher.key()}, {"c", kCipher.key()}};
  const CipherList list = ciphers(keys);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].label, std::nullopt);
  const auto sealed = seal(kCipher, "", "{}");
  // Entry 0 has the wrong key, while 1 and 2 share the right one. The search stops at 1, the
  // earlier match.
  EXPECT_EQ(first_that_opens(list, *sealed), 1u);
  EXPECT_EQ(first_that_opens({}, *sealed), std::nullopt);
  EXPECT_EQ(first_that_opens(ciphers({{"a", kOther.key()}}), *sealed), std::nullopt);
}

// Whole strings are compared, so the order of the members counts too.
TEST(ControlFrames, WrittenByTheJsonWriter) {
  EXPECT_EQ(auth_frame("abc.def"), R"({"j":"abc.def","t":"auth"})");
  EXPECT_EQ(auth_frame(std::nullopt), R"({"j":null,"t":"auth"})");
  EXPECT_EQ(keep_frame({}), R"({"g":[],"t":"keep"})");
  EXPECT_EQ(keep_frame({"aa", "bb"}), R"({"g":["aa","bb"],"t":"keep"})");
  EXPECT_EQ(push_frame("need"), R"({"t":"push","k":"need"})");
  // A kind with a quote stays one string value.
  const std::string quoted = push_frame(R"(x","t":"evil)");
  // The quotes inside the kind are escaped, so it cannot close its string and add a second "t"
  // member.
  EXPECT_EQ(quoted, R"({"t":"push","k":"x\",\"t\":\"evil"})");
  EXPECT_EQ(Json::parse(quoted).size(), 2u);
  EXPECT_EQ(kPingFrame.size(), 12u);
}

TEST(ControlFrames, GoneNamesAPeer) {
  const std::string ids = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]";
  EXPECT_EQ(gone(R"({"t":"gone","p":)" + ids + "}"),
            (PeerId{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255}));
  // Each text must give nullopt without throwing. Narrowed unchecked, 256 would become 0 and -1
  // would become 255, naming a wrong peer. The other rows have a fraction, 15 numbers, a string
  // for the array, a different or absent "t", or no JSON object at all.
  for (const std::string text : {
           R"({"t":"gone","p":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256]})",
           R"({"t":"gone","p":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,-1]})",
           R"({"t":"gone","p":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,1.5]})",
           R"({"t":"gone","p":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]})",
           R"({"t":"gone","p":"0123456789abcdef"})",
           R"({"t":"keep","p":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})",
           R"({"p":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})",
           "pong",
           "[]",
       }) {
    EXPECT_EQ(gone(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace talvo::remote
