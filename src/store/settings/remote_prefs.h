// This Mac's pairing preferences (the "remote" part of settings.json) and the key material built
// from them: the relay identity (room and X25519 key pair), devices that claimed an armed pairing
// secret, the other Macs of the account paired with this one, the key set of the relay room, the
// devices' push tags, the six-digit pairing code and the key two paired Macs share.
//
// Plain values. Every operation here runs under the settings lock held by its caller, changes
// only the record (the caller saves) and does no waiting: random bytes, hashing and X25519 come
// from OpenSSL. Keys, rooms and ids are lower-case hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "store/settings/account_mac.h"

namespace talvo::settings {

using Key = std::array<std::uint8_t, 32>;

// The fixed label mixed into every shared Mac key: 19 bytes of text and a zero byte, the same on
// every Mac.
inline constexpr std::string_view kMacKeyLabel{"talvo-remote-mac-v1\0", 20};

// A device (a phone) that claimed this Mac's armed pairing secret.
struct Device {
  std::string id;  // 8 random bytes in hexadecimal
  std::string name;
  std::string key;              // the claimed secret, 64 hexadecimal characters: the device's relay key
  std::uint64_t added = 0;      // seconds since the epoch
  std::uint64_t last_seen = 0;  // seconds since the epoch

  OJson to_ojson() const;
  friend bool operator==(const Device&, const Device&) = default;
};

// Another Mac of the account paired with this one.
struct AllowedMac {
  std::string device_id;
  std::string name;
  std::string pubkey;       // its X25519 public key, 64 hexadecimal characters
  std::uint64_t added = 0;  // seconds since the epoch
  bool confirmed = false;   // that Mac's account record lists this Mac

  OJson to_ojson() const;
  friend bool operator==(const AllowedMac&, const AllowedMac&) = default;
};

// One key of this Mac's relay room: a device's (its id), the armed secret (no id) or a paired
// Mac's shared key ("mac:" + its device id).
struct RoomKey {
  std::optional<std::string> id;
  Key key{};

  friend bool operator==(const RoomKey&, const RoomKey&) = default;
};

struct SettleResult {
  bool removed = false;  // an entry was removed
  bool changed = false;  // the list differs from before
};

struct RemotePrefs {
  std::string room;  // 16 random bytes in hexadecimal; empty until needed
  std::vector<Device> devices;
  std::optional<std::string> pending;  // the armed pairing secret
  std::string secret;                  // this Mac's X25519 private key
  std::vector<AllowedMac> macs;

  // Makes `secret` and `room` valid (new random ones when they do not decode) and returns this
  // Mac's public key in hexadecimal.
  std::string ensure_identity();
  // Makes a room when there is none and arms a pairing secret unless one is armed already.
  void arm();
  void disarm() { pending.reset(); }
  // Moves the armed secret into a new device "Phone"; none when nothing is armed.
  std::optional<Device> claim();
  // Renames a device (trimmed, at most 40 characters; a blank name keeps the old one) and marks it
  // seen now. An unknown id changes nothing.
  void rename(std::string_view device_id, std::string_view name);
  // Removes every device with that id; true when one was removed.
  bool unpair(std::string_view device_id);
  // Replaces any entry of that Mac with a new unconfirmed one (name cut to 60 characters). A public
  // key that does not decode changes nothing.
  void pair_mac(std::string_view device_id, std::string_view name, std::string_view pubkey);
  // Reconciles `macs` with the account's Macs: entries whose Mac is gone or changed its key, that
  // lost a confirmed listing, or that stayed unconfirmed for more than 600 s are removed.
  SettleResult settle(const std::vector<account::Mac>& account_macs, std::string_view own_device_id,
                      std::uint64_t now_secs);
  // Devices, then the armed secret, then paired Macs; entries that do not decode are left out.
  std::vector<RoomKey> keys() const;
  // SHA-256 of each device's key text, in hexadecimal, in the order of `devices`.
  std::vector<std::string> push_tags() const;

  // The file form: room, devices, pending (when set), secret (when not empty), macs (when not
  // empty).
  OJson to_ojson() const;

  friend bool operator==(const RemotePrefs&, const RemotePrefs&) = default;
};

void decode(const Json& v, Device& out, json::Reader& r);
void decode(const Json& v, AllowedMac& out, json::Reader& r);
void decode(const Json& v, RemotePrefs& out, json::Reader& r);

// 32 bytes from exactly 64 hexadecimal digits (either case); none otherwise.
std::optional<Key> key_bytes(std::string_view text);

// The code two Macs compare while pairing: "ddd ddd" from SHA-256 over the two key texts in byte
// order. The same whichever order they are given in.
std::string pairing_code(std::string_view key_a, std::string_view key_b);

// Whether `room` is a relay room as this system makes them: 32 hexadecimal characters, a plain
// token that can name no other path or query at the relay.
bool is_room(std::string_view room);

// The key two paired Macs share in `room`: SHA-256 over kMacKeyLabel, the 32-byte room text and
// the X25519 secret of `secret` and `pubkey`. None when a key does not decode, the exchange is not
// contributory, or the room is not 32 bytes.
std::optional<Key> mac_key(std::string_view secret, std::string_view pubkey, std::string_view room);

// Lower-case hexadecimal, two digits per byte.
std::string hex(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  return hex(bytes.data(), N);
}

}  // namespace talvo::settings
