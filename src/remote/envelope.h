// The relay's envelope and key set. Every frame between this machine and a phone or another
// machine travels through the relay sealed with AES-256-GCM: a fresh 12-byte nonce, then the
// ciphertext and its 16-byte tag, with no associated data. Envelopes this machine receives in its
// own room carry the sender's 16-byte peer id in front. The key set is every key that may open an
// envelope arriving in this machine's room, each with the label that says who holds it.
//
// Also the text control messages of the machine's side of the relay ("keep", "auth", "push",
// "ping", and the relay's "gone"), always written by the JSON writer.
//
// Everything here is pure except `key_set`, which takes the settings lock and then the account's
// machine list lock, one after the other, never both. A Cipher is an immutable value, safe to use
// from any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/common/error.h"
#include "core/state/runtime_state.h"
#include "store/settings/remote_prefs.h"

namespace talvo::remote {

using Key = settings::Key;
using PeerId = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kPeerIdBytes = 16;

// AES-256-GCM under one key.
class Cipher {
 public:
  explicit Cipher(const Key& key) : key_(key) {}
  const Key& key() const { return key_; }

 private:
  Key key_;
};

// `prefix`, then 12 random nonce bytes, then the ciphertext and its tag. Fails with the random
// source's error text, or "encrypt failed".
Result<std::string> seal(const Cipher& cipher, std::string_view prefix, std::string_view plaintext);
// `sealed` is nonce + ciphertext + tag. None when it is too short, the tag does not match or the
// plaintext is not UTF-8.
std::optional<std::string> open(const Cipher& cipher, std::string_view sealed);
// An envelope of more than 28 bytes: its first 16 bytes as the peer id and the rest (a view into
// `envelope`); shorter ones cannot hold a sealed frame and give none.
std::optional<std::pair<PeerId, std::string_view>> unwrap_peer(std::string_view envelope);

// One key that may open an envelope in this machine's room. The label is a phone's device id,
// none for the armed pairing secret, "mac:" + device id for a paired machine and "pair:" + device
// id for a machine of the account that is not paired (with that key).
struct KeyEntry {
  std::optional<std::string> label;
  Key key{};
  friend bool operator==(const KeyEntry&, const KeyEntry&) = default;
};
using KeySet = std::vector<KeyEntry>;

// The phones, the armed secret and the paired machines from the settings, then every other
// machine of the account with a public key that is not paired under that same key. This
// machine's own entry on the account never appears. Keys that do not decode or derive are left
// out.
KeySet key_set(state::RuntimeState& shared);

struct CipherEntry {
  std::optional<std::string> label;
  Cipher cipher;
};
using CipherList = std::vector<CipherEntry>;

CipherList ciphers(const KeySet& keys);
// The index of the first cipher of `list` that opens `sealed`; none when none does.
std::optional<std::size_t> first_that_opens(const CipherList& list, std::string_view sealed);

// {"j":jwt or null,"t":"auth"}
std::string auth_frame(const std::optional<std::string>& jwt);
// {"g":[tags...],"t":"keep"}
std::string keep_frame(const std::vector<std::string>& tags);
// {"t":"push","k":kind}, the kind escaped as any JSON string.
std::string push_frame(std::string_view kind);
inline constexpr std::string_view kPingFrame = R"({"t":"ping"})";
// The peer id of the relay's {"t":"gone","p":[16 integers 0..255]}; none for any other text.
std::optional<PeerId> gone(std::string_view text);

}  // namespace talvo::remote
