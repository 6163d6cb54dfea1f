/*
 * Keeps the pairing state for remote access and derives the symmetric keys from it. A phone is
 * paired by arming a one-time secret and claiming it, which turns that secret into the phone's
 * key. A Mac is entered with its public key, then confirmed or dropped against the account's list,
 * and its key is computed on demand from this machine's X25519 secret and room. Those two must be
 * valid first, which ensuring the identity takes care of. Changes are made in memory only; saving
 * is left to the caller.
 */
#include "store/settings/remote_prefs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "base/json/json_fields.h"

namespace talvo::settings {
namespace {

// Seconds a Mac may stay listed without having approved this one: at an age of 600 it is kept, at
// 601 dropped.
constexpr std::uint64_t kUnconfirmedSecs = 600;
// Gives the 32 hexadecimal characters that `is_room` demands; another size would make each fresh
// room count as invalid.
constexpr std::size_t kRoomBytes = 16;
constexpr std::size_t kDeviceIdBytes = 8;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Without random bytes there is no safe identity or secret to make, and the system's random
// source does not fail on a working system: stop rather than hand out predictable keys.
[[noreturn]] void random_source_failed() {
  log::write_stderr("settings: the system's random source failed; cannot make keys\n");
  std::abort();
}

// The text is twice as long as `bytes`: 32 bytes give the 64 characters `key_bytes` requires.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) random_source_failed();
  return hex(buf.data(), buf.size());
}

Key sha256(std::string_view data) {
  Key out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    // Hashing in memory cannot fail short of a broken library.
    log::write_stderr("settings: SHA-256 failed\n");
    std::abort();
  }
  return out;
}

std::optional<Key> x25519_public(const Key& secret) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return std::nullopt;
  Key out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

// X25519 agreement: this secret with the peer's public key gives the same bytes as the peer's
// secret with this public key, so both ends reach one value without sending it. None when a key is
// refused or the result is all zeros, which a low-order peer key produces whatever the secret is.
std::optional<Key> x25519_shared(const Key& secret, const Key& peer_public) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!own || !peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  Key out{};
  std::size_t len = out.size();
  // OpenSSL refuses a non-contributory exchange itself; the all-zero test below does not rely on it.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  if (std::ranges::all_of(out, [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A clock set before 1970 reads as 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

bool same_entry(const AllowedMac& a, const AllowedMac& b) { return a == b; }

}  // namespace

std::string hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0f];
  }
  return out;
}

// Takes exactly 64 hexadecimal digits in either case, with no prefix or spaces. The other methods
// also use it as the validity test for stored secrets and public keys.
std::optional<Key> key_bytes(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Key out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // High digit first: "1f" gives 1 * 16 + 15 = 31.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// The two keys are sorted before hashing, so both machines show the same code whichever key each
// passes first. The key texts are hashed as they stand, so a difference in letter case changes the
// code.
std::string pairing_code(std::string_view key_a, std::string_view key_b) {
  // string_view compares bytes as unsigned, and a prefix sorts first.
  const auto [first, second] = std::minmax(key_a, key_b);
  std::string joined;
  joined.reserve(first.size() + second.size());
  joined.append(first).append(second);
  const Key digest = sha256(joined);
  const std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  // The last six decimal digits are shown, zero-padded: n = 1234567890 gives "567 890", and n =
  // 1000042 gives "000 042".
  const std::uint32_t c = n % 1000000;
  return fmt::format("{:03} {:03}", c / 1000, c % 1000);
}

// Hashes label, room text and shared secret in that order; both ends must use the same order and
// the same spelling of the room, letter case included. Having the room in the input gives the same
// two machines a different key in another room.
std::optional<Key> mac_key(std::string_view secret, std::string_view pubkey, std::string_view room) {
  const auto own = key_bytes(secret);
  const auto peer = key_bytes(pubkey);
  if (!own || !peer) return std::nullopt;
  const auto shared = x25519_shared(*own, *peer);
  if (!shared) return std::nullopt;
  if (!is_room(room)) return std::nullopt;
  std::string input;
  input.reserve(kMacKeyLabel.size() + room.size() + shared->size());
  input.append(kMacKeyLabel)
      .append(room)
      .append(reinterpret_cast<const char*>(shared->data()), shared->size());
  return sha256(input);
}

bool is_room(std::string_view room) {
  return room.size() == 32 && room.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Replaces only a part that does not decode, so repeated calls return the same public key. A new
// secret means a new public key, and Macs holding the old one no longer derive the same key.
std::string RemotePrefs::ensure_identity() {
  if (!key_bytes(secret)) secret = random_hex(32);
  if (!is_room(room)) room = random_hex(kRoomBytes);
  // Any 32 bytes are a valid X25519 private key, so this cannot fail once `secret` decodes.
  const auto pub = x25519_public(*key_bytes(secret));
  if (!pub) {
    log::write_stderr("settings: X25519 key derivation failed\n");
    std::abort();
  }
  return hex(*pub);
}

void RemotePrefs::arm() {
  if (!is_room(room)) room = random_hex(kRoomBytes);
  // A secret already waiting is kept, so arming twice does not invalidate one that was already
  // handed out.
  if (!pending) pending = random_hex(32);
}

std::optional<Device> RemotePrefs::claim() {
  // Emptied as it is taken, so one arming pairs one phone and a second claim gets none. The secret
  // moves into the device's key: `keys` then lists the same bytes under the device's id instead of
  // without one.
  auto taken = std::exchange(pending, std::nullopt);
  if (!taken) return std::nullopt;
  const std::uint64_t now = now_secs();
  Device device{random_hex(kDeviceIdBytes), "Phone", std::move(*taken), now, now};
  devices.push_back(device);
  return device;
}

void RemotePrefs::rename(std::string_view device_id, std::string_view name) {
  for (auto& d : devices) {
    if (d.id != device_id) continue;
    const std::string_view trimmed = text::trim(name);
    // A blank name keeps the old one, yet the call still counts as a sighting below.
    if (!trimmed.empty()) d.name = std::string(text::take_chars(trimmed, 40));
    d.last_seen = now_secs();
    return;
  }
}

bool RemotePrefs::unpair(std::string_view device_id) {
  return std::erase_if(devices, [&](const Device& d) { return d.id == device_id; }) > 0;
}

void RemotePrefs::pair_mac(std::string_view device_id, std::string_view name, std::string_view pubkey) {
  if (!key_bytes(pubkey)) return;
  // Pairing again replaces the entry, which starts over as unconfirmed with a new time. An
  // undecodable key has returned above, leaving the earlier entry in place.
  std::erase_if(macs, [&](const AllowedMac& m) { return m.device_id == device_id; });
  macs.push_back(AllowedMac{std::string(device_id), std::string(text::take_chars(name, 60)),
                            std::string(pubkey), now_secs(), false});
}

// Keeps an entry only while the account lists that device with the same key text. Within that,
// approval by the other Mac confirms it, a confirmed entry that lost its approval goes, and an
// unconfirmed one gets a limited wait. An empty `account_macs` drops every entry, so pass a list
// that was really received.
SettleResult RemotePrefs::settle(const std::vector<account::Mac>& account_macs,
                                 std::string_view own_device_id, std::uint64_t now) {
  const std::vector<AllowedMac> before = macs;
  SettleResult result;
  std::vector<AllowedMac> kept;
  for (AllowedMac entry : macs) {
    const auto found = std::ranges::find_if(
        account_macs, [&](const account::Mac& m) { return m.device_id == entry.device_id; });
    bool keep = false;
    if (found == account_macs.end() || !found->pubkey || *found->pubkey != entry.pubkey) {
      keep = false;
    } else if (std::ranges::find(found->approved, own_device_id) != found->approved.end()) {
      entry.confirmed = true;
      keep = true;
    } else if (entry.confirmed) {
      keep = false;  // the other Mac no longer lists this one
    } else {
      // Unsigned subtraction would wrap if the clock went back: added at 1000 with now at 990
      // counts as age 0 and is kept.
      const std::uint64_t age = now > entry.added ? now - entry.added : 0;
      keep = age <= kUnconfirmedSecs;
    }
    if (keep) {
      kept.push_back(std::move(entry));
    } else {
      result.removed = true;
    }
  }
  macs = std::move(kept);
  // Also true when nothing was dropped but an entry became confirmed, which needs saving too;
  // `removed` reports drops alone.
  result.changed = !std::ranges::equal(before, macs, same_entry);
  return result;
}

// Entries whose key cannot be decoded or derived are skipped, not reported. The pending secret
// comes without an id, as no device owns it yet.
std::vector<RoomKey> RemotePrefs::keys() const {
  std::vector<RoomKey> out;
  for (const auto& d : devices) {
    if (auto k = key_bytes(d.key)) out.push_back(RoomKey{d.id, *k});
  }
  if (pending) {
    if (auto k = key_bytes(*pending)) out.push_back(RoomKey{std::nullopt, *k});
  }
  for (const auto& m : macs) {
    // The prefix keeps Mac ids apart from phone ids, which `claim` makes from hexadecimal digits
    // alone.
    if (auto k = mac_key(secret, m.pubkey, room)) out.push_back(RoomKey{"mac:" + m.device_id, *k});
  }
  return out;
}

std::vector<std::string> RemotePrefs::push_tags() const {
  std::vector<std::string> out;
  out.reserve(devices.size());
  // Hashes the key's text, not its 32 decoded bytes, so whoever compares tags must hash the same
  // spelling.
  for (const auto& d : devices) out.push_back(hex(sha256(d.key)));
  return out;
}

namespace {

// clang-format off
constexpr auto kDevice = json::record<Device>(
    "struct Device",
    json::req("id", &Device::id),
    json::req("name", &Device::name),
    json::req("key", &Device::key),
    json::req("added", &Device::added),
    json::def("last_seen", &Device::last_seen));
// clang-format on

// clang-format off
constexpr auto kAllowedMac = json::record<AllowedMac>(
    "struct AllowedMac",
    json::req("device_id", &AllowedMac::device_id),
    json::req("name", &AllowedMac::name),
    json::req("pubkey", &AllowedMac::pubkey),
    json::req("added", &AllowedMac::added),
    json::def_true("confirmed", &AllowedMac::confirmed));
// clang-format on

// clang-format off
constexpr auto kRemotePrefs = json::record<RemotePrefs>(
    "struct RemotePrefs",
    json::def("room", &RemotePrefs::room),
    json::def("devices", &RemotePrefs::devices),
    json::opt("pending", &RemotePrefs::pending),
    json::def_nonempty("secret", &RemotePrefs::secret),
    json::def_nonempty("macs", &RemotePrefs::macs));
// clang-format on

}  // namespace

// Writing here and reading below go through the same table for each type, so a stored field is
// added there, once for both directions.
OJson Device::to_ojson() const { return kDevice.to_ojson(*this); }
OJson AllowedMac::to_ojson() const { return kAllowedMac.to_ojson(*this); }
OJson RemotePrefs::to_ojson() const { return kRemotePrefs.to_ojson(*this); }

void decode(const Json& v, Device& out, json::Reader& r) { kDevice.decode(v, out, r); }
void decode(const Json& v, AllowedMac& out, json::Reader& r) { kAllowedMac.decode(v, out, r); }
void decode(const Json& v, RemotePrefs& out, json::Reader& r) { kRemotePrefs.decode(v, out, r); }

}  // namespace talvo::settings
