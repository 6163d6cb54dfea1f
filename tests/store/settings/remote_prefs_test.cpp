/*
 * Checks the keys, pairing and device lists of RemotePrefs, taking many of the expected values
 * from published vectors and from the openssl program instead of the code under test. The hex
 * helpers turn key text into bytes, the openssl wrappers produce digests and shared secrets, and
 * the tests compare these with what mac_key, pairing_code, ensure_identity and push_tags return.
 * The later tests walk a RemotePrefs through its states: arming, claiming, renaming, adding a mac,
 * settling against an account list and collecting keys. Each test builds its own objects, so they
 * can run in any order, but several need an openssl program that can be started.
 */
#include "store/settings/remote_prefs.h"

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "base/system/proc.h"
#include "support/base/temp_dir.h"

namespace talvo::settings {
namespace {

namespace stdfs = std::filesystem;

// RFC 7748, section 6.1.
constexpr std::string_view kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobPriv = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kBobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
// The secret that either private key gives with the other side's public key, so one value serves
// for both directions.
constexpr std::string_view kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
// Has the 32 hex digits that mac_key demands; a room one digit shorter or longer is refused below.
constexpr std::string_view kRoom = "0123456789abcdef0123456789abcdef";

// Takes two digits per byte, so "4a5d" becomes the bytes 0x4a and 0x5d. Writing the bound as i + 1
// < size keeps an empty string from wrapping around, and leaves out an odd last digit. std::stoi
// throws when a pair does not start with a digit, so pass only text known to be hex.
std::string bytes_of_hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The openssl program, an implementation independent of the code under test.
std::string openssl(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  proc::Command cmd{.program = "openssl", .args = std::move(args)};
  cmd.input = std::move(input);
  // The time limit turns a hung program into a failed expectation instead of a stuck test run.
  auto out = proc::run(cmd, {.timeout = std::chrono::seconds(30)});
  // EXPECT is used because ASSERT cannot return from a function that gives back a value. The
  // message is the program's own error output if it ran, or the launch error if it did not.
  EXPECT_TRUE(out.has_value() && out->success()) << (out ? out->err : out.error().fmt());
  // After a failed launch the callers go on with an empty string.
  return out ? out->out : std::string();
}

// With -r the digest comes first on the line and the file name after it, so the first 64
// characters are the 32 bytes in hex. The data goes in as standard input and may therefore hold
// any bytes. Empty output gives an empty result, since substr(0, 64) accepts a shorter string.
std::string openssl_sha256_hex(const std::string& data) {
  const std::string out = openssl({"dgst", "-sha256", "-r"}, data);
  return out.substr(0, 64);
}

// X25519 keys as DER files, so `openssl pkeyutl -derive` can use them.
std::string openssl_shared_hex(const stdfs::path& dir, std::string_view priv_hex, std::string_view pub_hex) {
  // Each file is a fixed header followed by the raw key bytes, so joining the two is enough to
  // build it.
  const std::string priv_der = bytes_of_hex("302e020100300506032b656e04220420") + bytes_of_hex(priv_hex);
  const std::string pub_der = bytes_of_hex("302a300506032b656e032100") + bytes_of_hex(pub_hex);
  // The file names are fixed: a second call with the same directory replaces the keys of the
  // first, so calls that share one must run one after another.
  EXPECT_TRUE(fs::write_atomic(dir / "priv.der", priv_der));
  EXPECT_TRUE(fs::write_atomic(dir / "pub.der", pub_der));
  const std::string raw =
      openssl({"pkeyutl", "-derive", "-keyform", "DER", "-inkey", (dir / "priv.der").string(), "-peerform",
               "DER", "-peerkey", (dir / "pub.der").string()});
  // The program writes the secret as raw bytes; 32 of them become the 64 digits that the callers
  // compare.
  return hex(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
}

// Builds the message whose SHA-256 must equal the result of mac_key: the label, the room as its
// text, then the shared secret as decoded bytes. A change to that layout in mac_key has to be made
// here too.
std::string label_room_shared(std::string_view room, std::string_view shared_hex) {
  return std::string(kMacKeyLabel) + std::string(room) + bytes_of_hex(shared_hex);
}

TEST(KeyBytes, AcceptsExactly64HexDigitsOfEitherCase) {
  const std::string lower(64, 'a');
  EXPECT_TRUE(key_bytes(lower).has_value());
  EXPECT_EQ(key_bytes("AB" + std::string(62, '0')).value()[0], 0xab);
  // Decoding and encoding again must give the same text, which covers all the bytes and not just
  // the first.
  EXPECT_EQ(hex(*key_bytes(kAlicePub)), kAlicePub);
  // The last two entries have the right length and are wrong only in the final pair. A lenient
  // number parser would let them through, reading "0g" as 0 and " 1" as 1, so each character has
  // to be checked by itself.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(), "zz" + std::string(62, 'a'),
        std::string(62, 'a') + "0g", std::string(62, 'a') + " 1"}) {
    EXPECT_FALSE(key_bytes(bad).has_value()) << bad;
  }
}

TEST(Identity, FollowsRfc7748AndAnIndependentImplementation) {
  for (const auto& [priv, pub] : {std::pair{kAlicePriv, kAlicePub}, std::pair{kBobPriv, kBobPub}}) {
    RemotePrefs p;
    p.secret = std::string(priv);
    p.room = std::string(kRoom);
    EXPECT_EQ(p.ensure_identity(), pub);
    EXPECT_EQ(p.secret, priv) << "a valid identity is kept";
  }
  // Both directions below must reach this one digest, because the shared secret is the same from
  // either side.
  const auto want = openssl_sha256_hex(label_room_shared(kRoom, kShared));
  EXPECT_EQ(hex(*mac_key(kAlicePriv, kBobPub, kRoom)), want);
  EXPECT_EQ(hex(*mac_key(kBobPriv, kAlicePub, kRoom)), want);

  // Fresh identities: the shared secret as openssl derives it, from either side.
  testing::TempDir dir;
  // Secret and room start out empty, so ensure_identity has to create both.
  RemotePrefs a, b;
  const std::string a_pub = a.ensure_identity();
  const std::string b_pub = b.ensure_identity();
  const std::string shared = openssl_shared_hex(dir.path(), a.secret, b_pub);
  // Stops here if openssl failed: two empty results would be equal and the next comparison would
  // pass without testing anything.
  ASSERT_EQ(shared.size(), 64u);
  EXPECT_EQ(openssl_shared_hex(dir.path(), b.secret, a_pub), shared);
  // Each side has a room of its own, and the room is part of the digest, so both must use the same
  // one, here that of b.
  EXPECT_EQ(hex(*mac_key(a.secret, b_pub, b.room)), openssl_sha256_hex(label_room_shared(b.room, shared)));
  EXPECT_EQ(mac_key(a.secret, b_pub, b.room), mac_key(b.secret, a_pub, b.room));
}

TEST(MacKey, RefusesWhatCannotMakeASharedKey) {
  // The accepted case comes first, so that each refusal below can be put down to the one argument
  // that differs.
  EXPECT_TRUE(mac_key(kAlicePriv, kBobPub, kRoom).has_value());
  EXPECT_FALSE(mac_key(kAlicePriv, kBobPub, kRoom.substr(1)).has_value());
  EXPECT_FALSE(mac_key(kAlicePriv, kBobPub, std::string(kRoom) + "0").has_value());
  EXPECT_FALSE(mac_key(kAlicePriv.substr(1), kBobPub, kRoom).has_value());
  EXPECT_FALSE(mac_key(kAlicePriv, "", kRoom).has_value());
  // A public key of small order makes the exchange non-contributory (all-zero secret).
  EXPECT_FALSE(mac_key(kAlicePriv, std::string(64, '0'), kRoom).has_value());
  // Key bytes are little-endian, so this is the number 1, another point of small order.
  EXPECT_FALSE(mac_key(kAlicePriv, "01" + std::string(62, '0'), kRoom).has_value());
}

TEST(PairingCode, IsOrderFreeAndMatchesAnIndependentDigest) {
  // Besides real keys, the pairs cover a prefix, an empty text and bytes above 127. std::string
  // compares bytes as unsigned, so "z" (0x7a) comes before the text starting with 0xc3; a signed
  // comparison would swap them and change the digest.
  const std::pair<std::string, std::string> pairs[] = {
      {std::string(kAlicePub), std::string(kBobPub)}, {"ab", "abc"}, {"", "x"}, {"\xc3\xa9", "z"}};
  for (const auto& [x, y] : pairs) {
    const std::string code = pairing_code(x, y);
    EXPECT_EQ(pairing_code(y, x), code);
    // The lower text first (a prefix before the longer text), then the digest's first four bytes.
    const std::string first = std::min(x, y);
    const std::string second = std::max(x, y);
    const std::string digest = openssl_sha256_hex(first + second);
    // Eight hex digits are four bytes, the first one highest. The remainder is at most 999999 and
    // so fits two groups of three: 42007 gives "042 007".
    const std::uint32_t c =
        static_cast<std::uint32_t>(std::stoul(digest.substr(0, 8), nullptr, 16)) % 1000000;
    EXPECT_EQ(code, fmt::format("{:03} {:03}", c / 1000, c % 1000)) << x << " / " << y;
  }
  // Leading zeros stay in both groups: find keys whose code needs them.
  bool found = false;
  // About one key in a hundred has both groups below 100, so 5000 tries are ample, and fixed names
  // make the outcome the same on each run. The digest is computed in the process, because starting
  // a program for every try would be slow.
  for (int i = 0; i < 5000 && !found; ++i) {
    const std::string a = fmt::format("k{}", i);
    unsigned char d[32];
    unsigned int len = 0;
    const std::string joined = std::min<std::string>(a, "peer") + std::max<std::string>(a, "peer");
    ASSERT_EQ(EVP_Digest(joined.data(), joined.size(), d, &len, EVP_sha256(), nullptr), 1);
    // The bytes are widened before the shift, since a first byte of 0x80 or more shifted by 24
    // would not fit a signed int.
    const std::uint32_t n =
        (std::uint32_t{d[0]} << 24 | std::uint32_t{d[1]} << 16 | std::uint32_t{d[2]} << 8 | d[3]);
    const std::uint32_t c = n % 1000000;
    const std::uint32_t hi = c / 1000, lo = c % 1000;
    if (hi < 100 && lo < 100) {
      found = true;
      // Put together digit by digit, so the padding is checked without relying on a format string:
      // 7 and 42 give "007 042".
      const std::string want{'0', char('0' + hi / 10), char('0' + hi % 10), ' ',
                             '0', char('0' + lo / 10), char('0' + lo % 10)};
      EXPECT_EQ(pairing_code(a, "peer"), want);
    }
  }
  // Without this a search that finds nothing would pass unnoticed.
  EXPECT_TRUE(found);
  EXPECT_THAT(pairing_code("p", "q"), ::testing::MatchesRegex("[0-9]{3} [0-9]{3}"));
}

TEST(Identity, ReplacesOnlyWhatDoesNotDecode) {
  // The two flags are separate because a bad room must not cost a good secret, nor the other way
  // round.
  struct Case {
    std::string secret;
    std::string room;
    bool secret_kept;
    bool room_kept;
  };
  const std::string good_secret(kAlicePriv);
  // Has the full length and one wrong digit, so a check of the length alone would keep it.
  std::string bad_pair = good_secret;
  bad_pair[10] = 'x';
  const Case cases[] = {
      {"", "", false, false},
      {good_secret, std::string(kRoom), true, true},
      {good_secret, std::string(31, 'a'), true, false},
      {good_secret, std::string(33, 'a'), true, false},
      {bad_pair, std::string(kRoom), false, true},
      {good_secret.substr(1), std::string(kRoom), false, true},
      // Upper-case digits decode, so the secret stays.
      {"77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A", std::string(kRoom), true, true},
  };
  for (const auto& c : cases) {
    RemotePrefs p;
    p.secret = c.secret;
    p.room = c.room;
    const std::string pub = p.ensure_identity();
    EXPECT_EQ(p.secret == c.secret, c.secret_kept) << c.secret;
    EXPECT_EQ(p.room == c.room, c.room_kept) << c.room;
    // A kept secret is not rewritten in lower case, so both cases are allowed here, while the room
    // is matched in lower case only.
    EXPECT_THAT(p.secret, ::testing::MatchesRegex("[0-9a-fA-F]{64}"));
    EXPECT_THAT(p.room, ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(p.ensure_identity(), pub) << "a second call changes nothing";
    if (c.secret_kept) {
      EXPECT_EQ(pub, kAlicePub);
    }
  }
}

TEST(Pairing, ArmClaimRenameAndUnpairDevices) {
  RemotePrefs p;
  EXPECT_FALSE(p.claim().has_value()) << "nothing armed";
  EXPECT_TRUE(p.devices.empty());

  // One digit short, so arm has to put a valid room in place before it sets the pending secret.
  p.room = std::string(31, 'a');
  p.arm();
  EXPECT_EQ(p.room.size(), 32u);
  ASSERT_TRUE(p.pending.has_value());
  const std::string armed = *p.pending;
  EXPECT_THAT(armed, ::testing::MatchesRegex("[0-9a-f]{64}"));
  p.arm();
  EXPECT_EQ(p.pending, armed) << "an armed secret is kept";

  const auto device = p.claim();
  ASSERT_TRUE(device.has_value());
  // Claiming turns the pending secret into the key of the new device and clears it, so the same
  // secret cannot be claimed twice.
  EXPECT_EQ(device->key, armed);
  EXPECT_EQ(device->name, "Phone");
  EXPECT_THAT(device->id, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(device->added, device->last_seen);
  EXPECT_FALSE(p.pending.has_value());
  ASSERT_EQ(p.devices.size(), 1u);
  EXPECT_EQ(p.devices[0], *device);

  // Set to zero so that the new time shows even if everything happens within one second.
  p.devices[0].last_seen = 0;
  p.rename(device->id, "   ");
  EXPECT_EQ(p.devices[0].name, "Phone") << "a blank name keeps the old one";
  EXPECT_GT(p.devices[0].last_seen, 0u) << "but the device was seen";
  // After trimming there are 50 characters, and the limit of 40 leaves just the first 40 of the 45
  // n's.
  p.rename(device->id, "  " + std::string(45, 'n') + "\u00e9\u00e9\u00e9\u00e9\u00e9  ");
  EXPECT_EQ(p.devices[0].name, std::string(40, 'n'));
  p.rename(device->id, " Pixel ");
  EXPECT_EQ(p.devices[0].name, "Pixel");
  p.rename("unknown", "X");
  EXPECT_EQ(p.devices[0].name, "Pixel");

  p.arm();
  p.disarm();
  EXPECT_FALSE(p.pending.has_value());
  EXPECT_FALSE(p.unpair("unknown"));
  EXPECT_TRUE(p.unpair(device->id));
  EXPECT_TRUE(p.devices.empty());
}

TEST(Pairing, PairMacKeepsOneEntryPerMac) {
  RemotePrefs p;
  p.pair_mac("m1", "Studio", std::string(63, 'a'));
  EXPECT_TRUE(p.macs.empty()) << "a public key that does not decode changes nothing";
  p.pair_mac("m1", "Studio", kAlicePub);
  // Set by hand, so that pairing again with another key has something to reset.
  p.macs[0].confirmed = true;
  // These are 61 characters but 64 bytes in UTF-8. The result keeps 60 characters, which are 62
  // bytes, so the limit counts characters and never splits one.
  const std::string long_name = std::string(58, 'x') + "\u00e9\u00e9\u00e9";
  p.pair_mac("m1", long_name, kBobPub);
  ASSERT_EQ(p.macs.size(), 1u);
  EXPECT_EQ(p.macs[0].name, std::string(58, 'x') + "\u00e9\u00e9");
  EXPECT_EQ(p.macs[0].pubkey, kBobPub);
  EXPECT_FALSE(p.macs[0].confirmed);
  EXPECT_GT(p.macs[0].added, 0u);
}

// An account record with what reconciling reads: device id, key and pairings.
account::Mac account_listing(std::string id, std::optional<std::string> pubkey,
                             std::vector<std::string> approved) {
  return account::Mac{
      .device_id = std::move(id), .pubkey = std::move(pubkey), .approved = std::move(approved)};
}

TEST(Pairing, SettleReconcilesWithTheAccount) {
  const std::string own = "me";
  // Time is passed in, which makes the ages exact: an entry added at 9400 is 600 seconds old.
  const std::uint64_t now = 10'000;
  const std::string k1(kAlicePub), k2(kBobPub);
  struct Case {
    const char* what;
    AllowedMac entry;
    std::vector<account::Mac> account;
    std::optional<bool> confirmed_after;  // none: removed
  };
  // A missing or different public key removes the entry even when the account approves this
  // device. With the right key, approval confirms an entry of any age, and a confirmed one that is
  // no longer approved goes. An unconfirmed one may wait 600 seconds, the limit included. For the
  // entry from the future, an unsigned now - added would wrap to a huge age and remove it, yet it
  // must stay.
  const Case cases[] = {
      {"gone from the account",
       {"m", "n", k1, now, false},
       {account_listing("other", k1, {own})},
       std::nullopt},
      {"no public key", {"m", "n", k1, now, true}, {account_listing("m", std::nullopt, {own})}, std::nullopt},
      {"another public key, even confirmed",
       {"m", "n", k1, now, true},
       {account_listing("m", k2, {own})},
       std::nullopt},
      {"listed: confirmed", {"m", "n", k1, 0, false}, {account_listing("m", k1, {"x", own})}, true},
      {"lost its listing", {"m", "n", k1, now, true}, {account_listing("m", k1, {"x"})}, std::nullopt},
      {"unconfirmed, 600 s old", {"m", "n", k1, now - 600, false}, {account_listing("m", k1, {})}, false},
      {"unconfirmed, 601 s old",
       {"m", "n", k1, now - 601, false},
       {account_listing("m", k1, {})},
       std::nullopt},
      {"unconfirmed, added in the future",
       {"m", "n", k1, now + 5000, false},
       {account_listing("m", k1, {})},
       false},
  };
  for (const auto& c : cases) {
    RemotePrefs p;
    p.macs = {c.entry};
    const SettleResult r = p.settle(c.account, own, now);
    if (c.confirmed_after) {
      ASSERT_EQ(p.macs.size(), 1u) << c.what;
      EXPECT_EQ(p.macs[0].confirmed, *c.confirmed_after) << c.what;
      EXPECT_FALSE(r.removed) << c.what;
      // An entry that stays counts as changed just when its flag flips; the one that is 600
      // seconds old stays unconfirmed and reports no change.
      EXPECT_EQ(r.changed, c.entry.confirmed != *c.confirmed_after) << c.what;
    } else {
      EXPECT_TRUE(p.macs.empty()) << c.what;
      EXPECT_TRUE(r.removed && r.changed) << c.what;
    }
  }
  // Order is kept across removals.
  RemotePrefs p;
  // The middle entry is missing from the account below, so it goes although it was added just now.
  p.macs = {{"a", "A", k1, now, true}, {"b", "B", k1, now, false}, {"c", "C", k2, now, true}};
  const auto r = p.settle({account_listing("a", k1, {own}), account_listing("c", k2, {own})}, own, now);
  EXPECT_TRUE(r.removed && r.changed);
  ASSERT_EQ(p.macs.size(), 2u);
  EXPECT_EQ(p.macs[0].device_id, "a");
  EXPECT_EQ(p.macs[1].device_id, "c");
}

TEST(Pairing, KeysListDevicesThenTheArmedSecretThenMacs) {
  RemotePrefs p;
  p.secret = std::string(kAlicePriv);
  p.room = std::string(kRoom);
  p.devices = {{"d1", "A", std::string(64, '1'), 1, 1},
               {"bad", "B", "short", 1, 1},
               {"d2", "C", std::string(64, '2'), 1, 1}};
  p.pending = std::string(64, '3');
  p.macs = {{"m1", "M", std::string(kBobPub), 1, true}, {"m2", "N", "nothex", 1, true}};
  const auto keys = p.keys();
  // Of three devices, one pending secret and two macs, the two entries whose keys do not decode
  // are left out without stopping the rest.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].id, "d1");
  EXPECT_EQ(keys[0].key, *key_bytes(std::string(64, '1')));
  EXPECT_EQ(keys[1].id, "d2");
  // No device has claimed this secret yet, so there is no id to report.
  EXPECT_EQ(keys[2].id, std::nullopt);
  EXPECT_EQ(keys[2].key, *key_bytes(std::string(64, '3')));
  // The prefix tells macs from devices in the one list, and the key is derived from both sides'
  // keys and the room instead of being stored.
  EXPECT_EQ(keys[3].id, "mac:m1");
  EXPECT_EQ(keys[3].key, *mac_key(kAlicePriv, kBobPub, kRoom));

  // Push tags hash the key text itself, not the decoded key.
  const auto tags = p.push_tags();
  // One for each device, including the one that keys() leaves out; the pending secret and the macs
  // add none.
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0], openssl_sha256_hex(std::string(64, '1')));
  EXPECT_EQ(tags[1], openssl_sha256_hex("short"));
}

}  // namespace
}  // namespace talvo::settings
