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
// keys (the relay session and the drives); any thread. The guard writes when nonces were added, at
// most once per second while envelopes keep coming, whenever a holder asks (the relay session does
// before it passes on a request, so that a request never runs before its nonce is on disk), and
// when the last holder lets go. Every save looks at the file, also one with nothing new to write
// (at most once a second, and always when a holder asks and when the last one lets go): a path
// that no longer names the file as the guard left it gets the whole guard. The process keeps what
// the guard held after that: the next `of` starts from it and from the file, so those nonces stay
// refused whatever became of the file. A file that is watched (the relay link's, from the first
// try to link) is read when the watch begins and looked at once a second also while no one holds
// its guard (the link down, or not up yet), so that a file deleted or put back then is written
// again before a kill can find it so.
//
// The file is a header line and then lines of JSON, `["<key name>","<nonce>",...]`, each a key's
// nonces in the order seen, a later line meaning a later sighting of its key. A save appends a line
// per key with the nonces it had not written yet and flushes it to disk, so it costs the bytes of
// those nonces, not of the file; it appends only to the file as the guard last read or wrote it
// (known by its device, inode, size and status change time, which no writer can set back), and
// writes the file whole when another one stands at its path (a copy put back over it), none does,
// or it was changed in place. A write counts as the guard's own only when the path names the file
// it predicts afterwards (`written_file`): an append that finds another file or another length
// there (a copy put back while it went in) wrote nothing that counts, and the whole guard is
// written at once. An append that fails (a full disk) is cut back to the file's last whole line,
// and the same records are appended by the next save that finds room for them. Once the appended
// lines pass 4 MiB over what the guard holds, or after a key was dropped or the file was one an
// earlier version wrote whole, the next save writes the file whole again (through a temporary file
// and a rename): a line per key, oldest seen first. Past the 4 MiB that write is only a
// compaction: tried when the disk shows room for the copy, and when it fails the file stays as it
// was and the records are appended all the same, up to the largest file the guard reads (past it
// only the whole write goes on), the compaction tried again a second later. The guard holds a
// nonce in 13 bytes and an index of about 10 more.
//
// The file is read only as a regular file (a link in its place is not followed) of at most the
// largest size the guard writes, in time and memory bounded by its size (a file an earlier version
// wrote, one JSON object of "keys" and "order", reads too). One that is not, or does not read, is
// set aside as "relay-seen.json.corrupt-N" with a line on standard error, and a new file with
// what did read takes its place at once; the old one stays in place until then, so that a kill on
// the way never leaves the next start less than the guard read. A last line without its line
// feed (cut by a crash before its save returned) is left out alone, and cut off the file in place.
//
// A save that fails is logged once ("could not save"), and so is the save that ends a run of
// failures; a holder that asked for the save gets its failure as well. A run of compactions that
// fail is logged once ("could not write it whole").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/common/error.h"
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

  // Writes the nonces added since the last save when the last write is at least a second old (or
  // `now_anyway`), and the whole guard when the path no longer names its file, also with nothing
  // new to write. A failure is logged (once) and returned; the nonces stay to be written by the
  // next save. With `now_anyway` it returns once every nonce seen before the call is on disk, or
  // with why they are not.
  Saved save(bool now_anyway = false);

  // A save no caller waits for (the relay session's between its batches): its failure is logged
  // once and the next save tries again.
  void settle(bool now_anyway = false);

  // The stop's look at `file` while no one holds its guard (the relay link was down): a file
  // deleted, put back or rewritten since the last holder let go gets what this process kept.
  static void settle_kept(const std::filesystem::path& file);

  // Looks at `file` once a second from a thread of its own for as long as `running` holds: while
  // someone holds its guard as `settle` does, while no one does as `settle_kept` does. A file the
  // process never read is read first, and what it holds is kept. One look per file however often
  // asked; a later `running` takes the place of the earlier. It ends when `running` turns false or
  // the process's tasks stop.
  static void watch(const std::filesystem::path& file, std::function<bool()> running);

  // What tells the file the guard last read or wrote from another one put at its path since, or
  // from itself rewritten by someone else: where it lies, its length and when its status last
  // changed (the kernel's time: a writer can set the modification time back, never this one).
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t changed_s = 0;
    long changed_ns = 0;

    // The regular file at `path` (a link not followed); none when there is none.
    static std::optional<FileIdentity> at(const std::filesystem::path& path);
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };

  // The file a write of `written` bytes made, as `after` (what the path names once the write is
  // on disk) shows it: `after` when it is `before` (the same device and inode) longer by exactly
  // those bytes, or with no `before` (a new file put in place) `written` bytes long; none when it
  // is another file, none at all, or of another length, as when a copy was put back in place or
  // renamed over it while the write went in.
  static std::optional<FileIdentity> written_file(const std::optional<FileIdentity>& before,
                                                  std::uint64_t written,
                                                  const std::optional<FileIdentity>& after);

  struct State;

 private:
  ReplayGuard(std::filesystem::path file, std::unique_ptr<State> kept);
  static void release(const std::filesystem::path& file);
  // The watch's looks at `file`, a second apart, until it ends.
  static void look_while_watched(const std::filesystem::path& file, const std::stop_token& stop);
  // The save itself, its outcome not yet noted; `wrote` tells whether it wrote (or tried to).
  Saved write_owed(bool now_anyway, bool& wrote);
  std::unique_ptr<State> state_;
};

}  // namespace talvo::remote
