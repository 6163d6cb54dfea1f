// The relay's replay guard: the nonces of the envelopes this machine opened, per key, kept across
// relay sessions and restarts in the data root's file "relay-seen.json" (0600), the newest 100,000
// per key for at most 16 keys. An envelope the relay plays again, after the link dropped or the
// runtime restarted, carries a nonce already seen and is dropped; one older than the newest 100,000
// of its key, or of a key dropped for a newer one, is the cost of the bound. A key is named in the
// file by its SHA-256 digest, never by itself.
//
// A new key beyond the 16 drops one: first a key no longer in use (not among the keys last given
// to `in_use`), the one seen least recently, else the key seen least recently. The file therefore
// never grows past what the guard reads back, and what it reads is bounded by what it may write.
//
// One guard per file in the process, shared by everyone who opens envelopes with this data root's
// keys (the relay session and the drives); any thread. The file is written when nonces were added,
// at most once per second while envelopes keep coming, whenever a holder asks (the relay session
// does before it passes on a request, so that a request never runs before its nonce is on disk),
// and when the last holder lets go. The process keeps what the guard held after that: when the
// file cannot be read at the next `of`, those nonces stay refused.
//
// The file is read only as a regular file (a link in its place is not followed) of at most the
// largest size the guard writes. One that is not, or does not read, is set aside as
// "relay-seen.json.corrupt-N" with a line on standard error, and a new file begins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "remote/envelope.h"

namespace talvo::remote {

class ReplayGuard {
 public:
  static constexpr std::size_t kPerKey = 100'000;
  static constexpr std::size_t kMaxKeys = 16;
  // The largest file the guard writes, and so the largest it reads.
  static const std::uint64_t kMaxFile;

  // The guard of `file`, loaded from it when no one holds it yet (a file that is missing starts
  // empty; one that does not read is set aside and starts from what this process kept of it).
  static std::shared_ptr<ReplayGuard> of(const std::filesystem::path& file);

  ~ReplayGuard();
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  // True the first time `nonce` (an envelope's nonce: its first `kNonceBytes` bytes count) is seen
  // under `key`, in this process or before it (as far as the file keeps).
  bool first_sight(const Key& key, std::string_view nonce);

  // The keys that may open envelopes now; a key beyond the bound drops the others first.
  void in_use(const KeySet& keys);

  // Writes the file when nonces were added and the last write is at least a second old (or
  // `now_anyway`). A failure is logged; the nonces stay to be written next time. With `now_anyway`
  // it returns once every nonce seen before the call is on disk (or the write failed).
  void save(bool now_anyway = false);

  struct State;

 private:
  ReplayGuard(std::filesystem::path file, std::unique_ptr<State> kept);
  static void release(const std::filesystem::path& file);
  std::unique_ptr<State> state_;
};

}  // namespace talvo::remote
